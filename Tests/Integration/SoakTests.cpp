// The soak: hours of game time on an accelerated (frozen and advanced) clock against
// the dev backend while it misbehaves the way a long real session meets it: each store
// in turn, credentials that expire every ten minutes, 5 % of uploads refused with 503
// and 1 % reset mid-body, a one-minute outage of everything every hour, and a session
// the backend ends every two hours. The frame ledger proves nothing was lost or
// uploaded twice, the process's resident memory stays flat after warm-up, the Saved
// folder stays under the storage limit and no warning repeats without bound.
//
// QUORVEX_SOAK_HOURS sets the game hours (the default is the short form CI runs;
// scripts/soak HOURS runs the long one).
#include "FrameLedger.h"
#include "SceneBackendTestBase.h"

#include "Clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine and shadow every byte: resident memory
// says nothing about the recorder there, so the figure is printed, not checked.
constexpr bool bCheckMemory = false;
#else
constexpr bool bCheckMemory = true;
#endif

constexpr int64 StorageLimitMb = 50;
constexpr double ShortFormHours = 1.5;

double SoakHours()
{
    const char* Text = std::getenv("QUORVEX_SOAK_HOURS");
    const double Hours = Text ? std::atof(Text) : ShortFormHours;
    return Hours > 0.0 ? Hours : ShortFormHours;
}

// Resident memory of this process, from the kernel, once the allocator has handed its
// free pages back: what is left is memory something still holds.
int64 ResidentBytes()
{
    malloc_trim(0);
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
    {
        long long Kib = 0;
        if (std::sscanf(Line.c_str(), "VmRSS: %lld kB", &Kib) == 1)
        {
            return Kib * 1024;
        }
    }
    return 0;
}

// A log line without its numbers: the shape a repeated warning keeps.
std::string Shape(const std::string& Message)
{
    std::string Out;
    for (const char Char : Message.substr(0, 120))
    {
        if (Char < '0' || Char > '9')
        {
            Out += Char;
        }
    }
    return Out;
}

constexpr EDevBackendStore Stores[] = {EDevBackendStore::Gcs, EDevBackendStore::B2,
                                       EDevBackendStore::SignedPut};
} // namespace

class Soak : public FSceneBackendTestBase
{
protected:
    static constexpr float FrameSeconds = 1.0f;

    nlohmann::json CaptureConfig() const override
    {
        nlohmann::json Config = FSceneBackendTestBase::CaptureConfig();
        Config["captureIntervalSeconds"] = 5;
        Config["uploadIntervalMs"] = 60 * 1000;
        Config["heartbeatIntervalSeconds"] = 60;
        Config["minUploadBitsPerSecond"] = 1;
        Config["maxStorageSizeMb"] = StorageLimitMb;
        return Config;
    }

    // One game second: a frame, then whatever upload it started given the real time
    // a loopback upload needs, so game time does not outrun the network by hours.
    void Frame()
    {
        Scene->Loop.Tick(FrameSeconds);
        PumpUntil([&] { return Peer->InFlightUploads() < 1; }, std::chrono::milliseconds(500));
    }

    // What the backend does at the start of game minute Minute.
    void Misbehave(int Minute)
    {
        const int InHour = Minute % 60;
        const int Hour = Minute / 60;
        if (InHour == 30)
        {
            for (EDevBackendEndpoint Endpoint :
                 {EDevBackendEndpoint::SessionCreate, EDevBackendEndpoint::Heartbeat,
                  EDevBackendEndpoint::RefreshUploadUrl, EDevBackendEndpoint::StoreGcs,
                  EDevBackendEndpoint::StoreB2, EDevBackendEndpoint::StoreSignedPut})
            {
                Server.ScriptAlways(Endpoint, FDevBackendAnswer::Drop());
            }
            ++Outages;
        }
        else if (InHour == 31)
        {
            Server.ClearScripts();
        }
        if (InHour == 0 && Hour % 2 == 1)
        {
            EndTheSession(Hour);
        }
        const EDevBackendEndpoint Store =
            DevBackendStoreEndpoint(Server.Sessions().All().back().Store);
        const double Roll = std::uniform_real_distribution<double>(0.0, 1.0)(Random);
        if (Roll < 0.05)
        {
            Server.Script(Store, {FDevBackendAnswer::Respond(503, "slow down", "text/plain")});
        }
        else if (Roll < 0.06)
        {
            Server.Script(Store, {FDevBackendAnswer::ResetMidBody(512)});
        }
    }

    // The backend forgets the session; the next one it creates uses the next store.
    void EndTheSession(int Hour)
    {
        const FDevBackendSession Session = Server.Sessions().All().back();
        Server.SetStore(Stores[(Hour / 2 + 1) % 3]);
        Server.Sessions().MarkInactive(Session.Id);
        Server.Script(DevBackendStoreEndpoint(Session.Store),
                      {FDevBackendAnswer::Error(404, "SessionNotFound", "no such session")});
        ++EndedSessions;
    }

