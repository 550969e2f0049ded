// The replay of a session that a crash (or a stop the store could not finish) cut short:
// its last batches arrive later, sent by the next session through that session's
// credentials and stored as that session's objects. Real archives go through the real
// stores, and the detail, summary, frames and export are read back over HTTP and disk.
#include "DevBackendReplay.h"
#include "DevBackendReplayTestSupport.h"
#include "DevBackendStoreTestFixture.h"

#include <functional>
#include <map>

namespace
{
// Base of every time in this file, in milliseconds. Frame times, batch times and the crash's last
// frame are all fixed offsets from it, so each expected value can be computed from a sequence
// number and a frame index.
constexpr long long RecoveryT0 = 1765000000000;

// Two frames a batch, a second apart per sequence number.
FBatchPlan RecoveryPlan(long long Sequence)
{
    FBatchPlan Plan;
    Plan.Sequence = Sequence;
    // The batch's own timestamp falls 900 ms into its second, after both of its frames: for
    // sequence 3 the frames are at T0+3000 and T0+3500 and the batch is at T0+3900.
    Plan.Timestamp = RecoveryT0 + Sequence * 1000 + 900;
    Plan.FrameTimes = {RecoveryT0 + Sequence * 1000, RecoveryT0 + Sequence * 1000 + 500};
    return Plan;
}

// The last frame of batch 5, the last the crashed session captured.
constexpr long long CrashLastFrame = RecoveryT0 + 5 * 1000 + 500;

// Unlike the plain replay fixture, uploads here take an explicit object key. A recovered batch is
// stored under its carrier's prefix, with a name that embeds the interrupted session's id.
class DevBackendReplayRecovery : public FDevBackendStoreTest
{
protected:
    // An ASSERT failure inside this helper returns only from the helper, so the calling test goes
    // on after a refused upload. The response body is printed to show why the store refused it.
    void Upload(EDevBackendStore Style, const FStoreSession& Carrier, const std::string& Key,
                const std::string& Bytes)
    {
        const httplib::Result Result = Send(RequestFor(Style, Carrier, Key, Bytes));
        ASSERT_TRUE(Result);
        ASSERT_LT(Result->status, 300) << Result->body;
    }

    // The name the store gives a batch of Interrupted sent with Carrier's credentials.
    static std::string RecoveredKey(const FStoreSession& Carrier, const std::string& Interrupted,
                                    long long Sequence)
    {
        // For carrier C, interrupted session X and sequence 3 this gives
        // sessions/C/X_00000000000000000003.zip. The sequence is zero-padded to 20 digits after
        // the interrupted id.
        return "sessions/" + Carrier.Id + "/" +
               FStringUtils::Printf("%s_%020lld.zip", Interrupted.c_str(), Sequence);
    }

    nlohmann::json Get(const std::string& Path) const
    {
        const httplib::Result Result = Client()->Get(Path);
        // A failed request, or any status but 200, records a test failure and yields null JSON.
        // The caller's later field checks then fail instead of the test stopping here.
        if (!Result || Result->status != 200)
        {
            ADD_FAILURE() << "no 200 for " << Path;
            return {};
        }
        // Parsing with exceptions off turns a body that is not JSON into a discarded value rather
        // than throwing.
        return nlohmann::json::parse(Result->body, nullptr, false);
    }

    nlohmann::json Detail(const std::string& Id) const { return Get("/replay/api/sessions/" + Id); }

    nlohmann::json Summary(const std::string& Id) const
    {
        const nlohmann::json List = Get("/replay/api/sessions");
        // The list holds every session the server knows, so the entry with the matching id is
        // searched for.
        for (const nlohmann::json& One : List["sessions"])
        {
            if (One["id"] == Id)
            {
                return One;
            }
        }
        ADD_FAILURE() << "no summary for " << Id;
        return {};
    }

