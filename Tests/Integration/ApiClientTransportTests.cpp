// The backend client's transport and session endpoints over real HTTP to the dev
// backend on loopback: attempts, retries, vetoes, cancellation, streamed bodies,
// timeouts, connection failures and the rollover replay.
#include "DevBackendServer.h"
#include "Files.h"
#include "Hashing.h"
#include "HttpModule.h"
#include "Logging.h"
#include "QuorvexApiClientTestPeer.h"
#include "Tasks.h"
#include "TestSupport.h"

#include <algorithm>
#include <optional>

namespace
{
using EEndpoint = EDevBackendEndpoint;
// Bounds how long the tests below wait for the server to report that it is holding requests.
constexpr auto Deadline = TestDeadline;

// Holds retries instead of running them, so a test decides when (and whether) they run.
struct FHeldRetries
{
    // Each held retry with the delay it asked for, in the order scheduled; RunUntilDone takes them
    // from the front, so the oldest runs first.
    std::vector<std::pair<float, std::function<void()>>> Pending;
    // Every delay ever requested, kept after its retry has run or been dropped, so a test can
    // check the backoff sequence after the fact.
    std::vector<float> Delays;

    // The returned scheduler captures this, so the FHeldRetries must outlive the client that holds
    // it; in the fixture Retries is declared before Client, and TearDown also resets Client
    // explicitly.
    FQuorvexRetryScheduler Scheduler()
    {
        return [this](float Delay, std::function<void()> Retry)
        {
            // Recorded before parking, so Delays also counts retries that a test never runs.
            Delays.push_back(Delay);
            Pending.emplace_back(Delay, std::move(Retry));
        };
    }
    // Runs every held retry (and those they schedule) until none is left, pumping the
    // game thread for the completions in between.
    void RunUntilDone(const std::function<bool()>& bDone)
    {
        // A fatal assertion here returns only from RunUntilDone, not from the calling test, which
        // carries on with whatever result it has; Heartbeat's value_or covers that case.
        ASSERT_TRUE(PumpUntil(
            [&]
            {
                // At most one retry runs per pump step, and a retry scheduled by the one just run
                // joins the back of Pending, so a chain of retries is interleaved with completions
                // on the game thread.
                if (!Pending.empty())
                {
                    // Moved out and erased before it runs, because running it may call the
                    // scheduler, which emplaces into Pending and would invalidate a reference into
                    // the vector.
                    auto Retry = std::move(Pending.front().second);
                    Pending.erase(Pending.begin());
                    Retry();
                }
                // Checked after every step: once bDone holds, any retries still pending stay held
                // and are never run.
                return bDone();
            }));
    }
};
} // namespace

// Each test gets a fresh dev backend on loopback and a fresh client whose retries go to Retries
// instead of running on their own.
class ApiClientTransport : public FEngineTestBase
{
protected:
    void SetUp() override
    {
        FEngineTestBase::SetUp();
        std::string Error;
        // A server that cannot start aborts SetUp with its own error text.
        ASSERT_TRUE(Server.Start(Error)) << Error;
        BaseUrl = Server.BaseUrl();
        Client = std::make_unique<FQuorvexApiClient>();
        // The provider reads BaseUrl each time it is asked, so a test that reassigns BaseUrl after
        // SetUp, to a closed port or to blanks, redirects later requests without rebuilding the
        // client.
        Client->SetBaseHostUrlProvider([this] { return BaseUrl; });
        Client->SetRetryScheduler(Retries.Scheduler());
    }

    void TearDown() override
    {
        // Stalled answers are released first so the held connections can end before the flush. The
        // timeout cap goes back to 0.f after StalledResponseTimesOut lowers it to 0.25.
        Server.ReleaseStalled();
        FHttpModule::Get().SetHttpTimeoutCap(0.f);
        // The flush runs while both client and server still exist, so pending completions land
        // before either is torn down.
        FHttpModule::Get().GetHttpManager().Flush(EHttpFlushReason::FullFlush);
        Client.reset();
        Server.Stop();
        FEngineTestBase::TearDown();
    }

