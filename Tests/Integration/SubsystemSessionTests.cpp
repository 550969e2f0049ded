// The subsystem's session lifecycle against the dev backend over real HTTP.
#include "HttpModule.h"
#include "SubsystemBackendTestBase.h"

namespace
{
using EEndpoint = EDevBackendEndpoint;
using EResp = EQuorvexSdkResponse;
} // namespace

// The fixture adds nothing; the server, subsystem, peer, log and the tick and pump helpers all
// come from FSubsystemBackendTestBase.
class SubsystemSession : public FSubsystemBackendTestBase
{
};

TEST_F(SubsystemSession, StartCreatesTheSessionAndStopEndsIt)
{
    FCompletionProbe Started;
    Subsystem->StartSessionNative("  player-1 ", "{\"build\":7}", Started.Callback());
    // ASSERT rather than EXPECT, so nothing below reads a probe whose callback never fired.
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
    EXPECT_EQ(Started.Response, EResp::QUORVEX_SUCCESS);
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    const auto Creates = Server.Requests().ForEndpoint(EEndpoint::SessionCreate);
    ASSERT_EQ(Creates.size(), 1u);
    const auto Body = Creates[0].JsonBody();
    // A first start is not a rollover; rollovers send true here.
    EXPECT_EQ(Body["isRollover"], false);
    EXPECT_EQ(Body["inGameId"], "player-1");
    EXPECT_EQ(Body["developerPayload"], "{\"build\":7}");
    EXPECT_EQ(Body["sdk"]["version"], "2.0.0");
    EXPECT_EQ(Body["sdk"]["engine"], "unreal");
    const FString SessionId = Subsystem->GetCurrentSessionId();
    EXPECT_FALSE(SessionId.empty());

    FCompletionProbe Stopped;
    Subsystem->StopSessionNative(Stopped.Callback());
    ASSERT_TRUE(TickUntil([&] { return Stopped.Calls > 0; }));
    EXPECT_EQ(Stopped.Response, EResp::QUORVEX_SUCCESS);
    // The stop's callback can fire before the backend has answered the end-session request, so the
    // recorded request is awaited before it is inspected.
    ASSERT_TRUE(Server.Requests().WaitForAnswered(EEndpoint::EndSession, 1, TestDeadline));
    const auto Ends = Server.Requests().ForEndpoint(EEndpoint::EndSession);
    EXPECT_EQ(Ends[0].PathSessionId, SessionId);
    EXPECT_EQ(Ends[0].JsonBody()["reason"], "UserStopped");
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: EndSession sessionId=" + SessionId));
    // The success line is logged when the answer is handled, which needs pumping rather than the
    // server-side wait above.
    ASSERT_TRUE(PumpUntil([&] { return Log.Contains("QuorvexSDK: End-session success"); }));
    // The stop leaves the ended session's id readable.
    EXPECT_EQ(Subsystem->GetCurrentSessionId(), SessionId);
}

TEST_F(SubsystemSession, RefusedCreateFailsTheStartWithTheServerText)
{
    // ScriptAlways makes every retry get the same refusal, which is why exactly three creates
    // arrive despite the status being 422.
    Server.ScriptAlways(
        EEndpoint::SessionCreate,
        FDevBackendAnswer::Error(422, "PlatformNotAllowed", "Linux is not allowed"));
    FCompletionProbe Started;
    Subsystem->StartSessionNative("p", "", Started.Callback());
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
    EXPECT_EQ(Started.Response, EResp::QUORVEX_ERROR_SESSION_FAILED);
    EXPECT_NE(Started.Message.find("PlatformNotAllowed"), FString::npos);
    // The peer reports Failed, not a return to an idle state.
    EXPECT_EQ(Peer->InternalState(), EQuorvexInternalState::Failed);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                        "QuorvexSDK: Session init refused (terminal). "
                        "code=PlatformNotAllowed message=Linux is not allowed"));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Capture start aborted due to session failure"));
    // The transport retries every status but 400-404; the caller then gives up for good.
    EXPECT_EQ(Server.Requests().Count(EEndpoint::SessionCreate), 3u);
}

