// The offline store's screenshot files and byte accounting, on real files in a
// fresh saved folder, with the file layer's fault hook breaking writes and deletes
// where they really happen.
#include "OfflineStoreTestSupport.h"

#include "FileFaults.h"
#include "Hashing.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexSubsystemTestBase.h"
#include "Tasks.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace
{
// Fixture with nothing of its own; the tests below use the base's Saved folder, Store, Calls
// counters and Log capture.
class OfflineStoreTest : public FOfflineStoreTestBase
{
};

// Every folder lies under Saved/QuorvexSDK, and none of the three accessors creates it.
TEST_F(OfflineStoreTest, FoldersLieUnderTheSavedFolderAndAreNotCreatedByTheAccessors)
{
    const FString Root = FPaths::Combine(Saved.Path(), "QuorvexSDK");
    EXPECT_EQ(FQuorvexOfflineStore::GetPendingEventBatchDirectory(),
              FPaths::Combine(Root, "PendingEventBatches"));
    EXPECT_EQ(FQuorvexOfflineStore::GetBufferedScreenshotDirectory(),
              FPaths::Combine(Root, "BufferedScreenshots"));
    EXPECT_EQ(FQuorvexOfflineStore::GetMediaArchiveDirectory(), FPaths::Combine(Root, "MediaZips"));
    // Checked after all three accessors ran, so none of them made the root folder on disk.
    EXPECT_FALSE(IFileManager::Get().DirectoryExists(Root));
}

// Parsing is static and touches no disk, so no fixture is needed.
TEST(OfflineStoreNames, ScreenshotFileSequenceParsing)
{
    struct FCase
    {
        const char* Name;
        bool bAccepted;
        int64 Sequence;
    };
    // Accepted names are "frame_" plus decimal digits plus ".jpg". Leading zeros are fine, the
    // extension may be upper case but the prefix may not, and the value must fit int64:
    // 9223372036854775807 is accepted and one more is refused. Signs, spaces, letters, empty
    // digits, other extensions and trailing suffixes are all refused.
    const FCase Cases[] = {
        {"frame_00000000000000000042.jpg", true, 42},
        {"frame_7.JPG", true, 7},
        {"frame_0.jpg", true, 0},
        {"frame_9223372036854775807.jpg", true, INT64_MAX},
        {"frame_9223372036854775808.jpg", false, 0},
        {"frame_99999999999999999999.jpg", false, 0},
        {"frame_.jpg", false, 0},
        {"frame_12a4.jpg", false, 0},
        {"frame_-1.jpg", false, 0},
        {"frame_ 1.jpg", false, 0},
        {"Frame_1.jpg", false, 0},
        {"frame_1.jpeg", false, 0},
        {"frame_1.jpg.tmp", false, 0},
        {"batch_1.jpg", false, 0},
        {"", false, 0},
    };
    for (const FCase& Case : Cases)
    {
        // Seeded with -5 so a parser that reports success without writing the value fails the
        // check below.
        int64 Sequence = -5;
        // Streaming the name makes a failure say which case broke.
        EXPECT_EQ(FQuorvexOfflineStore::TryParseScreenshotFileSequence(Case.Name, Sequence),
                  Case.bAccepted)
            << Case.Name;
        // For refused names the output is not checked, so the parser may leave any value there.
        if (Case.bAccepted)
        {
            EXPECT_EQ(Sequence, Case.Sequence) << Case.Name;
        }
    }
}

TEST_F(OfflineStoreTest, ScreenshotBecomesANumberedFileAndIsCounted)
{
    const FBytes Jpeg = PatternBytes(1234, 9);
    // Enforcement is off with limit 0, so the limit plays no part. The metadata must come back on
    // the record unchanged.
    const std::optional<FQuorvexScreenshotRecord> Record = Store.CreateScreenshotRecord(
        1700000000123, 41, 6, 1280, 720, Jpeg, false, 0, nullptr, nullptr);
    ASSERT_TRUE(Record);
    EXPECT_EQ(Record->Timestamp, 1700000000123);
    EXPECT_EQ(Record->CaptureDurationMs, 41);
    EXPECT_EQ(Record->MainThreadCaptureMs, 6);
    EXPECT_EQ(Record->Width, 1280);
    EXPECT_EQ(Record->Height, 720);
    // The record keeps neither raw nor Base64 bytes. The image lives only in the file, and
    // ByteSize holds its length.
    EXPECT_TRUE(Record->JpegBytes.empty());
    EXPECT_TRUE(Record->Base64Jpeg.empty());
    // In an empty folder the first screenshot takes sequence 1.
    EXPECT_EQ(Record->FilePath, ScreenshotPath(1));
    EXPECT_EQ(Record->ByteSize, 1234);
    EXPECT_EQ(ReadFileBytes(Record->FilePath), Jpeg);

    // A second capture of 100 bytes brings the total to 1234 + 100 = 1334 and takes sequence 2.
    ASSERT_TRUE(Capture(100));
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 1334);
    EXPECT_EQ(Store.GetLastScreenshotSequence(), 2);
    EXPECT_TRUE(IFileManager::Get().FileExists(ScreenshotPath(2)));
}

