// Session create, in-game-id update and end.
#include "DevBackendHandlers.h"

#include "DevBackendReplies.h"
#include "DevBackendValidation.h"
#include "Guid.h"
#include "StringUtils.h"

#include <optional>

namespace
{
std::string NextSessionId(const FDevBackendHandlerContext& Context)
{
    // A factory in the options overrides the default id. Its result is used as is, and an empty
    // one is refused below.
    if (Context.Options.SessionIdFactory)
    {
        return Context.Options.SessionIdFactory();
    }
    // Without a factory, the id is "dev-" followed by a lowercase GUID in digits form.
    return "dev-" + FStringUtils::ToLower(FGuid::NewGuid().ToString(EGuidFormats::Digits));
}

std::optional<std::string> OptionalString(const nlohmann::json& Value)
{
    // An empty string counts as absent, the same as a missing field or a non-string value.
    if (Value.is_string() && !Value.get<std::string>().empty())
    {
        return Value.get<std::string>();
    }
    return std::nullopt;
}

nlohmann::json InGameIdJson(const std::optional<std::string>& InGameId)
{
    // An absent id is sent out as JSON null.
    return InGameId ? nlohmann::json(*InGameId) : nlohmann::json(nullptr);
}

FDevBackendReply NotFound(const std::string& Id)
{
    return DevBackendError(404, DevBackendCodes::SessionNotFound, "No session " + Id);
}

FDevBackendReply Expired()
{
    return DevBackendError(401, DevBackendCodes::InvalidSessionToken,
                           DevBackendSessionExpiredMessage);
}
} // namespace

FDevBackendReply HandleSessionCreate(const FDevBackendRequest& Request,
                                     FDevBackendHandlerContext& Context)
{
    nlohmann::json Body;
    FDevBackendReply Reject;
    // The fields read below with get are expected to have passed the validator given here.
    if (!ReadDevBackendJsonBody(Request, Body, Reject, &ValidateSessionCreateBody))
    {
        return Reject;
    }
    const std::string Id = NextSessionId(Context);
    // Create returns nullopt when the id is already taken, and an empty id never reaches the
    // store, so both cases share the 500 below.
    const std::optional<FDevBackendSession> Session =
        Id.empty() ? std::nullopt
                   : Context.Sessions.Create(Id, Context.Options.Store.Style,
                                             Body["isRollover"].get<bool>(), Body,
                                             OptionalString(Body["inGameId"]));
    if (!Session)
    {
        return DevBackendError(500, DevBackendCodes::SessionIdCollision,
                               "Session id \"" + Id + "\" is empty or already taken");
    }
    nlohmann::json Credentials;
    IssueDevBackendSessionCredentials(*Session, Context, Credentials);
    // expiresAt is computed at reply time from SessionTtlSeconds.
    return DevBackendSuccess({
        {"sessionId", Session->Id},
        {"expiresAt", DevBackendIsoTimeIn(Context.Options.SessionTtlSeconds)},
        {"storageProvider", DevBackendStoreProvider(Session->Store)},
        {"captureConfig", Context.Options.CaptureConfig},
        {"uploadCredentials", Credentials},
    });
}

FDevBackendReply HandleSessionUpdate(const FDevBackendRequest& Request,
                                     FDevBackendHandlerContext& Context)
{
    nlohmann::json Body;
    FDevBackendReply Reject;
    if (!ReadDevBackendJsonBody(Request, Body, Reject, &ValidateSessionUpdateBody))
    {
        return Reject;
    }
    const std::string Id = Body["sessionId"].get<std::string>();
    const std::optional<std::string> InGameId = OptionalString(Body["inGameId"]);
    // Only an active session may change. Inactive and ended sessions answer 401 with the
    // expired-session message.
    switch (Context.Sessions.SetInGameId(Id, InGameId))
    {
    case EDevBackendLookup::NotFound:
        return NotFound(Id);
    case EDevBackendLookup::NotActive:
        return Expired();
    case EDevBackendLookup::Ok:
        break;
    }
    return DevBackendSuccess({{"sessionId", Id}, {"inGameId", InGameIdJson(InGameId)}});
}

FDevBackendReply HandleEndSession(const FDevBackendRequest& Request,
                                  FDevBackendHandlerContext& Context)
{
    nlohmann::json Body;
    FDevBackendReply Reject;
    if (!ReadDevBackendJsonBody(Request, Body, Reject, &ValidateEndSessionBody))
    {
        return Reject;
    }
    // The id comes from the path, not from the body.
    const std::string& Id = Request.PathSessionId;
    // recordingSummary is optional and is null when absent. A session that is inactive or already
    // ended can still be ended.
    const EDevBackendLookup Found = Context.Sessions.End(
        Id, Body["reason"].get<std::string>(), Body["totalFramesCaptured"].get<std::int64_t>(),
        Body["totalEventsRecorded"].get<std::int64_t>(), Body["errorDetails"].get<std::string>(),
        Body.value("recordingSummary", nlohmann::json()));
    // Only an unknown id fails; ending twice still answers success with state "ended".
    if (Found == EDevBackendLookup::NotFound)
    {
        return NotFound(Id);
    }
    return DevBackendSuccess({{"sessionId", Id}, {"state", "ended"}});
}