    // Sends a heartbeat and runs it (with its retries) to the end.
    FQuorvexHttpResult Heartbeat()
    {
        // has_value is the only done signal, since a delivered result may have any status.
        std::optional<FQuorvexHttpResult> Result;
        // The session id contains a space; RejectionIsDeliveredAfterOneAttempt checks that the
        // server saw it unchanged as the path's session id.
        Client->HeartbeatAsync("sess 1", [&](const FQuorvexHttpResult& R) { Result = R; });
        Retries.RunUntilDone([&] { return Result.has_value(); });
        // If RunUntilDone failed before a result arrived, a default result is returned so the
        // caller's checks fail instead of dereferencing an empty optional.
        return Result.value_or(FQuorvexHttpResult());
    }

    FDevBackendServer Server;
    FString BaseUrl;
    FHeldRetries Retries;
    std::unique_ptr<FQuorvexApiClient> Client;
    FLogCapture Log;
};

TEST_F(ApiClientTransport, RejectionIsDeliveredAfterOneAttempt)
{
    // Script queues a single answer, enough here because a 404 is expected to be rejected without
    // a retry.
    Server.Script(EEndpoint::Heartbeat, {FDevBackendAnswer::Respond(404, "no such session")});
    const FQuorvexHttpResult Result = Heartbeat();
    EXPECT_FALSE(Result.bSuccess);
    EXPECT_EQ(Result.StatusCode, 404);
    EXPECT_EQ(Result.Error, "404 no such session");
    // The heartbeat's request body is counted as 2 bytes.
    EXPECT_EQ(Result.RequestBytes, 2);
    EXPECT_EQ(Server.Requests().Count(EEndpoint::Heartbeat), 1u);
    EXPECT_EQ(Server.Requests().ForEndpoint(EEndpoint::Heartbeat)[0].PathSessionId, "sess 1");
    EXPECT_EQ(Log.Count("QuorvexSDK: HTTP rejected (no retry): url="), 1);
    // No delay was ever requested, so the scheduler was never called, not merely left unrun.
    EXPECT_TRUE(Retries.Delays.empty());
}

TEST_F(ApiClientTransport, AnAnswerOverSixteenKiBIsRefusedUnreadAndRetriedUnlessItIsA2xx)
{
    // Exactly at the bound: read as usual.
    const std::string Head = R"({"success":true,"pad":")";
    // The head is 23 characters, so the padding is 16384 - 23 - 2 = 16359 'p's; with the closing
    // quote and brace the answer is exactly 16384 bytes.
    const std::string AtBound = Head + std::string(16384 - Head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(AtBound.size(), 16384u);
    Server.Script(EEndpoint::Heartbeat, {FDevBackendAnswer::Respond(200, AtBound)});
    FQuorvexHttpResult Result = Heartbeat();
    EXPECT_TRUE(Result.bSuccess);
    EXPECT_EQ(Result.ResponseBody, AtBound);

    // One byte more: the answer fails without its body, and the status is kept. A 2xx
    // says the server did the work, so it is not asked again (a create would make a
    // second session); any other status is retried as usual.
    const std::string OverBound = AtBound + " ";
    // ScriptAlways so that any retry would get the same oversized answer. The count of 1 + 1 is
    // the first part's request plus a single attempt for this 200.
    Server.ScriptAlways(EEndpoint::Heartbeat, FDevBackendAnswer::Respond(200, OverBound));
    Result = Heartbeat();
    EXPECT_FALSE(Result.bSuccess);
    EXPECT_EQ(Result.StatusCode, 200);
    EXPECT_TRUE(Result.ResponseBody.empty());
    // The status is kept and the body discarded, and the error names both the size and the bound.
    EXPECT_EQ(Result.Error, "200 answer of 16385 bytes refused (over 16384)");
    EXPECT_EQ(Server.Requests().Count(EEndpoint::Heartbeat), 1u + 1u);
    EXPECT_EQ(Log.Count("QuorvexSDK: response <- 200 answer of 16385 bytes refused"), 1);

    // The same oversized body with a 503 is retried like any server error: three attempts, so the
    // total becomes 2 + 3 and the refusal is logged three times.
    Server.ScriptAlways(EEndpoint::Heartbeat, FDevBackendAnswer::Respond(503, OverBound));
    Result = Heartbeat();
    EXPECT_EQ(Result.StatusCode, 503);
    EXPECT_TRUE(Result.ResponseBody.empty());
    EXPECT_EQ(Server.Requests().Count(EEndpoint::Heartbeat), 2u + 3u);
    EXPECT_EQ(Log.Count("QuorvexSDK: response <- 503 answer of 16385 bytes refused"), 3);
}

