// The session journal and the recovery folder made from it: a journal cut by a kill
// becomes the session's unsent batches plus the tail no batch took yet, each marked
// with how the session ended; a frame cut short is dropped with its rule; the rules
// that keep nothing (switched off, too old, over the limit) say so and leave no file.
#include "OfflineStoreTestSupport.h"

#include "QuorvexApiClient.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexRecovery.h"
#include "QuorvexSessionJournal.h"

#include <nlohmann/json.hpp>

namespace
{
// A fixed base time in milliseconds; every timestamp here is an offset from it, so the age rules
// are checked against the options' NowMs and not the wall clock.
constexpr int64 Epoch = 1700000000000;

// A whole JPEG as far as recovery can tell: start and end markers around pattern bytes.
FBytes JpegLike(size_t Num, uint8 Seed)
{
    // Markers go at both ends, so Num must be at least 2; frames here are 400 + Sequence bytes.
    FBytes Bytes = PatternBytes(Num, Seed);
    Bytes[0] = 0xFF;
    Bytes[1] = 0xD8;
    Bytes[Num - 2] = 0xFF;
    Bytes[Num - 1] = 0xD9;
    return Bytes;
}

class SessionRecoveryTest : public FOfflineStoreTestBase
{
protected:
    // Frame Sequence stored whole on disk (or its first half only, as a kill mid-write
    // leaves it), with the record the journal keeps of it.
    FQuorvexScreenshotRecord Frame(int64 Sequence, bool bWhole = true)
    {
        // Size and fill both depend on Sequence, so frames differ: Frame(3) is 403 bytes.
        const FBytes Jpeg =
            JpegLike(400 + static_cast<size_t>(Sequence), static_cast<uint8>(Sequence));
        const FString Path = ScreenshotPath(Sequence);
        IFileManager::Get().MakeDirectory(FPaths::GetPath(Path), true);
        // A cut frame keeps only its first 200 bytes, so the file lacks its end marker and is
        // shorter than the record's ByteSize.
        const FBytes Written = bWhole ? Jpeg : FBytes(Jpeg.begin(), Jpeg.begin() + 200);
        EXPECT_TRUE(FFileHelper::SaveArrayToFile(Written, Path));
        FQuorvexScreenshotRecord Record;
        // One second per sequence number: Frame(5) is stamped Epoch + 5000.
        Record.Timestamp = Epoch + Sequence * 1000;
        Record.Width = 64;
        Record.Height = 36;
        Record.FilePath = Path;
        // ByteSize is always the whole JPEG's size, even when only half was written, so the record
        // and the file disagree for a cut frame.
        Record.ByteSize = static_cast<int64>(Jpeg.size());
        return Record;
    }

    static FQuorvexTapEvent Tap(float X)
    {
        FQuorvexTapEvent Tap;
        Tap.X = X;
        Tap.Y = 1.f;
        // The timestamp is derived from X so taps stay apart: Tap(3) is at Epoch + 3.
        Tap.Timestamp = Epoch + static_cast<int64>(X);
        return Tap;
    }

    static FQuorvexDetachedBatchData Batch(int64 Sequence,
                                           std::vector<FQuorvexScreenshotRecord> Records,
                                           std::vector<FQuorvexTapEvent> Taps)
    {
        FQuorvexDetachedBatchData Batch;
        Batch.SessionId = "s-1";
        Batch.SequenceNumber = Sequence;
        // Batches are stamped ten seconds apart per sequence number.
        Batch.Timestamp = Epoch + Sequence * 10000;
        Batch.ScreenshotRecords = std::move(Records);
        Batch.Taps = std::move(Taps);
        return Batch;
    }

    void BeginJournal(FQuorvexSessionJournal& Journal, const FString& SessionId = "s-1")
    {
        FQuorvexJournalSession Session;
        Session.SessionId = SessionId;
        Session.StartedAtMs = Epoch;
        Session.CaptureMode = "Screenshots";
        Session.ImageFormat = "Jpeg";
        // The 7 here is the same value the tests give AppendFrame for this journal's own frames.
        Journal.Begin(Session, 7);
    }

    static nlohmann::json BatchFile(const FString& Folder, int64 Sequence)
    {
        FString Text;
        const FString Path = FPaths::Combine(
            Folder, FStringUtils::Printf("batch_%020lld.json", static_cast<long long>(Sequence)));
        EXPECT_TRUE(FFileHelper::LoadFileToString(Text, Path)) << Path;
        // With exceptions off, bad or empty text gives a discarded value instead of throwing, so a
        // broken file fails the later checks rather than aborting the test.
        return nlohmann::json::parse(Text, nullptr, false);
    }

