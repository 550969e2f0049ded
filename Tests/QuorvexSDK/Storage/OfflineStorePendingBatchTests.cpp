// Pending batch files: a batch written and read back is the same batch; the file's
// layout is checked with a second JSON parser; failures anywhere in a save leave no
// file behind and the batch as it was; loads go oldest first past damaged files.
#include "OfflineStoreTestSupport.h"

#include "OrderedJsonTestSupport.h"

#include "FileFaults.h"
#include "Hashing.h"
#include "QuorvexDetachedBatchData.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <tuple>

namespace
{
auto Tie(const FQuorvexTapEvent& E)
{
    // The fields are tied as references in a tuple, so == compares them one by one, the optional
    // SessionTimeMs included. An unknown time equals only another unknown time, never a recorded
    // 0.
    return std::tie(E.X, E.Y, E.Pressure, E.Timestamp, E.SessionTimeMs);
}
auto Tie(const FQuorvexSwipeEvent& E)
{
    return std::tie(E.StartX, E.StartY, E.EndX, E.EndY, E.DurationMs, E.Timestamp, E.SessionTimeMs);
}
auto Tie(const FQuorvexLongPressEvent& E)
{
    return std::tie(E.X, E.Y, E.DurationMs, E.Timestamp, E.SessionTimeMs);
}
auto Tie(const FQuorvexKeyEventData& E)
{
    return std::tie(E.KeyCode, E.Key, E.Action, E.Timestamp, E.SessionTimeMs);
}
auto Tie(const FQuorvexMouseButtonEvent& E)
{
    return std::tie(E.Button, E.Action, E.X, E.Y, E.Timestamp, E.SessionTimeMs);
}
auto Tie(const FQuorvexScrollEvent& E)
{
    return std::tie(E.DeltaX, E.DeltaY, E.X, E.Y, E.Timestamp, E.SessionTimeMs);
}
auto Tie(const FQuorvexScreenshotRecord& E)
{
    // The tie covers every place an image can live (JpegBytes, Base64Jpeg, FilePath) and ByteSize.
    // Two records match only if their image sits in the same place with the same contents.
    return std::tie(E.Timestamp, E.CaptureDurationMs, E.MainThreadCaptureMs, E.JpegBytes,
                    E.Base64Jpeg, E.Width, E.Height, E.FilePath, E.ByteSize, E.SessionTimeMs);
}

// ASSERT_EQ on the sizes returns only from this helper, not from the calling test, so a size
// mismatch skips the per-item loop but the caller's later checks still run.
template <typename T> void ExpectSameItems(const std::vector<T>& A, const std::vector<T>& B)
{
    ASSERT_EQ(A.size(), B.size());
    for (size_t Index = 0; Index < A.size(); ++Index)
    {
        EXPECT_TRUE(Tie(A[Index]) == Tie(B[Index])) << "item " << Index;
    }
}

// Compares every field that a batch file holds. DetachOrder is not among them, so a batch and its
// loaded copy match whatever order each one carries.
void ExpectSameBatch(const FQuorvexDetachedBatchData& A, const FQuorvexDetachedBatchData& B)
{
    EXPECT_EQ(A.SessionId, B.SessionId);
    EXPECT_EQ(A.Timestamp, B.Timestamp);
    EXPECT_EQ(A.SequenceNumber, B.SequenceNumber);
    EXPECT_EQ(A.InGameId, B.InGameId);
    EXPECT_EQ(A.DeveloperPayload, B.DeveloperPayload);
    ExpectSameItems(A.Taps, B.Taps);
    ExpectSameItems(A.Swipes, B.Swipes);
    ExpectSameItems(A.LongPresses, B.LongPresses);
    ExpectSameItems(A.KeyEvents, B.KeyEvents);
    ExpectSameItems(A.MouseButtons, B.MouseButtons);
    ExpectSameItems(A.Scrolls, B.Scrolls);
    EXPECT_EQ(A.Metadata.MemoryUsageMb, B.Metadata.MemoryUsageMb);
    EXPECT_EQ(A.Metadata.CpuUsagePercent, B.Metadata.CpuUsagePercent);
    EXPECT_EQ(A.Metadata.BatteryLevel, B.Metadata.BatteryLevel);
    EXPECT_EQ(A.Metadata.ScreenOrientation, B.Metadata.ScreenOrientation);
    ExpectSameItems(A.ScreenshotRecords, B.ScreenshotRecords);
    EXPECT_EQ(A.CaptureMode, B.CaptureMode);
    EXPECT_EQ(A.ImageFormat, B.ImageFormat);
}

// Builds a record whose JPEG exists only in memory: no FilePath, Num pattern bytes made from Seed,
// and ByteSize equal to Num. The Seed also shifts the timestamp and durations, so records from
// different seeds differ. With Num 0 there is no image at all unless Base64Jpeg is set afterwards.
FQuorvexScreenshotRecord InMemoryRecord(size_t Num, uint8 Seed)
{
    FQuorvexScreenshotRecord Record;
    Record.Timestamp = 1700000000000 + Seed;
    Record.CaptureDurationMs = 30 + Seed;
    Record.MainThreadCaptureMs = Seed;
    Record.JpegBytes = PatternBytes(Num, Seed);
    Record.Width = 1920;
    Record.Height = 1080;
    Record.ByteSize = static_cast<int64>(Num);
    return Record;
}

// Every event kind, awkward text and numbers that must survive the trip exactly.
FQuorvexDetachedBatchData MakeEventfulBatch(int64 Sequence)
{
    FQuorvexDetachedBatchData Batch;
    // The embedded quotes and backslash must be escaped in the JSON text and unescaped again on
    // load.
    Batch.SessionId = "sess-\"quoted\"\\slash";
    Batch.Timestamp = 1712345678901;
    Batch.SequenceNumber = Sequence;
    Batch.InGameId = "player \xC3\xA9\xF0\x9F\x8E\xAE"; // é and a game controller
    // A newline, a tab and the control character 0x01 must each be escaped when written and come
    // back byte for byte.
    Batch.DeveloperPayload = "{\"level\":3}\nline\ttab\x01";
    // These aggregates give only the leading fields, so SessionTimeMs stays empty (unknown) on
    // every event here. The second tap's 1e-7f checks that tiny floats keep their exact value.
    Batch.Taps = {{0.1f, 0.5f, 1.f, 1712345678000}, {-3.25f, 1e-7f, 0.f, 1}};
    Batch.Swipes = {{1.5f, 2.5f, 300.75f, -4.f, 250, 1712345678100}};
    Batch.LongPresses = {{10.f, 20.f, 900, 1712345678200}};
    Batch.KeyEvents = {{32, "SpaceBar", "down", 1712345678300}, {0, "", "up", 0}};
    Batch.MouseButtons = {{2, "up", 640.5f, 360.25f, 1712345678400}};
    Batch.Scrolls = {{0.f, -120.f, 5.f, 6.f, 1712345678500}};
    // The fields in order are memory, CPU, battery and orientation. The CPU value of -1 checks
    // that negative numbers survive.
    Batch.Metadata = {512, -1, 87, "landscape"};
    Batch.CaptureMode = "Screenshots";
    Batch.ImageFormat = "Jpeg";
    return Batch;
}

// Resolves from this source file's own path: up from Storage to QuorvexSDK, then into Fixtures.
// The source tree must therefore be present where the tests run.
FString FixturePath(const char* Name)
{
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "Fixtures" / Name)
        .string();
}

