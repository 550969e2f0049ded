// The backend's session endpoints: create, heartbeat, end, rollover, in-game id and
// game events, and the parsers of their answers.
#include "QuorvexApiClient.h"

#include "JsonSerializer.h"
#include "QuorvexLog.h"
#include "StringUtils.h"
#include "UrlEncoding.h"

#include <algorithm>

namespace
{
// Builds the result for a call that never reached the network, with only Error set. Callers hand
// it to the same callback a real response would use, synchronously.
FQuorvexHttpResult FailedAtOnce(const char* Error)
{
    FQuorvexHttpResult Result;
    Result.Error = Error;
    return Result;
}

// Reads only the keys listed here. Width and height come from a nested "resolution" object and are
// read only when that object is present.
void ReadCaptureConfig(const FJsonObject& Object, FQuorvexCaptureConfig& Config)
{
    Object.TryGetNumberField("uploadIntervalMs", Config.UploadIntervalMs);
    Object.TryGetNumberField("imageQuality", Config.ImageQuality);
    Object.TryGetNumberField("maxStorageSizeMb", Config.MaxStorageSizeMb);
    Object.TryGetBoolField("useMobileDataForUploads", Config.bUseMobileDataForUploads);
    Object.TryGetStringField("captureMode", Config.CaptureMode);
    Object.TryGetNumberField("captureIntervalSeconds", Config.CaptureIntervalSeconds);
    Object.TryGetStringField("imageFormat", Config.ImageFormat);
    Object.TryGetNumberField("minUploadBitsPerSecond", Config.MinUploadBitsPerSecond);
    Object.TryGetNumberField("stopCaptureCpuUsagePercent", Config.StopCaptureCpuUsagePercent);
    Object.TryGetNumberField("heartbeatIntervalSeconds", Config.HeartbeatIntervalSeconds);
    FJsonObjectPtr Resolution;
    if (Object.TryGetObjectField("resolution", Resolution))
    {
        Resolution->TryGetNumberField("width", Config.Resolution.Width);
        Resolution->TryGetNumberField("height", Config.Resolution.Height);
    }
}
} // namespace

// ---- Endpoints ----

FString FQuorvexApiClient::GetBaseUrl() const
{
    // The provider is asked on every call, so a change of host applies to the next request. A
    // missing provider yields an empty base, and so an empty endpoint everywhere.
    FString Base = BaseHostUrlProvider ? BaseHostUrlProvider() : FString();
    // Trailing whitespace is trimmed first and then every trailing slash, so "host/ " and "host//"
    // both become "host". A path appended later then never starts with a double slash.
    Base = FStringUtils::TrimEnd(Base);
    while (!Base.empty() && Base.back() == '/')
    {
        Base.pop_back();
    }
    return Base;
}

FString FQuorvexApiClient::BuildSessionEndpoint() const
{
    const FString Base = GetBaseUrl();
    // An empty base gives an empty endpoint, which each caller treats as an immediate failure.
    return Base.empty() ? FString() : Base + "/api/v4/session";
}

FString FQuorvexApiClient::BuildSendGameEventEndpoint() const
{
    const FString Base = GetBaseUrl();
    return Base.empty() ? FString() : Base + "/api/v4/send_game_event";
}

namespace
{
// Returns empty when either part is empty. The session id is percent-encoded, so an id "a/b"
// becomes "a%2Fb" and stays one path segment, giving Base/api/v4/sessions/a%2Fb/heartbeat for a
// heartbeat.
FString SessionScoped(const FString& Base, const FString& SessionId, const char* Action)
{
    if (Base.empty() || SessionId.empty())
    {
        return FString();
    }
    return FStringUtils::Printf("%s/api/v4/sessions/%s/%s", Base.c_str(),
                                FGenericPlatformHttp::UrlEncode(SessionId).c_str(), Action);
}
} // namespace

FString FQuorvexApiClient::BuildHeartbeatEndpoint(const FString& SessionId) const
{
    return SessionScoped(GetBaseUrl(), SessionId, "heartbeat");
}

FString FQuorvexApiClient::BuildEndSessionEndpoint(const FString& SessionId) const
{
    return SessionScoped(GetBaseUrl(), SessionId, "end");
}

