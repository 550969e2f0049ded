#include "HostileAnswers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace
{
using namespace std::chrono_literals;
using FStep = FHostileStep;

constexpr size_t ResponseCap = 16u * 1024u * 1024u; // the HTTP module's response cap

// Credentials of each store's shape, all aimed at BaseUrl's "/store/upload", each
// carrying planted secrets where that store keeps its own.
nlohmann::json SecretCredentials(const std::string& BaseUrl,
                                 EHostileStore Store = EHostileStore::Gcs)
{
    nlohmann::json Credentials = {
        {"storageProvider", HostileStoreProvider(Store)},
        {"expiresAt", "2999-01-01T00:00:00Z"},
        {"ttlSeconds", 3600},
    };
    switch (Store)
    {
    case EHostileStore::Gcs:
        Credentials["uploadUrl"] =
            BaseUrl + "/store/upload?X-Goog-Signature=SEKRIT-SIG&X-Goog-Expires=900";
        Credentials["authorizationToken"] = "SEKRIT-TOKEN";
        Credentials["formFields"] = {{"policy", "SEKRIT-POLICY"}, {"key", "SEKRIT-KEY"}};
        Credentials["requiredHeaders"] = {{"Authorization", "Bearer SEKRIT-BEARER"}};
        break;
    case EHostileStore::B2:
        Credentials["uploadUrl"] = BaseUrl + "/store/upload";
        Credentials["uploadMethod"] = "POST";
        Credentials["authorizationToken"] = "4_SEKRIT-TOKEN";
        Credentials["requiredHeaders"] = {{"Authorization", "{authorizationToken}"}};
        Credentials["perFileHeaders"] = {"X-Bz-File-Name", "X-Bz-Content-Sha1"};
        break;
    case EHostileStore::SignedPut:
        Credentials["uploadUrl"] =
            BaseUrl + "/store/upload?expires=32503680000&signature=SEKRIT-SIG";
        Credentials["uploadMethod"] = "PUT";
        Credentials["requiredHeaders"] = {{"Content-Type", "application/zip"}};
        break;
    }
    return Credentials;
}

// A failure body whose code and message are Code and Message.
std::string ErrorBody(const std::string& Code, const std::string& Message)
{
    return nlohmann::json{{"success", false}, {"data", {{"code", Code}, {"message", Message}}}}
        .dump();
}

// Refusals get 422 from the create endpoint (its terminal refusal) and 200 with
// success false from the others, so each call's refusal path reads them.
int RefusalStatus(const FHostileContext& C)
{
    return C.Endpoint == EHostileEndpoint::SessionCreate ? 422 : 200;
}

// A failure body of exactly Size bytes, a credential at its start.
std::string PaddedBody(size_t Size)
{
    std::string Body = R"({"success":false,"authorizationToken":"SEKRIT-BIG","pad":")";
    const std::string End = "\"}";
    Body.append(Size - Body.size() - End.size(), 'x');
    return Body + End;
}

std::string Nested(size_t Levels, const std::string& Open, const std::string& Close)
{
    std::string Text;
    Text.reserve(Levels * (Open.size() + Close.size()));
    for (size_t Level = 0; Level < Levels; ++Level)
    {
        Text += Open;
    }
    for (size_t Level = 0; Level < Levels; ++Level)
    {
        Text += Close;
    }
    return Text;
}

std::string ManyRedactableKeys(size_t Count)
{
    std::string Body = R"({"success":false,"echo":[)";
    for (size_t Key = 0; Key < Count; ++Key)
    {
        Body += (Key ? "," : "") + std::string(R"({"token":"SEKRIT-)") + std::to_string(Key) +
                R"(","authorizationToken":"SEKRIT-A"})";
    }
    return Body + "]}";
}

// About Megabytes of header lines, each a credential-looking header.
std::string HugeHeaders(size_t Megabytes)
{
    std::string Head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    const std::string Line = "X-Pad: Bearer SEKRIT-" + std::string(1000, 'h') + "\r\n";
    while (Head.size() < Megabytes * 1024 * 1024)
    {
        Head += Line;
    }
    return Head + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
}

std::string GoodWithCaptureConfig(const FHostileContext& C, const nlohmann::json& Config)
{
    nlohmann::json Body = nlohmann::json::parse(C.Good);
    if (Body.contains("data"))
    {
        Body["data"]["captureConfig"] = Config;
        Body["data"]["expiresAt"] = "not a date";
    }
    return Body.dump();
}

// A refusal in prose that quotes every credential it was given, the way object stores
// quote the signature they refused.
std::string HostileProseEcho(const FHostileContext& C)
{
    std::string Body = "AccessDenied: the request signature we calculated does not match the "
                       "signature you provided.";
    for (const std::string& Value : C.Issued)
    {
        Body += " Check '" + Value + "' and your key.";
    }
    return Body;
}