    // Every archive is written to the same writer.zip in this folder and read back at once, so
    // each archive's bytes are taken before the next one is built.
    FTempDir Dir;
};

// Each frame of a detail holds the bytes of its batch's frame: found by its batch's
// sequence number and its attachment id (frame_<index>).
void ExpectFrameBytes(const nlohmann::json& Detail,
                      const std::function<std::string(const nlohmann::json&)>& BytesOf)
{
    // A frame names only its object index. This map turns each batch's object index into its
    // sequence number, which tells whose frame bytes to expect.
    std::map<std::size_t, long long> SequenceOf;
    for (const nlohmann::json& Batch : Detail["batches"])
    {
        SequenceOf[Batch["objectIndex"].get<std::size_t>()] = Batch["sequenceNumber"];
    }
    for (const nlohmann::json& Frame : Detail["frames"])
    {
        SCOPED_TRACE(Frame["url"].get<std::string>());
        const std::string Id = Frame["attachmentId"];
        // at() throws if a frame names an object index that no batch lists, and that fails the
        // test.
        const long long Sequence = SequenceOf.at(Frame["objectIndex"].get<std::size_t>());
        // Attachment ids are frame_<index>. substr(6) drops the six characters of frame_, so
        // frame_1 gives 1, and FrameBytesOf(sequence, 1) rebuilds the exact bytes the archive was
        // built with.
        EXPECT_TRUE(BytesOf(Frame) == FrameBytesOf(Sequence, std::stoul(Id.substr(6))));
    }
}
} // namespace

