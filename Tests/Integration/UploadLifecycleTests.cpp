// Uploads around the life of a session, against each of the dev backend's stores and
// audited by the frame ledger: the store's backend forgetting the session, a slow
// uplink, a backlog that outgrows the storage limit, a stop or a teardown while an
// upload is still going, and send ticks that find the previous upload still busy.
#include "UploadScenarioTestBase.h"

#include "Clock.h"
#include "DateTime.h"
#include "FileFaults.h"
#include "HttpModule.h"
#include "Logging.h"
#include "QuorvexApiClient.h"
#include "SlateApplication.h"
#include "Tasks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace
{
// The answer of a backend that no longer knows the session an upload names.
FDevBackendAnswer SessionGone()
{
    return FDevBackendAnswer::Error(404, "SessionNotFound", "no such session");
}

class UploadLifecycle : public FUploadScenarioTestBase
{
protected:
    void TearDown() override
    {
        FUploadScenarioTestBase::TearDown();
        FHttpModule::Get().SetHttpTimeoutCap(0.f);
    }

    // Session-create answers from now on carry Config's keys over the fixture's.
    void OverrideCaptureConfig(const nlohmann::json& Changes)
    {
        nlohmann::json Config = CaptureConfig();
        Config.update(Changes);
        Server.SetCaptureConfig(Config);
    }

    // Index of the last request that reached Endpoint; -1 when none did.
    long LastRequestIndex(EDevBackendEndpoint Endpoint) const
    {
        const auto Requests = Server.Requests().ForEndpoint(Endpoint);
        return Requests.empty() ? -1 : static_cast<long>(Requests.back().Index);
    }

    // The sessions named by end-session requests, once at least Count have arrived.
    std::vector<std::string> EndedSessionIds(size_t Count = 1)
    {
        EXPECT_TRUE(TickUntil(
            [&] { return Server.Requests().Count(EDevBackendEndpoint::EndSession) >= Count; }));
        return EndedSessionIdsSoFar();
    }

    std::vector<std::string> EndedSessionIdsSoFar() const
    {
        std::vector<std::string> Ids;
        for (const auto& Request : Server.Requests().ForEndpoint(EDevBackendEndpoint::EndSession))
        {
            Ids.push_back(Request.PathSessionId);
        }
        return Ids;
    }

    // One engine frame, and the JPEG encode it started (if any) finished.
    bool TickFrame()
    {
        Scene->Loop.Tick(TickSeconds);
        return PumpUntil([&] { return Peer->PendingEncodes() == 0; });
    }

    // Runs engine frames until the subsystem has a batch upload in flight.
    bool FramesUntilUploadDispatched()
    {
        return FramesUntil([&] { return Peer->InFlightUploads() > 0; });
    }

    // Lets the upload in flight finish without running a frame, so no send tick sees it.
    bool PumpUntilUploadsSettled()
    {
        return PumpUntil([&] { return Peer->InFlightUploads() == 0; });
    }

    // Frames still being read back or encoded when the stop took the final batch are
    // discarded with the session's leftovers (and say so); nothing else may be.
    static void ExpectAtMostTheLastFramesDropped(const FLedgerBalance& Balance)
    {
        EXPECT_LE(Balance.Dropped, 2) << Balance.Describe();
        for (const auto& [Rule, Count] : Balance.DroppedByRule)
        {
            EXPECT_TRUE(Rule.find("discarded") != std::string::npos) << Balance.Describe();
        }
    }

    bool HasStateChange(EQuorvexSdkState Old, EQuorvexSdkState New, const FString& Reason) const
    {
        return std::find(Changes.begin(), Changes.end(), FStateChange{Old, New, Reason}) !=
               Changes.end();
    }
};

// ---- The store's backend forgets the session ----

TEST_P(UploadLifecycle, InactiveSessionRollsOverAndTheBatchIsResentUnderTheNewSession)
{
    Start();
    ASSERT_TRUE(FramesUntilObjects(1));
    const std::string FirstId = Subsystem->GetCurrentSessionId();
    ASSERT_TRUE(PumpUntilUploadsSettled());
    Server.Script(StoreEndpoint(), {SessionGone()});
    ASSERT_TRUE(FramesUntil([&] { return Server.Sessions().Count() == 2; }));
    const std::string SecondId = Server.Sessions().All().back().Id;
    // The resent batch and two of the new session's own: the resent one is numbered by
    // the new session, or a later batch of it would name the same object and replace it.
    ASSERT_TRUE(FramesUntil([&] { return Server.Objects(SecondId).size() >= 3; }));
    std::vector<std::string> Names;
    for (const FDevBackendObject& Object : Server.Objects(SecondId))
    {
        Names.push_back(Object.Name.substr(Object.Name.size() - 10));
    }
    EXPECT_EQ(Names, (std::vector<std::string>{"000001.zip", "000002.zip", "000003.zip"}));

    EXPECT_EQ(
        Log.Count("QuorvexSDK: Upload reports an inactive session; rolling the session over."), 1);
    EXPECT_TRUE(Server.Sessions().All().back().bRollover);
    EXPECT_NE(SecondId, FirstId);
    EXPECT_EQ(Subsystem->GetCurrentSessionId(), SecondId);
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    Stop();
    // The replaced session is ended when the new one is installed, the new one at the stop.
    EXPECT_EQ(EndedSessionIds(2), (std::vector<std::string>{FirstId, SecondId}));
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    ExpectAtMostTheLastFramesDropped(Balance);
}

TEST_P(UploadLifecycle, ASessionIdOfAnyPrintableTextIsPercentEncodedWhereverItGoes)
{
    // A backend of its own, whose session ids hold a space, a slash, '+', '%' and UTF-8.
    FDevBackendOptions Options;
    Options.Store.Style = GetParam();
    Options.CaptureConfig = CaptureConfig();
    Options.CaptureConfig["heartbeatIntervalSeconds"] = 1;
    Options.SessionIdFactory = [] { return std::string("team a/42+%\xc3\xa9~"); };
    FDevBackendServer Odd(Options);
    std::string Error;
    ASSERT_TRUE(Odd.Start(Error)) << Error;
    Subsystem->BaseHostUrlOverride = Odd.BaseUrl();
    Start();
    const std::string Id = Subsystem->GetCurrentSessionId();
    ASSERT_EQ(Id, "team a/42+%\xc3\xa9~");
    ASSERT_TRUE(FramesUntil([&] { return Odd.Objects(Id).size() >= 2; }));
    EXPECT_GE(Odd.Requests().Count(EDevBackendEndpoint::Heartbeat), 1u);
    EXPECT_FALSE(Log.Contains("Rolling the session over"));
    Stop();
    ASSERT_TRUE(FramesUntil(
        [&]
        {
            const auto Ended = Odd.Sessions().Find(Id);
            return Ended && Ended->State == EDevBackendSessionState::Ended;
        }));
    EXPECT_EQ(Odd.Sessions().Count(), 1u);
    for (const FDevBackendRecordedRequest& Request : Odd.Requests().All())
    {
        EXPECT_TRUE(Request.Status >= 200 && Request.Status < 300)
            << Request.Method << " " << Request.Target << " " << Request.Status << " "
            << Request.ResponseBody;
    }
    Subsystem->Deinitialize();
    Odd.Stop();
}

TEST_P(UploadLifecycle, HeartbeatAndUploadSeeingTheSessionEndShareOneRollover)
{
    OverrideCaptureConfig({{"heartbeatIntervalSeconds", 1}});
    Start();
    ASSERT_TRUE(FramesUntilObjects(1));
    ASSERT_TRUE(PumpUntilUploadsSettled());
    const std::string FirstId = Subsystem->GetCurrentSessionId();
    // The backend forgets the session: the heartbeat and the store both say so, and the
    // rollover's create is held until both have.
    Server.Script(EDevBackendEndpoint::SessionCreate, {FDevBackendAnswer::Stall()});
    Server.Script(StoreEndpoint(), {SessionGone()});
    ASSERT_TRUE(Server.Sessions().MarkInactive(FirstId));
    ASSERT_TRUE(FramesUntil(
        [&]
        {
            return Log.Contains("QuorvexSDK: heartbeat reported the session is no longer active") &&
                   Log.Contains("QuorvexSDK: Upload reports an inactive session");
        }));
    Server.ReleaseStalled();
    ASSERT_TRUE(FramesUntil([&] { return Log.Contains("QuorvexSDK: Session rolled over."); }));
    const std::string SecondId = Subsystem->GetCurrentSessionId();
    ASSERT_TRUE(FramesUntil([&] { return Server.Objects(SecondId).size() >= 2; }));
    Stop();

    EXPECT_EQ(Server.Requests().Count(EDevBackendEndpoint::SessionCreate), 2u);
    EXPECT_EQ(Server.Sessions().Count(), 2u);
    EXPECT_EQ(EndedSessionIds(2), (std::vector<std::string>{FirstId, SecondId}));
    ExpectLedgerBalances();
}

TEST_P(UploadLifecycle, InactiveSessionAtTheFinalFlushEndsTheNewSessionAfterTheResentBatch)
{
    Start();
    ASSERT_TRUE(FramesUntilObjects(1));
    // The stop must find no upload in flight and frames in the live batch, so the final
    // flush's own batch is the one the store refuses.
    ASSERT_TRUE(FramesUntil(
        [&]
        {
            return Peer->InFlightUploads() == 0 && Peer->PendingEncodes() == 0 &&
                   !Peer->PendingScreenshots().empty();
        }));
    const std::string FirstId = Subsystem->GetCurrentSessionId();
    Server.Script(StoreEndpoint(), {SessionGone()});
    Stop();

    ASSERT_EQ(Server.Sessions().Count(), 2u);
    const std::string SecondId = Server.Sessions().All().back().Id;
    EXPECT_EQ(
        Log.Count("QuorvexSDK: Upload reports an inactive session; rolling the session over."), 1);
    ASSERT_EQ(Server.Objects(SecondId).size(), 1u);
    ASSERT_TRUE(
        TickUntil([&] { return Server.Requests().Count(EDevBackendEndpoint::EndSession) >= 2; }));
    // The replaced session is ended when the new one is installed; the new one after the
    // batch re-sent under it.
    EXPECT_EQ(EndedSessionIds(2), (std::vector<std::string>{FirstId, SecondId}));
    EXPECT_GT(LastRequestIndex(EDevBackendEndpoint::EndSession), LastRequestIndex(StoreEndpoint()));
    // The request is logged when it arrives; the session ends once it is handled.
    EXPECT_TRUE(TickUntil(
        [&]
        {
            const auto Second = Server.Sessions().Find(SecondId);
            return Second && Second->State == EDevBackendSessionState::Ended;
        }));
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_IDLE);
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    ExpectAtMostTheLastFramesDropped(Balance);
}

