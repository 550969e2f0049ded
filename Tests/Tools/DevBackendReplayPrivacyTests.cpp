// Privacy masking in the replay: the rectangles the SDK filled over private content in a
// frame, taps it recorded on them, and its counts of masked frames and of frames it
// would not capture. Batch archives made by the SDK's own document builders get the
// privacy fields written into both documents, go through a real store, and are read
// back from the replay API.
#include "DevBackendReplay.h"
#include "DevBackendReplayTestSupport.h"
#include "DevBackendStoreTestFixture.h"

#include <functional>

namespace
{
using FOrderedJson = nlohmann::ordered_json;
// Edits the two documents of a batch: events.json, then manifest.json.
using FDocumentEdit = std::function<void(FOrderedJson&, FOrderedJson&)>;

constexpr long long PrivacyT0 = 1765000000000;

FOrderedJson Region(long long X, long long Y, long long Width, long long Height)
{
    return {{"x", X}, {"y", Y}, {"width", Width}, {"height", Height}};
}

// Frame Index's "privateRegions" in both documents, as the SDK writes them.
void SetRegions(FOrderedJson& Events, FOrderedJson& Manifest, std::size_t Index,
                const FOrderedJson& Regions)
{
    Events["media"]["frames"][Index]["privateRegions"] = Regions;
    Manifest["frames"][Index]["privateRegions"] = Regions;
}

// Two 640x360 frames (frame_0, frame_1) and two taps.
FBatchPlan PrivacyPlan()
{
    FBatchPlan Plan;
    Plan.FrameTimes = {PrivacyT0 + 1000, PrivacyT0 + 2000};
    Plan.Gestures.Taps = {{100, 50, 1.f, PrivacyT0 + 1100}, {320, 180, 1.f, PrivacyT0 + 1900}};
    return Plan;
}

class DevBackendReplayPrivacy : public FDevBackendStoreTest
{
protected:
    // A session holding Plan's batch with Edit applied to its documents.
    FStoreSession SessionWith(const FBatchPlan& Plan, const FDocumentEdit& Edit)
    {
        const FStoreSession Session = Open(EDevBackendStore::Gcs);
        FZipEntries Entries = BatchEntries(Session.Id, Plan);
        FOrderedJson Events = FOrderedJson::parse(Entries[0].second);
        FOrderedJson Manifest = FOrderedJson::parse(Entries[1].second);
        Edit(Events, Manifest);
        Entries[0].second = Events.dump();
        Entries[1].second = Manifest.dump();
        const httplib::Result Result =
            Send(RequestFor(EDevBackendStore::Gcs, Session, KeyFor(Session, Plan.Sequence),
                            WriterArchive(Dir, Entries)));
        EXPECT_TRUE(Result && Result->status < 300) << (Result ? Result->body : "no answer");
        return Session;
    }

    nlohmann::json Detail(const std::string& Id) const
    {
        const httplib::Result Result = Client()->Get("/replay/api/sessions/" + Id);
        if (!Result || Result->status != 200)
        {
            ADD_FAILURE() << "no 200 for the detail of " << Id;
            return {};
        }
        return nlohmann::json::parse(Result->body, nullptr, false);
    }

    FTempDir Dir;
};
} // namespace

TEST_F(DevBackendReplayPrivacy, MaskedRegionsPrivateTapsAndTheCountsReachTheReplay)
{
    FBatchPlan Plan = PrivacyPlan();
    Plan.FrameTimes.push_back(PrivacyT0 + 3000);
    Plan.Gestures.Taps.push_back({10, 10, 1.f, PrivacyT0 + 2900});
    // Frame 0 has a region inside it and one that reaches its bottom-right corner; frame
    // 1 had nothing private; frame 2 says so with an empty list. The second tap was on a
    // private region; the third says it was not.
    const FOrderedJson Regions = {Region(40, 20, 80, 40), Region(600, 320, 40, 40)};
    const FStoreSession Session =
        SessionWith(Plan,
                    [&](FOrderedJson& Events, FOrderedJson& Manifest)
                    {
                        SetRegions(Events, Manifest, 0, Regions);
                        SetRegions(Events, Manifest, 2, FOrderedJson::array());
                        Events["inputEvents"]["taps"][1]["private"] = true;
                        Events["inputEvents"]["taps"][2]["private"] = false;
                    });

    const nlohmann::json D = Detail(Session.Id);
    EXPECT_EQ(D["problems"], nlohmann::json::array());
    const nlohmann::json& Frames = D["frames"];
    ASSERT_EQ(Frames.size(), 3u) << D.dump(1);
    EXPECT_EQ(Frames[0]["privateRegions"],
              (nlohmann::json{{{"x", 40}, {"y", 20}, {"width", 80}, {"height", 40}},
                              {{"x", 600}, {"y", 320}, {"width", 40}, {"height", 40}}}));
    EXPECT_FALSE(Frames[1].contains("privateRegions"));
    EXPECT_FALSE(Frames[2].contains("privateRegions"));

    const nlohmann::json& Gestures = D["gestures"];
    ASSERT_EQ(Gestures.size(), 3u) << D.dump(1);
    const bool Private[] = {false, true, false};
    for (std::size_t I = 0; I < 3; ++I)
    {
        SCOPED_TRACE(I);
        EXPECT_EQ(Gestures[I]["kind"], "tap");
        EXPECT_EQ(Gestures[I].contains("private"), Private[I]);
    }
    EXPECT_EQ(Gestures[1]["private"], true);
    EXPECT_EQ(Gestures[1]["x"], 320);
    EXPECT_EQ(Gestures[1]["y"], 180);

    // The SDK's counts come with the end, for the session panel.
    EXPECT_TRUE(D["recordingSummary"].is_null());
    nlohmann::json End = ValidEndBody();
    End["recordingSummary"] = {{"framesCaptured", 5}, {"framesUploaded", 3},
                               {"framesDropped", 2},  {"framesDroppedByRule", {{"privacy", 2}}},
                               {"framesUnsent", 0},   {"batchesSent", 1},
                               {"batchesPending", 0}, {"bytesSent", 4096},
                               {"framesMasked", 1},   {"framesDroppedForPrivacy", 2}};
    ASSERT_EQ(PostJson("/api/v4/sessions/" + Session.Id + "/end", End)->status, 200);
    const nlohmann::json Summary = Detail(Session.Id)["recordingSummary"];
    EXPECT_EQ(Summary["framesMasked"], 1);
    EXPECT_EQ(Summary["framesDroppedForPrivacy"], 2);
}

