// The game-thread side of the capture pipeline: requests, the per-tick poll with
// its watchdog, and release.
#include "QuorvexCapturePipeline.h"

#include "DynamicRhi.h"
#include "PlatformTime.h"
#include "QuorvexEngineAbi.h"
#include "QuorvexLog.h"
#include "Tasks.h"
#include "Viewport.h"

#include <algorithm>
#include <cmath>
#include <thread>

FQuorvexCapturePipeline::FQuorvexCapturePipeline() = default;

FQuorvexCapturePipeline::~FQuorvexCapturePipeline()
{
    // Release runs first so no new GPU work is queued before the flush.
    Release();
    // Render commands queued earlier may still refer to this pipeline.
    FlushRenderingCommands();
}

FString FQuorvexCapturePipeline::GetActiveRhiApiName()
{
    // Without a dynamic RHI there is no device to ask, so the name is "Unknown".
    if (!GDynamicRHI)
    {
        return "Unknown";
    }
    switch (GDynamicRHI->GetInterfaceType())
    {
    case ERHIInterfaceType::D3D11:
        return "DirectX11";
    case ERHIInterfaceType::D3D12:
        return "DirectX12";
    case ERHIInterfaceType::Vulkan:
        return "Vulkan";
    case ERHIInterfaceType::Metal:
    // Both Metal interface types report the same name.
    case ERHIInterfaceType::Agx:
        return "Metal";
    case ERHIInterfaceType::OpenGL:
        return "OpenGL";
    default:
        return "Unknown";
    }
}

bool FQuorvexCapturePipeline::IsNativeReadbackPathActive()
{
    return GDynamicRHI && GDynamicRHI->GetInterfaceType() == ERHIInterfaceType::D3D12;
}

int32 FQuorvexCapturePipeline::RoundToMs(double Seconds)
{
    // Rounds half up: 0.0125 s becomes 12.5 + 0.5 = 13.0, floored to 13 ms.
    return static_cast<int32>(std::floor(Seconds * 1000.0 + 0.5));
}

void FQuorvexCapturePipeline::ClampTargetSize(int32& Width, int32& Height)
{
    // A non-positive axis means "the source's own size", so it is left for the readback to
    // resolve.
    if (Width < 1 || Height < 1)
    {
        return;
    }
    FIntPoint Source{MaxTargetDimension, MaxTargetDimension};
    const FIntRect Rect = FQuorvexEngineAbi::GetGameViewportRect();
    // The source is the game viewport rect when the composite path would be used, else the
    // rendered viewport, else only MaxTargetDimension bounds the target.
    if (FQuorvexEngineAbi::IsBackBufferHookInstalled() && FQuorvexEngineAbi::GetGameWindow() &&
        Rect.Width() > 0 && Rect.Height() > 0)
    {
        Source = {Rect.Width(), Rect.Height()};
    }
    else if (const FViewport* Viewport = FQuorvexEngineAbi::GetRenderedViewport())
    {
        Source = Viewport->GetSizeXY();
    }
    const int32 MaxW = std::clamp(Source.X, 1, MaxTargetDimension);
    const int32 MaxH = std::clamp(Source.Y, 1, MaxTargetDimension);
    if (Width <= MaxW && Height <= MaxH)
    {
        return;
    }
    // Each axis is clamped on its own, so the aspect ratio can change: 2560x1080 against a
    // 1920x1200 source becomes 1920x1080.
    const int32 ClampedW = std::min(Width, MaxW);
    const int32 ClampedH = std::min(Height, MaxH);
    if (!bTargetClampLogged)
    {
        bTargetClampLogged = true;
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: Capture resolution %dx%d is larger than the source %dx%d; "
                    "capturing at %dx%d",
                    Width, Height, MaxW, MaxH, ClampedW, ClampedH);
    }
    Width = ClampedW;
    Height = ClampedH;
}

void FQuorvexCapturePipeline::RequestFrame(int32 TargetWidth, int32 TargetHeight,
                                           FQuorvexFrameCallback Callback)
{
    if (!BeginFrameRequest())
    {
        return; // Callback is destroyed unexecuted
    }
    SWindow* Window = FQuorvexEngineAbi::GetGameWindow();
    const bool bHook = FQuorvexEngineAbi::IsBackBufferHookInstalled();
    // The composite path needs both the hook and the window; otherwise the request waits for the
    // next rendered viewport.
    if (bHook && Window)
    {
        ArmSlateFrame(TargetWidth, TargetHeight, Window, FQuorvexEngineAbi::GetGameViewportRect(),
                      std::move(Callback));
        return;
    }
    if (!bViewportPathAnnounced)
    {
        bViewportPathAnnounced = true;
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: Capturing from the viewport render target: Slate composite hook "
                    "%s, game window %s. Frames will contain the 3D scene and HUD canvas but NOT "
                    "Slate/UMG UI.",
                    bHook ? "installed" : "unavailable", Window ? "resolved" : "unresolved");
    }
    // In flight from now on: a viewport that never reports rendered must end in the
    // watchdog's drop, and later requests are counted as busy instead of silently
    // replacing this one.
    PendingTargetWidth = TargetWidth;
    PendingTargetHeight = TargetHeight;
    PendingCallback = std::move(Callback);
    TicksInFlight = 0;
    State = EState::InFlight;
}

