// Which batch goes out when, and the stop flush's wait for it. The stages of one
// upload, from archive to completion, are in QuorvexUploadOrchestratorStages.cpp.
#include "QuorvexUploadOrchestrator.h"

#include "HttpModule.h"
#include "PlatformTime.h"
#include "QuorvexApiClient.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexSubsystem.h"
#include "Tasks.h"

#include <chrono>

FQuorvexUploadOrchestrator::FQuorvexUploadOrchestrator(UQuorvexSubsystem& InOwner) : Owner(InOwner)
{
}

void FQuorvexUploadOrchestrator::SendDataPayload(bool bFinalFlush, bool bDrainOnly)
{
    const std::shared_ptr<FQuorvexSessionData>& Session = Owner.Session;
    if (!Session || Session->SessionId.empty() || (Owner.IsCaptureStopRequested() && !bFinalFlush))
    {
        return;
    }
    if (Session->UploadCredentials.UploadUrl.empty())
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: Upload skipped: the session has no usable upload credentials.");
        return;
    }
    long long Sequence = 0;
    int32 Frames = 0;
    // A busy store asked for time: what is gathered meanwhile waits on disk.
    if (!bFinalFlush && FPlatformTime::Seconds() < StoreBusyUntilSeconds)
    {
        if (ParkLiveBatch(Sequence, Frames))
        {
            QUORVEX_LOG_DEBUG("QuorvexSDK: store busy; parked live batch seq=%lld frames=%d",
                              Sequence, Frames);
        }
        return;
    }
    // Teardown has no later frame: its final batch goes out even past an upload that
    // has not finished yet, rather than being thrown away.
    if (InFlightUploadCount < 1 || bFinalFlushInline)
    {
        if (DispatchPendingBatch())
        {
            // Older batches always leave first.
            if (!bFinalFlush && !bDrainOnly && ParkLiveBatch(Sequence, Frames))
            {
                QUORVEX_LOG_DEBUG("QuorvexSDK: queued live batch while draining backlog "
                                  "seq=%lld frames=%d dir=%s buffered=%lld bytes",
                                  Sequence, Frames,
                                  FQuorvexOfflineStore::GetPendingEventBatchDirectory().c_str(),
                                  BufferedBytes());
            }
            return;
        }
        DispatchLiveBatch();
        return;
    }
    // A slot still held by an earlier session's work says nothing of this one's network.
    const bool bSlotHeldByThisSession =
        Owner.IsCurrentGeneration(SlotGeneration) && !bSlotHeldForRecovery;
    if ((bSlotHeldByThisSession && Owner.HandleSlowNetworkTick(0.0, "upload-in-flight", false)) ||
        !Owner.IsCaptureRunning())
    {
        return;
    }
    if (ParkLiveBatch(Sequence, Frames))
    {
        QUORVEX_LOG_DEBUG(
            "QuorvexSDK: buffered batch while previous upload still in flight buffered=%lld bytes",
            BufferedBytes());
    }
    else
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: upload still in flight, no live batch to buffer");
    }
}

long long FQuorvexUploadOrchestrator::BufferedBytes() const
{
    return static_cast<long long>(Owner.OfflineStore->GetKnownBufferedStorageBytes());
}

bool FQuorvexUploadOrchestrator::DispatchPendingBatch()
{
    const std::shared_ptr<FQuorvexOfflineStore>& Store = Owner.OfflineStore;
    if (!Store->HasPendingBatches())
    {
        return false;
    }
    if (bFinalFlushInline)
    {
        // Teardown has no later frame to hand the read to: what the lane holds runs out
        // first (a queued save of the batch, say), then the read runs here.
        Store->GetFileLane()->WaitUntilIdle(UQuorvexSubsystem::TeardownFileWorkWaitSeconds);
        auto Batch = std::make_shared<FQuorvexDetachedBatchData>();
        FString Path;
        if (!Store->TryLoadPendingEventBatch(*Batch, Path))
        {
            return false;
        }
        StartPendingUpload(TakeUploadSlot(), std::move(Batch), Path);
        return true;
    }
    // The slot is taken now, so that nothing else goes out while the file is read on
    // the lane (behind any save or delete queued before it). An interrupted session's
    // batch is read first whenever one waits.
    const int32 Generation = TakeUploadSlot();
    bSlotHeldForRecovery = Store->GetRecoveredBatchCount() > 0;
    Store->GetFileLane()->Post(
        [Store, Generation, WeakThis = Lifetime.MakeWeak(this)]
        {
            auto Batch = std::make_shared<FQuorvexDetachedBatchData>();
            FString Path;
            if (!Store->TryLoadPendingEventBatch(*Batch, Path))
            {
                Batch.reset();
            }
            AsyncTask(ENamedThreads::GameThread,
                      [WeakThis, Generation, Batch = std::move(Batch), Path]() mutable
                      {
                          if (FQuorvexUploadOrchestrator* Self = WeakThis.Get())
                          {
                              Self->OnPendingBatchRead(Generation, std::move(Batch), Path);
                          }
                      });
        });
    return true;
}