// ---- A slow uplink ----

// Uploads below this many bits a second are slow; a loopback upload at full speed is
// far above it (a batch of a few kilobytes would have to take over a second, which even
// a sanitizer build on a loaded machine does not), one read by a dripping store below.
// The batches (about 3 KB) hold more than half a second of data at this speed, so they
// are large enough to be judged.
constexpr int SlowThresholdBitsPerSecond = 8 * 2 * 1024;
constexpr long long DripBytesPerSecond = 1024;

class UploadLifecycleSpeed : public UploadLifecycle
{
protected:
    // Upload speed is bytes over real seconds: these scenarios run on the machine's
    // clock (see the realtime label). Another test's load beside them cannot make the
    // dripping store fast, nor a few kilobytes over loopback take a second.
    void SetUp() override
    {
        UploadLifecycle::SetUp();
        FClock::Unfreeze();
    }

    // Lets one upload after another go out at the given speeds; no frame runs while an
    // upload is in flight, so only the measured uploads count as slow observations.
    void RunUploads(const std::vector<bool>& SlowUploads)
    {
        std::vector<FDevBackendAnswer> Answers;
        for (const bool bSlow : SlowUploads)
        {
            Answers.push_back(bSlow ? FDevBackendAnswer::Drip(DripBytesPerSecond)
                                    : FDevBackendAnswer::Handle());
        }
        Server.Script(StoreEndpoint(), Answers);
        for (size_t Index = 0; Index < SlowUploads.size(); ++Index)
        {
            ASSERT_TRUE(FramesUntilUploadDispatched()) << "upload " << Index;
            ASSERT_TRUE(PumpUntilUploadsSettled()) << "upload " << Index;
        }
    }
};