    static FQuorvexRecoveryOptions Options()
    {
        FQuorvexRecoveryOptions Options;
        // One hour after Epoch, well inside the age limit, so no journal is dropped for age.
        Options.NowMs = Epoch + 3600 * 1000;
        return Options;
    }
};
} // namespace

TEST_F(SessionRecoveryTest, AJournalCutByAKillBecomesItsUnsentBatchesAndTheTailNoBatchTookYet)
{
    FQuorvexSessionJournal Journal;
    BeginJournal(Journal);
    const FQuorvexScreenshotRecord F1 = Frame(1), F2 = Frame(2), F3 = Frame(3), F4 = Frame(4);
    const FQuorvexScreenshotRecord Cut = Frame(5, /*bWhole=*/false);
    Journal.AppendFrame(F1, 7);
    Journal.AppendFrame(F2, 7);
    Journal.AppendFrame(Frame(99), 8); // another session's frame: not this journal's
    Journal.AppendInput({{Tap(1)}, {}, {}, {}, {}, {}});
    Journal.AppendBatch(Batch(1, {F1, F2}, {Tap(1)}));
    // Batch 1 finished as sent, so its frames F1 and F2 count as sent before and are not kept.
    Journal.AppendFinished(1, /*bSent=*/true);
    Journal.AppendFrame(F3, 7);
    // The journal now holds taps 2 and 3, but batch 2 takes only Tap(2), which leaves Tap(3) for
    // the tail.
    Journal.AppendInput({{Tap(2), Tap(3)}, {}, {}, {}, {}, {}});
    Journal.AppendBatch(Batch(2, {F3}, {Tap(2)}));
    Journal.AppendFrame(F4, 7);
    Journal.AppendFrame(Cut, 7);
    // The path is read before Close so the journal can be reopened afterwards to append to it.
    const FString JournalPath = Journal.GetPath();
    Journal.Close();
    {
        // The kill cut the next line short.
        auto Append = IFileManager::Get().CreateFileWriter(JournalPath, FILEWRITE_Append);
        // A frame line with no closing brace and no newline; recovery must drop it and keep the
        // rest of the journal.
        char Partial[] = "{\"kind\":\"frame\",\"fra";
        Append->Serialize(Partial, sizeof(Partial) - 1);
    }

    const std::vector<FQuorvexRecoveredSession> Sessions =
        FQuorvexRecovery::AdoptInterruptedSessions(Options());
    ASSERT_EQ(Sessions.size(), 1u);
    const FQuorvexRecoveredSession& Session = Sessions[0];
    EXPECT_EQ(Session.SessionId, "s-1");
    EXPECT_EQ(Session.EndReason, "interrupted");
    // Traced: captured 5 is F1–F4 plus Cut, without Frame(99); sent before 2 is batch 1's F1 and
    // F2; batches kept 2 is unsent batch 2 plus tail batch 3; frames kept 2 is F3 and F4; dropped
    // 1 is Cut.
    EXPECT_EQ(Session.FramesCaptured, 5);
    EXPECT_EQ(Session.FramesSentBefore, 2);
    EXPECT_EQ(Session.BatchesKept, 2);
    EXPECT_EQ(Session.FramesKept, 2);
    EXPECT_EQ(Session.FramesDropped, 1);
    // The last frame timestamp is Cut's, Epoch + 5000, even though Cut itself was dropped.
    EXPECT_EQ(Session.LastFrameTimestamp, Cut.Timestamp);
    // Adoption consumes the journal, so it is not adopted again.
    EXPECT_FALSE(IFileManager::Get().FileExists(JournalPath));
    EXPECT_EQ(Log.Count("QuorvexSDK: discarded 1 frame(s) of interrupted session s-1: their files "
                        "were missing or cut short"),
              1);

    // Batch 2 as it was detached; batch 3 the tail: frame 4 and the tap no batch took.
    const nlohmann::json Second = BatchFile(Session.Directory, 2);
    ASSERT_EQ(Second["frameRecords"].size(), 1u);
    EXPECT_EQ(Second["taps"].size(), 1u);
    EXPECT_EQ(Second["recovery"]["interruptedSessionId"], "s-1");
    EXPECT_EQ(Second["recovery"]["endReason"], "interrupted");
    EXPECT_EQ(Second["recovery"]["lastFrameTimestamp"], Cut.Timestamp);
    // The tail takes the next sequence after the last journaled batch: 2 becomes 3.
    const nlohmann::json Tail = BatchFile(Session.Directory, 3);
    ASSERT_EQ(Tail["frameRecords"].size(), 1u);
    EXPECT_EQ(Tail["frameRecords"][0]["timestamp"], F4.Timestamp);
    ASSERT_EQ(Tail["taps"].size(), 1u);
    EXPECT_EQ(Tail["taps"][0]["x"], 3.0);
    EXPECT_EQ(Tail["sessionId"], "s-1");
    // The kept frames moved into the folder, out of reach of the start-up reclamation;
    // the sent ones stay where the next start's reclamation deletes them.
    EXPECT_EQ(FilesIn(Session.Directory, "frame_*.jpg").size(), 2u);
    EXPECT_FALSE(IFileManager::Get().FileExists(F3.FilePath));
    EXPECT_TRUE(IFileManager::Get().FileExists(F1.FilePath));
    // The dropped frame's file is deleted, not moved.
    EXPECT_FALSE(IFileManager::Get().FileExists(Cut.FilePath));

    // A later start finds the same folder again.
    const std::vector<FQuorvexRecoveredSession> Again = FQuorvexRecovery::ListRecoveredSessions();
    // Listing works from the recovery folder alone, with the journal gone, and reports the same
    // counts.
    ASSERT_EQ(Again.size(), 1u);
    EXPECT_EQ(Again[0].BatchesKept, 2);
    EXPECT_EQ(Again[0].FramesSentBefore, 2);
}