TEST_F(OfflineStoreTest, EmptyScreenshotIsRefusedWithoutCallbacks)
{
    // A zero-byte image is refused before any limit check or write. Neither callback fires and no
    // sequence number is used up.
    EXPECT_FALSE(Capture(0, true, 0));
    EXPECT_EQ(Calls.LimitDrops, 0);
    EXPECT_EQ(Calls.WriteFailures, 0);
    EXPECT_EQ(Store.GetLastScreenshotSequence(), 0);
}

// With 600 bytes stored and a limit of 1000, a total landing exactly on the limit is
// admitted and one byte more is dropped once the disk was measured again.
TEST_F(OfflineStoreTest, LimitAdmitsUpToTheLimitAndDropsBeyondIt)
{
    struct FCase
    {
        size_t Incoming;
        bool bAdmitted;
    };
    // 600 + 400 = 1000 lands exactly on the limit and is admitted. 600 + 401 = 1001 goes over and
    // is dropped.
    for (const FCase Case : {FCase{400, true}, FCase{401, false}})
    {
        SCOPED_TRACE(Case.Incoming);
        // Each case gets its own saved folder and store, so the first case's files are not counted
        // in the second.
        FTempDir Folder;
        // The saved folder is switched before the store is built, so the store and the folder
        // accessors used below point into the new folder.
        FPaths::SetProjectSavedDir(Folder.Path());
        FQuorvexOfflineStore Fresh;
        FCalls FreshCalls;
        const FBytes First = PatternBytes(600, 1);
        // 600 bytes against a limit of 1000 gives the baseline used by both cases.
        ASSERT_TRUE(
            Fresh.CreateScreenshotRecord(1, 1, 1, 1, 1, First, true, 1000, nullptr, nullptr));
        // Cleared so the log checks below see only the second capture's messages.
        Log.Clear();

        const FBytes Jpeg = PatternBytes(Case.Incoming, 2);
        // The drop callback counts into FreshCalls, not the fixture's Calls.
        const auto Record = Fresh.CreateScreenshotRecord(
            2, 1, 1, 1, 1, Jpeg, true, 1000, [&] { ++FreshCalls.LimitDrops; }, nullptr);
        EXPECT_EQ(Record.has_value(), Case.bAdmitted);
        EXPECT_EQ(FreshCalls.LimitDrops, Case.bAdmitted ? 0 : 1);
        // A dropped screenshot leaves no reservation behind, so the total stays at 600.
        EXPECT_EQ(Fresh.GetTotalBufferedStorageBytes(), Case.bAdmitted ? 1000 : 600);
        EXPECT_EQ(FilesIn(FQuorvexOfflineStore::GetBufferedScreenshotDirectory()).size(),
                  Case.bAdmitted ? 2u : 1u);
        // The expected text carries incomingBytes=401, so only the dropped case can match it.
        EXPECT_EQ(Log.Has(ELogVerbosity::Warning,
                          "QuorvexSDK: OfflineStore: screenshot dropped, storage limit reached "
                          "usedBytes=600 limitBytes=1000 incomingBytes=401"),
                  !Case.bAdmitted);
        // Here the count agrees with the disk, so the drop is decided without any reconciliation.
        EXPECT_FALSE(Log.Contains("drifted"));
    }
    // Points the saved folder back at the fixture's, for the fixture's own paths after the loop.
    FPaths::SetProjectSavedDir(Saved.Path());
}

TEST_F(OfflineStoreTest, StaleCountIsReconciledBeforeDropping)
{
    // Two 500-byte screenshots under a limit of 1200 leave the cached count at 1000.
    const auto First = Capture(500, true, 1200, 1);
    ASSERT_TRUE(Capture(500, true, 1200, 2));
    ASSERT_TRUE(First);
    // Removed behind the store's back: the cached count still says 1000.
    ASSERT_TRUE(IFileManager::Get().Delete(First->FilePath));

    // By the cache, 1000 + 600 = 1600 exceeds 1200. The store measures the disk first (500), and
    // 500 + 600 = 1100 fits, so the screenshot is admitted instead of dropped.
    const auto Admitted = Capture(600, true, 1200, 3);
    EXPECT_TRUE(Admitted);
    EXPECT_EQ(Calls.LimitDrops, 0);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: OfflineStore: screenshot byte "
                                                "accounting drifted; reconciling cached=1000 "
                                                "measured=500"));
    // After reconciling, the total is the measured 500 plus the new 600.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 1100);
}

