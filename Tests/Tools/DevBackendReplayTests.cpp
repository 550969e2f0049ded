// The replay routes against what was really recorded: batch archives made by the SDK's
// own document builders and ZIP writer are uploaded through each store, and the session
// list, the detail, the frames and the export are read back over HTTP and from disk.
#include "DevBackendReplay.h"
#include "DevBackendReplayTestSupport.h"
#include "DevBackendStoreTestFixture.h"

#include "DateTime.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace
{
// Folder of the replay page's files, given by a build-time macro. Served and exported page files
// are compared byte for byte against it.
const char* const PagePath = QUORVEX_REPLAY_PAGE_DIR;

std::int64_t WallMs()
{
    // Current UTC time in milliseconds (microseconds divided by 1000), used to bracket the
    // server's startedAtMs.
    return FDateTime::UtcNow().ToUnixMicroseconds() / 1000;
}

FQuorvexTapEvent Tap(float X, float Y, long long T)
{
    // Every tap has pressure 0.5, the value the gesture test reads back as "pressure".
    return {X, Y, 0.5f, T};
}

FQuorvexMouseButtonEvent Mouse(int Button, const char* Action, float X, float Y, long long T)
{
    return {Button, Action, X, Y, T};
}

// Uploads here always use the key KeyFor derives from the sequence number. Uploading the same
// sequence twice therefore replaces one object.
class DevBackendReplay : public FDevBackendStoreTest
{
protected:
    void Upload(EDevBackendStore Style, const FStoreSession& Session, long long Sequence,
                const std::string& Bytes)
    {
        const httplib::Result Result =
            Send(RequestFor(Style, Session, KeyFor(Session, Sequence), Bytes));
        ASSERT_TRUE(Result);
        ASSERT_LT(Result->status, 300) << Result->body;
    }

    void UploadBatch(EDevBackendStore Style, const FStoreSession& Session, const FBatchPlan& Plan)
    {
        Upload(Style, Session, Plan.Sequence, BatchArchive(Dir, Session.Id, Plan));
    }

    // GETs a replay URL and parses its JSON, expecting Status.
    nlohmann::json GetJson(const std::string& Path, int Status = 200) const
    {
        const httplib::Result Result = Client()->Get(Path);
        if (!Result)
        {
            ADD_FAILURE() << "no answer for " << Path;
            return {};
        }
        // This is checked for every expected status, so 404 answers must also be JSON with that
        // content type.
        EXPECT_EQ(Result->status, Status) << Path << " " << Result->body;
        EXPECT_EQ(Result->get_header_value("Content-Type"), "application/json") << Path;
        // Exceptions are off, so a body that is not JSON gives a discarded value instead of
        // throwing.
        return nlohmann::json::parse(Result->body, nullptr, false);
    }

    nlohmann::json Detail(const std::string& Id) const
    {
        // The id is URL-encoded so that an id with reserved characters reaches the server as one
        // path segment.
        return GetJson("/replay/api/sessions/" + FGenericPlatformHttp::UrlEncode(Id));
    }

    nlohmann::json SummaryOf(const std::string& Id) const
    {
        // The list holds every session, so the entry with the matching id is picked out. If none
        // matches, a failure is recorded and null is returned.
        const nlohmann::json List = GetJson("/replay/api/sessions");
        for (const nlohmann::json& Summary : List["sessions"])
        {
            if (Summary["id"] == Id)
            {
                return Summary;
            }
        }
        ADD_FAILURE() << "no summary for " << Id;
        return {};
    }

    // Each archive is written to one writer.zip in this folder and read back straight away.
    FTempDir Dir;
};

// Two batches of three and two frames, out of capture order across batches.
std::vector<FBatchPlan> TwoBatches()
{
    FBatchPlan First;
    First.Sequence = 1;
    // The first batch keeps the plan's default timestamp, and its frames are in time order.
    First.FrameTimes = {1765000001000, 1765000001500, 1765000002000};
    First.InGameId = "player-7";
    FBatchPlan Second;
    Second.Sequence = 2;
    Second.Timestamp = 1765000005000;
    // frame_0 is later than frame_1 here, so time order places 1/frame_1 before 1/frame_0. Both
    // come after every frame of the first batch.
    Second.FrameTimes = {1765000003000, 1765000002500};
    // Each batch has a different in-game id: the session shows the first batch's player-7, while
    // batch 1 still shows player-8.
    Second.InGameId = "player-8";
    return {First, Second};
}
} // namespace

