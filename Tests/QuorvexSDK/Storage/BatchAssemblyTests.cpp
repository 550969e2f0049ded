// Batches: detaching the live buffers, building the archive (read back by unzip,
// 7z and Python's zipfile), leaving out frames whose files went missing, and the
// trim of the inline final flush.
#include "FileFaults.h"
#include "Files.h"
#include "JsonSerializer.h"
#include "QuorvexStoredZipWriter.h"
#include "QuorvexSubsystemTestBase.h"
#include "StringUtils.h"
#include "Tasks.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace
{
// Fixture shared by the tests below: Start opens a capture session, Frame writes a real JPEG-named
// file and returns its record, and the static readers check a built archive with outside tools
// (Python's zipfile, unzip) rather than with the SDK's own code.
class BatchAssembly : public FQuorvexSubsystemTestBase
{
protected:
    // Starts a session and lets the start's background sweep of stranded archives
    // finish, so it cannot take the archives these tests build.
    void Start()
    {
        StartCapturing(MakeSession());
        // Waiting here, after StartCapturing and before any test gathers data, is what keeps the
        // start's sweep from racing the archives the test builds.
        FTaskGraph::WaitForBackgroundIdle();
    }

    // A screenshot record whose JPEG (Size bytes of a pattern) is a file in the
    // buffered screenshot folder.
    FQuorvexScreenshotRecord Frame(int32 Index, int64 Size = 3000)
    {
        // MakeDirectory with its tree flag also creates missing parents, so SaveArrayToFile below
        // has a folder to write into.
        const FString Folder = FQuorvexOfflineStore::GetBufferedScreenshotDirectory();
        IFileManager::Get().MakeDirectory(Folder, true);
        FQuorvexScreenshotRecord Record;
        // The file is named frame_100, frame_101 and so on, yet the archive names its entries
        // frame_0, frame_2 after the frame's place in the batch, as the tests below expect.
        Record.FilePath = FPaths::Combine(Folder, "frame_" + std::to_string(100 + Index) + ".jpg");
        // Every byte equals Index + 1, which stays above zero for Index 0 to 254; the zero-byte
        // count in ReadEntryBytesWithPython depends on this to tell padding from frame data.
        std::vector<uint8> Bytes(static_cast<size_t>(Size), static_cast<uint8>(Index + 1));
        EXPECT_TRUE(FFileHelper::SaveArrayToFile(Bytes, Record.FilePath));
        // ByteSize matches the bytes just written, so the record and the file agree until a test
        // deletes or damages the file.
        Record.ByteSize = Size;
        Record.Width = 64;
        Record.Height = 48;
        // Timestamps rise with Index, so batch order and age agree; the trim test reads the kept
        // frames' age from this.
        Record.Timestamp = 1700000000000 + Index;
        return Record;
    }

    // Entry names and sizes as Python's zipfile reads them, one "name size" a line.
    static FString ReadWithPython(const FString& ZipPath)
    {
        FString Output;
        // The zip path is passed as argv[1]; a nonzero exit, which zipfile raises on an archive it
        // cannot read, fails the expectation and prints the output.
        EXPECT_EQ(RunCommand("python3 -c \"import sys,zipfile\n"
                             "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, "
                             "i.file_size)\" '" +
                                 ZipPath + "'",
                             Output),
                  0)
            << Output;
        return Output;
    }

    // Every entry as Python's zipfile reads it (which fails on a CRC that does not match
    // the bytes), one "name size crcMatches zeroBytes" a line: zeroBytes counts the
    // bytes of value 0, which no frame of Frame() holds and padding is made of.
    static FString ReadEntryBytesWithPython(const FString& ZipPath)
    {
        FString Output;
        // The CRC column is computed again from the read bytes with zlib, so a line reading "1"
        // shows the stored CRC names exactly those bytes.
        EXPECT_EQ(RunCommand("python3 -c \"import sys,zipfile,zlib\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "for i in z.infolist():\n"
                             "    d = z.read(i)\n"
                             "    print(i.filename, i.file_size, int(zlib.crc32(d) == i.CRC), "
                             "d.count(0))\" '" +
                                 ZipPath + "'",
                             Output),
                  0)
            << Output;
        return Output;
    }

    // Extracts one entry with unzip and parses it; on a parse failure it records the failure and
    // returns an empty pointer, which callers stop on with ASSERT_TRUE.
    static FJsonObjectPtr ReadJsonEntry(const FString& ZipPath, const FString& Entry)
    {
        FString Text;
        EXPECT_EQ(RunCommand("unzip -p '" + ZipPath + "' " + Entry, Text), 0);
        FJsonObjectPtr Object;
        EXPECT_TRUE(FJsonSerializer::Deserialize(Text, Object)) << Text.substr(0, 200);
        return Object;
    }
};
} // namespace