    // Moves what the log says about frames into the books, counts warnings by shape
    // for the hour, and lets the log (and the backend's request record) start over, so
    // that only the recorder's memory is left to grow.
    void FoldLog(int Hour)
    {
        for (const FLedgerFrame& Frame : FFrameLedger::StoredFrames(Log))
        {
            Stored.insert(Frame);
        }
        for (const auto& [Rule, Count] : FFrameLedger::DroppedByRule(Log))
        {
            Dropped[Rule] += Count;
        }
        std::map<std::string, int> Warnings;
        for (const FLogLine& Line : Log.Lines())
        {
            if (Line.Verbosity <= ELogVerbosity::Warning)
            {
                ++Warnings[Shape(Line.Message)];
            }
        }
        for (const auto& [What, Count] : Warnings)
        {
            MostInAnHour[What] = std::max(MostInAnHour[What], Count);
            if (Count > 120)
            {
                ADD_FAILURE() << "hour " << Hour << ": '" << What << "' logged " << Count
                              << " times";
            }
        }
        Log.Clear();
        // The backend's record of requests is the harness's, not the recorder's memory.
        Server.Requests().ForgetAnswered();
    }

    std::mt19937 Random{20261212};
    int Outages = 0;
    int EndedSessions = 0;
    std::multiset<FLedgerFrame> Stored;
    std::map<std::string, int> Dropped;
    std::map<std::string, int> MostInAnHour;
};

TEST_F(Soak, HoursOfGameTimeWithAFaultMixLoseNothingAndStayFlat)
{
    const double Hours = SoakHours();
    const int Minutes = static_cast<int>(Hours * 60.0);
    FDevBackendStoreOptions StoreOptions = Server.StoreOptions();
    StoreOptions.TtlSeconds = 10 * 60;
    Server.SetStoreOptions(StoreOptions);
    Server.SetStore(Stores[0]);
    const int64 StartMs = FClock::UtcMicroseconds() / 1000;
    Start();

    // Warm-up: until every store has had a session (the third starts at hour 3), when
    // the run is long enough for that to leave hours to watch; else its first third.
    // Each store's first upload sets up what it keeps for good (a parser, a buffer).
    const int WarmUpMinutes = Minutes >= 5 * 60 ? 3 * 60 + 10 : Minutes / 3;
    int64 Lowest = INT64_MAX;
    int64 Highest = 0;
    uint64_t MostSaved = 0;
    std::string Curve;
    for (int Minute = 0; Minute < Minutes; ++Minute)
    {
        Misbehave(Minute);
        for (int Second = 0; Second < 60; ++Second)
        {
            Frame();
        }
        MostSaved = std::max(MostSaved, SavedFolderBytes());
        if ((Minute + 1) % 60 == 0)
        {
            FoldLog(Minute / 60);
        }
        if ((Minute + 1) % 10 == 0)
        {
            const int64 Resident = ResidentBytes();
            Curve += " " + std::to_string(Resident / 1024);
            if (Minute >= WarmUpMinutes)
            {
                Lowest = std::min(Lowest, Resident);
                Highest = std::max(Highest, Resident);
            }
        }
    }
    Stop();
    FoldLog(Minutes / 60);

    const FLedgerBalance Balance = FFrameLedger::Balance(Stored, Dropped, Server);
    std::printf("[ figures  ] started at ts=%lld\n", static_cast<long long>(StartMs));
    std::printf("[ figures  ] %.1f game hours, %d sessions, %d outages, %d ended by the backend\n",
                Hours, static_cast<int>(Server.Sessions().Count()), Outages, EndedSessions);
    std::printf("[ figures  ] ledger: %s\n", Balance.Describe().c_str());
    std::printf("[ figures  ] resident KiB every 10 game minutes:%s\n", Curve.c_str());
    std::printf("[ figures  ] after warm-up: %lld KiB spread; most saved %llu bytes of %lld MiB\n",
                static_cast<long long>((Highest - Lowest) / 1024),
                static_cast<unsigned long long>(MostSaved), static_cast<long long>(StorageLimitMb));
    for (const auto& [What, Count] : MostInAnHour)
    {
        std::printf("[ figures  ] at most %d an hour: %s\n", Count, What.c_str());
    }

    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_GT(Balance.Uploaded, Balance.Stored * 9 / 10) << Balance.Describe();
    EXPECT_LE(MostSaved, static_cast<uint64_t>(StorageLimitMb) << 20);
    if (bCheckMemory && Highest >= Lowest)
    {
        EXPECT_LE(Highest - Lowest, 2 << 20) << "resident KiB:" << Curve;
    }
}
