// The stages of one batch upload: the archive built on a worker, the credentials
// renewed or refreshed, the body prepared on a worker and sent, and the completion
// that decides what becomes of the batch. Every stage but the two worker steps runs
// on the game thread, and each checks the session generation its upload was
// dispatched under before it touches anything.
#include "QuorvexUploadOrchestrator.h"

#include "Files.h"
#include "PlatformTime.h"
#include "QuorvexApiClient.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexSubsystem.h"
#include "StringUtils.h"
#include "Tasks.h"

namespace
{
using FWeakOrchestrator = TWeakObjectPtr<FQuorvexUploadOrchestrator>;

// The orchestrator is gone, and its file lane with it: nothing else deletes the archive.
void DeleteOrphanArchive(const FQuorvexBatchUpload& Upload)
{
    if (!Upload.ZipPath.empty())
    {
        IFileManager::Get().Delete(Upload.ZipPath);
    }
}

// Runs Stage on the game thread with the orchestrator: at once when already there,
// else in a posted task. When the orchestrator is gone by then, only the upload's
// archive is deleted.
template <typename TStage>
void OnGameThread(FWeakOrchestrator WeakThis, FQuorvexBatchUpload Upload, TStage Stage)
{
    auto Run = [WeakThis, Upload = std::move(Upload), Stage = std::move(Stage)]() mutable
    {
        if (FQuorvexUploadOrchestrator* Self = WeakThis.Get())
        {
            Stage(*Self, std::move(Upload));
        }
        else
        {
            DeleteOrphanArchive(Upload);
        }
    };
    if (IsInGameThread())
    {
        Run();
        return;
    }
    AsyncTask(ENamedThreads::GameThread, std::move(Run));
}

int32 FrameCount(const FQuorvexBatchUpload& Upload)
{
    return static_cast<int32>(Upload.Batch->ScreenshotRecords.size());
}

long long Sequence(const FQuorvexBatchUpload& Upload)
{
    return static_cast<long long>(Upload.Batch->SequenceNumber);
}
} // namespace

bool FQuorvexUploadOrchestrator::IsCurrent(const FQuorvexBatchUpload& Upload) const
{
    return Owner.IsCurrentGeneration(Upload.Generation);
}

void FQuorvexUploadOrchestrator::DeleteArchive(const FQuorvexBatchUpload& Upload)
{
    if (!Upload.ZipPath.empty())
    {
        Owner.OfflineStore->GetFileLane()->Post([Path = Upload.ZipPath]
                                                { IFileManager::Get().Delete(Path); });
    }
}

void FQuorvexUploadOrchestrator::DeleteBatchFilesLater(const FQuorvexBatchUpload& Upload)
{
    // Its frames are accounted for now: a stop's sweep before the lane gets to them
    // must not count them again as discarded.
    Owner.OfflineStore->MarkScreenshotFilesLeaving(Upload.Batch->ScreenshotRecords);
    Owner.OfflineStore->GetFileLane()->Post(
        [Store = Owner.OfflineStore, Batch = Upload.Batch, Path = Upload.PendingBatchPath]
        {
            if (!Path.empty())
            {
                Store->DeletePendingEventBatchFile(Path);
            }
            Store->DeleteBufferedScreenshotFiles(Batch->ScreenshotRecords);
        });
}

void FQuorvexUploadOrchestrator::AbandonUpload(const FQuorvexBatchUpload& Upload)
{
    DeleteArchive(Upload);
    ReleaseInFlightUpload();
}

// ---- Archive ----

int32 FQuorvexUploadOrchestrator::TakeUploadSlot()
{
    ++InFlightUploadCount;
    SlotGeneration = Owner.SessionGeneration.load();
    bSlotHeldForRecovery = false;
    return SlotGeneration;
}

void FQuorvexUploadOrchestrator::UploadBatchAsync(FQuorvexBatchUpload Upload)
{
    Upload.Generation = TakeUploadSlot();
    BuildArchiveAsync(std::move(Upload));
}