TEST_P(UploadLifecycleSpeed, ThreeSlowUploadsInARowStopCaptureAndEndTheSession)
{
    OverrideCaptureConfig({{"minUploadBitsPerSecond", SlowThresholdBitsPerSecond}});
    Start();
    Changes.clear();
    RunUploads({true, true, true});
    const auto Entered =
        Log.Matching("QuorvexSDK: Entered slow network mode. reason=throughput bytesPerSecond=");
    ASSERT_EQ(Entered.size(), 1u);
    long long Measured = -1;
    EXPECT_EQ(std::sscanf(Entered[0].Message.c_str(),
                          "QuorvexSDK: Entered slow network mode. reason=throughput "
                          "bytesPerSecond=%lld",
                          &Measured),
              1);
    EXPECT_GT(Measured, 0);
    EXPECT_LT(Measured * 8, SlowThresholdBitsPerSecond);
    EXPECT_EQ(Log.Count("QuorvexSDK: Slow network threshold hit 3 times. Stopping capture."), 1);
    EXPECT_EQ(Log.Count("QuorvexSDK: Capture stopped. reason=SlowNetwork(SlowNetwork)"), 1);
    EXPECT_TRUE(HasStateChange(EQuorvexSdkState::SDK_STATE_CAPTURING,
                               EQuorvexSdkState::SDK_STATE_STOPPING, "SlowNetwork"));
    EXPECT_TRUE(HasStateChange(EQuorvexSdkState::SDK_STATE_STOPPING,
                               EQuorvexSdkState::SDK_STATE_IDLE, "SlowNetwork"));
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_IDLE);
    const std::string SessionId = Subsystem->GetCurrentSessionId();
    ASSERT_TRUE(
        TickUntil([&] { return Server.Requests().Count(EDevBackendEndpoint::EndSession) == 1; }));
    EXPECT_EQ(EndedSessionIds(), std::vector<std::string>{SessionId});
    // The three slow uploads themselves were accepted.
    EXPECT_EQ(ObjectCount(), 3u);
    ExpectLedgerBalances(3);
}

TEST_P(UploadLifecycleSpeed, SmallUploadsToAStoreWithALongRoundTripAreNotJudgedSlow)
{
    // No frames (the capture interval outlasts the test): each batch is one key press,
    // a few hundred bytes, and the store answers each after 150 ms. Judged against the
    // default threshold of 1 Mbit/s, every one would read as slow.
    OverrideCaptureConfig({{"minUploadBitsPerSecond", 1000000}, {"captureIntervalSeconds", 3000}});
    Server.ScriptAlways(StoreEndpoint(),
                        FDevBackendAnswer::Handle().WithDelay(std::chrono::milliseconds(150)));
    Start();
    FSyntheticOsInput& Os = FSlateApplication::Get().GetPlatformApplication()->GetOsInput();
    for (int Batch = 0; Batch < 4; ++Batch)
    {
        Os.PressKey('W', 'w');
        Os.ReleaseKey('W');
        ASSERT_TRUE(FramesUntilUploadDispatched()) << "batch " << Batch;
        ASSERT_TRUE(PumpUntilUploadsSettled()) << "batch " << Batch;
    }
    EXPECT_GE(ObjectCount(), 4u);
    EXPECT_FALSE(Log.Contains("QuorvexSDK: Entered slow network mode"));
    EXPECT_TRUE(Subsystem->IsCapturing());
    Stop();
}

TEST_P(UploadLifecycleSpeed, AFastUploadBetweenSlowOnesLeavesSlowModeAndCaptureGoesOn)
{
    OverrideCaptureConfig({{"minUploadBitsPerSecond", SlowThresholdBitsPerSecond}});
    Start();
    RunUploads({true, false, true, true});
    EXPECT_EQ(Log.Count("QuorvexSDK: Entered slow network mode. reason=throughput"), 2);
    EXPECT_EQ(Log.Count("QuorvexSDK: Exited slow network mode. bytesPerSecond="), 1);
    EXPECT_EQ(Log.Count("QuorvexSDK: Slow network threshold hit"), 0);
    EXPECT_TRUE(Peer->IsSlowNetworkMode());
    EXPECT_EQ(Peer->ConsecutiveSlowTicks(), 2);
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    EXPECT_EQ(Server.Requests().Count(EDevBackendEndpoint::EndSession), 0u);
    Stop();
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    ExpectAtMostTheLastFramesDropped(Balance);
    EXPECT_GE(Balance.Objects, 4) << Balance.Describe();
}

// ---- A backlog larger than the storage limit ----

