// Object-store upload credentials: reading them and refreshing them.
#include "QuorvexApiClient.h"

#include "JsonSerializer.h"
#include "QuorvexLog.h"
#include "QuorvexSecretRegistry.h"
#include "StringUtils.h"

namespace
{
// Members of the first of two keys that holds an object; string-like values only.
void ReadStringMap(const FJsonObject& Object, const char* Key, const char* AlternateKey,
                   TCaseInsensitiveOrderedMap<FString>& Out)
{
    // Map stays null unless a lookup succeeds. Key is tried before AlternateKey, so when both hold
    // objects only Key's members are read: "requiredHeaders" wins over "required_headers".
    FJsonObjectPtr Map;
    if (!Object.TryGetObjectField(Key, Map) && !Object.TryGetObjectField(AlternateKey, Map))
    {
        // When neither key holds an object, Out is left as it was rather than cleared.
        return;
    }
    for (const auto& [Name, Value] : Map->Values())
    {
        FString Text;
        // A member whose value pointer is null, or for which TryGetString fails, is skipped, so
        // one odd member does not stop the rest of the map from being read.
        if (Value && Value->TryGetString(Text))
        {
            Out.Add(Name, Text);
        }
    }
}

// Every credential value of C, remembered so that a server repeating one in prose, away
// from the keys the JSON redaction knows, has it redacted from logs and host messages.
void RememberCredentialValues(const FQuorvexUploadCredentials& C)
{
    // The registry is reached through Get(), so every parse of credentials adds to the same
    // registry.
    FQuorvexSecretRegistry& Registry = FQuorvexSecretRegistry::Get();
    // The upload URL goes through AddUrl, while the token and each map value go through Add.
    Registry.AddUrl(C.UploadUrl);
    Registry.Add(C.AuthorizationToken);
    // Only the values of form fields and required headers are remembered, not their names.
    for (const auto* Map : {&C.FormFields, &C.RequiredHeaders})
    {
        for (const auto& [Name, Value] : *Map)
        {
            Registry.Add(Value);
        }
    }
}
} // namespace

// The comparison ignores case, so "gcs", "Gcs" and "GCS" all match.
bool FQuorvexApiClient::IsGcsProvider(const FString& Provider)
{
    return FStringUtils::EqualsIgnoreCase(Provider, "GCS");
}

// A null Object returns false without touching OutCredentials. PerFileHeaders is appended to and
// never cleared, so parsing into an already filled struct adds to its list.
bool FQuorvexApiClient::ParseUploadCredentials(const FJsonObjectPtr& Object,
                                               FQuorvexUploadCredentials& OutCredentials)
{
    if (!Object)
    {
        return false;
    }
    FQuorvexUploadCredentials& C = OutCredentials;
    Object->TryGetStringField("uploadUrl", C.UploadUrl);
    Object->TryGetStringField("authorizationToken", C.AuthorizationToken);
    Object->TryGetStringField("bucketId", C.BucketId);
    Object->TryGetStringField("bucketName", C.BucketName);
    Object->TryGetStringField("keyPrefix", C.KeyPrefix);
    Object->TryGetStringField("objectKeyTemplate", C.ObjectKeyTemplate);
    Object->TryGetStringField("expiresAt", C.ExpiresAt);
    Object->TryGetNumberField("ttlSeconds", C.TtlSeconds);
    Object->TryGetStringField("uploadMethod", C.UploadMethod);
    Object->TryGetStringField("storageProvider", C.StorageProvider);
    // Each map accepts either a camelCase or a snake_case key.
    ReadStringMap(*Object, "requiredHeaders", "required_headers", C.RequiredHeaders);
    ReadStringMap(*Object, "formFields", "form_fields", C.FormFields);
    // PerFile points into Object's own array, so it is read only while Object is held here.
    const FJsonArray* PerFile = nullptr;
    if (Object->TryGetArrayField("perFileHeaders", PerFile))
    {
        for (const FJsonValuePtr& Value : *PerFile)
        {
            FString Text;
            if (Value && Value->TryGetString(Text))
            {
                C.PerFileHeaders.push_back(Text);
            }
        }
    }
    // Values are remembered before the URL check, so a set that is refused for an empty uploadUrl
    // still has its token and header values redacted.
    RememberCredentialValues(C);
    // Usability rests on uploadUrl alone: a missing token, bucket or provider still returns true.
    return !C.UploadUrl.empty();
}

// Each stage of failure gets its own OutError message. When the third stage fails, OutCredentials
// may already hold some parsed fields.
bool FQuorvexApiClient::ParseRefreshedCredentials(const FString& Body,
                                                  FQuorvexUploadCredentials& OutCredentials,
                                                  FString& OutError)
{
    FJsonObjectPtr Root;
    // Root is also checked for null, so a parse that reports success without giving an object is
    // still treated as a failure.
    if (!FJsonSerializer::Deserialize(Body, Root) || !Root)
    {
        OutError = "could not parse response";
        return false;
    }
    FJsonObjectPtr CredentialsObject;
    if (!Root->TryGetObjectField("uploadCredentials", CredentialsObject))
    {
        OutError = "response carried no uploadCredentials";
        return false;
    }
    if (!ParseUploadCredentials(CredentialsObject, OutCredentials))
    {
        OutError = "uploadCredentials had no usable uploadUrl";
        return false;
    }
    return true;
}

void FQuorvexApiClient::RefreshUploadUrlAsync(const FString& SessionId,
                                              FQuorvexUploadUrlRefreshed OnDone)
{
    // An empty endpoint, from an empty session id or base URL, fails at once and synchronously,
    // before any request is made.
    const FString Endpoint = BuildRefreshUploadUrlEndpoint(SessionId);
    if (Endpoint.empty())
    {
        if (OnDone)
        {
            OnDone(false, FQuorvexUploadCredentials());
        }
        return;
    }
    QUORVEX_LOG_DEBUG("QuorvexSDK: RefreshUploadUrl -> POST %s", Endpoint.c_str());
    PostJsonAsync(
        Endpoint, "{}",
        [OnDone = std::move(OnDone)](const FQuorvexHttpResult& Result)
        {
            // Done folds the null check on OnDone into one call, so each path can report and
            // return in a single statement.
            auto Done = [&OnDone](bool bOk, const FQuorvexUploadCredentials& Credentials)
            {
                if (OnDone)
                {
                    OnDone(bOk, Credentials);
                }
            };
            if (!Result.bSuccess)
            {
                QUORVEX_LOG(Warning, "QuorvexSDK: RefreshUploadUrl: HTTP failed status=%d",
                            Result.StatusCode);
                return Done(false, FQuorvexUploadCredentials());
            }
            FQuorvexUploadCredentials Credentials;
            FString Error;
            if (!ParseRefreshedCredentials(Result.ResponseBody, Credentials, Error))
            {
                QUORVEX_LOG(Warning, "QuorvexSDK: RefreshUploadUrl: %s", Error.c_str());
                // The partly parsed Credentials are passed along with false, so a caller must go
                // by bOk and not by the contents.
                return Done(false, Credentials);
            }
            QUORVEX_LOG_DEBUG("QuorvexSDK: Upload credentials refreshed. provider=%s expiresAt=%s",
                              Credentials.StorageProvider.c_str(), Credentials.ExpiresAt.c_str());
            Done(true, Credentials);
        },
        "POST", true);
}