void FQuorvexUploadOrchestrator::BuildArchiveAsync(FQuorvexBatchUpload Upload)
{
    QUORVEX_LOG_DEBUG("QuorvexSDK: uploading batch source=%s sessionId=%s seq=%lld frames=%d "
                      "path=%s",
                      Upload.SourceWord(), Upload.Batch->SessionId.c_str(), Sequence(Upload),
                      FrameCount(Upload),
                      Upload.IsPending() ? Upload.PendingBatchPath.c_str() : "(in-memory)");
    auto Build = [WeakThis = Lifetime.MakeWeak(this), Store = Owner.OfflineStore,
                  Upload = std::move(Upload)]() mutable
    {
        std::vector<FQuorvexMediaFrame> Frames;
        int64 ZipBytes = 0;
        if (!UQuorvexSubsystem::BuildBatchZip(*Upload.Batch, *Store, Frames, Upload.ZipPath,
                                              ZipBytes))
        {
            QUORVEX_LOG(Error, "QuorvexSDK: Could not assemble the batch ZIP. seq=%lld",
                        Sequence(Upload));
            // A batch whose archive cannot be built is refused like one the store turns
            // down: it waits on disk for a few more tries, then goes with a log line.
            OnGameThread(WeakThis, std::move(Upload),
                         [](FQuorvexUploadOrchestrator& Self, FQuorvexBatchUpload Failed)
                         {
                             if (!Self.IsCurrent(Failed))
                             {
                                 Self.AbandonUpload(Failed);
                                 return;
                             }
                             FQuorvexHttpResult NotBuilt;
                             NotBuilt.Error = "the batch archive could not be built";
                             Self.FinishUpload(Failed, NotBuilt, /*bRefusal=*/true);
                         });
            return;
        }
        QUORVEX_LOG_DEBUG("QuorvexSDK: batch zip built seq=%lld frames=%d bytes=%lld",
                          Sequence(Upload), static_cast<int32>(Frames.size()),
                          static_cast<long long>(ZipBytes));
        Upload.ArchivedFrames = static_cast<int32>(Frames.size());
        OnGameThread(WeakThis, std::move(Upload),
                     [](FQuorvexUploadOrchestrator& Self, FQuorvexBatchUpload Built)
                     { Self.OnArchiveBuilt(std::move(Built)); });
    };
    if (bFinalFlushInline)
    {
        Build();
        return;
    }
    AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask, std::move(Build));
}

void FQuorvexUploadOrchestrator::OnArchiveBuilt(FQuorvexBatchUpload Upload)
{
    if (!IsCurrent(Upload))
    {
        // Its session was stopped or replaced while the archive was being built.
        QUORVEX_LOG_DEBUG("QuorvexSDK: event upload canceled (generation drift or HTTP cancel)");
        AbandonUpload(Upload);
        return;
    }
    UploadZipWithRefreshRetry(std::move(Upload), false);
}

// ---- Credentials and sending ----

void FQuorvexUploadOrchestrator::UploadZipWithRefreshRetry(FQuorvexBatchUpload Upload,
                                                           bool bCredentialsJustRefreshed)
{
    const std::shared_ptr<FQuorvexSessionData> Session = Owner.Session;
    if (!Session)
    {
        AbandonUpload(Upload);
        return;
    }
    const FQuorvexUploadCredentials& Credentials = Session->UploadCredentials;
    // Teardown has no later frame to finish a renewal in, and the session's end goes
    // out right after its final batch: that batch uses the credentials it has, which
    // are still good at the start of the renewal window.
    if (!bCredentialsJustRefreshed && !bFinalFlushInline &&
        FQuorvexApiClient::ShouldRefreshCredentialsBeforeExpiry(Credentials))
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: renewing upload credentials before expiry. expiresAt=%s "
                          "ttl=%d",
                          Credentials.ExpiresAt.c_str(), Credentials.TtlSeconds);
        RequestFreshCredentials(std::move(Upload), EFreshCredentials::Renewal);
        return;
    }
    const bool bSingleObject = FQuorvexApiClient::IsSingleObjectUploadUrl(Credentials);
    if (bSingleObject && Credentials.UploadUrl == SpentSingleObjectUrl)
    {
        if (bCredentialsJustRefreshed)
        {
            // The backend handed out the URL already written to: sending would overwrite.
            QUORVEX_LOG(Error, "QuorvexSDK: Fresh upload credentials name the object the last "
                               "batch went to; the batch waits for a later send.");
            FQuorvexHttpResult NotSent;
            NotSent.Error = "the upload URL names an object already written";
            FinishUpload(Upload, NotSent);
            return;
        }
        QUORVEX_LOG(Log, "QuorvexSDK: Upload credentials name one object, which the last batch "
                         "went to; asking for fresh ones.");
        RequestFreshCredentials(std::move(Upload), EFreshCredentials::NextObject);
        return;
    }
    FQuorvexUploadTarget Target;
    const FQuorvexDetachedBatchData& Batch = *Upload.Batch;
    // A recovered batch keeps its own session in its object's name; the credentials
    // (and any key prefix they give) are the sending session's.
    const FString& CredentialSession =
        Batch.Recovery ? Batch.Recovery->RecoveredBySessionId : Batch.SessionId;
    if (!FQuorvexApiClient::TryBuildUploadTarget(Credentials, CredentialSession,
                                                 Batch.SequenceNumber, Batch.Timestamp,
                                                 Upload.ZipPath, Target, Batch.SessionId))
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Could not build an upload target; the session has no "
                           "usable credentials.");
        AbandonUpload(Upload);
        return;
    }
    if (bSingleObject)
    {
        SpentSingleObjectUrl = Credentials.UploadUrl;
    }
    PrepareAndSend(std::move(Upload), Target);
}

