/*
 * Runs the immediate command list's operations directly on texture memory, checking each texture's
 * tracked access state first. Transition only updates that state, so a copy, draw or clear expects
 * an earlier transition into the state it checks; a wrong state is logged and reported to
 * GDynamicRHI, but the operation still runs. GetImmediateCommandList hands out one shared instance
 * for the rendering thread.
 */
#include "RhiCommandList.h"

#include "EngineTimings.h"
#include "Logging.h"
#include "ScreenPass.h"
#include "Tasks.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

namespace
{
// Logs and counts a texture found in the wrong state; returns whether it was right.
bool CheckAccess(const char* Operation, const FRHITexture& Texture, ERHIAccess Expected)
{
    if (Texture.GetAccess() == Expected)
    {
        return true;
    }
    LogPrintf(LogRHI, ELogVerbosity::Error, "%s: texture %s is in state %s, expected %s", Operation,
              Texture.GetName().c_str(), LexToString(Texture.GetAccess()), LexToString(Expected));
    // With no GDynamicRHI the mismatch is only logged.
    if (GDynamicRHI)
    {
        GDynamicRHI->ReportValidationError();
    }
    return false;
}
} // namespace

void FRHICommandListImmediate::Transition(const FRHITransitionInfo& Info)
{
    // Records the new state only; no memory is touched, and a null texture is ignored.
    if (Info.Texture)
    {
        Info.Texture->SetAccess(Info.After);
    }
}

void FRHICommandListImmediate::CopyTexture(FRHITexture* Source, FRHITexture* Dest)
{
    if (!Source || !Dest)
    {
        return;
    }
    CheckAccess("CopyTexture source", *Source, ERHIAccess::CopySrc);
    CheckAccess("CopyTexture destination", *Dest, ERHIAccess::CopyDest);
    // A format mismatch ends the copy before anything is written.
    if (Source->GetFormat() != Dest->GetFormat())
    {
        LogPrintf(LogRHI, ELogVerbosity::Error, "CopyTexture: formats differ (%s into %s)",
                  GetPixelFormatString(Source->GetFormat()),
                  GetPixelFormatString(Dest->GetFormat()));
        return;
    }
    // A size mismatch is only logged, and the top-left overlap is copied: a 64x32 source into a
    // 32x64 destination copies 32 rows of 32 pixels.
    if (Source->GetSizeXY() != Dest->GetSizeXY())
    {
        LogPrintf(LogRHI, ELogVerbosity::Error, "CopyTexture: sizes differ (%dx%d into %dx%d)",
                  Source->GetSizeX(), Source->GetSizeY(), Dest->GetSizeX(), Dest->GetSizeY());
    }
    const int32 Rows = std::min(Source->GetSizeY(), Dest->GetSizeY());
    const int32 Bytes = std::min(Source->GetSizeX(), Dest->GetSizeX()) *
                        GetPixelFormatBlockBytes(Source->GetFormat());
    uint8* Written = Dest->BeginGpuWrite();
    // Destination rows are stepped by its own pitch, which can exceed a row's pixel bytes; source
    // rows come through GetRow.
    const size_t Pitch = static_cast<size_t>(Dest->GetRowPitchBytes());
    for (int32 Y = 0; Y < Rows; ++Y)
    {
        std::memcpy(Written + Pitch * Y, Source->GetRow(Y), static_cast<size_t>(Bytes));
    }
    Dest->EndGpuWrite();
}

void FRHICommandListImmediate::DrawScreenPass(const FScreenPassDesc& Desc)
{
    if (!Desc.Source || !Desc.Dest)
    {
        return;
    }
    CheckAccess(Desc.PassName, *Desc.Source, ERHIAccess::SRVGraphics);
    CheckAccess(Desc.PassName, *Desc.Dest, ERHIAccess::RTV);
    // The timing covers ExecuteScreenPass only, not the state checks or the draw record.
    const auto Started = std::chrono::steady_clock::now();
    ExecuteScreenPass(Desc);
    FEngineTimings::AddNamed(ENamedEngineTiming::ScreenPass, Desc.PassName,
                             std::chrono::steady_clock::now() - Started);
    if (GDynamicRHI)
    {
        GDynamicRHI->RecordDraw({Desc.PassName, Desc.Filter, Desc.Source->GetSizeXY(),
                                 Desc.Dest->GetSizeXY(), Desc.UVOffset, Desc.UVSize});
    }
}

void FRHICommandListImmediate::ClearRect(FRHITexture* Dest, const FIntRect& Rect,
                                         const FLinearColor& Color)
{
    if (!Dest)
    {
        return;
    }
    CheckAccess("ClearRect", *Dest, ERHIAccess::RTV);
    const int32 Bytes = GetPixelFormatBlockBytes(Dest->GetFormat());
    // A format whose block size is 0 is left uncleared.
    if (Bytes == 0)
    {
        return;
    }
    // An empty Rect means the whole texture. The rectangle is then clipped to the texture:
    // (-4,-4)-(10,10) on an 8x8 texture becomes (0,0)-(8,8), and one lying fully outside leaves
    // nothing to clear.
    FIntRect Clip = Rect.IsEmpty() ? FIntRect(0, 0, Dest->GetSizeX(), Dest->GetSizeY()) : Rect;
    Clip.Min.X = std::max(Clip.Min.X, 0);
    Clip.Min.Y = std::max(Clip.Min.Y, 0);
    Clip.Max.X = std::min(Clip.Max.X, Dest->GetSizeX());
    Clip.Max.Y = std::min(Clip.Max.Y, Dest->GetSizeY());
    if (Clip.Max.X <= Clip.Min.X || Clip.Max.Y <= Clip.Min.Y)
    {
        return;
    }
    // EncodePixel writes one pixel of the format here; only its first Bytes bytes are copied out.
    uint8 Pixel[16] = {};
    EncodePixel(Dest->GetFormat(), Color, Pixel);
    // The rectangle's first row is filled a pixel at a time and copied into the rows
    // below it: a copy per pixel is a library call per pixel, which under a sanitizer
    // is most of a frame's work.
    const size_t PixelBytes = static_cast<size_t>(Bytes);
    const size_t SpanOffset = static_cast<size_t>(Clip.Min.X) * PixelBytes;
    const size_t SpanBytes = static_cast<size_t>(Clip.Max.X - Clip.Min.X) * PixelBytes;
    uint8* FirstRow = Dest->GetRow(Clip.Min.Y) + SpanOffset;
    for (size_t Offset = 0; Offset < SpanBytes; Offset += PixelBytes)
    {
        std::memcpy(FirstRow + Offset, Pixel, PixelBytes);
    }
    for (int32 Y = Clip.Min.Y + 1; Y < Clip.Max.Y; ++Y)
    {
        std::memcpy(Dest->GetRow(Y) + SpanOffset, FirstRow, SpanBytes);
    }
}

FRHICommandListImmediate& FRHICommandListExecutor::GetImmediateCommandList()
{
    // Checked only when asserts are compiled in; the instance is built on the first call and
    // shared by every later one.
    assert(IsInRenderingThread());
    static FRHICommandListImmediate Instance;
    return Instance;
}

void RHIWriteGPUFence(FRHICommandListImmediate& CmdList, const FGPUFenceRHIRef& Fence)
{
    (void)CmdList;
    // The command list is unused; the fence goes straight onto GDynamicRHI's timeline, and a null
    // fence or missing GDynamicRHI writes nothing.
    if (GDynamicRHI && Fence)
    {
        GDynamicRHI->GetTimeline().WriteFence(Fence);
    }
}
