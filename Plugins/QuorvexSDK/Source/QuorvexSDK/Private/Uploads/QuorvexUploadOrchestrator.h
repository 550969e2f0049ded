// Batch uploads: at every send tick and at the final flush it decides which batch
// goes out (the oldest pending batch on disk first, else the live one), keeps at most
// one batch upload in flight (parking the live batch on disk behind a busy one), and
// drives one upload from archive to completion: the archive built on a worker,
// credentials renewed before they expire and refreshed when the store rejects them,
// the session rolled over when the store's backend says it is gone, and a failed live
// batch saved to disk for a later try. It also runs the upload half of a stop flush:
// the wait for the upload in flight, the final flush that drains what is left, and
// the end-session request once its last upload is over.
//
// Threads: the game thread, except the archive build and the body preparation,
// which run on background workers and touch only the batch, the offline store and
// files, and the file work (a pending batch's save, read and delete, a sent batch's
// frames), which runs on the offline store's file lane so the game thread never waits
// on the disk. What a worker hands back is posted to the game thread holding a weak
// reference to the orchestrator, and every continuation checks the session
// generation its upload was dispatched under: that is the only staleness rule.
#pragma once

#include "CoreTypes.h"
#include "WeakObjectPtr.h"

#include <functional>
#include <map>
#include <memory>

class UQuorvexSubsystem;
class FHttpManager;
struct FQuorvexDetachedBatchData;
struct FQuorvexHttpResult;
struct FQuorvexPreparedUpload;
struct FQuorvexSessionData;
struct FQuorvexUploadTarget;

// One batch upload, from dispatch to completion.
struct FQuorvexBatchUpload
{
    std::shared_ptr<FQuorvexDetachedBatchData> Batch;
    FString ZipPath;             // the archive, once built
    int32 ArchivedFrames = 0;    // frames the archive holds, once built
    FString PendingBatchPath;    // the pending batch file it came from; empty for the live batch
    bool bAfterRollover = false; // re-sent under the session that replaced an inactive one
    // A store refusal that said nothing more has had its one credential refresh.
    bool bRefreshedForRejection = false;
    int32 Generation = 0; // the session generation it was dispatched under

    bool IsPending() const { return !PendingBatchPath.empty(); }
    const char* SourceWord() const { return IsPending() ? "pending" : "live"; }
};

class FQuorvexUploadOrchestrator
{
public:
    explicit FQuorvexUploadOrchestrator(UQuorvexSubsystem& InOwner);
    FQuorvexUploadOrchestrator(const FQuorvexUploadOrchestrator&) = delete;
    FQuorvexUploadOrchestrator& operator=(const FQuorvexUploadOrchestrator&) = delete;

    // ---- Sending ----

    // One send decision: the send tick (false, false), the final flush (true, false),
    // the continuation after a successful pending upload (false, true).
    void SendDataPayload(bool bFinalFlush, bool bDrainOnly);
    // Takes the in-flight slot and builds the archive (on a worker; inline at teardown).
    void UploadBatchAsync(FQuorvexBatchUpload Upload);
    // Hands a built archive to the object store, renewing credentials first when they
    // are about to expire. Game thread.
    void UploadZipWithRefreshRetry(FQuorvexBatchUpload Upload, bool bCredentialsJustRefreshed);
    // Gives the in-flight slot back; never drives the count below zero.
    void ReleaseInFlightUpload();
    int32 GetInFlightUploadCount() const { return InFlightUploadCount; }
    // Frames of the current session's batch being sent to the store right now (not an
    // interrupted session's): if capture stops now they may still land.
    int32 GetFramesOnTheWire() const;

    // ---- Cancellation and session boundaries ----

    // Disowns every upload so far and cancels the client's cancelable requests; with
    // bLetUploadFinish the batch on its way to the store goes on to its own end.
    void CancelEventUploads(bool bLetUploadFinish = false);
    // A fresh start: the refresh budget and the refusal counts of the last session go.
    void ResetForSessionStart();
    // A rolled-over session starts with the whole refresh budget.
    void ResetRefreshAttempts() { UploadUrlRefreshAttempts = 0; }

