// The game thread's per-tick poll of the frame in flight, the watchdog, and release.
#include "QuorvexCapturePipeline.h"

#include "DynamicRhi.h"
#include "PlatformTime.h"
#include "QuorvexLog.h"
#include "Tasks.h"

#include <chrono>
#include <thread>
#include <utility>

// Game-thread poll, which acts only while a frame is InFlight. A withheld frame is dropped before
// the timeout test, so a withheld frame is never counted as a timeout. The timeout needs both
// enough ticks and enough seconds. Otherwise the active path, native or fallback, checks whether
// the copy has finished.
void FQuorvexCapturePipeline::TickReadback()
{
    if (State != EState::InFlight)
    {
        return;
    }
    ++TicksInFlight;
    if (DropWithheldFrame())
    {
        return;
    }
    // "Now > start + timeout" rather than "now - start > timeout": the same test, but
    // exact at the boundary for a clock advanced by exactly the timeout.
    if (TicksInFlight >= ReadbackTimeoutTicks &&
        FPlatformTime::Seconds() > RequestStartSeconds + ReadbackTimeoutSeconds)
    {
        // Fires only when both limits have passed, so a stalled engine clock alone or a burst of
        // fast ticks alone does not abort the frame.
        AbortInFlightReadback();
        return;
    }
    if (IsNativeReadbackPathActive())
    {
        TickNativeReadback();
        return;
    }
    TickFallbackReadback();
}

// Hands a finished fallback copy to the render thread, where the readback is locked. The state
// becomes Processing, and the readback and the callback move out of the pipeline into the job.
void FQuorvexCapturePipeline::TickFallbackReadback()
{
    // Never polled on the tick it was requested or the next.
    if (!ReadbackInFlight || TicksInFlight < 2)
    {
        return;
    }
    FWorkerJob Job;
    // IsReady covers the GPU copy, and TakeRecordedCopy makes sure the published description
    // belongs to this FrameSerial and was not withheld.
    if (!ReadbackInFlight->IsReady() || !TakeRecordedCopy(Job))
    {
        return;
    }
    State = EState::Processing;
    FReadbackRef Readback = std::move(ReadbackInFlight);
    ReadbackInFlight = nullptr;
    Job.StartSeconds = RequestStartSeconds;
    Job.Callback = std::move(ActiveCallback);
    ActiveCallback = nullptr;
    TicksInFlight = 0;
    // Counted before the command is queued; the fallback lock path or its worker lowers it again,
    // and Release waits for it to reach zero.
    InFlightWorkers->fetch_add(1);
    EnqueueRenderCommand(
        "QuorvexCaptureReadbackLock",
        [Readback = std::move(Readback), Job = std::move(Job), Cache = ReadbackCache,
         Scratch = RowScratch, Workers = InFlightWorkers, Ticket = MakeIdleTicket()]() mutable
        {
            RunFallbackLock_RenderThread(std::move(Readback), std::move(Job), std::move(Cache),
                                         std::move(Scratch), std::move(Workers), std::move(Ticket));
        });
}

// Fails when the published copy belongs to another serial (an earlier frame, or none yet for this
// one) or was withheld. Otherwise it fills the job's format, size and masks.
bool FQuorvexCapturePipeline::TakeRecordedCopy(FWorkerJob& Job)
{
    std::lock_guard Lock(RecordedCopyMutex);
    if (RecordedCopy.Serial != FrameSerial)
    {
        return false;
    }
    if (RecordedCopy.bWithheld)
    {
        return false;
    }
    Job.Format = RecordedCopy.Format;
    Job.Width = RecordedCopy.Width;
    Job.Height = RecordedCopy.Height;
    Job.Masked = RecordedCopy.Masked;
    return true;
}