// An empty detach must fail and leave the sequence counter untouched, while each successful detach
// takes the whole live batch and the next number.
TEST_F(BatchAssembly, DetachTakesEverythingGatheredOrNothing)
{
    Start();
    FQuorvexDetachedBatchData Batch;
    // Nothing has been gathered yet, so this call must not use sequence number 1.
    EXPECT_FALSE(Peer->TryDetachCurrentBatch(Batch)) << "nothing gathered";

    Peer->LiveGestures().Taps.push_back({1.f, 2.f, 1.f, 5});
    Peer->LiveGestures().KeyEvents.push_back({'W', "W", "pressed", 6});
    Peer->LiveScreenshots().push_back(Frame(0));
    ASSERT_TRUE(Peer->TryDetachCurrentBatch(Batch));
    // Session id, in-game id and payload are copied into the batch from the session opened by
    // Start.
    EXPECT_EQ(Batch.SessionId, "session-1");
    EXPECT_EQ(Batch.SequenceNumber, 1) << "the empty detach used no number";
    EXPECT_EQ(Batch.InGameId, "player");
    EXPECT_EQ(Batch.DeveloperPayload, "payload");
    EXPECT_EQ(Batch.Taps.size(), 1u);
    EXPECT_EQ(Batch.KeyEvents.size(), 1u);
    EXPECT_EQ(Batch.ScreenshotRecords.size(), 1u);
    EXPECT_GT(Batch.Timestamp, 1700000000000);
    // After detaching, both live buffers are empty, so the next detach starts from nothing.
    EXPECT_TRUE(Peer->LiveBatch().Screenshots.empty());
    EXPECT_TRUE(Peer->LiveBatch().Gestures.IsEmpty());

    // Only a scroll is added, so the second batch has no screenshots: the first detach already
    // took the frame.
    Peer->LiveGestures().Scrolls.push_back({0.f, 1.f, 3.f, 4.f, 7});
    ASSERT_TRUE(Peer->TryDetachCurrentBatch(Batch));
    EXPECT_EQ(Batch.SequenceNumber, 2);
    EXPECT_TRUE(Batch.ScreenshotRecords.empty());
}

