// The capture pipeline's protocol: warm-up, busy skips, the watchdog, failures at
// every stage, release while a frame is being read, and the interface name.
#include "CapturePipelineTestFixture.h"
#include "Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
// Adds a helper whose callback's fate can be read afterwards: an expired Token with bRan false
// means the pipeline destroyed the callback without running it, and a live Token means the
// pipeline still holds it.
class CapturePipelineTest : public CapturePipelineTestBase
{
protected:
    // A request whose callback only reports whether it ran; Token dies with it.
    void RequestWithToken(std::weak_ptr<int>& OutToken, std::atomic<bool>& bRan, int32 W = 0,
                          int32 H = 0)
    {
        // The callback's copies are the only owners of this int, so OutToken expires exactly when
        // the pipeline has destroyed every copy of the callback.
        auto Token = std::make_shared<int>(0);
        OutToken = Token;
        // bRan is captured by reference, so the caller's atomic must stay in scope for as long as
        // the pipeline might run the callback.
        Pipeline->RequestFrame(W, H,
                               [Token, &bRan](FQuorvexRowSource, int32, int32, int32,
                                              const FQuorvexPrivateRegions&) { bRan = true; });
    }
};

// Tests count this text as a substring, so a count of 1 after several busy requests shows the
// warning is logged once per session while the skip counter keeps rising.
const char* const BusyWarning =
    "QuorvexSDK: Frame skipped: prior readback still in flight (subsequent occurrences will be "
    "aggregated and reported on Stop)";
// Only the prefix, because the limits follow it; the watchdog test checks the full line once.
const char* const WatchdogWarning = "QuorvexSDK: Frame dropped: readback did not complete within ";
} // namespace

// With a fresh session, requests 1 to 5 are warm-up cycles whose callbacks are destroyed unrun and
// which arm nothing; the sixth request is the first captured.
TEST_F(CapturePipelineTest, FirstFiveRequestsAreSkippedAndTheSixthCaptured)
{
    StartScene();
    // StartScene already consumed the warm-up, so the session is reset here to make the five
    // cycles happen and be logged again after Log.Clear.
    Pipeline->ResetSessionState();
    Log.Clear();
    for (int32 I = 1; I <= 5; ++I)
    {
        std::weak_ptr<int> Token;
        std::atomic<bool> bRan{false};
        RequestWithToken(Token, bRan);
        // The token has expired as soon as RequestFrame returns, so a warm-up request is dropped
        // synchronously, before any engine frame.
        EXPECT_TRUE(Token.expired()) << I; // destroyed unexecuted
        EXPECT_FALSE(Pipeline->IsFrameInFlight());
        EXPECT_TRUE(Log.Has(ELogVerbosity::Log,
                            "QuorvexSDK: [Warmup] cycle " + std::to_string(I) + "/5 - skipped"));
    }
    // Warm-up skips are not busy skips, so the busy counter stays at zero.
    EXPECT_EQ(Pipeline->GetReadbackBusySkipCount(), 0);
    const auto Frame = CaptureOne();
    EXPECT_EQ(Frame->Calls.load(), 1);

    // The warm-up lines are debug lines.
    FQuorvexLogSwitches::SetDebugLogsEnabled(false);
    Log.Clear();
    // SkipWarmup resets the session and sends WarmupTarget throwaway requests; with debug logs
    // off, none of them may log a warm-up line.
    SkipWarmup();
    EXPECT_EQ(Log.Count("[Warmup]"), 0);
    EXPECT_EQ(CaptureOne()->Calls.load(), 1);
}

