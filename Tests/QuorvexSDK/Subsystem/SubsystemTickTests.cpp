// The per-frame tick: capture and send cadences, thermal backoff, heartbeats,
// scheduled callbacks and the background system sample.
#include "Clock.h"
#include "CoreDelegates.h"
#include "DateTime.h"
#include "EngineLoop.h"
#include "QuorvexSubsystemTestBase.h"
#include "Tasks.h"

#include <thread>

using ESeverity = FCoreDelegates::ETemperatureSeverity;

// Fixture with no members of its own; it uses the shared test base.
class SubsystemTick : public FQuorvexSubsystemTestBase
{
};

// Each 0.75 s frame adds to the accumulator, and a capture subtracts one interval and keeps the
// remainder. The expected frames imply a 1 s interval: 0.75, 1.5→0.5 (frame 2), 1.25→0.25 (frame
// 3), 1.0→0 (frame 4), 0.75, 1.5→0.5 (frame 6).
TEST_F(SubsystemTick, CaptureCadenceCarriesTheRemainder)
{
    StartCapturing();
    std::vector<int> CaptureFrames;
    for (int Frame = 1; Frame <= 6; ++Frame)
    {
        const int32 Before = Peer->Captures();
        Subsystem->Tick(0.75f);
        if (Peer->Captures() > Before)
        {
            CaptureFrames.push_back(Frame);
        }
    }
    EXPECT_EQ(CaptureFrames, (std::vector<int>{2, 3, 4, 6}));
    EXPECT_FLOAT_EQ(Peer->CaptureAccumulator(), 0.5f);
}

TEST_F(SubsystemTick, OneCaptureAndOneSendPerFrameAtMost)
{
    StartCapturing(MakeSession(/*UploadIntervalMs=*/1000));
    // A 10 s frame gives at most one capture and one send, and missed intervals are not replayed
    // as a burst.
    Subsystem->Tick(10.0f);
    EXPECT_EQ(Peer->Captures(), 1);
    EXPECT_EQ(Peer->Sends(), 1);
    // One send took everything the long frame gathered: the next is an interval away.
    Subsystem->Tick(0.5f);
    EXPECT_EQ(Peer->Sends(), 1);
}

// The send cadence is the session's, from when capture begins: a session create that
// took many frames (60 s between sends without a session) leaves no backlog, whose
// sends in every frame would each find the first upload in flight and stop capture
// for a slow network that is not there.
TEST_F(SubsystemTick, ALongSessionCreateLeavesNoBacklogOfSends)
{
    // Forty 0.5 s frames let 20 s pass before the session exists.
    Subsystem->StartSessionNative("player", "payload", nullptr);
    for (int Frame = 0; Frame < 40; ++Frame)
    {
        Subsystem->Tick(0.5f);
    }
    Peer->CreateSession(MakeSession(/*UploadIntervalMs=*/2000));
    Pump();
    WaitForFileLane();
    // After the create, eight 0.5 s frames (4 s) at a 2 s interval give exactly 2 sends. This
    // shows the send timer restarted when capture began.
    const int32 Before = Peer->Sends();
    for (int Frame = 0; Frame < 8; ++Frame)
    {
        Subsystem->Tick(0.5f);
    }
    EXPECT_EQ(Peer->Sends() - Before, 2);
}

TEST_F(SubsystemTick, SendIntervalFromTheServerWithAFloor)
{
    // With no session the interval is 60 s. An interval of 0 ms from the server is raised to the
    // 0.1 s floor. The 9-to-10 bound leaves room for float rounding in the sum of ten 0.1 s steps.
    EXPECT_FLOAT_EQ(Peer->SendInterval(), 60.0f) << "no session: the default";
    StartCapturing(MakeSession(/*UploadIntervalMs=*/0));
    EXPECT_FLOAT_EQ(Peer->SendInterval(), 0.1f);
    for (int I = 0; I < 10; ++I)
    {
        Subsystem->Tick(0.1f);
    }
    EXPECT_GE(Peer->Sends(), 9);
    EXPECT_LE(Peer->Sends(), 10);
}

TEST_F(SubsystemTick, ServerCaptureIntervalReplacesTheProperty)
{
    // The session's capture interval overwrites the CaptureIntervalSeconds property, so two 0.5 s
    // ticks give two captures.
    FQuorvexSessionData Data = MakeSession();
    Data.CaptureConfig.CaptureIntervalSeconds = 0.5f;
    StartCapturing(Data);
    EXPECT_FLOAT_EQ(Subsystem->CaptureIntervalSeconds.Get(), 0.5f);
    Subsystem->Tick(0.5f);
    Subsystem->Tick(0.5f);
    EXPECT_EQ(Peer->Captures(), 2);
    EXPECT_FALSE(Log.Contains("no screenshot will be captured"));
}

TEST_F(SubsystemTick, ServerCaptureIntervalTooLongToEverCaptureWarns)
{
    FQuorvexSessionData Data = MakeSession();
    // An interval of 1e9 s is accepted, but it is logged as a warning when capture starts.
    Data.CaptureConfig.CaptureIntervalSeconds = 1e9f;
    StartCapturing(Data);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Server capture interval 1000000000s is so long that no "
                        "screenshot will be captured in practice."));
}