TEST_F(DevBackendReplay, SessionListAndDetailMatchTheArchivesOnEveryStore)
{
    for (const EDevBackendStore Style : AllStores)
    {
        SCOPED_TRACE(DevBackendStoreName(Style));
        // Times taken just before and after opening the session bound the startedAtMs the server
        // records.
        const std::int64_t Before = WallMs();
        const FStoreSession Session = Open(Style);
        const std::int64_t After = WallMs();
        for (const FBatchPlan& Plan : TwoBatches())
        {
            UploadBatch(Style, Session, Plan);
        }

        const nlohmann::json Summary = SummaryOf(Session.Id);
        EXPECT_EQ(Summary["state"], "Active");
        EXPECT_EQ(Summary["batches"], 2);
        // Frames of both archives: 3 + 2 = 5.
        EXPECT_EQ(Summary["frames"], 5);
        EXPECT_GE(Summary["startedAtMs"].get<std::int64_t>(), Before);
        EXPECT_LE(Summary["startedAtMs"].get<std::int64_t>(), After);
        // The summary carries a smaller device object than the detail's full ValidDevice().
        EXPECT_EQ(Summary["device"],
                  (nlohmann::json{
                      {"name", "box"}, {"model", ""}, {"osName", "Linux"}, {"platform", "Linux"}}));
        EXPECT_EQ(Summary["app"], (nlohmann::json{{"name", "Demo"}, {"version", "1.0"}}));

        const nlohmann::json D = Detail(Session.Id);
        EXPECT_EQ(D["id"], Session.Id);
        EXPECT_TRUE(D["endedAtMs"].is_null());
        EXPECT_EQ(D["device"], ValidDevice());
        EXPECT_EQ(D["app"], ValidApp());
        EXPECT_EQ(D["sdk"], ValidSdk());
        EXPECT_EQ(D["inGameId"], "player-7");
        EXPECT_EQ(D["developerPayload"], "{\"level\":3}");
        EXPECT_EQ(D["viewport"], (nlohmann::json{{"width", 1920}, {"height", 1080}}));
        // Null here. The export test shows it coming from a viewportOrigin key in the developer
        // payload.
        EXPECT_TRUE(D["viewportOrigin"].is_null());
        EXPECT_EQ(D["problems"], nlohmann::json::array());
        ASSERT_EQ(D["batches"].size(), 2u);
        // Index 1 is the second upload, sequence 2, whose object key is built from that sequence.
        const nlohmann::json& B1 = D["batches"][1];
        EXPECT_EQ(B1["objectIndex"], 1);
        EXPECT_EQ(B1["object"], KeyFor(Session, 2));
        EXPECT_EQ(B1["store"], DevBackendStoreName(Style));
        // The reported size is that of the stored object, as the server lists it.
        EXPECT_EQ(B1["bytes"], Server->Objects(Session.Id)[1].Size);
        EXPECT_EQ(B1["sequenceNumber"], 2);
        EXPECT_EQ(B1["timestamp"], 1765000005000);
        EXPECT_EQ(B1["inGameId"], "player-8");
        // First and last frame times are the earliest and latest of the batch's frames, 2500 and
        // 3000, not the first and last in manifest order.
        EXPECT_EQ(B1["firstFrameMs"], 1765000002500);
        EXPECT_EQ(B1["lastFrameMs"], 1765000003000);
        EXPECT_EQ(B1["frames"], 2);
        EXPECT_EQ(B1["metadata"], (nlohmann::json{{"memoryUsageMb", 512},
                                                  {"cpuUsagePercent", 37},
                                                  {"batteryLevel", 88},
                                                  {"screenOrientation", "landscape"}}));
        // An empty problem string marks an archive that was read without trouble.
        EXPECT_EQ(B1["problem"], "");

        // Every frame of both manifests, in capture order, each pointing at its archive.
        const nlohmann::json& Frames = D["frames"];
        ASSERT_EQ(Frames.size(), 5u);
        // Each URL ends in <objectIndex>/<attachmentId>, so the earliest frame of the second batch
        // is its frame_1.
        const std::vector<std::pair<long long, std::string>> Expected = {
            {1765000001000, "0/frame_0"},
            {1765000001500, "0/frame_1"},
            {1765000002000, "0/frame_2"},
            {1765000002500, "1/frame_1"},
            {1765000003000, "1/frame_0"}};
        for (std::size_t I = 0; I < Expected.size(); ++I)
        {
            EXPECT_EQ(Frames[I]["t"], Expected[I].first);
            EXPECT_EQ(Frames[I]["width"], 640);
            EXPECT_EQ(Frames[I]["height"], 360);
            EXPECT_EQ(Frames[I]["captureDurationMs"], 4);
            EXPECT_EQ(Frames[I]["url"],
                      "api/sessions/" + Session.Id + "/frames/" + Expected[I].second + ".jpeg");
        }

        EXPECT_TRUE(D["recordingSummary"].is_null()) << "an active session has no account yet";
        nlohmann::json End = ValidEndBody();
        // This is the recording summary carried by the end body. It is shown as sent once the
        // session has ended.
        End["recordingSummary"] = {{"framesCaptured", 6}, {"framesUploaded", 5},
                                   {"framesDropped", 1},  {"framesDroppedByRule", {{"stop", 1}}},
                                   {"framesUnsent", 0},   {"batchesSent", 2},
                                   {"batchesPending", 0}, {"bytesSent", 4096}};
        ASSERT_EQ(PostJson("/api/v4/sessions/" + Session.Id + "/end", End)->status, 200);
        const nlohmann::json Ended = Detail(Session.Id);
        EXPECT_EQ(Ended["state"], "Ended");
        EXPECT_EQ(Ended["endReason"], "HostStopped");
        // The SDK's account of the session, as it sent it, for the session panel.
        EXPECT_EQ(Ended["recordingSummary"], End["recordingSummary"]);
        // The summary's duration is exactly the detail's endedAtMs minus its startedAtMs.
        EXPECT_GE(Ended["endedAtMs"].get<std::int64_t>(), Ended["startedAtMs"].get<std::int64_t>());
        EXPECT_EQ(SummaryOf(Session.Id)["durationMs"].get<std::int64_t>(),
                  Ended["endedAtMs"].get<std::int64_t>() -
                      Ended["startedAtMs"].get<std::int64_t>());
    }
}