TEST_F(OfflineStoreTest, MediaArchivesCountTowardsTheLimit)
{
    const FString Media = FQuorvexOfflineStore::GetMediaArchiveDirectory();
    // Archives named like s_*.zip and multipart_*.bin are counted: 300 + 200 = 500.
    WriteFileOfSize(FPaths::Combine(Media, "s_1.zip"), 300);
    WriteFileOfSize(FPaths::Combine(Media, "multipart_abc.bin"), 200);
    WriteFileOfSize(FPaths::Combine(Media, "notes.txt"), 999); // not ours to count
    // The total includes the media bytes even though no screenshot is stored yet.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 500);

    // 500 + 500 reaches the limit of 1000 exactly and is admitted. The next single byte makes 1001
    // and is dropped.
    EXPECT_TRUE(Capture(500, true, 1000));
    EXPECT_FALSE(Capture(1, true, 1000));
    EXPECT_TRUE(Log.Contains("usedBytes=1000 limitBytes=1000 incomingBytes=1"));
}

TEST_F(OfflineStoreTest, FailedWriteReleasesItsReservationAndReports)
{
    ASSERT_TRUE(Capture(100));
    const int64 Before = Store.GetTotalBufferedStorageBytes();
    {
        // The fault lives only for this block, so the capture after it writes normally.
        FScopedFileFault Fault(EFileFault::FailWrite, "frame_", 10);
        // The limit is large, so only the injected write failure can stop this capture.
        EXPECT_FALSE(Capture(250, true, 100000));
    }
    EXPECT_EQ(Calls.WriteFailures, 1);
    EXPECT_EQ(Calls.LimitDrops, 0);
    // The 250 bytes reserved for the failed write are released, leaving the 100 from before.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), Before);
    // No partial file is left under sequence 2.
    EXPECT_FALSE(IFileManager::Get().FileExists(ScreenshotPath(2)));
    EXPECT_TRUE(
        Log.Has(ELogVerbosity::Error, "QuorvexSDK: OfflineStore: screenshot write failed path=" +
                                          ScreenshotPath(2) + " bytes=250"));
    // The next screenshot takes the next number; nothing is overwritten.
    const auto Next = Capture(50);
    ASSERT_TRUE(Next);
    // Sequence 2 was used up by the failed write, so the next file takes 3.
    EXPECT_EQ(Next->FilePath, ScreenshotPath(3));
}

TEST_F(OfflineStoreTest, FailedFolderCreationIsRetriedByTheNextScreenshot)
{
    // This fault is added outside any scope. A failed folder creation is reported through the
    // write-failure callback.
    FFileFaults::Add({EFileFault::FailMakeDirectory, "BufferedScreenshots", 0, 1});
    EXPECT_FALSE(Capture(100));
    EXPECT_EQ(Calls.WriteFailures, 1);
    // The next capture makes the folder and succeeds. Only its 100 bytes are counted; the failed
    // attempt added nothing.
    EXPECT_TRUE(Capture(100));
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 100);
}

TEST_F(OfflineStoreTest, RestartCountsEarlierScreenshotsAndDiscardsEarlierBatches)
{
    // Files are written out of order; the highest parsed sequence, 42, sets the next number.
    WriteFileOfSize(ScreenshotPath(42), 100);
    WriteFileOfSize(ScreenshotPath(7), 50);
    // A name that does not parse is still counted: 100 + 50 + 5 = 155.
    WriteFileOfSize(FPaths::Combine(FQuorvexOfflineStore::GetBufferedScreenshotDirectory(),
                                    "frame_damaged.jpg"),
                    5);
    const FString Pending = FQuorvexOfflineStore::GetPendingEventBatchDirectory();
    // Batch files from before, 30 + 40 = 70 bytes, are deleted rather than kept.
    WriteFileOfSize(FPaths::Combine(Pending, "batch_00000000000000000001_aa.json"), 30);
    WriteFileOfSize(FPaths::Combine(Pending, "batch_00000000000000000002_bb.json"), 40);

    // The files were written after the fixture set up its store, yet all of them are found when
    // the store is first asked.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 155);
    EXPECT_FALSE(Store.HasPendingBatches());
    EXPECT_TRUE(FilesIn(Pending).empty());
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log,
                        "QuorvexSDK: OfflineStore: discarded 2 pending batch file(s) (70 bytes) "
                        "from a previous run; they belong to a session that no longer exists."));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: OfflineStore: recovered persisted "
                                            "screenshots from previous run screenshotBytes=155 "
                                            "nextSequence=43"));
    const auto Next = Capture(10);
    ASSERT_TRUE(Next);
    EXPECT_EQ(Next->FilePath, ScreenshotPath(43));
    // Recovery counts earlier screenshots but does not delete them.
    EXPECT_TRUE(IFileManager::Get().FileExists(ScreenshotPath(42)));
}

TEST_F(OfflineStoreTest, CleanStartLogsNothing)
{
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 0);
    // With no earlier files, neither a discard line nor a recovery line is logged.
    EXPECT_TRUE(Log.Matching("OfflineStore").empty());
}

