// The engine hooks: the layout check, the viewport-rendered and back-buffer hooks,
// the game window cache and the module's start-up switch.
#include "CommandLine.h"
#include "GameInstance.h"
#include "Logging.h"
#include "QuorvexEngineAbi.h"
#include "QuorvexSDKModule.h"
#include "QuorvexSubsystem.h"
#include "Reflection.h"
#include "Tasks.h"
#include "TestEngineScene.h"
#include "TestSupport.h"

#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>

namespace
{
// Prefix of the warning logged when the Slate composite hook cannot be installed; tests count
// lines with this prefix to check how often that warning fires per activation.
const char* const HookNotInstalled = "QuorvexSDK: Slate composite hook not installed: ";
const char* const HookInstalled =
    "QuorvexSDK: Slate composite hook installed: captured frames include Slate/UMG UI.";

// Fixture whose TearDown undoes every global switch, handler, registration and cached verdict a
// test may have set, so no test's state leaks into the next.
class EngineAbiTest : public FEngineTestBase
{
protected:
    void TearDown() override
    {
        // Hooks come off first; the layout description is restored before the verdict is cleared,
        // so the next test computes a fresh verdict against the real layout.
        FQuorvexEngineAbi::Deactivate();
        FQuorvexEngineAbi::SetViewportRenderedHandler(nullptr);
        FQuorvexEngineAbi::SetSlateCaptureDisabled(false);
        FReflectionRegistry::ResetToEngineLayout();
        FQuorvexEngineAbi::ResetLayoutVerdictForTests();
        // Clears any -QuorvexNoSlateCapture switch a start-up test set.
        FCommandLine::Set("");
        // Module start-up registers the subsystem class for every later game instance.
        FSubsystemRegistry::Unregister("UQuorvexSubsystem");
        FEngineTestBase::TearDown();
    }

    // Describes GameViewport at another member's offset, as a differently built engine would.
    static void ForceLayoutMismatch()
    {
        // GameViewport is described at GameSingleton's offset; in this test engine those are 0x0
        // and 0x8, as the warning test below expects.
        FReflectionRegistry::RegisterObjectProperty("UEngine", "GameViewport",
                                                    offsetof(UEngine, GameSingleton));
        // The verdict is cached once computed, so it must be cleared for the altered description
        // to be checked.
        FQuorvexEngineAbi::ResetLayoutVerdictForTests();
    }

    // Collects log lines for the test's duration; Count and Has search the collected text.
    FLogCapture Log;
};
} // namespace

TEST_F(EngineAbiTest, MatchingLayoutIsVerifiedAndTheVerdictKept)
{
    // Preset to a non-empty value to show that a successful check clears it.
    FString Reason = "stale";
    EXPECT_TRUE(FQuorvexEngineAbi::VerifyEngineLayout(Reason));
    EXPECT_EQ(Reason, "");
    // The verdict stays even when the description changes afterwards.
    FReflectionRegistry::RegisterObjectProperty("UEngine", "GameViewport", 0);
    EXPECT_TRUE(FQuorvexEngineAbi::VerifyEngineLayout(Reason));
}

TEST_F(EngineAbiTest, MismatchNamesBothOffsets)
{
    ForceLayoutMismatch();
    FString Reason;
    EXPECT_FALSE(FQuorvexEngineAbi::VerifyEngineLayout(Reason));
    char Expected[300];
    // Built from offsetof rather than literals, so the expectation holds whatever offsets the
    // compiler gives.
    std::snprintf(Expected, sizeof(Expected),
                  "Engine ABI mismatch: UEngine::GameViewport reflected offset 0x%zx != compiled "
                  "offset 0x%zx \xE2\x80\x94 this engine's class layout differs from the headers "
                  "this SDK binary was built against",
                  offsetof(UEngine, GameSingleton), offsetof(UEngine, GameViewport));
    EXPECT_EQ(Reason, Expected);
    FReflectionRegistry::ResetToEngineLayout();
    // A mismatch verdict is cached as well: restoring the layout does not make the check pass.
    EXPECT_FALSE(FQuorvexEngineAbi::VerifyEngineLayout(Reason)); // cached
}