// While one frame is in flight, every further request is destroyed unrun and counted; the warning
// is logged once per session and again after a reset.
TEST_F(CapturePipelineTest, BusyRequestsAreCountedAndWarnedOncePerSession)
{
    StartScene();
    auto Frame = std::make_shared<FCapturedFrame>();
    Pipeline->RequestFrame(0, 0, Recorder(Frame));
    // No engine frame has run since the request, so the frame is still in flight and the three
    // requests below are all busy.
    ASSERT_TRUE(Pipeline->IsFrameInFlight());
    for (int32 I = 0; I < 3; ++I)
    {
        std::weak_ptr<int> Token;
        std::atomic<bool> bRan{false};
        RequestWithToken(Token, bRan);
        EXPECT_TRUE(Token.expired());
    }
    // Three busy skips are counted, but only one warning line is logged.
    EXPECT_EQ(Pipeline->GetReadbackBusySkipCount(), 3);
    EXPECT_EQ(Log.Count(BusyWarning), 1);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, BusyWarning));
    ASSERT_TRUE(RunFramesUntil([&] { return Frame->bDelivered.load(); }));
    // The frame stays in flight until the worker's hand-back, which can come after the delivery,
    // so both are awaited before a new session starts.
    ASSERT_TRUE(PumpUntil([&] { return !Pipeline->IsFrameInFlight(); }));

    // A new session counts and warns afresh.
    SkipWarmup();
    // SkipWarmup starts with ResetSessionState, which zeroes the busy counter; its own warm-up
    // requests are not counted as busy.
    EXPECT_EQ(Pipeline->GetReadbackBusySkipCount(), 0);
    // The first request after warm-up is accepted and arms a frame; the second, sent with no frame
    // run in between, is busy: count 1, and the new session logs the warning again, for 2 in
    // total.
    Pipeline->RequestFrame(
        0, 0, [](FQuorvexRowSource, int32, int32, int32, const FQuorvexPrivateRegions&) {});
    Pipeline->RequestFrame(
        0, 0, [](FQuorvexRowSource, int32, int32, int32, const FQuorvexPrivateRegions&) {});
    EXPECT_EQ(Pipeline->GetReadbackBusySkipCount(), 1);
    EXPECT_EQ(Log.Count(BusyWarning), 2);
}

// A frame is dropped only when both limits are passed: at least 8 TickReadback calls and strictly
// more than 2 seconds. 7 ticks at 3.0 s is kept (too few ticks), 8 at 2.0 s is kept (not over 2
// s), 8 at 2.01 s and 12 at 2.5 s are dropped.
TEST_F(CapturePipelineTest, WatchdogNeedsEightTicksAndMoreThanTwoSeconds)
{
    StartScene();
    struct FCase
    {
        int32 Ticks;
        double Seconds;
        bool bDropped;
    };
    // The window is never presented (no engine frames run), so the frame stays in flight.
    const FCase Cases[] = {{7, 3.0, false}, {8, 2.0, false}, {8, 2.01, true}, {12, 2.5, true}};
    int32 Drops = 0;
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << Case.Ticks << " ticks, " << Case.Seconds << " s");
        // Each case gets its own clock and advances it by Case.Seconds before ticking, so elapsed
        // time and tick count vary independently.
        FScopedFrozenClock Clock;
        std::weak_ptr<int> Token;
        std::atomic<bool> bRan{false};
        RequestWithToken(Token, bRan);
        Clock.Advance(Case.Seconds);
        for (int32 I = 0; I < Case.Ticks; ++I)
        {
            Pipeline->TickReadback();
        }
        // The bool adds 0 or 1, so Drops is the expected running total: 0, 0, 1, 2 over the four
        // cases.
        Drops += Case.bDropped;
        EXPECT_EQ(Pipeline->GetReadbackTimeoutCount(), Drops);
        // A dropped frame's callback is destroyed; a kept frame still holds it until Release.
        EXPECT_EQ(Token.expired(), Case.bDropped);
        if (Case.bDropped)
        {
            // The render thread cancels the armed frame, then the pipeline is Idle again.
            EXPECT_TRUE(PumpUntil([&] { return !Pipeline->IsFrameInFlight(); }));
        }
        else
        {
            // A kept frame is still in flight, so it is released here; otherwise the next case's
            // request would be a busy skip rather than a new armed frame.
            Pipeline->Release();
        }
        EXPECT_FALSE(bRan);
    }
    // Two cases drop a frame, yet the warning appears once; only the first drop of the session is
    // logged in full.
    EXPECT_EQ(Log.Count(WatchdogWarning), 1);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Frame dropped: readback did not complete within 2.0s / 8 "
                        "ticks. Capture continues; subsequent occurrences will be aggregated and "
                        "reported on Stop."));
}

