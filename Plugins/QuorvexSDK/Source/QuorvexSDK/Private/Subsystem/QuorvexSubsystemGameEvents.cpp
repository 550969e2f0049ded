// Custom game events and the host's in-game player id.
#include "QuorvexSubsystem.h"

#include "CoreDelegates.h"
#include "QuorvexApiClient.h"
#include "QuorvexLog.h"
#include "StringUtils.h"

namespace
{
// Returns "<null>" for an empty id so the logs show that no id is set; the returned pointer is
// only valid while Id lives, so it is used only inside the log call it is passed to.
const char* ShownId(const FString& Id)
{
    return Id.empty() ? "<null>" : Id.c_str();
}
} // namespace

// Returns true once the event is queued, not once it is delivered: the backend's answer is only
// logged. It returns false at once in the editor, for a blank name, for oversized data or when
// there is no base host URL.
bool UQuorvexSubsystem::SendGameEvent(const FString& EventName, const FString& EventDataJson)
{
    if (GIsEditor)
    {
        QUORVEX_LOG(Log, "QuorvexSDK: SendGameEvent is not supported in the editor.");
        return false;
    }
    // The name is trimmed only for this check: " level_up " passes and is sent with its spaces,
    // while "   " is refused.
    if (FStringUtils::TrimStartAndEnd(EventName).empty())
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: SendGameEvent requires a non-empty EventName.");
        return false;
    }
    // The limit is on the raw byte length. The JSON is never parsed here, so malformed data of an
    // allowed size is still sent.
    if (EventDataJson.size() > MaxGameEventDataBytes)
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: SendGameEvent refused: eventDataJson of %zu bytes is over %zu. "
                    "eventName=%s",
                    EventDataJson.size(), MaxGameEventDataBytes, EventName.c_str());
        return false;
    }
    QUORVEX_LOG(Log, "QuorvexSDK: send_game_event dispatch requested. eventName=%s",
                EventName.c_str());
    // Checked before queuing so that a missing URL fails the call synchronously, instead of going
    // silent inside the async callback.
    if (ResolveBaseHostUrl().empty())
    {
        QUORVEX_LOG(
            Warning,
            "QuorvexSDK: SendGameEvent skipped because base host URL is not set. eventName=%s",
            EventName.c_str());
        return false;
    }
    // Taken at call time, so the event keeps the moment the game sent it even if attribution
    // resolves much later.
    const int64 Timestamp = NowMs();
    // The lambda holds copies of the name and data plus a weak handle. If the subsystem is gone
    // before attribution resolves, the event is dropped without a log.
    EnsureAttributionResolvedAsync(
        [WeakThis = Lifetime.MakeWeak(this), EventName, EventDataJson, Timestamp]
        {
            UQuorvexSubsystem* Self = WeakThis.Get();
            if (!Self)
            {
                return;
            }
            // The device, app and in-game id fields are read when the callback runs, not at call
            // time as Timestamp is. A SetInGameId or a session rollover in between therefore shows
            // up in this event.
            const FQuorvexConfigRequest Payload = Self->BuildConfigPayload();
            FQuorvexGameEventRequest Request;
            Request.InGameId = Payload.InGameId;
            Request.DeveloperPayload = Payload.DeveloperPayload;
            Request.NetworkType = Payload.NetworkType;
            Request.Device = Payload.Device;
            Request.App = Payload.App;
            Request.Sdk = Payload.Sdk;
            Request.SessionId = Self->GetCurrentSessionId();
            Request.Timestamp = Timestamp;
            Request.EventName = EventName;
            Request.EventDataJson = EventDataJson;
            // The result callback captures only EventName, never the subsystem, so it can still
            // log after teardown.
            Self->ApiClient->SendGameEventAsync(
                Request,
                [EventName](const FQuorvexHttpResult& Result)
                {
                    if (Result.bSuccess)
                    {
                        QUORVEX_LOG(Log, "QuorvexSDK: send_game_event success eventName=%s",
                                    EventName.c_str());
                        return;
                    }
                    QUORVEX_LOG(Warning,
                                "QuorvexSDK: send_game_event failed. eventName=%s error=%s",
                                EventName.c_str(),
                                Result.Error.empty()
                                    ? "<none>"
                                    : FQuorvexApiClient::RedactForLog(Result.Error).c_str());
                });
        });
    return true;
}

