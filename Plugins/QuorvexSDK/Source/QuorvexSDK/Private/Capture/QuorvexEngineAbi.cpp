/*
 * Keeps the SDK's hooks into engine presentation in one process-wide state object. Activate
 * subscribes to the viewport-rendered and viewport-destroyed events. Each rendered viewport then
 * retries installing the Slate back-buffer and window-painted hooks, refreshes the cached game
 * window and forwards to the registered handler. The back-buffer hook is installed only after the
 * reflected UEngine::GameViewport offset matches the compiled one, a verdict reached once and then
 * cached. Deactivate undoes both sets of hooks and clears the cache, so Activate can run again.
 * Back-buffer calls arrive on the render thread through HandlerMutex; everything else runs on the
 * game thread.
 */
#include "QuorvexEngineAbi.h"

#include "GameEngine.h"
#include "QuorvexEngineAbiState.h"
#include "QuorvexLog.h"
#include "Reflection.h"
#include "SlateApplication.h"
#include "Viewport.h"

#include <cstddef>
#include <cstdio>
#include <utility>

FQuorvexEngineAbiState& FQuorvexEngineAbiState::Get()
{
    // A function-local static is built once on first use, with initialisation safe across threads,
    // and every FQuorvexEngineAbi source file shares it through Get.
    static FQuorvexEngineAbiState State;
    return State;
}

namespace
{
FQuorvexEngineAbiState& State()
{
    return FQuorvexEngineAbiState::Get();
}

// Where the headers this SDK is built against put UEngine::GameViewport.
constexpr unsigned long long CompiledGameViewportOffset = offsetof(UEngine, GameViewport);
} // namespace

bool FQuorvexEngineAbi::VerifyEngineLayout(FString& OutReason)
{
    FQuorvexEngineAbiState& S = State();
    // Only the first conclusive check does the work; later calls return the cached result and
    // reason until ResetLayoutVerdictForTests clears them.
    if (!S.bLayoutVerified)
    {
        const std::optional<FObjectProperty> Property = FindFProperty("UEngine", "GameViewport");
        if (!Property)
        {
            // Not a verdict: the property may be described later.
            OutReason = "UEngine has no reflected GameViewport property \xE2\x80\x94 cannot "
                        "verify engine ABI";
            // bLayoutVerified stays false on this path, so the next call repeats the property
            // lookup.
            return false;
        }
        // The offset the running engine reports for the property, widened to the type of the
        // compiled offsetof so the two compare and format with %llx alike.
        const auto Reflected = static_cast<unsigned long long>(Property->GetOffset_ForInternal());
        S.bLayoutVerified = true;
        // Only equal offsets pass; a difference in either direction fails, and the failure is as
        // final as a pass.
        S.bLayoutResult = Reflected == CompiledGameViewportOffset;
        S.LayoutReason.clear();
        if (!S.bLayoutResult)
        {
            // snprintf stops at 320 bytes including the terminator, so an overlong message is cut
            // short and never overruns the buffer.
            char Reason[320];
            std::snprintf(Reason, sizeof(Reason),
                          "Engine ABI mismatch: UEngine::GameViewport reflected offset 0x%llx != "
                          "compiled offset 0x%llx \xE2\x80\x94 this engine's class layout differs "
                          "from the headers this SDK binary was built against",
                          Reflected, CompiledGameViewportOffset);
            S.LayoutReason = Reason;
        }
    }
    // A pass cleared LastReason above, so OutReason comes back empty when the result is true.
    OutReason = S.LayoutReason;
    return S.bLayoutResult;
}

void FQuorvexEngineAbi::ResetLayoutVerdictForTests()
{
    State().bLayoutVerified = false;
    State().bLayoutResult = false;
    State().LayoutReason.clear();
}

void FQuorvexEngineAbi::Activate()
{
    FQuorvexEngineAbiState& S = State();
    // The bActive guard keeps repeated Activate calls from adding the delegates twice. The
    // back-buffer attempt below runs on every call because it has its own guard.
    if (!S.bActive)
    {
        S.ViewportRenderedHandle = UGameViewportClient::ViewportRenderedDelegate.Add(
            [](FViewport* Viewport) { HandleViewportRendered(Viewport); });
        S.ViewportDestroyedHandle = FViewport::ViewportDestroyedDelegate.Add(
            [](FViewport* Viewport)
            {
                FQuorvexEngineAbiState& Abi = State();
                // Forgetting a destroyed viewport keeps GetRenderedViewport from returning a
                // pointer to it.
                if (Abi.RenderedViewport == Viewport)
                {
                    Abi.RenderedViewport = nullptr;
                }
            });
        S.bActive = true;
    }
    TryInstallBackBufferHook();
}