TEST_F(SubsystemSession, ResponseWithoutUploadUrlFailsTheStart)
{
    FDevBackendOptions Options;
    // The custom backend's session credentials lack uploadUrl, so the create succeeds but carries
    // no upload target.
    Options.CustomizeCredentials = [](nlohmann::json& Credentials)
    { Credentials.erase("uploadUrl"); };
    FDevBackendServer Custom(Options);
    std::string Error;
    ASSERT_TRUE(Custom.Start(Error)) << Error;
    // Only this test's subsystem talks to the custom server; the fixture's server sees nothing.
    Subsystem->BaseHostUrlOverride = Custom.BaseUrl();
    FCompletionProbe Started;
    Subsystem->StartSessionNative("p", "", Started.Callback());
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
    EXPECT_EQ(Started.Response, EResp::QUORVEX_ERROR_SESSION_FAILED);
    // The failure message carries the whole response body; its "sessionId" key is the marker
    // searched for.
    EXPECT_NE(Started.Message.find("\"sessionId\""), FString::npos) << "the whole response body";
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: SDK status requesting-session -> failed "
                                            "reason=session-response-missing-upload-credentials"));
    // Teardown runs while the custom server is still up, before Custom.Stop.
    Subsystem->Deinitialize();
    Custom.Stop();
}

TEST_F(SubsystemSession, TeardownWhileCapturingEndsTheSessionBeforeReturning)
{
    FCompletionProbe Started;
    Subsystem->StartSessionNative("p", "", Started.Callback());
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
    // No tick or pump follows Deinitialize, so the answered end-session request shows it was sent
    // and waited on inside the call.
    Subsystem->Deinitialize();
    EXPECT_EQ(Peer->InternalState(), EQuorvexInternalState::Aborted);
    const auto Ends = Server.Requests().ForEndpoint(EEndpoint::EndSession);
    ASSERT_EQ(Ends.size(), 1u) << "sent and flushed inside Deinitialize";
    EXPECT_TRUE(Ends[0].bAnswered);
}

TEST_F(SubsystemSession, GameEventAndPlayerIdReachTheBackend)
{
    EXPECT_FALSE(Subsystem->SendGameEvent("   ", "{}"));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: SendGameEvent requires a non-empty EventName."));
    // Each event may wait for retries with its body: the body has a bound.
    const FString AtBound =
        "\"" + FString(UQuorvexSubsystem::MaxGameEventDataBytes - 2, 'x') + "\"";
    EXPECT_FALSE(Subsystem->SendGameEvent("big", AtBound + " "));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "QuorvexSDK: SendGameEvent refused: eventDataJson "
                                                "of 65537 bytes is over 65536. eventName=big"));
    EXPECT_TRUE(Subsystem->SendGameEvent("at bound", AtBound));
    EXPECT_TRUE(Subsystem->SendGameEvent(" boss ", R"({"hp":3})"));
    ASSERT_TRUE(Server.Requests().WaitForAnswered(EEndpoint::GameEvent, 2, TestDeadline));
    nlohmann::json Event;
    for (const auto& Request : Server.Requests().ForEndpoint(EEndpoint::GameEvent))
    {
        if (Request.JsonBody().value("eventName", "") == " boss ")
        {
            Event = Request.JsonBody();
        }
    }
    EXPECT_EQ(Event["eventName"], " boss ");
    EXPECT_EQ(Event["eventDataJson"], R"({"hp":3})");
    // An event sent before any session exists carries an empty sessionId.
    EXPECT_EQ(Event["sessionId"], "");
    ASSERT_TRUE(
        PumpUntil([&] { return Log.Contains("send_game_event success eventName= boss "); }));

    // Delaying the create by 200 ms makes SetInGameId arrive while no sessionId is known, so the
    // update is queued.
    Server.Script(EEndpoint::SessionCreate,
                  {FDevBackendAnswer::Handle().WithDelay(std::chrono::milliseconds(200))});
    FCompletionProbe Started;
    Subsystem->StartSessionNative("first", "", Started.Callback());
    Subsystem->SetInGameId("Second");
    EXPECT_TRUE(Log.Contains("Queued inGameId update until sessionId becomes available: Second"));
    // The queued update is sent only once the create has answered, which ticking drives.
    ASSERT_TRUE(TickUntil([&] { return Server.Requests().Count(EEndpoint::SessionUpdate) > 0; }));
    ASSERT_TRUE(Server.Requests().WaitForAnswered(EEndpoint::SessionUpdate, 1, TestDeadline));
    const auto Patch = Server.Requests().ForEndpoint(EEndpoint::SessionUpdate)[0].JsonBody();
    EXPECT_EQ(Patch["inGameId"], "Second");
    EXPECT_EQ(Patch["sessionId"], Subsystem->GetCurrentSessionId());
    ASSERT_TRUE(TickUntil([&] { return Log.Contains("Updated server inGameId for sessionId="); }));
    // Differing only in case from "Second", this id is logged as unchanged and not sent again.
    Subsystem->SetInGameId("second");
    EXPECT_TRUE(Log.Contains("SetInGameId called with unchanged inGameId=second"));
}