TEST_F(DevBackendReplayRecovery, AnInterruptedSessionShowsItsRecoveredTailOnceEach)
{
    // X sent batches 1..3 itself and crashed before noting that the store took batch 3;
    // its next run Y sent 3 again, then 4 and 5, and one batch of its own.
    struct FUpload
    {
        bool bRecovered; // sent by Y for X, else by X itself
        long long Sequence;
    };
    struct FCase
    {
        const char* Name;
        EDevBackendStore Store;
        std::vector<FUpload> Uploads; // in commit order
        std::vector<bool> Recovered;  // batches 1..5 as X's replay shows them
    };
    // Whichever copy of batch 3 is committed first is the one kept: X's own copy in the first
    // case, the recovered copy in the other two. Each case drops exactly one copy, and each case
    // runs on a different store.
    const FCase Cases[] = {
        {"X's own copy of batch 3 came first",
         EDevBackendStore::Gcs,
         {{false, 1}, {false, 2}, {false, 3}, {true, 3}, {true, 4}, {true, 5}},
         {false, false, false, true, true}},
        {"the recovered copy of batch 3 came first",
         EDevBackendStore::B2,
         {{false, 1}, {false, 2}, {true, 3}, {true, 4}, {false, 3}, {true, 5}},
         {false, false, true, true, true}},
        {"the recovered batches came before X's own",
         EDevBackendStore::SignedPut,
         {{true, 5}, {true, 4}, {true, 3}, {false, 1}, {false, 2}, {false, 3}},
         {false, false, true, true, true}},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Y is opened after X, as the run that follows the crashed one.
        const FStoreSession X = Open(Case.Store);
        const FStoreSession Y = Open(Case.Store);
        for (const FUpload& Up : Case.Uploads)
        {
            const FBatchPlan Plan = RecoveryPlan(Up.Sequence);
            if (Up.bRecovered)
            {
                // The archive is sent with Y's credentials under Y's prefix. Its documents name X
                // as their session and carry a recovery object naming Y, so the backend has to
                // file it under X.
                Upload(
                    Case.Store, Y, RecoveredKey(Y, X.Id, Up.Sequence),
                    RecoveredBatchArchive(Dir, X.Id, Plan, RecoveryOf(X.Id, Y.Id, CrashLastFrame)));
            }
            else
            {
                Upload(Case.Store, X, KeyFor(X, Up.Sequence), BatchArchive(Dir, X.Id, Plan));
            }
        }
        // Y's own batch has one frame a minute after T0. That is far from X's frames at T0+1000 to
        // T0+5500, so it cannot be counted among X's.
        FBatchPlan OwnOfY = RecoveryPlan(1);
        OwnOfY.FrameTimes = {RecoveryT0 + 60000};
        Upload(Case.Store, Y, KeyFor(Y, 1), BatchArchive(Dir, Y.Id, OwnOfY));

        const nlohmann::json D = Detail(X.Id);
        // Six uploads of X's sequences leave five batches, one per sequence number 1 to 5. On
        // failure, the dump shows which copies were kept.
        ASSERT_EQ(D["batches"].size(), 5u) << D["batches"].dump(1);
        std::size_t RecoveredCount = 0;
        // Batches are expected in sequence order whatever the commit order, which the third case
        // checks by sending from 5 down.
        for (std::size_t I = 0; I < 5; ++I)
        {
            SCOPED_TRACE(I);
            const nlohmann::json& Batch = D["batches"][I];
            const long long Sequence = static_cast<long long>(I) + 1;
            EXPECT_EQ(Batch["sequenceNumber"], Sequence);
            EXPECT_EQ(Batch["recovered"], Case.Recovered[I]);
            // The object key shows which copy of a sequence survived: the recovered key under Y's
            // prefix, or X's own key.
            EXPECT_EQ(Batch["object"],
                      Case.Recovered[I] ? RecoveredKey(Y, X.Id, Sequence) : KeyFor(X, Sequence));
            RecoveredCount += Case.Recovered[I] ? 1 : 0;
        }
        EXPECT_EQ(D["duplicateBatchesDropped"], 1);
        // Only surviving recovered batches are counted: 2 in the first case (4 and 5) and 3 in the
        // others (3, 4 and 5). At two frames each, that is 4 or 6 frames.
        EXPECT_EQ(D["interruption"], (nlohmann::json{{"endReason", "interrupted"},
                                                     {"lastFrameTimestamp", CrashLastFrame},
                                                     {"recoveredBySessionId", Y.Id},
                                                     {"recoveredBatches", RecoveredCount},
                                                     {"recoveredFrames", 2 * RecoveredCount}}));
        EXPECT_EQ(D["recoveredForOtherSessions"], nlohmann::json::array());
        EXPECT_EQ(D["problems"], nlohmann::json::array());

        // Every frame once, in time order, flagged as its batch is, served from its archive.
        ASSERT_EQ(D["frames"].size(), 10u);
        for (std::size_t I = 0; I < 10; ++I)
        {
            const nlohmann::json& Frame = D["frames"][I];
            EXPECT_EQ(Frame["t"], RecoveryT0 + static_cast<long long>(I / 2 + 1) * 1000 +
                                      static_cast<long long>(I % 2) * 500);
            // A frame without a recovered field counts as not recovered.
            EXPECT_EQ(Frame.value("recovered", false), Case.Recovered[I / 2]) << I;
        }
        // The frame URL is relative to /replay/, so it is fetched under that prefix.
        ExpectFrameBytes(
            D, [this](const nlohmann::json& Frame)
            { return Client()->Get("/replay/" + Frame["url"].get<std::string>())->body; });

        const nlohmann::json SX = Summary(X.Id);
        EXPECT_EQ(SX["batches"], 5);
        EXPECT_EQ(SX["frames"], 10);
        EXPECT_EQ(SX["interruption"], D["interruption"]);
        EXPECT_EQ(SX["duplicateBatchesDropped"], 1);

        // Y shows its own batch only and says what it carried for X.
        const nlohmann::json DY = Detail(Y.Id);
        ASSERT_EQ(DY["batches"].size(), 1u);
        EXPECT_EQ(DY["batches"][0]["object"], KeyFor(Y, 1));
        EXPECT_EQ(DY["batches"][0]["recovered"], false);
        EXPECT_EQ(DY["frames"].size(), 1u);
        // Y counts all three sequences it sent for X (3, 4 and 5). In the first case this includes
        // the copy of batch 3 that X's replay dropped.
        EXPECT_EQ(DY["recoveredForOtherSessions"],
                  (nlohmann::json{{{"sessionId", X.Id}, {"batches", 3}}}));
        EXPECT_TRUE(DY["interruption"].is_null());
        EXPECT_EQ(DY["duplicateBatchesDropped"], 0);
        EXPECT_EQ(Summary(Y.Id)["batches"], 1);

        // The exported folder holds the recovered frames too.
        FTempDir Out;
        std::string Error;
        ASSERT_TRUE(Server->ExportReplay(X.Id, Out.File("x"), Error)) << Error;
        // The detail is fetched again after the export. Its object indexes and attachment ids are
        // what locate each frame in the exported folder.
        const nlohmann::json Exported = Detail(X.Id);
        ExpectFrameBytes(Exported,
                         [&Out](const nlohmann::json& Frame)
                         {
                             // Exported frames lie at frames/<objectIndex>/<attachmentId>.jpeg
                             // under the export folder.
                             return ReadFileBytes(Out.File("x") + "/frames/" +
                                                  std::to_string(Frame["objectIndex"].get<int>()) +
                                                  "/" + Frame["attachmentId"].get<std::string>() +
                                                  ".jpeg");
                         });

        // The SDK then ends X as interrupted; the replay keeps what the batches say.
        nlohmann::json End = ValidEndBody();
        // Ending X as interrupted afterwards must leave the interruption built from the recovered
        // batches unchanged, including Y as the carrier.
        End["reason"] = "interrupted";
        ASSERT_EQ(PostJson("/api/v4/sessions/" + X.Id + "/end", End)->status, 200);
        const nlohmann::json Ended = Detail(X.Id);
        EXPECT_EQ(Ended["endReason"], "interrupted");
        EXPECT_EQ(Ended["interruption"], D["interruption"]);
    }
}

