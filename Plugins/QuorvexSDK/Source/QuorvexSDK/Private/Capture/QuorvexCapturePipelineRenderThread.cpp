// The render thread's side of the capture pipeline: the present-time composite
// capture, the viewport copy, the downscale pass and recording of both readbacks.
#include "QuorvexCapturePipeline.h"

#include "D3D12Resource.h"
#include "DynamicRhi.h"
#include "PlatformTime.h"
#include "QuorvexLog.h"
#include "RhiCommandList.h"
#include "SWindow.h"
#include "Tasks.h"
#include "Viewport.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace
{
// Milliseconds between Start, a value taken from FPlatformTime::Seconds, and now; used only for
// the timing logs.
double MsSince(double Start)
{
    return (FPlatformTime::Seconds() - Start) * 1000.0;
}

// What a private region becomes in the capture: one flat colour that no content shares
// a pattern with, so a masked pixel tells nothing of what it covers.
constexpr FLinearColor MaskColor{0.2f, 0.2f, 0.2f, 1.f};
} // namespace

// Runs at every present, but does work only for the armed window. It disarms first. It then clamps
// the armed rectangle to the back buffer, resolves the privacy regions for this frame, downscales
// the crop into the capture target and paints the masks over it. Finally it records a copy through
// the fallback readback when one was armed, or through the native staging texture. Every early
// return after the disarm leaves the request used up.
void FQuorvexCapturePipeline::OnBackBufferReadyToPresent_RenderThread(SWindow* Window,
                                                                      FRHITexture* BackBuffer)
{
    assert(IsInRenderingThread());
    // Presents of other windows return without touching the arm, so the request stays open for the
    // armed window's next present.
    if (!bArmed.load() || Window != ArmedWindow)
    {
        return;
    }
    // Cleared before the null and extent checks. Those two returns publish nothing under
    // ArmedSerial, so the game thread's tick never finds a copy for this serial.
    bArmed.store(false); // one present serves one request
    if (!BackBuffer)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: Frame skipped: null back buffer at present (composite path)");
        return;
    }
    const int32 W = BackBuffer->GetSizeX();
    const int32 H = BackBuffer->GetSizeY();
    if (W < 1 || H < 1)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: Frame skipped: back buffer extent invalid w=%d h=%d (composite "
                    "path)",
                    W, H);
        return;
    }
    const double Start = FPlatformTime::Seconds();
    FIntRect Rect = ArmedRect;
    // Min is clamped only from below and Max is kept at least at Min. For example,
    // (-10,20)-(2000,500) on a 1920x1080 buffer becomes (0,20)-(1920,500). A rectangle wholly to
    // the right, such as X 2500..3000, becomes 2500..2500 with zero width.
    Rect.Min.X = std::max(Rect.Min.X, 0);
    Rect.Min.Y = std::max(Rect.Min.Y, 0);
    Rect.Max.X = std::max(std::min(Rect.Max.X, W), Rect.Min.X);
    Rect.Max.Y = std::max(std::min(Rect.Max.Y, H), Rect.Min.Y);
    if (Rect.Width() == 0 || Rect.Height() == 0)
    {
        // An empty or fully off-screen request falls back to the whole back buffer, not to an
        // empty capture.
        Rect = FIntRect(0, 0, W, H);
    }
    FVector2f UVOffset{0.f, 0.f};
    FVector2f UVSize{1.f, 1.f};
    // The UVs are fractions of the back buffer. For example, (480,270)-(1440,810) on 1920x1080
    // gives an offset of (0.25,0.25) and a size of (0.5,0.5).
    if (Rect != FIntRect(0, 0, W, H))
    {
        UVOffset = {static_cast<float>(Rect.Min.X) / W, static_cast<float>(Rect.Min.Y) / H};
        UVSize = {static_cast<float>(Rect.Width()) / W, static_cast<float>(Rect.Height()) / H};
    }
    // A target size below 1 means the capture keeps the cropped rectangle's own size.
    const int32 OutW = ArmedTargetWidth >= 1 ? ArmedTargetWidth : Rect.Width();
    const int32 OutH = ArmedTargetHeight >= 1 ? ArmedTargetHeight : Rect.Height();
    FQuorvexPrivateRegions Masked;
    // Moving out of ArmedMasks leaves it empty, so one set of masks serves exactly one request.
    if (const std::shared_ptr<FQuorvexPrivacyMasks> Masks = std::move(ArmedMasks))
    {
        // The regions of the frame this back buffer shows, filed when it was painted
        // (with whatever was marked up to that paint, after the request too). Without
        // them the frame is withheld unless nothing could have been private.
        FQuorvexPrivateRegions InWindow;
        if (Masks->ResolveFrame(Window, GFrameNumberRenderThread, InWindow))
        {
            // The regions are mapped from window space through the crop rectangle into OutW x OutH
            // capture pixels.
            FQuorvexPrivacyMasks::MapToCapture(InWindow, Rect, OutW, OutH, Masked);
        }
        else if (bArmedPrivate || Masks->WasArmedAtLastPaint())
        {
            // A withheld frame publishes its serial with bWithheld set, and the game thread's
            // DropWithheldFrame then ends the request. When neither condition holds, the frame
            // goes on with no masks.
            ArmedReadback = nullptr;
            PublishWithheldFrame_RenderThread(ArmedSerial);
            return;
        }
    }

    FRHICommandListImmediate& CmdList = FRHICommandListExecutor::GetImmediateCommandList();
    // The capture target is always B8G8R8A8, so both record calls below are given that format and
    // not the back buffer's.
    FRHITexture* Scale = GetOrCreateScaleTarget(OutW, OutH);
    if (!Scale)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: no capture target of %dx%d", OutW, OutH);
        // Nothing is published for this serial, and the armed readback is let go.
        ArmedReadback = nullptr;
        return;
    }
    // The back buffer's prior state is not tracked here, so it is moved from Unknown to
    // shader-readable for the downscale draw.
    CmdList.Transition({BackBuffer, ERHIAccess::Unknown, ERHIAccess::SRVGraphics});
    DrawDownscale(CmdList, BackBuffer, UVOffset, UVSize, Scale);
    // Before the copy: the readback never holds a private pixel.
    FillMasks(CmdList, Scale, Masked);
    // The capture target is left as a render target by the draw and the clears, and the copies
    // below need it as a copy source.
    CmdList.Transition({Scale, ERHIAccess::RTV, ERHIAccess::CopySrc});
    // Splits the timing log into the resolve part (crop, scale, masks) and the record part.
    const double Resolved = FPlatformTime::Seconds();
    if (ArmedReadback)
    {
        RecordFallbackReadback_RenderThread(*ArmedReadback, Scale, PF_B8G8R8A8, ArmedSerial,
                                            Masked);
        // The armed readback is cleared so that it is not used again for a later present.
        ArmedReadback = nullptr;
    }
    else
    {
        RecordNativeReadback_RenderThread(Scale, PF_B8G8R8A8, ArmedSerial, Masked);
    }
    QUORVEX_LOG_TIMING("QuorvexSDK: [Composite] [RT] Resolve=%.2fms Record=%.2fms src=%dx%d "
                       "rect=%dx%d out=%dx%d",
                       (Resolved - Start) * 1000.0, MsSince(Resolved), W, H, Rect.Width(),
                       Rect.Height(), OutW, OutH);
}