TEST_F(DevBackendReplay, GesturesOfAllKindsAreMergedSortedAndCarryTheirSpace)
{
    // A left-button release within 50 ms of a tap, swipe or long press marks it as made
    // with the mouse (viewport pixels); otherwise it was a touch (desktop pixels).
    const FStoreSession Session = Open(EDevBackendStore::Gcs);
    FBatchPlan First;
    First.Sequence = 1;
    First.FrameTimes = {1000};
    First.Gestures.Taps = {Tap(10, 20, 2000), Tap(30, 40, 3000), Tap(50, 60, 4000)};
    // The left-button release at 2050 is 50 ms after the tap at 2000, which makes that tap a mouse
    // tap. The right-button release at 3000 and the left-button press at 4000 do not count, so
    // those taps are touches.
    First.Gestures.MouseButtons = {Mouse(0, "Down", 10, 20, 1990), Mouse(0, "Up", 10, 20, 2050),
                                   Mouse(1, "Up", 30, 40, 3000), Mouse(0, "Down", 5, 5, 4000)};
    // Swipe from (1, 2) to (300, 200), lasting 250 ms, at time 5000.
    First.Gestures.Swipes = {{1, 2, 300, 200, 250, 5000}};
    First.Gestures.LongPresses = {{70, 80, 900, 6000}};
    First.Gestures.KeyEvents = {{87, "W", "Down", 1500}};
    // Scroll of deltaY -120 at (400, 300) at time 2500. No release is near it, so it is shown in
    // desktop space.
    First.Gestures.Scrolls = {{0, -120, 400, 300, 2500}};
    FBatchPlan Second;
    Second.Sequence = 2;
    Second.FrameTimes = {7000};
    // The release that ends the swipe of the first batch arrives in the second one; one
    // 51 ms after the long press is too late.
    Second.Gestures.MouseButtons = {Mouse(0, "Up", 300, 200, 4950), Mouse(0, "Up", 70, 80, 6051)};
    UploadBatch(EDevBackendStore::Gcs, Session, First);
    UploadBatch(EDevBackendStore::Gcs, Session, Second);

    const nlohmann::json Gestures = Detail(Session.Id)["gestures"];
    struct FExpected
    {
        long long T;
        const char* Kind;
        const char* Space; // nullptr: no space (keys)
        int ObjectIndex;
    };
    // Gestures of both batches form one list sorted by t. At the equal times 3000 and 4000, the
    // tap comes before the mouse button. Mouse buttons are always in viewport space, and
    // objectIndex tells which batch each gesture came from.
    const FExpected Expected[] = {{1500, "key", nullptr, 0},
                                  {1990, "mouseButton", "viewport", 0},
                                  {2000, "tap", "viewport", 0},
                                  {2050, "mouseButton", "viewport", 0},
                                  {2500, "scroll", "desktop", 0},
                                  {3000, "tap", "desktop", 0},
                                  {3000, "mouseButton", "viewport", 0},
                                  {4000, "tap", "desktop", 0},
                                  {4000, "mouseButton", "viewport", 0},
                                  {4950, "mouseButton", "viewport", 1},
                                  {5000, "swipe", "viewport", 0},
                                  {6000, "longPress", "desktop", 0},
                                  {6051, "mouseButton", "viewport", 1}};
    ASSERT_EQ(Gestures.size(), std::size(Expected)) << Gestures.dump(1);
    for (std::size_t I = 0; I < std::size(Expected); ++I)
    {
        SCOPED_TRACE(I);
        EXPECT_EQ(Gestures[I]["t"], Expected[I].T);
        EXPECT_EQ(Gestures[I]["kind"], Expected[I].Kind);
        EXPECT_EQ(Gestures[I]["objectIndex"], Expected[I].ObjectIndex);
        if (Expected[I].Space)
        {
            EXPECT_EQ(Gestures[I]["space"], Expected[I].Space);
        }
        else
        {
            EXPECT_FALSE(Gestures[I].contains("space"));
        }
    }
    // The fields of each kind as the SDK wrote them.
    EXPECT_EQ(Gestures[0]["keyCode"], 87);
    EXPECT_EQ(Gestures[0]["key"], "W");
    EXPECT_EQ(Gestures[0]["action"], "Down");
    EXPECT_EQ(Gestures[2]["x"], 10);
    EXPECT_EQ(Gestures[2]["y"], 20);
    EXPECT_EQ(Gestures[2]["pressure"], 0.5);
    EXPECT_EQ(Gestures[4]["deltaY"], -120);
    EXPECT_EQ(Gestures[4]["x"], 400);
    EXPECT_EQ(Gestures[6]["button"], 1);
    // Index 10 is the swipe and index 11 the long press, in the order above.
    EXPECT_EQ(Gestures[10]["startX"], 1);
    EXPECT_EQ(Gestures[10]["endX"], 300);
    EXPECT_EQ(Gestures[10]["endY"], 200);
    EXPECT_EQ(Gestures[10]["durationMs"], 250);
    EXPECT_EQ(Gestures[11]["durationMs"], 900);
}