TEST_F(SubsystemTick, ThermalAndLowPowerFactors)
{
    struct FCase
    {
        ESeverity Severity;
        bool bLowPower;
        float Interval;
    };
    // Factors: Unknown and Good 1x, Bad 2x, Serious 4x, Critical 0 (suspended). Low power raises
    // Good and Bad to 4x, but Critical stays 0.
    const FCase Cases[] = {
        {ESeverity::Unknown, false, 1.0f}, {ESeverity::Good, false, 1.0f},
        {ESeverity::Bad, false, 2.0f},     {ESeverity::Serious, false, 4.0f},
        {ESeverity::Critical, false, 0.f}, {ESeverity::Good, true, 4.0f},
        {ESeverity::Bad, true, 4.0f},      {ESeverity::Serious, true, 4.0f},
        {ESeverity::Critical, true, 0.f},
    };
    for (const FCase& Case : Cases)
    {
        FCoreDelegates::OnTemperatureChange().Broadcast(Case.Severity);
        FCoreDelegates::OnLowPowerMode().Broadcast(Case.bLowPower);
        EXPECT_FLOAT_EQ(Peer->TickThermalBackoff(), Case.Interval)
            << static_cast<int>(Case.Severity) << " lowPower=" << Case.bLowPower;
    }
    // The broadcasts reach every bound listener, so both inputs are reset to neutral for what runs
    // next.
    FCoreDelegates::OnTemperatureChange().Broadcast(ESeverity::Unknown);
    FCoreDelegates::OnLowPowerMode().Broadcast(false);
}

TEST_F(SubsystemTick, CriticalSuspendsAndGoodResumesAfterAFullInterval)
{
    StartCapturing();
    FCoreDelegates::OnTemperatureChange().Broadcast(ESeverity::Bad);
    Subsystem->Tick(0.5f);
    // Bad is logged as severity=2 with a 2x factor.
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: Capture interval backoff changed. "
                                            "severity=2 lowPower=false intervalFactor=2x"));
    FCoreDelegates::OnTemperatureChange().Broadcast(ESeverity::Critical);
    Subsystem->Tick(0.5f);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Capture suspended: device thermal state is Critical"));
    // While Critical, ten 1 s ticks capture nothing and the accumulator stays at 0, so no backlog
    // builds up.
    const int32 Before = Peer->Captures();
    for (int I = 0; I < 10; ++I)
    {
        Subsystem->Tick(1.0f);
    }
    EXPECT_EQ(Peer->Captures(), Before);
    EXPECT_FLOAT_EQ(Peer->CaptureAccumulator(), 0.f);

    // On Good, the first tick logs the resume but captures nothing. Accumulation restarts from
    // zero, so the capture needs a full interval: 0.5 + 0.5.
    FCoreDelegates::OnTemperatureChange().Broadcast(ESeverity::Good);
    Subsystem->Tick(0.5f);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log,
                        "QuorvexSDK: Capture resumed after thermal suspension. intervalFactor=1x"));
    EXPECT_EQ(Peer->Captures(), Before);
    Subsystem->Tick(0.5f);
    EXPECT_EQ(Peer->Captures(), Before + 1);
}

TEST_F(SubsystemTick, PausedKeepsHeartbeatsAndSendsButNoCaptures)
{
    // Paused for 12 × 0.5 = 6 s: 3 s heartbeats give 2 and 2 s sends give 3, with no captures. The
    // subsystem stays tickable so these keep running.
    StartCapturing(MakeSession(/*UploadIntervalMs=*/2000, /*HeartbeatSeconds=*/3));
    Subsystem->PauseSession();
    for (int I = 0; I < 12; ++I)
    {
        Subsystem->Tick(0.5f);
    }
    EXPECT_EQ(Peer->Captures(), 0);
    EXPECT_EQ(Peer->Heartbeats(), 2);
    EXPECT_EQ(Peer->Sends(), 3);
    EXPECT_TRUE(Subsystem->IsTickable());
}

TEST_F(SubsystemTick, ResumeRealignsTheCaptureSchedule)
{
    // 0.9 s is banked before the pause. The resume drops it, and the resume frame's own 0.9 s is
    // not counted either. After that, 0.9 + 0.2 = 1.1 s crosses the interval on the last tick.
    StartCapturing();
    Subsystem->Tick(0.9f);
    Subsystem->PauseSession();
    Subsystem->ResumeSessionNative(nullptr);
    Subsystem->Tick(0.9f);
    EXPECT_EQ(Peer->Captures(), 0) << "the resume frame takes no screenshot";
    EXPECT_TRUE(
        Log.Has(ELogVerbosity::Log, "QuorvexSDK: realigning capture schedule after mobile resume"));
    Subsystem->Tick(0.9f);
    EXPECT_EQ(Peer->Captures(), 0);
    Subsystem->Tick(0.2f);
    EXPECT_EQ(Peer->Captures(), 1);
}