void FQuorvexUploadOrchestrator::RequestFreshCredentials(FQuorvexBatchUpload Upload,
                                                         EFreshCredentials Why)
{
    const FString SessionId = Owner.Session ? Owner.Session->SessionId : FString();
    Owner.ApiClient->RefreshUploadUrlAsync(
        SessionId,
        [WeakThis = Lifetime.MakeWeak(this), Upload = std::move(Upload),
         Why](bool bOk, const FQuorvexUploadCredentials& Fresh) mutable
        {
            FQuorvexUploadOrchestrator* Self = WeakThis.Get();
            if (!Self)
            {
                DeleteOrphanArchive(Upload);
                return;
            }
            if (!Self->IsCurrent(Upload))
            {
                Self->AbandonUpload(Upload);
                return;
            }
            const bool bFresh = bOk && Self->Owner.Session;
            if (bFresh)
            {
                FQuorvexUploadCredentials& Held = Self->Owner.Session->UploadCredentials;
                // An answer that does not name the store leaves the session's standing:
                // taken as empty, a form upload would turn into a PUT the store refuses.
                const FString Provider =
                    Fresh.StorageProvider.empty() ? Held.StorageProvider : Fresh.StorageProvider;
                Held = Fresh;
                Held.StorageProvider = Provider;
            }
            // A failed renewal still tries the credentials the session has; a spent
            // single-object URL must not be written again, so its batch waits; after the
            // store refused the credentials, there is nothing left to try.
            if (bFresh || Why == EFreshCredentials::Renewal)
            {
                Self->UploadZipWithRefreshRetry(std::move(Upload), true);
                return;
            }
            if (Why == EFreshCredentials::NextObject)
            {
                FQuorvexHttpResult NotSent;
                NotSent.Error = "no fresh upload credentials for the next object";
                Self->FinishUpload(Upload, NotSent);
                return;
            }
            QUORVEX_LOG(Error,
                        "QuorvexSDK: Could not obtain fresh upload credentials; stopping capture.");
            Self->AbandonUpload(Upload);
            Self->Owner.StopCaptureInternal("RefreshUploadUrlFailed");
        });
}

void FQuorvexUploadOrchestrator::PrepareAndSend(FQuorvexBatchUpload Upload,
                                                const FQuorvexUploadTarget& Target)
{
    if (bFinalFlushInline)
    {
        FQuorvexPreparedUpload Prepared;
        FQuorvexApiClient::PrepareUploadBody(Target, Upload.ZipPath, Prepared);
        SendPrepared(std::move(Upload), Target, std::move(Prepared));
        return;
    }
    // Hashing or copying the archive into a form body is file work: off the game thread.
    AsyncTask(
        ENamedThreads::AnyBackgroundThreadNormalTask,
        [WeakThis = Lifetime.MakeWeak(this), Target, Upload = std::move(Upload)]() mutable
        {
            auto Prepared = std::make_shared<FQuorvexPreparedUpload>();
            FQuorvexApiClient::PrepareUploadBody(Target, Upload.ZipPath, *Prepared);
            OnGameThread(
                WeakThis, std::move(Upload),
                [Target, Prepared](FQuorvexUploadOrchestrator& Self, FQuorvexBatchUpload Ready)
                { Self.SendPrepared(std::move(Ready), Target, std::move(*Prepared)); });
        });
}