class OfflineStorePendingBatchTest : public FOfflineStoreTestBase
{
protected:
    // The base SetUp runs first, so the two directories are read after it has pointed the store at
    // this test's saved folder.
    void SetUp() override
    {
        FOfflineStoreTestBase::SetUp();
        PendingDir = FQuorvexOfflineStore::GetPendingEventBatchDirectory();
        FramesDir = FQuorvexOfflineStore::GetBufferedScreenshotDirectory();
    }

    FString PendingDir; // the folders under this test's saved folder
    FString FramesDir;

    // By default the limit is not enforced. Every limit drop bumps Calls.LimitDrops, which the
    // limit test resets and then reads.
    bool Save(FQuorvexDetachedBatchData& Batch, bool bEnforce = false, int64 Limit = 0,
              int64 Used = 0)
    {
        return Store.SavePendingEventBatch(Batch, bEnforce, Limit, Used,
                                           [this] { ++Calls.LimitDrops; });
    }

    // The file count is checked with a non-fatal EXPECT, so the test goes on. With no file it
    // returns an empty path; with several it returns the first one listed.
    FString OnlyPendingFile() const
    {
        const std::vector<FString> Files = FilesIn(PendingDir);
        EXPECT_EQ(Files.size(), 1u);
        return Files.empty() ? FString() : FPaths::Combine(PendingDir, Files[0]);
    }
};

TEST_F(OfflineStorePendingBatchTest, SavedBatchReadsBackExactlyAndSpillsInMemoryJpegs)
{
    const auto OnDisk = Capture(300, false, 0, 50); // frame 1, already a file
    ASSERT_TRUE(OnDisk);
    FQuorvexDetachedBatchData Batch = MakeEventfulBatch(7);
    Batch.ScreenshotRecords.push_back(InMemoryRecord(1000, 1)); // spilled to frame 2
    Batch.ScreenshotRecords.push_back(*OnDisk);
    FQuorvexScreenshotRecord Encoded = InMemoryRecord(0, 3); // only Base64 text
    Encoded.Base64Jpeg = "AAECAwQF";
    Batch.ScreenshotRecords.push_back(Encoded);
    Batch.ScreenshotRecords.push_back(InMemoryRecord(0, 4)); // no image at all
    FQuorvexScreenshotRecord Both = *OnDisk;                 // file and in-memory copy
    Both.JpegBytes = PatternBytes(300, 50);
    Batch.ScreenshotRecords.push_back(Both);
    // The bytes are copied before the save because the save empties JpegBytes once they are
    // written to a frame file.
    const FBytes Spilled = Batch.ScreenshotRecords[0].JpegBytes;
    // The baseline lets the later check count only what this save added.
    const int64 TotalBefore = Store.GetTotalBufferedStorageBytes();

    ASSERT_TRUE(Save(Batch));
    EXPECT_TRUE(Store.HasPendingBatches());
    // In-memory JPEGs now live in files; nothing else was written.
    EXPECT_EQ(Batch.ScreenshotRecords[0].FilePath, ScreenshotPath(2));
    EXPECT_TRUE(Batch.ScreenshotRecords[0].JpegBytes.empty());
    EXPECT_EQ(Batch.ScreenshotRecords[0].ByteSize, 1000);
    EXPECT_EQ(ReadFileBytes(ScreenshotPath(2)), Spilled);
    // The record holding both a file and an in-memory copy keeps its existing file and loses the
    // copy, so nothing new is written for it.
    EXPECT_EQ(Batch.ScreenshotRecords[4].FilePath, OnDisk->FilePath);
    EXPECT_TRUE(Batch.ScreenshotRecords[4].JpegBytes.empty());
    // Two frame files: the one captured beforehand and the single spill. The Base64 record and the
    // imageless record write no frame.
    EXPECT_EQ(FilesIn(FramesDir).size(), 2u);

    // Named by its detach order, which a save gives a batch that has none yet.
    const FString Path = OnlyPendingFile();
    // The batch came with no detach order, and this is the store's first save, so it was given 1.
    EXPECT_EQ(Batch.DetachOrder, 1);
    // The name is the 20-digit zero-padded detach order, then 32 hex characters. Because of the
    // padding, sorting the names sorts the batches by order.
    EXPECT_TRUE(std::regex_match(FPaths::GetCleanFilename(Path),
                                 std::regex("batch_00000000000000000001_[0-9a-f]{32}\\.json")));
    // The total grows by the 1000 spilled bytes plus the JSON file. The reused frame's bytes are
    // not counted a second time.
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(),
              TotalBefore + 1000 + IFileManager::Get().FileSize(Path));

    FQuorvexDetachedBatchData Loaded;
    FString LoadedPath;
    ASSERT_TRUE(Store.TryLoadPendingEventBatch(Loaded, LoadedPath));
    EXPECT_EQ(LoadedPath, Path);
    ExpectSameBatch(Loaded, Batch);
    EXPECT_TRUE(IFileManager::Get().FileExists(Path)); // the uploader deletes it
}