bool FQuorvexCapturePipeline::BeginFrameRequest()
{
    // The busy check comes before warm-up, so requests made while a frame is in flight do not
    // advance the warm-up count.
    if (State != EState::Idle)
    {
        ++BusySkipCount;
        if (!bBusySkipLogged)
        {
            bBusySkipLogged = true;
            QUORVEX_LOG(Warning, "QuorvexSDK: Frame skipped: prior readback still in flight "
                                 "(subsequent occurrences will be aggregated and reported on "
                                 "Stop)");
        }
        return false;
    }
    // After ResetSessionState the first five idle requests are skipped; the sixth is accepted.
    if (WarmupCount < WarmupTarget)
    {
        ++WarmupCount;
        QUORVEX_LOG_DEBUG("QuorvexSDK: [Warmup] cycle %d/%d - skipped", WarmupCount, WarmupTarget);
        return false;
    }
    {
        std::lock_guard Lock(BufferPool->Mutex);
        BufferPool->bEnabled = true;
    }
    // Cleared so an abort set by an earlier Release does not stop this frame's encode.
    EncodeAbortFlag->store(false);
    // Every render command and idle ticket for this frame carries this serial, so work from an
    // earlier frame can be told apart.
    ++FrameSerial;
    RequestStartSeconds = FPlatformTime::Seconds();
    return true;
}

void FQuorvexCapturePipeline::EnsureNativeFence()
{
    // Created once and then reused; Clear drops the earlier frame's signal so it cannot read as
    // complete for this one.
    if (!NativeFence)
    {
        NativeFence = GDynamicRHI->RHICreateGPUFence("QuorvexNativeFence");
    }
    else
    {
        NativeFence->Clear();
    }
}

void FQuorvexCapturePipeline::ArmSlateFrame(int32 TargetWidth, int32 TargetHeight, SWindow* Window,
                                            const FIntRect& Rect, FQuorvexFrameCallback Callback)
{
    const double Start = FPlatformTime::Seconds();
    const bool bNative = IsNativeReadbackPathActive();
    FReadbackRef Readback;
    if (bNative)
    {
        EnsureNativeFence();
    }
    else
    {
        // The native path records into its staging texture, so Readback stays null there.
        Readback = AcquireFallbackReadback();
    }
    ActiveCallback = std::move(Callback);
    ReadbackInFlight = Readback;
    TicksInFlight = 0;
    // In flight before the arm command runs, so a present that never happens ends in the
    // watchdog's drop.
    State = EState::InFlight;
    const bool bPrivate = PrivacyMasks && PrivacyMasks->IsArmed();
    EnqueueRenderCommand("QuorvexArmFrame",
                         [this, Window, Readback, Rect, TargetWidth, TargetHeight,
                          Serial = FrameSerial, Masks = PrivacyMasks, bPrivate]() mutable
                         {
                             // Every Armed field is written before the atomic bArmed store, so a
                             // reader that sees bArmed set also sees this frame's values.
                             ArmedMasks = std::move(Masks);
                             bArmedPrivate = bPrivate;
                             ArmedWindow = Window;
                             ArmedReadback = Readback;
                             ArmedSerial = Serial;
                             ArmedRect = Rect;
                             ArmedTargetWidth = TargetWidth;
                             ArmedTargetHeight = TargetHeight;
                             bArmed.store(true);
                         });
    QUORVEX_LOG_TIMING("QuorvexSDK: [ArmSlateFrame] [GT] Total=%.2fms target=%dx%d "
                       "rect=(%d,%d)-(%d,%d) native=%d",
                       (FPlatformTime::Seconds() - Start) * 1000.0, TargetWidth, TargetHeight,
                       Rect.Min.X, Rect.Min.Y, Rect.Max.X, Rect.Max.Y, bNative ? 1 : 0);
}