TEST_F(SessionRecoveryTest, ARecoveredBatchSaysHowItsSessionEndedAfterEveryOtherKey)
{
    FQuorvexDetachedBatchData Recovered = Batch(4, {}, {Tap(1)});
    const std::vector<FQuorvexMediaFrame> NoFrames;
    // Built before Recovery is set, so it shows the key is absent when a batch has no recovery
    // data.
    const FString Plain = FQuorvexApiClient::BuildManifestJson(Recovered, NoFrames);
    Recovered.Recovery = FQuorvexBatchRecovery{"s-1", "interrupted", Epoch + 5, "s-2"};
    for (const FString& Text : {FQuorvexApiClient::BuildManifestJson(Recovered, NoFrames),
                                FQuorvexApiClient::BuildEventJson(Recovered, NoFrames)})
    {
        // ordered_json keeps keys in the order they were written, so the last key is the one
        // written last.
        const nlohmann::ordered_json Document = nlohmann::ordered_json::parse(Text);
        ASSERT_TRUE(Document.contains("recovery")) << Text;
        EXPECT_EQ(std::prev(Document.end()).key(), "recovery");
        EXPECT_EQ(Document["recovery"]["interruptedSessionId"], "s-1");
        EXPECT_EQ(Document["recovery"]["recoveredBySessionId"], "s-2");
        EXPECT_EQ(Document["recovery"]["lastFrameTimestamp"], Epoch + 5);
        // sessionId stays the interrupted session's, not the recovering one's.
        EXPECT_EQ(Document["sessionId"], "s-1");
    }
    EXPECT_EQ(Plain.find("recovery"), FString::npos);
}

TEST_F(SessionRecoveryTest, ABatchOfAnotherSessionKeepsItsOwnNameUnderTheSendersKeyPrefix)
{
    FQuorvexUploadCredentials Credentials;
    Credentials.UploadUrl = "https://store.example/upload";
    Credentials.KeyPrefix = "sessions/{sessionId}";
    FQuorvexUploadTarget Target;
    ASSERT_TRUE(FQuorvexApiClient::TryBuildUploadTarget(Credentials, "s-2", 3, Epoch, "a.zip",
                                                        Target, "s-1"));
    EXPECT_EQ(Target.ObjectKey, "sessions/s-2/s-1_00000000000000000003.zip");
    ASSERT_TRUE(
        FQuorvexApiClient::TryBuildUploadTarget(Credentials, "s-2", 3, Epoch, "a.zip", Target));
    // Without the last argument, the batch's session is the sender's own, so both parts say s-2.
    EXPECT_EQ(Target.ObjectKey, "sessions/s-2/s-2_00000000000000000003.zip");
    // A key template names the batch's own session too: never the sender's batch 3.
    Credentials.ObjectKeyTemplate = "sessions/{sessionId}/{sessionId}_{sequenceNumberPadded}.zip";
    Credentials.UploadUrl = "https://store.example/put/s-2/{objectKey}?signature=x";
    ASSERT_TRUE(FQuorvexApiClient::TryBuildUploadTarget(Credentials, "s-2", 3, Epoch, "a.zip",
                                                        Target, "s-1"));
    // In the template, {sessionId} becomes s-1 everywhere; the URL keeps its literal s-2 and gets
    // the full key in place of {objectKey}.
    EXPECT_EQ(Target.ObjectKey, "sessions/s-1/s-1_00000000000000000003.zip");
    EXPECT_EQ(
        Target.UploadUrl,
        "https://store.example/put/s-2/sessions/s-1/s-1_00000000000000000003.zip?signature=x");
}

