// What the SDK keeps on disk between capture and upload: one JPEG file per captured
// screenshot, one JSON file per batch not uploaded yet (the pending batch file), and
// the byte accounting that enforces the storage limit over those files and over the
// upload archives in the media folder.
//
// Layout under FPaths::ProjectSavedDir()/QuorvexSDK:
//   PendingEventBatches/batch_<seq, 20 digits>_<guid, 32 lowercase hex>.json
//   BufferedScreenshots/frame_<store-wide seq, 20 digits>.jpg
//   MediaZips/*.zip (batch archives) and multipart_*.bin (upload bodies)
//
// Threads: every method may be called from any thread. One recursive lock guards
// the counters and flags; screenshot writes and screenshot deletes run outside it,
// pending-batch file work runs inside it. Callbacks run with the lock released. The
// static helpers touch no state. The game thread hands its file work to the store's
// file lane (QuorvexFileLane.h), which runs it on a worker in the order it was posted.
//
// This folder also holds what a batch is on disk and in the archive: the batch record
// (QuorvexDetachedBatchData.h), its JSON shared by the pending file and the uploaded
// document (QuorvexBatchJson.h), and the stored ZIP writer with its CRC-32, which
// run on the upload worker that builds an archive.
#pragma once

#include "CoreTypes.h"
#include "DateTime.h"
#include "QuorvexFileLane.h"
#include "QuorvexModels.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

class FJsonObject;
struct FQuorvexDetachedBatchData;

// One captured screenshot. The image lives in exactly one place, looked at in this
// order wherever it is read: JpegBytes when non-empty, else Base64Jpeg when
// non-empty, else the file at FilePath when non-empty.
struct FQuorvexScreenshotRecord
{
    int64 Timestamp = 0; // capture time, ms since the Unix epoch
    int32 CaptureDurationMs = 0;
    int32 MainThreadCaptureMs = 0; // the part of the capture spent on the game thread
    std::vector<uint8> JpegBytes;  // empty once the JPEG lives in a file
    FString Base64Jpeg;            // only filled from a pending batch file that carried it
    int32 Width = 0;
    int32 Height = 0;
    FString FilePath; // full path of the JPEG file; empty when not on disk
    int64 ByteSize = 0;
    // Monotonic ms since the session started, at capture: orders frames even when the
    // wall clock is set back. Unset when unknown (a pending file of an older version).
    // Set by the screenshot step's worker before the record goes to the game thread.
    std::optional<int64> SessionTimeMs = std::nullopt;
    // The regions masked as private, in the frame's pixels (set like SessionTimeMs).
    std::vector<FQuorvexPrivateRect> PrivateRegions = {};
};

// One screenshot prepared to become a ZIP entry: in-memory bytes or a file.
struct FQuorvexScreenshotAttachment
{
    FString AttachmentId; // "frame_<record index>"
    FString EntryName;    // "frames/<AttachmentId>.jpeg"
    int32 RecordIndex = -1;
    std::vector<uint8> Bytes; // the JPEG, when it is in memory
    FString FilePath;         // the JPEG file, when on disk (Bytes is then empty)
};

// A buffered screenshot file and the bytes the store accounts for it.
using FQuorvexBufferedFile = std::pair<FString, int64>;

class FQuorvexOfflineStore
{
public:
    using FStoreCallback = std::function<void()>;

    FQuorvexOfflineStore() = default;
    FQuorvexOfflineStore(const FQuorvexOfflineStore&) = delete;
    FQuorvexOfflineStore& operator=(const FQuorvexOfflineStore&) = delete;

    // ---- Screenshots ----

