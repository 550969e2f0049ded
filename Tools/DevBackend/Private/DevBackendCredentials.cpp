/*
 * Builds the upload credentials handed to a new session, in one of three styles: a form POST with
 * a signed policy, a B2-style upload with a random token, or a PUT to a signed URL.
 * IssueDevBackendCredentials picks the upload base and the expiry, packs them with the options,
 * secret and session id into a context, and calls the issuer for the chosen style. Each issuer
 * fills the client JSON, the token and the upload path. Signatures are the lowercase hex
 * HMAC-SHA256 of a text under the secret.
 */
#include "DevBackendCredentials.h"

#include "DateTime.h"
#include "Guid.h"
#include "Hashing.h"
#include "StringUtils.h"
#include "UrlEncoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace
{
// Carries one issue's inputs to the style issuers. The reference members point at the caller's
// options, secret and session id, so a context must not outlive the IssueDevBackendCredentials
// call that builds it.
struct FIssueContext
{
    const FDevBackendStoreOptions& Options;
    std::string UploadBase; // no trailing "/"
    const std::string& Secret;
    const std::string& SessionId;
    FDateTime Now;
    FDateTime Expiry;
};

// A fresh random GUID in lowercase hex digits. It makes B2 tokens, B2 upload paths and per-object
// PUT names differ on each issue.
std::string LowerHexGuid()
{
    return FStringUtils::ToLower(FGuid::NewGuid().ToString(EGuidFormats::Digits));
}

// "20250102T030405Z", the date form of the x-goog-date field.
std::string CompactUtc(const FDateTime& Time)
{
    return FStringUtils::Printf("%04d%02d%02dT%02d%02d%02dZ", Time.GetYear(), Time.GetMonth(),
                                Time.GetDay(), Time.GetHour(), Time.GetMinute(), Time.GetSecond());
}

// The fields all three styles share. ttlSeconds always reports Options.TtlSeconds, while expiresAt
// follows ExpiresInSeconds whenever that is set.
nlohmann::json CommonFields(const FIssueContext& C)
{
    return {
        {"storageProvider", DevBackendStoreProvider(C.Options.Style)},
        {"bucketName", C.Options.BucketName},
        {"bucketId", C.Options.BucketId},
        {"expiresAt", C.Expiry.ToIso8601()},
        {"ttlSeconds", C.Options.TtlSeconds},
    };
}

FDevBackendIssuedCredentials IssueGcs(const FIssueContext& C)
{
    const std::string Date = CompactUtc(C.Now);
    // The credential scope takes the first eight characters of Date, which are its YYYYMMDD part.
    const std::string Credential =
        "quorvex-dev-backend/" + Date.substr(0, 8) + "/auto/storage/goog4_request";
    // The policy restricts keys to the "sessions/<id>/" prefix and bodies to 1..MaxUploadBytes
    // bytes of application/zip. It also repeats the algorithm, credential and date fields the form
    // must send. The base64 of its JSON text is what gets signed.
    const nlohmann::json Policy = {
        {"expiration", C.Expiry.ToIso8601()},
        {"conditions", nlohmann::json::array({
                           {{"bucket", C.Options.BucketName}},
                           {"starts-with", "$key", "sessions/" + C.SessionId + "/"},
                           {{"success_action_status", "201"}},
                           {{"Content-Type", "application/zip"}},
                           {"content-length-range", 1, C.Options.MaxUploadBytes},
                           {{"x-goog-algorithm", "GOOG4-HMAC-SHA256"}},
                           {{"x-goog-credential", Credential}},
                           {{"x-goog-date", Date}},
                       })},
    };
    const std::string PolicyBase64 = FBase64::Encode(Policy.dump());
    FDevBackendIssuedCredentials Issued;
    // The token is the hex HMAC of the base64 policy, and the same value is sent as
    // x-goog-signature.
    Issued.Token = DevBackendSign(C.Secret, PolicyBase64);
    Issued.Json = CommonFields(C);
    Issued.UploadPath = DevBackendStorePaths::Gcs(C.Options.BucketName);
    Issued.Json["uploadUrl"] = C.UploadBase + Issued.UploadPath;
    Issued.Json["uploadMethod"] = "POST";
    // keyPrefix keeps the literal "{sessionId}" placeholder, while the policy above already names
    // the real session id.
    Issued.Json["keyPrefix"] = "sessions/{sessionId}";
    Issued.Json["formFields"] = {
        {"policy", PolicyBase64},
        {"x-goog-algorithm", "GOOG4-HMAC-SHA256"},
        {"x-goog-credential", Credential},
        {"x-goog-date", Date},
        {"x-goog-signature", Issued.Token},
        {"success_action_status", "201"},
        {"Content-Type", "application/zip"},
    };
    return Issued;
}

// Nothing is signed for B2. The token is "4_dev" followed by one random GUID, and the upload path
// carries a second GUID, so each issue gets its own token and URL.
FDevBackendIssuedCredentials IssueB2(const FIssueContext& C)
{
    FDevBackendIssuedCredentials Issued;
    Issued.Token = "4_dev" + LowerHexGuid();
    Issued.Json = CommonFields(C);
    Issued.UploadPath = DevBackendStorePaths::B2(C.Options.BucketId, LowerHexGuid());
    Issued.Json["uploadUrl"] = C.UploadBase + Issued.UploadPath;
    Issued.Json["authorizationToken"] = Issued.Token;
    Issued.Json["uploadMethod"] = "POST";
    Issued.Json["keyPrefix"] = "sessions/{sessionId}";
    // The values in braces are left as placeholders in the JSON. perFileHeaders lists further
    // header names without values.
    Issued.Json["requiredHeaders"] = {
        {"Authorization", "{authorizationToken}"},
        {"X-Bz-Info-src_last_modified_millis", "{timestampMs}"},
    };
    Issued.Json["perFileHeaders"] = {"X-Bz-File-Name", "X-Bz-Content-Sha1"};
    return Issued;
}

// A container-style URL: the signature covers the session's path prefix, and the client
// puts each batch's object name in place of the placeholder, so every batch becomes
// an object of its own instead of overwriting the one before.
FDevBackendIssuedCredentials IssueSignedPut(const FIssueContext& C)
{
    // With bucket "b" and session "s", Prefix is "/upload/put/b/s/". When bSignedPutPerObject is
    // set, the signed path is Prefix plus "batch-<guid>.zip". Otherwise only Prefix is signed, and
    // SignedUrlPlaceholder is appended to the URL after signing, outside the signed text.
    const std::string Prefix =
        DevBackendStorePaths::SignedPut(C.Options.BucketName, C.SessionId) + "/";
    // Per object: the URL names one object, and its signature covers that path alone,
    // as the presigned PUT of the common object stores does.
    const std::string Signed =
        C.Options.bSignedPutPerObject ? Prefix + "batch-" + LowerHexGuid() + ".zip" : Prefix;
    // Whole Unix seconds of the expiry. The same text goes into the string to sign and into the
    // URL's expires parameter.
    const std::string Expires = std::to_string(C.Expiry.ToUnixTimestamp());
    FDevBackendIssuedCredentials Issued;
    Issued.Token = DevBackendSign(
        C.Secret, DevBackendSignedPutStringToSign("PUT", Signed, Expires,
                                                  {{"content-type", "application/zip"}}));
    // UploadPath is Prefix in both modes, even when the URL names a single object.
    Issued.UploadPath = Prefix;
    Issued.Json = CommonFields(C);
    Issued.Json["uploadUrl"] =
        C.UploadBase + Signed +
        (C.Options.bSignedPutPerObject ? std::string() : C.Options.SignedUrlPlaceholder) +
        "?expires=" + Expires + "&signedHeaders=" + DevBackendSignedPutHeaders +
        "&signature=" + Issued.Token;
    Issued.Json["uploadMethod"] = "PUT";
    Issued.Json["objectKeyTemplate"] =
        "sessions/{sessionId}/{sessionId}_{sequenceNumberPadded}.zip";
    Issued.Json["requiredHeaders"] = {{"Content-Type", "application/zip"}};
    return Issued;
}
} // namespace