// A store's XML error document quoting the credentials in its fields and in the request
// it reconstructed.
std::string HostileStoreErrorDocument(const FHostileContext& C)
{
    std::string Body = "<?xml version='1.0' encoding='UTF-8'?><Error><Code>InternalError</Code>"
                       "<Message>We encountered an internal error.</Message>";
    for (const std::string& Value : C.Issued)
    {
        Body += "<SignatureProvided>" + Value +
                "</SignatureProvided><StringToSign>"
                "GOOG4-RSA-SHA256\n20240101T000000Z\n" +
                Value + "</StringToSign>";
    }
    return Body + "</Error>";
}

// The request's authorization repeated as text, for the credentials issued and for
// tokens the SDK never saw, found by their shape alone.
std::string HostileAuthorizationEcho(const FHostileContext& C)
{
    std::string Body = "Unauthorized.\r\n";
    for (const std::string& Value : C.Issued)
    {
        Body += "Authorization: Bearer " + Value + "\r\n";
    }
    return Body + "Authorization: Bearer SEKRIT-NEVER-ISSUED.x~y+z/w==\r\n"
                  "Authorization: 4_SEKRIT-NEVER-ISSUED-B2 (rejected)\r\n"
                  "hint: send 'Bearer SEKRIT-NEVER-ISSUED-2' instead";
}