TEST_F(EngineAbiTest, MissingPropertyIsNotAVerdict)
{
    FReflectionRegistry::UnregisterProperty("UEngine", "GameViewport");
    FString Reason;
    // An absent property fails the check without fixing a verdict, so restoring the layout lets
    // the next call pass.
    EXPECT_FALSE(FQuorvexEngineAbi::VerifyEngineLayout(Reason));
    EXPECT_EQ(Reason, "UEngine has no reflected GameViewport property \xE2\x80\x94 cannot verify "
                      "engine ABI");
    FReflectionRegistry::ResetToEngineLayout();
    EXPECT_TRUE(FQuorvexEngineAbi::VerifyEngineLayout(Reason));
}

TEST_F(EngineAbiTest, MismatchWarnsOncePerActivationAndKeepsTheHookOff)
{
    FTestEngineScene Scene;
    ForceLayoutMismatch();
    FQuorvexEngineAbi::Activate();
    // Three rendered frames mean three installation attempts, but the warning is logged once per
    // activation.
    Scene.Tick(3); // every rendered viewport retries the installation
    EXPECT_EQ(Log.Count(HookNotInstalled), 1);
    EXPECT_TRUE(
        Log.Has(ELogVerbosity::Warning,
                FString(HookNotInstalled) +
                    "Engine ABI mismatch: UEngine::GameViewport "
                    "reflected offset 0x0 != compiled offset 0x8 \xE2\x80\x94 this engine's "
                    "class layout differs from the headers this SDK binary was built "
                    "against. Captured frames will contain the 3D scene and HUD canvas but "
                    "NOT Slate/UMG UI."));
    EXPECT_FALSE(FQuorvexEngineAbi::IsBackBufferHookInstalled());
    // The viewport is still found, so the viewport path can capture.
    EXPECT_EQ(FQuorvexEngineAbi::GetRenderedViewport(), Scene.Client->GetGameViewport());

    FQuorvexEngineAbi::Deactivate();
    // A fresh activation resets the once-only warning, so one more frame logs it a second time.
    FQuorvexEngineAbi::Activate();
    Scene.Tick();
    EXPECT_EQ(Log.Count(HookNotInstalled), 2);
}

TEST_F(EngineAbiTest, HooksForwardToTheHandlersOnTheirThreads)
{
    FTestEngineScene Scene;
    // These are atomic because the back-buffer handler runs on the render thread.
    std::atomic<int32> BackBufferCalls{0};
    std::atomic<bool> bRenderThread{true};
    std::atomic<FRHITexture*> SeenBackBuffer{nullptr};
    FQuorvexEngineAbi::SetBackBufferReadyHandler(
        [&](SWindow* Window, FRHITexture* BackBuffer)
        {
            // Stays true only if every call so far came on the render thread with the scene's
            // window.
            bRenderThread = bRenderThread && IsInRenderingThread() && Window == Scene.Window.get();
            SeenBackBuffer = BackBuffer;
            ++BackBufferCalls;
        });
    int32 ViewportCalls = 0;
    FQuorvexEngineAbi::SetViewportRenderedHandler([&](FViewport*) { ++ViewportCalls; });
    FQuorvexEngineAbi::Activate();
    // Activation is idempotent: the hook is installed and its success logged once.
    FQuorvexEngineAbi::Activate(); // a second activation adds nothing
    EXPECT_TRUE(FQuorvexEngineAbi::IsBackBufferHookInstalled());
    EXPECT_EQ(Log.Count(HookInstalled), 1);
    Scene.Tick(2);
    // Waits for the render thread so the back-buffer calls are counted before they are read.
    FlushRenderingCommands();
    EXPECT_EQ(ViewportCalls, 2);
    EXPECT_EQ(BackBufferCalls.load(), 2);
    EXPECT_TRUE(bRenderThread);
    EXPECT_EQ(SeenBackBuffer.load(), Scene.Window->GetViewportRHI()->GetBackBuffer().get());
    EXPECT_EQ(FQuorvexEngineAbi::GetGameViewport(), Scene.Client.get());

    // After deactivation no handler runs, and the cached window and rendered viewport are cleared.
    FQuorvexEngineAbi::Deactivate();
    Scene.Tick();
    FlushRenderingCommands();
    EXPECT_EQ(ViewportCalls, 2);
    EXPECT_EQ(BackBufferCalls.load(), 2);
    EXPECT_FALSE(FQuorvexEngineAbi::IsBackBufferHookInstalled());
    EXPECT_EQ(FQuorvexEngineAbi::GetGameWindow(), nullptr);
    EXPECT_EQ(FQuorvexEngineAbi::GetRenderedViewport(), nullptr);
}