TEST_P(UploadLifecycle, BacklogBeyondTheStorageLimitStopsCaptureAndWritesNothingPastIt)
{
    constexpr uint64_t LimitBytes = 1024 * 1024;
    // Large batches, so that a backlog of a megabyte takes a dozen refused uploads.
    OverrideCaptureConfig({{"maxStorageSizeMb", 1}, {"uploadIntervalMs", 30 * 1000}});
    Server.ScriptAlways(StoreEndpoint(), FDevBackendAnswer::Respond(503, "busy", "text/plain"));
    Start();
    const std::string SessionId = Subsystem->GetCurrentSessionId();
    const FString StopLine =
        "QuorvexSDK: Capture stopped. reason=StorageLimit(1MB) sessionId=" + SessionId;
    // Parking the backlog, and deleting all of it at the stop, is file work for a
    // worker: a megabyte here is a hundred megabytes in a game, thousands of files.
    FFileFaults::WatchGameThread(Saved.Path());
    // A refused upload is retried after a pause before it counts as failed. While one
    // is going only the subsystem ticks and the frozen clock moves on, so no send tick
    // finds it busy and the refusals pile up on disk rather than tripping slow mode.
    // The folder is measured once the upload's archive is deleted as well: while it is
    // sent, the archive is a second copy of frames already counted.
    auto UploadsSettled = [&]
    {
        return PumpUntil(
            [&]
            {
                if (Peer->InFlightUploads() == 0 && Peer->FileWorkIdle())
                {
                    return true;
                }
                FClock::Advance(0.05);
                Subsystem->Tick(0.01f);
                return false;
            });
    };
    uint64_t MostSaved = 0;
    for (int Frame = 0; Frame < 5000 && Log.Count(StopLine) == 0; ++Frame)
    {
        Scene->Loop.Tick(TickSeconds);
        ASSERT_TRUE(UploadsSettled());
        MostSaved = std::max(MostSaved, SavedFolderBytes());
    }
    ASSERT_EQ(Log.Count(StopLine), 1);
    // An upload the stop caught in flight ends too, and with it the sweep it held back.
    ASSERT_TRUE(UploadsSettled());
    ASSERT_TRUE(PumpUntil([&] { return Peer->PendingEncodes() == 0; }));
    MostSaved = std::max(MostSaved, SavedFolderBytes());
    std::printf("[ figures  ] most saved=%llu bytes, limit=%llu bytes\n",
                static_cast<unsigned long long>(MostSaved),
                static_cast<unsigned long long>(LimitBytes));
    EXPECT_LE(MostSaved, LimitBytes);
    EXPECT_EQ(GameThreadFileWorkBesidesTheUploadBody(), std::vector<FString>{});
    EXPECT_GE(Log.Count("QuorvexSDK: Event upload failed seq="), 10);
    EXPECT_EQ(ObjectCount(), 0u);
    EXPECT_NE(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    // The stop keeps the backlog for the next session, within the storage limit, and
    // says how much it dropped to stay in it.
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_GT(Balance.Stored, 100) << Balance.Describe();
    EXPECT_GT(Balance.Kept, 0) << Balance.Describe();
    EXPECT_EQ(Balance.Dropped + Balance.Kept, Balance.Stored) << Balance.Describe();
}

// ---- Stop while an upload is in flight ----

class UploadLifecycleStop : public UploadLifecycle
{
protected:
    // Takes a batch upload the store holds, then frames into the live batch (three
    // frames, fewer than a send interval, so no send tick sees the busy upload).
    void StartWithStalledUpload()
    {
        Start();
        Server.Script(StoreEndpoint(), {FDevBackendAnswer::Stall()});
        ASSERT_TRUE(FramesUntilUploadDispatched());
        ASSERT_TRUE(PumpUntil([&] { return Server.StalledCount() == 1; }));
        // The held request keeps a worker busy, so these frames' encodes may wait for it.
        for (int Frame = 0; Frame < SendEveryFrames - 1; ++Frame)
        {
            Scene->Loop.Tick(TickSeconds);
            Pump();
        }
        ASSERT_EQ(Peer->InFlightUploads(), 1);
    }

    // Stops while the store holds an upload, which it then lets go of (or which times
    // out): the stop completes only once the final batch is stored and the session ended.
    void StopWhileUploadIsHeld(bool bTimesOut)
    {
        if (bTimesOut)
        {
            FHttpModule::Get().SetHttpTimeoutCap(0.3f);
        }
        StartWithStalledUpload();
        const std::string SessionId = Subsystem->GetCurrentSessionId();
        size_t ObjectsAtCompletion = 0;
        int EndsAtCompletion = 0;
        int Completions = 0;
        Subsystem->StopSessionNative(
            [&](EQuorvexSdkResponse, const FString&)
            {
                ObjectsAtCompletion = Server.Objects(SessionId).size();
                EndsAtCompletion = Log.Count("QuorvexSDK: EndSession sessionId=" + SessionId);
                ++Completions;
            });
        if (!bTimesOut)
        {
            // Frames pass while the store holds the upload: the stop is still waiting.
            for (int Frame = 0; Frame < 3; ++Frame)
            {
                Scene->Loop.Tick(TickSeconds);
                Pump();
            }
            EXPECT_EQ(Completions, 0);
            EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_STOPPING);
            Server.ReleaseStalled();
        }
        ASSERT_TRUE(FramesUntil([&] { return Completions > 0; }));
        EXPECT_EQ(Completions, 1);
        EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_IDLE);
        EXPECT_EQ(EndedSessionIds(), std::vector<std::string>{SessionId});
        EXPECT_EQ(EndsAtCompletion, 1);
        // The final batch was in the store before the stop reported completion.
        EXPECT_GE(ObjectsAtCompletion, 1u);
        EXPECT_EQ(ObjectsAtCompletion, Server.Objects(SessionId).size());
        EXPECT_GT(LastRequestIndex(EDevBackendEndpoint::EndSession),
                  LastRequestIndex(StoreEndpoint()));
        ExpectLedgerBalances();
    }
};

TEST_P(UploadLifecycleStop, StopWaitsForAReleasedUploadThenSendsTheFinalBatch)
{
    StopWhileUploadIsHeld(false);
}

