// The B2-style store: a POST to the upload URL that was issued with a token, the
// object's name and SHA-1 in headers, the raw bytes as the body. Everything in the
// headers is checked before the body is read, as the service does.
#include "DevBackendStoreReplies.h"
#include "DevBackendStores.h"
#include "StringUtils.h"
#include "UrlEncoding.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace
{
FDevBackendReply BadRequest(std::string_view Message)
{
    return DevBackendB2Error(400, "bad_request", Message);
}

// B2's decoding of X-Bz-File-Name: %XX escapes and '+' for a space; false on a
// malformed escape.
bool DecodeFileName(std::string_view Encoded, std::string& Out)
{
    // Out is appended to, not cleared, so the caller must pass it empty.
    for (std::size_t I = 0; I < Encoded.size(); ++I)
    {
        if (Encoded[I] == '+')
        {
            Out += ' ';
        }
        else if (Encoded[I] != '%')
        {
            Out += Encoded[I];
        }
        else if (I + 2 < Encoded.size() &&
                 FGenericPlatformHttp::HexDigitValue(Encoded[I + 1]) >= 0 &&
                 FGenericPlatformHttp::HexDigitValue(Encoded[I + 2]) >= 0)
        {
            Out += static_cast<char>(FGenericPlatformHttp::HexDigitValue(Encoded[I + 1]) * 16 +
                                     FGenericPlatformHttp::HexDigitValue(Encoded[I + 2]));
            I += 2;
        }
        else
        {
            return false;
        }
    }
    return true;
}

// The service's rules for file names, then those every store of the dev backend keeps;
// empty when Name is valid, else why not.
std::string FileNameProblem(const std::string& Name)
{
    // The length limit counts bytes of the decoded name, not characters.
    if (Name.empty() || Name.size() > DevBackendMaxObjectNameBytes)
    {
        return "File names must be 1 to 1024 bytes of UTF-8";
    }
    if (!DevBackendIsValidUtf8(Name))
    {
        return "File names must be valid UTF-8";
    }
    for (const char C : Name)
    {
        // The cast keeps bytes of multi-byte UTF-8 characters, 0x80 and up, from being taken as
        // control characters.
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7f)
        {
            return "File names must not contain control characters";
        }
    }
    // For example, "a/b" passes, while "/a", "a/" and "a//b" are refused.
    if (Name.front() == '/' || Name.back() == '/' || Name.find("//") != std::string::npos)
    {
        return "File names must not start or end with '/' or contain '//'";
    }
    return DevBackendObjectNameProblem(Name);
}

bool IsSha1Hex(const std::string& Text)
{
    // Exactly 40 hex digits, the length of a SHA-1 written in hex.
    if (Text.size() != 40)
    {
        return false;
    }
    for (const char C : Text)
    {
        if (FGenericPlatformHttp::HexDigitValue(C) < 0)
        {
            return false;
        }
    }
    return true;
}

// The token and the headers; nullopt when the upload may go ahead.
std::optional<FDevBackendReply> CheckHeaders(const FDevBackendRequest& Request,
                                             const FDevBackendStoreContext& Context,
                                             FDevBackendIssuedRecord& OutIssue,
                                             std::string& OutName)
{
    const std::string Token = FindDevBackendHeader(Request.Headers, "Authorization");
    const std::optional<FDevBackendIssuedRecord> Issue = Context.Credentials.Find(Token);
    // The token must have been issued for B2 and for this exact upload path, so it cannot be used
    // on another URL. Every such mismatch gets the same 401.
    if (Token.empty() || !Issue || Issue->Store != EDevBackendStore::B2 ||
        Issue->UploadPath != DevBackendRawPath(Request))
    {
        return DevBackendB2Error(401, "bad_auth_token", "Invalid authorization token");
    }
    // A token is refused from the exact microsecond it expires.
    if (DevBackendNowMicros() >= Issue->ExpiresAtUnixMicros)
    {
        return DevBackendB2Error(401, "expired_auth_token", "Authorization token has expired");
    }
    // OutIssue is filled only after the token passes. A later refusal leaves it set, but the
    // caller does not use it.
    OutIssue = *Issue;
    const std::string Encoded = FindDevBackendHeader(Request.Headers, "X-Bz-File-Name");
    if (Encoded.empty())
    {
        return BadRequest("Missing header: X-Bz-File-Name");
    }
    if (!DecodeFileName(Encoded, OutName))
    {
        return BadRequest("Bad character in percent-encoded string");
    }
    if (const std::string Problem = FileNameProblem(OutName); !Problem.empty())
    {
        return BadRequest(Problem);
    }
    if (FindDevBackendHeader(Request.Headers, "Content-Type").empty())
    {
        return BadRequest("Missing header: Content-Type");
    }
    // A request without Content-Length is refused before any byte of its body is read.
    if (!DevBackendHasContentLength(Request))
    {
        return BadRequest("Missing header: Content-Length");
    }
    const std::string Sha1 = FindDevBackendHeader(Request.Headers, "X-Bz-Content-Sha1");
    if (Sha1.empty())
    {
        return BadRequest("Missing header: X-Bz-Content-Sha1");
    }
    // The literal do_not_verify skips the hash check, both here and after the body is read.
    if (Sha1 != "do_not_verify" && !IsSha1Hex(Sha1))
    {
        return BadRequest("X-Bz-Content-Sha1 is not a valid SHA1");
    }
    return std::nullopt;
}