TEST_F(ApiClientTransport, RetriesThatNobodyRunsAreBoundedAndTheRestFailAtOnce)
{
    // The host stopped ticking: no held retry runs while requests keep failing.
    Server.ScriptAlways(EEndpoint::Heartbeat, FDevBackendAnswer::Respond(500, "boom"));
    // Forty failing heartbeats, more than the 32 retries the client lets wait at once.
    constexpr int Requests = 40;
    std::vector<std::optional<FQuorvexHttpResult>> Results(Requests);
    for (int Index = 0; Index < Requests; ++Index)
    {
        Client->HeartbeatAsync("sess 1", [&Results, Index](const FQuorvexHttpResult& R)
                               { Results[Index] = R; });
    }
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            // Waits until every request is accounted for, either parked in Pending or refused by
            // the cap, since the first attempts complete in any order.
            return Retries.Pending.size() + static_cast<size_t>(Log.Count("retry not scheduled")) >=
                   static_cast<size_t>(Requests);
        }));
    // The cap is 32 waiting retries; each of the other 8 logs the refusal once.
    EXPECT_EQ(Retries.Pending.size(), 32u);
    EXPECT_EQ(Log.Count("QuorvexSDK: HTTP retry not scheduled: 32 retries are already waiting."),
              Requests - 32);
    const auto Failed =
        std::count_if(Results.begin(), Results.end(), [](const auto& R) { return R.has_value(); });
    // A refused retry delivers the request's last failure right away rather than leaving the
    // caller waiting.
    EXPECT_EQ(Failed, Requests - 32) << "each refused retry fails its request at once";
    // Once the host ticks again the parked ones run to their end.
    Retries.RunUntilDone(
        [&]
        {
            return std::all_of(Results.begin(), Results.end(),
                               [](const auto& R) { return R.has_value(); });
        });
    EXPECT_EQ(Results[0]->StatusCode, 500);
}

TEST_F(ApiClientTransport, ServerErrorIsRetriedTwiceWithGrowingDelays)
{
    // Every attempt gets the same 500 with a plain-text body, so the error text is that body
    // verbatim.
    Server.ScriptAlways(EEndpoint::Heartbeat,
                        FDevBackendAnswer::Respond(500, "boom", "text/plain"));
    const FQuorvexHttpResult Result = Heartbeat();
    EXPECT_EQ(Result.StatusCode, 500);
    EXPECT_EQ(Result.Error, "500 boom");
    // One first attempt plus two retries.
    EXPECT_EQ(Server.Requests().Count(EEndpoint::Heartbeat), 3u);
    EXPECT_EQ(Log.Count("QuorvexSDK: HTTP retry 1/2 url="), 1);
    EXPECT_EQ(Log.Count("QuorvexSDK: HTTP retry 2/2 url="), 1);
    EXPECT_EQ(Log.Count("QuorvexSDK: HTTP failed (after retries): url="), 1);
    ASSERT_EQ(Retries.Delays.size(), 2u);
    // The second delay's window is about twice the first's, and each window leaves room for spread
    // around its value.
    EXPECT_GE(Retries.Delays[0], 0.2f);
    EXPECT_LE(Retries.Delays[0], 0.3f);
    EXPECT_GE(Retries.Delays[1], 0.4f);
    EXPECT_LE(Retries.Delays[1], 0.6f);
}

TEST_F(ApiClientTransport, ClosedPortFailsEveryAttemptWithoutAStatus)
{
    // Nothing listens on this loopback port, so every attempt fails at connect time and never gets
    // an HTTP status.
    BaseUrl = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    const FQuorvexHttpResult Result = Heartbeat();
    EXPECT_EQ(Result.StatusCode, 0);
    EXPECT_FALSE(Result.bTimedOut);
    EXPECT_EQ(Result.Error, "Connection failed (DNS or transport error)");
    const auto Failures = Log.Matching("QuorvexSDK: HTTP connection failed: url=");
    // Each of the three attempts is logged at Error level, and the third names itself as attempt=3
    // with timedOut=false.
    ASSERT_EQ(Failures.size(), 3u);
    EXPECT_EQ(Failures[0].Verbosity, ELogVerbosity::Error);
    EXPECT_NE(Failures[2].Message.find("attempt=3 timedOut=false"), FString::npos);
    EXPECT_EQ(Log.Count("QuorvexSDK: HTTP failed (after retries): url="), 1);
}