TEST_F(OfflineStoreTest, ForgetBufferedStateZeroesCountersButKeepsNumbering)
{
    ASSERT_TRUE(Capture(100, false, 0, 1));
    ASSERT_TRUE(Capture(100, false, 0, 2));
    // Forgetting zeroes the byte count but leaves both files on disk.
    Store.ForgetBufferedState();
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 0);
    EXPECT_EQ(FilesIn(FQuorvexOfflineStore::GetBufferedScreenshotDirectory()).size(), 2u);
    const auto Next = Capture(10);
    ASSERT_TRUE(Next);
    // Numbering survives the reset, so the next file is 3 and nothing is overwritten.
    EXPECT_EQ(Next->FilePath, ScreenshotPath(3));
}

// Forgetting before anything looked at the disk must still number new screenshots
// after an earlier run's, or a new file would take an old name.
TEST_F(OfflineStoreTest, ForgetOnAnUntouchedStoreStillNumbersAfterEarlierFiles)
{
    // Sequence 12 and pattern 3 stand for an earlier run's file, placed before the store looks at
    // the disk.
    WriteFileOfSize(ScreenshotPath(12), 64, 3);
    Store.ForgetBufferedState();
    const auto Next = Capture(10);
    ASSERT_TRUE(Next);
    EXPECT_EQ(Next->FilePath, ScreenshotPath(13));
    // The old file's content is untouched by the new write.
    EXPECT_EQ(ReadFileBytes(ScreenshotPath(12)), PatternBytes(64, 3));
    // Only the new 10 bytes are counted; the earlier file's 64 bytes were dropped from the count
    // by the forget.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 10);
}

TEST_F(OfflineStoreTest, DeletingScreenshotsReleasesTheirBytesAndNeverGoesBelowZero)
{
    const auto A = Capture(100, false, 0, 1);
    const auto B = Capture(200, false, 0, 2);
    const auto C = Capture(300, false, 0, 3);
    ASSERT_TRUE(A && B && C);

    // Deleting A releases its 100 bytes: 600 - 100 = 500.
    Store.DeleteBufferedScreenshotFile(*A);
    EXPECT_FALSE(IFileManager::Get().FileExists(A->FilePath));
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 500);

    FQuorvexScreenshotRecord InMemory; // no file: nothing to release
    InMemory.JpegBytes = PatternBytes(50, 1);
    InMemory.ByteSize = 50;
    // B releases 200, giving 300. The in-memory record has no file, and its 50 bytes are not
    // subtracted.
    Store.DeleteBufferedScreenshotFiles({*B, InMemory});
    EXPECT_FALSE(IFileManager::Get().FileExists(B->FilePath));
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 300);

    // A ByteSize of 10000 is larger than the 300 left; the count stops at 0 instead of going
    // negative.
    FQuorvexScreenshotRecord Oversized = *C;
    Oversized.ByteSize = 10000;
    Store.DeleteBufferedScreenshotFile(Oversized);
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 0);
}

TEST_F(OfflineStoreTest, ASweepUpToASequenceSparesLaterFramesAndALateDeleteReleasesNothing)
{
    const auto A = Capture(100, false, 0, 1);
    ASSERT_TRUE(A);
    ASSERT_TRUE(Capture(100, false, 0, 2));
    // Bound is 2, the last sequence written before the next session's frame.
    const int64 Bound = Store.GetLastScreenshotSequence();
    // A frame of the next session, written before the sweep gets to run.
    const auto Later = Capture(70, false, 0, 3);
    ASSERT_TRUE(Later);
    Store.MarkScreenshotFilesLeaving({*A}); // already counted as sent: not counted again

    // Both A and B are removed from disk, and their bytes come off the count (270 down to 70). The
    // returned count is 1 because A was already marked as leaving.
    EXPECT_EQ(Store.DeleteBufferedScreenshotFilesUpTo(Bound), 1);
    EXPECT_EQ(FilesIn(FQuorvexOfflineStore::GetBufferedScreenshotDirectory()),
              std::vector<FString>{FPaths::GetCleanFilename(Later->FilePath)});
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 70);

    // A delete queued before a fresh start reset the counters runs after it: it releases
    // nothing of what the new session stored since.
    Store.ForgetBufferedState();
    ASSERT_TRUE(Capture(50, false, 0, 4));
    Store.DeleteBufferedScreenshotFiles({*Later});
    // Later's 70 bytes were counted before the reset. Subtracting them now would take the new
    // frame's 50 below its real size.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 50);
}

