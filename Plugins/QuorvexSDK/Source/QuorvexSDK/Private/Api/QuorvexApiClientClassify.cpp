// What a failed result means for its caller, and keeping secrets out of the log.
#include "QuorvexApiClient.h"

#include "JsonSerializer.h"
#include "QuorvexRedaction.h"
#include "StringUtils.h"

FString FQuorvexApiClient::RedactForLog(const FString& Text)
{
    return QuorvexRedaction::RedactBounded(Text);
}

namespace
{
// Backends that answer a session they no longer know say so in their error body.
bool SaysSessionIsOver(const FString& Body)
{
    return FStringUtils::ContainsIgnoreCase(Body, "Session has expired") ||
           FStringUtils::ContainsIgnoreCase(Body, "\"code\":\"InvalidSessionToken\"") ||
           FStringUtils::ContainsIgnoreCase(Body, "\"code\":\"SessionNotFound\"");
}

bool SaysCredentialsAreStale(const FString& Body)
{
    for (const char* Marker :
         {"SignatureDoesNotMatch", "ExpiredToken", "expired", "auth_token_limit"})
    {
        if (FStringUtils::ContainsIgnoreCase(Body, Marker))
        {
            return true;
        }
    }
    return false;
}
} // namespace

bool FQuorvexApiClient::IsInactiveSessionResponse(const FQuorvexHttpResult& Result)
{
    if (Result.bSuccess)
    {
        return false;
    }
    if (Result.StatusCode == 400 || Result.StatusCode == 401)
    {
        return true;
    }
    // A store's own 404 (an XML error) is not such an answer.
    return SaysSessionIsOver(Result.ResponseBody);
}

EQuorvexUploadFailureKind FQuorvexApiClient::ClassifyUploadFailure(const FQuorvexHttpResult& Result)
{
    using EKind = EQuorvexUploadFailureKind;
    const int32 Status = Result.StatusCode;
    if (Result.bSuccess || Status == 0)
    {
        return EKind::Other;
    }
    // A busy store asks for patience, not for new credentials or a new session.
    if (Status == 503 || Status == 429)
    {
        return EKind::Busy;
    }
    // A store refuses stale credentials in its own words, whatever they are: a refusal
    // of authorization first gets fresh credentials; only a refusal of those is final.
    if (Status == 401 || Status == 403 ||
        (Status == 400 && SaysCredentialsAreStale(Result.ResponseBody)))
    {
        return EKind::CredentialsRejected;
    }
    if (SaysSessionIsOver(Result.ResponseBody))
    {
        return EKind::SessionInactive;
    }
    if (Status == 400)
    {
        return EKind::UnexplainedRejection;
    }
    // A gateway that could not reach the store says nothing about this object.
    if (Status == 502 || Status == 504 || Status < 400)
    {
        return EKind::Other;
    }
    return EKind::RequestRejected;
}

bool FQuorvexApiClient::IsTerminalSessionCreateResponse(const FQuorvexHttpResult& Result,
                                                        FString& OutCode, FString& OutMessage)
{
    if (Result.bSuccess)
    {
        return false;
    }
    FJsonObjectPtr Root;
    if (FJsonSerializer::Deserialize(Result.ResponseBody, Root))
    {
        FJsonObjectPtr Detail;
        if (Root->TryGetObjectField("detail", Detail) || Root->TryGetObjectField("data", Detail))
        {
            Detail->TryGetStringField("code", OutCode);
            Detail->TryGetStringField("message", OutMessage);
        }
    }
    return FStringUtils::EqualsIgnoreCase(OutCode, "PlatformNotAllowed") ||
           Result.StatusCode == 422;
}