FString FQuorvexApiClient::BuildRefreshUploadUrlEndpoint(const FString& SessionId) const
{
    return SessionScoped(GetBaseUrl(), SessionId, "refresh-upload-url");
}

// Clears the two things RefreshSessionAsync depends on. Until the next CreateSessionAsync, a
// refresh fails at once with nullptr.
void FQuorvexApiClient::ResetSessionState()
{
    LastSessionEndpoint.clear();
    LastConfigPayload.reset();
}

// ---- Calls ----

void FQuorvexApiClient::CreateSessionAsync(const FQuorvexConfigRequest& Request,
                                           FQuorvexHttpComplete OnComplete)
{
    // The payload is cached before the endpoint check, so even a create that fails here leaves a
    // copy. UpdateLastConfigPayloadInGameId edits that copy and a later rollover sends it.
    LastConfigPayload = std::make_shared<FQuorvexConfigRequest>(Request);
    // The cached copy starts as a plain create. RefreshSessionAsync sets the flag to true on this
    // same copy.
    LastConfigPayload->bIsRollover = false;
    const FString Endpoint = BuildSessionEndpoint();
    QUORVEX_LOG_DEBUG("QuorvexSDK: CreateSession -> POST %s", Endpoint.c_str());
    if (Endpoint.empty())
    {
        QUORVEX_LOG(Error, "QuorvexSDK: CreateSession: session endpoint is empty");
        if (OnComplete)
        {
            OnComplete(FailedAtOnce("Session endpoint is empty"));
        }
        return;
    }
    // The endpoint is remembered only once it is known to be non-empty. That is why
    // RefreshSessionAsync can treat an empty LastSessionEndpoint as "no create yet".
    LastSessionEndpoint = Endpoint;
    // Not cancelable: once sent, the backend may create the session whatever the
    // client does, and only its answer tells the caller which session to end.
    PostJsonAsync(Endpoint, ConfigRequestToJson(*LastConfigPayload), std::move(OnComplete), "POST",
                  false);
}

void FQuorvexApiClient::HeartbeatAsync(const FString& SessionId, FQuorvexHttpComplete OnComplete)
{
    const FString Endpoint = BuildHeartbeatEndpoint(SessionId);
    if (Endpoint.empty())
    {
        if (OnComplete)
        {
            OnComplete(FailedAtOnce("Heartbeat endpoint is empty"));
        }
        return;
    }
    QUORVEX_LOG_DEBUG("QuorvexSDK: Heartbeat -> POST %s", Endpoint.c_str());
    // Passing true makes the heartbeat cancelable, unlike create and end, which pass false.
    PostJsonAsync(Endpoint, "{}", std::move(OnComplete), "POST", true);
}

void FQuorvexApiClient::SendEndSessionAsync(const FString& SessionId,
                                            const FQuorvexEndSessionRequest& Request,
                                            FQuorvexHttpComplete OnComplete)
{
    const FString Endpoint = BuildEndSessionEndpoint(SessionId);
    if (Endpoint.empty())
    {
        QUORVEX_LOG(Error, "QuorvexSDK: EndSession: endpoint is empty");
        if (OnComplete)
        {
            OnComplete(FailedAtOnce("End-session endpoint is empty"));
        }
        return;
    }
    QUORVEX_LOG_DEBUG("QuorvexSDK: EndSession -> POST %s", Endpoint.c_str());
    // Passing false makes this request not cancelable, so a session that is being ended still gets
    // the end request sent.
    PostJsonAsync(Endpoint, EndSessionRequestToJson(Request), std::move(OnComplete), "POST", false);
}

void FQuorvexApiClient::SendGameEventAsync(const FQuorvexGameEventRequest& Request,
                                           FQuorvexHttpComplete OnComplete)
{
    const FString Endpoint = BuildSendGameEventEndpoint();
    if (Endpoint.empty())
    {
        QUORVEX_LOG(Error, "QuorvexSDK: SendGameEvent: endpoint is empty");
        if (OnComplete)
        {
            OnComplete(FailedAtOnce("send_game_event endpoint is empty"));
        }
        return;
    }
    QUORVEX_LOG_DEBUG("QuorvexSDK: SendGameEvent -> POST %s", Endpoint.c_str());
    // Passing false, like end: a game event already sent is not cancelable.
    PostJsonAsync(Endpoint, GameEventRequestToJson(Request), std::move(OnComplete), "POST", false);
}