TEST_F(OfflineStoreTest, DeleteAllScreenshotsLeavesOtherFilesAndStartsCountingAgain)
{
    ASSERT_TRUE(Capture(100, false, 0, 1));
    ASSERT_TRUE(Capture(100, false, 0, 2));
    const FString Other =
        FPaths::Combine(FQuorvexOfflineStore::GetBufferedScreenshotDirectory(), "keep.txt");
    // A file that is not a frame sits in the screenshot folder.
    WriteFileOfSize(Other, 10);

    // Only frame files are removed; keep.txt survives and the count starts again at 0.
    Store.DeleteAllBufferedScreenshotFiles();
    EXPECT_EQ(FilesIn(FQuorvexOfflineStore::GetBufferedScreenshotDirectory()),
              std::vector<FString>{"keep.txt"});
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 0);

    // The folder itself may be gone by the next screenshot; it is created again.
    IFileManager::Get().DeleteDirectory(FQuorvexOfflineStore::GetBufferedScreenshotDirectory(),
                                        false, true);
    const auto Next = Capture(70);
    ASSERT_TRUE(Next);
    // Numbering continues at 3 after the delete-all and after the folder itself is gone.
    EXPECT_EQ(Next->FilePath, ScreenshotPath(3));
    // Counting restarts from the new frame alone: 70.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 70);
}

TEST_F(OfflineStoreTest, PurgeReleasesBytesEvenWhenADeleteFails)
{
    const auto A = Capture(100, false, 0, 1);
    const auto B = Capture(200, false, 0, 2);
    ASSERT_TRUE(A && B);
    // An empty list changes nothing; the total stays at 100 + 200 = 300.
    Store.PurgeUnreadableBufferedScreenshots({});
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 300);

    // The fault matches B's file name and lasts to the end of the test, so only B's delete fails.
    FScopedFileFault Fault(EFileFault::FailDelete, FPaths::GetCleanFilename(B->FilePath));
    // Entries are path and size pairs; the last one has an empty path and a size of 1000.
    Store.PurgeUnreadableBufferedScreenshots(
        {{A->FilePath, A->ByteSize}, {B->FilePath, B->ByteSize}, {"", 1000}});
    EXPECT_FALSE(IFileManager::Get().FileExists(A->FilePath));
    EXPECT_TRUE(IFileManager::Get().FileExists(B->FilePath));
    // A is deleted and B is not, yet both sizes are released: 300 - 100 - 200 = 0. The empty-path
    // entry does not push the count below 0.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 0);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: OfflineStore: could not delete unreadable screenshot path=" +
                            B->FilePath + "; its 200 byte(s) were released anyway"));
    // Exactly one warning, for B; the empty-path entry logs no delete failure.
    EXPECT_EQ(Log.Count("could not delete unreadable screenshot"), 1);
}

// Many encode workers storing at once: every admitted screenshot gets its own file,
// the count matches the disk, and the limit is never overrun.
TEST_F(OfflineStoreTest, ConcurrentScreenshotsGetDistinctFilesWithinTheLimit)
{
    // 4 threads × 40 attempts = 160 screenshots of 100 bytes each.
    constexpr int32 Threads = 4;
    constexpr int32 PerThread = 40;
    constexpr int64 Size = 100;
    // 50 × 100 = 5000 lands exactly on the limit, so exactly 50 fit.
    constexpr int64 Limit = 5000; // room for 50 of the 160
    // Atomic because results and drop callbacks arrive from several threads.
    std::atomic<int32> Admitted{0};
    std::atomic<int32> Dropped{0};
    std::vector<std::thread> Workers;
    for (int32 Thread = 0; Thread < Threads; ++Thread)
    {
        Workers.emplace_back(
            [&, Thread]
            {
                // Each thread writes its own byte pattern.
                const FBytes Jpeg = PatternBytes(Size, static_cast<uint8>(Thread));
                for (int32 Index = 0; Index < PerThread; ++Index)
                {
                    if (Store.CreateScreenshotRecord(
                            Index, 1, 1, 1, 1, Jpeg, true, Limit, [&] { ++Dropped; }, nullptr))
                    {
                        ++Admitted;
                    }
                }
            });
    }
    for (std::thread& Worker : Workers)
    {
        Worker.join();
    }
    // Exactly 50 admitted with 110 drops means no two callers ever both took the last room under
    // the limit.
    EXPECT_EQ(Admitted.load(), 50);
    EXPECT_EQ(Dropped.load(), Threads * PerThread - 50);
    // 50 files for 50 admissions means no two writers shared a sequence number.
    EXPECT_EQ(FilesIn(FQuorvexOfflineStore::GetBufferedScreenshotDirectory()).size(), 50u);
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 50 * Size);
}

// ---- Attachments and frames ----