// Ends a request whose frame the render thread withheld. The mutex is held only for the check. The
// drop is counted, the first one is logged, the unused readback goes back to the cache and the
// state returns straight to Idle.
bool FQuorvexCapturePipeline::DropWithheldFrame()
{
    {
        std::lock_guard Lock(RecordedCopyMutex);
        if (RecordedCopy.Serial != FrameSerial || !RecordedCopy.bWithheld)
        {
            return false;
        }
    }
    ++PrivacyDropCount;
    if (!bPrivacyDropLogged)
    {
        bPrivacyDropLogged = true;
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: Frame dropped: the private regions of the frame being captured "
                    "were not known (no paint pass for it); nothing of it was read back. "
                    "Subsequent occurrences are counted in the recording summary.");
    }
    ActiveCallback = nullptr; // the consumer never hears of this frame
    TicksInFlight = 0;
    // Nothing was copied into the readback; it serves the next frame.
    if (ReadbackInFlight)
    {
        ReturnFallbackReadback(ReadbackCache, std::move(ReadbackInFlight));
        ReadbackInFlight = nullptr;
    }
    State = EState::Idle;
    return true;
}

// Needs NativeFence signalled and a matching, unwithheld copy. It then maps and converts the
// staging texture on a background task.
void FQuorvexCapturePipeline::TickNativeReadback()
{
    FWorkerJob Job;
    if (!NativeFence || !NativeFence->Poll() || !TakeRecordedCopy(Job))
    {
        return;
    }
    const double Start = FPlatformTime::Seconds();
    State = EState::Processing;
    Job.StartSeconds = RequestStartSeconds;
    Job.Callback = std::move(ActiveCallback);
    ActiveCallback = nullptr;
    TicksInFlight = 0;
    QUORVEX_LOG_TIMING("QuorvexSDK: [NativeTick] [GT] FencePoll+Dispatch=%.2fms",
                       (FPlatformTime::Seconds() - Start) * 1000.0);
    InFlightWorkers->fetch_add(1);
    AsyncTask(ENamedThreads::AnyBackgroundHiPriTask,
              [Job = std::move(Job), RowPitch = StagingRowPitch, Resource = NativeResource,
               Staging = StagingTexture, Scratch = RowScratch, Workers = InFlightWorkers,
               Ticket = MakeIdleTicket()]() mutable
              {
                  RunNativeWorker(std::move(Job), RowPitch, Resource, std::move(Staging),
                                  std::move(Scratch));
                  // The return to Idle is posted before the worker count drops.
                  PostReturnToIdle(std::move(Ticket));
                  Workers->fetch_sub(1);
              });
}

// Gives up on the frame in flight: it counts the timeout, logs only the first one and drops the
// active and pending requests. The state stays Processing until the render-thread cancel posts the
// return to Idle.
void FQuorvexCapturePipeline::AbortInFlightReadback()
{
    ++TimeoutCount;
    if (!bTimeoutLogged)
    {
        bTimeoutLogged = true;
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: Frame dropped: readback did not complete within %.1fs / %d "
                    "ticks. Capture continues; subsequent occurrences will be aggregated and "
                    "reported on Stop.",
                    ReadbackTimeoutSeconds, TicksInFlight);
    }
    ActiveCallback = nullptr; // the consumer never hears of this frame
    PendingCallback = nullptr;
    PendingTargetWidth = PendingTargetHeight = 0;
    TicksInFlight = 0;
    State = EState::Processing;
    EnqueueRenderThreadCancel(true);
}

// Clears every armed field on the render thread, because that is the thread that reads them at
// present, and it lets go of the fallback readback there. The command captures this, and Release
// flushes the rendering commands after queueing it. Only when bResetState is set does it post the
// return to Idle.
void FQuorvexCapturePipeline::EnqueueRenderThreadCancel(bool bResetState)
{
    FReadbackRef Readback = std::move(ReadbackInFlight);
    ReadbackInFlight = nullptr;
    EnqueueRenderCommand(
        "QuorvexCancelFrame",
        [this, Readback = std::move(Readback), bResetState, Ticket = MakeIdleTicket()]() mutable
        {
            bArmed.store(false);
            ArmedWindow = nullptr;
            ArmedReadback = nullptr;
            ArmedMasks = nullptr;
            ArmedRect = {};
            ArmedTargetWidth = ArmedTargetHeight = 0;
            Readback.reset();
            if (bResetState)
            {
                PostReturnToIdle(std::move(Ticket));
            }
        });
}