void FQuorvexUploadOrchestrator::SendPrepared(FQuorvexBatchUpload Upload,
                                              const FQuorvexUploadTarget& Target,
                                              FQuorvexPreparedUpload Prepared)
{
    if (!IsCurrent(Upload))
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: event upload canceled (generation drift or HTTP cancel)");
        // The form body is a file its last reference deletes: never on the game thread.
        if (Prepared.MultipartBody)
        {
            AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask,
                      [Body = std::move(Prepared.MultipartBody)]() mutable { Body.reset(); });
        }
        AbandonUpload(Upload);
        return;
    }
    SlotFramesOnTheWire = Upload.Batch->Recovery ? 0 : Upload.ArchivedFrames;
    Owner.ApiClient->SendPreparedUploadAsync(
        Target, std::move(Prepared),
        [WeakThis = Lifetime.MakeWeak(this), Upload](const FQuorvexHttpResult& Result)
        {
            if (FQuorvexUploadOrchestrator* Self = WeakThis.Get())
            {
                Self->OnUploadComplete(Upload, Result);
            }
            else
            {
                DeleteOrphanArchive(Upload);
            }
        });
}

// ---- Completion ----

void FQuorvexUploadOrchestrator::OnUploadComplete(FQuorvexBatchUpload Upload,
                                                  const FQuorvexHttpResult& Result)
{
    if (!IsCurrent(Upload) || Result.bCanceled)
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: event upload canceled (generation drift or HTTP cancel)");
        SettleAfterStop(Upload, Result);
        AbandonUpload(Upload);
        return;
    }
    Owner.UpdateUploadSpeedState(Result.RequestBytes, Result.ElapsedSeconds, Result);
    if (!IsCurrent(Upload))
    {
        // That upload was the third slow one: capture stopped and dropped its buffers.
        SettleAfterStop(Upload, Result);
        AbandonUpload(Upload);
        return;
    }
    bool bRefusal = false;
    if (!Result.bSuccess)
    {
        using EKind = EQuorvexUploadFailureKind;
        switch (FQuorvexApiClient::ClassifyUploadFailure(Result))
        {
        case EKind::CredentialsRejected:
            RefreshCredentialsAndRetry(std::move(Upload), Result.StatusCode);
            return;
        case EKind::UnexplainedRejection:
            if (!Upload.bRefreshedForRejection &&
                UploadUrlRefreshAttempts < UQuorvexSubsystem::UploadUrlRefreshRetryLimit)
            {
                Upload.bRefreshedForRejection = true;
                RefreshCredentialsAndRetry(std::move(Upload), Result.StatusCode);
                return;
            }
            bRefusal = true;
            break;
        case EKind::SessionInactive:
            if (!Upload.bAfterRollover)
            {
                RollOverAndResend(std::move(Upload));
                return;
            }
            break; // a second inactive answer is an ordinary failure
        case EKind::Busy:
            NoteStoreBusy(Result);
            break;
        case EKind::RequestRejected:
            bRefusal = true;
            break;
        case EKind::Other:
            break;
        }
    }
    FinishUpload(Upload, Result, bRefusal);
}

void FQuorvexUploadOrchestrator::SettleAfterStop(const FQuorvexBatchUpload& Upload,
                                                 const FQuorvexHttpResult& Result)
{
    const bool bLanded = Result.bSuccess && !Result.bCanceled;
    if (bLanded)
    {
        // The store has this batch all the same, so its files go as after any success;
        // left behind, the stop's sweep would report uploaded frames as discarded.
        DeleteBatchFilesLater(Upload);
    }
    if (Upload.Batch->Recovery ||
        !Owner.SettleFramesOnTheWire(Upload.Generation, bLanded, Upload.ArchivedFrames,
                                     Result.RequestBytes))
    {
        return;
    }
    if (bLanded)
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: event upload success seq=%lld frames=%d source=%s (after "
                          "its session stopped)",
                          Sequence(Upload), Upload.ArchivedFrames, Upload.SourceWord());
    }
}