    // ---- Stop flush ----

    // A stop was taken: the final flush waits for the upload in flight.
    void BeginStopFlush();
    bool IsStopFlushing() const { return Phase != EStopFlushPhase::None; }
    // One frame of the stop flush: waits for the upload in flight, then sends what is
    // left one batch at a time, oldest first, while uploads succeed; then ends the
    // session and waits for the file work its uploads left. The whole flush has
    // StopFlushUploadWaitTimeoutSeconds of game time: then what is in flight is canceled and what
    // is left discarded (logged). True once the flush is over.
    bool TickStopFlush(float DeltaTime);
    // Teardown: sends the final batch on this thread (trimmed) when it has not gone out
    // yet, flushes HTTP so that it completes now, and ends the flush.
    void FinishStopFlushInline(FHttpManager& Http);
    // True while teardown sends the final batch on the calling thread.
    bool IsFinalFlushInline() const { return bFinalFlushInline; }

private:
    friend class FQuorvexSubsystemTestPeer;

    enum class EStopFlushPhase : uint8
    {
        None,              // no stop is being flushed
        WaitingForUploads, // a stop was taken; the final flush waits for the upload in flight
        Draining,          // the final flush sends what is left, one batch at a time
    };

    // Send decisions. A pending batch is read on the file lane; the slot is taken at once.
    bool DispatchPendingBatch();
    // A pending batch read on the file lane is back (null when none was readable).
    void OnPendingBatchRead(int32 Generation, std::shared_ptr<FQuorvexDetachedBatchData> Batch,
                            const FString& Path);
    void StartPendingUpload(int32 Generation, std::shared_ptr<FQuorvexDetachedBatchData> Batch,
                            const FString& Path);
    bool DispatchLiveBatch();
    // Detaches the live batch and queues its save as a pending batch file behind what is
    // queued; false when there is no live batch.
    bool ParkLiveBatch(long long& OutSequence, int32& OutFrames);
    // The offline store's total, for the logs.
    long long BufferedBytes() const;
    // Sends the next batch of the final flush; false when there was nothing to send.
    bool DispatchFinalFlush();
    // The last step of a stop flush: the session's end, unless it went out already.
    void EndSessionOnce();
    // Teardown: runs the uploads in flight to their end on this thread, within a bound.
    void WaitForUploadsInline(FHttpManager& Http);
    // Saves a batch as a pending file under the storage limit, on the file lane; OnSaved
    // runs there with the outcome.
    void SaveAsPendingBatchLater(std::shared_ptr<FQuorvexDetachedBatchData> Batch,
                                 std::function<void(bool bSaved)> OnSaved);
    // Takes the in-flight slot for the current session; returns its generation.
    int32 TakeUploadSlot();

