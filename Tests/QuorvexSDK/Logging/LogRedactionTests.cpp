// What reaches the log and the host: credential values the SDK was handed are taken out
// of every SDK line wherever they stand, and so are the credentials of authorization
// prose, also where a line is cut at its bound.
#include "JsonSerializer.h"
#include "Logging.h"
#include "QuorvexApiClient.h"
#include "QuorvexLog.h"
#include "QuorvexRedaction.h"

#include <gtest/gtest.h>

namespace
{
// Reads credentials as the SDK reads a session's answer, so that their values are the
// SDK's to redact from then on.
void HoldCredentialsForLogTest(const FString& Json)
{
    FJsonObjectPtr Object;
    ASSERT_TRUE(FJsonSerializer::Deserialize(Json, Object)) << Json;
    FQuorvexUploadCredentials Credentials;
    ASSERT_TRUE(FQuorvexApiClient::ParseUploadCredentials(Object, Credentials));
}
} // namespace

TEST(LogRedaction, EveryLineLosesTheCredentialValuesTheSdkHolds)
{
    ASSERT_NO_FATAL_FAILURE(HoldCredentialsForLogTest(
        R"({"uploadUrl":"https://s.example/o?signature=logSig0123456789",)"
        R"("authorizationToken":"logT0ken-abcdef123"})"));
    FLogCapture Log;
    QUORVEX_LOG(Warning, "QuorvexSDK: store said: signature %s rejected; %s; see %s",
                "logSig0123456789", "Authorization: Bearer logT0ken-abcdef123\r\nnext",
                "https://x.example/a?sig=1");
    QUORVEX_LOG(Log, "QuorvexSDK: echo Authorization: Bearer neverHeld-0001");
    QUORVEX_LOG(Log, "QuorvexSDK: token logT0ken-abcdef12 is not the one held");
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: store said: signature <redacted> rejected; Authorization: "
                        "Bearer <redacted>\\r\\nnext; see https://x.example/a?<redacted>"));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: echo Authorization: Bearer <redacted>"));
    EXPECT_TRUE(
        Log.Has(ELogVerbosity::Log, "QuorvexSDK: token logT0ken-abcdef12 is not the one held"));
}

TEST(LogRedaction, ALineCutAtItsBoundShowsNoHeadOfAValue)
{
    const FString Secret = "logCutSecret-0123456789abcdefghijklmnopqrstuvwxyz";
    ASSERT_NO_FATAL_FAILURE(HoldCredentialsForLogTest(
        R"({"uploadUrl":"https://s.example/o","formFields":{"policy":")" + Secret + "\"}}"));
    constexpr size_t LineBytes = 4096; // where a line is cut
    const FString Prefix = "QuorvexSDK: ";
    for (const size_t Head : {4u, 7u, 8u, 9u, 30u})
    {
        FLogCapture Log;
        const FString Pad(LineBytes - Prefix.size() - Head, 'p');
        QUORVEX_LOG(Log, "QuorvexSDK: %s%s tail", Pad.c_str(), Secret.c_str());
        ASSERT_EQ(Log.Lines().size(), 1u);
        const FString Line = Log.Lines().front().Message;
        EXPECT_EQ(Line.find(Secret.substr(0, 4)), FString::npos) << Head << ": " << Line;
        EXPECT_NE(Line.find("p<redacted> [... line of "), FString::npos) << Head;
    }
}

TEST(LogRedaction, AuthorizationProseLosesItsCredentials)
{
    struct FCase
    {
        const char* In;
        const char* Out;
    };
    const FCase Cases[] = {
        {"Bearer abc", "Bearer <redacted>"},
        {"x bearer\tA.b-c_d~e+f/g== y", "x bearer\t<redacted> y"},
        {"'Bearer abc'", "'Bearer <redacted>'"},
        {"Authorization: abc def\r\nHost: h", "Authorization: <redacted>\r\nHost: h"},
        {"authorization=abc", "authorization=<redacted>"},
        {"Authorization :  \"4_abc\" rejected", "Authorization :  \"<redacted>\" rejected"},
        {"AUTHORIZATION: Basic dXNlcjpwYXNz", "AUTHORIZATION: Basic <redacted>"},
        {"Authorization: GOOG4-RSA-SHA256 Credential=a/b, SignedHeaders=host, Signature=ff",
         "Authorization: GOOG4-RSA-SHA256 <redacted>"},
        {"<Authorization>Bearer t</Authorization>",
         "<Authorization>Bearer <redacted></Authorization>"},
        {R"({"m":"Authorization: abc\ndef"})", R"({"m":"Authorization: <redacted>\ndef"})"},
        // Already redacted text stays as it is.
        {"Authorization: Bearer <redacted>", "Authorization: Bearer <redacted>"},
        {"Authorization: <redacted>", "Authorization: <redacted>"},
        // Words that only look alike.
        {"Bearers, bearer: and unbearable Bearer", "Bearers, bearer: and unbearable Bearer"},
        {"authorizationToken: x; reauthorization: y", "authorizationToken: x; reauthorization: y"},
        {"Authorization failed", "Authorization failed"},
        {"", ""},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(QuorvexRedaction::RedactAuthorizationProse(Case.In), Case.Out) << Case.In;
    }
}