TEST_F(DevBackendReplay, SessionTimesOrderFramesAndGesturesWhenEveryOneHasOne)
{
    // The device's clock was set back three hours between the second and third frame:
    // wall-clock times go back, session times go on.
    constexpr long long T0 = 1765000000000;
    // Three hours before T0, in milliseconds, so the second batch's wall-clock times fall before
    // the first batch's.
    constexpr long long Back = T0 - 3LL * 3600 * 1000;
    FBatchPlan First;
    First.Sequence = 1;
    First.FrameTimes = {T0, T0 + 500};
    // Session times run 0, 500, 1000, 1500 across both batches, in capture order.
    First.FrameSessionTimes = {0, 500};
    First.Gestures.KeyEvents = {{87, "W", "Down", T0 + 250, 250}};
    FBatchPlan Second;
    Second.Sequence = 2;
    Second.FrameTimes = {Back + 1000, Back + 1500};
    Second.FrameSessionTimes = {1000, 1500};
    Second.Gestures.Taps = {{10, 20, 1.f, Back + 1200, 1200}};
    // The same recording, one frame of which an older SDK wrote without its session time.
    FBatchPlan OlderFirst = First;
    // Only the first frame keeps its session time, so not every item has one.
    OlderFirst.FrameSessionTimes = {0};

    struct FCase
    {
        const char* Name;
        std::vector<FBatchPlan> Plans;
        std::vector<long long> FrameOrder; // by "t"
        std::vector<const char*> GestureOrder;
        std::vector<bool> FrameHasSessionTime;
    };
    // With all session times present, order follows them: T0, T0+500, then the second batch, and
    // the key at 250 before the tap at 1200. With one missing, order falls back to wall-clock
    // time. That puts the second batch's frames, and its tap at Back+1200, before the first batch.
    const FCase Cases[] = {
        {"every item has its session time",
         {First, Second},
         {T0, T0 + 500, Back + 1000, Back + 1500},
         {"key", "tap"},
         {true, true, true, true}},
        {"one frame lacks it: wall-clock order",
         {OlderFirst, Second},
         {Back + 1000, Back + 1500, T0, T0 + 500},
         {"tap", "key"},
         {true, true, true, false}},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const FStoreSession Session = Open(EDevBackendStore::Gcs);
        for (const FBatchPlan& Plan : Case.Plans)
        {
            UploadBatch(EDevBackendStore::Gcs, Session, Plan);
        }
        const nlohmann::json Detail = this->Detail(Session.Id);
        const nlohmann::json& Frames = Detail["frames"];
        ASSERT_EQ(Frames.size(), Case.FrameOrder.size()) << Detail.dump(1);
        for (std::size_t I = 0; I < Frames.size(); ++I)
        {
            SCOPED_TRACE(I);
            EXPECT_EQ(Frames[I]["t"], Case.FrameOrder[I]);
            // In the second case, the frame at T0+500, sorted last, is the one written without a
            // session time.
            EXPECT_EQ(Frames[I].contains("sessionTimeMs"), Case.FrameHasSessionTime[I]);
        }
        const nlohmann::json& Gestures = Detail["gestures"];
        ASSERT_EQ(Gestures.size(), Case.GestureOrder.size()) << Detail.dump(1);
        for (std::size_t I = 0; I < Gestures.size(); ++I)
        {
            EXPECT_EQ(Gestures[I]["kind"], Case.GestureOrder[I]) << I;
        }
    }
    // The values as the archive carries them.
    const FStoreSession Session = Open(EDevBackendStore::Gcs);
    UploadBatch(EDevBackendStore::Gcs, Session, Second);
    const nlohmann::json Detail = this->Detail(Session.Id);
    EXPECT_EQ(Detail["frames"][0]["sessionTimeMs"], 1000);
    EXPECT_EQ(Detail["frames"][1]["sessionTimeMs"], 1500);
    EXPECT_EQ(Detail["gestures"][0]["sessionTimeMs"], 1200);
}