TEST_F(OfflineStorePendingBatchTest, FileLayoutSeenByASecondParser)
{
    FQuorvexDetachedBatchData Batch = MakeEventfulBatch(3);
    Batch.ScreenshotRecords.push_back(InMemoryRecord(10, 1));
    FQuorvexScreenshotRecord Encoded = InMemoryRecord(0, 2);
    Encoded.Base64Jpeg = "AAEC";
    Batch.ScreenshotRecords.push_back(Encoded);
    Batch.ScreenshotRecords.push_back(InMemoryRecord(0, 3));
    ASSERT_TRUE(Save(Batch));

    // FOrderedJson keeps keys in file order, so the Keys comparisons below check order as well as
    // presence.
    const FOrderedJson Json = ParseJsonFile(OnlyPendingFile());
    // Scalars come first, then capture mode and format, the six event arrays, metadata and finally
    // frameRecords. The order must stay exactly this.
    EXPECT_EQ(Keys(Json),
              (std::vector<FString>{"sessionId", "timestamp", "sequenceNumber", "inGameId",
                                    "developerPayload", "captureMode", "imageFormat", "taps",
                                    "swipes", "longPresses", "keyEvents", "mouseButtons", "scrolls",
                                    "metadata", "frameRecords"}));
    // The timestamp is read back as an exact integer, not rounded through a double.
    EXPECT_EQ(Json["timestamp"].get<int64>(), 1712345678901);
    EXPECT_EQ(Json["inGameId"], Batch.InGameId);
    // The text parses to the exact double value of the float 0.1f, not the decimal 0.1. This shows
    // floats are written with full precision.
    EXPECT_EQ(Json["taps"][0]["x"].get<double>(), static_cast<double>(0.1f));
    // There is no sessionTimeMs key, because these events carry no known session time.
    EXPECT_EQ(Keys(Json["swipes"][0]), (std::vector<FString>{"startX", "startY", "endX", "endY",
                                                             "durationMs", "timestamp"}));
    EXPECT_EQ(Keys(Json["mouseButtons"][0]),
              (std::vector<FString>{"button", "action", "x", "y", "timestamp"}));
    EXPECT_EQ(Keys(Json["metadata"]), (std::vector<FString>{"memoryUsageMb", "cpuUsagePercent",
                                                            "batteryLevel", "screenOrientation"}));
    const FOrderedJson& Frames = Json["frameRecords"];
    ASSERT_EQ(Frames.size(), 3u);
    const std::vector<FString> Common = {
        "timestamp", "captureDurationMs", "mainThreadCaptureMs", "width", "height", "byteSize"};
    auto With = [&](const char* Key)
    {
        std::vector<FString> Names = Common;
        Names.push_back(Key);
        return Names;
    };
    EXPECT_EQ(Keys(Frames[0]), With("filePath")); // spilled: a file, never base64
    // This was the only spill in the test and no frame existed before it, so it became frame 1.
    EXPECT_EQ(Frames[0]["filePath"], ScreenshotPath(1));
    EXPECT_EQ(Keys(Frames[1]), With("base64"));
    EXPECT_EQ(Frames[1]["base64"], "AAEC");
    // A record with no image has neither a filePath nor a base64 key.
    EXPECT_EQ(Keys(Frames[2]), Common);
}

TEST_F(OfflineStorePendingBatchTest, BatchWithoutRecordsOrEventsRoundTrips)
{
    FQuorvexDetachedBatchData Batch;
    Batch.SequenceNumber = 1;
    ASSERT_TRUE(Save(Batch));
    // A batch without records writes no frame files, only the batch file.
    EXPECT_TRUE(FilesIn(FramesDir).empty());
    FQuorvexDetachedBatchData Loaded;
    FString Path;
    ASSERT_TRUE(Store.TryLoadPendingEventBatch(Loaded, Path));
    ExpectSameBatch(Loaded, Batch);
}

