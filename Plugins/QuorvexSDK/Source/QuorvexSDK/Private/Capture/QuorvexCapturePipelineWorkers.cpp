// Reading a finished copy: the fallback readback's lock on the render thread, and
// the background workers that convert rows and hand them to the frame callback.
// Nothing here touches the pipeline object itself except through the game-thread
// task that returns it to Idle, so a worker may outlive a Release that timed out.
#include "QuorvexCapturePipeline.h"

#include "D3D12Resource.h"
#include "PlatformTime.h"
#include "QuorvexCapturePipelineRows.h"
#include "QuorvexLog.h"
#include "Tasks.h"

#include <algorithm>

// Lends the frame callback a row source that converts rows on demand into one shared buffer of
// Width * 3 bytes (5760 for a width of 1920). Each returned pointer therefore holds only until the
// next row is asked for. The scratch lock is held across the whole callback, so two workers cannot
// convert into the same buffer. The method returns how many rows were converted, which is 0 when
// there is no callback or the size is empty.
int32 FQuorvexCapturePipeline::DeliverRows(FWorkerJob& Job, const uint8* Pixels, int64 PitchBytes,
                                           FRowScratch& Scratch, int32& OutCaptureMs)
{
    std::lock_guard Lock(Scratch.Mutex);
    Scratch.Bytes.resize(static_cast<size_t>(Job.Width) * 3);
    // Measured from the request's start time before the callback runs, so it does not include the
    // consumer's own work.
    OutCaptureMs = RoundToMs(FPlatformTime::Seconds() - Job.StartSeconds);
    int32 RowsServed = 0;
    auto RowSource = [&](int32 Row) -> const uint8*
    {
        // Rows outside 0..Height-1 give null instead of reading past the copy.
        if (Row < 0 || Row >= Job.Height)
        {
            return nullptr;
        }
        // Each row starts PitchBytes * Row bytes in, computed in 64 bits, so padded rows are
        // skipped correctly.
        ConvertCaptureRow(Job.Format, Pixels + PitchBytes * Row, Scratch.Bytes.data(), Job.Width);
        ++RowsServed;
        return Scratch.Bytes.data();
    };
    if (Job.Callback && Job.Width >= 1 && Job.Height >= 1)
    {
        Job.Callback(FQuorvexRowSource(RowSource), Job.Width, Job.Height, OutCaptureMs, Job.Masked);
    }
    return RowsServed;
}

// Locks the fallback readback on the render thread, then converts rows on a background task while
// the readback stays locked. The unlock and the return to the cache go back to the render thread.
// On a failed lock it does its own cleanup: it unlocks, returns the readback to the cache, lowers
// the worker count and posts the return to Idle.
void FQuorvexCapturePipeline::RunFallbackLock_RenderThread(
    FReadbackRef Readback, FWorkerJob Job, std::shared_ptr<FReadbackCache> Cache,
    std::shared_ptr<FRowScratch> Scratch, std::shared_ptr<std::atomic<int32>> Workers,
    FIdleTicket Ticket)
{
    const double Start = FPlatformTime::Seconds();
    int32 PitchPixels = 0;
    const uint8* Data = static_cast<const uint8*>(Readback->Lock(PitchPixels));
    const double LockMs = (FPlatformTime::Seconds() - Start) * 1000.0;
    const int32 Width = Job.Width;
    const int32 Height = Job.Height;
    if (!Data || PitchPixels <= 0)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: Readback->Lock returned null Lock=%.1fms",
                    LockMs);
        Readback->Unlock();
        ReturnFallbackReadback(Cache, std::move(Readback));
        Job.Callback = nullptr;
        Workers->fetch_sub(1);
        PostReturnToIdle(std::move(Ticket));
        return;
    }
    QUORVEX_LOG_TIMING("QuorvexSDK: [ReadbackLock] [RT] Lock=%.1fms res=%dx%d pitch=%d", LockMs,
                       Width, Height, PitchPixels);
    AsyncTask(
        ENamedThreads::AnyBackgroundHiPriTask,
        [Data, PitchBytes = static_cast<int64>(PitchPixels) * 4, Job = std::move(Job),
         Readback = std::move(Readback), Cache = std::move(Cache), Scratch = std::move(Scratch),
         Workers = std::move(Workers), Ticket = std::move(Ticket)]() mutable
        {
            const double WorkStart = FPlatformTime::Seconds();
            if (!IsHandledCaptureFormat(Job.Format))
            {
                QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: unhandled backbuffer format %d",
                            static_cast<int32>(Job.Format));
            }
            else
            {
                int32 CaptureMs = 0;
                const int32 Rows = DeliverRows(Job, Data, PitchBytes, *Scratch, CaptureMs);
                QUORVEX_LOG_TIMING("QuorvexSDK: [ReadbackLock] [BG] Total=%.1fms res=%dx%d "
                                   "fmt=%d rows=%d captureDuration=%dms",
                                   (FPlatformTime::Seconds() - WorkStart) * 1000.0, Job.Width,
                                   Job.Height, static_cast<int32>(Job.Format), Rows, CaptureMs);
            }
            Job.Callback = nullptr; // the consumer's state goes with it, before the count drops
            // The hand-back to Idle follows the unlock, so the next request finds the
            // readback back in the cache instead of making another.
            EnqueueRenderCommand("QuorvexReadbackUnlock",
                                 [Readback = std::move(Readback), Cache = std::move(Cache),
                                  Ticket = std::move(Ticket)]() mutable
                                 {
                                     Readback->Unlock();
                                     ReturnFallbackReadback(Cache, std::move(Readback));
                                     PostReturnToIdle(std::move(Ticket));
                                 });
            // Lowered only after the unlock is queued. Release relies on this when it flushes the
            // rendering commands after its wait.
            Workers->fetch_sub(1);
        });
}