TEST_P(UploadLifecycleStop, StartRightAfterStopRunsOnceTheStopIsDoneAndEachSessionKeepsItsFrames)
{
    StartWithStalledUpload();
    const std::string FirstId = Subsystem->GetCurrentSessionId();
    FCompletionProbe Stopped;
    FCompletionProbe Started;
    Subsystem->StopSessionNative(Stopped.Callback());
    Subsystem->StartSessionNative("p2", "", Started.Callback());
    EXPECT_TRUE(Peer->IsRestartQueued());
    Server.ReleaseStalled();
    ASSERT_TRUE(FramesUntil([&] { return Started.Calls > 0; }));
    EXPECT_EQ(Stopped.Calls, 1);
    EXPECT_EQ(Started.Response, EQuorvexSdkResponse::QUORVEX_SUCCESS);
    const std::string SecondId = Subsystem->GetCurrentSessionId();
    ASSERT_NE(SecondId, FirstId);
    ASSERT_TRUE(FramesUntil([&] { return Server.Objects(SecondId).size() >= 2; }));
    Stop();
    EXPECT_EQ(EndedSessionIds(2), (std::vector<std::string>{FirstId, SecondId}));
    ExpectLedgerBalances();

    // Frames stored before the second session existed went to the first, later ones to
    // the second.
    const auto Lines = Log.Lines();
    const auto Created = std::find_if(Lines.begin(), Lines.end(),
                                      [&](const FLogLine& Line) {
                                          return Line.Message.find("Session created. sessionId=" +
                                                                   SecondId) != std::string::npos;
                                      });
    ASSERT_NE(Created, Lines.end());
    std::map<FLedgerFrame, std::string> SessionOfFrame;
    std::vector<std::string> Faults;
    for (const FLedgerObject& Object : FFrameLedger::ReadObjects(Server, Faults))
    {
        for (const FLedgerFrame& Frame : Object.Frames)
        {
            SessionOfFrame[Frame] = Object.SessionId;
        }
    }
    EXPECT_TRUE(Faults.empty());
    int Checked = 0;
    for (auto Line = Lines.begin(); Line != Lines.end(); ++Line)
    {
        FLedgerFrame Frame;
        if (std::sscanf(Line->Message.c_str(), "QuorvexSDK: screenshot stored ts=%lld bytes=%lld",
                        &Frame.Timestamp, &Frame.Bytes) != 2 ||
            !SessionOfFrame.contains(Frame))
        {
            continue;
        }
        EXPECT_EQ(SessionOfFrame[Frame], Line < Created ? FirstId : SecondId)
            << "frame ts=" << Frame.Timestamp;
        ++Checked;
    }
    EXPECT_GE(Checked, 3);
}

// Whatever the store or the backend holds, a stop completes once the flush's budget of
// game time is spent (and the frames that takes to hear the cancels back); what could
// not be sent is accounted for by the ledger. The ledger is read while the network
// still holds its requests: a request let go later may still land.
class UploadLifecycleStopBound : public UploadLifecycleStop
{
protected:
    void ExpectStopWithinItsBudget()
    {
        const std::string SessionId = Subsystem->GetCurrentSessionId();
        const int32 CancelsBefore = Log.Count("canceling so the stop can complete");
        int Completions = 0;
        Subsystem->StopSessionNative([&](EQuorvexSdkResponse, const FString&) { ++Completions; });
        int Frames = 0;
        ASSERT_TRUE(FramesUntil(
            [&]
            {
                ++Frames;
                return Completions > 0;
            }));
        --Frames; // the last look ran no frame
        EXPECT_LE(Frames * TickSeconds,
                  UQuorvexSubsystem::StopFlushUploadWaitTimeoutSeconds + 3 * TickSeconds);
        EXPECT_EQ(Log.Count("canceling so the stop can complete"), CancelsBefore + 1);
        EXPECT_EQ(Peer->InFlightUploads(), 0);
        ASSERT_TRUE(FramesUntil(
            [&]
            {
                const auto Ended = Server.Sessions().Find(SessionId);
                return Ended && Ended->State == EDevBackendSessionState::Ended;
            }));
        WaitForFileWork();
        const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
        EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    }
};

TEST_P(UploadLifecycleStopBound, AStopCompletesWithinItsBudgetWhileTheStoreHoldsEveryUpload)
{
    StartWithStalledUpload();
    Server.ScriptAlways(StoreEndpoint(), FDevBackendAnswer::Stall());
    ExpectStopWithinItsBudget();
}

TEST_P(UploadLifecycleStopBound, AStopCompletesWithinItsBudgetWhileTheRolloverIsHeld)
{
    Start();
    ASSERT_TRUE(FramesUntilObjects(1));
    Server.Script(EDevBackendEndpoint::SessionCreate, {FDevBackendAnswer::Stall()});
    Server.Script(StoreEndpoint(), {SessionGone()});
    ASSERT_TRUE(FramesUntil([&] { return Server.StalledCount() == 1; }));
    ExpectStopWithinItsBudget();
}

// A storage stop while the rollover's create is held: the held work of the old session
// neither holds the upload slot against the next session nor reads as a slow network,
// and the old session, which a storage stop leaves open, is ended by the next start.
TEST_P(UploadLifecycle, WorkOfAStoppedSessionHoldsNoUploadSlotAgainstTheNextOne)
{
    Start();
    ASSERT_TRUE(FramesUntilObjects(1));
    ASSERT_TRUE(PumpUntilUploadsSettled());
    const std::string FirstId = Subsystem->GetCurrentSessionId();
    Server.Script(EDevBackendEndpoint::SessionCreate, {FDevBackendAnswer::Stall()});
    Server.Script(StoreEndpoint(), {SessionGone()});
    ASSERT_TRUE(FramesUntil([&] { return Server.StalledCount() == 1; }));
    Peer->RequestStopCaptureDueToStorageLimit();
    ASSERT_TRUE(
        PumpUntil([&] { return Subsystem->GetSdkState() == EQuorvexSdkState::SDK_STATE_IDLE; }));

    Start();
    const std::string NextId = Subsystem->GetCurrentSessionId();
    // Each frame's upload is let finish before the next frame; the held create stays held.
    for (int Frame = 0; Frame < 100 && Server.Objects(NextId).size() < 3; ++Frame)
    {
        Scene->Loop.Tick(TickSeconds);
        ASSERT_TRUE(PumpUntil([&] { return Peer->InFlightUploads() == 0; }))
            << "the upload slot is held";
    }
    ASSERT_GE(Server.Objects(NextId).size(), 3u);
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    EXPECT_FALSE(Log.Contains("QuorvexSDK: Entered slow network mode"));
    EXPECT_EQ(EndedSessionIds(), std::vector<std::string>{FirstId});
    Server.ReleaseStalled();
    Stop();
    ASSERT_TRUE(FramesUntil(
        [&]
        {
            for (const FDevBackendSession& Session : Server.Sessions().All())
            {
                if (Session.State != EDevBackendSessionState::Ended)
                {
                    return false;
                }
            }
            return true;
        }));
    EXPECT_EQ(Server.Sessions().Count(), 3u); // the held rollover's is ended, not adopted
}

// ---- Teardown during a session ----