// A failure at any step deletes what the save created and hands the batch back as
// it came: in-memory JPEGs in memory, no record naming a deleted file.
TEST_F(OfflineStorePendingBatchTest, FailedSaveUndoesSpilledFramesAndRestoresRecords)
{
    // ExpectedError is a function and not a fixed string because ScreenshotPath must be resolved
    // after each case has switched to its own saved folder.
    struct FCase
    {
        const char* Label;
        FString FailingPath;
        std::function<FString()> ExpectedError;
    };
    // The first case traces the numbering: the existing record is frame 1, the 100-byte record
    // spills to frame 2, and the 200-byte record fails at frame 3, so the log shows bytes=200. The
    // second case lets all three spills succeed and fails on the batch file itself.
    const FCase Cases[] = {
        {"second spilled frame", "frame_00000000000000000003.jpg",
         []
         {
             return "QuorvexSDK: OfflineStore: screenshot spill write failed path=" +
                    ScreenshotPath(3) + " bytes=200";
         }},
        {"batch file", "batch_",
         [] { return FString("QuorvexSDK: OfflineStore: write failed path="); }},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Label);
        // Each case gets its own folder and a fresh store, so frame numbering restarts at 1 and
        // the first case's failing name is predictable.
        FTempDir Folder;
        FPaths::SetProjectSavedDir(Folder.Path());
        FQuorvexOfflineStore Fresh;
        const FBytes Kept = PatternBytes(50, 9);
        const auto Existing = Fresh.CreateScreenshotRecord(1, 1, 1, 1, 1, Kept, false, 0, nullptr,
                                                           nullptr); // frame 1
        ASSERT_TRUE(Existing);
        FQuorvexDetachedBatchData Batch = MakeEventfulBatch(4);
        Batch.ScreenshotRecords = {InMemoryRecord(100, 1), *Existing, InMemoryRecord(200, 2),
                                   InMemoryRecord(300, 3)};
        const FQuorvexDetachedBatchData Original = Batch;
        const int64 TotalBefore = Fresh.GetTotalBufferedStorageBytes();
        // Clearing the log means Count sees only the errors from this case.
        Log.Clear();

        int32 Drops = 0;
        {
            // The injected failure lasts only for this block. The retry at the end of the loop
            // runs without it.
            FScopedFileFault Fault(EFileFault::FailOpenForWrite, Case.FailingPath);
            // Enforcing a limit of 1 << 30 with Used equal to the current total cannot drop this
            // batch. That is why Drops must stay 0: the failure comes from the write, not the
            // limit.
            EXPECT_FALSE(
                Fresh.SavePendingEventBatch(Batch, true, 1 << 30, TotalBefore, [&] { ++Drops; }));
        }
        EXPECT_EQ(Drops, 0);
        // The batch is as it was: each spilled record has its in-memory JPEG back and no path to a
        // deleted frame.
        ExpectSameBatch(Batch, Original);
        // Only the frame that existed before the save is left. Frames 2 and, in the second case, 3
        // and 4 were deleted.
        EXPECT_EQ(FilesIn(FQuorvexOfflineStore::GetBufferedScreenshotDirectory()),
                  std::vector<FString>{FPaths::GetCleanFilename(Existing->FilePath)});
        EXPECT_TRUE(FilesIn(FQuorvexOfflineStore::GetPendingEventBatchDirectory()).empty());
        EXPECT_EQ(Fresh.GetTotalBufferedStorageBytes(), TotalBefore);
        EXPECT_FALSE(Fresh.HasPendingBatches());
        EXPECT_EQ(Log.Count(Case.ExpectedError()), 1);
        // The same batch saves once the fault is gone.
        EXPECT_TRUE(Fresh.SavePendingEventBatch(Batch, false, 0, 0, nullptr));
    }
    // Restores the fixture's own saved folder so that the fixture's teardown and any later use of
    // Store do not work in the last case's temporary folder.
    FPaths::SetProjectSavedDir(Saved.Path());
}