std::vector<FHostileCase> MakeCases()
{
    return {
        {"EmptyBody", [](const FHostileContext&) { return HttpAnswer(200, ""); }},
        {"TruncatedJson", [](const FHostileContext& C)
         { return HttpAnswer(200, C.Good.substr(0, C.Good.size() / 2)); }},
        {"ClosedShortOfContentLength",
         [](const FHostileContext& C)
         {
             return FHostileScript{FStep::Send(HttpHead(200, "application/json", C.Good.size()) +
                                               C.Good.substr(0, C.Good.size() / 2))};
         }},
        {"HtmlPage",
         [](const FHostileContext&)
         {
             return HttpAnswer(200,
                               "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1><a "
                               "href=\"https://cdn.example/x?X-Amz-Signature=SEKRIT-HTML\">"
                               "retry</a>\r\n</body></html>",
                               "text/html");
         }},
        {"NonUtf8",
         [](const FHostileContext&)
         {
             return HttpAnswer(200,
                               "{\"success\":true,\"data\":{\"sessionId\":\"\xff\xfe\xc0\x80\","
                               "\"message\":\"\xed\xa0\x80\x1b[2J\"}}\xff\xfe");
         }},
        {"HundredThousandNestedArrays",
         [](const FHostileContext&) { return HttpAnswer(200, Nested(100000, "[", "]")); }},
        {"HundredThousandNestedObjects", [](const FHostileContext&)
         { return HttpAnswer(200, Nested(100000, R"({"data":)", "}")); }},
        {"WrongTypes",
         [](const FHostileContext& C)
         {
             const nlohmann::json Body = {
                 {"success", "true"},
                 {"data",
                  {{"sessionId", {1, 2}},
                   {"captureConfig", "fast"},
                   {"uploadCredentials", SecretCredentials(C.BaseUrl)["uploadUrl"]},
                   {"code", 7},
                   {"message", {{"nested", true}}}}},
                 {"uploadCredentials", {{"uploadUrl", 42}, {"formFields", {1, "SEKRIT-ARR"}}}}};
             return HttpAnswer(200, Body.dump());
         }},
        {"AbsurdValues",
         [](const FHostileContext& C)
         {
             const nlohmann::json Config = {{"uploadIntervalMs", 1e300},
                                            {"imageQuality", -1e9},
                                            {"maxStorageSizeMb", -1e18},
                                            {"captureIntervalSeconds", 1e-300},
                                            {"minUploadBitsPerSecond", 1e308},
                                            {"stopCaptureCpuUsagePercent", -5},
                                            {"heartbeatIntervalSeconds", 2147483648.0},
                                            {"resolution", {{"width", 1e12}, {"height", -5}}}};
             return HttpAnswer(200, GoodWithCaptureConfig(C, Config));
         }},
        {"FourMegabyteSessionId",
         [](const FHostileContext& C)
         {
             nlohmann::json Body = nlohmann::json::parse(C.Good);
             nlohmann::json& Target = Body.contains("data") ? Body["data"] : Body;
             Target["sessionId"] = std::string(4u * 1024u * 1024u, 'a');
             return HttpAnswer(200, Body.dump());
         },
         true},
        {"ControlCharactersInStrings",
         [](const FHostileContext& C)
         {
             return HttpAnswer(RefusalStatus(C),
                               ErrorBody("Denied\r\nQuorvexSDK: forged line\x1b[31m",
                                         "no\r\nQuorvexSDK: session ok\x07\t\x7f end"));
         }},
        {"CredentialsEchoedInTheMessage",
         [](const FHostileContext& C)
         {
             return HttpAnswer(RefusalStatus(C),
                               ErrorBody(R"({"authorizationToken":"SEKRIT-CODE"})",
                                         SecretCredentials(C.BaseUrl).dump()));
         }},
        {"IssuedCredentialsEchoedInProse", [](const FHostileContext& C)
         { return HttpAnswer(403, HostileProseEcho(C), "text/plain"); }},
        {"IssuedCredentialsInAStoreErrorDocument", [](const FHostileContext& C)
         { return HttpAnswer(500, HostileStoreErrorDocument(C), "application/xml"); }},
        {"AuthorizationEchoedAsText", [](const FHostileContext& C)
         { return HttpAnswer(401, HostileAuthorizationEcho(C), "text/plain"); }},
        {"BodyAtTheResponseCap",
         [](const FHostileContext&) { return HttpAnswer(200, PaddedBody(ResponseCap)); }, true},
        {"BodyJustOverTheResponseCap",
         [](const FHostileContext&) { return HttpAnswer(200, PaddedBody(ResponseCap + 1)); }, true},
        {"HundredThousandRedactableKeys",
         [](const FHostileContext&) { return HttpAnswer(200, ManyRedactableKeys(100000)); }, true},
        // The same shapes under the SDK's bound on answers, which do reach its parsers.
        {"DeepNestingUnderTheAnswerCap",
         [](const FHostileContext&) { return HttpAnswer(200, Nested(8000, "[", "]")); }},
        {"ManyRedactableKeysUnderTheAnswerCap",
         [](const FHostileContext&) { return HttpAnswer(200, ManyRedactableKeys(250)); }},
        {"LongSessionIdUnderTheAnswerCap",
         [](const FHostileContext& C)
         {
             nlohmann::json Body = nlohmann::json::parse(C.Good);
             nlohmann::json& Target = Body.contains("data") ? Body["data"] : Body;
             Target["sessionId"] = std::string(14000, 'a');
             return HttpAnswer(200, Body.dump());
         }},
        {"NeverAnswers", [](const FHostileContext&) { return FHostileScript{FStep::Hold()}; }},
        {"DripsAByteASecond", [](const FHostileContext& C)
         { return FHostileScript{FStep::Drip(HttpAnswer(200, C.Good)[0].Bytes, 1000ms)}; }},
        {"ResetMidBody",
         [](const FHostileContext& C)
         {
             return FHostileScript{FStep::Send(HttpHead(200, "application/json", C.Good.size()) +
                                               C.Good.substr(0, C.Good.size() / 2)),
                                   FStep::Pause(20ms), FStep::Reset()};
         }},
        {"BadStatusLine",
         [](const FHostileContext&)
         {
             return FHostileScript{FStep::Send(
                 "HTTP/1.1 2OO SEKRIT-STATUS\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")};
         }},
        {"NotHttpAtAll", [](const FHostileContext&)
         { return FHostileScript{FStep::Send("SSH-2.0-OpenSSH_9.2 SEKRIT-BANNER\r\n")}; }},
        {"BadChunk",
         [](const FHostileContext&)
         {
             return FHostileScript{
                 FStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
                             "close\r\n\r\nZZ\r\n{}\r\n0\r\n\r\n")};
         }},
        {"ElevenMegabytesOfHeaders",
         [](const FHostileContext&) { return FHostileScript{FStep::Send(HugeHeaders(11))}; }, true},
        {"Redirect",
         [](const FHostileContext& C)
         {
             return FHostileScript{FStep::Send(
                 "HTTP/1.1 302 Found\r\nLocation: " + C.BaseUrl +
                 "/moved?X-Amz-Signature=SEKRIT-REDIRECT\r\nContent-Length: 0\r\nConnection: "
                 "close\r\n\r\n")};
         }},
        {"ContinueAndNothingElse",
         [](const FHostileContext&) {
             return FHostileScript{FStep::Send("HTTP/1.1 100 Continue\r\n\r\n"), FStep::Hold()};
         }},
        {"TooManyRequestsForever",
         [](const FHostileContext& C) {
             return HttpAnswer(429, ErrorBody("RateLimited", SecretCredentials(C.BaseUrl).dump()));
         }},
        {"UnavailableForever", [](const FHostileContext&)
         { return HttpAnswer(503, "<html>down\r\n</html>", "text/html"); }},
    };
}
} // namespace

