// Each call that keeps a session going (create, heartbeat, credential refresh),
// answered by a raw-socket server in every broken or hostile way of the table in
// HostileAnswers.cpp. For every answer: nothing crashes or hangs, the stop returns
// within its bound, no captured log line carries a planted credential or a raw
// control character, the answer's body is not kept, and no single game-thread call
// (a completion the SDK runs for an answer) takes longer than 2 ms; the longest tick of
// the SDK meanwhile is printed beside it. Both tests run the whole table: one lets
// each call run to its end, the other stops while the answer is under way.
#include "HostileChecks.h"
#include "HttpModule.h"
#include "QuorvexApiClient.h"
#include "QuorvexSubsystemTestBase.h"
#include "Tasks.h"
#include "Tickable.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <tuple>

namespace
{
using FSteadyClock = std::chrono::steady_clock;

// Game time each frame moves on: retries and heartbeats come due in a few frames.
constexpr float FrameSeconds = 0.1f;

using FHostileParam = std::tuple<EHostileEndpoint, size_t>; // endpoint, index into HostileCases()

std::string ParamName(const ::testing::TestParamInfo<FHostileParam>& Info)
{
    return std::string(HostileEndpointName(std::get<0>(Info.param))) + "_" +
           HostileCases()[std::get<1>(Info.param)].Name;
}
} // namespace

class HostileBackend : public FQuorvexSubsystemTestBase,
                       public ::testing::WithParamInterface<FHostileParam>
{
protected:
    static void TearDownTestSuite() { SuiteFigures.Print("HostileBackend"); }

    void SetUp() override
    {
        FQuorvexSubsystemTestBase::SetUp();
        // The engine's worker pool starts on first use: started here, its start-up is
        // not counted against the first answer that posts work.
        FTaskGraph::NumBackgroundWorkers();
        FHttpModule::Get().SetHttpTimeoutCap(HostileTimeoutCapSeconds);
        FHttpModule::Get().GetHttpManager().SetFlushLimits(HostileSoftFlushSeconds,
                                                           HostileHardFlushSeconds);
        std::string Error;
        ASSERT_TRUE(Server.Start(Error)) << Error;
        Subsystem->BaseHostUrlOverride = Server.BaseUrl();
        Server.Answer(HostileEndpointPath(EHostileEndpoint::SessionCreate),
                      HttpAnswer(200, GoodCreateBody(Server.BaseUrl())));
        Server.Answer(HostileEndpointPath(EHostileEndpoint::Heartbeat),
                      HttpAnswer(200, GoodHeartbeatBody()));
        Server.Answer(HostileEndpointPath(EHostileEndpoint::CredentialRefresh),
                      HttpAnswer(200, GoodRefreshBody(Server.BaseUrl())));
        Server.Answer("/end", HttpAnswer(200, R"({"success":true})"));
    }

    void TearDown() override
    {
        FQuorvexSubsystemTestBase::TearDown();
        Server.Stop();
        FHttpModule::Get().SetHttpTimeoutCap(0.f);
        FHttpModule::Get().GetHttpManager().SetFlushLimits(2.0, 4.0);
    }

    std::string GoodBody(EHostileEndpoint Endpoint) const
    {
        switch (Endpoint)
        {
        case EHostileEndpoint::SessionCreate:
            return GoodCreateBody(Server.BaseUrl());
        case EHostileEndpoint::Heartbeat:
            return GoodHeartbeatBody();
        case EHostileEndpoint::CredentialRefresh:
            return GoodRefreshBody(Server.BaseUrl());
        case EHostileEndpoint::StoreUpload:
            return GoodStoreBody();
        }
        return {};
    }

    // Engine frames (the SDK's tick, then the game thread's tasks) until Condition holds.
    bool FramesUntil(const std::function<bool()>& Condition)
    {
        return PumpUntil(
            [&]
            {
                FTickableGameObject::TickObjects(FrameSeconds);
                return Condition();
            });
    }

    // A session started against the well-behaved answers, without running a frame
    // (so no heartbeat has gone out yet).
    void StartGoodSession()
    {
        FCompletionProbe Started;
        Subsystem->StartSessionNative("player", "", Started.Callback());
        ASSERT_TRUE(PumpUntil([&] { return Started.Calls > 0; }));
        ASSERT_EQ(Started.Response, EQuorvexSdkResponse::QUORVEX_SUCCESS) << Started.Message;
    }

    // Aims the case's answer at the endpoint; the heap and the timings start from here.
    void ArmCase()
    {
        if (Endpoint() != EHostileEndpoint::SessionCreate)
        {
            ASSERT_NO_FATAL_FAILURE(StartGoodSession());
        }
        // Before the create, the SDK holds no credentials a server could repeat.
        std::vector<std::string> Issued;
        if (Endpoint() != EHostileEndpoint::SessionCreate)
        {
            Issued = HostileIssuedSecrets(Server.BaseUrl());
        }
        Server.Answer(HostileEndpointPath(Endpoint()),
                      Case().Script({Endpoint(), Server.BaseUrl(), GoodBody(Endpoint()), Issued}));
        HeapBefore = HostileHeapInUse();
        FEngineTimings::Reset();
        SwitchesBefore = HostileInvoluntarySwitches();
    }

    // Starts the call the endpoint answers. A heartbeat starts with the next frames.
    void BeginCall()
    {
        switch (Endpoint())
        {
        case EHostileEndpoint::SessionCreate:
            Subsystem->StartSessionNative("player", "", Created.Callback());
            break;
        case EHostileEndpoint::Heartbeat:
            break;
        case EHostileEndpoint::CredentialRefresh:
            // The upload path's call, made by a client driven here directly, retries due
            // at once.
            RefreshClient = std::make_unique<FQuorvexApiClient>();
            RefreshClient->SetBaseHostUrlProvider([this] { return FString(Server.BaseUrl()); });
            RefreshClient->SetRetryScheduler(
                [](float, std::function<void()> Retry)
                { AsyncTask(ENamedThreads::GameThread, std::move(Retry)); });
            RefreshClient->RefreshUploadUrlAsync("hostile-session-1",
                                                 [this](bool, const FQuorvexUploadCredentials&)
                                                 { bRefreshDone = true; });
            break;
        case EHostileEndpoint::StoreUpload:
            FAIL() << "store uploads are HostileStore's";
        }
    }

    int32 HeartbeatOutcomes() const
    {
        return Log.Count("QuorvexSDK: heartbeat ok.") +
               Log.Count("QuorvexSDK: heartbeat failed to reach the server.") +
               Log.Count("QuorvexSDK: heartbeat reported the session is no longer active.");
    }

    // Whether the call has delivered its outcome (after all its retries).
    bool CallEnded() const
    {
        switch (Endpoint())
        {
        case EHostileEndpoint::SessionCreate:
            return Created.Calls > 0;
        case EHostileEndpoint::Heartbeat:
            return HeartbeatOutcomes() > 0;
        case EHostileEndpoint::CredentialRefresh:
            return bRefreshDone;
        case EHostileEndpoint::StoreUpload:
            break;
        }
        return true;
    }

    // Stops everything that could be waiting on the server, then checks what the case
    // left behind.
    void StopAndCheck(const char* Variant)
    {
        const FSteadyClock::time_point StopStarted = FSteadyClock::now();
        RefreshClient.reset();
        Subsystem->Deinitialize();
        Pump();
        const double StopSeconds =
            std::chrono::duration<double>(FSteadyClock::now() - StopStarted).count();
        EXPECT_LT(StopSeconds, HostileStopBoundSeconds);
        EXPECT_EQ(FHttpModule::Get().GetHttpManager().NumOutstanding(), 0);
        const std::string Name = std::string(Case().Name) + Variant;
        SuiteFigures.Add(ExpectNoAnswerStallsTheGameThread(
            HostileEndpointName(Endpoint()), Name.c_str(), StopSeconds, SwitchesBefore));
        ExpectNoSecretOrRawCharacterLogged(Log);
        EXPECT_EQ(Created.Message.find(HostileSecretMarker), FString::npos) << Created.Message;
        if (Case().bHugeAnswer)
        {
            ExpectHeapBackNear(HeapBefore);
        }
    }

    EHostileEndpoint Endpoint() const { return std::get<0>(GetParam()); }
    const FHostileCase& Case() const { return HostileCases()[std::get<1>(GetParam())]; }

    FHostileServer Server;
    FCompletionProbe Created; // the start a create case makes
    std::unique_ptr<FQuorvexApiClient> RefreshClient;
    bool bRefreshDone = false;
    size_t HeapBefore = 0;
    long SwitchesBefore = 0;
    inline static FHostileSuiteFigures SuiteFigures; // every member: the test's (game) thread
};

