// The batch archive's two documents, read back by a second JSON parser
// (nlohmann/json, order-preserving) and compared with hand-written fixtures, plus the
// exact printed form the engine's printer gives them.
#include "TestSupport.h"

#include "OrderedJsonTestSupport.h"

#include "Files.h"
#include "QuorvexApiClient.h"
#include "QuorvexDetachedBatchData.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace
{
// Resolves the fixture against this source file's location rather than the working directory: two
// parent_path steps go from the Api folder up to Tests/QuorvexSDK, so fixtures are read from
// Tests/QuorvexSDK/Fixtures whatever directory the test runs from.
FOrderedJson LoadFixture(const char* Name)
{
    return ParseJsonFile(
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "Fixtures" / Name).string());
}

// Fills every field the two documents write, so the full fixtures cover each key; both fixture
// tests and the session-time test start from this batch.
FQuorvexDetachedBatchData MakeFixtureBatch()
{
    FQuorvexDetachedBatchData Batch;
    Batch.SessionId = "session-42";
    Batch.InGameId = "player-7 \xC3\xA9";
    Batch.DeveloperPayload = "{\"tier\":\"gold\"}";
    Batch.Timestamp = 1712345678901;
    Batch.SequenceNumber = 3;
    Batch.Taps = {{0.5f, 0.1f, 1.f, 1712345678000}, {10.f, 20.f, 0.25f, 1712345678001}};
    Batch.Swipes = {{1.5f, 2.5f, 300.75f, -4.f, 250, 1712345678100}};
    Batch.LongPresses = {{10.f, 20.f, 900, 1712345678200}};
    Batch.KeyEvents = {{32, "SpaceBar", "down", 1712345678300}};
    Batch.MouseButtons = {{2, "up", 640.5f, 360.25f, 1712345678400}};
    Batch.Scrolls = {{0.f, -120.f, 5.f, 6.f, 1712345678500}};
    Batch.Metadata = {512, -1, 87, "landscape"};
    Batch.CaptureMode = ""; // falls back to "Screenshots"
    Batch.ImageFormat = "Png";
    // Records do not reach the documents: only the frames passed alongside do.
    Batch.ScreenshotRecords.resize(3);
    return Batch;
}

// The two frames passed with the batch; their ids skip "frame_1", so the documents copy the given
// attachment ids rather than numbering frames themselves.
std::vector<FQuorvexMediaFrame> MakeFixtureFrames()
{
    return {{1712345678010, 35, 4, "frame_0", 1280, 720},
            {1712345678990, 36, 5, "frame_2", 1280, 720}};
}

class BatchDocumentsTest : public FEngineTestBase
{
protected:
    // One client is shared by the event tests because BuildEventJson is an instance method, while
    // BuildManifestJson is static and needs none.
    FQuorvexApiClient Client;
};

TEST_F(BatchDocumentsTest, EventsDocumentMatchesItsFixtureKeyForKey)
{
    // The text is kept and streamed on failure so a mismatch shows the exact output, not only the
    // parsed difference.
    const FString Text = Client.BuildEventJson(MakeFixtureBatch(), MakeFixtureFrames());
    const FOrderedJson Parsed = FOrderedJson::parse(Text);
    // ordered_json compares objects in key order, so this checks order as well.
    EXPECT_EQ(Parsed, LoadFixture("EventsFull.json")) << Text;
}

TEST_F(BatchDocumentsTest, ManifestMatchesItsFixtureKeyForKey)
{
    const FString Text =
        FQuorvexApiClient::BuildManifestJson(MakeFixtureBatch(), MakeFixtureFrames());
    // The manifest receives the same batch and frames as the events document, so the two fixtures
    // describe the same batch.
    EXPECT_EQ(FOrderedJson::parse(Text), LoadFixture("ManifestFull.json")) << Text;
}