void FQuorvexEngineAbi::Deactivate()
{
    FQuorvexEngineAbiState& S = State();
    if (S.bBackBufferHookInstalled)
    {
        FSlateRenderer* Renderer =
            FSlateApplication::IsInitialized() ? FSlateApplication::Get().GetRenderer() : nullptr;
        // A handle means nothing to another renderer than the one it came from.
        if (Renderer && Renderer == S.HookedRenderer)
        {
            Renderer->OnBackBufferReadyToPresent().Remove(S.BackBufferHandle);
            Renderer->OnWindowPainted().Remove(S.WindowPaintedHandle);
        }
        // The handles and renderer are forgotten even when the renderer changed or Slate is gone,
        // since a handle cannot be removed from any other renderer.
        S.BackBufferHandle.Reset();
        S.WindowPaintedHandle.Reset();
        S.HookedRenderer = nullptr;
        S.bBackBufferHookInstalled = false;
    }
    // Clearing the handler takes HandlerMutex, so it waits for any back-buffer call still running
    // on the render thread.
    SetBackBufferReadyHandler(nullptr);
    S.CachedWidget.reset();
    S.CachedWindow.reset();
    S.CachedWindowRaw = nullptr;
    S.CachedViewportRect = {};
    S.CachedViewportSize = {};
    // Resetting the flag lets a later activation log the missing-hook warning again.
    S.bHookNotInstalledWarned = false;
    if (S.bActive)
    {
        UGameViewportClient::ViewportRenderedDelegate.Remove(S.ViewportRenderedHandle);
        S.ViewportRenderedHandle.Reset();
        FViewport::ViewportDestroyedDelegate.Remove(S.ViewportDestroyedHandle);
        S.ViewportDestroyedHandle.Reset();
        S.RenderedViewport = nullptr;
        S.bActive = false;
    }
}

void FQuorvexEngineAbi::TryInstallBackBufferHook()
{
    FQuorvexEngineAbiState& S = State();
    // With Slate capture disabled the hook is never installed and no warning is logged.
    if (S.bBackBufferHookInstalled || S.bSlateCaptureDisabled)
    {
        return;
    }
    FString Reason;
    if (!VerifyEngineLayout(Reason))
    {
        // The check is retried after every rendered viewport, but the warning is logged once per
        // activation.
        if (!S.bHookNotInstalledWarned)
        {
            S.bHookNotInstalledWarned = true;
            QUORVEX_LOG(Warning,
                        "QuorvexSDK: Slate composite hook not installed: %s. Captured frames will "
                        "contain the 3D scene and HUD canvas but NOT Slate/UMG UI.",
                        Reason.c_str());
        }
        return;
    }
    if (!FSlateApplication::IsInitialized() || !FSlateApplication::Get().GetRenderer())
    {
        return; // retried after the next rendered viewport
    }
    FSlateRenderer* Renderer = FSlateApplication::Get().GetRenderer();
    S.BackBufferHandle =
        Renderer->OnBackBufferReadyToPresent().Add([](SWindow& Window, FRHITexture* BackBuffer)
                                                   { HandleBackBufferReady(Window, BackBuffer); });
    // Installed with the composite hook: a composite frame is never captured without the
    // paint pass that says what in it is private.
    S.WindowPaintedHandle = Renderer->OnWindowPainted().Add(
        [](SWindow& Window, const FSlateWindowPaint& Paint)
        {
            // The handler is read from state at each paint, so SetWindowPaintedHandler takes
            // effect without reinstalling the hook; with no handler the paint is ignored.
            if (const FWindowPaintedHandler& Handler = State().WindowPaintedHandler)
            {
                Handler(Window, Paint);
            }
        });
    // Recording the renderer lets Deactivate remove the handles only from the renderer that issued
    // them.
    S.HookedRenderer = Renderer;
    S.bBackBufferHookInstalled = true;
    QUORVEX_LOG(Log, "QuorvexSDK: Slate composite hook installed: captured frames include "
                     "Slate/UMG UI.");
}