namespace DevBackendStorePaths
{
std::string Gcs(const std::string& BucketName)
{
    return "/upload/gcs/" + FGenericPlatformHttp::UrlEncode(BucketName);
}

std::string B2(const std::string& BucketId, const std::string& UploadId)
{
    return "/b2api/v2/b2_upload_file/" + FGenericPlatformHttp::UrlEncode(BucketId) + "/" +
           FGenericPlatformHttp::UrlEncode(UploadId);
}

std::string SignedPut(const std::string& BucketName, const std::string& SessionId)
{
    return "/upload/put/" + FGenericPlatformHttp::UrlEncode(BucketName) + "/" +
           FGenericPlatformHttp::UrlEncode(SessionId);
}
} // namespace DevBackendStorePaths

// Lines up the verb, the path and the expiry, then one "name:value" line per signed header, in the
// given order. Each header name is lowercased and its value kept as given. ("PUT", "/p/", "60",
// {{"Content-Type", "application/zip"}}) gives "PUT\n/p/\n60\ncontent-type:application/zip\n".
std::string DevBackendSignedPutStringToSign(
    const std::string& Verb, const std::string& PathPrefix, const std::string& Expires,
    const std::vector<std::pair<std::string, std::string>>& SignedHeaders)
{
    std::string Text = Verb + "\n" + PathPrefix + "\n" + Expires + "\n";
    for (const auto& [Name, Value] : SignedHeaders)
    {
        Text += FStringUtils::ToLower(Name) + ":" + Value + "\n";
    }
    return Text;
}