TEST_F(DevBackendReplayPrivacy, MalformedPrivacyFieldsAreRefusedNamingTheKey)
{
    // A frame whose masks cannot be placed is left out (shown without them it would read
    // as a frame with nothing private), a tap whose flag is not a boolean too; each with
    // a problem naming the key. Documents that disagree keep the manifest's word.
    const auto Both = [](FOrderedJson Regions)
    {
        return [Regions](FOrderedJson& Events, FOrderedJson& Manifest)
        { SetRegions(Events, Manifest, 0, Regions); };
    };
    FOrderedJson TooMany = FOrderedJson::array();
    for (int I = 0; I < 257; ++I)
    {
        TooMany.push_back(Region(I, 0, 1, 1));
    }
    struct FCase
    {
        const char* Name;
        FDocumentEdit Edit;
        std::string Problem; // after "batch <object>: "
        std::vector<const char*> FramesKept;
        std::size_t TapsKept;
    };
    const std::string Left = "frame \"frame_0\" was left out: ";
    const FCase Cases[] = {
        {"regions as an object",
         Both(Region(0, 0, 1, 1)),
         Left + "privateRegions must be an array",
         {"frame_1"},
         2},
        {"a region as a number",
         Both({5}),
         Left + "privateRegions[0] must be an object",
         {"frame_1"},
         2},
        {"x as text",
         Both({{{"x", "4"}, {"y", 0}, {"width", 1}, {"height", 1}}}),
         Left + "privateRegions[0].x must be an integer",
         {"frame_1"},
         2},
        {"a fractional width",
         Both({Region(0, 0, 1, 1), {{"x", 0}, {"y", 0}, {"width", 10.5}, {"height", 1}}}),
         Left + "privateRegions[1].width must be an integer",
         {"frame_1"},
         2},
        {"a negative y",
         Both({Region(0, -1, 1, 1)}),
         Left + "privateRegions[0].y must not be negative",
         {"frame_1"},
         2},
        {"no height",
         Both({{{"x", 0}, {"y", 0}, {"width", 1}}}),
         Left + "missing key privateRegions[0].height",
         {"frame_1"},
         2},
        {"past the right edge",
         Both({Region(600, 0, 41, 10)}),
         Left + "privateRegions[0] lies outside the 640x360 frame",
         {"frame_1"},
         2},
        {"past the bottom edge",
         Both({Region(0, 350, 10, 11)}),
         Left + "privateRegions[0] lies outside the 640x360 frame",
         {"frame_1"},
         2},
        {"too many to draw",
         Both(TooMany),
         Left + "privateRegions has more than 256 rectangles",
         {"frame_1"},
         2},
        {"a private flag as text",
         [](FOrderedJson& Events, FOrderedJson&)
         { Events["inputEvents"]["taps"][1]["private"] = "true"; },
         "taps[1].private must be a boolean; the tap was left out",
         {"frame_0", "frame_1"},
         1},
        {"only events.json has the region",
         [](FOrderedJson& Events, FOrderedJson&)
         { Events["media"]["frames"][0]["privateRegions"] = {Region(0, 0, 8, 8)}; },
         "frame \"frame_0\": events.json's privateRegions differ from manifest.json's, which are "
         "the ones read",
         {"frame_0", "frame_1"},
         2},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const FStoreSession Session = SessionWith(PrivacyPlan(), Case.Edit);
        const nlohmann::json D = Detail(Session.Id);
        ASSERT_EQ(D["problems"].size(), 1u) << D["problems"].dump(1);
        const std::string Problem = D["problems"][0];
        EXPECT_EQ(Problem, "batch " + KeyFor(Session, 1) + ": " + Case.Problem);
        ASSERT_EQ(D["frames"].size(), Case.FramesKept.size()) << D["frames"].dump(1);
        for (std::size_t I = 0; I < Case.FramesKept.size(); ++I)
        {
            EXPECT_EQ(D["frames"][I]["attachmentId"], Case.FramesKept[I]);
            EXPECT_FALSE(D["frames"][I].contains("privateRegions"));
        }
        EXPECT_EQ(D["gestures"].size(), Case.TapsKept);
        for (const nlohmann::json& Tap : D["gestures"])
        {
            EXPECT_FALSE(Tap.contains("private")) << Tap;
        }
    }
}
