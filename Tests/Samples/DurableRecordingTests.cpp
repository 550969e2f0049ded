// The game killed at seeded points all over a session (mid frame write, mid journal
// append, mid archive build, mid upload, mid pending-batch save, between the store
// taking a batch and the recorder noting it, at the stop's end), then started again on
// the same Saved folder against the same backend. The books across both runs are kept
// by the test alone: the frame files complete on disk after the kill (read back and
// hashed), the gestures the journal held, and the objects the store took (read by
// Python's zipfile). Every complete frame must reach the store, no frame may be shown
// twice in the replay, nothing partial may be uploaded, every journaled gesture must
// be in the replay, and the interrupted session must be ended and marked.
#include "DevBackendReplay.h"
#include "DevBackendServer.h"
#include "Files.h"
#include "Hashing.h"
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

namespace
{
namespace fs = std::filesystem;

struct FDurableKillPoint
{
    std::string Name;
    std::string Fault;       // QUORVEX_FILE_FAULT of the killed run
    bool bStoreDown = false; // the store answers 503 in the killed run
    bool bSentButNotNoted = false;
};

void PrintTo(const FDurableKillPoint& Point, std::ostream* Out)
{
    *Out << Point.Name << " (" << Point.Fault << ")";
}

// Thirty kill points from one seed, so a failure names a point that can be run again.
std::vector<FDurableKillPoint> SeededKillPoints()
{
    std::mt19937 Seeded(20261214);
    const auto Pick = [&Seeded](int Low, int High)
    { return std::to_string(std::uniform_int_distribution<int>(Low, High)(Seeded)); };
    std::vector<FDurableKillPoint> Points;
    const auto Add = [&](const char* Kind, int Count, auto MakeFault, bool bStoreDown = false,
                         bool bSentButNotNoted = false)
    {
        for (int Index = 0; Index < Count; ++Index)
        {
            Points.push_back({std::string(Kind) + std::to_string(Index), MakeFault(), bStoreDown,
                              bSentButNotNoted});
        }
    };
    Add("AFrameWrite", 7, [&] { return "kill-write:frame_:" + Pick(50, 3000) + "@" + Pick(1, 6); });
    Add("AJournalAppend", 7, [&] { return "kill-write:journal_:" + Pick(400, 3000); });
    Add("AnArchiveBuild", 5,
        [&] { return "kill-write:.zip:" + Pick(100, 6000) + "@" + Pick(0, 1); });
    Add("AnUpload", 4, [&] { return "kill-read:.zip:" + Pick(100, 6000) + "@" + Pick(0, 1); });
    Add(
        "APendingBatchSave", 3, [&] { return "kill-write:batch_:" + Pick(20, 300); }, true);
    Add(
        "SentButNotNoted", 2, [&] { return "kill-delete:frame_:0@" + Pick(0, 2); }, false, true);
    Add("TheStopsEnd", 2, [&] { return std::string("kill-delete:journal_:0"); });
    return Points;
}

struct FDemoRun
{
    int32 Exit = -1;
    FString Output;
};

FDemoRun RunDemoProcess(const std::string& Environment, const std::string& Arguments)
{
    FDemoRun Run;
    Run.Exit = RunCommand(Environment + " '" + QUORVEX_DEMOGAME + "' " + Arguments, Run.Output);
    return Run;
}

std::string Sha1Of(const std::string& Bytes)
{
    return FSHA1::ToHex(FSHA1::HashBuffer(Bytes.data(), Bytes.size()));
}

std::string ReadAll(const fs::path& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

bool IsWholeJpeg(const std::string& Bytes)
{
    const size_t N = Bytes.size();
    return N >= 4 && static_cast<uint8>(Bytes[0]) == 0xFF && static_cast<uint8>(Bytes[1]) == 0xD8 &&
           static_cast<uint8>(Bytes[N - 2]) == 0xFF && static_cast<uint8>(Bytes[N - 1]) == 0xD9;
}

// What the kill left: the whole frame files (by hash), the journal's session and
// gestures (kind, time).
struct FLeftBehind
{
    std::set<std::string> WholeFrames;
    std::string SessionId;
    std::set<std::pair<std::string, long long>> Gestures;
};

FLeftBehind ReadLeftBehind(const fs::path& Saved)
{
    static const std::map<std::string, std::string> Kinds = {{"taps", "tap"},
                                                             {"swipes", "swipe"},
                                                             {"longPresses", "longPress"},
                                                             {"keyEvents", "key"},
                                                             {"mouseButtons", "mouseButton"},
                                                             {"scrolls", "scroll"}};
    FLeftBehind Left;
    std::error_code Error;
    for (const auto& Entry : fs::recursive_directory_iterator(Saved, Error))
    {
        const std::string Name = Entry.path().filename().string();
        if (Name.starts_with("frame_") && IsWholeJpeg(ReadAll(Entry.path())))
        {
            Left.WholeFrames.insert(Sha1Of(ReadAll(Entry.path())));
        }
        if (!Name.starts_with("journal_"))
        {
            continue;
        }
        std::istringstream Lines(ReadAll(Entry.path()));
        for (std::string Line; std::getline(Lines, Line);)
        {
            const nlohmann::json Object = nlohmann::json::parse(Line, nullptr, false);
            if (!Object.is_object())
            {
                break; // the line the kill cut
            }
            if (Object.value("kind", "") == "session")
            {
                Left.SessionId = Object.value("sessionId", "");
            }
            const nlohmann::json& Holder =
                Object.value("kind", "") == "batch" ? Object["batch"] : Object;
            for (const auto& [Array, Kind] : Kinds)
            {
                for (const nlohmann::json& Item : Holder.value(Array, nlohmann::json::array()))
                {
                    Left.Gestures.insert({Kind, Item.value("timestamp", 0LL)});
                }
            }
        }
    }
    return Left;
}

// Every frame of every object the store took: (hash, whole), by Python's zipfile.
std::multiset<std::pair<std::string, bool>> StoredFrames(const FDevBackendServer& Server,
                                                         std::string& OutFaults)
{
    std::string Paths;
    for (const FDevBackendSession& Session : Server.Sessions().All())
    {
        for (const FDevBackendObject& Object : Server.Objects(Session.Id))
        {
            Paths += " '" + Object.Path + "'";
        }
    }
    std::multiset<std::pair<std::string, bool>> Frames;
    if (Paths.empty())
    {
        return Frames;
    }
    const std::string Reader =
        "import sys, zipfile, hashlib\n"
        "for p in sys.argv[1:]:\n"
        "    z = zipfile.ZipFile(p)\n"
        "    bad = z.testzip()\n"
        "    if bad: print('BAD', bad); continue\n"
        "    for n in z.namelist():\n"
        "        if n.startswith('frames/'):\n"
        "            b = z.read(n)\n"
        "            whole = len(b) >= 4 and b[:2] == b'\\xff\\xd8' and b[-2:] == b'\\xff\\xd9'\n"
        "            print('FRAME', hashlib.sha1(b).hexdigest(), int(whole))\n";
    std::string Output;
    if (RunCommand("python3 -c \"" + Reader + "\"" + Paths, Output) != 0)
    {
        OutFaults += "python could not read the objects: " + Output;
        return Frames;
    }
    std::istringstream Lines(Output);
    for (std::string Kind; Lines >> Kind;)
    {
        std::string Hash;
        int Whole = 0;
        if (Kind == "BAD")
        {
            std::getline(Lines, Hash);
            OutFaults += "a damaged object:" + Hash + "\n";
            continue;
        }
        Lines >> Hash >> Whole;
        Frames.insert({Hash, Whole == 1});
    }
    return Frames;
}

class DurableRecording : public testing::TestWithParam<FDurableKillPoint>
{
protected:
    void SetUp() override
    {
        std::string Error;
        nlohmann::json Config = FDevBackendOptions::DefaultCaptureConfig();
        Config["captureIntervalSeconds"] = 0.25;
        Config["uploadIntervalMs"] = 1000;
        // The machine may be busy (sanitizer builds, other tests): every frame counts here.
        Config["stopCaptureCpuUsagePercent"] = 0;
        Server.SetCaptureConfig(Config);
        ASSERT_TRUE(Server.Start(Error)) << Error;
    }

    FDevBackendServer Server;
    FTempDir Saved;
};
} // namespace

TEST_P(DurableRecording, AKilledSessionReachesTheStoreWholeOnceTheGameIsBack)
{
    const FDurableKillPoint& Point = GetParam();
    const std::string Common =
        " --backend " + Server.BaseUrl() + " --saved '" + std::string(Saved.Path()) + "'";
    if (Point.bStoreDown)
    {
        Server.ScriptAlways(EDevBackendEndpoint::StoreGcs, FDevBackendAnswer::Respond(503));
    }
    const FDemoRun Killed =
        RunDemoProcess("QUORVEX_FILE_FAULT=" + Point.Fault, "--seconds 6" + Common);
    ASSERT_NE(Killed.Exit, 0) << "the fault never fired: " << Killed.Output;
    ASSERT_EQ(Killed.Output.find("[demo] summary"), FString::npos) << Killed.Output;
    const FLeftBehind Left = ReadLeftBehind(Saved.Path());
    Server.ClearScripts();

    const FDemoRun Again = RunDemoProcess("", "--seconds 3" + Common);
    ASSERT_EQ(Again.Exit, 0) << Again.Output;
    EXPECT_NE(Again.Output.find("recovered:"), FString::npos) << Again.Output;

    std::string Faults;
    const auto Stored = StoredFrames(Server, Faults);
    EXPECT_EQ(Faults, "");
    for (const auto& [Hash, bWhole] : Stored)
    {
        EXPECT_TRUE(bWhole) << "a partial frame reached the store: " << Hash;
    }
    std::set<std::string> StoredHashes;
    for (const auto& Frame : Stored)
    {
        StoredHashes.insert(Frame.first);
    }
    for (const std::string& Hash : Left.WholeFrames)
    {
        EXPECT_TRUE(StoredHashes.contains(Hash)) << "a whole frame never reached the store";
    }
    if (Left.SessionId.empty())
    {
        return; // killed before the session's journal had a line
    }
    const std::optional<nlohmann::json> Detail =
        Server.ReplayCatalogue().Detail(Server, Left.SessionId, EDevBackendFrameUrls::Served);
    ASSERT_TRUE(Detail.has_value());
    std::set<long long> Shown;
    for (const nlohmann::json& Frame : Detail->value("frames", nlohmann::json::array()))
    {
        EXPECT_TRUE(Shown.insert(Frame.value("t", 0LL)).second)
            << "a frame is in the replay twice: " << Frame.dump();
    }
    std::set<std::pair<std::string, long long>> Gestures;
    for (const nlohmann::json& Gesture : Detail->value("gestures", nlohmann::json::array()))
    {
        Gestures.insert({Gesture.value("kind", ""), Gesture.value("t", 0LL)});
    }
    for (const auto& Gesture : Left.Gestures)
    {
        EXPECT_TRUE(Gestures.contains(Gesture))
            << "journaled " << Gesture.first << " at " << Gesture.second << " is not in the replay";
    }
    if (Point.bSentButNotNoted)
    {
        // The batch went twice (under its own session, then recovered); the replay
        // shows it once and says so.
        EXPECT_GE(Detail->value("duplicateBatchesDropped", 0), 1) << Detail->dump(1);
    }
    const std::optional<FDevBackendSession> Interrupted = Server.Sessions().Find(Left.SessionId);
    ASSERT_TRUE(Interrupted.has_value());
    EXPECT_EQ(Interrupted->State, EDevBackendSessionState::Ended) << Again.Output;
}

INSTANTIATE_TEST_SUITE_P(KillPoints, DurableRecording, testing::ValuesIn(SeededKillPoints()),
                         [](const testing::TestParamInfo<FDurableKillPoint>& Info)
                         { return Info.param.Name; });