TEST_F(ApiClientTransport, StalledResponseTimesOut)
{
    // The 0.25 s cap makes each of the three stalled attempts time out quickly; TearDown lifts the
    // cap again.
    FHttpModule::Get().SetHttpTimeoutCap(0.25f);
    Server.ScriptAlways(EEndpoint::Heartbeat, FDevBackendAnswer::Stall());
    const FQuorvexHttpResult Result = Heartbeat();
    EXPECT_TRUE(Result.bTimedOut);
    EXPECT_EQ(Result.StatusCode, 0);
    EXPECT_EQ(Result.Error, "Connection timed out");
    // Each of the three attempts is logged as a timeout.
    EXPECT_EQ(Log.Count("timedOut=true"), 3);
}

TEST_F(ApiClientTransport, VetoedUploadFailureIsNotRetried)
{
    Server.ScriptAlways(EEndpoint::RefreshUploadUrl, FDevBackendAnswer::Respond(503, "slow down"));
    std::optional<FQuorvexHttpResult> Result;
    // An in-memory body of three bytes with no file path; the last argument vetoes a retry
    // whenever the status is 503.
    FQuorvexApiClientTestPeer::SendContent(
        *Client, Client->BuildRefreshUploadUrlEndpoint("s"), "POST", "", {1, 2, 3},
        [&](const FQuorvexHttpResult& R) { Result = R; },
        [](const FQuorvexHttpResult& R) { return R.StatusCode == 503; });
    Retries.RunUntilDone([&] { return Result.has_value(); });
    EXPECT_EQ(Result->StatusCode, 503);
    // The veto keeps the 503, normally retried, to a single request.
    EXPECT_EQ(Server.Requests().Count(EEndpoint::RefreshUploadUrl), 1u);
    EXPECT_EQ(Log.Count("QuorvexSDK: HTTP retry vetoed by caller"), 1);
    // A vetoed 503 is classified as the store being busy.
    EXPECT_EQ(FQuorvexApiClient::ClassifyUploadFailure(*Result), EQuorvexUploadFailureKind::Busy);
}

TEST_F(ApiClientTransport, CancelWhileARetryWaitsSendsNothingMore)
{
    Server.ScriptAlways(EEndpoint::Heartbeat, FDevBackendAnswer::Respond(500));
    std::optional<FQuorvexHttpResult> Result;
    Client->HeartbeatAsync("s", [&](const FQuorvexHttpResult& R) { Result = R; });
    // A pending retry means the first attempt has already failed and its retry is parked.
    ASSERT_TRUE(PumpUntil([&] { return !Retries.Pending.empty(); }));
    Client->CancelInFlightRequests();
    // Running the parked retry after the cancel sends nothing and delivers the cancellation, so
    // the server counts one request.
    Retries.RunUntilDone([&] { return Result.has_value(); });
    EXPECT_TRUE(Result->bCanceled);
    EXPECT_EQ(Result->Error, "Canceled");
    EXPECT_EQ(Server.Requests().Count(EEndpoint::Heartbeat), 1u);
}

