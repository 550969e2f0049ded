/*
 * Runs the dev backend the sample game records against and reports on it. The constructor builds
 * the optional fault script and the server options, whose answer callback points back at this
 * object. Each answered recorder request may log an injected fault. After a successful store
 * upload, every session's replay detail is re-read and batches not yet printed are logged.
 * ReadBooks tallies the same details into totals, and ExportReplay writes replay pages into a
 * folder guarded by a marker file.
 */
#include "DemoBackend.h"

#include "DevBackendReplay.h"
#include "UrlEncoding.h"

#include <cstdio>
#include <filesystem>

namespace
{
// The listed endpoints serve objects, replays or stray paths; any other endpoint, including one
// added later, counts as the recorder's.
bool IsRecorderRequest(EDevBackendEndpoint Endpoint)
{
    switch (Endpoint)
    {
    case EDevBackendEndpoint::ObjectList:
    case EDevBackendEndpoint::ObjectDownload:
    case EDevBackendEndpoint::ReplayAsset:
    case EDevBackendEndpoint::ReplaySessionList:
    case EDevBackendEndpoint::ReplaySessionDetail:
    case EDevBackendEndpoint::ReplayFrame:
    case EDevBackendEndpoint::Unknown:
        return false;
    default:
        return true;
    }
}

// The marker that says a folder holds a replay this program wrote, so that it may be
// replaced on the next run; any other non-empty folder is left alone.
constexpr const char* ReplayMarker = ".quorvex-demo-replay";

// A missing folder is created; an empty one or one holding the marker is removed and rebuilt; any
// other folder is refused with a message naming the --out option.
bool PrepareReplayFolder(const std::filesystem::path& Folder, std::string& OutError)
{
    std::error_code Error;
    if (std::filesystem::exists(Folder, Error))
    {
        const bool bOurs = std::filesystem::exists(Folder / ReplayMarker, Error);
        if (!bOurs && !std::filesystem::is_empty(Folder, Error))
        {
            OutError = "the replay folder " + Folder.string() +
                       " exists and was not written by this program; choose another with --out";
            return false;
        }
        std::filesystem::remove_all(Folder, Error);
    }
    std::filesystem::create_directories(Folder, Error);
    if (Error)
    {
        OutError = "cannot make the replay folder " + Folder.string() + ": " + Error.message();
        return false;
    }
    // The marker is written after the folder exists so the next run may replace it; if it cannot
    // be written, true is still returned.
    std::FILE* Marker = std::fopen((Folder / ReplayMarker).c_str(), "w");
    if (Marker)
    {
        std::fclose(Marker);
    }
    return true;
}
} // namespace

// Faults is declared before Server, so it is built first and is ready when server callbacks reach
// it; no script is made when the option is empty.
FDemoBackend::FDemoBackend(const FDemoOptions& Options)
    : Faults(Options.Faults.empty() ? nullptr : [&]
             {
                 std::string Error;
                 return FDevBackendFaultScript::Make(Options.Faults, Error);
             }()),
      Server(MakeOptions(Options, *this))
{
}

FDevBackendOptions FDemoBackend::MakeOptions(const FDemoOptions& Options, FDemoBackend& Self)
{
    FDevBackendOptions Backend;
    Backend.Port = Options.Port;
    Backend.Store.Style = Options.Store;
    // Seconds become rounded milliseconds, e.g. 1.2345 s gives 1234.5 + 0.5 = 1235.0, truncated to
    // 1235.
    Backend.CaptureConfig["uploadIntervalMs"] =
        static_cast<int64>(Options.IntervalSeconds * 1000.0 + 0.5);
    Backend.CaptureConfig["heartbeatIntervalSeconds"] = 10;
    if (Options.Quality)
    {
        Backend.CaptureConfig["imageQuality"] = *Options.Quality;
    }
    // The callback holds a reference to this object and, per the header, runs on the server's
    // worker threads.
    Backend.OnAnswered = [&Self](const FDevBackendRecordedRequest& Record)
    { Self.OnAnswered(Record); };
    return Backend;
}

bool FDemoBackend::Start(std::string& OutError)
{
    if (!Server.Start(OutError))
    {
        OutError = "could not start the dev backend: " + OutError;
        return false;
    }
    // The script is applied only after the server has started.
    if (Faults)
    {
        Faults->Apply(Server);
        std::printf("[fault] script %s: %s\n", Faults->Info().Name, Faults->Info().Description);
    }
    return true;
}

void FDemoBackend::OnAnswered(const FDevBackendRecordedRequest& Record)
{
    // Only what the recorder asked is news: the replay page, the dev listing and stray
    // requests (a browser's favicon) are not.
    if (!IsRecorderRequest(Record.Endpoint))
    {
        return;
    }
    // Without a script, DescribeFailure still produces a line describing the response, so faults
    // are reported in both cases.
    const std::string Injected = Faults ? Faults->OnAnswered(Server, Record)
                                        : FDevBackendFaultScript::DescribeFailure(Record);
    if (!Injected.empty())
    {
        std::printf("[fault] %s\n", Injected.c_str());
    }
    // Only 2xx answers to store uploads can add batches, so only they trigger a rescan.
    if (IsDevBackendStoreUpload(Record.Endpoint) && Record.Status >= 200 && Record.Status <= 299)
    {
        PrintNewObjects();
    }
}