    // The upload's stages, each on the game thread but the archive build.
    void BuildArchiveAsync(FQuorvexBatchUpload Upload);
    void OnArchiveBuilt(FQuorvexBatchUpload Upload);
    // Why fresh credentials are asked for, which decides what a failed refresh means.
    enum class EFreshCredentials : uint8
    {
        Renewal,    // before expiry: the old credentials are tried all the same
        Rejection,  // the store refused them: capture stops
        NextObject, // they named one object, now spent: the batch waits for a later send
    };
    // Asks the backend for fresh credentials, then sends the archive with them.
    void RequestFreshCredentials(FQuorvexBatchUpload Upload, EFreshCredentials Why);
    void PrepareAndSend(FQuorvexBatchUpload Upload, const FQuorvexUploadTarget& Target);
    void SendPrepared(FQuorvexBatchUpload Upload, const FQuorvexUploadTarget& Target,
                      FQuorvexPreparedUpload Prepared);
    void OnUploadComplete(FQuorvexBatchUpload Upload, const FQuorvexHttpResult& Result);
    void RefreshCredentialsAndRetry(FQuorvexBatchUpload Upload, int32 Status);
    void RollOverAndResend(FQuorvexBatchUpload Upload);
    // The rollover the upload waited for is over: re-sends under the new session.
    void OnUploadRolledOver(FQuorvexBatchUpload Upload, bool bAdopted);
    // The common end of a success or an ordinary failure. bRefusal: the store (or the
    // archive build) refused this batch, which counts against its attempts.
    void FinishUpload(const FQuorvexBatchUpload& Upload, const FQuorvexHttpResult& Result,
                      bool bRefusal = false);
    // A failed batch waits on disk for a later send, unless this refusal was its last.
    void KeepFailedBatch(const FQuorvexBatchUpload& Upload, const FQuorvexHttpResult& Result,
                         bool bRefusal);
    // Deletes a batch the store refused MaxRefusalsPerBatch times, with its frames, and
    // says how many frames went; several in a row stop capture.
    void DropRefusedBatch(const FQuorvexBatchUpload& Upload, int32 Refusals, int32 Status);
    // Leaves a busy store alone for as long as it asked.
    void NoteStoreBusy(const FQuorvexHttpResult& Result);
    // An upload that ends without reaching the common path (disowned, or capture stopped
    // because of it): its archive goes and its slot is given back.
    void AbandonUpload(const FQuorvexBatchUpload& Upload);
    bool IsCurrent(const FQuorvexBatchUpload& Upload) const;
    // A batch of another session goes out under the current one, numbered by it: its old
    // number would name the same object as a later batch of the current session.
    void MoveToCurrentSession(FQuorvexDetachedBatchData& Batch);
    // An upload whose session stopped while it was on the network: the stopped recording
    // counts its frames uploaded if the store took them, else dropped.
    void SettleAfterStop(const FQuorvexBatchUpload& Upload, const FQuorvexHttpResult& Result);
    // File work of a finished upload, queued on the file lane.
    void DeleteArchive(const FQuorvexBatchUpload& Upload);
    void DeleteBatchFilesLater(const FQuorvexBatchUpload& Upload);

    UQuorvexSubsystem& Owner;

    // ---- Uploads in flight (game thread) ----
    int32 InFlightUploadCount = 0;
    // The session generation of the upload that took the slot last.
    int32 SlotGeneration = 0;
    // The slot went to an interrupted session's batch: it says nothing of this session's
    // network, so a send tick that finds it busy is no slow observation.
    bool bSlotHeldForRecovery = false;
    // Frames of the batch the slot's upload is sending (0 until its request goes out).
    int32 SlotFramesOnTheWire = 0;
    // Credential refreshes spent on rejected uploads; 0 after a success or a rollover.
    int32 UploadUrlRefreshAttempts = 0;
    // Uploads whose batch is done with, ever: taken by the store, or dropped after its
    // last refusal (the way is clear for the next, unless the store refused three in a
    // row). The drain of a stop flush goes on only while each of its uploads adds one.
    int64 SettledUploads = 0;

    // ---- Refused batches and a busy store (game thread) ----
    static constexpr int32 MaxRefusalsPerBatch = 3;
    static constexpr int32 MaxRefusedBatchesInARow = 3;
    // Refusals so far of each batch, by detach order (which its pending file's name
    // keeps); an entry goes when its batch is sent or dropped.
    std::map<int64, int32> RefusalsByBatch;
    // Batches dropped as refused since the store last took one.
    int32 RefusedBatchesInARow = 0;
    // FPlatformTime::Seconds() before which no upload is sent to a busy store.
    double StoreBusyUntilSeconds = 0.0;
    // A single-object upload URL that a batch was sent to: never a second one.
    FString SpentSingleObjectUrl;

    // ---- Stop flush (game thread) ----
    EStopFlushPhase Phase = EStopFlushPhase::None;
    // Game time the flush has run; it ends once StopFlushUploadWaitTimeoutSeconds is spent.
    float FlushSeconds = 0.f;
    // The budget ran out with uploads in flight, and they were canceled.
    bool bFlushCanceled = false;
    int64 SettledAtLastDrainDispatch = 0;
    // Teardown sends the final batch on this thread, trimmed to fit its budget.
    bool bFinalFlushInline = false;

    // Posted work holds weak references made from this token; declared last so it
    // expires first.
    FLifetimeToken Lifetime;
};