TEST_F(DevBackendReplay, GameEventsNamingTheSessionAreListedInTimeOrder)
{
    const std::string Id = CreateSession();
    const std::string Other = CreateSession();
    // The late event is posted before the early one, so the listing's time order cannot come from
    // posting order.
    nlohmann::json Late = ValidGameEventBody(Id);
    Late["timestamp"] = 1765000009000;
    Late["eventName"] = "boss";
    Late["eventDataJson"] = "{\"hp\":0}";
    nlohmann::json Early = ValidGameEventBody(Id);
    Early["timestamp"] = 1765000001000;
    // Without eventName the event is refused with 400, and it must not appear in the listing.
    nlohmann::json Refused = ValidGameEventBody(Id);
    Refused.erase("eventName");
    for (const nlohmann::json& Body : {Late, Early, ValidGameEventBody(Other)})
    {
        ASSERT_EQ(PostJson("/api/v4/send_game_event", Body)->status, 200);
    }
    EXPECT_EQ(PostJson("/api/v4/send_game_event", Refused)->status, 400);

    // Early keeps the name and data of ValidGameEventBody. The refused event and Other's event are
    // absent.
    EXPECT_EQ(
        Detail(Id)["gameEvents"],
        (nlohmann::json{{{"t", 1765000001000}, {"name", "level_up"}, {"data", "{\"level\":4}"}},
                        {{"t", 1765000009000}, {"name", "boss"}, {"data", "{\"hp\":0}"}}}));
    EXPECT_EQ(Detail(Other)["gameEvents"].size(), 1u);
}

TEST_F(DevBackendReplay, FrameBytesAreTheArchivesEntries)
{
    const FStoreSession Session = Open(EDevBackendStore::B2);
    for (const FBatchPlan& Plan : TwoBatches())
    {
        UploadBatch(EDevBackendStore::B2, Session, Plan);
    }
    const nlohmann::json Frames = Detail(Session.Id)["frames"];
    ASSERT_EQ(Frames.size(), 5u);
    for (const nlohmann::json& Frame : Frames)
    {
        SCOPED_TRACE(Frame.dump());
        const httplib::Result Result = Client()->Get("/replay/" + Frame["url"].get<std::string>());
        ASSERT_TRUE(Result);
        EXPECT_EQ(Result->status, 200);
        EXPECT_EQ(Result->get_header_value("Content-Type"), "image/jpeg");
        // Batches were uploaded as sequences 1 and 2 and became objects 0 and 1, so the sequence
        // is the object index plus one.
        const long long Sequence = Frame["objectIndex"].get<long long>() + 1;
        const std::string Id = Frame["attachmentId"];
        // substr(6) drops frame_ from the attachment id, leaving the frame's index within its
        // batch.
        EXPECT_TRUE(Result->body == FrameBytesOf(Sequence, std::stoul(Id.substr(6))));
    }
}