// With GPU work that never completes, the readback never finishes, and on both Vulkan and D3D12 on
// the viewport path the watchdog must drop the frame without running it and leave capture working.
TEST_F(CapturePipelineTest, HungGpuFrameIsDroppedAndCaptureContinues)
{
    for (const ERHIInterfaceType Interface : {ERHIInterfaceType::Vulkan, ERHIInterfaceType::D3D12})
    {
        SCOPED_TRACE(static_cast<int>(Interface));
        FTestSceneOptions Options;
        Options.Interface = Interface;
        StartScene(Options, /*bCompositeHook=*/false);
        FScopedFrozenClock Clock;
        GDynamicRHI->GetTimeline().SetWorkNeverCompletes(true);
        std::weak_ptr<int> Token;
        std::atomic<bool> bRan{false};
        RequestWithToken(Token, bRan);
        // Up to 12 frames, more than the 8 ticks the watchdog needs; the loop stops at the first
        // timeout so exactly one drop is expected.
        for (int32 Frame = 0; Frame < 12 && Pipeline->GetReadbackTimeoutCount() == 0; ++Frame)
        {
            Scene->Loop.Tick(0.5f); // half a second per frame
            FlushRenderingCommands();
        }
        EXPECT_EQ(Pipeline->GetReadbackTimeoutCount(), 1);
        ASSERT_TRUE(PumpUntil([&] { return !Pipeline->IsFrameInFlight(); }));
        EXPECT_TRUE(Token.expired());
        EXPECT_FALSE(bRan);
        GDynamicRHI->GetTimeline().SetWorkNeverCompletes(false);
        // With the GPU completing work again, the next capture is delivered once, so the drop left
        // no stuck state.
        EXPECT_EQ(CaptureOne()->Calls.load(), 1);
        // TearDown and SetUp by hand give each interface a fresh engine and pipeline; the
        // fixture's own TearDown still runs after the loop.
        TearDown();
        FEngineTestBase::SetUp();
    }
}

// With a null back buffer on the composite path, the render thread logs one error and leaves the
// frame armed, so only the watchdog ends it.
TEST_F(CapturePipelineTest, NullBackBufferLeavesTheFrameToTheWatchdog)
{
    StartScene();
    FScopedFrozenClock Clock;
    GDynamicRHI->GetTestHooks().bNullBackBuffer = true;
    std::weak_ptr<int> Token;
    std::atomic<bool> bRan{false};
    RequestWithToken(Token, bRan);
    // Eight frames at half a second each reach the watchdog's tick count and pass its two-second
    // limit.
    for (int32 Frame = 0; Frame < 8; ++Frame)
    {
        Scene->Loop.Tick(0.5f);
        FlushRenderingCommands();
    }
    EXPECT_EQ(Log.Count("QuorvexSDK: Frame skipped: null back buffer at present (composite path)"),
              1);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                        "QuorvexSDK: Frame skipped: null back buffer at present (composite path)"));
    EXPECT_EQ(Pipeline->GetReadbackTimeoutCount(), 1);
    EXPECT_TRUE(PumpUntil([&] { return !Pipeline->IsFrameInFlight(); }));
    EXPECT_FALSE(bRan);
    GDynamicRHI->GetTestHooks().bNullBackBuffer = false;
    EXPECT_EQ(CaptureOne()->Calls.load(), 1);
}

// Both failure hooks are set in every case; the expected text shows which one each interface hits:
// Vulkan reports the null Lock and D3D12 the failed Map, on the composite and the viewport path
// alike.
TEST_F(CapturePipelineTest, ReadFailuresSkipTheFrameAndTheNextOneWorks)
{
    struct FCase
    {
        ERHIInterfaceType Interface;
        bool bComposite;
        const char* Error;
    };
    const FCase Cases[] = {
        {ERHIInterfaceType::Vulkan, true,
         "QuorvexSDK: Frame skipped: Readback->Lock returned null Lock="},
        {ERHIInterfaceType::Vulkan, false,
         "QuorvexSDK: Frame skipped: Readback->Lock returned null Lock="},
        {ERHIInterfaceType::D3D12, true,
         "QuorvexSDK: Frame skipped: DX12 Map failed HR=0x80004005 ptr="},
        {ERHIInterfaceType::D3D12, false,
         "QuorvexSDK: Frame skipped: DX12 Map failed HR=0x80004005 ptr="},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Error);
        FTestSceneOptions Options;
        Options.Interface = Case.Interface;
        StartScene(Options, Case.bComposite);
        GDynamicRHI->GetTestHooks().bFailReadbackLock = true;
        GDynamicRHI->GetTestHooks().MapFailure = E_FAIL;
        std::weak_ptr<int> Token;
        std::atomic<bool> bRan{false};
        RequestWithToken(Token, bRan);
        // A failed read destroys the callback unrun, so the test waits for the token to expire
        // rather than for a delivery.
        ASSERT_TRUE(RunFramesUntil([&] { return Token.expired(); }));
        ASSERT_TRUE(PumpUntil([&] { return !Pipeline->IsFrameInFlight(); }));
        EXPECT_FALSE(bRan);
        EXPECT_EQ(Log.Count(Case.Error), 1);
        GDynamicRHI->GetTestHooks().bFailReadbackLock = false;
        GDynamicRHI->GetTestHooks().MapFailure = 0;
        // With the hooks cleared the next capture succeeds, so a read failure does not leave the
        // pipeline stuck.
        EXPECT_EQ(CaptureOne()->Calls.load(), 1);
        Log.Clear();
        TearDown();
        FEngineTestBase::SetUp();
    }
}