TEST_F(EngineAbiTest, GameWindowCacheFollowsTheViewportWidget)
{
    FTestSceneOptions Options;
    Options.DpiScale = 1.5f;
    // At DPI 1.5 the widget sits at 10.5, 3 and measures 49.5 by 15; the expected rect matches
    // rounding position and size separately, 10.5 to 11 and 49.5 to 50, giving 11 + 50 = 61 and 3
    // + 15 = 18.
    Options.ViewportPosition = {7.f, 2.f};   // 10.5, 3 pixels
    Options.ViewportSlotSize = {33.f, 10.f}; // 49.5, 15 pixels
    FTestEngineScene Scene(Options);
    FQuorvexEngineAbi::Activate();
    Scene.Tick();
    EXPECT_EQ(FQuorvexEngineAbi::GetGameWindow(), Scene.Window.get());
    EXPECT_EQ(FQuorvexEngineAbi::GetGameViewportRect(), FIntRect(11, 3, 61, 18));
    EXPECT_EQ(Log.Count("QuorvexSDK: game window cache refreshed: "), 1);

    // Moving the widget, then resizing the viewport, are both picked up.
    Scene.Window->SetViewportSlot(Scene.Client->GetGameViewportWidget(), {20.f, 20.f},
                                  {33.f, 10.f});
    Scene.Tick();
    // 20 × 1.5 = 30 for both coordinates, so 30 + 50 = 80 and 30 + 15 = 45.
    EXPECT_EQ(FQuorvexEngineAbi::GetGameViewportRect(), FIntRect(30, 30, 80, 45));
    Scene.Client->GetGameViewport()->Resize(64, 48);
    Scene.Tick(2);
    // One refresh for the first frame, one for the move and one for the resize; the second of the
    // two ticks changes nothing and logs nothing.
    EXPECT_EQ(Log.Count("QuorvexSDK: game window cache refreshed: "), 3);
    EXPECT_EQ(Log.Count("viewport=64x48"), 1);
}

TEST_F(EngineAbiTest, ViewportWithoutWidthIsNeverReported)
{
    FTestEngineScene Scene;
    // A width of zero with a non-zero height is enough to stop the viewport from being reported.
    Scene.Client->GetGameViewport()->Resize(0, 96);
    int32 Calls = 0;
    FQuorvexEngineAbi::SetViewportRenderedHandler([&](FViewport*) { ++Calls; });
    FQuorvexEngineAbi::Activate();
    Scene.Tick(2);
    EXPECT_EQ(Calls, 0);
    EXPECT_EQ(FQuorvexEngineAbi::GetRenderedViewport(), nullptr);
}