TEST_F(DevBackendReplayRecovery, TheInterruptionComesFromTheRecoveredBatchesOrTheEnd)
{
    struct FCase
    {
        const char* Name;
        const char* RecoveredReason; // nullptr: nothing recovered
        const char* EndReason;
        // null where the session must show no interruption at all.
        nlohmann::json Expected;
    };
    const FCase Cases[] = {
        {"stopped, its last batch kept by the SDK",
         "stopped",
         "HostStopped",
         {{"endReason", "stopped"},
          {"lastFrameTimestamp", CrashLastFrame},
          {"recoveredBySessionId", "<carrier>"},
          {"recoveredBatches", 1},
          {"recoveredFrames", 2}}},
        {"interrupted with nothing left to send",
         nullptr,
         "interrupted",
         {{"endReason", "interrupted"},
          {"lastFrameTimestamp", CrashLastFrame},
          {"recoveredBySessionId", nullptr},
          {"recoveredBatches", 0},
          {"recoveredFrames", 0}}},
        {"ended as usual", nullptr, "HostStopped", nullptr},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const FStoreSession X = Open(EDevBackendStore::Gcs);
        const FStoreSession Y = Open(EDevBackendStore::Gcs);
        // X always has batch 1 of its own. Batch 2 arrives only as a recovered batch, and only in
        // the first case.
        Upload(EDevBackendStore::Gcs, X, KeyFor(X, 1), BatchArchive(Dir, X.Id, RecoveryPlan(1)));
        if (Case.RecoveredReason)
        {
            Upload(EDevBackendStore::Gcs, Y, RecoveredKey(Y, X.Id, 2),
                   RecoveredBatchArchive(
                       Dir, X.Id, RecoveryPlan(2),
                       RecoveryOf(X.Id, Y.Id, CrashLastFrame, Case.RecoveredReason)));
        }
        nlohmann::json End = ValidEndBody();
        End["reason"] = Case.EndReason;
        End["recordingSummary"] = {
            {"framesCaptured", 4}, {"framesUploaded", 2},
            {"framesDropped", 0},  {"framesDroppedByRule", nlohmann::json::object()},
            {"framesUnsent", 0},   {"batchesSent", 1},
            {"batchesPending", 0}, {"bytesSent", 100}};
        // Only an interrupted end puts endReason and lastFrameTimestamp in its recording summary.
        // In the second case that summary is the only source of the interruption, since nothing
        // was recovered and recoveredBySessionId stays null.
        if (std::string(Case.EndReason) == "interrupted")
        {
            End["recordingSummary"]["endReason"] = "interrupted";
            End["recordingSummary"]["lastFrameTimestamp"] = CrashLastFrame;
        }
        ASSERT_EQ(PostJson("/api/v4/sessions/" + X.Id + "/end", End)->status, 200);

        nlohmann::json Expected = Case.Expected;
        // Y's id is known only after Open inside the loop, so an expected recoveredBySessionId of
        // "<carrier>" is replaced here by that id before comparing.
        if (Expected.is_object() && Expected["recoveredBySessionId"] == "<carrier>")
        {
            Expected["recoveredBySessionId"] = Y.Id;
        }
        // In the first case the recovered batch's reason, stopped, wins over the end body's
        // HostStopped.
        EXPECT_EQ(Detail(X.Id)["interruption"], Expected);
        EXPECT_EQ(Summary(X.Id)["interruption"], Expected);
    }
}

