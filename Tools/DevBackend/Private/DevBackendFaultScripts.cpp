/*
 * Defines the named fault scripts that make the dev backend misbehave in set ways. Each script
 * pairs an FDevBackendFaultScriptInfo (name and description) with a subclass. Make builds a script
 * from its name. Apply changes the server, either by scripting answers on the store upload
 * endpoints or by changing the store options. OnAnswered takes each answered request's record and
 * returns a note, empty when there is nothing to say. The base OnAnswered reports dropped
 * connections and non-2xx statuses, and subclasses override it for events of their own.
 */
#include "DevBackendFaultScripts.h"

#include "DevBackendServer.h"

#include <atomic>
#include <chrono>

namespace
{
using namespace std::chrono_literals;

// Every store-scripting fault below applies to the upload endpoint of all three styles, so it
// takes effect whichever --store the backend runs with.
constexpr EDevBackendStore AllStores[] = {EDevBackendStore::Gcs, EDevBackendStore::B2,
                                          EDevBackendStore::SignedPut};

const FDevBackendFaultScriptInfo FlakyStoreInfo{
    "flaky-store", "the object store fails about one upload in three (503, a reset mid-body, "
                   "a dropped connection, 429) and accepts the rest"};
const FDevBackendFaultScriptInfo StoreOutageInfo{
    "store-outage", "the object store answers its first nine uploads with 503 (unavailable), "
                    "so the first batches wait on disk and go out once it is back"};
const FDevBackendFaultScriptInfo ExpiringCredentialsInfo{
    "expiring-credentials", "upload credentials live 6 seconds, so most batches need fresh "
                            "ones and some reach the store after theirs expired"};
const FDevBackendFaultScriptInfo SlowNetworkInfo{
    "slow-network",
    "the object store reads uploads at 40 KB/s, below the SDK's slow-network threshold",
    "three slow uploads in a row stop capture, and what was not sent is dropped"};
const FDevBackendFaultScriptInfo SessionEndedInfo{
    "session-ended", "after the second accepted batch the backend ends the session, and the "
                     "next upload is refused because the session is gone"};

// A store that fails in a fixed, repeating pattern, so every run shows the same faults.
class FFlakyStore : public FDevBackendFaultScript
{
public:
    FFlakyStore() : FDevBackendFaultScript(FlakyStoreInfo) {}

    void Apply(FDevBackendServer& Server) override
    {
        const FDevBackendAnswer Ok = FDevBackendAnswer::Handle();
        // One round holds nine answers: five Ok, plus a 503, ResetMidBody(16384), a Drop and a 429
        // placed between them.
        const std::vector<FDevBackendAnswer> Round = {
            Ok,
            FDevBackendAnswer::Respond(503, "Service Unavailable", "text/plain"),
            Ok,
            FDevBackendAnswer::ResetMidBody(16 * 1024),
            Ok,
            Ok,
            FDevBackendAnswer::Drop(),
            Ok,
            FDevBackendAnswer::Respond(429, "Slow Down", "text/plain"),
        };
        std::vector<FDevBackendAnswer> Answers;
        // A hundred rounds make a list of 900 answers, and the whole list is given to each store
        // endpoint.
        for (int Rounds = 0; Rounds < 100; ++Rounds)
        {
            Answers.insert(Answers.end(), Round.begin(), Round.end());
        }
        for (EDevBackendStore Store : AllStores)
        {
            Server.Script(DevBackendStoreEndpoint(Store), Answers);
        }
    }
};

// An outage long enough to outlast the SDK's own retries of a batch, then a store that
// works again: what a game sees when its players' network or the store is down a while.
class FStoreOutage : public FDevBackendFaultScript
{
public:
    FStoreOutage() : FDevBackendFaultScript(StoreOutageInfo) {}

    void Apply(FDevBackendServer& Server) override
    {
        // Nine 503 answers for each store endpoint, handed over once in Apply.
        const std::vector<FDevBackendAnswer> Answers(
            9, FDevBackendAnswer::Respond(503, "Service Unavailable", "text/plain"));
        for (EDevBackendStore Store : AllStores)
        {
            Server.Script(DevBackendStoreEndpoint(Store), Answers);
        }
    }
};

class FExpiringCredentials : public FDevBackendFaultScript
{
public:
    FExpiringCredentials() : FDevBackendFaultScript(ExpiringCredentialsInfo) {}

    void Apply(FDevBackendServer& Server) override
    {
        // Works on a copy of the current store options and hands it back with TtlSeconds set to 6.
        // IssueDevBackendCredentials uses TtlSeconds only while ExpiresInSeconds is negative.
        FDevBackendStoreOptions Store = Server.StoreOptions();
        Store.TtlSeconds = 6;
        Server.SetStoreOptions(Store);
    }