void FQuorvexUploadOrchestrator::OnPendingBatchRead(
    int32 Generation, std::shared_ptr<FQuorvexDetachedBatchData> Batch, const FString& Path)
{
    if (!Owner.IsCurrentGeneration(Generation))
    {
        // Its session is over; the file stays for a later send or the next reclamation.
        ReleaseInFlightUpload();
        return;
    }
    if (!Batch)
    {
        // Nothing readable was left: the send goes on with the live batch.
        ReleaseInFlightUpload();
        SendDataPayload(Phase == EStopFlushPhase::Draining, true);
        return;
    }
    StartPendingUpload(Generation, std::move(Batch), Path);
}

void FQuorvexUploadOrchestrator::StartPendingUpload(
    int32 Generation, std::shared_ptr<FQuorvexDetachedBatchData> Batch, const FString& Path)
{
    // A batch parked under an earlier session goes out under the current one. Its
    // frames were counted when it was parked.
    MoveToCurrentSession(*Batch);
    bSlotHeldForRecovery = Batch->Recovery.has_value();
    Owner.TrimBatchForSynchronousFlush(*Batch);
    QUORVEX_LOG_DEBUG(
        "QuorvexSDK: loaded pending batch seq=%lld frames=%d path=%s buffered=%lld bytes",
        static_cast<long long>(Batch->SequenceNumber),
        static_cast<int32>(Batch->ScreenshotRecords.size()), Path.c_str(), BufferedBytes());
    Owner.SetSdkStatus(EQuorvexInternalState::Uploading, "dispatch-pending");
    FQuorvexBatchUpload Upload;
    Upload.Batch = std::move(Batch);
    Upload.PendingBatchPath = Path;
    Upload.Generation = Generation;
    BuildArchiveAsync(std::move(Upload));
}

bool FQuorvexUploadOrchestrator::DispatchLiveBatch()
{
    auto Batch = std::make_shared<FQuorvexDetachedBatchData>();
    if (!Owner.TryDetachCurrentBatch(*Batch))
    {
        return false;
    }
    Owner.TrimBatchForSynchronousFlush(*Batch);
    const int32 Frames = static_cast<int32>(Batch->ScreenshotRecords.size());
    Owner.SessionContext.TotalFramesCaptured += Frames;
    QUORVEX_LOG_DEBUG("QuorvexSDK: dispatching live batch seq=%lld frames=%d",
                      static_cast<long long>(Batch->SequenceNumber), Frames);
    Owner.SetSdkStatus(EQuorvexInternalState::Uploading, "dispatch-current");
    FQuorvexBatchUpload Upload;
    Upload.Batch = std::move(Batch);
    UploadBatchAsync(std::move(Upload));
    return true;
}

bool FQuorvexUploadOrchestrator::ParkLiveBatch(long long& OutSequence, int32& OutFrames)
{
    auto Batch = std::make_shared<FQuorvexDetachedBatchData>();
    if (!Owner.TryDetachCurrentBatch(*Batch))
    {
        return false;
    }
    OutSequence = static_cast<long long>(Batch->SequenceNumber);
    OutFrames = static_cast<int32>(Batch->ScreenshotRecords.size());
    Owner.SessionContext.TotalFramesCaptured += OutFrames;
    SaveAsPendingBatchLater(std::move(Batch),
                            [OutSequence](bool bSaved)
                            {
                                QUORVEX_LOG_DEBUG("QuorvexSDK: parked batch seq=%lld saved=%s",
                                                  OutSequence, bSaved ? "true" : "false");
                            });
    return true;
}