TEST_F(OfflineStorePendingBatchTest, LimitChecksDropBeforeAndAfterMeasuringTheText)
{
    // Measure the text once: 2 bytes a character is what the second check charges.
    auto MakeBatch = []
    {
        FQuorvexDetachedBatchData Batch = MakeEventfulBatch(5);
        Batch.ScreenshotRecords = {InMemoryRecord(100, 1), InMemoryRecord(100, 2)};
        return Batch;
    };
    // The probe is saved only to measure its batch file. The three calls below clear the probe's
    // files from the store before the cases run.
    FQuorvexDetachedBatchData Probe = MakeBatch();
    ASSERT_TRUE(Save(Probe));
    // For example, a 1500-byte probe file gives a TextCharge of 3000. The cases assume that an
    // identical batch writes a file of the same size.
    const int64 TextCharge = 2 * IFileManager::Get().FileSize(OnlyPendingFile());
    Store.DeleteAllPendingEventBatchFiles();
    Store.DeleteAllBufferedScreenshotFiles();
    Store.ForgetBufferedState();
    constexpr int64 Used = 500;
    // Two in-memory records of 100 bytes each give the incoming screenshot total of 200.
    constexpr int64 Screenshots = 200;

    struct FCase
    {
        int64 Limit;
        bool bEnforce;
        bool bSaved;
        FString Warning;
    };
    // Case 1: 500 used + 200 screenshots = 700 > 699, so the batch is dropped before the text is
    // measured. Case 2 passes that check but fails once 2 bytes a character are added. Case 3
    // equals the sum exactly and is saved, so reaching the limit is allowed. Case 4 is not
    // enforced, and its limit of 1 is ignored.
    const FCase Cases[] = {
        {Screenshots + Used - 1, true, false,
         "QuorvexSDK: OfflineStore: storage limit exceeded; dropping batch seq=5 usedBytes=500 "
         "limitBytes=699 incomingScreenshotBytes=200"},
        {Screenshots + TextCharge + Used - 1, true, false,
         FStringUtils::Printf("QuorvexSDK: OfflineStore: storage limit exceeded; dropping batch "
                              "seq=5 usedBytes=500 limitBytes=%lld incomingBytes=%lld",
                              static_cast<long long>(Screenshots + TextCharge + Used - 1),
                              static_cast<long long>(Screenshots + TextCharge))},
        {Screenshots + TextCharge + Used, true, true, ""},
        {1, false, true, ""},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Limit);
        Log.Clear();
        // Resetting the counters means LimitDrops counts only this case's drop.
        Calls = {};
        FQuorvexDetachedBatchData Batch = MakeBatch();
        // The baseline is taken per case because saved cases leave their files, and their bytes,
        // behind for the later cases.
        const int64 TotalBefore = Store.GetTotalBufferedStorageBytes();
        EXPECT_EQ(Save(Batch, Case.bEnforce, Case.Limit, Used), Case.bSaved);
        EXPECT_EQ(Calls.LimitDrops, Case.bSaved ? 0 : 1);
        if (Case.bSaved)
        {
            EXPECT_FALSE(Batch.ScreenshotRecords[0].FilePath.empty());
            // The total grows by more than the 200 screenshot bytes because the batch file is
            // counted too.
            EXPECT_GT(Store.GetTotalBufferedStorageBytes(), TotalBefore + Screenshots);
        }
        else
        {
            EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, Case.Warning)) << Case.Warning;
            // A dropped batch keeps its JPEG in memory, ready for another attempt.
            EXPECT_EQ(Batch.ScreenshotRecords[0].JpegBytes.size(), 100u);
            EXPECT_TRUE(Batch.ScreenshotRecords[0].FilePath.empty());
            EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), TotalBefore);
            // Both dropping cases run before any save, so TotalBefore is 0 and the frame folder
            // must be empty.
            EXPECT_EQ(FilesIn(FramesDir).size(), static_cast<size_t>(TotalBefore / 100));
        }
    }
}

// The limit callback stops capture, which clears the store, possibly from another
// thread: it must not run while the store's lock is held.
TEST_F(OfflineStorePendingBatchTest, LimitCallbacksRunWithTheLockReleased)
{
    // Probe lives outside the callback. The destructor of a std::async future waits for its task,
    // and waiting inside the callback while the lock is held would never end. Resetting it after
    // each call returns is where that wait happens.
    std::future<bool> Probe;
    std::vector<bool> LockFree;
    auto CheckFromAnotherThread = [&]
    {
        // If the store's lock were held during the callback, this query from another thread would
        // block and wait_for would time out.
        Probe = std::async(std::launch::async, [this] { return Store.HasPendingBatches(); });
        LockFree.push_back(Probe.wait_for(TestDeadline) == std::future_status::ready);
    };
    FQuorvexDetachedBatchData Batch = MakeEventfulBatch(1);
    Batch.ScreenshotRecords = {InMemoryRecord(100, 1)};
    // The limit of 10 is below the 100 screenshot bytes, so this triggers the first,
    // pre-measurement drop.
    EXPECT_FALSE(Store.SavePendingEventBatch(Batch, true, 10, 0, CheckFromAnotherThread));
    Probe = {};
    // The limit of 110 covers the screenshots but not the batch text added to them, so this
    // triggers the second drop.
    EXPECT_FALSE(Store.SavePendingEventBatch(Batch, true, 110, 0, CheckFromAnotherThread));
    Probe = {};
    const FBytes Jpeg = PatternBytes(100, 1);
    // The same check for a single screenshot record that goes over its limit.
    EXPECT_FALSE(Store.CreateScreenshotRecord(1, 1, 1, 1, 1, Jpeg, true, 10, CheckFromAnotherThread,
                                              nullptr));
    Probe = {};
    // One entry per callback, and all three found the lock free.
    EXPECT_EQ(LockFree, (std::vector<bool>{true, true, true}));
}