void FQuorvexEngineAbi::SetBackBufferReadyHandler(FBackBufferReadyHandler Handler)
{
    FQuorvexEngineAbiState& S = State();
    // Old takes the previous handler and is destroyed when the function returns, after the lock is
    // released, so that handler's destructor runs outside HandlerMutex.
    FBackBufferReadyHandler Old;
    {
        std::lock_guard Lock(S.HandlerMutex);
        Old = std::exchange(S.BackBufferReadyHandler, std::move(Handler));
    }
}

void FQuorvexEngineAbi::SetViewportRenderedHandler(FViewportRenderedHandler Handler)
{
    State().ViewportRenderedHandler = std::move(Handler);
}

void FQuorvexEngineAbi::SetWindowPaintedHandler(FWindowPaintedHandler Handler)
{
    State().WindowPaintedHandler = std::move(Handler);
}

void FQuorvexEngineAbi::HandleBackBufferReady(SWindow& Window, FRHITexture* BackBuffer)
{
    FQuorvexEngineAbiState& S = State();
    // The lock is held across the call, so a handler swap on the game thread waits for it. A
    // handler therefore must not call SetBackBufferReadyHandler itself, because std::mutex is not
    // recursive.
    std::lock_guard Lock(S.HandlerMutex);
    if (S.BackBufferReadyHandler)
    {
        S.BackBufferReadyHandler(&Window, BackBuffer);
    }
}

void FQuorvexEngineAbi::HandleViewportRendered(FViewport* Viewport)
{
    // Zero-width viewports are ignored entirely: they do not replace RenderedViewport, trigger the
    // hook retry or refresh the cache.
    if (!Viewport || Viewport->GetSizeXY().X <= 0)
    {
        return;
    }
    FQuorvexEngineAbiState& S = State();
    // The viewport, the hook and the window cache are all updated before the handler runs, so the
    // handler sees this frame's window and rectangle.
    S.RenderedViewport = Viewport;
    TryInstallBackBufferHook();
    RefreshGameWindowCache(*Viewport);
    if (S.ViewportRenderedHandler)
    {
        S.ViewportRenderedHandler(Viewport);
    }
}

bool FQuorvexEngineAbi::IsBackBufferHookInstalled()
{
    return State().bBackBufferHookInstalled;
}

UGameViewportClient* FQuorvexEngineAbi::GetGameViewport()
{
    if (!GEngine)
    {
        return nullptr;
    }
    // The pointer is read through reflection rather than the member, so it does not rely on the
    // compiled layout. The result is null when GEngine is unset, when the property is missing or
    // when the value is not a UGameViewportClient.
    const std::optional<FObjectProperty> Property = FindFProperty("UEngine", "GameViewport");
    if (!Property)
    {
        return nullptr;
    }
    return Cast<UGameViewportClient>(Property->GetObjectPropertyValue_InContainer(GEngine));
}

FIntRect FQuorvexEngineAbi::GetGameViewportRect()
{
    // These values are whatever RefreshGameWindowCache last stored. They are zero when the window
    // could not be found and after Deactivate.
    return State().CachedViewportRect;
}

FIntPoint FQuorvexEngineAbi::GetGameViewportSize()
{
    return State().CachedViewportSize;
}

SWindow* FQuorvexEngineAbi::GetGameWindow()
{
    const FQuorvexEngineAbiState& S = State();
    // The raw pointer is returned only while the weak reference reports the window alive, so a
    // destroyed window reads as null.
    return S.CachedWindow.expired() ? nullptr : S.CachedWindowRaw;
}

FViewport* FQuorvexEngineAbi::GetRenderedViewport()
{
    return State().RenderedViewport;
}

void FQuorvexEngineAbi::SetSlateCaptureDisabled(bool bDisabled)
{
    // The flag is read at the next install attempt; a hook that is already installed stays in
    // place.
    State().bSlateCaptureDisabled = bDisabled;
}

bool FQuorvexEngineAbi::IsSlateCaptureDisabled()
{
    return State().bSlateCaptureDisabled;
}