    // The faults here are quiet when the client copes, so say when it had to.
    std::string OnAnswered(FDevBackendServer& Server,
                           const FDevBackendRecordedRequest& Record) override
    {
        // Only a successful refresh gets this note. Every other request falls back to the base
        // description.
        if (Record.Endpoint == EDevBackendEndpoint::RefreshUploadUrl && Record.Status == 200)
        {
            return "the client fetched fresh upload credentials (they live 6 s)";
        }
        return FDevBackendFaultScript::OnAnswered(Server, Record);
    }
};

class FSlowNetwork : public FDevBackendFaultScript
{
public:
    FSlowNetwork() : FDevBackendFaultScript(SlowNetworkInfo) {}

    void Apply(FDevBackendServer& Server) override
    {
        for (EDevBackendStore Store : AllStores)
        {
            // A single Drip answer given through ScriptAlways, not a list of answers through
            // Script.
            Server.ScriptAlways(DevBackendStoreEndpoint(Store), FDevBackendAnswer::Drip(40 * 1024));
        }
    }
};

class FSessionEnded : public FDevBackendFaultScript
{
public:
    FSessionEnded() : FDevBackendFaultScript(SessionEndedInfo) {}

    // Apply does nothing here; the session is ended from OnAnswered.
    void Apply(FDevBackendServer&) override {}

    std::string OnAnswered(FDevBackendServer& Server,
                           const FDevBackendRecordedRequest& Record) override
    {
        // Any request other than a store upload with a 2xx status gets the base description.
        if (!IsDevBackendStoreUpload(Record.Endpoint) || Record.Status < 200 || Record.Status > 299)
        {
            return FDevBackendFaultScript::OnAnswered(Server, Record);
        }
        const std::vector<FDevBackendSession> Sessions = Server.Sessions().All();
        // Looks only at the last session in Sessions().All() and needs at least two objects stored
        // for it. bEnded.exchange is evaluated last, so the flag is taken only once the other
        // conditions hold. Only the first upload to pass them ends a session. Before that, and
        // after it, accepted uploads get an empty note.
        if (Sessions.empty() || Server.Objects(Sessions.back().Id).size() < 2 ||
            bEnded.exchange(true))
        {
            return {};
        }
        const FDevBackendSession& Session = Sessions.back();
        // Marks the session inactive, then scripts a single 404 SessionNotFound answer on that
        // session's store endpoint.
        Server.Sessions().MarkInactive(Session.Id);
        Server.Script(DevBackendStoreEndpoint(Session.Store),
                      {FDevBackendAnswer::Error(404, "SessionNotFound", "no such session")});
        return "the backend ended session " + Session.Id + "; the next upload will be refused";
    }

private:
    // Turns true when the session is ended, so one script instance ends at most one session.
    std::atomic<bool> bEnded{false};
};
} // namespace

// Built on the first call. This order is also the order in which Make's error message lists the
// known names.
const std::vector<FDevBackendFaultScriptInfo>& FDevBackendFaultScript::All()
{
    static const std::vector<FDevBackendFaultScriptInfo> Scripts = {
        FlakyStoreInfo, StoreOutageInfo, ExpiringCredentialsInfo, SlowNetworkInfo,
        SessionEndedInfo};
    return Scripts;
}

// Compares Name exactly with each info's name. An unknown name returns null and sets an error
// quoting at most 64 characters of it, then every known name, e.g. "unknown fault script 'x';
// known: flaky-store store-outage ...".
std::unique_ptr<FDevBackendFaultScript> FDevBackendFaultScript::Make(std::string_view Name,
                                                                     std::string& OutError)
{
    if (Name == FlakyStoreInfo.Name)
    {
        return std::make_unique<FFlakyStore>();
    }
    if (Name == StoreOutageInfo.Name)
    {
        return std::make_unique<FStoreOutage>();
    }
    if (Name == ExpiringCredentialsInfo.Name)
    {
        return std::make_unique<FExpiringCredentials>();
    }
    if (Name == SlowNetworkInfo.Name)
    {
        return std::make_unique<FSlowNetwork>();
    }
    if (Name == SessionEndedInfo.Name)
    {
        return std::make_unique<FSessionEnded>();
    }
    OutError = "unknown fault script '" + std::string(Name.substr(0, 64)) + "'; known:";
    for (const FDevBackendFaultScriptInfo& Script : All())
    {
        OutError += std::string(" ") + Script.Name;
    }
    return nullptr;
}

std::string FDevBackendFaultScript::OnAnswered(FDevBackendServer&,
                                               const FDevBackendRecordedRequest& Record)
{
    return DescribeFailure(Record);
}

// A dropped connection is reported whatever its status. A status from 200 to 299 gives an empty
// note. Any other status, such as 503, gives "<endpoint name> answered 503".
std::string FDevBackendFaultScript::DescribeFailure(const FDevBackendRecordedRequest& Record)
{
    const std::string Endpoint = DevBackendEndpointName(Record.Endpoint);
    if (Record.bDropped)
    {
        return Endpoint + " dropped the connection";
    }
    if (Record.Status >= 200 && Record.Status <= 299)
    {
        return {};
    }
    return Endpoint + " answered " + std::to_string(Record.Status);
}