TEST_P(HostileBackend, TheWholeAnswerIsSurvivedLogsNothingSecretAndNeverStallsTheGame)
{
    ASSERT_NO_FATAL_FAILURE(ArmCase());
    ASSERT_NO_FATAL_FAILURE(BeginCall());
    ASSERT_TRUE(FramesUntil([&] { return CallEnded(); })) << "the call never ended";
    EXPECT_GE(Server.Requests(HostileEndpointPath(Endpoint())), 1u);
    StopAndCheck("");
}

TEST_P(HostileBackend, StoppingWhileTheAnswerIsUnderWayReturnsWithinItsBound)
{
    ASSERT_NO_FATAL_FAILURE(ArmCase());
    ASSERT_NO_FATAL_FAILURE(BeginCall());
    const std::string Path = HostileEndpointPath(Endpoint());
    ASSERT_TRUE(FramesUntil([&] { return Server.Requests(Path) >= 1; }));
    StopAndCheck(" (stopped mid-answer)");
}

INSTANTIATE_TEST_SUITE_P(EveryAnswer, HostileBackend,
                         ::testing::Combine(::testing::Values(EHostileEndpoint::SessionCreate,
                                                              EHostileEndpoint::Heartbeat,
                                                              EHostileEndpoint::CredentialRefresh),
                                            ::testing::Range<size_t>(0, HostileCases().size())),
                         ParamName);