    // Stores a JPEG as the next "frame_" file. Reserves its bytes under the lock
    // (re-measuring the folder before dropping over the limit) and writes outside
    // it. Unset when the JPEG is empty, dropped (OnLimitDrop runs) or the write
    // failed (OnWriteFailure runs). A total landing exactly on the limit is admitted.
    // OnReserved, when given, sees the record once its file is named and before a byte
    // of it is written (the session journal notes it there, so that no whole frame file
    // is ever unknown to it).
    std::optional<FQuorvexScreenshotRecord> CreateScreenshotRecord(
        int64 Timestamp, int32 CaptureDurationMs, int32 MainThreadCaptureMs, int32 Width,
        int32 Height, std::span<const uint8> Jpeg, bool bEnforceLimit, int64 LimitBytes,
        const FStoreCallback& OnLimitDrop, const FStoreCallback& OnWriteFailure,
        const std::function<void(const FQuorvexScreenshotRecord&)>& OnReserved = nullptr);
    // Releases the record's bytes and deletes its file (when it has one); true when
    // this call deleted a file.
    bool DeleteBufferedScreenshotFile(const FQuorvexScreenshotRecord& Record);
    // The same for each record; returns how many files this call deleted.
    int32 DeleteBufferedScreenshotFiles(const std::vector<FQuorvexScreenshotRecord>& Records);
    // The records' frames are accounted for (sent, or counted as dropped) and their
    // files are queued for deletion: a sweep meanwhile deletes them without counting
    // them. DeleteBufferedScreenshotFiles forgets them again.
    void MarkScreenshotFilesLeaving(const std::vector<FQuorvexScreenshotRecord>& Records);
    // Deletes every "frame_*.jpg" and zeroes the screenshot bytes; returns how many
    // went, not counting files marked as leaving. Screenshots being written at that
    // moment are left alone and stay counted.
    int32 DeleteAllBufferedScreenshotFiles();
    // The same for the files numbered up to LastSequence only (later ones belong to a
    // later session), releasing each file's bytes as it goes; for a worker.
    int32 DeleteBufferedScreenshotFilesUpTo(int64 LastSequence);
    // Releases each file's bytes, then deletes it; a file that will not go is
    // warned about and its bytes stay released.
    void PurgeUnreadableBufferedScreenshots(const std::vector<FQuorvexBufferedFile>& Files);

    // ---- Pending batches ----

    // Writes the batch as a pending batch file. In-memory JPEGs are spilled to
    // "frame_" files first and the records point at them afterwards. UsedBytes is the
    // store total the caller measured, if any: the store re-measures under its lock and
    // takes the larger. On any failure every
    // file this call created is deleted and the records are as they were. OutPath,
    // when given, names the file written.
    bool SavePendingEventBatch(FQuorvexDetachedBatchData& Batch, bool bEnforceLimit,
                               int64 LimitBytes, int64 UsedBytes, const FStoreCallback& OnLimitDrop,
                               FString* OutPath = nullptr);
    // Reads the oldest readable pending batch (an interrupted session's first, then the
    // lowest detach order, which its file name carries) into Batch (the file stays on
    // disk; OutPath names it). Files that cannot be read or parsed are deleted on the way.
    bool TryLoadPendingEventBatch(FQuorvexDetachedBatchData& Batch, FString& OutPath);
    // Reads the text of a pending batch file; false when it is no JSON object.
    static bool ParsePendingBatchText(const FString& Text, FQuorvexDetachedBatchData& Batch);
    // True when a pending batch file is on disk or a save of one is queued on the lane,
    // or an interrupted session's batch waits in a recovery folder.
    bool HasPendingBatches();
    // A session journal grew by Bytes (counted against the limit until re-measured).
    void AddJournalBytes(int64 Bytes);
    // Counts the batch files waiting in the recovery folders again (after an adoption).
    void RecountRecoveredBatches();
    int32 GetRecoveredBatchCount();
    // A pending-batch save handed to the file lane counts as pending from Begin until
    // its End (whatever the save found), so that a send decision taken meanwhile loads
    // it: the load is queued behind the save.
    void BeginQueuedPendingSave();
    void EndQueuedPendingSave();
    // The next store-wide detach order (see FQuorvexDetachedBatchData::DetachOrder).
    int64 TakeBatchOrder();
    // Pending batch files saved through this store and not deleted since.
    int32 GetPendingBatchCount();
    void DeletePendingEventBatchFile(const FString& Path);
    void DeleteAllPendingEventBatchFiles();
    // Counts no pending batch from now on, touching no file: their files go with a
    // DeleteAllPendingEventBatchFiles queued on the file lane.
    void ForgetPendingBatches();
    // Pending batch files saved from now on belong to the session that is starting,
    // so a reclamation of an earlier run's files dispatched now must spare them.
    void MarkPendingBatchReclamation();
    // True when the pending batch file FileName (no folder) was saved since the mark.
    bool WasPendingBatchSavedSinceMark(const FString& FileName);