void FQuorvexCapturePipeline::OnViewportRendered(FViewport* Viewport)
{
    (void)Viewport; // the rendered viewport comes from FQuorvexEngineAbi
    // Only a viewport-path request waits here; a composite frame keeps its callback in
    // ActiveCallback.
    if (!PendingCallback)
    {
        return;
    }
    FQuorvexFrameCallback Callback = std::move(PendingCallback);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly and the
    // next tick cannot fire it again.
    PendingCallback = nullptr;
    const int32 TargetWidth = PendingTargetWidth;
    const int32 TargetHeight = PendingTargetHeight;
    PendingTargetWidth = PendingTargetHeight = 0;
    if (!EnqueueAsyncReadback(TargetWidth, TargetHeight, std::move(Callback)))
    {
        State = EState::Idle; // skipped with its reason logged; the callback is gone
    }
}

bool FQuorvexCapturePipeline::EnqueueAsyncReadback(int32 TargetWidth, int32 TargetHeight,
                                                   FQuorvexFrameCallback Callback)
{
    FViewport* Viewport = FQuorvexEngineAbi::GetRenderedViewport();
    if (!Viewport)
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: Frame skipped: engine-rendered viewport unavailable "
                             "(FQuorvexEngineAbi)");
        return false;
    }
    const FIntPoint Size = Viewport->GetSizeXY();
    if (Size.X < 1 || Size.Y < 1)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: viewport size invalid w=%d h=%d", Size.X,
                    Size.Y);
        return false;
    }
    // Scaled only when both axes are positive and one differs: a target of 0x0 or exactly
    // 1920x1080 on a 1920x1080 viewport copies as is; 1280x720 is scaled.
    const bool bScaled =
        TargetWidth >= 1 && TargetHeight >= 1 && (TargetWidth != Size.X || TargetHeight != Size.Y);
    const int32 OutW = bScaled ? TargetWidth : Size.X;
    const int32 OutH = bScaled ? TargetHeight : Size.Y;
    if (IsNativeReadbackPathActive())
    {
        return EnqueueNativeReadback(Viewport, OutW, OutH, bScaled, std::move(Callback));
    }
    FReadbackRef Readback = AcquireFallbackReadback();
    // Taken on the game thread and captured by value, so the render command does not read
    // PrivacyMasks.
    const FQuorvexPrivateRegions Masks = SnapshotViewportMasks();
    EnqueueRenderCommand(
        "QuorvexCaptureReadback",
        [this, Viewport, Readback, OutW, OutH, bScaled, Serial = FrameSerial, Masks]
        {
            const double Start = FPlatformTime::Seconds();
            EPixelFormat Format = PF_Unknown;
            FQuorvexPrivateRegions Masked;
            FRHITexture* Source = PrepareViewportSource_RenderThread(
                Viewport, OutW, OutH, bScaled, "fallback path", Masks, Format, Masked);
            // Nothing is recorded, so RecordedCopy keeps an older serial and the frame ends in the
            // watchdog's drop.
            if (!Source)
            {
                return;
            }
            RecordFallbackReadback_RenderThread(*Readback, Source, Format, Serial, Masked);
            QUORVEX_LOG_TIMING("QuorvexSDK: [FallbackEnqueue] [RT] GetBB+EnqueueCopy=%.2fms "
                               "res=%dx%d scaled=%d",
                               (FPlatformTime::Seconds() - Start) * 1000.0, OutW, OutH,
                               bScaled ? 1 : 0);
        });
    // These run on the game thread after the enqueue; the render command only uses what it
    // captured.
    ReadbackInFlight = std::move(Readback);
    ActiveCallback = std::move(Callback);
    TicksInFlight = 0;
    State = EState::InFlight;
    return true;
}

bool FQuorvexCapturePipeline::EnqueueNativeReadback(FViewport* Viewport, int32 Width, int32 Height,
                                                    bool bScaled, FQuorvexFrameCallback Callback)
{
    const double Start = FPlatformTime::Seconds();
    // Stored before the enqueue; every failure after this point happens on the render thread and
    // ends in the watchdog, so this path always returns true.
    ActiveCallback = std::move(Callback);
    EnsureNativeFence();
    const FQuorvexPrivateRegions Masks = SnapshotViewportMasks();
    const double FenceDone = FPlatformTime::Seconds();
    EnqueueRenderCommand(
        "QuorvexNativeEnqueue",
        [this, Viewport, Width, Height, bScaled, Serial = FrameSerial, Masks]
        {
            const double RtStart = FPlatformTime::Seconds();
            EPixelFormat Format = PF_Unknown;
            FQuorvexPrivateRegions Masked;
            FRHITexture* Source = PrepareViewportSource_RenderThread(
                Viewport, Width, Height, bScaled, "fallback native path", Masks, Format, Masked);
            if (!Source)
            {
                return;
            }
            const double GotSource = FPlatformTime::Seconds();
            RecordNativeReadback_RenderThread(Source, Format, Serial, Masked);
            QUORVEX_LOG_TIMING("QuorvexSDK: [NativeEnqueue] [RT] GetBB=%.2fms Total=%.2fms "
                               "res=%dx%d scaled=%d",
                               (GotSource - RtStart) * 1000.0,
                               (FPlatformTime::Seconds() - RtStart) * 1000.0, Width, Height,
                               bScaled ? 1 : 0);
        });
    const double End = FPlatformTime::Seconds();
    QUORVEX_LOG_TIMING("QuorvexSDK: [NativeEnqueue] [GT] FenceSetup=%.2fms EnqueueCmd=%.2fms "
                       "Total=%.2fms",
                       (FenceDone - Start) * 1000.0, (End - FenceDone) * 1000.0,
                       (End - Start) * 1000.0);
    TicksInFlight = 0;
    State = EState::InFlight;
    return true;
}