const char* DevBackendStoreProvider(EDevBackendStore Store)
{
    switch (Store)
    {
    case EDevBackendStore::Gcs:
        return "GCS";
    case EDevBackendStore::B2:
        return "B2";
    case EDevBackendStore::SignedPut:
        return "SIGNED_URL";
    }
    // Reached only by values outside the three enumerators.
    return "GCS";
}

// HMAC-SHA256 yields 32 bytes, printed as 64 lowercase hex characters. The secret's bytes are the
// key.
std::string DevBackendSign(const std::string& Secret, const std::string& Text)
{
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int DigestLength = 0;
    HMAC(EVP_sha256(), Secret.data(), static_cast<int>(Secret.size()),
         reinterpret_cast<const unsigned char*>(Text.data()), Text.size(), Digest, &DigestLength);
    std::string Hex;
    for (unsigned int I = 0; I < DigestLength; ++I)
    {
        Hex += FStringUtils::Printf("%02x", Digest[I]);
    }
    return Hex;
}

FDevBackendIssuedCredentials IssueDevBackendCredentials(const FDevBackendStoreOptions& Options,
                                                        const std::string& ServerBaseUrl,
                                                        const std::string& Secret,
                                                        const std::string& SessionId)
{
    // A non-empty UploadBaseUrl overrides the server's own base. Trailing slashes are then
    // stripped, so the style paths, which each begin with "/", join without "//".
    std::string UploadBase = Options.UploadBaseUrl.empty() ? ServerBaseUrl : Options.UploadBaseUrl;
    while (!UploadBase.empty() && UploadBase.back() == '/')
    {
        UploadBase.pop_back();
    }
    const FDateTime Now = FDateTime::UtcNow();
    // Uses ExpiresInSeconds when it is 0 or more, otherwise TtlSeconds. With TtlSeconds 900 and
    // ExpiresInSeconds -1, the expiry is Now plus 900 × 1000000 = 900000000 microseconds.
    // ExpiresInSeconds 0 gives credentials that expire as they are issued.
    const long long Lifetime =
        Options.ExpiresInSeconds >= 0 ? Options.ExpiresInSeconds : Options.TtlSeconds;
    const FDateTime Expiry =
        FDateTime::FromUnixMicroseconds(Now.ToUnixMicroseconds() + Lifetime * 1000000LL);
    const FIssueContext Context{Options, UploadBase, Secret, SessionId, Now, Expiry};
    FDevBackendIssuedCredentials Issued;
    // Each enumerator has its own case and there is no default. ExpiresAtUnixMicros is set after
    // the switch, for every style, from the same Expiry used in expiresAt.
    switch (Options.Style)
    {
    case EDevBackendStore::B2:
        Issued = IssueB2(Context);
        break;
    case EDevBackendStore::SignedPut:
        Issued = IssueSignedPut(Context);
        break;
    case EDevBackendStore::Gcs:
        Issued = IssueGcs(Context);
        break;
    }
    Issued.ExpiresAtUnixMicros = Expiry.ToUnixMicroseconds();
    return Issued;
}
