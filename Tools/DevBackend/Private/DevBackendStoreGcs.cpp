// The form-upload store: a multipart POST whose fields carry a base64 policy document
// and its signature. Checked in the order the service does: the form, the signature,
// the policy's expiry, then every condition (each form field must be named by one).
#include "DateTime.h"
#include "DevBackendMultipart.h"
#include "DevBackendStoreReplies.h"
#include "DevBackendStores.h"
#include "Hashing.h"
#include "StringUtils.h"
#include "UrlEncoding.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>

namespace
{
// Non-file form fields, the bucket from the URL and the file's byte count. Signature, policy and
// reply code all read fields through Field, so they share one lookup rule.
struct FGcsForm
{
    // The non-file parts in the order the multipart reader gave them. Duplicates are kept, but
    // Field returns only the first match.
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Bucket; // from the URL
    // The size the upload reports once the body is read; content-length-range conditions compare
    // against it.
    std::int64_t Size = 0;

    // The field's value (names compared ignoring case); nullopt when absent.
    std::optional<std::string> Field(std::string_view Name) const
    {
        // A non-empty URL bucket wins over any "bucket" form field, so a bucket condition is
        // checked against the URL.
        if (FStringUtils::EqualsIgnoreCase(Name, "bucket") && !Bucket.empty())
        {
            return Bucket;
        }
        for (const auto& [Key, Value] : Fields)
        {
            if (FStringUtils::EqualsIgnoreCase(Key, Name))
            {
                return Value;
            }
        }
        return std::nullopt;
    }
};

FDevBackendReply Invalid(std::string_view Message)
{
    return DevBackendXmlError(400, "InvalidArgument", Message);
}

FDevBackendReply PolicyFailed(const nlohmann::json& Condition)
{
    // Dumps the condition compactly, replacing invalid UTF-8 instead of throwing, and bounds it to
    // 300 characters.
    return DevBackendXmlError(
        403, "AccessDenied",
        "Invalid according to Policy: Policy Condition failed: " +
            DevBackendBoundedText(
                Condition.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 300));
}

// One condition; nullopt when it holds. Adds the field it names to Covered.
std::optional<FDevBackendReply> CheckCondition(const nlohmann::json& Condition,
                                               const FGcsForm& Form, std::set<std::string>& Covered)
{
    // Op stays empty for a condition of any other shape, which the check below turns into
    // InvalidPolicyDocument.
    std::string Op;
    std::string Name;
    std::string Expected;
    // An object with one string member, e.g. {"acl": "private"}, is an exact match on field acl.
    if (Condition.is_object() && Condition.size() == 1 && Condition.begin()->is_string())
    {
        Op = "eq";
        Name = Condition.begin().key();
        Expected = Condition.begin()->get<std::string>();
    }
    else if (Condition.is_array() && Condition.size() == 3 &&
             Condition[0] == "content-length-range" && Condition[1].is_number_integer() &&
             Condition[2].is_number_integer())
    {
        // Both bounds are inclusive and the maximum is checked first. With
        // ["content-length-range", 10, 100], a 150-byte file gets EntityTooLarge and a 5-byte file
        // gets EntityTooSmall.
        if (Form.Size > Condition[2].get<std::int64_t>())
        {
            return DevBackendXmlError(400, "EntityTooLarge",
                                      "Your proposed upload exceeds the maximum allowed size.");
        }
        if (Form.Size < Condition[1].get<std::int64_t>())
        {
            return DevBackendXmlError(400, "EntityTooSmall",
                                      "Your proposed upload is smaller than the minimum allowed "
                                      "size.");
        }
        // A size range names no field, so it adds nothing to Covered.
        return std::nullopt;
    }
    else if (Condition.is_array() && Condition.size() == 3 && Condition[0].is_string() &&
             Condition[1].is_string() && Condition[2].is_string() &&
             Condition[1].get<std::string>().rfind('$', 0) == 0)
    {
        // The operator is lowercased, so "EQ" works. "$key" loses its '$', so ["starts-with",
        // "$key", "up/"] checks that key begins with "up/".
        Op = FStringUtils::ToLower(Condition[0].get<std::string>());
        Name = Condition[1].get<std::string>().substr(1);
        Expected = Condition[2].get<std::string>();
    }
    if (Op != "eq" && Op != "starts-with")
    {
        return DevBackendXmlError(400, "InvalidPolicyDocument",
                                  "The policy document holds a condition it cannot understand.");
    }
    // The field is marked covered even if the check below fails. It is lowercased to match the
    // extra-field check in CheckPolicy.
    Covered.insert(FStringUtils::ToLower(Name));
    // An absent field reads as empty, so ["eq", "$x", ""] and any starts-with "" hold without the
    // field.
    const std::string Actual = Form.Field(Name).value_or("");
    const bool bHolds =
        Op == "eq" ? Actual == Expected : Actual.compare(0, Expected.size(), Expected) == 0;
    if (!bHolds)
    {
        return PolicyFailed(Condition);
    }
    return std::nullopt;
}

// The policy, its signature, the file part and any "x-ignore-" field need no condition; names are
// compared lowercased.
bool IsExempt(const std::string& Name)
{
    const std::string Lower = FStringUtils::ToLower(Name);
    return Lower == "policy" || Lower == "x-goog-signature" || Lower == "file" ||
           Lower.rfind("x-ignore-", 0) == 0;
}

// Checks the policy's shape, then its expiry, then each condition in array order, stopping at the
// first failure. Last, it refuses any non-exempt field that no condition named.
std::optional<FDevBackendReply> CheckPolicy(const nlohmann::json& Policy, const FGcsForm& Form)
{
    FDateTime Expiration;
    // A policy that failed to parse arrives as a discarded value, which is not an object and so
    // lands here.
    if (!Policy.is_object() || !Policy["expiration"].is_string() ||
        !FDateTime::ParseIso8601(Policy["expiration"].get<std::string>().c_str(), Expiration) ||
        !Policy["conditions"].is_array())
    {
        return DevBackendXmlError(400, "InvalidPolicyDocument",
                                  "The policy document is not valid JSON with an expiration and "
                                  "conditions.");
    }
    // At exactly the expiration instant the policy is already refused.
    if (DevBackendNowMicros() >= Expiration.ToUnixMicroseconds())
    {
        return DevBackendXmlError(403, "AccessDenied",
                                  "Invalid according to Policy: Policy expired.");
    }
    std::set<std::string> Covered;
    for (const nlohmann::json& Condition : Policy["conditions"])
    {
        if (std::optional<FDevBackendReply> Failed = CheckCondition(Condition, Form, Covered))
        {
            return Failed;
        }
    }
    // This runs only after every condition held, so a failed condition is reported before any
    // extra field.
    for (const auto& [Name, Value] : Form.Fields)
    {
        if (!IsExempt(Name) && !Covered.count(FStringUtils::ToLower(Name)))
        {
            return DevBackendXmlError(403, "AccessDenied",
                                      "Invalid according to Policy: Extra input fields: " +
                                          DevBackendBoundedText(Name, 100));
        }
    }
    return std::nullopt;
}

// The form's signature and policy, checked before any condition.
std::optional<FDevBackendReply> CheckSignature(const FGcsForm& Form,
                                               const FDevBackendStoreContext& Context,
                                               nlohmann::json& OutPolicy,
                                               FDevBackendIssuedRecord& OutIssue)
{
    const std::optional<std::string> Policy = Form.Field("policy");
    const std::optional<std::string> Signature = Form.Field("x-goog-signature");
    if (!Policy || !Signature)
    {
        return DevBackendXmlError(403, "AccessDenied",
                                  "The form carries no policy and x-goog-signature.");
    }
    // The signature is also the key of an issued record, which supplies the session the object is
    // stored under.
    std::optional<FDevBackendIssuedRecord> Issue = Context.Credentials.Find(*Signature);
    // The signature must equal DevBackendSign over the base64 policy text as sent, and must name a
    // record issued for Gcs. Any failure gives the same error.
    if (!DevBackendSecretsEqual(DevBackendSign(Context.Secret, *Policy), *Signature) || !Issue ||
        Issue->Store != EDevBackendStore::Gcs)
    {
        return DevBackendXmlError(403, "SignatureDoesNotMatch",
                                  "The request signature we calculated does not match the "
                                  "signature you provided. Check your key and signing method.");
    }
    std::vector<uint8> Decoded;
    if (!FBase64::Decode(*Policy, Decoded))
    {
        return DevBackendXmlError(400, "InvalidPolicyDocument", "The policy is not base64.");
    }
    // Bad JSON becomes a discarded value here, without an exception, and CheckPolicy refuses it.
    OutPolicy = nlohmann::json::parse(Decoded.begin(), Decoded.end(), nullptr, false);
    OutIssue = *Issue;
    return std::nullopt;
}

FDevBackendReply Accepted(const FGcsForm& Form, const FDevBackendObject& Object)
{
    const std::string Status = Form.Field("success_action_status").value_or("");
    FDevBackendReply Reply;
    Reply.Headers.emplace_back("ETag", "\"" + Object.Md5 + "\"");
    // Only "200" and "201" are honoured. Anything else, such as "302" or an absent field, gives
    // 204.
    Reply.Status = Status == "200" || Status == "201" ? std::stoi(Status) : 204;
    Reply.ContentType = "text/plain";
    if (Reply.Status == 201)
    {
        Reply.ContentType = "application/xml; charset=UTF-8";
        // Only a 201 has a body. Location uses the percent-encoded bucket and name, while Bucket
        // and Key hold the plain values, all XML-escaped.
        Reply.Body = "<?xml version='1.0' encoding='UTF-8'?><PostResponse><Location>/" +
                     DevBackendXmlEscape(FGenericPlatformHttp::UrlEncode(Form.Bucket)) + "/" +
                     DevBackendXmlEscape(FGenericPlatformHttp::UrlEncode(Object.Name)) +
                     "</Location><Bucket>" + DevBackendXmlEscape(Form.Bucket) + "</Bucket><Key>" +
                     DevBackendXmlEscape(Object.Name) + "</Key><ETag>\"" + Object.Md5 +
                     "\"</ETag></PostResponse>";
    }
    return Reply;
}
} // namespace