TEST_F(BatchAssembly, ArchiveHoldsTheDocumentsAndEveryReadableFrame)
{
    Start();
    for (int32 I = 0; I < 3; ++I)
    {
        Peer->LiveScreenshots().push_back(Frame(I, 3000 + I));
    }
    Peer->LiveGestures().Taps.push_back({1.f, 2.f, 1.f, 5});
    FQuorvexDetachedBatchData Batch;
    ASSERT_TRUE(Peer->TryDetachCurrentBatch(Batch));
    // A frame file goes missing between the detach and the assembly.
    const FString Lost = Batch.ScreenshotRecords[1].FilePath;
    // Deleting after the detach but before the build forces BuildBatchZip to find the missing file
    // on its own.
    ASSERT_TRUE(IFileManager::Get().Delete(Lost));

    std::vector<FQuorvexMediaFrame> Frames;
    FString ZipPath;
    int64 ZipSize = 0;
    // BuildBatchZip fills Frames with the frames it actually archived, and reports the archive's
    // path and byte size.
    ASSERT_TRUE(Peer->BuildBatchZip(Batch, Frames, ZipPath, ZipSize));
    EXPECT_EQ(ZipSize, IFileManager::Get().FileSize(ZipPath));
    EXPECT_EQ(FPaths::GetPath(ZipPath), FQuorvexOfflineStore::GetMediaArchiveDirectory());
    // The expected name is session id, sequence 1 zero-padded to 20 digits, a number, then 32
    // uppercase hex digits.
    EXPECT_TRUE(
        std::regex_match(FPaths::GetCleanFilename(ZipPath),
                         std::regex("session-1_00000000000000000001_[0-9]+_[0-9A-F]{32}\\.zip")));
    EXPECT_TRUE(
        Log.Contains("QuorvexSDK: batch zip: 1 frame(s) were unreadable and left out (and out "
                     "of events.json). seq=1"));
    EXPECT_TRUE(
        Log.Contains("QuorvexSDK: purging 1 unreadable buffered screenshot(s) after building "
                     "the upload archive. firstPath=" +
                     Lost));

    FString Output;
    // unzip and 7z each test the archive on their own, so a layout only one reader tolerates still
    // fails.
    EXPECT_EQ(RunCommand("unzip -t '" + ZipPath + "'", Output), 0) << Output;
    EXPECT_EQ(RunCommand("7z t '" + ZipPath + "'", Output), 0) << Output;
    const FString Entries = ReadWithPython(ZipPath);
    // Entry order is the two documents, then frames in batch order; sizes 3000 and 3002 are
    // Frame(0, 3000) and Frame(2, 3002).
    EXPECT_TRUE(std::regex_match(
        Entries, std::regex("events\\.json [0-9]+\nmanifest\\.json [0-9]+\n"
                            "frames/frame_0\\.jpeg 3000\nframes/frame_2\\.jpeg 3002\n")))
        << Entries;

    // Both documents list exactly the frames in the archive.
    ASSERT_EQ(Frames.size(), 2u);
    // Ids keep the batch index: the survivor after the lost frame is frame_2, not renumbered to
    // frame_1.
    EXPECT_EQ(Frames[0].AttachmentId, "frame_0");
    EXPECT_EQ(Frames[1].AttachmentId, "frame_2");
    const FJsonObjectPtr Events = ReadJsonEntry(ZipPath, "events.json");
    ASSERT_TRUE(Events);
    FJsonObjectPtr Media;
    ASSERT_TRUE(Events->TryGetObjectField("media", Media));
    const FJsonArray* EventFrames = nullptr;
    ASSERT_TRUE(Media->TryGetArrayField("frames", EventFrames));
    EXPECT_EQ(EventFrames->size(), 2u);
    const FJsonObjectPtr Manifest = ReadJsonEntry(ZipPath, "manifest.json");
    ASSERT_TRUE(Manifest);
    const FString ManifestText = FJsonSerializer::Serialize(*Manifest);
    EXPECT_NE(ManifestText.find("frame_2"), FString::npos);
    EXPECT_EQ(ManifestText.find("frame_1"), FString::npos);
}