TEST_F(ApiClientTransport, CancelReachesEveryChainOnTheWireAndWaitingToRetryOnce)
{
    // A single 500 for the first heartbeat, which is then parked waiting to retry.
    Server.Script(EEndpoint::Heartbeat, {FDevBackendAnswer::Respond(500)});
    std::optional<FQuorvexHttpResult> Parked;
    Client->HeartbeatAsync("parked", [&](const FQuorvexHttpResult& R) { Parked = R; });
    ASSERT_TRUE(PumpUntil([&] { return !Retries.Pending.empty(); }));
    // Three more on the wire, held by the server; older ones must be cancelled too.
    Server.ScriptAlways(EEndpoint::Heartbeat, FDevBackendAnswer::Stall());
    std::vector<int> Calls(3, 0);
    std::vector<FQuorvexHttpResult> Results(3);
    for (int Index = 0; Index < 3; ++Index)
    {
        Client->HeartbeatAsync("wire-" + std::to_string(Index),
                               [&, Index](const FQuorvexHttpResult& R)
                               {
                                   ++Calls[Index];
                                   Results[Index] = R;
                               });
    }
    // All three are confirmed on the wire, held by the server, before the cancel is issued.
    ASSERT_TRUE(Server.WaitForStalled(3, Deadline));
    Client->CancelInFlightRequests();
    // Callbacks are delivered later on the game thread, never from inside CancelInFlightRequests.
    EXPECT_FALSE(Parked.has_value()) << "never inside the cancelling call";
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Each chain's callback must fire exactly once; a count of 2 would mean a cancelled
            // request also reported its late answer.
            return Parked.has_value() && Calls == std::vector<int>{1, 1, 1};
        }));
    EXPECT_TRUE(Parked->bCanceled);
    for (const FQuorvexHttpResult& Result : Results)
    {
        EXPECT_TRUE(Result.bCanceled);
    }
    // The parked retry, run now, sends nothing; the held requests, released, report
    // nothing more.
    Server.ReleaseStalled();
    Retries.RunUntilDone([&] { return Retries.Pending.empty(); });
    // Gives the released requests time to complete, then drains the game thread so any stray late
    // callback would show in Calls.
    FTaskGraph::WaitForGameThreadTask(0.2);
    while (FTaskGraph::PumpGameThreadTasks() > 0)
    {
    }
    EXPECT_EQ(Calls, (std::vector<int>{1, 1, 1}));
    // The parked chain's first attempt plus the three held requests; the parked retry sent
    // nothing.
    EXPECT_EQ(Server.Requests().Count(EEndpoint::Heartbeat), 4u);
}

TEST_F(ApiClientTransport, NonCancelableCallsSurviveACancel)
{
    // The 100 ms delay keeps the end-session request on the wire when the cancel arrives.
    Server.Script(EEndpoint::EndSession, {FDevBackendAnswer::Respond(200, "{}").WithDelay(
                                             std::chrono::milliseconds(100))});
    std::optional<FQuorvexHttpResult> Result;
    FQuorvexEndSessionRequest Request;
    Request.Reason = "UserStopped";
    Client->SendEndSessionAsync("s", Request, [&](const FQuorvexHttpResult& R) { Result = R; });
    Client->CancelInFlightRequests();
    ASSERT_TRUE(PumpUntil([&] { return Result.has_value(); }));
    EXPECT_TRUE(Result->bSuccess);
}

TEST_F(ApiClientTransport, ClientDestroyedMidRequestReportsCanceled)
{
    Server.ScriptAlways(EEndpoint::Heartbeat, FDevBackendAnswer::Stall());
    std::optional<FQuorvexHttpResult> Result;
    Client->HeartbeatAsync("s", [&](const FQuorvexHttpResult& R) { Result = R; });
    ASSERT_TRUE(Server.WaitForStalled(1, Deadline));
    // The client is destroyed while the server still holds its request, and only then is the
    // answer released.
    Client.reset();
    Server.ReleaseStalled();
    // The callback still fires after the client is gone and reports a cancel rather than the
    // released answer.
    ASSERT_TRUE(PumpUntil([&] { return Result.has_value(); }));
    EXPECT_TRUE(Result->bCanceled);
}

