// Whole sessions against the dev backend with recognisable secrets planted in every
// credential field, for each store kind, with debug logs on: no captured log line and
// nothing handed to the host may carry one, nor a raw control character. The same holds
// when the backend or the store repeats the credentials it issued in the prose of its
// errors, or as "Authorization: Bearer ..." text.
#include "SubsystemBackendTestBase.h"
#include "UploadScenarioTestBase.h"

#include <string>
#include <vector>

namespace
{
using EEndpoint = EDevBackendEndpoint;
constexpr const char* Planted = "PLANTED";

// Plants a secret in every credential-bearing field the store issued.
void PlantSecrets(nlohmann::json& Credentials)
{
    for (const char* Container : {"formFields", "requiredHeaders"})
    {
        if (Credentials.contains(Container) && Credentials[Container].is_object())
        {
            for (auto& [Name, Value] : Credentials[Container].items())
            {
                Value = std::string(Planted) + "-FIELD-" + Name;
            }
        }
    }
    Credentials["authorizationToken"] = std::string(Planted) + "-TOKEN";
    std::string Url = Credentials.value("uploadUrl", std::string());
    Url += Url.find('?') == std::string::npos ? "?" : "&";
    Credentials["uploadUrl"] = Url + "X-Signature=" + Planted + "-SIG&X-Expires=1";
}

// Every credential value in issued credentials: the authorization token, the values of
// the form fields and required headers, the upload URL's query and each of its values,
// and the tail of a Backblaze upload path. Values shorter than eight bytes are ordinary
// words, bare placeholders ("{authorizationToken}") are filled in per upload, and a
// plain number (a signed URL's expiry) is no secret: the SDK redacts none of them by
// value, so none is listed.
std::vector<std::string> IssuedCredentialValues(const nlohmann::json& Credentials)
{
    std::vector<std::string> Values;
    const auto Keep = [&](const std::string& Value)
    {
        const bool bPlaceholder = !Value.empty() && Value.front() == '{' && Value.back() == '}';
        const bool bNumber = Value.find_first_not_of("0123456789") == std::string::npos;
        if (Value.size() >= 8 && !bPlaceholder && !bNumber)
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
    const size_t Query = Url.find('?');
    if (Query != std::string::npos)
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
    const std::string Path = Url.substr(0, Query);
    const size_t Upload = Path.find("b2_upload_file/");
    if (Upload != std::string::npos)
    {
        Keep(Path.substr(Upload + 15));
    }
    return Values;
}

// A 4xx refusal in prose quoting every value, as object stores quote a signature.
FDevBackendAnswer IssuedEchoInProse(int Status, const std::vector<std::string>& Values)
{
    std::string Body = "SignatureDoesNotMatch: the request signature we calculated does not "
                       "match the signature you provided.";
    for (const std::string& Value : Values)
    {
        Body += " Provided: " + Value + ";";
    }
    return FDevBackendAnswer::Respond(Status, Body, "text/plain");
}

// A 5xx XML error document quoting every value in its fields.
FDevBackendAnswer IssuedEchoErrorDocument(int Status, const std::vector<std::string>& Values)
{
    std::string Body = "<?xml version='1.0' encoding='UTF-8'?><Error><Code>InternalError"
                       "</Code><Message>Please retry.</Message>";
    for (const std::string& Value : Values)
    {
        Body += "<SignatureProvided>" + Value + "</SignatureProvided>";
    }
    return FDevBackendAnswer::Respond(Status, Body + "</Error>", "application/xml");
}

// Every value repeated as the header it travelled in.
FDevBackendAnswer IssuedEchoAuthorization(int Status, const std::vector<std::string>& Values)
{
    std::string Body = "upstream refused the request\r\n";
    for (const std::string& Value : Values)
    {
        Body += "Authorization: Bearer " + Value + "\r\n";
    }
    return FDevBackendAnswer::Respond(Status, Body, "text/plain");
}

// No log line, no completion message and no state-change reason holds any of Values.
void ExpectNoIssuedValueShown(const std::vector<std::string>& Values, const FLogCapture& Log,
                              const std::vector<FStateChange>& Changes,
                              const std::vector<FString>& HostMessages)
{
    std::vector<FString> Shown = HostMessages;
    for (const FStateChange& Change : Changes)
    {
        Shown.push_back(Change.Reason);
    }
    for (const FLogLine& Line : Log.Lines())
    {
        Shown.push_back(Line.Message);
    }
    for (const std::string& Value : Values)
    {
        for (const FString& Text : Shown)
        {
            EXPECT_EQ(Text.find(Value), FString::npos) << Value << " in: " << Text;
        }
    }
}

bool HasControlCharacter(const FString& Text)
{
    for (const char C : Text)
    {
        const unsigned char Byte = static_cast<unsigned char>(C);
        if (Byte < 0x20 || Byte == 0x7F)
        {
            return true;
        }
    }
    return false;
}
} // namespace

class SecretsInLogs : public FQuorvexSubsystemTestBase,
                      public ::testing::WithParamInterface<EDevBackendStore>
{
protected:
    void SetUp() override
    {
        FQuorvexSubsystemTestBase::SetUp();
        FDevBackendOptions Options;
        Options.CaptureConfig["heartbeatIntervalSeconds"] = 1;
        Options.CustomizeCredentials = PlantSecrets;
        Server = std::make_unique<FDevBackendServer>(Options);
        Server->SetStore(GetParam());
        std::string Error;
        ASSERT_TRUE(Server->Start(Error)) << Error;
        Subsystem->BaseHostUrlOverride = Server->BaseUrl();
        Subsystem->SetDebugLogsEnabled(true, false);
        Subsystem->SetTimingLogsEnabled(true, false);
    }

    void TearDown() override
    {
        Server->ReleaseStalled();
        FQuorvexSubsystemTestBase::TearDown();
        Server->Stop();
    }

    bool TickUntil(const std::function<bool()>& Condition)
    {
        return TickSubsystemUntil(*Subsystem, Condition);
    }

    void ExpectNoSecretInTheLog()
    {
        const std::vector<FLogLine> Lines = Log.Lines();
        ASSERT_FALSE(Lines.empty());
        for (const FLogLine& Line : Lines)
        {
            EXPECT_EQ(Line.Message.find(Planted), FString::npos) << Line.Message;
            EXPECT_FALSE(HasControlCharacter(Line.Message)) << Line.Message;
        }
    }

    std::unique_ptr<FDevBackendServer> Server;
};

TEST_P(SecretsInLogs, AWholeSessionLogsNoCredential)
{
    FCompletionProbe Started, Stopped;
    Subsystem->StartSessionNative("player", "", Started.Callback());
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
    ASSERT_EQ(Started.Response, EQuorvexSdkResponse::QUORVEX_SUCCESS) << Started.Message;
    // A failing server that echoes the session's credentials back, control
    // characters included, in its error body.
    const std::string Issued = Server->Sessions().All().front().UploadCredentials.dump();
    Server->Script(EEndpoint::Heartbeat,
                   {FDevBackendAnswer::Respond(500, "echo\r\nQuorvexSDK: forged " + Issued),
                    FDevBackendAnswer::Respond(500, Issued, "text/plain"),
                    FDevBackendAnswer::Respond(500, Issued)});
    Subsystem->Tick(1.0f);
    ASSERT_TRUE(TickUntil([&] { return Log.Contains("heartbeat failed to reach the server"); }));
    Subsystem->StopSessionNative(Stopped.Callback());
    ASSERT_TRUE(TickUntil([&] { return Stopped.Calls > 0; }));
    ASSERT_TRUE(Log.Contains("QuorvexSDK: response <- 200"));
    ExpectNoSecretInTheLog();
}

TEST_P(SecretsInLogs, AFailedStartHandsTheHostNoCredential)
{
    // The backend refuses, echoing a credential record in its error.
    nlohmann::json Echo = {{"uploadUrl", "https://store.example/o"},
                           {"formFields", {{"policy", "x"}}},
                           {"requiredHeaders", {{"Authorization", "y"}}}};
    PlantSecrets(Echo);
    const nlohmann::json Body = {{"success", false},
                                 {"data", {{"code", "Denied"}, {"message", "no\r\nforged"}}},
                                 {"uploadCredentials", Echo}};
    Server->ScriptAlways(EEndpoint::SessionCreate, FDevBackendAnswer::Respond(403, Body.dump()));
    FCompletionProbe Started;
    Subsystem->StartSessionNative("player", "", Started.Callback());
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
    EXPECT_EQ(Started.Response, EQuorvexSdkResponse::QUORVEX_ERROR_SESSION_FAILED);
    EXPECT_NE(Started.Message.find("Denied"), FString::npos) << Started.Message;
    EXPECT_EQ(Started.Message.find(Planted), FString::npos) << Started.Message;
    ExpectNoSecretInTheLog();
}

TEST_P(SecretsInLogs, ErrorsRepeatingTheIssuedCredentialsInProseShowNone)
{
    FCompletionProbe First, Stopped, Second;
    Subsystem->StartSessionNative("player", "", First.Callback());
    ASSERT_TRUE(TickUntil([&] { return First.Calls > 0; }));
    ASSERT_EQ(First.Response, EQuorvexSdkResponse::QUORVEX_SUCCESS) << First.Message;
    const std::vector<std::string> Issued =
        IssuedCredentialValues(Server->Sessions().All().front().UploadCredentials);
    ASSERT_GE(Issued.size(), 2u);

    // The heartbeat's server errors quote them, every attempt in another shape.
    Server->Script(EEndpoint::Heartbeat,
                   {IssuedEchoErrorDocument(500, Issued), IssuedEchoInProse(502, Issued),
                    IssuedEchoAuthorization(500, Issued)});
    Subsystem->Tick(1.0f);
    ASSERT_TRUE(TickUntil([&] { return Log.Contains("heartbeat failed to reach the server"); }));
    EXPECT_GE(Server->Requests().Count(EEndpoint::Heartbeat), 3u);
    Subsystem->StopSessionNative(Stopped.Callback());
    ASSERT_TRUE(TickUntil([&] { return Stopped.Calls > 0; }));

    // The next session's create is refused by a backend that quotes the credentials
    // the SDK still holds from the first: what the host is told carries none of them.
    Server->ScriptAlways(EEndpoint::SessionCreate, IssuedEchoInProse(403, Issued));
    Subsystem->StartSessionNative("player", "", Second.Callback());
    ASSERT_TRUE(TickUntil([&] { return Second.Calls > 0; }));
    EXPECT_EQ(Second.Response, EQuorvexSdkResponse::QUORVEX_ERROR_SESSION_FAILED);
    EXPECT_NE(Second.Message.find("<redacted>"), FString::npos) << Second.Message;
    ExpectNoIssuedValueShown(Issued, Log, Changes,
                             {First.Message, Stopped.Message, Second.Message});
    ExpectNoSecretInTheLog();
}

INSTANTIATE_TEST_SUITE_P(EveryStore, SecretsInLogs,
                         ::testing::Values(EDevBackendStore::Gcs, EDevBackendStore::B2,
                                           EDevBackendStore::SignedPut),
                         [](const auto& Info) { return DevBackendStoreName(Info.param); });

// A recording whose uploads the store refuses, quoting the credentials it was given: in
// a 4xx refusal in prose, in a 5xx error document, and as "Authorization: Bearer"
// text. The real credentials of each store are issued, so that once the refusals are
// over the upload goes through.
class SecretsInStoreErrors : public FUploadScenarioTestBase
{
};

TEST_P(SecretsInStoreErrors, RefusalsRepeatingTheIssuedCredentialsShowNone)
{
    Subsystem->SetDebugLogsEnabled(true, false);
    Start();
    const std::string SessionId = Subsystem->GetCurrentSessionId();
    std::vector<std::string> Issued =
        IssuedCredentialValues(Server.Sessions().All().front().UploadCredentials);
    ASSERT_GE(Issued.size(), 1u);
    Server.Script(StoreEndpoint(),
                  {IssuedEchoInProse(403, Issued), IssuedEchoErrorDocument(500, Issued),
                   IssuedEchoAuthorization(500, Issued)});
    ASSERT_TRUE(FramesUntil([&] { return !Server.Objects(SessionId).empty(); }));
    EXPECT_GE(Server.Requests().Count(StoreEndpoint()), 4u);
    Stop();
    // The 403 was answered with fresh credentials; what the SDK held of them counts too.
    for (const std::string& Value :
         IssuedCredentialValues(Server.Sessions().All().front().UploadCredentials))
    {
        Issued.push_back(Value);
    }
    ExpectNoIssuedValueShown(Issued, Log, Changes, {});
    EXPECT_TRUE(Log.Contains("SignatureDoesNotMatch: the request signature we calculated"));
    EXPECT_TRUE(Log.Contains("<SignatureProvided><redacted></SignatureProvided>"));
    EXPECT_TRUE(Log.Contains("Authorization: Bearer <redacted>"));
}

QUORVEX_UPLOAD_SCENARIOS(SecretsInStoreErrors);