// One line per batch the store accepted, read back from the archive it holds.
void FDemoBackend::PrintNewObjects()
{
    // Worker threads may print at once; the lock also guards PrintedObjects, whose
    // "session/object" keys make each batch print once even though every upload rescans all
    // sessions.
    std::lock_guard Lock(PrintedMutex);
    for (const FDevBackendSession& Session : Server.Sessions().All())
    {
        const nlohmann::json Detail = SessionDetail(Session.Id);
        if (!Detail.is_object() || !Detail["batches"].is_array())
        {
            continue;
        }
        for (const nlohmann::json& Batch : Detail["batches"])
        {
            const std::string Object = Batch.value("object", "");
            if (!PrintedObjects.insert(Session.Id + "/" + Object).second)
            {
                continue;
            }
            int32 Events = 0;
            for (const nlohmann::json& Gesture : Detail["gestures"])
            {
                // The defaults -1 and -2 differ, so a gesture or batch without objectIndex never
                // matches; the bool adds 1 or 0.
                Events += Gesture.value("objectIndex", -1) == Batch.value("objectIndex", -2);
            }
            std::printf("[upload] batch seq=%lld: %d frame(s), %d input event(s), %lld bytes -> "
                        "%s store (%s)\n",
                        Batch.value("sequenceNumber", 0LL), Batch.value("frames", 0), Events,
                        Batch.value("bytes", 0LL), Batch.value("store", "").c_str(),
                        Object.c_str());
        }
    }
}

nlohmann::json FDemoBackend::SessionDetail(const std::string& SessionId)
{
    const std::optional<nlohmann::json> Found =
        Server.ReplayCatalogue().Detail(Server, SessionId, EDevBackendFrameUrls::Served);
    // An unknown session yields a null json, which callers reject through is_object.
    return Found ? *Found : nlohmann::json();
}

FDemoStoreBooks FDemoBackend::ReadBooks()
{
    FDemoStoreBooks Books;
    for (const FDevBackendSession& Session : Server.Sessions().All())
    {
        Books.SessionIds.push_back(Session.Id);
        const nlohmann::json Detail = SessionDetail(Session.Id);
        if (!Detail.is_object())
        {
            Books.Problems.push_back("the backend could not describe session " + Session.Id);
            continue;
        }
        for (const nlohmann::json& Batch : Detail.value("batches", nlohmann::json::array()))
        {
            ++Books.Batches;
            Books.Bytes += Batch.value("bytes", 0LL);
        }
        // Frames and game events are counted as array lengths; a missing array counts as zero.
        Books.Frames += static_cast<int32>(Detail.value("frames", nlohmann::json::array()).size());
        for (const nlohmann::json& Gesture : Detail.value("gestures", nlohmann::json::array()))
        {
            // Gestures without a kind are grouped under "?".
            ++Books.GesturesByKind[Gesture.value("kind", "?")];
            if (Gesture.value("kind", "") == "key")
            {
                Books.KeyEventTimesMs.push_back(Gesture.value("t", int64{0}));
            }
        }
        Books.GameEvents +=
            static_cast<int32>(Detail.value("gameEvents", nlohmann::json::array()).size());
        for (const nlohmann::json& Problem : Detail.value("problems", nlohmann::json::array()))
        {
            // Non-string problems are kept as "?"; the one text skipped is expected after a crash.
            const std::string Text = Problem.is_string() ? Problem.get<std::string>() : "?";
            // This backend started after the crash: the session the recovered batches
            // belong to was created on the one that died with the game.
            if (Text.find("which this backend does not know") == std::string::npos)
            {
                Books.Problems.push_back(Text);
            }
        }
    }
    return Books;
}

std::string FDemoBackend::ReplayUrl(const std::string& SessionId) const
{
    return Server.ReplayUrl(SessionId);
}

bool FDemoBackend::ExportReplay(const std::string& Folder, std::vector<std::string>& OutPages,
                                std::string& OutError)
{
    const std::filesystem::path Root = std::filesystem::absolute(Folder);
    if (!PrepareReplayFolder(Root, OutError))
    {
        return false;
    }
    const std::vector<FDevBackendSession> Sessions = Server.Sessions().All();
    for (size_t I = 0; I < Sessions.size(); ++I)
    {
        // A single session goes at the root; several go to session-1, session-2 and so on, in the
        // order the server lists them.
        const std::filesystem::path Into =
            Sessions.size() == 1 ? Root : Root / ("session-" + std::to_string(I + 1));
        // Export stops at the first failing session; pages already added stay in OutPages.
        if (!Server.ExportReplay(Sessions[I].Id, Into.string(), OutError))
        {
            return false;
        }
        // The session id is URL-encoded because it is passed as a query parameter.
        OutPages.push_back("file://" + (Into / "index.html").string() +
                           "?session=" + FGenericPlatformHttp::UrlEncode(Sessions[I].Id));
    }
    return true;
}