// A float RGBA viewport format is not handled by the viewport readback on either interface: the
// frame is destroyed unrun with an error, and nothing stays in flight.
TEST_F(CapturePipelineTest, UnhandledFormatIsDroppedOnBothReadbacks)
{
    for (const ERHIInterfaceType Interface : {ERHIInterfaceType::Vulkan, ERHIInterfaceType::D3D12})
    {
        FTestSceneOptions Options;
        Options.Interface = Interface;
        Options.ViewportFormat = PF_A32B32G32R32F;
        StartScene(Options, /*bCompositeHook=*/false);
        std::weak_ptr<int> Token;
        std::atomic<bool> bRan{false};
        RequestWithToken(Token, bRan);
        ASSERT_TRUE(RunFramesUntil([&] { return Token.expired(); }));
        ASSERT_TRUE(PumpUntil([&] { return !Pipeline->IsFrameInFlight(); }));
        EXPECT_FALSE(bRan);
        EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                            "QuorvexSDK: Frame skipped: unhandled backbuffer format 1"));
        Log.Clear();
        TearDown();
        FEngineTestBase::SetUp();
    }
}

TEST_F(CapturePipelineTest, MissingViewportOrTargetSkipsTheFrame)
{
    StartScene({}, /*bCompositeHook=*/false);
    // No rendered viewport known.
    FQuorvexEngineAbi::Deactivate();
    std::weak_ptr<int> Token;
    std::atomic<bool> bRan{false};
    RequestWithToken(Token, bRan);
    // With the ABI deactivated no rendered viewport is known, so by the time this null
    // notification returns the request has been skipped with a warning and nothing is in flight.
    Pipeline->OnViewportRendered(nullptr);
    EXPECT_TRUE(Token.expired());
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: Frame skipped: engine-rendered "
                                                "viewport unavailable (FQuorvexEngineAbi)"));
    EXPECT_FALSE(Pipeline->IsFrameInFlight());

    // A viewport without a render target: the render thread skips, the watchdog ends it.
    FQuorvexEngineAbi::Activate();
    // One engine frame lets the hooks learn the viewport again before its render target is
    // withheld.
    Scene->Tick();
    Scene->Client->GetGameViewport()->SetRenderTargetWithheld(true);
    FScopedFrozenClock Clock;
    RequestWithToken(Token, bRan);
    // Up to 9 half-second frames, stopping at the first timeout; the render thread logs the
    // missing target and the watchdog ends the frame.
    for (int32 Frame = 0; Frame < 9 && Pipeline->GetReadbackTimeoutCount() == 0; ++Frame)
    {
        Scene->Loop.Tick(0.5f);
        FlushRenderingCommands();
    }
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error, "QuorvexSDK: Frame skipped: GetRenderTargetTexture "
                                              "returned null on RT (fallback path)"));
    EXPECT_EQ(Pipeline->GetReadbackTimeoutCount(), 1);
    EXPECT_FALSE(bRan);
}