    // ---- Pending batch file format ----

    // The batch as a pending batch file's text (compact JSON).
    static FString SerializePendingBatch(const FQuorvexDetachedBatchData& Batch);
    // One "frameRecords" object of the pending batch file, and back.
    static std::shared_ptr<FJsonObject> FrameRecordToJson(const FQuorvexScreenshotRecord& Record);
    static FQuorvexScreenshotRecord FrameRecordFromJson(const FJsonObject& Object);
    // Reads a pending batch file's object into Batch; frame files are rebased as below.
    static void ReadPendingBatch(const FJsonObject& Object, FQuorvexDetachedBatchData& Batch);
    // Drops frame records whose file is not one of our frame files; rebases the rest.
    static void KeepOnlyOwnScreenshotFiles(std::vector<FQuorvexScreenshotRecord>& Records);

    // ---- Accounting ----

    // Pending batches + buffered screenshots + media archives (re-measured), in bytes.
    int64 GetTotalBufferedStorageBytes();
    // The same from the counters alone, touching no file: for log lines.
    int64 GetKnownBufferedStorageBytes();
    // Marks the store initialised with zero counters (screenshots being written stay
    // counted), so a fresh start never rescans. The screenshot sequence carries on.
    void ForgetBufferedState();
    // The highest screenshot sequence number used or found on disk so far.
    int64 GetLastScreenshotSequence();

    // ---- Batch assembly (no state) ----

    // One attachment per record that has an image, ids following record indices: a
    // record without an image (or with undecodable Base64) leaves a gap.
    static std::vector<FQuorvexScreenshotAttachment>
    BuildScreenshotAttachments(const std::vector<FQuorvexScreenshotRecord>& Records);
    // One frame per record, in order.
    static std::vector<FQuorvexMediaFrame>
    BuildScreenshotFrames(const std::vector<FQuorvexScreenshotRecord>& Records);
    // One frame per attachment whose RecordIndex lies inside Records, in attachment order.
    static std::vector<FQuorvexMediaFrame>
    BuildFramesForAttachments(const std::vector<FQuorvexScreenshotRecord>& Records,
                              const std::vector<FQuorvexScreenshotAttachment>& Attachments);
    // "frame_<Index>"; the record does not influence it.
    static FString BuildFrameAttachmentId(const FQuorvexScreenshotRecord& Record, int32 Index);

    // ---- Where file work runs ----

    // The lane that runs the store's file work off the game thread, in order.
    const std::shared_ptr<FQuorvexFileLane>& GetFileLane() const { return FileLane; }

    // ---- Disk layout (paths only; nothing is created) ----

    static FString GetPendingEventBatchDirectory();
    static FString GetBufferedScreenshotDirectory();
    static FString GetMediaArchiveDirectory();
    // Deletes every "*.zip" and "multipart_*.bin" in Directory last written before
    // OlderThan (all of them when unset); logs what went.
    static void SweepStrandedUploadArtifacts(const FString& Directory,
                                             std::optional<FDateTime> OlderThan = {});
    // Accepts "frame_<decimal digits>.jpg" (suffix case-blind) within the int64 range.
    static bool TryParseScreenshotFileSequence(std::string_view FileName, int64& OutSequence);
    // Sum of the sizes of the files matching Wildcard; 0 when Directory is missing.
    static int64 GetDiskUsage(const FString& Directory, const FString& Wildcard);
    // The highest sequence number among the "frame_" files on disk; 0 when none.
    static int64 FindHighestScreenshotSequence();

private:
    // A record whose in-memory JPEG a save moved to disk, kept until the save ends
    // so a failure can delete the file and give the record its bytes back.
    struct FSpilledFrame
    {
        size_t RecordIndex = 0;
        std::vector<uint8> Bytes; // the JPEG the record held in memory
        FString PreviousFilePath;
        int64 PreviousByteSize = 0;
        bool bCreatedFile = false; // false: the record already had its file
    };

