// Upload speed and slow-network mode: which completed uploads count as slow, the
// three-strike stop, recovery, the threshold, and the in-flight slot's floor.
#include "QuorvexApiClient.h"
#include "QuorvexSubsystemTestBase.h"

namespace
{
// Builds a completed 200 result, the baseline the upload helpers pass. The failure cases either
// change one field of it or start from a default result.
FQuorvexHttpResult Succeeded()
{
    FQuorvexHttpResult Result;
    Result.bSuccess = true;
    Result.StatusCode = 200;
    return Result;
}

class SlowNetwork : public FQuorvexSubsystemTestBase
{
protected:
    // 100000 bytes in 1 s: 800000 bits/s, below the default threshold of 1000000.
    void SlowUpload() { Peer->UpdateUploadSpeedState(100000, 1.0, Succeeded()); }
    // 500000 bytes in 0.5 s is 1000000 bytes/s, or 8000000 bits/s, far above the default
    // threshold. The exit log reports it as bytesPerSecond=1000000.
    void FastUpload() { Peer->UpdateUploadSpeedState(500000, 0.5, Succeeded()); }
};

// The first slow observation logs the measurement, enters the mode and sets the count to 1. The
// public SDK state stays CAPTURING; only the internal state reads SlowNetwork.
TEST_F(SlowNetwork, AnUploadBelowTheThresholdEntersTheMode)
{
    StartCapturing();
    SlowUpload();
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: upload below threshold. bps=800000 thresholdBps=1000000"));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: Entered slow network mode. "
                                                "reason=throughput bytesPerSecond=100000"));
    EXPECT_TRUE(Peer->IsSlowNetworkMode());
    EXPECT_EQ(Peer->ConsecutiveSlowTicks(), 1);
    EXPECT_EQ(Peer->InternalState(), EQuorvexInternalState::SlowNetwork);
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
}

TEST_F(SlowNetwork, TheThirdSlowObservationInARowStopsCaptureAndEndsTheSession)
{
    StartCapturing();
    // Clears the transitions that StartCapturing recorded, so Expected holds only those the
    // slow-network stop causes.
    Changes.clear();
    SlowUpload();
    SlowUpload();
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: Slow network still active. "
                                                "consecutiveSlowTicks=2/3 reason=throughput "
                                                "bytesPerSecond=100000"));
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    SlowUpload();
    // The third slow call is followed by Pump before the stop's logs and its two transitions are
    // checked. The transitions go CAPTURING to STOPPING to IDLE, each tagged SlowNetwork.
    Pump();
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Slow network threshold hit 3 times. Stopping capture."));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Capture stopped. "
                        "reason=SlowNetwork(SlowNetwork) sessionId=session-1"));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: EndSession sessionId=session-1"));
    const std::vector<FStateChange> Expected = {
        {EQuorvexSdkState::SDK_STATE_CAPTURING, EQuorvexSdkState::SDK_STATE_STOPPING,
         "SlowNetwork"},
        {EQuorvexSdkState::SDK_STATE_STOPPING, EQuorvexSdkState::SDK_STATE_IDLE, "SlowNetwork"}};
    EXPECT_EQ(Changes, Expected);
    // The stop resets both the mode and the consecutive count.
    EXPECT_FALSE(Peer->IsSlowNetworkMode());
    EXPECT_EQ(Peer->ConsecutiveSlowTicks(), 0);
}

TEST_F(SlowNetwork, AFastUploadInBetweenResetsTheCount)
{
    StartCapturing();
    SlowUpload();
    // The fast upload leaves the mode and clears the count. The next two slow uploads therefore
    // count 1 and 2, re-entering the mode once more and never reaching the stop at 3.
    FastUpload();
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log,
                        "QuorvexSDK: Exited slow network mode. bytesPerSecond=1000000"));
    EXPECT_EQ(Peer->InternalState(), EQuorvexInternalState::Capturing);
    SlowUpload();
    SlowUpload();
    EXPECT_EQ(Peer->ConsecutiveSlowTicks(), 2) << "the slow upload after the fast one came first";
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    EXPECT_EQ(Log.Count("Entered slow network mode"), 2);
}