// Replays the last create payload as a rollover. OnDone receives nullptr for any failure: no
// cached state, HTTP failure or an unparsable answer.
void FQuorvexApiClient::RefreshSessionAsync(
    std::function<void(std::shared_ptr<FQuorvexSessionData>)> OnDone)
{
    QUORVEX_LOG_DEBUG("QuorvexSDK: RefreshSession -> POST %s", LastSessionEndpoint.c_str());
    if (LastSessionEndpoint.empty() || !LastConfigPayload)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: RefreshSession: no cached endpoint or config payload available");
        if (OnDone)
        {
            OnDone(nullptr);
        }
        return;
    }
    // The cached payload keeps bIsRollover true for every later refresh, until a new
    // CreateSessionAsync replaces it.
    LastConfigPayload->bIsRollover = true;
    PostJsonAsync(
        LastSessionEndpoint, ConfigRequestToJson(*LastConfigPayload),
        [OnDone = std::move(OnDone)](const FQuorvexHttpResult& Result)
        {
            // Data stays null unless parsing succeeds, so both failure branches end in
            // OnDone(nullptr).
            std::shared_ptr<FQuorvexSessionData> Data;
            if (!Result.bSuccess)
            {
                // Only the transport error is passed through RedactForLog. The parse error below
                // is one of ParseSessionResponse's fixed codes.
                QUORVEX_LOG(Error, "QuorvexSDK: RefreshSession: HTTP failed: %s",
                            RedactForLog(Result.Error).c_str());
            }
            else
            {
                auto Parsed = std::make_shared<FQuorvexSessionData>();
                FString Error;
                if (!ParseSessionResponse(Result.ResponseBody, *Parsed, Error))
                {
                    QUORVEX_LOG(Error, "QuorvexSDK: RefreshSession: %s", Error.c_str());
                }
                else
                {
                    QUORVEX_LOG_DEBUG("QuorvexSDK: Session refreshed. sessionId=%s provider=%s",
                                      Parsed->SessionId.c_str(), Parsed->StorageProvider.c_str());
                    Data = std::move(Parsed);
                }
            }
            if (OnDone)
            {
                OnDone(Data);
            }
        },
        // Not cancelable, like the create it replays: a stop ends what it created.
        "POST", false);
}

// Uses the session endpoint with the PATCH method, passed through PostJsonAsync. An empty InGameId
// is sent as JSON null rather than as "".
void FQuorvexApiClient::UpdateSessionInGameIdAsync(const FString& SessionId,
                                                   const FString& InGameId,
                                                   std::function<void(bool)> OnDone)
{
    const FString Endpoint = BuildSessionEndpoint();
    if (Endpoint.empty())
    {
        if (OnDone)
        {
            OnDone(false);
        }
        return;
    }
    FJsonObject Body;
    Body.SetStringField("sessionId", SessionId);
    Body.SetField("inGameId",
                  InGameId.empty() ? FJsonValue::MakeNull() : FJsonValue::MakeString(InGameId));
    QUORVEX_LOG_DEBUG("QuorvexSDK: UpdateSessionInGameId -> PATCH %s", Endpoint.c_str());
    PostJsonAsync(
        Endpoint, FJsonSerializer::Serialize(Body),
        [OnDone = std::move(OnDone)](const FQuorvexHttpResult& Result)
        {
            // Only a JSON boolean true in "success" counts. A missing field, a string "true" or an
            // unreadable body all give false, even when HTTP succeeded.
            bool bOk = false;
            FJsonObjectPtr Root;
            if (Result.bSuccess && FJsonSerializer::Deserialize(Result.ResponseBody, Root))
            {
                const FJsonValuePtr Success = Root->GetField("success");
                bOk = Success && Success->Type() == EJson::Boolean && Success->AsBool();
            }
            if (OnDone)
            {
                OnDone(bOk);
            }
        },
        "PATCH", true);
}

void FQuorvexApiClient::UpdateLastConfigPayloadInGameId(const FString& InGameId)
{
    // With no cached create payload this does nothing. Otherwise it makes a later rollover send
    // the new id.
    if (LastConfigPayload)
    {
        LastConfigPayload->InGameId = InGameId;
    }
}

// ---- Parsers ----