TEST_F(EngineAbiTest, ReplacedViewportClientTakesItsViewportAlong)
{
    FTestEngineScene Scene;
    FQuorvexEngineAbi::Activate();
    Scene.Tick();
    ASSERT_EQ(FQuorvexEngineAbi::GetRenderedViewport(), Scene.Client->GetGameViewport());
    // The host replaces its viewport client; the old one's viewport is destroyed.
    auto Replacement = std::make_unique<UGameViewportClient>(64, 48);
    // The engine is pointed at the new client before the old one is destroyed.
    Scene.Engine.GameViewport = Replacement.get();
    std::swap(Scene.Client, Replacement);
    Replacement.reset();
    // Destroying the reported viewport clears the cache at once, before any new frame is drawn.
    EXPECT_EQ(FQuorvexEngineAbi::GetRenderedViewport(), nullptr);
    Scene.Client->Draw(1);
    // The new viewport is only reported once its draw has gone through the render thread.
    FlushRenderingCommands();
    EXPECT_EQ(FQuorvexEngineAbi::GetRenderedViewport(), Scene.Client->GetGameViewport());
    {
        FViewport Unrelated(8, 8); // destroying a viewport never reported changes nothing
    }
    EXPECT_EQ(FQuorvexEngineAbi::GetRenderedViewport(), Scene.Client->GetGameViewport());
}

TEST_F(EngineAbiTest, HookWaitsForSlateAndIsInstalledAfterTheNextRenderedViewport)
{
    FTestEngineScene Scene;
    // With the Slate renderer off the hook waits instead of failing, so no not-installed warning
    // is logged.
    FSlateApplication::Get().SetRendererEnabled(false);
    FQuorvexEngineAbi::Activate();
    EXPECT_FALSE(FQuorvexEngineAbi::IsBackBufferHookInstalled());
    Scene.Tick();
    EXPECT_FALSE(FQuorvexEngineAbi::IsBackBufferHookInstalled());
    FSlateApplication::Get().SetRendererEnabled(true);
    Scene.Tick();
    EXPECT_TRUE(FQuorvexEngineAbi::IsBackBufferHookInstalled());
    EXPECT_EQ(Log.Count(HookNotInstalled), 0);
}

TEST_F(EngineAbiTest, NoSlateCaptureSwitchKeepsTheHookOff)
{
    FCommandLine::Set("Game.exe -windowed -QuorvexNoSlateCapture");
    FQuorvexSDKModule Module;
    // Start-up reads the switch from the command line and logs it once.
    Module.StartupModule();
    EXPECT_TRUE(FQuorvexEngineAbi::IsSlateCaptureDisabled());
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: -QuorvexNoSlateCapture: the Slate composite hook is disabled. "
                        "Captured frames will contain the 3D scene and HUD canvas but NOT "
                        "Slate/UMG UI."));
    FTestEngineScene Scene;
    FQuorvexEngineAbi::Activate();
    Scene.Tick(2);
    EXPECT_FALSE(FQuorvexEngineAbi::IsBackBufferHookInstalled());
    // The single mention is the start-up warning; activating and rendering frames add nothing.
    EXPECT_EQ(Log.Count("-QuorvexNoSlateCapture"), 1);
    EXPECT_EQ(Log.Count(HookNotInstalled), 0);
}

TEST_F(EngineAbiTest, StartupWithoutTheSwitchLeavesCaptureAlone)
{
    // The switch must match as a whole token; a longer argument beginning with the same text is
    // ignored.
    FCommandLine::Set("Game.exe -QuorvexNoSlateCaptureX");
    FQuorvexSDKModule Module;
    Module.StartupModule();
    EXPECT_FALSE(FQuorvexEngineAbi::IsSlateCaptureDisabled());
    EXPECT_EQ(Log.Count("QuorvexNoSlateCapture"), 0);
    // Game instances made from now on carry the SDK's subsystem.
    UGameInstance Instance;
    // Start-up registered the subsystem class, which TearDown unregisters.
    Instance.Init();
    EXPECT_NE(Instance.GetSubsystem<UQuorvexSubsystem>(), nullptr);
    Instance.Shutdown();
}