TEST(OfflineStoreFrames, AttachmentsFollowRecordIndicesAndSkipRecordsWithoutAnImage)
{
    // A local log capture, since this test has no fixture.
    FLogCapture Log;
    const FBytes Memory = PatternBytes(20, 1);
    const FBytes Encoded = PatternBytes(33, 2);
    // Six records, each index picked to show one rule about where an attachment's bytes come from.
    std::vector<FQuorvexScreenshotRecord> Records(6);
    Records[0].JpegBytes = Memory;
    Records[0].FilePath = "/ignored/when/bytes.jpg"; // bytes win over a file
    // Valid Base64 decodes back to the 33 original bytes.
    Records[1].Base64Jpeg = FBase64::Encode(Encoded.data(), Encoded.size());
    // Invalid Base64 is skipped with an error instead of failing the whole build.
    Records[2].Base64Jpeg = "not base64!";
    // With only a file, the attachment carries the path and no bytes.
    Records[3].FilePath = "/saved/frame_3.jpg";
    // Records[4] has no image at all.
    Records[5].Base64Jpeg = "AAEC";
    Records[5].FilePath = "/saved/frame_5.jpg"; // Base64 wins over a file

    // 6 records minus the bad Base64 (index 2) and the empty record (index 4) leaves 4.
    const auto Attachments = FQuorvexOfflineStore::BuildScreenshotAttachments(Records);
    ASSERT_EQ(Attachments.size(), 4u);
    // Ids follow the record index, not the attachment's position: record 3 lands at position 2 yet
    // is "frame_3".
    const std::pair<int32, const char*> Expected[] = {
        {0, "frame_0"}, {1, "frame_1"}, {3, "frame_3"}, {5, "frame_5"}};
    for (size_t Index = 0; Index < Attachments.size(); ++Index)
    {
        EXPECT_EQ(Attachments[Index].RecordIndex, Expected[Index].first);
        EXPECT_EQ(Attachments[Index].AttachmentId, Expected[Index].second);
        // Entry names use ".jpeg", while the files on disk end in ".jpg".
        EXPECT_EQ(Attachments[Index].EntryName,
                  FString("frames/") + Expected[Index].second + ".jpeg");
    }
    EXPECT_EQ(Attachments[0].Bytes, Memory);
    // When bytes are present, the attachment's path is left empty even though the record had one.
    EXPECT_TRUE(Attachments[0].FilePath.empty());
    EXPECT_EQ(Attachments[1].Bytes, Encoded);
    EXPECT_TRUE(Attachments[2].Bytes.empty());
    EXPECT_EQ(Attachments[2].FilePath, "/saved/frame_3.jpg");
    EXPECT_EQ(Attachments[3].Bytes, (FBytes{0, 1, 2}));
    EXPECT_TRUE(Attachments[3].FilePath.empty());
    // The error names the record index that failed.
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error, "QuorvexSDK: OfflineStore: screenshot base64 decode "
                                              "failed index=2; skipping attachment"));
}

TEST(OfflineStoreFrames, FramesCarryTheRecordsFieldsAndTheAttachmentIds)
{
    std::vector<FQuorvexScreenshotRecord> Records(3);
    for (int32 Index = 0; Index < 3; ++Index)
    {
        // Every field differs by index, so a frame built from the wrong record would show.
        Records[Index].Timestamp = 1700000000000 + Index;
        Records[Index].CaptureDurationMs = 10 + Index;
        Records[Index].MainThreadCaptureMs = 20 + Index;
        Records[Index].Width = 100 + Index;
        Records[Index].Height = 200 + Index;
    }
    // Frames need no image: all three records become frames with ids of the form "frame_<index>".
    const auto All = FQuorvexOfflineStore::BuildScreenshotFrames(Records);
    ASSERT_EQ(All.size(), 3u);
    EXPECT_EQ(All[2].AttachmentId, "frame_2");
    EXPECT_EQ(All[2].Timestamp, 1700000000002);
    EXPECT_EQ(All[2].CaptureDurationMs, 12);
    EXPECT_EQ(All[2].MainThreadCaptureMs, 22);
    EXPECT_EQ(All[2].Width, 102);
    EXPECT_EQ(All[2].Height, 202);

    std::vector<FQuorvexScreenshotAttachment> Kept(4);
    Kept[0].RecordIndex = 2;
    Kept[0].AttachmentId = "frame_2";
    Kept[1].RecordIndex = 3; // outside the records: skipped
    // -1 is out of range as well and is skipped.
    Kept[2].RecordIndex = -1;
    // Record 0 is listed after record 2, to show that frame order follows the list.
    Kept[3].RecordIndex = 0;
    Kept[3].AttachmentId = "frame_0";
    const auto Frames = FQuorvexOfflineStore::BuildFramesForAttachments(Records, Kept);
    // Two frames, in the order of Kept rather than the order of the records.
    ASSERT_EQ(Frames.size(), 2u);
    EXPECT_EQ(Frames[0].AttachmentId, "frame_2");
    EXPECT_EQ(Frames[0].Width, 102);
    EXPECT_EQ(Frames[1].AttachmentId, "frame_0");
    EXPECT_EQ(Frames[1].Timestamp, 1700000000000);
    // The id uses the number passed in (17), not the record's position (1).
    EXPECT_EQ(FQuorvexOfflineStore::BuildFrameAttachmentId(Records[1], 17), "frame_17");
}

// ---- Sweeps ----