// Reads the whole multipart body into a pending upload first, then checks signature, policy, key,
// name and size cap in that order. It commits only when all of them pass.
FDevBackendReply HandleGcsUpload(const FDevBackendRequest& Request,
                                 FDevBackendStoreContext& Context)
{
    const std::string Boundary =
        DevBackendMultipartBoundary(FindDevBackendHeader(Request.Headers, "Content-Type"));
    if (Boundary.empty())
    {
        return Invalid("The request must be multipart/form-data with a boundary.");
    }
    // The file part streams into this upload, capped at the options' MaxUploadBytes. Going over
    // the cap shows later in ExceededLimit.
    std::unique_ptr<FDevBackendUpload> Upload =
        Context.Objects.BeginUpload(Context.Options.MaxUploadBytes);
    FDevBackendMultipartReader Form(Boundary,
                                    [&Upload](const char* Data, std::size_t Size)
                                    {
                                        Upload->Write(Data, Size);
                                        return true;
                                    },
                                    {});
    // With a connection, the body streams through the reader. Without one, bRead is true and the
    // buffered Request.Body is fed at once.
    const bool bRead = !Request.Connection || Request.Connection->ReadBody(
                                                  [&Form](const char* Data, std::size_t Size)
                                                  {
                                                      Form.Feed(Data, Size);
                                                      return true;
                                                  });
    if (!Request.Connection)
    {
        Form.Feed(Request.Body.data(), Request.Body.size());
    }
    if (!bRead)
    {
        FDevBackendReply Gone;
        Gone.bDrop = true; // the client went away part way; nobody reads an answer
        return Gone;
    }
    // A form that did not parse reports the reader's error; a parsed form without a file part gets
    // its own message.
    if (!Form.Finish() || !Form.HasFile())
    {
        return Invalid(Form.HasFile() ? DevBackendBoundedText(Form.Error())
                                      : "The form has no file part.");
    }
    // If the path holds no '/', rfind returns npos, npos + 1 wraps to 0, and the whole path
    // becomes the bucket.
    const FGcsForm Fields{Form.Fields(), Request.Path.substr(Request.Path.rfind('/') + 1),
                          Upload->Size()};
    nlohmann::json Policy;
    FDevBackendIssuedRecord Issue;
    if (std::optional<FDevBackendReply> Refused = CheckSignature(Fields, Context, Policy, Issue))
    {
        return *Refused;
    }
    // The policy is judged only after its signature matched.
    if (std::optional<FDevBackendReply> Refused = CheckPolicy(Policy, Fields))
    {
        return *Refused;
    }
    const std::string Key = Fields.Field("key").value_or("");
    if (Key.empty() || Key.size() > DevBackendMaxObjectNameBytes)
    {
        return Invalid("The form's key is empty or longer than 1024 bytes.");
    }
    if (const std::string Problem = DevBackendObjectNameProblem(Key); !Problem.empty())
    {
        return DevBackendXmlError(400, "InvalidArgument", Problem + ".",
                                  DevBackendBoundedText(Key, 100));
    }
    // The size cap is checked only once the form is signed and within its policy.
    if (Upload->ExceededLimit())
    {
        return DevBackendXmlError(400, "EntityTooLarge",
                                  "Your proposed upload exceeds the maximum allowed size.");
    }
    FDevBackendObject Object;
    // The session comes from the issued record, and the content type from the form's Content-Type
    // field, not the request header.
    if (!Upload->Finish() ||
        !Context.Objects.Commit(*Upload, Issue.SessionId, Key, EDevBackendStore::Gcs,
                                Fields.Field("Content-Type").value_or(""), Object))
    {
        return DevBackendXmlError(500, "InternalError", "The object could not be stored.");
    }
    return Accepted(Fields, Object);
}