// Maps the staging resource and passes its rows, RowPitch bytes apart, to DeliverRows, then unmaps
// it. Staging is held only so that the texture behind Resource stays alive during the read.
void FQuorvexCapturePipeline::RunNativeWorker(FWorkerJob Job, int32 RowPitch,
                                              ID3D12Resource* Resource, FTextureRHIRef Staging,
                                              std::shared_ptr<FRowScratch> Scratch)
{
    const double Start = FPlatformTime::Seconds();
    if (!IsHandledCaptureFormat(Job.Format))
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: unhandled backbuffer format %d",
                    static_cast<int32>(Job.Format));
        return;
    }
    if (!Staging || !Resource)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: staging resource released before readback");
        return;
    }
    // Covers Height full rows. For a buffer resource the range is clipped to the buffer's size.
    D3D12_RANGE ReadRange{0, static_cast<uint64>(RowPitch) * static_cast<uint64>(Job.Height)};
    const D3D12_RESOURCE_DESC Desc = Resource->GetDesc();
    if (Desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER)
    {
        ReadRange.End = std::min(ReadRange.End, Desc.Width);
    }
    // The last row only needs its pixels, not its padding.
    const uint64 Needed = Job.Height < 1 ? 0
                                         : static_cast<uint64>(RowPitch) * (Job.Height - 1) +
                                               static_cast<uint64>(Job.Width) * 4;
    void* Mapped = nullptr;
    // The map happens only if the range covers every byte that will be read. For example, width
    // 1000, height 2 and pitch 4096 need 4096 + 4000 = 8096 bytes, and the 8192-byte range passes.
    // A height of 0 needs 0.
    const HRESULT Result =
        ReadRange.End < Needed ? E_INVALIDARG : Resource->Map(0, &ReadRange, &Mapped);
    if (FAILED(Result) || !Mapped)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Frame skipped: DX12 Map failed HR=0x%08X ptr=%p",
                    static_cast<uint32>(Result), Mapped);
        return;
    }
    const double ReadStart = FPlatformTime::Seconds();
    int32 CaptureMs = 0;
    const int32 Rows =
        DeliverRows(Job, static_cast<const uint8*>(Mapped), RowPitch, *Scratch, CaptureMs);
    const double ReadMs = (FPlatformTime::Seconds() - ReadStart) * 1000.0;
    // An empty written range tells D3D12 that the CPU changed nothing in the resource.
    const D3D12_RANGE Written{0, 0};
    Resource->Unmap(0, &Written);
    Job.Callback = nullptr;
    QUORVEX_LOG_TIMING("QuorvexSDK: [NativeReadback] [BG] Read=%.1fms Total=%.1fms res=%dx%d "
                       "fmt=%d rows=%d",
                       ReadMs, (FPlatformTime::Seconds() - Start) * 1000.0, Job.Width, Job.Height,
                       static_cast<int32>(Job.Format), Rows);
}