void FQuorvexUploadOrchestrator::SaveAsPendingBatchLater(
    std::shared_ptr<FQuorvexDetachedBatchData> Batch, std::function<void(bool bSaved)> OnSaved)
{
    const std::shared_ptr<FQuorvexOfflineStore>& Store = Owner.OfflineStore;
    Store->BeginQueuedPendingSave();
    Store->GetFileLane()->Post(
        [Store, Batch = std::move(Batch), OnSaved = std::move(OnSaved),
         Limit = Owner.GetStorageLimitForNewData(), WeakOwner = Owner.Lifetime.MakeWeak(&Owner)]
        {
            // The store measures what it holds under its own lock.
            const bool bSaved = Store->SavePendingEventBatch(
                *Batch, true, Limit, /*UsedBytes=*/0,
                UQuorvexSubsystem::StopOnGameThread(
                    WeakOwner, &UQuorvexSubsystem::RequestStopCaptureDueToStorageLimit));
            Store->EndQueuedPendingSave();
            OnSaved(bSaved);
        });
}

int32 FQuorvexUploadOrchestrator::GetFramesOnTheWire() const
{
    return InFlightUploadCount > 0 && Owner.IsCurrentGeneration(SlotGeneration) &&
                   !bSlotHeldForRecovery
               ? SlotFramesOnTheWire
               : 0;
}

void FQuorvexUploadOrchestrator::ReleaseInFlightUpload()
{
    if (InFlightUploadCount <= 0)
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: In-flight upload released while the count was already %d; "
                    "ignoring.",
                    InFlightUploadCount);
        InFlightUploadCount = 0;
        return;
    }
    --InFlightUploadCount;
    SlotFramesOnTheWire = 0;
    Owner.RunDeferredScreenshotSweep();
}

void FQuorvexUploadOrchestrator::CancelEventUploads(bool bLetUploadFinish)
{
    Owner.SessionGeneration.fetch_add(1);
    Owner.ApiClient->CancelInFlightRequests(bLetUploadFinish);
}

void FQuorvexUploadOrchestrator::ResetForSessionStart()
{
    UploadUrlRefreshAttempts = 0;
    // A batch carried into the new session gets its tries afresh; the map stays bounded
    // by what one session parks.
    RefusalsByBatch.clear();
    RefusedBatchesInARow = 0;
}

// ---- Stop flush ----

void FQuorvexUploadOrchestrator::BeginStopFlush()
{
    Phase = EStopFlushPhase::WaitingForUploads;
    FlushSeconds = 0.f;
    bFlushCanceled = false;
}

bool FQuorvexUploadOrchestrator::TickStopFlush(float DeltaTime)
{
    if (Phase == EStopFlushPhase::None)
    {
        return false;
    }
    // One budget for the whole flush, the wait for the upload in flight and the drain
    // alike: whatever the network does, the stop completes once it is spent.
    const float Budget = UQuorvexSubsystem::StopFlushUploadWaitTimeoutSeconds;
    FlushSeconds += DeltaTime;
    if (InFlightUploadCount >= 1)
    {
        if (FlushSeconds >= Budget && !bFlushCanceled)
        {
            bFlushCanceled = true;
            QUORVEX_LOG(Warning,
                        "QuorvexSDK: Stop flush has waited %.0fs for %d in-flight upload(s); "
                        "canceling so the stop can complete. Any batch still in flight is lost.",
                        static_cast<double>(Budget), InFlightUploadCount);
            Owner.DisownSessionWork();
        }
        return false;
    }
    if (Phase == EStopFlushPhase::WaitingForUploads)
    {
        // A frame taken before the stop and still being encoded belongs in the final
        // batch: it is waited for too, within the same budget.
        if (FlushSeconds < Budget && Owner.Capture.PendingEncodeCount->load() > 0)
        {
            return false;
        }
        Phase = EStopFlushPhase::Draining;
        SettledAtLastDrainDispatch = SettledUploads;
        if (FlushSeconds >= Budget || !DispatchFinalFlush())
        {
            // Nothing left to send, or no time to send it: the session ends now, the
            // flush in the next frame (what was not sent is discarded with a log line).
            EndSessionOnce();
        }
        return false;
    }
    // A backlog left behind a slow upload goes out too, oldest first; a failed upload
    // (one that neither landed nor had its batch dropped for its refusals) or the end
    // of the flush's time ends the drain, and what is left is kept or discarded with a
    // log line.
    const bool bLastSettled = SettledUploads > SettledAtLastDrainDispatch;
    if (bLastSettled && FlushSeconds < Budget)
    {
        SettledAtLastDrainDispatch = SettledUploads;
        if (DispatchFinalFlush())
        {
            return false;
        }
    }
    EndSessionOnce();
    // The file work the flush's uploads left (their sent frames to delete) runs out
    // first, within the same budget: the stop's sweep that follows must find only what
    // was never sent.
    if (Owner.OfflineStore->GetFileLane()->NumQueued() > 0 && FlushSeconds < Budget)
    {
        return false;
    }
    Phase = EStopFlushPhase::None;
    return true;
}