// Exact-text comparison: the manifest uses CRLF line ends, tab indents and a space after each
// colon, and a frame's keys run attachmentId, timestamp, the two durations, then width and height.
TEST_F(BatchDocumentsTest, PrintedLikeTheEnginesPrettyPrinter)
{
    FQuorvexDetachedBatchData Batch;
    Batch.SessionId = "s";
    Batch.SequenceNumber = 12;
    Batch.CaptureMode = "Screenshots";
    Batch.ImageFormat = "Jpeg";
    const std::vector<FQuorvexMediaFrame> Frames = {{1700000000000, 7, 2, "frame_0", 64, 32}};
    EXPECT_EQ(FQuorvexApiClient::BuildManifestJson(Batch, Frames),
              "{\r\n"
              "\t\"schemaVersion\": 1,\r\n"
              "\t\"sessionId\": \"s\",\r\n"
              "\t\"sequenceNumber\": 12,\r\n"
              "\t\"media\": {\r\n"
              "\t\t\"type\": \"Screenshots\",\r\n"
              "\t\t\"format\": \"Jpeg\"\r\n"
              "\t},\r\n"
              "\t\"frames\": [\r\n"
              "\t\t{\r\n"
              "\t\t\t\"attachmentId\": \"frame_0\",\r\n"
              "\t\t\t\"timestamp\": 1700000000000,\r\n"
              "\t\t\t\"captureDurationMs\": 7,\r\n"
              "\t\t\t\"mainThreadCaptureMs\": 2,\r\n"
              "\t\t\t\"width\": 64,\r\n"
              "\t\t\t\"height\": 32\r\n"
              "\t\t}\r\n"
              "\t]\r\n"
              "}");

    const FString Events = Client.BuildEventJson(MakeFixtureBatch(), MakeFixtureFrames());
    // 0.5 is exact as a float, so it prints short, while 0.1f shows its widened double digits.
    EXPECT_NE(Events.find("\"x\": 0.5,"), FString::npos);
    EXPECT_NE(Events.find("\"y\": 0.10000000149011612,"), FString::npos); // float widened
    // The trailing commas in these searches also check that the key is not the last one in its
    // object.
    EXPECT_NE(Events.find("\"cpuUsagePercent\": -1,"), FString::npos);
    EXPECT_NE(Events.find("\"timestamp\": 1712345678901,"), FString::npos);
    // rfind with position 0 only matches at the very start, so this checks the first three bytes
    // of the text.
    EXPECT_EQ(Events.rfind("\xEF\xBB\xBF", 0), FString::npos); // no byte-order mark
    // The first LF must come right after the first CR, so the text's first line break is CRLF.
    EXPECT_EQ(Events.find('\n'), Events.find("\r\n") + 1);
}

// A default batch with no frames and no input still writes every input array, each empty.
TEST_F(BatchDocumentsTest, BatchWithoutFramesOrInput)
{
    FQuorvexDetachedBatchData Batch;
    Batch.SessionId = "quiet";
    Batch.SequenceNumber = 1;
    const FOrderedJson Events = FOrderedJson::parse(Client.BuildEventJson(Batch, {}));
    // The expected top-level keys have no "media": with no frames the events document leaves that
    // object out, while the manifest below still writes media and an empty frames array.
    EXPECT_EQ(Keys(Events),
              (std::vector<FString>{"sessionId", "inGameId", "developerPayload", "timestamp",
                                    "sequenceNumber", "inputEvents", "metadata"}));
    EXPECT_EQ(Keys(Events["inputEvents"]),
              (std::vector<FString>{"taps", "swipes", "longPresses", "keyEvents", "mouseButtons",
                                    "scrolls"}));
    for (const auto& Item : Events["inputEvents"].items())
    {
        EXPECT_TRUE(Item.value().is_array() && Item.value().empty()) << Item.key();
    }
    // An unset in-game id is written as an empty string, not dropped or written as null.
    EXPECT_EQ(Events["inGameId"], "");
    // A default batch's metadata writes cpuUsagePercent as -1 rather than leaving it out.
    EXPECT_EQ(Events["metadata"]["cpuUsagePercent"], -1);

    const FOrderedJson Manifest =
        FOrderedJson::parse(FQuorvexApiClient::BuildManifestJson(Batch, {}));
    // Both CaptureMode and ImageFormat are empty here, so each falls back, to "Screenshots" and
    // "Jpeg".
    EXPECT_EQ(Manifest["media"], FOrderedJson::parse(R"({"type":"Screenshots","format":"Jpeg"})"));
    EXPECT_TRUE(Manifest["frames"].is_array());
    EXPECT_TRUE(Manifest["frames"].empty());
}

TEST_F(BatchDocumentsTest, MediaTypeAndFormatFallBackOnlyWhenEmpty)
{
    struct FCase
    {
        const char* CaptureMode;
        const char* ImageFormat;
        const char* Type;
        const char* Format;
    };
    // Each case sets the two inputs and the media values both documents must show: a fallback is
    // used only for an empty string, and a non-empty value is never normalized, even when it
    // differs only in case from a fallback.
    const FCase Cases[] = {
        {"", "", "Screenshots", "Jpeg"},
        {"Video", "", "Video", "Jpeg"},
        {"", "Png", "Screenshots", "Png"},
        {"screenshots", "JPEG", "screenshots", "JPEG"}, // copied as is
    };
    // One frame is passed so the events document also writes its media object and both documents
    // can be checked.
    const std::vector<FQuorvexMediaFrame> Frames = {{1, 1, 1, "frame_0", 1, 1}};
    for (const FCase& Case : Cases)
    {
        // SCOPED_TRACE labels any failure with the case's inputs, such as "Video/".
        SCOPED_TRACE(Case.CaptureMode + FString("/") + Case.ImageFormat);
        FQuorvexDetachedBatchData Batch;
        Batch.CaptureMode = Case.CaptureMode;
        Batch.ImageFormat = Case.ImageFormat;
        const FOrderedJson Events = FOrderedJson::parse(Client.BuildEventJson(Batch, Frames));
        const FOrderedJson Manifest =
            FOrderedJson::parse(FQuorvexApiClient::BuildManifestJson(Batch, Frames));
        EXPECT_EQ(Events["media"]["type"], Case.Type);
        EXPECT_EQ(Events["media"]["format"], Case.Format);
        EXPECT_EQ(Manifest["media"]["type"], Case.Type);
        EXPECT_EQ(Manifest["media"]["format"], Case.Format);
    }
}