TEST_F(OfflineStorePendingBatchTest, LoadsOldestFirstAndDeletesDamagedFilesOnTheWay)
{
    FQuorvexDetachedBatchData Ten = MakeEventfulBatch(10);
    FQuorvexDetachedBatchData Nine = MakeEventfulBatch(9);
    // Setting DetachOrder by hand gives the files orders 10 and 9. Nine is saved second but must
    // still load first.
    Ten.DetachOrder = 10;
    Nine.DetachOrder = 9;
    ASSERT_TRUE(Save(Ten));
    ASSERT_TRUE(Save(Nine));
    // Hand-written files with orders 8 and 7 sort ahead of 9, so the load reaches them first and
    // has to get past all three.
    const FString NotJson = FPaths::Combine(PendingDir, "batch_00000000000000000008_a.json");
    const FString Array = FPaths::Combine(PendingDir, "batch_00000000000000000008_b.json");
    const FString Unreadable = FPaths::Combine(PendingDir, "batch_00000000000000000007_c.json");
    ASSERT_TRUE(FFileHelper::SaveStringToFile("{\"sessionId\": ", NotJson));
    ASSERT_TRUE(FFileHelper::SaveStringToFile("[1, 2]", Array));
    ASSERT_TRUE(FFileHelper::SaveStringToFile("{}", Unreadable));
    // Opening the order-7 file for reading fails, which covers the load-failure branch. The two
    // order-8 files cover an unparsable file and a non-object file.
    FScopedFileFault Fault(EFileFault::FailOpenForRead, "_c.json");

    FQuorvexDetachedBatchData Loaded;
    FString Path;
    ASSERT_TRUE(Store.TryLoadPendingEventBatch(Loaded, Path));
    // Batch 9 comes back after the three damaged files were each logged and deleted.
    EXPECT_EQ(Loaded.SequenceNumber, 9);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                        "QuorvexSDK: OfflineStore: load failed, deleting path=" + Unreadable));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                        "QuorvexSDK: OfflineStore: JSON parse failed, deleting path=" + NotJson));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                        "QuorvexSDK: OfflineStore: JSON parse failed, deleting path=" + Array));
    // Only batches 9 and 10 remain.
    EXPECT_EQ(FilesIn(PendingDir).size(), 2u);

    Store.DeletePendingEventBatchFile(Path);
    EXPECT_TRUE(Store.HasPendingBatches()); // deleting one file says nothing about the rest
    FQuorvexDetachedBatchData Next;
    ASSERT_TRUE(Store.TryLoadPendingEventBatch(Next, Path));
    EXPECT_EQ(Next.SequenceNumber, 10);
    Store.DeletePendingEventBatchFile(Path);

    FQuorvexDetachedBatchData None;
    // When nothing is left, the load returns false and also clears the path it was given.
    EXPECT_FALSE(Store.TryLoadPendingEventBatch(None, Path));
    EXPECT_TRUE(Path.empty());
    EXPECT_FALSE(Store.HasPendingBatches());
}

TEST_F(OfflineStorePendingBatchTest, BatchesLoadInDetachOrderAcrossSessionsAndLateSaves)
{
    // Session A's batch 5 and 6 are detached, then a rollover's session B numbers its
    // first batch 1; batch 5 is saved last (its upload failed after 6 was parked).
    FQuorvexDetachedBatchData A5 = MakeEventfulBatch(5);
    FQuorvexDetachedBatchData A6 = MakeEventfulBatch(6);
    FQuorvexDetachedBatchData B1 = MakeEventfulBatch(1);
    A5.SessionId = A6.SessionId = "session-a";
    B1.SessionId = "session-b";
    // TakeBatchOrder hands out increasing numbers. The load follows these numbers, not the
    // session, the sequence number or the order of saving.
    A5.DetachOrder = Store.TakeBatchOrder();
    A6.DetachOrder = Store.TakeBatchOrder();
    B1.DetachOrder = Store.TakeBatchOrder();
    ASSERT_TRUE(Save(A6));
    ASSERT_TRUE(Save(B1));
    ASSERT_TRUE(Save(A5));

    std::vector<std::pair<FString, int64>> Loaded;
    FQuorvexDetachedBatchData Batch;
    FString Path;
    while (Store.TryLoadPendingEventBatch(Batch, Path))
    {
        Loaded.emplace_back(Batch.SessionId, Batch.SequenceNumber);
        Store.DeletePendingEventBatchFile(Path);
    }
    EXPECT_EQ(Loaded, (std::vector<std::pair<FString, int64>>{
                          {"session-a", 5}, {"session-a", 6}, {"session-b", 1}}));
}