bool FQuorvexApiClient::IsUsableSessionId(const FString& SessionId)
{
    // The limits are: not empty, at most MaxSessionIdLength bytes, and not exactly "." or "..".
    if (SessionId.empty() || SessionId.size() > MaxSessionIdLength || SessionId == "." ||
        SessionId == "..")
    {
        return false;
    }
    // Percent-encoding leaves "." and ".." as they are, and a client or proxy would
    // resolve them as path steps.
    return std::none_of(SessionId.begin(), SessionId.end(),
                        [](char C)
                        {
                            // The cast keeps bytes of 0x80 and above from going negative, so UTF-8
                            // ids pass. Only 0x00 to 0x1F and 0x7F are refused, so "ab\n" is
                            // rejected.
                            const auto Byte = static_cast<unsigned char>(C);
                            return Byte < 0x20 || Byte == 0x7F;
                        });
}

bool FQuorvexApiClient::ParseSessionResponse(const FString& Body, FQuorvexSessionData& OutData,
                                             FString& OutError)
{
    FJsonObjectPtr Root;
    if (!FJsonSerializer::Deserialize(Body, Root))
    {
        OutError = "session-response-parse-failed";
        return false;
    }
    bool bSuccess = false;
    FJsonObjectPtr Data;
    // The answer counts only if "success" is a boolean true and "data" is an object. Anything else
    // fails with one shared code.
    if (!Root->TryGetBoolField("success", bSuccess) || !bSuccess ||
        !Root->TryGetObjectField("data", Data))
    {
        OutError = "session-response-no-data";
        return false;
    }
    Data->TryGetStringField("sessionId", OutData.SessionId);
    Data->TryGetStringField("expiresAt", OutData.ExpiresAt);
    Data->TryGetStringField("storageProvider", OutData.StorageProvider);
    FJsonObjectPtr Config;
    if (Data->TryGetObjectField("captureConfig", Config))
    {
        ReadCaptureConfig(*Config, OutData.CaptureConfig);
    }
    FJsonObjectPtr Credentials;
    if (Data->TryGetObjectField("uploadCredentials", Credentials))
    {
        // The result is ignored, so a session whose credentials lack an uploadUrl still parses as
        // a success.
        ParseUploadCredentials(Credentials, OutData.UploadCredentials);
    }
    // Credentials without their own provider inherit the session's. A session with
    // "storageProvider": "GCS" and no provider in "uploadCredentials" gets "GCS" in both places.
    if (OutData.UploadCredentials.StorageProvider.empty())
    {
        OutData.UploadCredentials.StorageProvider = OutData.StorageProvider;
    }
    // The id is checked only after every other field is read, so OutData is already filled when
    // this check fails.
    if (OutData.SessionId.empty())
    {
        OutError = "session-response-no-session-id";
        return false;
    }
    if (!IsUsableSessionId(OutData.SessionId))
    {
        // The id goes into every session URL path and many log lines: an absurd one
        // is refused rather than kept.
        OutError = "session-response-unusable-session-id";
        // The refused id is cleared, so a caller that ignores the false result never puts it into
        // a URL.
        OutData.SessionId.clear();
        return false;
    }
    return true;
}

// The return value says whether the session is alive. bOutHttpSuccess separates a failed request
// (false, false) from a served answer that reports the session is not alive (true, false).
bool FQuorvexApiClient::ParseHeartbeatAlive(const FQuorvexHttpResult& Result, bool& bOutHttpSuccess,
                                            FString& OutCode, FString& OutMessage)
{
    bOutHttpSuccess = Result.bSuccess;
    if (!Result.bSuccess)
    {
        return false;
    }
    FJsonObjectPtr Root;
    if (!FJsonSerializer::Deserialize(Result.ResponseBody, Root))
    {
        return true; // an answer we cannot read still proves the session is served
    }
    bool bAlive = false;
    // A missing or non-boolean "success" leaves bAlive false, so a readable answer without that
    // field counts as not alive.
    Root->TryGetBoolField("success", bAlive);
    FJsonObjectPtr Data;
    if (Root->TryGetObjectField("data", Data))
    {
        // Code and message are read only from "data". When "data" is absent, OutCode and
        // OutMessage are left as the caller passed them.
        Data->TryGetStringField("code", OutCode);
        Data->TryGetStringField("message", OutMessage);
    }
    return bAlive;
}