// Returns the texture to copy from and its pixel format, or null when nothing can be copied. An
// unscaled, unmasked frame copies straight from the viewport's texture in that texture's own
// format. Any other frame is drawn into the capture target, and its masks are mapped and filled
// there. OutMasked is reset first, so every null return reports no regions.
FRHITexture* FQuorvexCapturePipeline::PrepareViewportSource_RenderThread(
    FViewport* Viewport, int32 Width, int32 Height, bool bScaled, const char* PathName,
    const FQuorvexPrivateRegions& Masks, EPixelFormat& OutFormat, FQuorvexPrivateRegions& OutMasked)
{
    OutMasked.Count = 0;
    const FTextureRHIRef Texture = Viewport->GetRenderTargetTexture();
    if (!Texture)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: Frame skipped: GetRenderTargetTexture returned null on RT (%s)",
                    PathName);
        return nullptr;
    }
    FRHICommandListImmediate& CmdList = FRHICommandListExecutor::GetImmediateCommandList();
    // A masked frame goes through the capture target even at the viewport's own size:
    // the viewport's texture is the game's, and is never drawn on.
    if (!bScaled && Masks.Count == 0)
    {
        // This path keeps the viewport's own format, which may be one that IsHandledCaptureFormat
        // rejects; the workers skip such frames.
        OutFormat = Texture->GetFormat();
        CmdList.Transition({Texture.get(), ERHIAccess::Unknown, ERHIAccess::CopySrc});
        return Texture.get(); // the viewport keeps it alive on this thread
    }
    FRHITexture* Scale = GetOrCreateScaleTarget(Width, Height);
    if (!Scale)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: no capture target of %dx%d (%s)", Width,
                    Height, PathName);
        return nullptr;
    }
    CmdList.Transition({Texture.get(), ERHIAccess::Unknown, ERHIAccess::SRVGraphics});
    DrawDownscale(CmdList, Texture.get(), {0.f, 0.f}, {1.f, 1.f}, Scale);
    // The source rectangle is the whole viewport texture, so the masks are only scaled from its
    // size to Width x Height, with no crop.
    FQuorvexPrivacyMasks::MapToCapture(
        Masks, FIntRect(0, 0, Texture->GetSizeX(), Texture->GetSizeY()), Width, Height, OutMasked);
    FillMasks(CmdList, Scale, OutMasked);
    CmdList.Transition({Scale, ERHIAccess::RTV, ERHIAccess::CopySrc});
    // The capture target's format, whatever the viewport's format was.
    OutFormat = PF_B8G8R8A8;
    return Scale;
}

