// The session journal's cost, measured as a studio would ask about it:
//   - the game thread's hand-off: a second of input (ten gestures) and a detached batch
//     (sixty frames, fifty gestures) copied and posted to the file lane, amortised per
//     frame at 60 frames a second with a batch every ten seconds; against the peer, the
//     same lines written and flushed on the game thread itself;
//   - the worker's cost and the disk traffic of a typical minute (a frame a second, an
//     input line a second, a batch every ten seconds), with the once-a-second sync;
//   - recovery of a 100-frame interrupted session at start-up (the adoption that moves
//     its frames out of reach of the reclamation and writes its batch files).
//
// Usage: JournalBenchmark [--json FILE]
#include "Files.h"
#include "Percentile.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexFileLane.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexRecovery.h"
#include "QuorvexSessionJournal.h"
#include "StringUtils.h"
#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace
{
using FSteadyClock = std::chrono::steady_clock;
constexpr int64 Epoch = 1765000000000;

double MicrosSince(FSteadyClock::time_point Start)
{
    return std::chrono::duration<double, std::micro>(FSteadyClock::now() - Start).count();
}

double CpuSeconds()
{
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec +
           (Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

FQuorvexGestures SecondOfInput(int64 Second)
{
    FQuorvexGestures Input;
    for (int Index = 0; Index < 6; ++Index)
    {
        FQuorvexTapEvent Tap;
        Tap.X = 100.f + Index;
        Tap.Y = 200.f;
        Tap.Timestamp = Epoch + Second * 1000 + Index;
        Input.Taps.push_back(Tap);
    }
    for (int Index = 0; Index < 4; ++Index)
    {
        FQuorvexKeyEventData Key;
        Key.KeyCode = 32;
        Key.Key = "SpaceBar";
        Key.Action = Index % 2 ? "up" : "down";
        Key.Timestamp = Epoch + Second * 1000 + 500 + Index;
        Input.KeyEvents.push_back(Key);
    }
    return Input;
}

FQuorvexScreenshotRecord Frame(int64 Sequence)
{
    FQuorvexScreenshotRecord Record;
    Record.Timestamp = Epoch + Sequence * 1000;
    Record.CaptureDurationMs = 40;
    Record.MainThreadCaptureMs = 0;
    Record.Width = 1280;
    Record.Height = 720;
    Record.ByteSize = 60000;
    Record.SessionTimeMs = Sequence * 1000;
    Record.FilePath = FPaths::Combine(
        FQuorvexOfflineStore::GetBufferedScreenshotDirectory(),
        FStringUtils::Printf("frame_%020lld.jpg", static_cast<long long>(Sequence)));
    return Record;
}

FQuorvexDetachedBatchData Batch(int64 Sequence, int64 FirstFrame, int32 Frames)
{
    FQuorvexDetachedBatchData Out;
    Out.SessionId = "bench-session";
    Out.SequenceNumber = Sequence;
    Out.Timestamp = Epoch + Sequence * 10000;
    for (int32 Index = 0; Index < Frames; ++Index)
    {
        Out.ScreenshotRecords.push_back(Frame(FirstFrame + Index));
    }
    for (int64 Second = 0; Second < 5; ++Second)
    {
        FQuorvexGestures Input = SecondOfInput(Sequence * 10 + Second);
        Out.Taps.insert(Out.Taps.end(), Input.Taps.begin(), Input.Taps.end());
        Out.KeyEvents.insert(Out.KeyEvents.end(), Input.KeyEvents.begin(), Input.KeyEvents.end());
    }
    return Out;
}

struct FSamples
{
    std::vector<double> Values;
    void Add(double Value) { Values.push_back(Value); }
    double Median() const { return Percentile(Values, 0.5); }
    double P99() const { return Percentile(Values, 0.99); }
};

struct FHandOff
{
    FSamples InputMicros;
    FSamples BatchMicros;
    FSamples PeerInputMicros;
    FSamples PeerBatchMicros;
};

// The game thread's part: copies handed to the lane (ours) against the same lines
// written and flushed where they were produced (the peer).
FHandOff MeasureHandOff()
{
    auto Lane = std::make_shared<FQuorvexFileLane>();
    auto Journal = std::make_shared<FQuorvexSessionJournal>();
    Journal->Begin({"bench-session", Epoch, "Screenshots", "Jpeg", "", ""}, 1);
    FQuorvexSessionJournal Peer;
    Peer.Begin({"bench-peer", Epoch, "Screenshots", "Jpeg", "", ""}, 1);
    const FQuorvexGestures Input = SecondOfInput(1);
    const FQuorvexDetachedBatchData Detached = Batch(1, 1, 60);
    FHandOff Out;
    for (int Round = 0; Round < 300; ++Round)
    {
        auto Start = FSteadyClock::now();
        Lane->Post([Journal, Copy = Input] { Journal->AppendInput(Copy); });
        Out.InputMicros.Add(MicrosSince(Start));
        Start = FSteadyClock::now();
        Lane->Post([Journal, Copy = std::make_shared<FQuorvexDetachedBatchData>(Detached)]
                   { Journal->AppendBatch(*Copy); });
        Out.BatchMicros.Add(MicrosSince(Start));
        Lane->WaitUntilIdle(10.0);
        Start = FSteadyClock::now();
        Peer.AppendInput(Input);
        Out.PeerInputMicros.Add(MicrosSince(Start));
        Start = FSteadyClock::now();
        Peer.AppendBatch(Detached);
        Out.PeerBatchMicros.Add(MicrosSince(Start));
    }
    Journal->EndClean();
    Peer.EndClean();
    return Out;
}

struct FMinute
{
    int64 Bytes = 0;
    double WorkerCpuSeconds = 0;
    double WallSeconds = 0;
};

// A minute of a session's journal, written back to back as fast as it goes: what it
// costs the worker and what it writes (the sync once a second of real time included).
FMinute MeasureMinute()
{
    FQuorvexSessionJournal Journal;
    Journal.Begin({"bench-minute", Epoch, "Screenshots", "Jpeg", "", ""}, 1);
    const double CpuStart = CpuSeconds();
    const auto Start = FSteadyClock::now();
    for (int64 Second = 0; Second < 60; ++Second)
    {
        Journal.AppendFrame(Frame(Second + 1), 1);
        Journal.AppendInput(SecondOfInput(Second));
        if (Second % 10 == 9)
        {
            Journal.AppendBatch(Batch(Second / 10 + 1, Second - 8, 10));
            Journal.AppendFinished(Second / 10 + 1, /*bSent=*/true);
        }
    }
    FMinute Out;
    Out.WallSeconds = MicrosSince(Start) / 1e6;
    Out.WorkerCpuSeconds = CpuSeconds() - CpuStart;
    Out.Bytes = Journal.GetBytesWritten();
    Journal.EndClean();
    return Out;
}

// The once-a-second sync: a line appended and synced to the disk, as the journal does
// at most once a second (the worker pays it; the game thread never waits for it).
FSamples MeasureSyncMicros()
{
    FSamples Out;
    const FString Path = FPaths::Combine(FPaths::ProjectSavedDir(), "sync-probe.jsonl");
    std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path, FILEWRITE_Append);
    std::string Line(300, 'x');
    Line.back() = '\n';
    for (int Round = 0; Round < 50 && Writer; ++Round)
    {
        const auto Start = FSteadyClock::now();
        Writer->Serialize(Line.data(), static_cast<int64>(Line.size()));
        Writer->Flush(/*bToDisk=*/true);
        Out.Add(MicrosSince(Start));
    }
    Writer.reset();
    IFileManager::Get().Delete(Path);
    return Out;
}

// A 100-frame interrupted session left on disk, adopted as a start-up does.
double MeasureAdoptionMs(int64& OutFramesKept)
{
    FQuorvexSessionJournal Journal;
    Journal.Begin({"bench-crashed", Epoch, "Screenshots", "Jpeg", "", ""}, 1);
    std::vector<uint8> Jpeg(60000, 0x55);
    Jpeg[0] = 0xFF;
    Jpeg[1] = 0xD8;
    Jpeg[Jpeg.size() - 2] = 0xFF;
    Jpeg[Jpeg.size() - 1] = 0xD9;
    IFileManager::Get().MakeDirectory(FQuorvexOfflineStore::GetBufferedScreenshotDirectory(), true);
    for (int64 Sequence = 1; Sequence <= 100; ++Sequence)
    {
        FQuorvexScreenshotRecord Record = Frame(Sequence);
        FFileHelper::SaveArrayToFile(Jpeg, Record.FilePath);
        Journal.AppendFrame(Record, 1);
        if (Sequence % 10 == 0)
        {
            Journal.AppendBatch(Batch(Sequence / 10, Sequence - 9, 10));
        }
    }
    Journal.Close();
    FQuorvexRecoveryOptions Options;
    Options.NowMs = Epoch + 100000;
    Options.LimitBytes = 100LL * 1024 * 1024;
    const auto Start = FSteadyClock::now();
    const std::vector<FQuorvexRecoveredSession> Sessions =
        FQuorvexRecovery::AdoptInterruptedSessions(Options);
    const double Ms = MicrosSince(Start) / 1000.0;
    OutFramesKept = Sessions.empty() ? 0 : Sessions[0].FramesKept;
    for (const FQuorvexRecoveredSession& Session : Sessions)
    {
        FQuorvexRecovery::DeleteRecoveryFolder(Session.Directory);
    }
    return Ms;
}
} // namespace

int main(int Argc, char** Argv)
{
    FTempDir Saved;
    FPaths::SetProjectSavedDir(Saved.Path());
    const FHandOff HandOff = MeasureHandOff();
    const FMinute Minute = MeasureMinute();
    const FSamples Sync = MeasureSyncMicros();
    int64 FramesKept = 0;
    const double AdoptionMs = MeasureAdoptionMs(FramesKept);

    // At 60 frames a second: an input hand-off every 60 frames, a batch every 600.
    const double PerFrameMicros =
        HandOff.InputMicros.Median() / 60.0 + HandOff.BatchMicros.Median() / 600.0;
    const double PeerPerFrameMicros =
        HandOff.PeerInputMicros.Median() / 60.0 + HandOff.PeerBatchMicros.Median() / 600.0;
    std::printf("game-thread hand-off: input median %.2f us (p99 %.2f), batch of 60 frames "
                "median %.2f us (p99 %.2f); %.3f us per frame at 60 fps\n",
                HandOff.InputMicros.Median(), HandOff.InputMicros.P99(),
                HandOff.BatchMicros.Median(), HandOff.BatchMicros.P99(), PerFrameMicros);
    std::printf("peer, the lines written on the game thread: input median %.2f us, batch median "
                "%.2f us; %.3f us per frame (ours %.3fx)\n",
                HandOff.PeerInputMicros.Median(), HandOff.PeerBatchMicros.Median(),
                PeerPerFrameMicros, PerFrameMicros / PeerPerFrameMicros);
    std::printf("a minute of journal: %lld bytes (%.0f bytes/s), worker CPU %.1f ms (%.4f %% of "
                "one core over the minute), written in %.1f ms\n",
                static_cast<long long>(Minute.Bytes), Minute.Bytes / 60.0,
                Minute.WorkerCpuSeconds * 1000.0, Minute.WorkerCpuSeconds / 60.0 * 100.0,
                Minute.WallSeconds * 1000.0);
    std::printf("the once-a-second sync (a line appended and synced to the disk): median %.0f us, "
                "p99 %.0f us, on the worker\n",
                Sync.Median(), Sync.P99());
    std::printf("adopting a 100-frame interrupted session: %.1f ms (%lld frames kept)\n",
                AdoptionMs, static_cast<long long>(FramesKept));
    if (Argc == 3 && std::string(Argv[1]) == "--json")
    {
        nlohmann::json Json = {
            {"handOffPerFrameMicros", PerFrameMicros},
            {"peerPerFrameMicros", PeerPerFrameMicros},
            {"inputHandOffP99Micros", HandOff.InputMicros.P99()},
            {"batchHandOffP99Micros", HandOff.BatchMicros.P99()},
            {"journalBytesPerSecond", Minute.Bytes / 60.0},
            {"workerCpuPercentOfOneCore", Minute.WorkerCpuSeconds / 60.0 * 100.0},
            {"syncMedianMicros", Sync.Median()},
            {"adoptionOf100FramesMs", AdoptionMs},
        };
        std::ofstream(Argv[2]) << Json.dump(2) << "\n";
    }
    return FramesKept == 100 ? 0 : 1;
}