TEST_F(OfflineStoreTest, SweepDeletesStrandedArchivesAndBodiesAndCountsWhatWent)
{
    const FString Media = FQuorvexOfflineStore::GetMediaArchiveDirectory();
    // a.zip (100) and multipart_x.bin (10) match what is swept; other.bin and keep.json do not.
    WriteFileOfSize(FPaths::Combine(Media, "a.zip"), 100);
    WriteFileOfSize(FPaths::Combine(Media, "b.zip"), 1000);
    WriteFileOfSize(FPaths::Combine(Media, "multipart_x.bin"), 10);
    WriteFileOfSize(FPaths::Combine(Media, "other.bin"), 1);
    WriteFileOfSize(FPaths::Combine(Media, "keep.json"), 1);
    // b.zip's 1000 bytes are kept on disk by a failing delete.
    FScopedFileFault Fault(EFileFault::FailDelete, "b.zip");

    FQuorvexOfflineStore::SweepStrandedUploadArtifacts(Media);
    EXPECT_EQ(FilesIn(Media), (std::vector<FString>{"b.zip", "keep.json", "other.bin"}));
    // Only files actually removed are counted: 2 files, 100 + 10 = 110 bytes. The failed b.zip is
    // left out.
    EXPECT_TRUE(
        Log.Has(ELogVerbosity::Log,
                "QuorvexSDK: OfflineStore: swept 2 stranded upload artifact(s) (110 bytes)."));

    Log.Clear();
    // b.zip still fails to delete and a missing folder holds nothing, so nothing is removed and no
    // line is logged.
    FQuorvexOfflineStore::SweepStrandedUploadArtifacts(Media);
    FQuorvexOfflineStore::SweepStrandedUploadArtifacts(FPaths::Combine(Media, "missing"));
    EXPECT_FALSE(Log.Contains("swept"));
}

// ---- The subsystem's side ----

class OfflineStoreSubsystemTest : public FQuorvexSubsystemTestBase
{
};

TEST_F(OfflineStoreSubsystemTest, StorageLimitComesFromTheSessionOrDefaultsTo100MiB)
{
    // Without a session, the limit is enforced at the default.
    EXPECT_TRUE(Peer->ShouldEnforceBufferedStorageLimit());
    EXPECT_EQ(Peer->MediaZipDirectory(), FQuorvexOfflineStore::GetMediaArchiveDirectory());
    // 104857600 = 100 × 1048576.
    EXPECT_EQ(Peer->CurrentMaxStorageSizeBytes(), 104857600);
    struct FCase
    {
        int32 SessionMb;
        int64 Bytes;
    };
    // Zero and negative sizes fall back to the default; positive sizes are megabytes × 1048576.
    // 4096 MB gives 4294967296, which needs 64 bits.
    for (const FCase Case : {FCase{0, 104857600}, FCase{-3, 104857600}, FCase{1, 1048576},
                             FCase{5, 5242880}, FCase{4096, 4294967296LL}})
    {
        FQuorvexSessionData Data = MakeSession();
        Data.CaptureConfig.MaxStorageSizeMb = Case.SessionMb;
        Peer->CreateSession(Data);
        EXPECT_EQ(Peer->CurrentMaxStorageSizeBytes(), Case.Bytes) << Case.SessionMb;
    }
    // Dropping the session brings the default back.
    Peer->DropSession();
    EXPECT_EQ(Peer->CurrentMaxStorageSizeBytes(), 104857600);
}

TEST_F(OfflineStoreSubsystemTest, StartupReclamationDeletesAnEarlierRunsFilesInTheBackground)
{
    FQuorvexOfflineStore& Store = Peer->OfflineStore();
    // An earlier run's frames, 30 + 40 bytes.
    WriteFileOfSize(ScreenshotPath(3), 30);
    WriteFileOfSize(ScreenshotPath(4), 40);
    const FString Pending = FQuorvexOfflineStore::GetPendingEventBatchDirectory();
    const FString Media = FQuorvexOfflineStore::GetMediaArchiveDirectory();
    // Forgotten as a fresh start does, so these frames belong to the earlier run.
    Store.ForgetBufferedState();
    // The earlier batch adds 50 bytes; notes.txt is not a batch file and stays.
    WriteFileOfSize(FPaths::Combine(Pending, "batch_00000000000000000001_aa.json"), 50);
    WriteFileOfSize(FPaths::Combine(Pending, "notes.txt"), 1);
    // An earlier run's archive and form body, and one an upload of this run is writing.
    const FDateTime HourAgo =
        FDateTime::FromUnixMicroseconds(FDateTime::UtcNow().ToUnixMicroseconds() - 3600000000LL);
    for (const char* Name : {"s_1.zip", "multipart_1.bin"})
    {
        // s_1.zip gets 200 bytes and multipart_1.bin 20, together 220.
        WriteFileOfSize(FPaths::Combine(Media, Name), Name[0] == 's' ? 200 : 20);
        ASSERT_TRUE(IFileManager::Get().SetTimeStamp(FPaths::Combine(Media, Name), HourAgo));
    }
    // Written now, so it counts as an upload of this run and is spared.
    WriteFileOfSize(FPaths::Combine(Media, "s_2.zip"), 300);

    // With true, the earlier run's screenshots are reclaimed; the false case below keeps them.
    Peer->DispatchStartupReclamationAsync(true);
    // A frame the new session writes before the task gets to run is not reclaimed.
    WriteFileOfSize(ScreenshotPath(5), 55);
    // Waits for both the file lane and background tasks before checking the disk.
    WaitForFileLane();
    FTaskGraph::WaitForBackgroundIdle();

    EXPECT_EQ(FilesIn(FQuorvexOfflineStore::GetBufferedScreenshotDirectory()),
              std::vector<FString>{FPaths::GetCleanFilename(ScreenshotPath(5))});
    EXPECT_EQ(FilesIn(Pending), std::vector<FString>{"notes.txt"});
    EXPECT_EQ(FilesIn(Media), std::vector<FString>{"s_2.zip"});
    // 3 files of 30 + 40 + 50 = 120 bytes: the two earlier frames and the batch.
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: OfflineStore: reclaimed 3 file(s) (120 "
                                            "bytes) from a previous run."));
    // The two backdated artifacts, 200 + 20 = 220 bytes.
    EXPECT_TRUE(
        Log.Has(ELogVerbosity::Log,
                "QuorvexSDK: OfflineStore: swept 2 stranded upload artifact(s) (220 bytes)."));
}