class UploadLifecycleTeardown : public UploadLifecycle
{
protected:
    // Tears the subsystem down as the host's shutdown does and returns how long it took.
    double TimedDeinitialize()
    {
        const auto Begin = std::chrono::steady_clock::now();
        Subsystem->Deinitialize();
        const double Seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count();
        std::printf("[ figures  ] Deinitialize took %.3f s\n", Seconds);
        return Seconds;
    }

    // What a finished teardown must leave: the session ended once, the books balanced,
    // and a second teardown (the fixture's own) changing nothing.
    void ExpectSessionEndedOnce(const std::string& SessionId)
    {
        EXPECT_EQ(EndedSessionIds(), std::vector<std::string>{SessionId});
        const auto Ended = Server.Sessions().Find(SessionId);
        ASSERT_TRUE(Ended.has_value());
        EXPECT_EQ(Ended->State, EDevBackendSessionState::Ended);
        const size_t Requests = Server.Requests().All().size();
        Subsystem->Deinitialize();
        Pump();
        EXPECT_EQ(Server.Requests().All().size(), Requests);
    }
};

TEST_P(UploadLifecycleTeardown, TeardownWithAnUploadInFlightSendsTheFinalBatchInline)
{
    Start();
    // The store holds this upload until the game has begun shutting down, so it is
    // still going when the teardown starts however fast or slow the machine is.
    Server.Script(StoreEndpoint(), {FDevBackendAnswer::Stall()});
    ASSERT_TRUE(FramesUntilUploadDispatched());
    ASSERT_TRUE(PumpUntil([&] { return Server.StalledCount() == 1; }));
    // The held request keeps a worker busy, so these frames' encodes may wait for it.
    for (int Frame = 0; Frame < SendEveryFrames - 1; ++Frame)
    {
        Scene->Loop.Tick(TickSeconds);
        Pump();
    }
    ASSERT_EQ(Peer->InFlightUploads(), 1);
    const std::string SessionId = Subsystem->GetCurrentSessionId();
    // Teardown blocks the game thread, so another thread lets the upload go once the
    // teardown has stopped capture (or at the deadline, and the checks below fail).
    std::thread Releaser(
        [&]
        {
            Log.WaitFor("QuorvexSDK: Capture stopped. reason=Deinitialize", TestDeadline);
            Server.ReleaseStalled();
        });
    TimedDeinitialize();
    Releaser.join();
    // The upload that was in flight is in the store, and so is the final batch when
    // any frame reached it.
    EXPECT_GE(Server.Objects(SessionId).size(), 1u);
    EXPECT_GT(LastRequestIndex(EDevBackendEndpoint::EndSession), LastRequestIndex(StoreEndpoint()));
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    ExpectAtMostTheLastFramesDropped(Balance);
    ExpectSessionEndedOnce(SessionId);
}

// Holds every background worker until released, so that work posted meanwhile waits.
class FWorkerGate
{
public:
    FWorkerGate()
    {
        std::shared_future<void> Opened = Gate.get_future().share();
        for (int32 Worker = 0; Worker < FTaskGraph::NumBackgroundWorkers(); ++Worker)
        {
            AsyncTask(ENamedThreads::AnyThread, [Opened] { Opened.wait(); });
        }
    }
    ~FWorkerGate() { Open(); }

    void Open()
    {
        if (!bOpen.exchange(true))
        {
            Gate.set_value();
        }
    }

private:
    std::promise<void> Gate;
    std::atomic<bool> bOpen{false};
};

// Opens a worker gate from the thread that logs a line containing Needle.
class FOpenGateOnLine : public FOutputDevice
{
public:
    FOpenGateOnLine(FWorkerGate& InGate, FString InNeedle)
        : Gate(InGate), Needle(std::move(InNeedle))
    {
        FLogSinks::Add(this);
    }
    ~FOpenGateOnLine() override { FLogSinks::Remove(this); }

    void Serialize(const FLogLine& Line) override
    {
        if (Line.Message.find(Needle) != FString::npos)
        {
            Gate.Open();
        }
    }

private:
    FWorkerGate& Gate;
    const FString Needle;
};

TEST_P(UploadLifecycleTeardown, TeardownWhileTheArchiveIsBeingBuiltEndsTheSessionAfterItsUpload)
{
    Start();
    ASSERT_TRUE(FramesUntil(
        [&] { return Peer->InFlightUploads() == 0 && !Peer->PendingScreenshots().empty(); }));
    // The archive's worker starts only once teardown has begun: the upload has no
    // request yet when the game shuts down. No frame encodes meanwhile either.
    FWorkerGate Gate;
    bFramesWaitForEncodes = false;
    ASSERT_TRUE(FramesUntilUploadDispatched());
    const std::string SessionId = Subsystem->GetCurrentSessionId();
    {
        FOpenGateOnLine OpenAtStop(Gate, "QuorvexSDK: Capture stopped. reason=Deinitialize");
        TimedDeinitialize();
    }
    EXPECT_GE(Server.Objects(SessionId).size(), 1u);
    EXPECT_GT(LastRequestIndex(EDevBackendEndpoint::EndSession), LastRequestIndex(StoreEndpoint()));
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    ExpectSessionEndedOnce(SessionId);
}

TEST_P(UploadLifecycleTeardown, TeardownWithCredentialsDueForRenewalSendsTheFinalBatchFirst)
{
    // Short-lived credentials: renewed within two seconds of their expiry.
    FDevBackendStoreOptions Store;
    Store.Style = GetParam();
    Store.TtlSeconds = 20;
    Server.SetStoreOptions(Store);
    Start();
    ASSERT_TRUE(FramesUntilObjects(1));
    ASSERT_TRUE(PumpUntilUploadsSettled());
    // Frames into the live batch, short of a send; then the clock moves into the renewal
    // window, where the credentials are still good.
    ASSERT_TRUE(FramesUntil([&] { return !Peer->PendingScreenshots().empty(); }));
    FDateTime Expiry;
    ASSERT_TRUE(FDateTime::ParseIso8601(Peer->UploadCredentials().ExpiresAt.c_str(), Expiry));
    const double Left = static_cast<double>(Expiry.ToUnixMicroseconds() -
                                            FDateTime::UtcNow().ToUnixMicroseconds()) /
                        1e6;
    ASSERT_GT(Left, 1.0);
    FClock::Advance(Left - 1.0);
    ASSERT_TRUE(FQuorvexApiClient::ShouldRefreshCredentialsBeforeExpiry(Peer->UploadCredentials()));
    const std::string SessionId = Subsystem->GetCurrentSessionId();
    const size_t Objects = Server.Objects(SessionId).size();

    TimedDeinitialize();
    // The final batch reached the store, and before the session's end.
    EXPECT_EQ(Server.Objects(SessionId).size(), Objects + 1);
    EXPECT_GT(LastRequestIndex(EDevBackendEndpoint::EndSession), LastRequestIndex(StoreEndpoint()));
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_EQ(Balance.Dropped, 0) << Balance.Describe();
    ExpectSessionEndedOnce(SessionId);
}