nlohmann::json FileInfo(const FDevBackendRequest& Request)
{
    nlohmann::json Info = nlohmann::json::object();
    for (const auto& [Name, Value] : Request.Headers)
    {
        if (FStringUtils::StartsWithIgnoreCase(Name, "X-Bz-Info-"))
        {
            // 10 is the length of "X-Bz-Info-", so X-Bz-Info-Src_Last_Modified_Millis is stored as
            // src_last_modified_millis, with its value bounded to 256. Header names that differ
            // only in case land on one key, and the later one overwrites the earlier.
            Info[FStringUtils::ToLower(Name.substr(10))] = DevBackendBoundedText(Value, 256);
        }
    }
    return Info;
}

FDevBackendReply Accepted(const FDevBackendRequest& Request, const FDevBackendObject& Object,
                          const FDevBackendStoreContext& Context)
{
    FDevBackendReply Reply;
    // fileId combines the bucket id with the first 24 characters of the MD5. The replace handler
    // turns invalid UTF-8 in a name or info value into U+FFFD instead of letting dump throw.
    Reply.Body =
        nlohmann::json{
            {"accountId", "quorvexdev"},
            {"action", "upload"},
            {"bucketId", Context.Options.BucketId},
            {"contentLength", Object.Size},
            {"contentMd5", Object.Md5},
            {"contentSha1", Object.Sha1},
            {"contentType", Object.ContentType},
            {"fileId", "4_z" + Context.Options.BucketId + "_f" + Object.Md5.substr(0, 24)},
            {"fileInfo", FileInfo(Request)},
            {"fileName", Object.Name},
            {"uploadTimestamp", DevBackendNowMicros() / 1000},
        }
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Reply;
}
} // namespace

FDevBackendReply HandleB2Upload(const FDevBackendRequest& Request, FDevBackendStoreContext& Context)
{
    FDevBackendIssuedRecord Issue;
    std::string Name;
    if (std::optional<FDevBackendReply> Refused = CheckHeaders(Request, Context, Issue, Name))
    {
        return *Refused;
    }
    // The size limit is given to the upload, but whether the body passed it is checked only after
    // the whole body is read.
    std::unique_ptr<FDevBackendUpload> Upload =
        Context.Objects.BeginUpload(DevBackendMaxObjectBytes);
    if (!DevBackendReceiveInto(Request, *Upload))
    {
        FDevBackendReply Gone;
        Gone.bDrop = true; // the client went away part way; nobody reads an answer
        return Gone;
    }
    // Finish's result is judged after the hash and size checks, so a hash mismatch or an oversize
    // body answers 400 even when storing also failed.
    const bool bStored = Upload->Finish();
    const std::string Sha1 = FindDevBackendHeader(Request.Headers, "X-Bz-Content-Sha1");
    // The hashes are compared ignoring case, so a header written in upper-case hex still matches.
    if (Sha1 != "do_not_verify" && !FStringUtils::EqualsIgnoreCase(Sha1, Upload->Sha1()))
    {
        return BadRequest("Sha1 did not match data received");
    }
    if (Upload->ExceededLimit())
    {
        return BadRequest("File is larger than this store accepts");
    }
    FDevBackendObject Object;
    // The object is committed under the session the token was issued to, not under anything taken
    // from the path.
    if (!bStored ||
        !Context.Objects.Commit(*Upload, Issue.SessionId, Name, EDevBackendStore::B2,
                                FindDevBackendHeader(Request.Headers, "Content-Type"), Object))
    {
        return DevBackendB2Error(500, "internal_error", "The file could not be stored");
    }
    return Accepted(Request, Object, Context);
}
