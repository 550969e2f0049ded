// A device clock set back in the middle of a recording: the uploaded documents'
// wall-clock "timestamp" goes back with it, while every frame's and gesture's
// "sessionTimeMs" (monotonic time since the session started) keeps increasing in
// capture order. The archives are read back from the dev backend's stores by
// Python's zipfile and json, readers independent of the SDK.
#include "Clock.h"
#include "DevBackendServer.h"
#include "SceneBackendTestBase.h"
#include "TestSupport.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Prints one JSON line {"events": ..., "manifest": ...} per archive named on the
// command line.
const char* const SessionTimeArchiveReader =
    "import sys, zipfile, json\n"
    "for p in sys.argv[1:]:\n"
    "    z = zipfile.ZipFile(p)\n"
    "    print(json.dumps({'events': json.loads(z.read('events.json')),\n"
    "                      'manifest': json.loads(z.read('manifest.json'))}))\n";

class SessionTimeRecording : public FSceneBackendTestBase
{
protected:
    FSyntheticOsInput& Os()
    {
        return FSlateApplication::Get().GetPlatformApplication()->GetOsInput();
    }

    // Runs engine frames, each asking for a capture, with a key and a touch pressed on
    // one frame and released on the next (a touch held one 0.5 s frame is a long press)
    // and a wheel scroll with each press, until Count more frames were stored.
    void PlayUntilFramesStored(int32 Count)
    {
        const int32 Target = Subsystem->GetRecordingSummary().FramesCaptured + Count;
        bGiveInput = true;
        ASSERT_TRUE(
            FramesUntil([&] { return Subsystem->GetRecordingSummary().FramesCaptured >= Target; }));
        bGiveInput = false;
    }

    void BeforeFrame() override
    {
        if (!bGiveInput)
        {
            return;
        }
        const FVector2D At{400.0, 300.0};
        if (bPressed)
        {
            Os().ReleaseKey('K');
            Os().TouchEnd(1, At);
        }
        else
        {
            Os().PressKey('K', 'k');
            Os().TouchStart(1, At);
            Os().ScrollWheel(1.f);
        }
        bPressed = !bPressed;
    }

    // Both documents of every archive the stores accepted, oldest batch first.
    std::vector<nlohmann::json> UploadedDocuments()
    {
        std::string Paths;
        for (const FDevBackendSession& Session : Server.Sessions().All())
        {
            for (const FDevBackendObject& Object : Server.Objects(Session.Id))
            {
                Paths += " '" + Object.Path + "'";
            }
        }
        std::string Output;
        EXPECT_EQ(RunCommand("python3 -c \"" + std::string(SessionTimeArchiveReader) + "\"" + Paths,
                             Output),
                  0)
            << Output;
        std::vector<nlohmann::json> Documents;
        std::istringstream Lines(Output);
        for (std::string Line; std::getline(Lines, Line);)
        {
            Documents.push_back(nlohmann::json::parse(Line));
        }
        std::sort(Documents.begin(), Documents.end(),
                  [](const nlohmann::json& A, const nlohmann::json& B)
                  {
                      return A["events"]["sequenceNumber"].get<long long>() <
                             B["events"]["sequenceNumber"].get<long long>();
                  });
        return Documents;
    }

    bool bGiveInput = false; // game thread, like the engine frames
    bool bPressed = false;   // game thread
};

// The items of one kind in capture order: batch after batch, each in its array order.
struct FTimedItems
{
    std::vector<long long> SessionTimes;
    std::vector<long long> Timestamps;
    size_t WithoutSessionTime = 0;

    void Add(const nlohmann::json& Item)
    {
        Timestamps.push_back(Item["timestamp"].get<long long>());
        if (Item.contains("sessionTimeMs") && Item["sessionTimeMs"].is_number_integer())
        {
            SessionTimes.push_back(Item["sessionTimeMs"].get<long long>());
        }
        else
        {
            ++WithoutSessionTime;
        }
    }

    bool TimestampWentBack() const
    {
        return std::adjacent_find(Timestamps.begin(), Timestamps.end(), std::greater<>()) !=
               Timestamps.end();
    }
};
} // namespace

TEST_F(SessionTimeRecording, SessionTimesKeepCaptureOrderWhenTheWallClockIsSetBack)
{
    Start();
    PlayUntilFramesStored(4);
    // The player sets the device's clock three hours back; the monotonic clock goes on.
    FClock::Freeze(FClock::UtcMicroseconds() - 3 * 3600LL * 1000 * 1000);
    PlayUntilFramesStored(4);
    Stop();

    const std::vector<nlohmann::json> Documents = UploadedDocuments();
    ASSERT_FALSE(Documents.empty());
    FTimedItems Frames;
    FTimedItems ManifestFrames;
    FTimedItems Keys;
    FTimedItems Scrolls;
    FTimedItems Presses;
    for (const nlohmann::json& Document : Documents)
    {
        const nlohmann::json& Events = Document["events"];
        if (Events.contains("media"))
        {
            for (const nlohmann::json& Frame : Events["media"]["frames"])
            {
                Frames.Add(Frame);
            }
        }
        for (const nlohmann::json& Frame : Document["manifest"]["frames"])
        {
            ManifestFrames.Add(Frame);
        }
        for (const nlohmann::json& Key : Events["inputEvents"]["keyEvents"])
        {
            Keys.Add(Key);
        }
        for (const nlohmann::json& Scroll : Events["inputEvents"]["scrolls"])
        {
            Scrolls.Add(Scroll);
        }
        for (const nlohmann::json& Press : Events["inputEvents"]["longPresses"])
        {
            Presses.Add(Press);
        }
    }

    ASSERT_GE(Frames.Timestamps.size(), 4u);
    ASSERT_GE(Keys.Timestamps.size(), 4u);
    ASSERT_GE(Presses.Timestamps.size(), 2u);
    ASSERT_GE(Scrolls.Timestamps.size(), 2u);
    const struct
    {
        const char* Name;
        const FTimedItems& Items;
    } Kinds[] = {{"events.json frames", Frames},
                 {"manifest.json frames", ManifestFrames},
                 {"key events", Keys},
                 {"scrolls", Scrolls},
                 {"long presses", Presses}};
    for (const auto& Kind : Kinds)
    {
        SCOPED_TRACE(Kind.Name);
        ASSERT_EQ(Kind.Items.WithoutSessionTime, 0u);
        EXPECT_TRUE(Kind.Items.TimestampWentBack()) << "the wall clock was set back";
        // Each kind records at most one item per engine frame, so each one is later.
        for (size_t Index = 1; Index < Kind.Items.SessionTimes.size(); ++Index)
        {
            EXPECT_LT(Kind.Items.SessionTimes[Index - 1], Kind.Items.SessionTimes[Index])
                << "item " << Index;
        }
        // Nothing happened before the session started, and all of it within the frames run.
        EXPECT_GE(Kind.Items.SessionTimes.front(), 0);
        EXPECT_LE(Kind.Items.SessionTimes.back(), 1000LL * 60 * 60);
    }
    EXPECT_EQ(Frames.SessionTimes, ManifestFrames.SessionTimes) << "both documents agree";
}