TEST_F(DevBackendReplay, UnservableIdsAndNamesAreNotFound)
{
    const FStoreSession Session = Open(EDevBackendStore::Gcs);
    UploadBatch(EDevBackendStore::Gcs, Session, TwoBatches()[0]);
    const std::string Frames = "/replay/api/sessions/" + Session.Id + "/frames/";
    // A 300-character segment, used both as an id and as a frame name.
    const std::string Long(300, 'a');
    // These cover unknown ids, encoded path separators, NUL bytes and over-long segments. They
    // also cover object indexes that are out of range or not decimal, frame names not in the
    // manifest or without the .jpeg ending, and paths outside the API.
    const std::string Paths[] = {
        "/replay/api/sessions/unknown-session",
        "/replay/api/sessions/..%2F..%2Fetc%2Fpasswd",
        "/replay/api/sessions/" + Session.Id + "%2F..",
        "/replay/api/sessions/" + Session.Id + "%00",
        "/replay/api/sessions/" + Long,
        "/replay/api/sessions/..%2F" + Session.Id + "/frames/0/frame_0.jpeg",
        Frames + "1/frame_0.jpeg", // no second object
        Frames + "-1/frame_0.jpeg",
        Frames + "0x0/frame_0.jpeg",
        Frames + "99999999999/frame_0.jpeg",
        Frames + "0/frame_7.jpeg", // not in the manifest
        Frames + "0/frame_0.jpg",
        Frames + "0/frame_0",
        Frames + "0/events.json",
        Frames + "0/..%2Fevents.json",
        Frames + "0/..%2F..%2F..%2Fetc%2Fpasswd.jpeg",
        Frames + "0/frame_0.jpeg%00.jpeg",
        Frames + "0/" + Long + ".jpeg",
        "/replay/api/sessions/unknown-session/frames/0/frame_0.jpeg",
        "/replay/missing.js",
        "/replay/api/other",
    };
    for (const std::string& Path : Paths)
    {
        SCOPED_TRACE(Path);
        // Each must get a 404 answer that is JSON with success false.
        const nlohmann::json Answer = GetJson(Path, 404);
        EXPECT_EQ(Answer["success"], false);
    }
    // The frame itself is served, so the 404s above are about the paths.
    EXPECT_EQ(Client()->Get(Frames + "0/frame_0.jpeg")->status, 200);
}

TEST_F(DevBackendReplay, AnUnreadableArchiveIsABatchWithAProblem)
{
    const FStoreSession Session = Open(EDevBackendStore::SignedPut);
    UploadBatch(EDevBackendStore::SignedPut, Session, TwoBatches()[0]);
    // Batch 2 has one frame byte flipped after its CRC was written; batch 3 is not a ZIP.
    std::string BadCrc = BatchArchive(Dir, Session.Id, TwoBatches()[1]);
    // The first match is the name in the entry's local header, which comes before the entry's
    // stored bytes.
    const std::size_t LocalName = BadCrc.find("frames/frame_1.jpeg");
    ASSERT_NE(LocalName, std::string::npos);
    // 19 is the length of frames/frame_1.jpeg, so this flips a bit 40 bytes past the name, within
    // that frame's stored bytes. The CRC-32 still matches the original bytes.
    BadCrc[LocalName + 19 + 40] ^= 0x20;
    Upload(EDevBackendStore::SignedPut, Session, 2, BadCrc);
    Upload(EDevBackendStore::SignedPut, Session, 3, ArchiveBytes(4000));

    const nlohmann::json D = Detail(Session.Id);
    ASSERT_EQ(D["batches"].size(), 3u);
    EXPECT_EQ(D["batches"][0]["problem"], "");
    EXPECT_NE(D["batches"][1]["problem"].get<std::string>().find("CRC-32"), std::string::npos)
        << D["batches"][1];
    // A body that is not a ZIP at all still yields a non-empty problem.
    EXPECT_NE(D["batches"][2]["problem"].get<std::string>(), "");
    // A batch whose archive fails to read gives no frames and no sequence number, even though only
    // one of its entries is damaged.
    EXPECT_EQ(D["batches"][1]["frames"], 0);
    EXPECT_TRUE(D["batches"][1]["sequenceNumber"].is_null());
    // There is one problem line per unreadable batch, and the first names batch 2's object key.
    ASSERT_EQ(D["problems"].size(), 2u);
    EXPECT_NE(D["problems"][0].get<std::string>().find(KeyFor(Session, 2)), std::string::npos);
    EXPECT_EQ(D["frames"].size(), 3u); // the readable batch's
    EXPECT_EQ(SummaryOf(Session.Id)["frames"], 3);
    // Frames of an unreadable batch are not served either.
    EXPECT_EQ(
        Client()->Get("/replay/api/sessions/" + Session.Id + "/frames/1/frame_0.jpeg")->status,
        404);
}