TEST_F(DevBackendReplayRecovery, AnUnusableRecoveryLeavesAnOrdinaryBatchOfItsCarrier)
{
    const FStoreSession X = Open(EDevBackendStore::Gcs);
    const FStoreSession Y = Open(EDevBackendStore::Gcs);
    const FStoreSession Z = Open(EDevBackendStore::Gcs);
    // 200,000 characters is far past the 1024-byte limit checked on each problem line and the 64
    // KiB checked on the whole detail.
    const std::string Huge(200000, 'h');
    // Starts from a valid recovery object and overrides one key, so each case breaks just one
    // field.
    const auto With = [&](const char* Key, nlohmann::ordered_json Value)
    {
        nlohmann::ordered_json Recovery = RecoveryOf(X.Id, Y.Id, CrashLastFrame);
        Recovery[Key] = std::move(Value);
        return Recovery;
    };
    nlohmann::ordered_json NoSender = RecoveryOf(X.Id, Y.Id, CrashLastFrame);
    NoSender.erase("recoveredBySessionId");
    struct FCase
    {
        const char* Name;
        std::string DocumentSession; // the archive's sessionId
        nlohmann::ordered_json Recovery;
        std::string Note; // part of the problem line
    };
    // Every case must leave the batch as an ordinary batch of Y, plus a problem line containing
    // Note. The last three cases have well-formed fields but name a session that does not match
    // the document's own, or that the backend does not know.
    const std::vector<FCase> Cases = {
        {"not an object", X.Id, "crash", "recovery is not an object"},
        {"session id as a number", X.Id, With("interruptedSessionId", 7),
         "no usable interruptedSessionId"},
        {"a huge session id", X.Id, With("interruptedSessionId", Huge),
         "no usable interruptedSessionId"},
        {"an unknown end reason", X.Id, With("endReason", "exploded"), "no usable endReason"},
        {"a huge end reason", X.Id, With("endReason", Huge), "no usable endReason"},
        {"the last frame as text", X.Id, With("lastFrameTimestamp", "1765000005500"),
         "no usable lastFrameTimestamp"},
        {"a negative last frame", X.Id, With("lastFrameTimestamp", -1),
         "no usable lastFrameTimestamp"},
        {"a last frame beyond 2^53", X.Id, With("lastFrameTimestamp", 1e300),
         "no usable lastFrameTimestamp"},
        {"no sender", X.Id, NoSender, "no usable recoveredBySessionId"},
        {"another session than the document's", X.Id, With("interruptedSessionId", Z.Id),
         "names session \"" + Z.Id + "\", not the batch's own \"" + X.Id + "\""},
        {"X named in Y's own document", Y.Id, RecoveryOf(X.Id, Y.Id, CrashLastFrame),
         "names session \"" + X.Id + "\", not the batch's own \"" + Y.Id + "\""},
        {"a session this backend does not know", "gone", RecoveryOf("gone", Y.Id, CrashLastFrame),
         "recovered for session \"gone\", which this backend does not know"},
    };
    for (std::size_t I = 0; I < Cases.size(); ++I)
    {
        const FCase& Case = Cases[I];
        SCOPED_TRACE(Case.Name);
        // A new sequence per case makes each upload a new object. After case I, Y therefore holds
        // I+1 batches and I+1 problem lines, with the newest at index I.
        const long long Sequence = static_cast<long long>(I) + 1;
        const std::string Key = RecoveredKey(Y, X.Id, Sequence);
        Upload(EDevBackendStore::Gcs, Y, Key,
               RecoveredBatchArchive(Dir, Case.DocumentSession, RecoveryPlan(Sequence),
                                     Case.Recovery));

        // An ordinary batch of Y, with a line saying why.
        const nlohmann::json DY = Detail(Y.Id);
        ASSERT_EQ(DY["batches"].size(), I + 1);
        const nlohmann::json& Batch = DY["batches"][I];
        EXPECT_EQ(Batch["object"], Key);
        EXPECT_EQ(Batch["recovered"], false);
        EXPECT_EQ(Batch["frames"], 2);
        ASSERT_EQ(DY["problems"].size(), I + 1);
        const std::string Problem = DY["problems"][I];
        EXPECT_NE(Problem.find(Case.Note), std::string::npos) << Problem;
        // Problem lines stay at most 1024 bytes even when the rejected value is 200,000 characters
        // long.
        EXPECT_LE(Problem.size(), 1024u);
        EXPECT_TRUE(DY["interruption"].is_null());
        EXPECT_EQ(DY["recoveredForOtherSessions"], nlohmann::json::array());
        EXPECT_LT(DY.dump().size(), 64u * 1024) << "the detail kept a huge string";
    }
    // Neither X, the session the recoveries name, nor Z gains a batch or an interruption from any
    // of the rejected recoveries.
    for (const FStoreSession& Other : {X, Z})
    {
        const nlohmann::json D = Detail(Other.Id);
        EXPECT_EQ(D["batches"], nlohmann::json::array());
        EXPECT_TRUE(D["interruption"].is_null());
    }
}