// Release must wait for a callback already running on the worker: it raises the abort flag, the
// callback wakes and finishes, and only then does Release return.
TEST_F(CapturePipelineTest, ReleaseWhileProcessingWaitsForTheWorkerAndCaptureResumes)
{
    StartScene();
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bFinished{false};
    std::shared_ptr<std::atomic<bool>> Abort = Pipeline->GetEncodeAbortFlag();
    Pipeline->RequestFrame(
        0, 0,
        [&, Abort](FQuorvexRowSource Rows, int32, int32, int32, const FQuorvexPrivateRegions&)
        {
            bEntered = true;
            // Like an encode, it runs until the pipeline asks it to stop.
            Abort->wait(false);
            // Rows are read after the abort, so bFinished shows they stay readable until the
            // callback returns, even while Release is waiting.
            bFinished = Rows(0) != nullptr;
        });
    ASSERT_TRUE(RunFramesUntil([&] { return bEntered.load(); }));
    EXPECT_FALSE(Abort->load());
    Pipeline->Release();
    EXPECT_TRUE(bFinished);
    EXPECT_TRUE(Abort->load());
    EXPECT_FALSE(Pipeline->IsFrameInFlight());
    // Release waited for the worker itself, so no leftover-worker warning is logged.
    EXPECT_EQ(Log.Count("readback worker(s) still in flight"), 0);

    const auto Frame = CaptureOne();
    EXPECT_EQ(Frame->Calls.load(), 1);
    EXPECT_FALSE(Abort->load()); // cleared by the accepted request
}

// A frame that is armed but not yet read is cancelled by Release at once: its callback is
// destroyed and the pipeline is idle.
TEST_F(CapturePipelineTest, ReleaseOfAnArmedFrameDestroysItsCallback)
{
    StartScene();
    std::weak_ptr<int> Token;
    std::atomic<bool> bRan{false};
    RequestWithToken(Token, bRan, 64, 48);
    ASSERT_TRUE(Pipeline->IsFrameInFlight());
    Pipeline->Release();
    EXPECT_TRUE(Token.expired());
    EXPECT_FALSE(Pipeline->IsFrameInFlight());
    Scene->Tick(4); // the cancelled frame is never delivered
    EXPECT_FALSE(bRan);
    // The next scaled request is delivered at its 64 pixel target width, so the cancellation left
    // no stale state.
    EXPECT_EQ(CaptureOne(64, 48)->Width, 64);
}

// Release during a scaled frame must free the readback, whether the worker's unlock runs before or
// after Release returns.
TEST_F(CapturePipelineTest, ReleaseDuringAScaledFrameLeavesNoReadbackCached)
{
    StartScene();
    // The baseline is taken once the scene is up, so only readbacks made for this request affect
    // the count.
    const int32 LiveBefore = FRHIGPUTextureReadback::GetLiveCount();
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bReleaseReturned{false};
    std::shared_ptr<std::atomic<bool>> Abort = Pipeline->GetEncodeAbortFlag();
    Pipeline->RequestFrame(
        64, 48,
        [&, Abort](FQuorvexRowSource, int32, int32, int32, const FQuorvexPrivateRegions&)
        {
            bEntered = true;
            Abort->wait(false);
            // Holds the render thread, so the worker's unlock (queued after
            // this) runs only once Release flushes the render thread or has
            // already returned.
            EnqueueRenderCommand("TestHoldRenderThread",
                                 [&]
                                 {
                                     // The deadline bounds the hold, so a wrong ordering fails the
                                     // test instead of blocking the render thread forever.
                                     const auto Deadline = std::chrono::steady_clock::now() +
                                                           std::chrono::seconds(60);
                                     // The hold ends when Release has returned or some thread
                                     // waits on a render-thread flush, so Release can flush
                                     // without a deadlock.
                                     while (!bReleaseReturned.load() &&
                                            FTaskGraph::NumRenderFlushWaiters() == 0 &&
                                            std::chrono::steady_clock::now() < Deadline)
                                     {
                                         std::this_thread::yield();
                                     }
                                 });
        });
    ASSERT_TRUE(RunFramesUntil([&] { return bEntered.load(); }));
    Pipeline->Release();
    // Set after Release returns to end a hold still spinning; the flush then drains the worker's
    // queued unlock before the live count is checked.
    bReleaseReturned = true;
    FlushRenderingCommands();
    EXPECT_EQ(FRHIGPUTextureReadback::GetLiveCount(), LiveBefore);
    EXPECT_EQ(CaptureOne(64, 48)->Width, 64);
}