TEST_F(DevBackendReplay, AReplacedObjectIsReadAgain)
{
    // The parse is cached per object; an object uploaded again under the same name is a
    // new object and must not be answered from the old parse.
    const FStoreSession Session = Open(EDevBackendStore::Gcs);
    FBatchPlan Plan = TwoBatches()[0];
    UploadBatch(EDevBackendStore::Gcs, Session, Plan);
    EXPECT_EQ(Detail(Session.Id)["frames"].size(), 3u);
    Plan.FrameTimes = {1765000001000};
    // The same sequence gives the same key, so the object is replaced by an archive holding one
    // frame.
    UploadBatch(EDevBackendStore::Gcs, Session, Plan);
    EXPECT_EQ(Detail(Session.Id)["frames"].size(), 1u);
    EXPECT_EQ(SummaryOf(Session.Id)["frames"], 1);
}

TEST_F(DevBackendReplay, PageFilesAndServedDataScriptAreServed)
{
    // Each path is paired with the page file it must return and that file's content type. The path
    // without a trailing slash and the one with a query string both give index.html.
    const std::pair<std::string, std::pair<std::string, std::string>> Cases[] = {
        {"/replay/", {"index.html", "text/html; charset=utf-8"}},
        {"/replay", {"index.html", "text/html; charset=utf-8"}},
        {"/replay/index.html", {"index.html", "text/html; charset=utf-8"}},
        {"/replay/?session=abc", {"index.html", "text/html; charset=utf-8"}},
        {"/replay/replay.js", {"replay.js", "text/javascript; charset=utf-8"}},
        {"/replay/replay.css", {"replay.css", "text/css; charset=utf-8"}},
        {"/replay/replay-overlay.js", {"replay-overlay.js", "text/javascript; charset=utf-8"}},
    };
    for (const auto& [Path, File] : Cases)
    {
        SCOPED_TRACE(Path);
        const httplib::Result Result = Client()->Get(Path);
        ASSERT_TRUE(Result);
        EXPECT_EQ(Result->status, 200);
        EXPECT_EQ(Result->get_header_value("Content-Type"), File.second);
        EXPECT_TRUE(Result->body == ReadFileBytes(std::string(PagePath) + "/" + File.first));
    }
    const httplib::Result Data = Client()->Get("/replay/data.js");
    ASSERT_TRUE(Data);
    // Served live, the data script holds null; only an export writes session data into it.
    EXPECT_EQ(Data->body, "window.QUORVEX_REPLAY_DATA = null;\n");
    // The session list accepts only GET.
    EXPECT_EQ(Client()->Post("/replay/api/sessions", "{}", "application/json")->status, 405);
}

TEST_F(DevBackendReplay, ReplayUrlEncodesTheSessionId)
{
    FDevBackendOptions Options;
    // Every session gets this id, which holds a space, a slash and an ampersand.
    Options.SessionIdFactory = [] { return std::string("a b/c&d"); };
    StartServer(Options);
    const std::string Id = CreateSession();
    ASSERT_EQ(Id, "a b/c&d");
    // The space, slash and ampersand become %20, %2F and %26 in the query string.
    EXPECT_EQ(Server->ReplayUrl(Id), Server->BaseUrl() + "/replay/?session=a%20b%2Fc%26d");
    // An id holding "/" cannot be served: it would not survive as one path segment.
    GetJson("/replay/api/sessions/a%20b%2Fc%26d", 404);
}