TEST_P(UploadLifecycleTeardown, TeardownTrimsALargeFinalBatchAndLogsWhatItDrops)
{
    // No send tick comes during the test: the frames pile up in the live batch.
    OverrideCaptureConfig({{"uploadIntervalMs", 3600 * 1000}});
    Start();
    ASSERT_TRUE(FramesUntil([&] { return Peer->PendingScreenshots().size() >= 200; }));
    ASSERT_EQ(ObjectCount(), 0u);
    const std::string SessionId = Subsystem->GetCurrentSessionId();
    TimedDeinitialize();
    // A frame still being encoded may join the batch before it is taken: 200 or more.
    const auto Trims = Log.Matching("QuorvexSDK: Final flush is inline at teardown; dropping ");
    ASSERT_EQ(Trims.size(), 1u);
    int Trimmed = 0;
    int Buffered = 0;
    ASSERT_EQ(std::sscanf(Trims[0].Message.c_str(),
                          "QuorvexSDK: Final flush is inline at teardown; dropping %d of %d",
                          &Trimmed, &Buffered),
              2);
    EXPECT_GE(Buffered, 200);
    EXPECT_EQ(Trimmed, Buffered - 120);
    ASSERT_EQ(Server.Objects(SessionId).size(), 1u);
    EXPECT_GT(LastRequestIndex(EDevBackendEndpoint::EndSession), LastRequestIndex(StoreEndpoint()));
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_EQ(Balance.Uploaded, 120) << Balance.Describe();
    EXPECT_GE(Balance.Dropped, Trimmed) << Balance.Describe();
    // The host's account says the same, with the trim under its own rule.
    FQuorvexRecordingSummary Summary = Subsystem->GetRecordingSummary();
    EXPECT_EQ(Summary.FramesUploaded, 120);
    EXPECT_GE(Summary.FramesDroppedByRule["teardown"], Trimmed);
    ExpectSessionEndedOnce(SessionId);
}

// ---- Send ticks that find the previous upload busy ----

TEST_P(UploadLifecycle, BatchesParkedBehindASlowUploadGoOutOldestFirstAndDrainOnTheirOwn)
{
    // A send tick that finds no frame parks nothing but still counts as slow, and the
    // third would stop capture: twice the usual frames per send interval leave room
    // for a machine that encodes slowly (a sanitizer build on a busy machine).
    OverrideCaptureConfig(
        {{"uploadIntervalMs", static_cast<int>(TickSeconds * 1000.f) * SendEveryFrames * 2}});
    Start();
    Server.Script(StoreEndpoint(), {FDevBackendAnswer::Stall()});
    ASSERT_TRUE(FramesUntilUploadDispatched());
    ASSERT_TRUE(PumpUntil([&] { return Server.StalledCount() == 1; }));
    const char* Parked = "QuorvexSDK: buffered batch while previous upload still in flight";
    // Two send ticks while the store holds the upload (a third would be the third slow
    // observation in a row and stop capture).
    ASSERT_TRUE(FramesUntil([&] { return Log.Count(Parked) == 2; }));
    EXPECT_TRUE(Peer->IsSlowNetworkMode());
    EXPECT_EQ(Peer->ConsecutiveSlowTicks(), 2);
    EXPECT_TRUE(Peer->OfflineStore().HasPendingBatches());
    Server.ReleaseStalled();
    ASSERT_TRUE(PumpUntilUploadsSettled());
    EXPECT_EQ(ObjectCount(), 1u);
    EXPECT_FALSE(Peer->IsSlowNetworkMode());

    // The next send tick sends the oldest parked batch and parks the live one behind
    // it; every success then sends the next one without waiting for a send tick.
    ASSERT_TRUE(FramesUntilUploadDispatched());
    EXPECT_LE(Log.Count("QuorvexSDK: queued live batch while draining backlog"), 1);
    ASSERT_TRUE(PumpUntil(
        [&] { return !Peer->OfflineStore().HasPendingBatches() && Peer->InFlightUploads() == 0; }));
    // The held one and the two parked ones, and the live batch queued behind them
    // when a frame had reached it by then.
    EXPECT_GE(ObjectCount(), 3u);

    // Uploads succeeded in sequence order, and each object holds only frames newer
    // than those of the object before it.
    long long LastSequence = -1;
    for (const FLogLine& Line : Log.Matching("QuorvexSDK: event upload success seq="))
    {
        long long Sequence = 0;
        ASSERT_EQ(std::sscanf(Line.Message.c_str(), "QuorvexSDK: event upload success seq=%lld",
                              &Sequence),
                  1);
        EXPECT_GT(Sequence, LastSequence);
        LastSequence = Sequence;
    }
    std::vector<std::string> Faults;
    long long Newest = -1;
    for (const FLedgerObject& Object : FFrameLedger::ReadObjects(Server, Faults))
    {
        ASSERT_FALSE(Object.Frames.empty()) << Object.Name;
        for (const FLedgerFrame& Frame : Object.Frames)
        {
            EXPECT_GT(Frame.Timestamp, Newest) << Object.Name;
        }
        for (const FLedgerFrame& Frame : Object.Frames)
        {
            Newest = std::max(Newest, Frame.Timestamp);
        }
    }
    EXPECT_TRUE(Faults.empty());
    Stop();
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    ExpectAtMostTheLastFramesDropped(Balance);
}