TEST_F(SlowNetwork, OnlyTimeoutsAmongFailuresAreSlowObservations)
{
    StartCapturing();
    FastUpload(); // the speed a timeout is reported with
    FQuorvexHttpResult Refused;
    Refused.StatusCode = 500;
    // 50000 bytes in 0.5 s under a 500 status. Neither this refusal nor the canceled upload below
    // enters the mode.
    Peer->UpdateUploadSpeedState(50000, 0.5, Refused);
    FQuorvexHttpResult Canceled = Succeeded();
    Canceled.bCanceled = true;
    Peer->UpdateUploadSpeedState(50, 0.5, Canceled);
    EXPECT_FALSE(Peer->IsSlowNetworkMode());

    FQuorvexHttpResult TimedOut;
    TimedOut.bTimedOut = true;
    // Zero bytes over 120 s still counts as a slow tick. The entry log carries the earlier fast
    // upload's 1000000 bytes/s instead of a rate worked out from this call.
    Peer->UpdateUploadSpeedState(0, 120.0, TimedOut);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: upload timed out, slow tick"));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: Entered slow network mode. "
                                                "reason=timeout bytesPerSecond=1000000"));
}

TEST_F(SlowNetwork, AnUploadTooSmallForItsRoundTripIsNotJudged)
{
    // At 1 Mbit/s half a second holds 62500 bytes: below that the round trip, not the
    // link, sets the time an upload takes.
    StartCapturing();
    // 2000 bytes at 0.05 s is 40000 bytes/s (320000 bits/s), under the threshold, yet too small to
    // judge. 62499 bytes in 1 s (499992 bits/s) misses the 62500-byte floor by a single byte.
    Peer->UpdateUploadSpeedState(2000, 0.05, Succeeded()); // 2 KB of input, 50 ms round trip
    Peer->UpdateUploadSpeedState(62499, 1.0, Succeeded());
    EXPECT_FALSE(Peer->IsSlowNetworkMode());
    EXPECT_FALSE(Log.Contains("upload below threshold"));
    // 62500 bytes is exactly 1000000 bits/s × 0.5 s / 8. It is judged, and at 500000 bits/s it is
    // slow.
    Peer->UpdateUploadSpeedState(62500, 1.0, Succeeded());
    EXPECT_TRUE(Peer->IsSlowNetworkMode()) << "large enough: judged, and slow";
}

TEST_F(SlowNetwork, ASendThatFindsTheUploadStillInFlightIsASlowObservation)
{
    StartCapturing();
    Peer->SetInFlightUploads(1);
    // With one upload already in flight, this send becomes a slow observation with reason
    // upload-in-flight, and it has no live batch to buffer.
    Peer->SendDataPayload(false, false);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Entered slow network mode. reason=upload-in-flight"));
    EXPECT_TRUE(
        Log.Has(ELogVerbosity::Log, "QuorvexSDK: upload still in flight, no live batch to buffer"));
    Peer->SetInFlightUploads(0);
}

TEST_F(SlowNetwork, TheServersThresholdWinsWhenSet)
{
    FQuorvexSessionData Data = MakeSession();
    // A non-zero session threshold of 250000 replaces the property's default of 1000000.
    Data.CaptureConfig.MinUploadBitsPerSecond = 250000;
    StartCapturing(Data);
    EXPECT_EQ(Peer->GetCurrentMinUploadBitsPerSecond(), 250000);
}

TEST_F(SlowNetwork, WithoutAServerThresholdThePropertysAtLeastOneBitPerSecond)
{
    EXPECT_EQ(Peer->GetCurrentMinUploadBitsPerSecond(), 1000000) << "no session: the property";
    Subsystem->MinUploadBitsPerSecond = 0; // clamped to 1
    FQuorvexSessionData Data = MakeSession();
    // A server value of 0 falls back to the property. The property's own 0 is raised to 1, so the
    // threshold is never 0.
    Data.CaptureConfig.MinUploadBitsPerSecond = 0;
    StartCapturing(Data);
    EXPECT_EQ(Peer->GetCurrentMinUploadBitsPerSecond(), 1);
}

TEST(NetworkType, NamesAndTheDesktopAnswers)
{
    EXPECT_EQ(FQuorvexSubsystemTestPeer::NetworkTypeToString(EQuorvexNetworkType::Wifi), "Wifi");
    EXPECT_EQ(FQuorvexSubsystemTestPeer::NetworkTypeToString(EQuorvexNetworkType::MobileData),
              "MobileData");
    // Only Wifi and MobileData have names here. Values 2, 3 and 255 each map to "Offline".
    for (const uint8 Value : {2, 3, 255})
    {
        EXPECT_EQ(
            FQuorvexSubsystemTestPeer::NetworkTypeToString(static_cast<EQuorvexNetworkType>(Value)),
            "Offline");
    }
}

TEST_F(SlowNetwork, ReleasingAnEmptySlotLogsAndKeepsTheCountAtZero)
{
    // Releasing a slot with nothing in flight only logs a warning, and the count stays at 0.
    Peer->ReleaseInFlightUpload();
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: In-flight upload released while the "
                                                "count was already 0; ignoring."));
    EXPECT_EQ(Peer->InFlightUploads(), 0);
}
} // namespace
