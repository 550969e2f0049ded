// The server core: start and stop, and the path of every request through the log,
// the scripts and the handlers.
#include "DevBackendServer.h"

#include "DevBackendConnectionFaults.h"
#include "DevBackendCredentialBook.h"
#include "DevBackendHandlers.h"
#include "DevBackendHttpHost.h"
#include "DevBackendRedaction.h"
#include "DevBackendReplay.h"
#include "DevBackendReplayRoutes.h"
#include "DevBackendReplies.h"
#include "DevBackendRouter.h"
#include "DevBackendScriptBook.h"
#include "DevBackendStores.h"
#include "Guid.h"
#include "StringUtils.h"

#include <utility>

namespace
{
// Made once in the constructor, so the value survives Stop and Start. It is handed to the handler
// and store contexts on every request.
std::string MakeSecret()
{
    return FStringUtils::ToLower(FGuid::NewGuid().ToString(EGuidFormats::Digits) +
                                 FGuid::NewGuid().ToString(EGuidFormats::Digits));
}

std::string MakeBaseUrl(const std::string& Host, int Port)
{
    const bool bIpv6 = Host.find(':') != std::string::npos;
    return "http://" + (bIpv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

// What echoes the decoded path, not the raw target.
FDevBackendReply UnknownRoute(const FDevBackendRequest& Request, bool bPathKnown)
{
    const std::string What = Request.Method + " " + Request.Path;
    if (bPathKnown)
    {
        return DevBackendError(405, DevBackendCodes::MethodNotAllowed,
                               "Method not allowed: " + What);
    }
    return DevBackendError(404, DevBackendCodes::NotFound, "No route for " + What);
}
} // namespace

// A new object is built on each call, so callers may change it freely.
nlohmann::json FDevBackendOptions::DefaultCaptureConfig()
{
    return {
        {"uploadIntervalMs", 60000},
        {"imageQuality", 75},
        {"maxStorageSizeMb", 100},
        {"useMobileDataForUploads", false},
        {"captureMode", "screenshot"},
        {"captureIntervalSeconds", 1.0},
        {"imageFormat", "jpeg"},
        {"minUploadBitsPerSecond", 1000000},
        {"stopCaptureCpuUsagePercent", 80},
        {"heartbeatIntervalSeconds", 30},
        {"resolution", {{"width", 0}, {"height", 0}}},
    };
}

// CredentialBook and Replay are built once here; neither Start nor Stop rebuilds them.
FDevBackendServer::FDevBackendServer(FDevBackendOptions InOptions)
    : Scripts(std::make_unique<FDevBackendScriptBook>()),
      CredentialBook(std::make_unique<FDevBackendCredentialBook>()),
      ObjectStore(InOptions.DataFolder), Replay(std::make_unique<FDevBackendReplayCatalogue>()),
      Secret(MakeSecret()), Options(std::move(InOptions))
{
}

FDevBackendServer::~FDevBackendServer()
{
    // The host's workers call Dispatch through this, so the host must be stopped and joined before
    // any member is destroyed.
    Stop();
}

bool FDevBackendServer::Start(std::string& OutError)
{
    // Host is what marks a running server. A second Start is refused without touching the running
    // host.
    if (Host)
    {
        OutError = "the dev backend is already running at " + BaseUrl();
        return false;
    }
    std::string HostName;
    int RequestedPort = 0;
    int Workers = 0;
    {
        // The options are copied under the lock because the setters may run on other threads at
        // any time.
        std::lock_guard Lock(OptionsMutex);
        HostName = Options.Host;
        RequestedPort = Options.Port;
        Workers = Options.WorkerThreads;
    }
    // The object store is opened before the host exists, so no request can arrive for a store that
    // failed to open.
    if (!ObjectStore.Open(OutError))
    {
        return false;
    }
    // Reopened before the host exists, so the script book is ready for the first request; Stop
    // shuts it down.
    Scripts->Reopen();
    // The second callback lets the host learn from method and target alone, before Dispatch runs,
    // whether a request is a store upload. It routes the target the same way Dispatch will.
    Host = std::make_unique<FDevBackendHttpHost>(
        [this](const FDevBackendRequest& Request) { return Dispatch(Request); },
        [](const std::string& Method, const std::string& Target)
        { return IsDevBackendStoreUpload(RouteDevBackendRequest(Method, Target).Endpoint); },
        Workers);
    int Bound = 0;
    if (!Host->Start(HostName, RequestedPort, Bound, OutError))
    {
        // Dropping the half-made host keeps Host null, so Stop stays a no-op and Start may be
        // tried again.
        Host.reset();
        return false;
    }
    {
        std::lock_guard Lock(OptionsMutex);
        // Built from Bound, the port the host reports, which need not equal RequestedPort.
        Base = MakeBaseUrl(HostName, Bound);
    }
    BoundPort = Bound;
    bRunning = true;
    return true;
}

void FDevBackendServer::Stop()
{
    if (!Host)
    {
        return;
    }
    // Held and delayed requests are dropped first, so that no worker is left waiting
    // for a release that will never come and the host can join its workers.
    Scripts->Shutdown();
    Host->Stop();
    Host.reset();
    bRunning = false;
    BoundPort = 0;
    std::lock_guard Lock(OptionsMutex);
    // Cleared last, so BaseUrl returns an empty string once the server is down.
    Base.clear();
}

std::string FDevBackendServer::BaseUrl() const
{
    std::lock_guard Lock(OptionsMutex);
    return Base;
}

void FDevBackendServer::Script(EDevBackendEndpoint Endpoint, std::vector<FDevBackendAnswer> Answers)
{
    Scripts->Queue(Endpoint, std::move(Answers));
}

void FDevBackendServer::ScriptAlways(EDevBackendEndpoint Endpoint, FDevBackendAnswer Answer)
{
    Scripts->SetStanding(Endpoint, std::move(Answer));
}

void FDevBackendServer::ClearScripts()
{
    Scripts->Clear();
}

void FDevBackendServer::ReleaseStalled()
{
    Scripts->ReleaseStalled();
}

int FDevBackendServer::StalledCount() const
{
    return Scripts->StalledCount();
}

bool FDevBackendServer::WaitForStalled(int Count, std::chrono::milliseconds Timeout)
{
    return Scripts->WaitForStalled(Count, Timeout);
}

void FDevBackendServer::SetStore(EDevBackendStore Style)
{
    std::lock_guard Lock(OptionsMutex);
    Options.Store.Style = Style;
}

FDevBackendStoreOptions FDevBackendServer::StoreOptions() const
{
    std::lock_guard Lock(OptionsMutex);
    return Options.Store;
}

void FDevBackendServer::SetStoreOptions(const FDevBackendStoreOptions& Store)
{
    std::lock_guard Lock(OptionsMutex);
    Options.Store = Store;
}

void FDevBackendServer::SetCaptureConfig(const nlohmann::json& CaptureConfig)
{
    std::lock_guard Lock(OptionsMutex);
    Options.CaptureConfig = CaptureConfig;
}

void FDevBackendServer::SetDeadSessionHeartbeatStatus(int Status)
{
    std::lock_guard Lock(OptionsMutex);
    Options.DeadSessionHeartbeatStatus = Status;
}

FDevBackendReply FDevBackendServer::Dispatch(const FDevBackendRequest& Incoming)
{
    // Incoming is copied so the decoded path and the path session id can be set without changing
    // the host's request.
    const FDevBackendRoute Route = RouteDevBackendRequest(Incoming.Method, Incoming.Target);
    FDevBackendRequest Request = Incoming;
    Request.Path = Route.DecodedPath;
    Request.PathSessionId = Route.PathSessionId;
    // The redacted request is logged before any scripted wait, so a held request already shows in
    // the log. Index ties the later Complete to this entry.
    const std::size_t Index = Log.Append(RedactDevBackendRequest(Request), Route.Endpoint);

    FDevBackendReply Reply;
    // One scripted answer is taken per request, even for unknown routes, so scripts can act on
    // paths that have no handler.
    const FDevBackendAnswer Answer = Scripts->Take(Route.Endpoint);
    if (Answer.bWithholdContinue && Request.Connection)
    {
        Request.Connection->WithholdContinue();
    }
    // A dropped reply still completes its log entry and still reaches the observer below.
    if (!Scripts->Wait(Answer))
    {
        Reply.bDrop = true; // the server is stopping
    }
    else if (Route.Endpoint == EDevBackendEndpoint::Unknown &&
             Answer.Action == EDevBackendAction::Handle)
    {
        Reply = UnknownRoute(Request, Route.bPathKnown);
    }
    else
    {
        Reply = Act(Answer, Route.Endpoint, Request);
    }
    // Only the logged copy is redacted; the client gets the reply unchanged.
    FDevBackendReply Logged = Reply;
    Logged.Body = RedactDevBackendAnswerBody(Reply.Body);
    Log.Complete(Index, Logged);

    std::function<void(const FDevBackendRecordedRequest&)> Observer;
    {
        std::lock_guard Lock(OptionsMutex);
        // The observer is copied under the lock and called after the lock is released, so it may
        // call the server's setters, which take the same lock.
        Observer = Options.OnAnswered;
    }
    if (Observer)
    {
        // The observer sees the completed record as the log holds it, with redacted bodies. It is
        // skipped when Log.At has no entry at Index.
        if (const std::optional<FDevBackendRecordedRequest> Record = Log.At(Index))
        {
            Observer(*Record);
        }
    }
    return Reply;
}

FDevBackendReply FDevBackendServer::Act(const FDevBackendAnswer& Answer,
                                        EDevBackendEndpoint Endpoint,
                                        const FDevBackendRequest& Request)
{
    FDevBackendReply Reply;
    switch (Answer.Action)
    {
    case EDevBackendAction::Handle:
        // Dripping needs both a connection and a positive rate; otherwise the handler reads at
        // full speed.
        if (Answer.DripBytesPerSecond > 0 && Request.Connection)
        {
            // Drip wraps the real connection only for this call and is destroyed when Handle
            // returns. Its pauses go through Scripts->Pause.
            FDevBackendDripConnection Drip(*Request.Connection, Answer.DripBytesPerSecond,
                                           [this](std::chrono::microseconds Duration)
                                           { return Scripts->Pause(Duration); });
            FDevBackendRequest Dripped = Request;
            Dripped.Connection = &Drip;
            return Handle(Endpoint, Dripped);
        }
        return Handle(Endpoint, Request);
    case EDevBackendAction::Respond:
        Reply.Status = Answer.Status;
        Reply.Body = Answer.Body;
        Reply.ContentType = Answer.ContentType;
        Reply.Headers = Answer.Headers;
        return Reply;
    case EDevBackendAction::Drop:
        Reply.bDrop = true;
        return Reply;
    // The connection is cut after ResetAfterBytes of the body. With no connection to cut, the
    // request is dropped instead.
    case EDevBackendAction::Reset:
        if (Request.Connection)
        {
            return DevBackendResetMidBody(*Request.Connection, Answer.ResetAfterBytes);
        }
        Reply.bDrop = true;
        return Reply;
    }
    return Reply;
}

FDevBackendReply FDevBackendServer::Handle(EDevBackendEndpoint Endpoint,
                                           const FDevBackendRequest& Request)
{
    // Options and Base are copied under the lock. Each handler then sees one consistent set even
    // if a setter runs meanwhile, and no handler holds the lock.
    FDevBackendOptions Snapshot;
    std::string SnapshotBase;
    {
        std::lock_guard Lock(OptionsMutex);
        Snapshot = Options;
        SnapshotBase = Base;
    }
    // Context holds references to Snapshot and SnapshotBase, which live only for this call.
    FDevBackendHandlerContext Context{SessionStore, *CredentialBook, Snapshot, SnapshotBase,
                                      Secret};
    switch (Endpoint)
    {
    case EDevBackendEndpoint::SessionCreate:
        return HandleSessionCreate(Request, Context);
    case EDevBackendEndpoint::SessionUpdate:
        return HandleSessionUpdate(Request, Context);
    case EDevBackendEndpoint::Heartbeat:
        return HandleHeartbeat(Request, Context);
    case EDevBackendEndpoint::EndSession:
        return HandleEndSession(Request, Context);
    case EDevBackendEndpoint::RefreshUploadUrl:
        return HandleRefreshUploadUrl(Request, Context);
    case EDevBackendEndpoint::GameEvent:
        return HandleGameEvent(Request, Context);
    case EDevBackendEndpoint::StoreGcs:
    case EDevBackendEndpoint::StoreB2:
    case EDevBackendEndpoint::StoreSignedPut:
    case EDevBackendEndpoint::ObjectList:
    case EDevBackendEndpoint::ObjectDownload:
        return HandleStore(Endpoint, Request, Snapshot);
    case EDevBackendEndpoint::ReplayAsset:
    case EDevBackendEndpoint::ReplaySessionList:
    case EDevBackendEndpoint::ReplaySessionDetail:
    case EDevBackendEndpoint::ReplayFrame:
        return HandleReplayRequest(Endpoint, Request, *this, *Replay);
    case EDevBackendEndpoint::Unknown:
        break;
    }
    // Answers 404 for Unknown and for any value the switch does not list.
    return UnknownRoute(Request, false);
}

FDevBackendReply FDevBackendServer::HandleStore(EDevBackendEndpoint Endpoint,
                                                const FDevBackendRequest& Request,
                                                const FDevBackendOptions& Snapshot)
{
    // Store handlers get the store options from the same snapshot, plus the object store and
    // credential book that every request shares.
    FDevBackendStoreContext Context{ObjectStore, *CredentialBook, Snapshot.Store, Secret};
    switch (Endpoint)
    {
    case EDevBackendEndpoint::StoreGcs:
        return HandleGcsUpload(Request, Context);
    case EDevBackendEndpoint::StoreB2:
        return HandleB2Upload(Request, Context);
    case EDevBackendEndpoint::StoreSignedPut:
        return HandleSignedPutUpload(Request, Context);
    case EDevBackendEndpoint::ObjectList:
        return HandleObjectList(Request, Context);
    case EDevBackendEndpoint::ObjectDownload:
        return HandleObjectDownload(Request, Context);
    default:
        break;
    }
    // Handle sends only the five store endpoints here, so this 404 is reached only if another
    // caller passes a different one.
    return UnknownRoute(Request, false);
}

std::vector<FDevBackendObject> FDevBackendServer::Objects(const std::string& SessionId) const
{
    return ObjectStore.Objects(SessionId);
}

std::vector<FDevBackendObject> FDevBackendServer::AllObjects() const
{
    return ObjectStore.AllObjects();
}
