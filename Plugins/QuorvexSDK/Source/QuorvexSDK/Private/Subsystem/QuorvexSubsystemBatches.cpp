// Batches: detaching what was gathered since the last batch, building its archive,
// and trimming it when teardown must send it inline.
#include "QuorvexSubsystem.h"

#include "DateTime.h"
#include "Files.h"
#include "Guid.h"
#include "QuorvexApiClient.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexInputTracker.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexStoredZipWriter.h"
#include "QuorvexUploadOrchestrator.h"
#include "StringUtils.h"

namespace
{
// Copies each char of Text as one byte, so the archive entry holds the string's bytes unchanged.
std::vector<uint8> Utf8Bytes(const FString& Text)
{
    return std::vector<uint8>(Text.begin(), Text.end());
}

// "<session>_<20-digit sequence>_<timestamp>_<GUID>.zip"
FString BatchArchiveName(const FQuorvexDetachedBatchData& Batch)
{
    // An empty session id falls back to "session", so the name never begins with a bare
    // underscore.
    const FString Session =
        FPaths::MakeValidFileName(Batch.SessionId.empty() ? FString("session") : Batch.SessionId);
    // The sequence is zero-padded to 20 digits, so names within one session sort as text in
    // sequence order: sequence 42 becomes "00000000000000000042". The fresh GUID keeps two batches
    // with equal sequence and timestamp from sharing a path.
    return FStringUtils::Printf("%s_%020lld_%lld_%s.zip", Session.c_str(),
                                static_cast<long long>(Batch.SequenceNumber),
                                static_cast<long long>(Batch.Timestamp),
                                FGuid::NewGuid().ToString(EGuidFormats::Digits).c_str());
}
} // namespace

// Takes everything gathered so far: the tracker's flushed gestures plus the gestures and
// screenshots queued in LiveBatch, leaving both empty. Returns false, with Out and the sequence
// counter untouched, when nothing was gathered.
bool UQuorvexSubsystem::TryDetachCurrentBatch(FQuorvexDetachedBatchData& Out)
{
    FQuorvexGestures Gestures{InputTracker->FlushTaps(),
                              InputTracker->FlushSwipes(),
                              InputTracker->FlushLongPresses(),
                              InputTracker->FlushKeyEvents(),
                              InputTracker->FlushMouseButtonEvents(),
                              InputTracker->FlushScrollEvents()};
    // Exchanging LiveBatch's gestures for an empty set keeps them from being sent again in the
    // next batch.
    Gestures.Append(std::exchange(LiveBatch.Gestures, {}));
    std::vector<FQuorvexScreenshotRecord> Records = std::exchange(LiveBatch.Screenshots, {});
    // Returning here, before a sequence number or batch order is taken, means sequences advance
    // only for batches that exist.
    if (Gestures.IsEmpty() && Records.empty())
    {
        return false;
    }
    // Reset so no field from an earlier use of Out survives.
    Out = FQuorvexDetachedBatchData();
    Out.SessionId = Session ? Session->SessionId : FString();
    Out.Timestamp = NowMs();
    // Post-increment: this batch takes the current value and the next batch gets the one after.
    Out.SequenceNumber = SessionContext.NextBatchSequence++;
    Out.DetachOrder = OfflineStore->TakeBatchOrder();
    Out.InGameId = SessionContext.InGameId;
    Out.DeveloperPayload = SessionContext.DeveloperPayload;
    Out.Taps = std::move(Gestures.Taps);
    Out.Swipes = std::move(Gestures.Swipes);
    Out.LongPresses = std::move(Gestures.LongPresses);
    Out.KeyEvents = std::move(Gestures.KeyEvents);
    Out.MouseButtons = std::move(Gestures.MouseButtons);
    Out.Scrolls = std::move(Gestures.Scrolls);
    Out.Metadata = BuildMetadataSnapshot();
    Out.ScreenshotRecords = std::move(Records);
    // Without a session, the batch records the defaults "Screenshots" and "Jpeg".
    Out.CaptureMode = Session ? Session->CaptureConfig.CaptureMode : FString("Screenshots");
    Out.ImageFormat = Session ? Session->CaptureConfig.ImageFormat : FString("Jpeg");
    // The batch is journaled only once every field is filled in.
    JournalBatch(Out);
    return true;
}