// The id is trimmed and compared case-insensitively, so "Player1" after "player1" counts as
// unchanged and is never sent. While capture is not running the id is dropped, not stored for
// later.
void UQuorvexSubsystem::SetInGameId(const FString& InGameIdArg)
{
    const FString Id = FStringUtils::TrimStartAndEnd(InGameIdArg);
    if (FStringUtils::EqualsIgnoreCase(Id, SessionContext.InGameId))
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: SetInGameId called with unchanged inGameId=%s", ShownId(Id));
        return;
    }
    if (!IsCaptureRunning())
    {
        QUORVEX_LOG_DEBUG(
            "QuorvexSDK: SetInGameId called with no active session; ignoring inGameId=%s",
            ShownId(Id));
        return;
    }
    // The local context and the cached config payload change at once, so later requests carry the
    // new id even before the server-side session update succeeds.
    SessionContext.InGameId = Id;
    ApiClient->UpdateLastConfigPayloadInGameId(Id);
    QUORVEX_LOG_DEBUG("QuorvexSDK: Updated inGameId=%s", ShownId(Id));
    // Only the newest id is kept pending. If an update is already out, this id waits, and the
    // completion handler sends it.
    SessionContext.PendingInGameId = Id;
    SessionContext.bInGameIdUpdatePending = true;
    if (GetCurrentSessionId().empty())
    {
        QUORVEX_LOG_DEBUG(
            "QuorvexSDK: Queued inGameId update until sessionId becomes available: %s",
            ShownId(Id));
    }
    // With no session id yet this does nothing, and the id stays pending until a later trigger
    // such as a session adoption.
    TryStartPendingInGameIdUpdate();
}

// At most one update is in flight, guarded by bInGameIdUpdateStarted. The generation is captured
// so that an answer from an ended session cannot touch the current state.
void UQuorvexSubsystem::TryStartPendingInGameIdUpdate()
{
    const FString SessionId = GetCurrentSessionId();
    if (SessionContext.bInGameIdUpdateStarted || !IsCaptureRunning() ||
        !SessionContext.bInGameIdUpdatePending || SessionId.empty())
    {
        return;
    }
    SessionContext.bInGameIdUpdateStarted = true;
    // Copied so the completion can tell whether the pending id changed while the request was out.
    const FString SentId = SessionContext.PendingInGameId;
    ApiClient->UpdateSessionInGameIdAsync(SessionId, SentId,
                                          [WeakThis = Lifetime.MakeWeak(this), SessionId, SentId,
                                           Generation = SessionGeneration.load()](bool bOk)
                                          {
                                              if (UQuorvexSubsystem* Self = WeakThis.Get())
                                              {
                                                  Self->OnInGameIdUpdateComplete(
                                                      bOk, SessionId, SentId, Generation);
                                              }
                                          });
}

// Example: set "A" and its request goes out; set "B", which stays pending because a request is
// already started. When "A" succeeds, bSameId is false, so "B" is sent next. Pending is cleared
// only when the id and the session both still match.
void UQuorvexSubsystem::OnInGameIdUpdateComplete(bool bOk, const FString& SentSessionId,
                                                 const FString& SentId, int32 Generation)
{
    if (!IsCurrentGeneration(Generation))
    {
        // The update belonged to an ended session; the current one keeps its own state.
        return;
    }
    SessionContext.bInGameIdUpdateStarted = false;
    const bool bSameId = SessionContext.bInGameIdUpdatePending &&
                         FStringUtils::EqualsIgnoreCase(SessionContext.PendingInGameId, SentId);
    const bool bSameSession = FStringUtils::EqualsIgnoreCase(GetCurrentSessionId(), SentSessionId);
    if (bOk)
    {
        if (bSameId && bSameSession)
        {
            SessionContext.PendingInGameId.clear();
            SessionContext.bInGameIdUpdatePending = false;
            QUORVEX_LOG_DEBUG("QuorvexSDK: Updated server inGameId for sessionId=%s",
                              SentSessionId.c_str());
            return;
        }
        if (SessionContext.bInGameIdUpdatePending && IsCaptureRunning())
        {
            TryStartPendingInGameIdUpdate();
        }
        return;
    }
    QUORVEX_LOG(Warning, "QuorvexSDK: Failed to update server inGameId for sessionId=%s",
                SentSessionId.c_str());
    // After a failure it retries only when a different id or session is now pending. The same id
    // failing for the same session stays pending without an immediate resend, so a request that
    // keeps failing is not resent in a loop.
    if (!SessionContext.bInGameIdUpdatePending || !IsCaptureRunning() || (bSameId && bSameSession))
    {
        return;
    }
    TryStartPendingInGameIdUpdate();
}