TEST_F(BatchAssembly, AFrameDamagedWhileTheArchiveIsWrittenIsLeftOutNotPadded)
{
    // The frame's file is whole when the archive takes its size, and fails while its
    // bytes are copied: cut short, unreadable, or gone.
    struct FDamage
    {
        const char* Label;
        EFileFault Fault;
        int64 FrameBytes;
        int64 AfterBytes;
    };
    // The last case gives the frame more than one chunk and faults after Chunk + 100 bytes, so the
    // damage lands in the second chunk, after the first is already written.
    const int64 Chunk = FQuorvexStoredZipWriter::FileChunkBytes;
    // Frame 1 is 3001 bytes in the first three cases and the fault comes after 1000 of them, so
    // part of the file has been copied when it fails.
    const std::vector<FDamage> Cases = {
        {"cut short mid-copy", EFileFault::ShrinkDuringRead, 3001, 1000},
        {"read error mid-copy", EFileFault::FailRead, 3001, 1000},
        {"gone mid-copy", EFileFault::VanishDuringRead, 3001, 1000},
        {"cut short in a later chunk", EFileFault::ShrinkDuringRead, Chunk + 5000, Chunk + 100},
    };
    Start();
    for (const FDamage& Case : Cases)
    {
        SCOPED_TRACE(Case.Label);
        // Clearing per case means the Contains checks below see only this case's build.
        Log.Clear();
        for (int32 I = 0; I < 3; ++I)
        {
            Peer->LiveScreenshots().push_back(Frame(I, I == 1 ? Case.FrameBytes : 3000 + I));
        }
        FQuorvexDetachedBatchData Batch;
        ASSERT_TRUE(Peer->TryDetachCurrentBatch(Batch));
        const FString Damaged = Batch.ScreenshotRecords[1].FilePath;
        std::vector<FQuorvexMediaFrame> Frames;
        FString ZipPath;
        int64 ZipSize = 0;
        {
            // The fault is scoped to this block, so it affects only the build; the size check and
            // tool reads below see files as they are.
            FScopedFileFault Fault(Case.Fault, FPaths::GetCleanFilename(Damaged), Case.AfterBytes);
            ASSERT_TRUE(Peer->BuildBatchZip(Batch, Frames, ZipPath, ZipSize));
        }
        EXPECT_EQ(ZipSize, IFileManager::Get().FileSize(ZipPath));

        // Every entry holds the bytes its CRC names, and no frame holds padding: the
        // damaged one is not there at all.
        FString Output;
        EXPECT_EQ(RunCommand("unzip -t '" + ZipPath + "'", Output), 0) << Output;
        const FString Entries = ReadEntryBytesWithPython(ZipPath);
        // Each line must end in "1 0": the CRC matches and the entry holds no zero bytes, so no
        // padding stands in for the damaged frame.
        EXPECT_TRUE(std::regex_match(Entries, std::regex("events\\.json [0-9]+ 1 0\n"
                                                         "manifest\\.json [0-9]+ 1 0\n"
                                                         "frames/frame_0\\.jpeg 3000 1 0\n"
                                                         "frames/frame_2\\.jpeg 3002 1 0\n")))
            << Entries;

        // It is left out of both documents and counted as a frame that could not be read.
        ASSERT_EQ(Frames.size(), 2u);
        EXPECT_EQ(Frames[0].AttachmentId, "frame_0");
        EXPECT_EQ(Frames[1].AttachmentId, "frame_2");
        const FJsonObjectPtr Manifest = ReadJsonEntry(ZipPath, "manifest.json");
        ASSERT_TRUE(Manifest);
        EXPECT_EQ(FJsonSerializer::Serialize(*Manifest).find("frame_1"), FString::npos);
        const FJsonObjectPtr Events = ReadJsonEntry(ZipPath, "events.json");
        ASSERT_TRUE(Events);
        FJsonObjectPtr Media;
        ASSERT_TRUE(Events->TryGetObjectField("media", Media));
        const FJsonArray* EventFrames = nullptr;
        ASSERT_TRUE(Media->TryGetArrayField("frames", EventFrames));
        EXPECT_EQ(EventFrames->size(), 2u);
        // Each case detaches a new batch, so the sequence number grows from case to case (1, 2, 3,
        // 4) and is formatted in rather than fixed.
        EXPECT_TRUE(Log.Contains(FStringUtils::Printf(
            "QuorvexSDK: batch zip: 1 frame(s) were unreadable and left out (and out of "
            "events.json). seq=%lld",
            static_cast<long long>(Batch.SequenceNumber))));
        EXPECT_TRUE(Log.Contains("QuorvexSDK: purging 1 unreadable buffered screenshot(s) after "
                                 "building the upload archive. firstPath=" +
                                 Damaged));
        // The damaged file is deleted from the buffer folder along with being left out of the
        // archive.
        EXPECT_FALSE(IFileManager::Get().FileExists(Damaged));
    }
}