    void EnsureStateInitializedLocked();
    void DiscardPendingBatchesOfEarlierRunLocked();
    void CountBufferedScreenshotsLocked();
    // Creates the screenshot folder once; retried on the next call when it failed.
    void EnsureScreenshotDirectoryLocked();
    FString NextScreenshotPathLocked();
    // Re-measures the screenshot folder when the cached count has drifted.
    void ReconcileScreenshotBytesLocked();
    // The save itself; bOutLimitDropped tells the caller to run its limit callback.
    bool SavePendingEventBatchLocked(FQuorvexDetachedBatchData& Batch, bool bEnforceLimit,
                                     int64 LimitBytes, int64 UsedBytes, bool& bOutLimitDropped,
                                     FString* OutPath);
    bool EnsureScreenshotFiles(std::vector<FQuorvexScreenshotRecord>& Records,
                               std::vector<FSpilledFrame>& Spilled);
    // Deletes the files Spilled created, releases their bytes, restores the records.
    void UndoSpilledFrames(std::vector<FQuorvexScreenshotRecord>& Records,
                           std::vector<FSpilledFrame>& Spilled);
    // Re-measures the media folder, the journals and the recovery folders.
    void RefreshMediaArchiveBytesLocked();
    bool TryLoadRecoveredBatchLocked(FQuorvexDetachedBatchData& Batch, FString& OutPath);
    int64 GetTotalBufferedStorageBytesLocked() const;
    void SubtractScreenshotBytesLocked(int64 Bytes);
    // Releases the bytes counted for Path, if any, and forgets it.
    void ReleaseScreenshotFileLocked(const FString& Path);
    int64 ScreenshotWriteBytesInFlightLocked() const;
    static int64
    GetPendingBatchScreenshotByteCount(const std::vector<FQuorvexScreenshotRecord>& Records);

    // ---- State, all guarded by Mutex ----

    // Recursive: a load deletes bad files through a locking method while holding it.
    mutable std::recursive_mutex Mutex;
    bool bStateInitialized = false;
    bool bScreenshotDirectoryReady = false;
    bool bHasPendingBatches = false;
    int64 PendingBatchBytes = 0;
    int64 BufferedScreenshotBytes = 0;
    int64 MediaArchiveBytes = 0;
    // The session journals and everything in the recovery folders, as last measured.
    int64 RecoveredBytes = 0;
    int32 RecoveredBatches = 0; // batch files in the recovery folders
    int64 LastScreenshotSequence = 0;
    int64 LastBatchOrder = 0; // the last detach order handed out
    int32 PendingBatchCount = 0;
    int32 QueuedPendingSaves = 0; // saves handed to the lane and not run yet
    // Screenshot files being written outside the lock, with their reserved bytes.
    std::map<FString, int64> ScreenshotWritesInFlight;
    // The files this store wrote whose bytes BufferedScreenshotBytes holds, with those
    // bytes: a delete releases only what is still counted, so a delete queued before
    // the counters were reset never takes a later session's bytes. Bounded by the
    // files on disk: deletes, resets and re-measures forget them.
    std::map<FString, int64> CountedScreenshotFiles;
    // Screenshot files queued for deletion whose frames are already accounted for;
    // bounded by the files on disk, as their deletes forget them.
    std::set<FString> ScreenshotFilesLeaving;
    // Names of the pending batch files saved since the last reclamation mark; bounded
    // by the files on disk, as deletes through the store forget them.
    std::set<FString> PendingBatchesSinceMark;

    // Set at construction, never replaced; the lane has its own lock.
    std::shared_ptr<FQuorvexFileLane> FileLane = std::make_shared<FQuorvexFileLane>();
};