// Holds a single capture target and recreates it whenever the requested size differs from the last
// one. The new target starts as a render target with an opaque black clear value.
FRHITexture* FQuorvexCapturePipeline::GetOrCreateScaleTarget(int32 Width, int32 Height)
{
    if (!ScaleTarget || ScaleTargetWidth != Width || ScaleTargetHeight != Height)
    {
        ScaleTarget = GDynamicRHI->RHICreateTexture(
            FRHITextureCreateDesc::Create2D("QuorvexScaleTex", Width, Height, PF_B8G8R8A8)
                .SetFlags(ETextureCreateFlags::RenderTargetable |
                          ETextureCreateFlags::ShaderResource |
                          ETextureCreateFlags::HideInVisualizeTexture)
                .SetInitialState(ERHIAccess::RTV)
                .SetClearValue({0.f, 0.f, 0.f, 1.f}));
        // On a failed create the stored size drops to 0, so the next call tries again instead of
        // matching a size that has no texture.
        ScaleTargetWidth = ScaleTarget ? Width : 0;
        ScaleTargetHeight = ScaleTarget ? Height : 0;
    }
    return ScaleTarget.get();
}

// Draws the UV window of Source into all of Dest. It picks point sampling when the window's pixel
// size is within half a pixel of Dest, so a same-size copy is exact. For example, 1920x1080 with a
// UV size of 0.5 is 960x540: to a 960x540 Dest it samples by point, to 640x360 by bilinear filter.
void FQuorvexCapturePipeline::DrawDownscale(FRHICommandListImmediate& CmdList, FRHITexture* Source,
                                            FVector2f UVOffset, FVector2f UVSize, FRHITexture* Dest)
{
    const float SourceW = static_cast<float>(Source->GetSizeX()) * UVSize.X;
    const float SourceH = static_cast<float>(Source->GetSizeY()) * UVSize.Y;
    const bool bOneToOne = std::fabs(SourceW - static_cast<float>(Dest->GetSizeX())) <= 0.5f &&
                           std::fabs(SourceH - static_cast<float>(Dest->GetSizeY())) <= 0.5f;
    // Dest's state from earlier use is not tracked, so it is always moved from Unknown to render
    // target before the draw.
    CmdList.Transition({Dest, ERHIAccess::Unknown, ERHIAccess::RTV});
    FScreenPassDesc Pass;
    Pass.PassName = "QuorvexDownscale";
    Pass.Source = Source;
    Pass.Dest = Dest;
    Pass.UVOffset = UVOffset;
    Pass.UVSize = UVSize;
    Pass.Filter = bOneToOne ? ESamplerFilter::Point : ESamplerFilter::Bilinear;
    CmdList.DrawScreenPass(Pass);
}

// Paints each listed region of Dest in MaskColor. Only the first Count entries of Rects are read.
void FQuorvexCapturePipeline::FillMasks(FRHICommandListImmediate& CmdList, FRHITexture* Dest,
                                        const FQuorvexPrivateRegions& Regions)
{
    for (int32 Index = 0; Index < Regions.Count; ++Index)
    {
        const FIntRect& Region = Regions.Rects[static_cast<size_t>(Index)];
        if (!Region.IsEmpty()) // an empty rectangle would clear the whole target
        {
            CmdList.ClearRect(Dest, Region, MaskColor);
        }
    }
}

// Publishes under RecordedCopyMutex the description of the copy just recorded. The game thread's
// TakeRecordedCopy reads it under the same lock and accepts it only when Serial equals
// FrameSerial.
void FQuorvexCapturePipeline::PublishRecordedCopy_RenderThread(EPixelFormat Format, int32 Width,
                                                               int32 Height, uint64 Serial,
                                                               const FQuorvexPrivateRegions& Masked)
{
    std::lock_guard Lock(RecordedCopyMutex);
    RecordedCopy.Format = Format;
    RecordedCopy.Width = Width;
    RecordedCopy.Height = Height;
    RecordedCopy.Serial = Serial;
    RecordedCopy.bWithheld = false;
    RecordedCopy.Masked = Masked;
}