TEST_F(BatchAssembly, ABatchOfInputAloneIsAnArchiveOfTheTwoDocuments)
{
    Start();
    Peer->LiveGestures().Swipes.push_back({0.f, 0.f, 100.f, 0.f, 300, 9});
    FQuorvexDetachedBatchData Batch;
    ASSERT_TRUE(Peer->TryDetachCurrentBatch(Batch));
    std::vector<FQuorvexMediaFrame> Frames;
    FString ZipPath;
    int64 ZipSize = 0;
    ASSERT_TRUE(Peer->BuildBatchZip(Batch, Frames, ZipPath, ZipSize));
    EXPECT_TRUE(Frames.empty());
    EXPECT_TRUE(std::regex_match(ReadWithPython(ZipPath),
                                 std::regex("events\\.json [0-9]+\nmanifest\\.json [0-9]+\n")));
    const FJsonObjectPtr Events = ReadJsonEntry(ZipPath, "events.json");
    ASSERT_TRUE(Events);
    FJsonObjectPtr Input;
    ASSERT_TRUE(Events->TryGetObjectField("inputEvents", Input));
    // The swipe's 300 reaches events.json as durationMs, so input alone still yields the input
    // document.
    EXPECT_NE(FJsonSerializer::Serialize(*Input).find("\"durationMs\": 300"), FString::npos);
}

TEST_F(BatchAssembly, TheInlineFinalFlushKeepsTheOldestFramesOnly)
{
    Start();
    const int32 Count = UQuorvexSubsystem::MaxFramesInSynchronousFinalFlush + 5;
    for (int32 I = 0; I < Count; ++I)
    {
        Peer->LiveScreenshots().push_back(Frame(I, 10));
    }
    FQuorvexDetachedBatchData Batch;
    ASSERT_TRUE(Peer->TryDetachCurrentBatch(Batch));
    Peer->TrimBatchForSynchronousFlush(Batch);
    // Without the inline flag the trim keeps all 125 frames.
    EXPECT_EQ(static_cast<int32>(Batch.ScreenshotRecords.size()), Count) << "only while inline";

    // The flag is set only around the trim call and cleared right after, so only this call sees an
    // inline final flush.
    Peer->SetFinalFlushInline(true);
    // The last record is the newest frame, the one a trim to the oldest must drop.
    const FString Dropped = Batch.ScreenshotRecords.back().FilePath;
    Peer->TrimBatchForSynchronousFlush(Batch);
    Peer->SetFinalFlushInline(false);
    ASSERT_EQ(static_cast<int32>(Batch.ScreenshotRecords.size()),
              UQuorvexSubsystem::MaxFramesInSynchronousFinalFlush);
    // The log line gives 125 frames and 5 dropped, so 120 stay; the newest kept is index 119,
    // timestamp 1700000000000 + 119.
    EXPECT_EQ(Batch.ScreenshotRecords.back().Timestamp, 1700000000000 + 119) << "the oldest stay";
    // Dropped frames lose their files on disk; kept frames keep theirs.
    EXPECT_FALSE(IFileManager::Get().FileExists(Dropped));
    EXPECT_TRUE(IFileManager::Get().FileExists(Batch.ScreenshotRecords.back().FilePath));
    EXPECT_TRUE(Log.Contains("QuorvexSDK: Final flush is inline at teardown; dropping 5 of 125 "
                             "frame(s) to stay inside the OS shutdown budget. seq=1"));
}