TEST_F(BatchDocumentsTest, EventsKeepTheBatchOrderAndTextSurvivesEscaping)
{
    FQuorvexDetachedBatchData Batch;
    // The payload mixes a newline, a tab, quotes, a backslash, a raw control byte and a multi-byte
    // UTF-8 sequence; parsing it back equal shows each one was escaped and read back intact.
    Batch.DeveloperPayload = "line1\nline2\t\"quoted\" \\ \x01 \xF0\x9F\x8E\xAE";
    // Timestamps run 30, 10, 20, so a document that sorted by time would yield A, M, Z instead of
    // Z, A, M.
    Batch.KeyEvents = {{90, "Z", "down", 30}, {65, "A", "down", 10}, {77, "M", "up", 20}};
    const FOrderedJson Events = FOrderedJson::parse(Client.BuildEventJson(Batch, {}));
    EXPECT_EQ(Events["developerPayload"], Batch.DeveloperPayload);
    const FOrderedJson& Keys = Events["inputEvents"]["keyEvents"];
    ASSERT_EQ(Keys.size(), 3u);
    EXPECT_EQ(Keys[0]["key"], "Z");
    EXPECT_EQ(Keys[1]["key"], "A");
    EXPECT_EQ(Keys[2]["key"], "M");
}
} // namespace

// Session times are written after every field a version without them wrote, on each
// kind of input and on the frames of both documents; an unknown one is not written.
TEST_F(BatchDocumentsTest, SessionTimesFollowTheExistingFieldsOnlyWhereKnown)
{
    // Starts from the full fixture batch so every field a version without session times wrote is
    // present to compare.
    FQuorvexDetachedBatchData Batch = MakeFixtureBatch();
    Batch.Taps[0].SessionTimeMs = 1000; // Taps[1] stays unknown
    Batch.Swipes[0].SessionTimeMs = 1100;
    Batch.LongPresses[0].SessionTimeMs = 1200;
    Batch.KeyEvents[0].SessionTimeMs = 1300;
    Batch.MouseButtons[0].SessionTimeMs = 1400;
    Batch.Scrolls[0].SessionTimeMs = 0; // the session's very first millisecond is known
    std::vector<FQuorvexMediaFrame> Frames = MakeFixtureFrames();
    // This value is exactly representable as a double, so it still parses back equal when a JSON
    // reader holds numbers as doubles.
    Frames[1].SessionTimeMs = 9007199254740991; // the largest integer a double holds exactly

    const FOrderedJson Events = FOrderedJson::parse(Client.BuildEventJson(Batch, Frames));
    const FOrderedJson Fixture = LoadFixture("EventsFull.json");
    struct FKnownTime
    {
        const char* Array;
        size_t Index;
        std::optional<int64> SessionTimeMs;
    };
    // Each entry names an input array, an index and the session time it should gain; nullopt marks
    // an item that must match its fixture entry unchanged.
    const FKnownTime Items[] = {{"taps", 0, 1000},      {"taps", 1, std::nullopt},
                                {"swipes", 0, 1100},    {"longPresses", 0, 1200},
                                {"keyEvents", 0, 1300}, {"mouseButtons", 0, 1400},
                                {"scrolls", 0, 0}};
    for (const FKnownTime& Item : Items)
    {
        SCOPED_TRACE(std::string(Item.Array) + "[" + std::to_string(Item.Index) + "]");
        // Assigning a new key on an ordered_json object appends it last, so the expected item has
        // sessionTimeMs after all the fixture's fields, and the ordered comparison checks that
        // position.
        FOrderedJson Expected = Fixture["inputEvents"][Item.Array][Item.Index];
        if (Item.SessionTimeMs)
        {
            Expected["sessionTimeMs"] = *Item.SessionTimeMs;
        }
        EXPECT_EQ(Events["inputEvents"][Item.Array][Item.Index], Expected);
    }

    const FOrderedJson Manifest =
        FOrderedJson::parse(FQuorvexApiClient::BuildManifestJson(Batch, Frames));
    const FOrderedJson ManifestFixture = LoadFixture("ManifestFull.json");
    // Runs the same frame checks on the events document's media frames and on the manifest's
    // frames.
    for (const auto& [Document, Expected] :
         {std::pair{Events["media"]["frames"], Fixture["media"]["frames"]},
          std::pair{Manifest["frames"], ManifestFixture["frames"]}})
    {
        EXPECT_EQ(Document[0], Expected[0]) << "an unknown time is left out";
        // Frame 1 is stamped the same way, appended after its fixture fields.
        FOrderedJson Stamped = Expected[1];
        Stamped["sessionTimeMs"] = 9007199254740991;
        EXPECT_EQ(Document[1], Stamped);
    }
}