TEST_F(SubsystemTick, NoCaptureBeforeTheSessionExists)
{
    // While requesting a session, ticks neither capture nor accumulate time.
    Subsystem->StartSessionNative("id", "", nullptr);
    for (int I = 0; I < 5; ++I)
    {
        Subsystem->Tick(1.0f);
    }
    EXPECT_EQ(Peer->Captures(), 0);
    EXPECT_FLOAT_EQ(Peer->CaptureAccumulator(), 0.f);
}

TEST_F(SubsystemTick, ScheduledCallbacksRunWhenDueAndNeverInsideTheirOwnTick)
{
    // The frozen clock makes due times depend only on Advance, not on tick deltas. A callback due
    // now runs on the next tick. One scheduled from inside a running callback waits for the
    // following tick. The 1 s callback runs only once 0.99 + 0.01 s has passed.
    FScopedFrozenClock Clock;
    StartCapturing();
    std::vector<FString> Ran;
    Subsystem->ScheduleSdkCallback(1.0f, [&] { Ran.push_back("late"); });
    Subsystem->ScheduleSdkCallback(0.0f,
                                   [&]
                                   {
                                       Ran.push_back("now");
                                       Subsystem->ScheduleSdkCallback(0.0f, [&]
                                                                      { Ran.push_back("nested"); });
                                   });
    Subsystem->Tick(0.016f);
    EXPECT_EQ(Ran, (std::vector<FString>{"now"}));
    Subsystem->Tick(0.016f);
    EXPECT_EQ(Ran, (std::vector<FString>{"now", "nested"}));
    Clock.Advance(0.99);
    Subsystem->Tick(0.016f);
    EXPECT_EQ(Ran.size(), 2u);
    Clock.Advance(0.01);
    Subsystem->Tick(0.016f);
    EXPECT_EQ(Ran, (std::vector<FString>{"now", "nested", "late"}));
}

TEST_F(SubsystemTick, CallbacksScheduledFromOtherThreadsRunOnTheGameThread)
{
    FScopedFrozenClock Clock;
    StartCapturing();
    // 4 threads × 50 = 200 callbacks are scheduled off the game thread. All of them run on one
    // tick, on the game thread. Ran is a plain int written only from those callbacks.
    std::atomic<int> Scheduled{0};
    int Ran = 0;
    bool bAllOnGameThread = true;
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T)
    {
        Threads.emplace_back(
            [&]
            {
                for (int I = 0; I < 50; ++I)
                {
                    Subsystem->ScheduleSdkCallback(0.0f,
                                                   [&]
                                                   {
                                                       ++Ran;
                                                       bAllOnGameThread =
                                                           bAllOnGameThread && IsInGameThread();
                                                   });
                    Scheduled.fetch_add(1);
                }
            });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    Subsystem->Tick(0.016f);
    EXPECT_EQ(Ran, 200);
    EXPECT_TRUE(bAllOnGameThread);
}

TEST_F(SubsystemTick, EngineLoopSkipsTheSubsystemWhileNotTickable)
{
    FScopedFrozenClock Clock;
    // The engine loop ticks only tickable subsystems, so the idle subsystem's due callback waits
    // until capture makes it tickable.
    FEngineLoop Loop;
    bool bRan = false;
    Subsystem->ScheduleSdkCallback(0.0f, [&] { bRan = true; });
    Loop.Tick(0.1f);
    EXPECT_FALSE(bRan) << "an idle subsystem is not ticked";
    StartCapturing();
    Loop.Tick(0.1f);
    EXPECT_TRUE(bRan);
}

TEST_F(SubsystemTick, SystemSampleSeedsAtCaptureStartAndRefreshesInTheBackground)
{
    Subsystem->StartSessionNative("id", "", nullptr);
    // -1 CPU and 0 memory mean no sample has been taken. CreateSession takes one at once. After 5
    // s of ticks (4.9 + 0.1), a background refresh logs CPU usage, and PumpUntil waits for it.
    EXPECT_EQ(Peer->CachedCpu(), -1) << "no sample before capture begins";
    EXPECT_EQ(Peer->CachedMemory(), 0);
    Peer->CreateSession(MakeSession());
    EXPECT_GT(Peer->CachedMemory(), 0);
    EXPECT_GE(Peer->CachedCpu(), 0);
    Log.Clear();
    Subsystem->Tick(4.9f);
    Subsystem->Tick(0.1f);
    ASSERT_TRUE(PumpUntil([&] { return Log.Contains("QuorvexSDK: CPU usage="); }));
    EXPECT_GT(Peer->CachedMemory(), 0);
}

TEST_F(SubsystemTick, NowMsFollowsTheEngineClock)
{
    // NowMs reads the engine clock in Unix milliseconds, keeping the 250 ms part, and a 0.5 s
    // advance adds exactly 500.
    FScopedFrozenClock Clock(FDateTime(2026, 12, 10, 12, 0, 0, 250).ToUnixMicroseconds());
    EXPECT_EQ(UQuorvexSubsystem::NowMs(), 1796904000250);
    Clock.Advance(0.5);
    EXPECT_EQ(UQuorvexSubsystem::NowMs(), 1796904000750);
}