// Writes the batch's frames plus events.json and manifest.json as one zip under the media archive
// directory. OutFrames lists only the frames that made it in. Returns false with OutZipPath
// cleared when the write fails for a reason not tied to one kept file.
bool UQuorvexSubsystem::BuildBatchZip(const FQuorvexDetachedBatchData& Batch,
                                      FQuorvexOfflineStore& Store,
                                      std::vector<FQuorvexMediaFrame>& OutFrames,
                                      FString& OutZipPath, int64& OutZipSize)
{
    std::vector<FQuorvexScreenshotAttachment> Candidates =
        FQuorvexOfflineStore::BuildScreenshotAttachments(Batch.ScreenshotRecords);
    std::vector<FQuorvexBufferedFile> Unreadable;
    int32 UnreadableCount = 0;
    // Counts every frame it drops, but queues a frame for purge only when its RecordIndex points
    // at a real record, paired with that record's ByteSize.
    const auto LeaveOut = [&](const FQuorvexScreenshotAttachment& Attachment)
    {
        ++UnreadableCount;
        const int32 Index = Attachment.RecordIndex;
        if (Index >= 0 && Index < static_cast<int32>(Batch.ScreenshotRecords.size()))
        {
            Unreadable.emplace_back(Attachment.FilePath, Batch.ScreenshotRecords[Index].ByteSize);
        }
    };
    OutZipPath =
        FPaths::Combine(FQuorvexOfflineStore::GetMediaArchiveDirectory(), BatchArchiveName(Batch));
    // A frame whose file cannot give all its bytes is left out of the archive and of both
    // documents, whether that shows when it is added or only while the archive is
    // written (the file shrank or failed to read in between). The writer refuses to pad
    // such a frame, so the archive is written again without it: no frame ships with
    // zeros for bytes, the others still go, and the frame is counted and purged below
    // like any unreadable one. Each pass leaves out one more frame, so this ends.
    while (true)
    {
        FQuorvexStoredZipWriter Zip;
        std::vector<FQuorvexScreenshotAttachment> Kept;
        for (FQuorvexScreenshotAttachment& Attachment : Candidates)
        {
            // Attachments with a path are read from disk by the writer; those without one carry
            // their bytes in memory.
            if (!Attachment.FilePath.empty())
            {
                if (!Zip.AddFile(Attachment.EntryName, Attachment.FilePath))
                {
                    LeaveOut(Attachment);
                    continue;
                }
            }
            else
            {
                Zip.AddBytes(Attachment.EntryName, Attachment.Bytes);
            }
            // Kept holds, in their original order, only the attachments added on this pass, and it
            // is what both documents describe.
            Kept.push_back(std::move(Attachment));
        }
        // Frames are rebuilt on every pass, so the documents never list a frame dropped on an
        // earlier pass.
        OutFrames = FQuorvexOfflineStore::BuildFramesForAttachments(Batch.ScreenshotRecords, Kept);
        // Inserted at the front, manifest first, so events.json ends up first.
        Zip.InsertBytesAtFront("manifest.json",
                               Utf8Bytes(FQuorvexApiClient::BuildManifestJson(Batch, OutFrames)));
        Zip.InsertBytesAtFront("events.json",
                               Utf8Bytes(FQuorvexApiClient::BuildEventJson(Batch, OutFrames)));
        FString Damaged;
        // A negative size means the write failed; Damaged then names the file that could not give
        // all its bytes, if there was one.
        OutZipSize = Zip.WriteToFile(OutZipPath, &Damaged);
        size_t DamagedIndex = Kept.size();
        for (size_t Index = 0; Index < Kept.size() && !Damaged.empty(); ++Index)
        {
            if (Kept[Index].FilePath == Damaged)
            {
                DamagedIndex = Index;
                break;
            }
        }
        // Stops on success, or on a failure that names no kept file, since retrying could not
        // change that. For example, an empty Damaged leaves DamagedIndex equal to Kept.size().
        if (OutZipSize >= 0 || DamagedIndex == Kept.size())
        {
            break;
        }
        LeaveOut(Kept[DamagedIndex]);
        Kept.erase(Kept.begin() + static_cast<std::ptrdiff_t>(DamagedIndex));
        // The next pass starts from the survivors only, so frames already refused by AddFile are
        // not counted twice.
        Candidates = std::move(Kept);
    }
    if (UnreadableCount > 0)
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: batch zip: %d frame(s) were unreadable and left out (and out of "
                    "events.json). seq=%lld",
                    UnreadableCount, static_cast<long long>(Batch.SequenceNumber));
    }
    // The purge runs even when the final write failed.
    if (!Unreadable.empty())
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: purging %d unreadable buffered screenshot(s) after building the "
                    "upload archive. firstPath=%s",
                    static_cast<int32>(Unreadable.size()), Unreadable.front().first.c_str());
        Store.PurgeUnreadableBufferedScreenshots(Unreadable);
    }
    if (OutZipSize < 0)
    {
        // Cleared so the caller never holds a path to an archive that failed to write.
        OutZipPath.clear();
        return false;
    }
    return true;
}

// Acts only when the final flush runs inline and there are more than
// MaxFramesInSynchronousFinalFlush records. It keeps the first that many and deletes the buffered
// files of the rest. With a limit of 10 and 25 records, records 0 to 9 stay and 15 are dropped.
void UQuorvexSubsystem::TrimBatchForSynchronousFlush(FQuorvexDetachedBatchData& Batch)
{
    const int32 Count = static_cast<int32>(Batch.ScreenshotRecords.size());
    if (!Uploads->IsFinalFlushInline() || Count <= MaxFramesInSynchronousFinalFlush)
    {
        return;
    }
    // The tail is copied out before the resize discards it, so its files can still be deleted.
    std::vector<FQuorvexScreenshotRecord> Dropped(Batch.ScreenshotRecords.begin() +
                                                      MaxFramesInSynchronousFinalFlush,
                                                  Batch.ScreenshotRecords.end());
    Batch.ScreenshotRecords.resize(MaxFramesInSynchronousFinalFlush);
    QUORVEX_LOG(Warning,
                "QuorvexSDK: Final flush is inline at teardown; dropping %d of %d frame(s) to "
                "stay inside the OS shutdown budget. seq=%lld",
                static_cast<int32>(Dropped.size()), Count,
                static_cast<long long>(Batch.SequenceNumber));
    // The count passed on is what the delete call reports, not the size of Dropped.
    NoteFramesDropped("teardown", OfflineStore->DeleteBufferedScreenshotFiles(Dropped));
}