TEST_F(DevBackendReplay, ExportWritesAFolderThatOpensFromDisk)
{
    // A developer payload that tries to close the script element, with the two line
    // separators that end a JavaScript string, and the viewport's place on the desktop.
    const std::string Payload =
        "{\"viewportOrigin\":{\"x\":120,\"y\":110},\"note\":"
        "\"</script><script>alert(1)</script><!-- \xE2\x80\xA8 \xE2\x80\xA9\"}";
    // The session is created by hand so that its create body carries Payload. The store is set
    // first so that the answer holds upload credentials for it.
    nlohmann::json Body = ValidCreateBody();
    Body["developerPayload"] = Payload;
    Server->SetStore(EDevBackendStore::Gcs);
    const nlohmann::json Answer = JsonOf(PostJson("/api/v4/session", Body));
    const FStoreSession Session{Answer["data"]["sessionId"], Answer["data"]["uploadCredentials"]};
    for (const FBatchPlan& Plan : TwoBatches())
    {
        UploadBatch(EDevBackendStore::Gcs, Session, Plan);
    }

    FTempDir Out;
    const std::string Folder = Out.File("replay");
    std::string Error;
    // On failure, Error receives the reason, which is printed.
    ASSERT_TRUE(Server->ExportReplay(Session.Id, Folder, Error)) << Error;
    for (const char* Name : {"index.html", "replay.js", "replay-overlay.js", "replay.css"})
    {
        EXPECT_TRUE(ReadFileBytes(Folder + "/" + Name) ==
                    ReadFileBytes(std::string(PagePath) + "/" + Name))
            << Name;
    }
    // Each tuple is object index, attachment id, batch sequence and frame index. For example,
    // frame_1 of object 1 is frame 1 of sequence 2.
    const std::vector<std::tuple<int, std::string, int, int>> Copied = {
        {0, "frame_0", 1, 0}, {0, "frame_2", 1, 2}, {1, "frame_1", 2, 1}};
    for (const auto& [Object, Id, Sequence, Index] : Copied)
    {
        const std::string Path = Folder + "/frames/" + std::to_string(Object) + "/" + Id + ".jpeg";
        EXPECT_TRUE(ReadFileBytes(Path) == FrameBytesOf(Sequence, static_cast<std::size_t>(Index)))
            << Path;
    }

    const std::string Script = ReadFileBytes(Folder + "/data.js");
    const std::string Prefix = "window.QUORVEX_REPLAY_DATA = ";
    // The script must start with the prefix and end with ";\n".
    ASSERT_EQ(Script.rfind(Prefix, 0), 0u);
    ASSERT_EQ(Script.substr(Script.size() - 2), ";\n");
    // The payload holds "</", "<!--", U+2028 and U+2029, yet none of the four may be left raw in
    // the script.
    EXPECT_EQ(Script.find("</"), std::string::npos);
    EXPECT_EQ(Script.find("<!--"), std::string::npos);
    EXPECT_EQ(Script.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(Script.find("\xE2\x80\xA9"), std::string::npos);

    // What is between is JSON that reads back to the same strings.
    const nlohmann::json Data = nlohmann::json::parse(
        Script.substr(Prefix.size(), Script.size() - Prefix.size() - 2), nullptr, false);
    ASSERT_TRUE(Data.is_object()) << Script.substr(0, 200);
    ASSERT_EQ(Data["sessions"].size(), 1u);
    EXPECT_EQ(Data["sessions"][0]["id"], Session.Id);
    EXPECT_EQ(Data["sessions"][0]["frames"], 5);
    const nlohmann::json& D = Data["details"][Session.Id];
    // Despite the escaping, the payload reads back as exactly the same string.
    EXPECT_EQ(D["developerPayload"], Payload);
    EXPECT_EQ(D["viewportOrigin"], (nlohmann::json{{"x", 120}, {"y", 110}}));
    ASSERT_EQ(D["frames"].size(), 5u);
    for (const nlohmann::json& Frame : D["frames"])
    {
        const std::string Url = Frame["url"];
        // Exported URLs are relative to the folder, without the api/sessions prefix used when
        // served.
        EXPECT_EQ(Url, "frames/" + std::to_string(Frame["objectIndex"].get<int>()) + "/" +
                           Frame["attachmentId"].get<std::string>() + ".jpeg");
        EXPECT_TRUE(std::filesystem::is_regular_file(Folder + "/" + Url)) << Url;
    }
    EXPECT_EQ(D["problems"], nlohmann::json::array());

    // Exporting an unknown session fails and leaves no folder behind.
    EXPECT_FALSE(Server->ExportReplay("no-such-session", Out.File("none"), Error));
    EXPECT_FALSE(std::filesystem::exists(Out.File("none")));
}

TEST_F(DevBackendReplay, OutsideStringsAreCut)
{
    nlohmann::json Body = ValidCreateBody();
    // Each of these 100,000-character strings comes from outside: the create body or a game event.
    Body["device"]["name"] = std::string(100000, 'n');
    Body["developerPayload"] = std::string(100000, 'p');
    const std::string Id = CreateSession(Body);
    nlohmann::json Event = ValidGameEventBody(Id);
    Event["eventDataJson"] = std::string(100000, 'd');
    ASSERT_EQ(PostJson("/api/v4/send_game_event", Event)->status, 200);

    // Device names are cut to 1024 bytes in the summary and the detail alike; the payload and the
    // event data are cut to 8192.
    EXPECT_EQ(SummaryOf(Id)["device"]["name"].get<std::string>().size(), 1024u);
    const nlohmann::json D = Detail(Id);
    EXPECT_EQ(D["device"]["name"].get<std::string>().size(), 1024u);
    EXPECT_EQ(D["developerPayload"].get<std::string>().size(), 8192u);
    EXPECT_EQ(D["gameEvents"][0]["data"].get<std::string>().size(), 8192u);
}