TEST_F(OfflineStoreSubsystemTest, ReclamationSparesBatchesTheNewSessionParksBeforeItRuns)
{
    const FString Pending = FQuorvexOfflineStore::GetPendingEventBatchDirectory();
    Peer->OfflineStore().ForgetBufferedState(); // as a fresh start does
    WriteFileOfSize(FPaths::Combine(Pending, "batch_00000000000000000001_aa.json"), 50);
    // Hold every background worker so the reclamation runs only after the save.
    const unsigned Workers = std::max(2u, std::thread::hardware_concurrency());
    std::atomic<unsigned> Held{0};
    std::atomic<bool> bRelease{false};
    for (unsigned Index = 0; Index < Workers; ++Index)
    {
        // Each task spins until released. Locals are captured by reference and stay alive because
        // the test waits for background idle below.
        AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask,
                  [&]
                  {
                      ++Held;
                      while (!bRelease.load())
                      {
                          std::this_thread::yield();
                      }
                  });
    }
    // Waits until every worker is held before queueing the reclamation.
    ASSERT_TRUE(PumpUntil([&] { return Held.load() == Workers; }));
    Peer->DispatchStartupReclamationAsync(false);

    FQuorvexDetachedBatchData Batch;
    Batch.SessionId = "new-session";
    Batch.SequenceNumber = 1;
    // The new session's batch is parked while the reclamation is still queued.
    ASSERT_TRUE(Peer->OfflineStore().SavePendingEventBatch(Batch, false, 0, 0, [] {}));
    const std::vector<FString> Parked = FilesIn(Pending);
    // Both the earlier batch and the new one are on disk at this point.
    ASSERT_EQ(Parked.size(), 2u);
    // Releases the workers so the queued reclamation runs now.
    bRelease = true;
    WaitForFileLane();
    FTaskGraph::WaitForBackgroundIdle();

    const std::vector<FString> Left = FilesIn(Pending);
    ASSERT_EQ(Left.size(), 1u);
    // Only one batch is left, and it is not the earlier run's.
    EXPECT_NE(Left[0], "batch_00000000000000000001_aa.json") << "the earlier run's batch went";
    FQuorvexDetachedBatchData Loaded;
    FString Path;
    ASSERT_TRUE(Peer->OfflineStore().TryLoadPendingEventBatch(Loaded, Path));
    // The surviving batch loads back as the new session's.
    EXPECT_EQ(Loaded.SessionId, "new-session");
}

TEST_F(OfflineStoreSubsystemTest, ReclamationWithUploadsInFlightKeepsScreenshots)
{
    WriteFileOfSize(ScreenshotPath(1), 30);
    WriteFileOfSize(FPaths::Combine(FQuorvexOfflineStore::GetPendingEventBatchDirectory(),
                                    "batch_00000000000000000001_aa.json"),
                    50);
    // With false, screenshots stay while batches go: 1 file, 50 bytes.
    Peer->DispatchStartupReclamationAsync(false);
    WaitForFileLane();
    FTaskGraph::WaitForBackgroundIdle();
    EXPECT_TRUE(IFileManager::Get().FileExists(ScreenshotPath(1)));
    EXPECT_TRUE(FilesIn(FQuorvexOfflineStore::GetPendingEventBatchDirectory()).empty());
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: OfflineStore: reclaimed 1 file(s) (50 "
                                            "bytes) from a previous run."));

    Log.Clear();
    Peer->DispatchStartupReclamationAsync(false);
    WaitForFileLane();
    FTaskGraph::WaitForBackgroundIdle();
    // A second pass finds nothing to reclaim and logs no count line.
    EXPECT_FALSE(Log.Contains("reclaimed"));
}
} // namespace
