/*
 * Keeps every dev backend session in memory, keyed by id, with a list of ids in creation order
 * that All uses. Each store method except the two Locked helpers takes Mutex for its whole body
 * and returns copies, counts or status codes. The Locked helpers return pointers into the map and
 * expect the lock to be held. A session starts Active and may become Inactive through MarkInactive
 * or Ended through End. Heartbeat, SetInGameId and StoreCredentials act only on Active sessions
 * and otherwise report NotFound or NotActive, while End and CountGameEvent accept any state.
 */
#include "DevBackendSessionStore.h"

#include "DateTime.h"

namespace
{
// The result is truncated to whole milliseconds: 1,234,567 µs gives 1234.
std::int64_t NowMs()
{
    return FDateTime::UtcNow().ToUnixMicroseconds() / 1000;
}
} // namespace

const char* DevBackendSessionStateName(EDevBackendSessionState State)
{
    switch (State)
    {
    case EDevBackendSessionState::Active:
        return "active";
    case EDevBackendSessionState::Inactive:
        return "inactive";
    case EDevBackendSessionState::Ended:
        return "ended";
    }
    // Returned for a value outside the three listed states.
    return "?";
}

std::optional<FDevBackendSession>
FDevBackendSessionStore::Create(const std::string& Id, EDevBackendStore Store, bool bRollover,
                                const nlohmann::json& CreateRequest,
                                const std::optional<std::string>& InGameId)
{
    // The session is built before the lock is taken, so the lock covers only the map and the list.
    FDevBackendSession Session;
    Session.Id = Id;
    Session.Store = Store;
    Session.bRollover = bRollover;
    Session.CreateRequest = CreateRequest;
    Session.InGameId = InGameId;
    Session.CreatedAtMs = NowMs();
    std::lock_guard Lock(Mutex);
    // A duplicate id leaves the existing session untouched and is not added to CreationOrder
    // again.
    if (!Sessions.emplace(Id, Session).second)
    {
        return std::nullopt;
    }
    CreationOrder.push_back(Id);
    // Returns a copy, so later changes in the store do not show in it.
    return Session;
}

std::optional<FDevBackendSession> FDevBackendSessionStore::Find(const std::string& Id) const
{
    std::lock_guard Lock(Mutex);
    const auto It = Sessions.find(Id);
    if (It == Sessions.end())
    {
        return std::nullopt;
    }
    return It->second;
}

std::vector<FDevBackendSession> FDevBackendSessionStore::All() const
{
    std::lock_guard Lock(Mutex);
    std::vector<FDevBackendSession> Result;
    Result.reserve(CreationOrder.size());
    for (const std::string& Id : CreationOrder)
    {
        // No method shown here erases a session, so each id in CreationOrder is still in the map
        // and at does not throw.
        Result.push_back(Sessions.at(Id));
    }
    return Result;
}

std::size_t FDevBackendSessionStore::Count() const
{
    std::lock_guard Lock(Mutex);
    return Sessions.size();
}

bool FDevBackendSessionStore::MarkInactive(const std::string& Id)
{
    std::lock_guard Lock(Mutex);
    FDevBackendSession* Session = FindLocked(Id);
    // Only Active moves to Inactive. Missing, already inactive and ended sessions give false.
    if (!Session || Session->State != EDevBackendSessionState::Active)
    {
        return false;
    }
    Session->State = EDevBackendSessionState::Inactive;
    return true;
}

EDevBackendLookup FDevBackendSessionStore::FindActiveLocked(const std::string& Id,
                                                            FDevBackendSession*& OutSession)
{
    // OutSession is set even for NotActive, but the callers here use it only when the result is
    // Ok.
    OutSession = FindLocked(Id);
    if (!OutSession)
    {
        return EDevBackendLookup::NotFound;
    }
    return OutSession->State == EDevBackendSessionState::Active ? EDevBackendLookup::Ok
                                                                : EDevBackendLookup::NotActive;
}

EDevBackendLookup FDevBackendSessionStore::Heartbeat(const std::string& Id)
{
    std::lock_guard Lock(Mutex);
    FDevBackendSession* Session = nullptr;
    if (const EDevBackendLookup Found = FindActiveLocked(Id, Session);
        Found != EDevBackendLookup::Ok)
    {
        return Found;
    }
    ++Session->Heartbeats;
    return EDevBackendLookup::Ok;
}

EDevBackendLookup FDevBackendSessionStore::End(const std::string& Id, const std::string& Reason,
                                               std::int64_t FramesCaptured,
                                               std::int64_t EventsRecorded,
                                               const std::string& ErrorDetails,
                                               const nlohmann::json& RecordingSummary)
{
    std::lock_guard Lock(Mutex);
    FDevBackendSession* Session = FindLocked(Id);
    if (!Session)
    {
        return EDevBackendLookup::NotFound;
    }
    // Ending twice keeps the first end's reason, counts and time, and still reports Ok.
    if (Session->State == EDevBackendSessionState::Ended)
    {
        return EDevBackendLookup::Ok;
    }
    Session->State = EDevBackendSessionState::Ended;
    Session->EndReason = Reason;
    Session->TotalFramesCaptured = FramesCaptured;
    Session->TotalEventsRecorded = EventsRecorded;
    Session->ErrorDetails = ErrorDetails;
    Session->RecordingSummary = RecordingSummary;
    Session->EndedAtMs = NowMs();
    return EDevBackendLookup::Ok;
}

EDevBackendLookup FDevBackendSessionStore::SetInGameId(const std::string& Id,
                                                       const std::optional<std::string>& InGameId)
{
    std::lock_guard Lock(Mutex);
    FDevBackendSession* Session = nullptr;
    if (const EDevBackendLookup Found = FindActiveLocked(Id, Session);
        Found != EDevBackendLookup::Ok)
    {
        return Found;
    }
    Session->InGameId = InGameId;
    return EDevBackendLookup::Ok;
}

EDevBackendLookup FDevBackendSessionStore::StoreCredentials(const std::string& Id,
                                                            const std::string& Token,
                                                            const nlohmann::json& Credentials)
{
    std::lock_guard Lock(Mutex);
    FDevBackendSession* Session = nullptr;
    if (const EDevBackendLookup Found = FindActiveLocked(Id, Session);
        Found != EDevBackendLookup::Ok)
    {
        return Found;
    }
    Session->UploadToken = Token;
    Session->UploadCredentials = Credentials;
    // Counts every issue that reaches an active session.
    ++Session->CredentialsIssued;
    return EDevBackendLookup::Ok;
}

bool FDevBackendSessionStore::CountGameEvent(const std::string& Id)
{
    std::lock_guard Lock(Mutex);
    // Counted in any state, unlike heartbeats and updates.
    FDevBackendSession* Session = FindLocked(Id);
    if (!Session)
    {
        return false;
    }
    ++Session->GameEvents;
    return true;
}

// The caller must hold Mutex, and the pointer is good only while it does.
FDevBackendSession* FDevBackendSessionStore::FindLocked(const std::string& Id)
{
    const auto It = Sessions.find(Id);
    return It == Sessions.end() ? nullptr : &It->second;
}