void FQuorvexUploadOrchestrator::NoteStoreBusy(const FQuorvexHttpResult& Result)
{
    if (Result.RetryAfterSeconds > 0)
    {
        StoreBusyUntilSeconds = FPlatformTime::Seconds() + Result.RetryAfterSeconds;
    }
    const FString Wait = Result.RetryAfterSeconds > 0
                             ? FStringUtils::Printf("%ds, as it asked", Result.RetryAfterSeconds)
                             : FString("for a later send");
    QUORVEX_LOG(Warning, "QuorvexSDK: The store is busy (status=%d); its batch waits %s.",
                Result.StatusCode, Wait.c_str());
}

void FQuorvexUploadOrchestrator::RefreshCredentialsAndRetry(FQuorvexBatchUpload Upload,
                                                            int32 Status)
{
    const int32 Limit = UQuorvexSubsystem::UploadUrlRefreshRetryLimit;
    if (UploadUrlRefreshAttempts >= Limit)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: Upload still rejected after %d credential refreshes; stopping "
                    "capture.",
                    Limit);
        AbandonUpload(Upload);
        Owner.StopCaptureInternal("EventZipRefreshUploadUrlRetryLimitExceeded");
        return;
    }
    ++UploadUrlRefreshAttempts;
    QUORVEX_LOG(Log,
                "QuorvexSDK: Upload rejected (status=%d); refreshing upload URL and retrying "
                "(%d/%d).",
                Status, UploadUrlRefreshAttempts, Limit);
    // The same archive goes out again with the fresh credentials.
    RequestFreshCredentials(std::move(Upload), EFreshCredentials::Rejection);
}

void FQuorvexUploadOrchestrator::RollOverAndResend(FQuorvexBatchUpload Upload)
{
    DeleteArchive(Upload);
    Upload.ZipPath.clear();
    Upload.bAfterRollover = true;
    if (Owner.Session && Upload.Batch->SessionId != Owner.Session->SessionId)
    {
        // Another rollover replaced the session while this upload was out.
        QUORVEX_LOG(Log, "QuorvexSDK: Upload reports an inactive session that was already "
                         "replaced; re-sending under the current one.");
        OnUploadRolledOver(std::move(Upload), true);
        return;
    }
    QUORVEX_LOG(Log, "QuorvexSDK: Upload reports an inactive session; rolling the session over.");
    Owner.BeginSessionRollover("UploadInactiveSession",
                               [WeakThis = Lifetime.MakeWeak(this), Upload](bool bAdopted)
                               {
                                   if (FQuorvexUploadOrchestrator* Self = WeakThis.Get())
                                   {
                                       Self->OnUploadRolledOver(Upload, bAdopted);
                                   }
                               });
}

void FQuorvexUploadOrchestrator::OnUploadRolledOver(FQuorvexBatchUpload Upload, bool bAdopted)
{
    ReleaseInFlightUpload();
    if (!IsCurrent(Upload) || !bAdopted)
    {
        return;
    }
    // A stop flush in progress ends the new session once its last upload is over.
    MoveToCurrentSession(*Upload.Batch);
    UploadBatchAsync(std::move(Upload));
}