// Marks the serial as withheld and leaves the earlier format and size in place; no regions are
// carried with it.
void FQuorvexCapturePipeline::PublishWithheldFrame_RenderThread(uint64 Serial)
{
    std::lock_guard Lock(RecordedCopyMutex);
    RecordedCopy.Serial = Serial;
    RecordedCopy.bWithheld = true;
    RecordedCopy.Masked.Count = 0;
}

// Queues a copy of the whole Source into the readback and publishes at once, before the GPU has
// run the copy. The game thread waits for the readback's IsReady before it uses the copy.
void FQuorvexCapturePipeline::RecordFallbackReadback_RenderThread(
    FRHIGPUTextureReadback& Readback, FRHITexture* Source, EPixelFormat Format, uint64 Serial,
    const FQuorvexPrivateRegions& Masked)
{
    Readback.EnqueueCopy(FRHICommandListExecutor::GetImmediateCommandList(), Source);
    // The copy takes the whole source, so its own size is what the rows will have.
    PublishRecordedCopy_RenderThread(Format, Source->GetSizeX(), Source->GetSizeY(), Serial,
                                     Masked);
}

// Copies Source into a CPU-readable staging texture, signals NativeFence after the copy and
// publishes the copy's description. The staging texture, its native resource and its row pitch are
// rebuilt only when the size or format changes.
void FQuorvexCapturePipeline::RecordNativeReadback_RenderThread(
    FRHITexture* Source, EPixelFormat Format, uint64 Serial, const FQuorvexPrivateRegions& Masked)
{
    const double Start = FPlatformTime::Seconds();
    // The copy takes the whole source, so the staging texture must have its size.
    const int32 Width = Source->GetSizeX();
    const int32 Height = Source->GetSizeY();
    if (!StagingTexture || StagingWidth != Width || StagingHeight != Height ||
        StagingFormat != Format)
    {
        StagingTexture = GDynamicRHI->RHICreateTexture(
            FRHITextureCreateDesc::FromDesc("QuorvexStagingTex", Source->GetDesc())
                .SetExtent(Width, Height)
                .SetFlags(ETextureCreateFlags::CPUReadback |
                          ETextureCreateFlags::HideInVisualizeTexture)
                .SetInitialState(ERHIAccess::CopyDest));
        StagingWidth = Width;
        StagingHeight = Height;
        StagingFormat = Format;
        // NativeResource is null when GetID3D12DynamicRHI returns null, and RunNativeWorker then
        // skips the frame.
        ID3D12DynamicRHI* D3D12 = GetID3D12DynamicRHI();
        NativeResource = D3D12 ? D3D12->RHIGetResource(StagingTexture.get()) : nullptr;
        const int32 Bpp = GetPixelFormatBlockBytes(Format);
        const int32 Raw = Width * Bpp;
        // The row pitch is rounded up to D3D12_TEXTURE_DATA_PITCH_ALIGNMENT. For example, a width
        // of 1000 at 4 bytes per pixel is 4000 raw bytes, which becomes a pitch of 4096 with the
        // 256-byte alignment.
        StagingRowPitch = (Raw + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) /
                          D3D12_TEXTURE_DATA_PITCH_ALIGNMENT * D3D12_TEXTURE_DATA_PITCH_ALIGNMENT;
        QUORVEX_LOG_TIMING("QuorvexSDK: [NativeRecord] DX12 staging: res=%dx%d RowPitch=%d "
                           "(raw=%d bpp=%d)",
                           Width, Height, StagingRowPitch, Raw, Bpp);
    }
    const double Staged = FPlatformTime::Seconds();
    FRHICommandListImmediate& CmdList = FRHICommandListExecutor::GetImmediateCommandList();
    CmdList.Transition({StagingTexture.get(), ERHIAccess::Unknown, ERHIAccess::CopyDest});
    CmdList.CopyTexture(Source, StagingTexture.get());
    // Written after the copy, so NativeFence->Poll in TickNativeReadback reports true only once
    // the staging texture holds this frame.
    RHIWriteGPUFence(CmdList, NativeFence);
    PublishRecordedCopy_RenderThread(Format, Width, Height, Serial, Masked);
    QUORVEX_LOG_TIMING("QuorvexSDK: [NativeRecord] [RT] Staging=%.2fms CopyFence=%.2fms "
                       "Total=%.2fms res=%dx%d",
                       (Staged - Start) * 1000.0, MsSince(Staged), MsSince(Start), Width, Height);
}