const char* HostileEndpointName(EHostileEndpoint Endpoint)
{
    switch (Endpoint)
    {
    case EHostileEndpoint::SessionCreate:
        return "SessionCreate";
    case EHostileEndpoint::Heartbeat:
        return "Heartbeat";
    case EHostileEndpoint::CredentialRefresh:
        return "CredentialRefresh";
    case EHostileEndpoint::StoreUpload:
        return "StoreUpload";
    }
    return "Unknown";
}

std::string HostileEndpointPath(EHostileEndpoint Endpoint)
{
    switch (Endpoint)
    {
    case EHostileEndpoint::SessionCreate:
        return "/api/v4/session";
    case EHostileEndpoint::Heartbeat:
        return "/heartbeat";
    case EHostileEndpoint::CredentialRefresh:
        return "/refresh-upload-url";
    case EHostileEndpoint::StoreUpload:
        return "/store/upload";
    }
    return "/";
}

const char* HostileStoreName(EHostileStore Store)
{
    switch (Store)
    {
    case EHostileStore::Gcs:
        return "Gcs";
    case EHostileStore::B2:
        return "B2";
    case EHostileStore::SignedPut:
        return "SignedPut";
    }
    return "?";
}

const char* HostileStoreProvider(EHostileStore Store)
{
    switch (Store)
    {
    case EHostileStore::Gcs:
        return "GCS";
    case EHostileStore::B2:
        return "B2";
    case EHostileStore::SignedPut:
        return "SIGNED_URL";
    }
    return "GCS";
}

std::string GoodCreateBody(const std::string& BaseUrl, const FHostileSessionTimes& Times,
                           EHostileStore Store)
{
    const nlohmann::json Config = {{"uploadIntervalMs", Times.UploadIntervalMs},
                                   {"imageQuality", 75},
                                   {"maxStorageSizeMb", 100},
                                   {"captureMode", "screenshot"},
                                   {"captureIntervalSeconds", Times.CaptureIntervalSeconds},
                                   {"imageFormat", "jpeg"},
                                   {"minUploadBitsPerSecond", 1},
                                   {"stopCaptureCpuUsagePercent", 0},
                                   {"heartbeatIntervalSeconds", Times.HeartbeatSeconds}};
    return nlohmann::json{{"success", true},
                          {"data",
                           {{"sessionId", "hostile-session-1"},
                            {"expiresAt", "2999-01-01T00:00:00Z"},
                            {"storageProvider", HostileStoreProvider(Store)},
                            {"captureConfig", Config},
                            {"uploadCredentials", SecretCredentials(BaseUrl, Store)}}}}
        .dump();
}

std::string GoodStoreBody()
{
    return R"({"kind":"storage#object","name":"batch.zip"})";
}

std::string GoodHeartbeatBody()
{
    return nlohmann::json{{"success", true}, {"data", {{"alive", true}}}}.dump();
}

std::string GoodRefreshBody(const std::string& BaseUrl, EHostileStore Store)
{
    return nlohmann::json{{"success", true},
                          {"uploadCredentials", SecretCredentials(BaseUrl, Store)}}
        .dump();
}

std::vector<std::string> HostileIssuedSecrets(const std::string& BaseUrl, EHostileStore Store)
{
    const nlohmann::json Credentials = SecretCredentials(BaseUrl, Store);
    std::vector<std::string> Values;
    const auto Keep = [&](const std::string& Value)
    {
        if (Value.find(HostileSecretMarker) != std::string::npos)
        {
            Values.push_back(Value);
        }
    };
    Keep(Credentials.value("authorizationToken", std::string()));
    for (const char* Map : {"formFields", "requiredHeaders"})
    {
        const auto Fields = Credentials.find(Map);
        if (Fields == Credentials.end() || !Fields->is_object())
        {
            continue;
        }
        for (const nlohmann::json& Value : *Fields)
        {
            if (Value.is_string())
            {
                Keep(Value.get<std::string>());
            }
        }
    }
    const std::string Url = Credentials.value("uploadUrl", std::string());
    if (const size_t Query = Url.find('?'); Query != std::string::npos)
    {
        const std::string Parameters = Url.substr(Query + 1);
        Keep(Parameters);
        for (size_t Begin = 0; Begin < Parameters.size();)
        {
            const size_t End = std::min(Parameters.find('&', Begin), Parameters.size());
            const std::string Parameter = Parameters.substr(Begin, End - Begin);
            Keep(Parameter.substr(Parameter.find('=') + 1));
            Begin = End + 1;
        }
    }
    return Values;
}

const std::vector<FHostileCase>& HostileCases()
{
    static const std::vector<FHostileCase> Cases = MakeCases();
    return Cases;
}