// Work of a stopped session that nothing can call back (its archive still being built on
// a worker) holds the upload slot into the next session until it is done. The next
// session's send ticks that find the slot busy say nothing of its network, whether the
// stop was the storage limit's or the slow network's own: three send ticks that found
// that same work busy while it was still the session's.
// Capture stops for a slow network while the store still holds an upload: its frames are
// neither uploaded nor dropped until it ends, and once the store takes it they count as
// uploaded, its files are not reported discarded, and the books balance.
TEST_P(UploadLifecycle, AnUploadStillOnTheNetworkWhenCaptureStopsCountsWhereItEnded)
{
    Start();
    ASSERT_TRUE(FramesUntil([&] { return Subsystem->GetRecordingSummary().FramesCaptured >= 1; }));
    Server.Script(StoreEndpoint(), {FDevBackendAnswer::Stall()});
    ASSERT_TRUE(FramesUntil([&] { return Server.StalledCount() == 1; }));
    ASSERT_TRUE(FramesUntil(
        [&] { return Log.Contains("QuorvexSDK: Capture stopped. reason=SlowNetwork"); }));
    const FQuorvexRecordingSummary AtStop = Subsystem->GetRecordingSummary();
    const int32 OnTheWire = AtStop.FramesCaptured - AtStop.FramesUploaded - AtStop.FramesDropped;
    ASSERT_GE(OnTheWire, 1) << "the held upload's frames were counted at the stop";

    Server.ReleaseStalled();
    ASSERT_TRUE(PumpUntilUploadsSettled());
    Scene->Loop.Tick(TickSeconds); // the deferred sweep of what was not sent
    WaitForFileWork();
    const FQuorvexRecordingSummary Final = Subsystem->GetRecordingSummary();
    EXPECT_EQ(Final.FramesUploaded, AtStop.FramesUploaded + OnTheWire);
    EXPECT_EQ(Final.FramesDropped, AtStop.FramesDropped);
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_EQ(Balance.Uploaded, Final.FramesUploaded) << Balance.Describe();
}

TEST_P(UploadLifecycle, SendTicksThatFindAStoppedSessionsWorkInFlightAreNoSlowObservations)
{
    // No frames (the capture interval outlasts the test): a batch is a key press, so no
    // frame waits on the held workers.
    OverrideCaptureConfig({{"captureIntervalSeconds", 3000}});
    struct FStopCase
    {
        const char* Name;
        std::function<void()> StopCapture;
        const char* StopLine;
    };
    const FStopCase Cases[] = {
        {"storage limit", [&] { Peer->RequestStopCaptureDueToStorageLimit(); },
         "QuorvexSDK: Capture stopped. reason=StorageLimit"},
        {"slow network", [] {}, "QuorvexSDK: Capture stopped. reason=SlowNetwork"},
    };
    const char* Entered = "QuorvexSDK: Entered slow network mode";
    FSyntheticOsInput& Os = FSlateApplication::Get().GetPlatformApplication()->GetOsInput();
    const auto PressAKey = [&]
    {
        Os.PressKey('W', 'w');
        Os.ReleaseKey('W');
    };
    // While the workers are held, frames run without waiting for any work of theirs.
    const auto RunFramesUntil = [&](const std::function<bool()>& Condition)
    {
        for (int Frame = 0; Frame < 100 && !Condition(); ++Frame)
        {
            Scene->Loop.Tick(TickSeconds);
            Pump();
        }
        return Condition();
    };
    for (const FStopCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const size_t Objects = ObjectCount();
        Start();
        PressAKey();
        ASSERT_TRUE(FramesUntilObjects(Objects + 1));
        ASSERT_TRUE(PumpUntilUploadsSettled());
        PressAKey();
        FCompletionProbe Started;
        {
            FWorkerGate Gate;
            // The next send takes the key press and builds its archive on a held worker.
            const int32 Sends = Peer->Sends();
            ASSERT_TRUE(RunFramesUntil([&] { return Peer->Sends() > Sends; }));
            ASSERT_EQ(Peer->InFlightUploads(), 1) << "no upload is being built";
            const int32 Stops = Log.Count(Case.StopLine);
            Case.StopCapture();
            ASSERT_TRUE(RunFramesUntil(
                [&] { return Subsystem->GetSdkState() == EQuorvexSdkState::SDK_STATE_IDLE; }));
            EXPECT_EQ(Log.Count(Case.StopLine), Stops + 1);
            ASSERT_EQ(Peer->InFlightUploads(), 1) << "the archive being built holds the slot";
            const int32 SlowModes = Log.Count(Entered);

            Subsystem->StartSessionNative("p", "", Started.Callback());
            // The create's answer comes over loopback in real time, not in frames.
            ASSERT_TRUE(PumpUntil([&] { return Started.Calls > 0; }));
            ASSERT_EQ(Started.Response, EQuorvexSdkResponse::QUORVEX_SUCCESS) << Started.Message;
            // More send ticks than three slow observations take to stop capture.
            const int32 NextSends = Peer->Sends();
            ASSERT_TRUE(RunFramesUntil([&] { return Peer->Sends() >= NextSends + 4; }))
                << "capture stopped; slow modes entered: " << Log.Count(Entered) - SlowModes;
            EXPECT_EQ(Peer->InFlightUploads(), 1);
            EXPECT_EQ(Log.Count(Entered), SlowModes);
            EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
        }
        // Once the old work is over, the slot is free for the new session's batches.
        ASSERT_TRUE(PumpUntilUploadsSettled());
        const std::string NextId = Subsystem->GetCurrentSessionId();
        PressAKey();
        ASSERT_TRUE(FramesUntil([&] { return !Server.Objects(NextId).empty(); }));
        EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
        Stop();
    }
}

QUORVEX_UPLOAD_SCENARIOS(UploadLifecycleSpeed);
QUORVEX_UPLOAD_SCENARIOS(UploadLifecycleTeardown);
QUORVEX_UPLOAD_SCENARIOS(UploadLifecycleStop);
QUORVEX_UPLOAD_SCENARIOS(UploadLifecycleStopBound);

QUORVEX_UPLOAD_SCENARIOS(UploadLifecycle);
} // namespace