// The rules that keep nothing of a journal: each says why and leaves no file of it.
TEST_F(SessionRecoveryTest, SwitchedOffOrTooOldKeepsNothingAndSaysWhy)
{
    struct FCase
    {
        const char* Name;
        bool bEnabled;
        int64 NowMs;
        const char* Why;
    };
    // Eight days after Epoch is past the 7-day limit; the switched-off case uses a time one second
    // in, so only bEnabled decides it.
    const FCase Cases[] = {
        {"switched off", false, Epoch + 1000, "recovery is switched off"},
        {"older than a week", true, Epoch + 8LL * 24 * 3600 * 1000, "it is older than 7 days"},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FQuorvexSessionJournal Journal;
        BeginJournal(Journal);
        const FQuorvexScreenshotRecord F1 = Frame(1);
        Journal.AppendFrame(F1, 7);
        Journal.Close();
        FQuorvexRecoveryOptions Options;
        Options.bEnabled = Case.bEnabled;
        Options.NowMs = Case.NowMs;
        // The journal was on disk in both cases; neither rule turns it into a session.
        EXPECT_TRUE(FQuorvexRecovery::AdoptInterruptedSessions(Options).empty());
        EXPECT_EQ(Log.Count(FString("QuorvexSDK: discarded 1 frame(s) of interrupted session "
                                    "s-1: ") +
                            Case.Why),
                  1);
        // The frame file is deleted along with the journal rather than left behind.
        EXPECT_FALSE(IFileManager::Get().FileExists(F1.FilePath));
        // The journal directory ends up empty, so the journal file went too.
        EXPECT_TRUE(FilesIn(FQuorvexSessionJournal::GetJournalDirectory()).empty());
        EXPECT_TRUE(FQuorvexRecovery::ListRecoveredSessions().empty());
    }
}

TEST_F(SessionRecoveryTest, OverTheStorageLimitTheOldestBatchesGoFirst)
{
    // Two journals: s-1 starts 1 ms before s-2, which makes s-1 the older.
    for (int64 Session = 1; Session <= 2; ++Session)
    {
        FQuorvexSessionJournal Journal;
        FQuorvexJournalSession Started;
        Started.SessionId = FStringUtils::Printf("s-%lld", static_cast<long long>(Session));
        Started.StartedAtMs = Epoch + Session;
        Journal.Begin(Started, 7);
        // Frames 10 and 11 for s-1, 20 and 21 for s-2; batch 1 takes A and leaves B for a tail
        // batch, so each session yields two batches.
        const FQuorvexScreenshotRecord A = Frame(Session * 10), B = Frame(Session * 10 + 1);
        Journal.AppendFrame(A, 7);
        Journal.AppendFrame(B, 7);
        FQuorvexDetachedBatchData First = Batch(1, {A}, {});
        First.SessionId = Started.SessionId;
        Journal.AppendBatch(First);
        Journal.Close();
    }
    int64 Total = 0;
    // The first adoption has no limit; the sum of both folders' disk use is the baseline.
    for (const FQuorvexRecoveredSession& Session :
         FQuorvexRecovery::AdoptInterruptedSessions(Options()))
    {
        Total += FQuorvexOfflineStore::GetDiskUsage(Session.Directory, "*");
    }
    // One byte short of all of it: the oldest session's oldest batch goes, nothing more.
    FQuorvexRecoveryOptions Limited = Options();
    // One byte under the total, so dropping any single batch is enough, and only one goes.
    Limited.LimitBytes = Total - 1;
    const std::vector<FQuorvexRecoveredSession> Sessions =
        FQuorvexRecovery::AdoptInterruptedSessions(Limited);
    ASSERT_EQ(Sessions.size(), 2u);
    EXPECT_EQ(Sessions[0].SessionId, "s-1");
    // s-1, the older session, loses batch 1 and its frame A, logged as one frame over the limit;
    // s-2 keeps both batches.
    EXPECT_EQ(Sessions[0].BatchesKept, 1);
    EXPECT_EQ(Sessions[1].BatchesKept, 2);
    EXPECT_EQ(Log.Count("QuorvexSDK: discarded 1 frame(s) of interrupted session s-1: over the "
                        "storage limit"),
              1);
    EXPECT_FALSE(IFileManager::Get().FileExists(
        FPaths::Combine(Sessions[0].Directory, "batch_00000000000000000001.json")));
}