// A steady stream reuses the readback made for the first capture: three more captures create none,
// on both paths and at both source and scaled size.
TEST_F(CapturePipelineTest, SteadyStreamReusesOneReadbackScaledOrNot)
{
    struct FCase
    {
        const char* Name;
        bool bCompositeHook;
        FIntPoint Target;
    };
    const FCase Cases[] = {
        {"composite, source size", true, {0, 0}},
        {"composite, scaled", true, {64, 48}},
        {"viewport, source size", false, {0, 0}},
        {"viewport, scaled", false, {64, 48}},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        StartScene({}, Case.bCompositeHook);
        // The first capture creates the readback; the created count is taken after it.
        CaptureOne(Case.Target.X, Case.Target.Y);
        const int32 Created = FRHIGPUTextureReadback::GetCreatedCount();
        for (int32 Frame = 0; Frame < 3; ++Frame)
        {
            EXPECT_EQ(CaptureOne(Case.Target.X, Case.Target.Y)->Calls.load(), 1);
        }
        EXPECT_EQ(FRHIGPUTextureReadback::GetCreatedCount(), Created);
        TearDown();
        FEngineTestBase::SetUp();
    }
}

// On the viewport path a request arms a frame even with the hooks gone; a second request is a busy
// skip, and only the watchdog ends the first.
TEST_F(CapturePipelineTest, ViewportPathRequestIsBusyAndUnderTheWatchdog)
{
    StartScene({}, /*bCompositeHook=*/false);
    // An extra frame after start-up, before the hooks are removed.
    Scene->Tick();
    // The hooks are gone, so the viewport is never reported rendered again.
    FQuorvexEngineAbi::Deactivate();
    FScopedFrozenClock Clock;
    std::weak_ptr<int> Token;
    std::atomic<bool> bRan{false};
    RequestWithToken(Token, bRan);
    EXPECT_TRUE(Pipeline->IsFrameInFlight());
    std::weak_ptr<int> LaterToken;
    RequestWithToken(LaterToken, bRan);
    EXPECT_EQ(Pipeline->GetReadbackBusySkipCount(), 1);
    EXPECT_TRUE(LaterToken.expired());
    EXPECT_FALSE(Token.expired()); // the first request is not silently replaced
    // Up to 9 half-second frames, stopping at the first timeout so exactly one drop and one
    // warning are expected.
    for (int32 Frame = 0; Frame < 9 && Pipeline->GetReadbackTimeoutCount() == 0; ++Frame)
    {
        Scene->Loop.Tick(0.5f);
        FlushRenderingCommands();
    }
    EXPECT_EQ(Pipeline->GetReadbackTimeoutCount(), 1);
    EXPECT_EQ(Log.Count(WatchdogWarning), 1);
    EXPECT_TRUE(Token.expired());
    EXPECT_FALSE(bRan);
    ASSERT_TRUE(PumpUntil([&] { return !Pipeline->IsFrameInFlight(); }));

    FQuorvexEngineAbi::Activate();
    Scene->Tick();
    // A 0, 0 target yields a frame at the viewport's own width.
    EXPECT_EQ(CaptureOne()->Width, Scene->GetOptions().ViewportSize.X);
}

// Maps each interface type to a name: Metal and Agx both report Metal, Null reports Unknown, and
// only D3D12 activates the native readback path; after RHIExit the name is Unknown and the native
// path is off.
TEST(CapturePipelineRhiNameTest, NamesTheActiveInterface)
{
    const std::pair<ERHIInterfaceType, const char*> Cases[] = {
        {ERHIInterfaceType::D3D11, "DirectX11"}, {ERHIInterfaceType::D3D12, "DirectX12"},
        {ERHIInterfaceType::Vulkan, "Vulkan"},   {ERHIInterfaceType::Metal, "Metal"},
        {ERHIInterfaceType::Agx, "Metal"},       {ERHIInterfaceType::OpenGL, "OpenGL"},
        {ERHIInterfaceType::Null, "Unknown"},
    };
    for (const auto& [Type, Name] : Cases)
    {
        RHIInit(Type);
        EXPECT_EQ(FQuorvexCapturePipeline::GetActiveRhiApiName(), Name);
        EXPECT_EQ(FQuorvexCapturePipeline::IsNativeReadbackPathActive(),
                  Type == ERHIInterfaceType::D3D12);
    }
    RHIExit();
    EXPECT_EQ(FQuorvexCapturePipeline::GetActiveRhiApiName(), "Unknown");
    EXPECT_FALSE(FQuorvexCapturePipeline::IsNativeReadbackPathActive());
}