void FQuorvexUploadOrchestrator::FinishUpload(const FQuorvexBatchUpload& Upload,
                                              const FQuorvexHttpResult& Result, bool bRefusal)
{
    DeleteArchive(Upload);
    if (!Result.bSuccess)
    {
        KeepFailedBatch(Upload, Result, bRefusal);
    }
    else
    {
        DeleteBatchFilesLater(Upload);
        RefusalsByBatch.erase(Upload.Batch->DetachOrder);
        if (Upload.Batch->Recovery)
        {
            // An interrupted session's frames: its own account, not this session's.
            Owner.OnRecoveredBatchFinished(Upload, true, Upload.ArchivedFrames,
                                           FrameCount(Upload) - Upload.ArchivedFrames);
        }
        else
        {
            ++Owner.SessionContext.TotalEventsRecorded;
            ++Owner.Recording.BatchesSent;
            Owner.Recording.FramesUploaded += Upload.ArchivedFrames;
            // Frames the archive had to leave out are counted once, with the batch's fate.
            Owner.NoteFramesDropped("unreadable", FrameCount(Upload) - Upload.ArchivedFrames);
            Owner.JournalBatchFinished(*Upload.Batch, true);
        }
        Owner.Recording.BytesSent += Result.RequestBytes;
        ++SettledUploads;
        UploadUrlRefreshAttempts = 0;
        RefusedBatchesInARow = 0;
        QUORVEX_LOG_DEBUG("QuorvexSDK: event upload success seq=%lld frames=%d source=%s",
                          Sequence(Upload), FrameCount(Upload), Upload.SourceWord());
    }
    ReleaseInFlightUpload();
    if (Owner.IsCaptureRunning())
    {
        if (Owner.SlowNetwork.bSlowNetworkMode)
        {
            Owner.SetSdkStatus(EQuorvexInternalState::SlowNetwork, "upload-complete-slow-network");
        }
        else
        {
            Owner.SetSdkStatus(EQuorvexInternalState::Capturing, "upload-complete");
        }
    }
    if (Result.bSuccess && Upload.IsPending() && Owner.IsCaptureRunning())
    {
        // The backlog drains one batch after another, without waiting for the send tick.
        AsyncTask(ENamedThreads::GameThread,
                  [WeakThis = Lifetime.MakeWeak(this)]
                  {
                      if (FQuorvexUploadOrchestrator* Self = WeakThis.Get())
                      {
                          Self->SendDataPayload(false, true);
                      }
                  });
    }
}

void FQuorvexUploadOrchestrator::KeepFailedBatch(const FQuorvexBatchUpload& Upload,
                                                 const FQuorvexHttpResult& Result, bool bRefusal)
{
    if (bRefusal)
    {
        // Counted by the batch's detach order, which its pending file's name keeps.
        int32& Refusals = RefusalsByBatch[Upload.Batch->DetachOrder];
        if (++Refusals >= MaxRefusalsPerBatch)
        {
            const int32 Count = Refusals;
            RefusalsByBatch.erase(Upload.Batch->DetachOrder);
            DropRefusedBatch(Upload, Count, Result.StatusCode);
            return;
        }
    }
    // One line either way; for a live batch, once its save on the file lane has run.
    auto Report = [Sequence = Sequence(Upload), Frames = FrameCount(Upload),
                   Source = Upload.SourceWord(), Status = Result.StatusCode,
                   Error = FQuorvexApiClient::RedactForLog(Result.Error)](const char* Saved)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: Event upload failed seq=%lld frames=%d source=%s "
                    "savedFallback=%s status=%d error=%s",
                    Sequence, Frames, Source, Saved, Status, Error.c_str());
    };
    if (Upload.IsPending())
    {
        Report("retained");
        return;
    }
    // The upload ends here: its batch itself is what waits on disk.
    SaveAsPendingBatchLater(Upload.Batch, [Report = std::move(Report)](bool bSaved)
                            { Report(bSaved ? "true" : "false"); });
}

void FQuorvexUploadOrchestrator::DropRefusedBatch(const FQuorvexBatchUpload& Upload, int32 Refusals,
                                                  int32 Status)
{
    DeleteBatchFilesLater(Upload);
    const int32 Frames = FrameCount(Upload);
    if (Upload.Batch->Recovery)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: discarded %d frame(s) of interrupted session %s: its batch "
                    "seq=%lld was refused %d times (last status=%d)",
                    Frames, Upload.Batch->SessionId.c_str(), Sequence(Upload), Refusals, Status);
        Owner.OnRecoveredBatchFinished(Upload, false, 0, Frames);
    }
    else
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: discarded %d frame(s) of batch seq=%lld: refused %d times "
                    "(last status=%d); it will not be sent again.",
                    Frames, Sequence(Upload), Refusals, Status);
        Owner.NoteFramesDropped("refused", Frames);
        Owner.JournalBatchFinished(*Upload.Batch, false);
    }
    if (++RefusedBatchesInARow < MaxRefusedBatchesInARow)
    {
        ++SettledUploads; // a stop's drain goes on with the batches behind it
    }
    else if (Owner.IsCaptureRunning())
    {
        // Not one object but the store: every batch would go the same way.
        QUORVEX_LOG(Error, "QuorvexSDK: The store refused %d batches in a row; stopping capture.",
                    RefusedBatchesInARow);
        Owner.StopCaptureInternal("EventZipClientError");
    }
}