bool FQuorvexUploadOrchestrator::DispatchFinalFlush()
{
    const int32 Before = InFlightUploadCount;
    SendDataPayload(true, false);
    return InFlightUploadCount > Before;
}

void FQuorvexUploadOrchestrator::EndSessionOnce()
{
    if (!Owner.SessionContext.bEndSessionSent && Owner.HasEndableSession())
    {
        Owner.SendEndSessionAsync(Owner.Session->SessionId);
    }
}

void FQuorvexUploadOrchestrator::FinishStopFlushInline(FHttpManager& Http)
{
    // Nothing queued to a later frame runs any more: the upload in flight completes or
    // fails now, and the final batch is built and sent on this thread.
    WaitForUploadsInline(Http);
    if (Phase == EStopFlushPhase::WaitingForUploads)
    {
        // One batch only: teardown has no time for a backlog.
        Phase = EStopFlushPhase::Draining;
        bFinalFlushInline = true;
        DispatchFinalFlush();
        bFinalFlushInline = false;
    }
    Http.Flush(EHttpFlushReason::Default);
    EndSessionOnce();
    Http.Flush(EHttpFlushReason::Default);
    Phase = EStopFlushPhase::None;
}

void FQuorvexUploadOrchestrator::WaitForUploadsInline(FHttpManager& Http)
{
    // An upload between stages on a worker (its archive being built, its body being
    // prepared) has no request an HTTP flush would wait for, and it would go out after
    // the session's end: wait for its next stage as well. Wall time, not the engine
    // clock, so that a frozen clock cannot make teardown hang.
    constexpr double WaitSeconds = 5.0;
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(WaitSeconds);
    while (true)
    {
        Http.Flush(EHttpFlushReason::Default);
        if (InFlightUploadCount <= 0)
        {
            return;
        }
        const double Left =
            std::chrono::duration<double>(Deadline - std::chrono::steady_clock::now()).count();
        if (Left <= 0.0)
        {
            QUORVEX_LOG(Warning,
                        "QuorvexSDK: Teardown has waited %.0fs for %d in-flight upload(s); "
                        "canceling them. Any batch still in flight is lost.",
                        WaitSeconds, InFlightUploadCount);
            Owner.DisownSessionWork();
            return;
        }
        FTaskGraph::WaitForGameThreadTask(Left);
    }
}

void FQuorvexUploadOrchestrator::MoveToCurrentSession(FQuorvexDetachedBatchData& Batch)
{
    if (Batch.Recovery)
    {
        // An interrupted session's batch stays its own; only the sender changes.
        Batch.Recovery->RecoveredBySessionId = Owner.Session->SessionId;
        return;
    }
    if (Batch.SessionId == Owner.Session->SessionId)
    {
        return;
    }
    QUORVEX_LOG_DEBUG("QuorvexSDK: batch seq=%lld of session %s goes out as seq=%lld of %s",
                      static_cast<long long>(Batch.SequenceNumber), Batch.SessionId.c_str(),
                      static_cast<long long>(Owner.SessionContext.NextBatchSequence),
                      Owner.Session->SessionId.c_str());
    Batch.SessionId = Owner.Session->SessionId;
    Batch.SequenceNumber = Owner.SessionContext.NextBatchSequence++;
}