void FQuorvexCapturePipeline::ReleaseNativeResources()
{
    // Flushing while a frame is under way runs any queued copy or fence write before the
    // references to the staging texture and the fence are dropped.
    if (State != EState::Idle)
    {
        FlushRenderingCommands();
    }
    StagingTexture = nullptr;
    NativeFence = nullptr;
    NativeResource = nullptr;
    StagingWidth = StagingHeight = 0;
    StagingFormat = PF_Unknown;
    StagingRowPitch = 0;
}

// Tears the pipeline down in order. It cancels the armed request, releases the native resources
// and flushes queued commands, then drops the capture target and raises the encode abort flag. It
// then waits, with a limit, for the readback workers, flushes their unlocks, disables and empties
// the buffer pool and destroys the cached readback. Last, it bumps the serial and returns to Idle.
void FQuorvexCapturePipeline::Release()
{
    const bool bWasBusy = State != EState::Idle;
    const bool bCancel = bWasBusy || ReadbackInFlight != nullptr;
    if (bCancel)
    {
        EnqueueRenderThreadCancel(false);
    }
    ReleaseNativeResources(); // flushes when a frame is under way
    if (bCancel || State == EState::Processing)
    {
        FlushRenderingCommands();
    }
    bArmed.store(false);
    ScaleTarget = nullptr;
    ScaleTargetWidth = ScaleTargetHeight = 0;
    EncodeAbortFlag->store(true);
    // Wakes any thread blocked in an atomic wait on the flag.
    EncodeAbortFlag->notify_all();

    const double DrainStart = FPlatformTime::Seconds();
    WaitForReadbackWorkers();
    const double DrainMs = (FPlatformTime::Seconds() - DrainStart) * 1000.0;
    if (DrainMs >= 1.0)
    {
        QUORVEX_LOG_TIMING("QuorvexSDK: [Release] [GT] readback drain=%.1fms", DrainMs);
    }
    if (bWasBusy)
    {
        // A worker enqueues its readback's unlock, which puts the readback back in the
        // cache, before its count drops; run that now so the cache is emptied after it.
        FlushRenderingCommands();
    }

    // The free buffers are swapped out under the lock but freed after it, so the pool mutex is not
    // held while the memory is released.
    std::vector<std::vector<uint8>> Freed;
    {
        std::lock_guard Lock(BufferPool->Mutex);
        BufferPool->bEnabled = false;
        Freed.swap(BufferPool->FreeBuffers);
    }
    Freed.clear();

    DestroyCachedFallbackReadback();
    ActiveCallback = nullptr;
    PendingCallback = nullptr;
    PendingTargetWidth = PendingTargetHeight = 0;
    TicksInFlight = 0;
    ++FrameSerial; // hand-backs still on their way belong to the frame given up here
    State = EState::Idle;
}

// Polls InFlightWorkers every millisecond until it reaches zero or the steady-clock deadline
// passes. For example, with a 2.0-second limit it gives up after about 2000 polls and logs how
// many workers are left.
void FQuorvexCapturePipeline::WaitForReadbackWorkers()
{
    if (InFlightWorkers->load() < 1)
    {
        return;
    }
    // Wall-clock deadline: a frozen engine clock must not make this wait forever.
    const auto Deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(ReadbackWorkerDrainTimeoutSeconds));
    while (InFlightWorkers->load() >= 1)
    {
        if (std::chrono::steady_clock::now() >= Deadline)
        {
            QUORVEX_LOG(Error,
                        "QuorvexSDK: Release: %d readback worker(s) still in flight after %.1fs; "
                        "proceeding without waiting.",
                        InFlightWorkers->load(), ReadbackWorkerDrainTimeoutSeconds);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