TEST_F(OfflineStorePendingBatchTest, IndentedFileWithGapsIsReadLeniently)
{
    EXPECT_FALSE(Store.HasPendingBatches()); // initialise first: earlier runs' files go
    IFileManager::Get().MakeDirectory(PendingDir, true);
    FString Text;
    ASSERT_TRUE(FFileHelper::LoadFileToString(Text, FixturePath("PendingBatchIndented.json")));
    ASSERT_TRUE(FFileHelper::SaveStringToFile(
        Text, FPaths::Combine(PendingDir, "batch_00000000000000000001_fixture.json")));

    FQuorvexDetachedBatchData Batch;
    // The preset values show which fields a load overwrites, which it appends to and which it
    // leaves alone.
    Batch.InGameId = "preset-id";
    Batch.SequenceNumber = 99;
    Batch.Taps = {{9.f, 9.f, 9.f, 9}};
    Batch.Metadata.CpuUsagePercent = 42;
    FString Path;
    ASSERT_TRUE(Store.TryLoadPendingEventBatch(Batch, Path));

    EXPECT_EQ(Batch.SessionId, "session-from-disk");
    EXPECT_EQ(Batch.Timestamp, 1700000000123); // truncated
    EXPECT_EQ(Batch.SequenceNumber, 0);        // absent numbers read as 0
    EXPECT_EQ(Batch.InGameId, "preset-id");    // absent strings stay as they were
    EXPECT_EQ(Batch.DeveloperPayload, "payload");
    // The preset tap stays at index 0, and the file adds two valid taps after it.
    ASSERT_EQ(Batch.Taps.size(), 3u); // appended; non-object items skipped
    EXPECT_EQ(Batch.Taps[1].X, 0.5f);
    EXPECT_EQ(Batch.Taps[1].Pressure, 1.f);
    EXPECT_EQ(Batch.Taps[2].X, -3.f);
    EXPECT_EQ(Batch.Taps[2].Y, 0.f);
    EXPECT_TRUE(Batch.Swipes.empty());
    ASSERT_EQ(Batch.LongPresses.size(), 1u);
    EXPECT_EQ(Batch.LongPresses[0].DurationMs, -2);
    ASSERT_EQ(Batch.KeyEvents.size(), 1u);
    EXPECT_EQ(Batch.KeyEvents[0].KeyCode, INT32_MAX); // held inside the range
    EXPECT_EQ(Batch.KeyEvents[0].Timestamp, INT64_MIN);
    EXPECT_EQ(Batch.Metadata.CpuUsagePercent, 42); // not an object: left alone
    ASSERT_EQ(Batch.ScreenshotRecords.size(), 2u);
    // Only the name of one of our frame files is kept, in our own folder.
    EXPECT_EQ(Batch.ScreenshotRecords[0].FilePath, ScreenshotPath(1));
    EXPECT_EQ(Batch.ScreenshotRecords[0].ByteSize, 2048);
    EXPECT_EQ(Batch.ScreenshotRecords[0].Width, 640);
    EXPECT_TRUE(Batch.ScreenshotRecords[1].FilePath.empty());
    EXPECT_EQ(Batch.ScreenshotRecords[1].Base64Jpeg, "AAEC");
    EXPECT_TRUE(Batch.ScreenshotRecords[1].JpegBytes.empty());
    // A file written before session times were kept has none to give.
    EXPECT_FALSE(Batch.Taps[1].SessionTimeMs.has_value());
    EXPECT_FALSE(Batch.KeyEvents[0].SessionTimeMs.has_value());
    EXPECT_FALSE(Batch.ScreenshotRecords[0].SessionTimeMs.has_value());
}

TEST_F(OfflineStorePendingBatchTest, DeletingPendingFilesReleasesTheirBytes)
{
    FQuorvexDetachedBatchData A = MakeEventfulBatch(1);
    FQuorvexDetachedBatchData B = MakeEventfulBatch(2);
    ASSERT_TRUE(Save(A));
    const FString First = OnlyPendingFile();
    ASSERT_TRUE(Save(B));
    const int64 Both = Store.GetTotalBufferedStorageBytes();
    const int64 FirstSize = IFileManager::Get().FileSize(First);

    // An empty path is ignored and changes no totals.
    Store.DeletePendingEventBatchFile("");
    // Deleting the file releases exactly its own size from the total.
    Store.DeletePendingEventBatchFile(First);
    EXPECT_FALSE(IFileManager::Get().FileExists(First));
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), Both - FirstSize);
    Store.DeletePendingEventBatchFile(First); // gone already: nothing more to release
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), Both - FirstSize);
    EXPECT_EQ(FilesIn(PendingDir).size(), 1u);
    EXPECT_TRUE(Store.HasPendingBatches());

    // A file that is not a batch survives the delete-all. These batches hold no frames, so
    // afterwards the total is 0.
    WriteFileOfSize(FPaths::Combine(PendingDir, "keep.txt"), 3);
    Store.DeleteAllPendingEventBatchFiles();
    EXPECT_EQ(FilesIn(PendingDir), std::vector<FString>{"keep.txt"});
    EXPECT_FALSE(Store.HasPendingBatches());
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 0);
}

// Files removed behind the store's back (a start-up reclamation racing an upload)
// must not keep eating into the storage limit once a load finds nothing.
TEST_F(OfflineStorePendingBatchTest, LoadFindingNothingForgetsBytesOfVanishedFiles)
{
    FQuorvexDetachedBatchData Batch = MakeEventfulBatch(1);
    ASSERT_TRUE(Save(Batch));
    ASSERT_GT(Store.GetTotalBufferedStorageBytes(), 0);
    // The folder is removed behind the store's back, so the store still counts the batch's bytes.
    ASSERT_TRUE(IFileManager::Get().DeleteDirectory(PendingDir, false, true));

    FQuorvexDetachedBatchData Loaded;
    FString Path;
    EXPECT_FALSE(Store.TryLoadPendingEventBatch(Loaded, Path));
    EXPECT_FALSE(Store.HasPendingBatches());
    EXPECT_EQ(Store.GetTotalBufferedStorageBytes(), 0);
}
} // namespace