FQuorvexCapturePipeline::FReadbackRef FQuorvexCapturePipeline::AcquireFallbackReadback()
{
    {
        std::lock_guard Lock(ReadbackCache->Mutex);
        // At most one readback is cached; moving it out empties the slot, so two frames never hold
        // the same one.
        if (ReadbackCache->Readback)
        {
            // Its fence still says "done" for the copy of an earlier frame.
            if (const FGPUFenceRHIRef& Fence = ReadbackCache->Readback->GetFence())
            {
                Fence->Clear();
            }
            return std::move(ReadbackCache->Readback);
        }
    }
    // A new readback is made on the first frame, or while the cached one is still held by an
    // earlier frame.
    return std::make_shared<FRHIGPUTextureReadback>("QuorvexCapture");
}

void FQuorvexCapturePipeline::ReturnFallbackReadback(const std::shared_ptr<FReadbackCache>& Cache,
                                                     FReadbackRef Readback)
{
    std::lock_guard Lock(Cache->Mutex);
    // Only an empty slot takes it; otherwise this reference is dropped on return. The cache is
    // passed in so this works after the pipeline is gone.
    if (!Cache->Readback)
    {
        Cache->Readback = std::move(Readback);
    }
}

void FQuorvexCapturePipeline::DestroyCachedFallbackReadback()
{
    FReadbackRef Cached;
    {
        std::lock_guard Lock(ReadbackCache->Mutex);
        // Taken out under the lock so the render-thread release below runs without holding the
        // mutex.
        Cached = std::move(ReadbackCache->Readback);
    }
    if (Cached)
    {
        EnqueueRenderCommand("QuorvexDestroyCachedReadback",
                             [Cached = std::move(Cached)]() mutable { Cached.reset(); });
    }
}

FQuorvexPrivateRegions FQuorvexCapturePipeline::SnapshotViewportMasks() const
{
    // The viewport's own target shows no Slate widget: only the host's rectangles, as
    // they are for the frame just rendered.
    FQuorvexPrivateRegions Masks;
    // Without masks the snapshot stays empty and nothing is masked.
    if (PrivacyMasks)
    {
        PrivacyMasks->SnapshotViewportRects(Masks);
    }
    return Masks;
}

void FQuorvexCapturePipeline::SetPrivacyMasks(std::shared_ptr<FQuorvexPrivacyMasks> Masks)
{
    PrivacyMasks = std::move(Masks);
}

void FQuorvexCapturePipeline::ResetSessionState()
{
    // State, FrameSerial and the frame in flight are left as they are; only counters and once-only
    // log flags restart.
    PrivacyDropCount = 0;
    bPrivacyDropLogged = false;
    WarmupCount = 0;
    BusySkipCount = 0;
    bBusySkipLogged = false;
    TimeoutCount = 0;
    bTimeoutLogged = false;
    bViewportPathAnnounced = false;
    bTargetClampLogged = false;
}

void FQuorvexCapturePipeline::PostReturnToIdle(FIdleTicket Ticket)
{
    AsyncTask(ENamedThreads::GameThread,
              [Ticket = std::move(Ticket)]
              {
                  // The pipeline is destroyed on the game thread, so a live reference
                  // here stays live for the whole task.
                  FQuorvexCapturePipeline* Pipeline = Ticket.Pipeline.Get();
                  // Release also advances FrameSerial, so a late task from an abandoned frame does
                  // not return a newer request to Idle.
                  if (Pipeline && Pipeline->FrameSerial == Ticket.Serial)
                  {
                      Pipeline->State = EState::Idle;
                  }
              });
}