TEST_F(ApiClientTransport, StreamedFileArrivesByteIdentical)
{
    const FString Path = Saved.File("batch.zip");
    // 3 MiB plus 5 bytes, so the size is not a round multiple.
    std::vector<uint8> Bytes(3 * 1024 * 1024 + 5);
    for (size_t I = 0; I < Bytes.size(); ++I)
    {
        Bytes[I] = static_cast<uint8>(I * 31 + (I >> 9));
    }
    ASSERT_TRUE(FFileHelper::SaveArrayToFile(Bytes, Path));
    Server.ScriptAlways(EEndpoint::RefreshUploadUrl, FDevBackendAnswer::Respond(200, "{}"));
    std::optional<FQuorvexHttpResult> Result;
    FQuorvexApiClientTestPeer::SendContent(*Client, Client->BuildRefreshUploadUrlEndpoint("s"),
                                           "POST", Path, {},
                                           [&](const FQuorvexHttpResult& R) { Result = R; });
    Retries.RunUntilDone([&] { return Result.has_value(); });
    ASSERT_TRUE(Result->bSuccess) << Result->Error;
    // RequestBytes reports the file's size for a streamed body.
    EXPECT_EQ(Result->RequestBytes, static_cast<int32>(Bytes.size()));
    const auto Received = Server.Requests().ForEndpoint(EEndpoint::RefreshUploadUrl);
    ASSERT_EQ(Received.size(), 1u);
    EXPECT_EQ(FSHA1::ToHex(FSHA1::HashBuffer(Received[0].Body.data(), Received[0].Body.size())),
              FSHA1::ToHex(FSHA1::HashBuffer(Bytes.data(), Bytes.size())));
    EXPECT_EQ(Received[0].Header("Content-Type"), "application/zip");
    // No Expect header is sent with the streamed upload.
    EXPECT_EQ(Received[0].Header("Expect"), "");

    std::optional<FQuorvexHttpResult> Missing;
    FQuorvexApiClientTestPeer::SendContent(*Client, Client->BuildRefreshUploadUrlEndpoint("s"),
                                           "POST", Saved.File("gone.zip"), {},
                                           [&](const FQuorvexHttpResult& R) { Missing = R; });
    // A body file that cannot be opened fails before anything is sent, inside SendContent itself.
    ASSERT_TRUE(Missing.has_value()) << "delivered at once";
    EXPECT_EQ(Missing->Error, "Could not stream upload body from " + Saved.File("gone.zip"));
}

TEST_F(ApiClientTransport, CreateThenRolloverReplaysTheCachedRequest)
{
    FQuorvexConfigRequest Request;
    // Set on purpose: the create's body still says isRollover false, and only the replays send
    // true.
    Request.bIsRollover = true;
    Request.InGameId = "player";
    Request.Sdk.Version = "2.0.0";
    std::optional<FQuorvexHttpResult> Created;
    Client->CreateSessionAsync(Request, [&](const FQuorvexHttpResult& R) { Created = R; });
    Retries.RunUntilDone([&] { return Created.has_value(); });
    ASSERT_TRUE(Created->bSuccess) << Created->Error;
    FQuorvexSessionData Session;
    FString Error;
    ASSERT_TRUE(FQuorvexApiClient::ParseSessionResponse(Created->ResponseBody, Session, Error))
        << Error;
    EXPECT_FALSE(Session.SessionId.empty());
    EXPECT_FALSE(Session.UploadCredentials.UploadUrl.empty());

    // The cached payload's in-game id is updated in place, and the next replay carries it.
    Client->UpdateLastConfigPayloadInGameId("renamed");
    // Each refresh replays the cached create request and yields a session id different from the
    // first one.
    for (int Round = 0; Round < 2; ++Round)
    {
        bool bDone = false;
        std::shared_ptr<FQuorvexSessionData> Refreshed;
        Client->RefreshSessionAsync(
            [&](std::shared_ptr<FQuorvexSessionData> Data)
            {
                Refreshed = Data;
                bDone = true;
            });
        Retries.RunUntilDone([&] { return bDone; });
        ASSERT_TRUE(Refreshed);
        EXPECT_NE(Refreshed->SessionId, Session.SessionId);
    }
    const auto Bodies = Server.Requests().ForEndpoint(EEndpoint::SessionCreate);
    // One create plus two replays.
    ASSERT_EQ(Bodies.size(), 3u);
    EXPECT_EQ(Bodies[0].JsonBody()["isRollover"], false);
    EXPECT_EQ(Bodies[1].JsonBody()["isRollover"], true);
    EXPECT_EQ(Bodies[2].JsonBody()["isRollover"], true);
    EXPECT_EQ(Bodies[2].JsonBody()["inGameId"], "renamed");

    // After the reset no endpoint or payload is cached, so the refresh fails inside the call,
    // which bDone shows without pumping.
    Client->ResetSessionState();
    bool bDone = false;
    Client->RefreshSessionAsync(
        [&](std::shared_ptr<FQuorvexSessionData> Data)
        {
            EXPECT_FALSE(Data);
            bDone = true;
        });
    EXPECT_TRUE(bDone);
    EXPECT_TRUE(Log.Contains("RefreshSession: no cached endpoint or config payload available"));
}