// A batch file anything on the machine may have edited must not make the uploader read
// (and, once sent, delete) a file that is not one of its own frames.
TEST_F(OfflineStorePendingBatchTest, FrameFilesOutsideTheScreenshotFolderAreNeverUsed)
{
    // The store is touched before the batch is written by hand, in the same way as in the
    // lenient-read test.
    EXPECT_FALSE(Store.HasPendingBatches());
    const FString Victim = FPaths::Combine(FPaths::ProjectSavedDir(), "victim.txt");
    ASSERT_TRUE(FFileHelper::SaveStringToFile("keep me", Victim));
    // Seven names that must all be rejected: absolute paths, climbs out of the folder, and frame
    // names with an empty, non-numeric or overflowing sequence. The logged count of 7 matches this
    // list.
    const std::vector<std::string> Hostile = {
        Victim,
        "../../victim.txt",
        "/etc/passwd",
        "frame_1.jpg/../../victim.txt",
        "frame_.jpg",
        "frame_12x.jpg",
        "frame_99999999999999999999999.jpg", // overflows the sequence
    };
    nlohmann::json Frames = nlohmann::json::array();
    for (const std::string& Path : Hostile)
    {
        Frames.push_back({{"timestamp", 1}, {"filePath", Path}});
    }
    // A valid frame name under another folder keeps only its name and is moved into the store's
    // own screenshot folder.
    Frames.push_back({{"timestamp", 2}, {"filePath", "/elsewhere/frame_7.jpg"}});
    const nlohmann::json Root = {{"sessionId", "s"}, {"frameRecords", Frames}};
    IFileManager::Get().MakeDirectory(PendingDir, true);
    // The file name has no hex suffix, yet it is still picked up as a pending batch.
    ASSERT_TRUE(FFileHelper::SaveStringToFile(
        Root.dump(), FPaths::Combine(PendingDir, "batch_00000000000000000001.json")));
    Log.Clear();

    FQuorvexDetachedBatchData Batch;
    FString Path;
    ASSERT_TRUE(Store.TryLoadPendingEventBatch(Batch, Path));
    ASSERT_EQ(Batch.ScreenshotRecords.size(), 1u);
    EXPECT_EQ(
        Batch.ScreenshotRecords[0].FilePath,
        FPaths::Combine(FQuorvexOfflineStore::GetBufferedScreenshotDirectory(), "frame_7.jpg"));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                        "QuorvexSDK: OfflineStore: pending batch named 7 frame file(s) that are "
                        "not ours; dropping those frames"));
    // Running the uploader's clean-up on the loaded records must not touch the file outside the
    // screenshot folder.
    Store.DeleteBufferedScreenshotFiles(Batch.ScreenshotRecords);
    Store.DeletePendingEventBatchFile(Path);
    FString Text;
    EXPECT_TRUE(FFileHelper::LoadFileToString(Text, Victim));
    EXPECT_EQ(Text, "keep me");
}

TEST_F(OfflineStorePendingBatchTest, SessionTimesSurviveTheTripAndUnknownOnesStayUnknown)
{
    FQuorvexDetachedBatchData Batch = MakeEventfulBatch(5);
    Batch.Taps[0].SessionTimeMs = 10; // Taps[1] and KeyEvents[1] stay unknown
    Batch.Swipes[0].SessionTimeMs = 20;
    Batch.LongPresses[0].SessionTimeMs = 30;
    Batch.KeyEvents[0].SessionTimeMs = 0;
    Batch.MouseButtons[0].SessionTimeMs = 9007199254740991; // largest exact in a double
    Batch.Scrolls[0].SessionTimeMs = 60;
    Batch.ScreenshotRecords.push_back(InMemoryRecord(100, 1));
    Batch.ScreenshotRecords.back().SessionTimeMs = 45;
    Batch.ScreenshotRecords.push_back(InMemoryRecord(100, 2)); // unknown
    ASSERT_TRUE(Save(Batch));

    // In the file, a known time follows every other field; an unknown one is absent.
    const FOrderedJson Json = ParseJsonFile(OnlyPendingFile());
    // A known session time is written as the last key of its object.
    EXPECT_EQ(Keys(Json["taps"][0]).back(), "sessionTimeMs");
    EXPECT_FALSE(Json["taps"][1].contains("sessionTimeMs"));
    // 9007199254740991 comes back exactly when read as an integer.
    EXPECT_EQ(Json["mouseButtons"][0]["sessionTimeMs"].get<int64>(), 9007199254740991);
    EXPECT_EQ(Keys(Json["frameRecords"][0]).back(), "sessionTimeMs");
    EXPECT_EQ(Json["frameRecords"][0]["sessionTimeMs"].get<int64>(), 45);
    EXPECT_FALSE(Json["frameRecords"][1].contains("sessionTimeMs"));

    FQuorvexDetachedBatchData Loaded;
    FString Path;
    ASSERT_TRUE(Store.TryLoadPendingEventBatch(Loaded, Path));
    ExpectSameBatch(Loaded, Batch); // compares every session time, known or not
    ASSERT_EQ(Loaded.ScreenshotRecords.size(), 2u);
    EXPECT_EQ(Loaded.ScreenshotRecords[0].SessionTimeMs, std::optional<int64>(45));
    EXPECT_FALSE(Loaded.ScreenshotRecords[1].SessionTimeMs.has_value());
    EXPECT_FALSE(Loaded.KeyEvents[1].SessionTimeMs.has_value());
    // A known time of 0 stays 0 and does not turn into unknown.
    EXPECT_EQ(Loaded.KeyEvents[0].SessionTimeMs, std::optional<int64>(0));

    // The frames built from the loaded records carry them on into the documents.
    const std::vector<FQuorvexMediaFrame> Frames =
        FQuorvexOfflineStore::BuildScreenshotFrames(Loaded.ScreenshotRecords);
    ASSERT_EQ(Frames.size(), 2u);
    EXPECT_EQ(Frames[0].SessionTimeMs, std::optional<int64>(45));
    EXPECT_FALSE(Frames[1].SessionTimeMs.has_value());
}