TEST_F(ApiClientTransport, InGameIdPatchSendsNullForAnEmptyId)
{
    std::optional<bool> Ok;
    // An empty in-game id is sent as JSON null in a PATCH that also names the session.
    Client->UpdateSessionInGameIdAsync("s", "", [&](bool bOk) { Ok = bOk; });
    Retries.RunUntilDone([&] { return Ok.has_value(); });
    const auto Patches = Server.Requests().ForEndpoint(EEndpoint::SessionUpdate);
    ASSERT_EQ(Patches.size(), 1u);
    EXPECT_EQ(Patches[0].Method, "PATCH");
    EXPECT_TRUE(Patches[0].JsonBody()["inGameId"].is_null());
    EXPECT_EQ(Patches[0].JsonBody()["sessionId"], "s");
}

TEST_F(ApiClientTransport, EmptyBaseUrlCompletesAtOnce)
{
    // A base URL of blanks counts as empty, so both calls below complete inside the call with a
    // failure and no request.
    BaseUrl = "  ";
    std::optional<FQuorvexHttpResult> Result;
    Client->CreateSessionAsync(FQuorvexConfigRequest(),
                               [&](const FQuorvexHttpResult& R) { Result = R; });
    ASSERT_TRUE(Result.has_value());
    EXPECT_EQ(Result->Error, "Session endpoint is empty");
    std::optional<bool> Refreshed;
    Client->RefreshUploadUrlAsync("s", [&](bool bOk, const FQuorvexUploadCredentials&)
                                  { Refreshed = bOk; });
    EXPECT_EQ(Refreshed, false);
}

TEST_F(ApiClientTransport, UploadUrlRefreshReportsEachOutcomeOnce)
{
    struct FCase
    {
        const char* Name;
        int Status;
        const char* Body;
        bool bOk;
        const char* Warning;
    };
    // Each case is a single answer to a refresh and either the warning it must log once or, when
    // there is none, the credentials it must deliver.
    const FCase Cases[] = {
        {"refused", 403, "{}", false, "QuorvexSDK: RefreshUploadUrl: HTTP failed status=403"},
        {"not JSON", 200, "<html>", false,
         "QuorvexSDK: RefreshUploadUrl: could not parse response"},
        {"no credentials at the top level", 200,
         R"({"data":{"uploadCredentials":{"uploadUrl":"u"}}})", false,
         "QuorvexSDK: RefreshUploadUrl: response carried no uploadCredentials"},
        {"no upload URL", 200, R"({"uploadCredentials":{"bucketName":"b"}})", false,
         "QuorvexSDK: RefreshUploadUrl: uploadCredentials had no usable uploadUrl"},
        {"fresh credentials", 200,
         R"({"uploadCredentials":{"uploadUrl":"https://u","storageProvider":"B2","expiresAt":"2030-01-01T00:00:00Z"}})",
         true, nullptr},
    };
    for (const FCase& Case : Cases)
    {
        // SCOPED_TRACE tags each failure with its case name, and Log.Clear keeps each case's
        // counts separate.
        SCOPED_TRACE(Case.Name);
        Log.Clear();
        // One scripted answer per case; a retry would find none scripted.
        Server.Script(EEndpoint::RefreshUploadUrl,
                      {FDevBackendAnswer::Respond(Case.Status, Case.Body)});
        int32 Calls = 0;
        bool bOk = false;
        FQuorvexUploadCredentials Got;
        Client->RefreshUploadUrlAsync("s",
                                      [&](bool bInOk, const FQuorvexUploadCredentials& Credentials)
                                      {
                                          ++Calls;
                                          bOk = bInOk;
                                          Got = Credentials;
                                      });
        Retries.RunUntilDone([&] { return Calls > 0; });
        // Every outcome, a failure or fresh credentials, reaches the callback exactly once.
        EXPECT_EQ(Calls, 1);
        EXPECT_EQ(bOk, Case.bOk);
        if (Case.Warning)
        {
            // Credentials nested under data are not accepted; only a top-level uploadCredentials
            // with a usable uploadUrl counts.
            EXPECT_EQ(Log.Count(Case.Warning), 1);
        }
        else
        {
            EXPECT_EQ(Got.UploadUrl, "https://u");
            EXPECT_TRUE(Log.Contains("QuorvexSDK: Upload credentials refreshed. provider=B2"));
        }
    }
}
