// A recording scene whose session's upload URL points at the hostile server: every
// answer of the table meets a real batch upload in each store's shape (and, for a
// refusal, the credential refresh it leads to). The same checks as for the backend calls: no crash
// or hang, a bounded stop, nothing secret or raw in the log, no body kept; the longest single
// game-thread call is printed, not asserted: here it includes the frames' capture work.
#include "HostileChecks.h"
#include "HttpModule.h"
#include "QuorvexSubsystemTestBase.h"
#include "Tasks.h"
#include "TestEngineScene.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>

namespace
{
using FSteadyClock = std::chrono::steady_clock;

// Every engine frame of StoreFrameSeconds asks for one capture; a batch goes every 4 frames.
constexpr float StoreFrameSeconds = 0.5f;
} // namespace

class HostileStore : public FQuorvexSubsystemTestBase,
                     public ::testing::WithParamInterface<std::tuple<EHostileStore, size_t>>
{
protected:
    static void TearDownTestSuite() { SuiteFigures.Print("HostileStore"); }

    void SetUp() override
    {
        Scene = std::make_unique<FTestEngineScene>();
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
        FHostileSessionTimes Times;
        Times.HeartbeatSeconds = 0;
        Times.UploadIntervalMs = static_cast<int>(StoreFrameSeconds * 1000.f) * 4;
        Times.CaptureIntervalSeconds = StoreFrameSeconds;
        Server.Answer(HostileEndpointPath(EHostileEndpoint::SessionCreate),
                      HttpAnswer(200, GoodCreateBody(Server.BaseUrl(), Times, Store())));
        Server.Answer(HostileEndpointPath(EHostileEndpoint::CredentialRefresh),
                      HttpAnswer(200, GoodRefreshBody(Server.BaseUrl(), Store())));
        Server.Answer("/end", HttpAnswer(200, R"({"success":true})"));
        Scene->Tick(2);
    }

    void TearDown() override
    {
        FQuorvexSubsystemTestBase::TearDown();
        Server.Stop();
        Scene.reset();
        FHttpModule::Get().SetHttpTimeoutCap(0.f);
        FHttpModule::Get().GetHttpManager().SetFlushLimits(2.0, 4.0);
    }

    static EHostileStore Store() { return std::get<0>(GetParam()); }
    static const FHostileCase& Case() { return HostileCases()[std::get<1>(GetParam())]; }

    // Game frames until Condition holds. Game time waits while an upload the SDK has
    // begun (its archive being built, its body prepared, or handed to the network) has
    // not reached the server yet: frames that run on meanwhile read to the SDK as a slow
    // network (a starved worker or network thread on a loaded machine), and capture would
    // stop before the answer under test was ever given.
    bool FramesUntil(const std::function<bool()>& Condition)
    {
        return PumpUntil(
            [&]
            {
                if (Condition())
                {
                    return true;
                }
                const int32 Begun = std::max(Log.Count("QuorvexSDK: uploading batch source="),
                                             Log.Count("QuorvexSDK: UploadEventZip"));
                if (static_cast<size_t>(Begun) <= Server.Requests(StorePath))
                {
                    Scene->Loop.Tick(StoreFrameSeconds);
                }
                return false;
            });
    }

    // Uploads that ended, well or not, and captures an upload's refusal stopped.
    int32 UploadOutcomes() const
    {
        return Log.Count("QuorvexSDK: Event upload failed") +
               Log.Count("QuorvexSDK: event upload success") +
               Log.Count("QuorvexSDK: Capture stopped.");
    }

    const std::string StorePath = HostileEndpointPath(EHostileEndpoint::StoreUpload);
    std::unique_ptr<FTestEngineScene> Scene;
    FHostileServer Server;
    inline static FHostileSuiteFigures SuiteFigures; // every member: the test's (game) thread
};

TEST_P(HostileStore, TheAnswerIsSurvivedLogsNothingSecretAndNeverStallsTheGame)
{
    const FHostileCase& Case = this->Case();
    Server.Answer(StorePath,
                  Case.Script({EHostileEndpoint::StoreUpload, Server.BaseUrl(), GoodStoreBody(),
                               HostileIssuedSecrets(Server.BaseUrl(), Store())}));
    FCompletionProbe Started;
    Subsystem->StartSessionNative("player", "", Started.Callback());
    ASSERT_TRUE(FramesUntil([&] { return Started.Calls > 0; }));
    ASSERT_EQ(Started.Response, EQuorvexSdkResponse::QUORVEX_SUCCESS) << Started.Message;
    const size_t HeapBefore = HostileHeapInUse();
    FEngineTimings::Reset();
    const long SwitchesBefore = HostileInvoluntarySwitches();

    ASSERT_TRUE(FramesUntil([&] { return UploadOutcomes() > 0; })) << "no upload ever ended";
    EXPECT_GE(Server.Requests(StorePath), 1u);

    const FSteadyClock::time_point StopStarted = FSteadyClock::now();
    Subsystem->Deinitialize();
    Pump();
    const double StopSeconds =
        std::chrono::duration<double>(FSteadyClock::now() - StopStarted).count();
    EXPECT_LT(StopSeconds, HostileStopBoundSeconds);
    EXPECT_EQ(FHttpModule::Get().GetHttpManager().NumOutstanding(), 0);
    // The scene's capture work runs as game-thread tasks beside the upload's completion,
    // so the figure here is the frame's, printed and not held to the answer's budget.
    SuiteFigures.Add(ExpectNoAnswerStallsTheGameThread(HostileStoreName(Store()), Case.Name,
                                                       StopSeconds, SwitchesBefore, false));
    ExpectNoSecretOrRawCharacterLogged(Log);
    if (Case.bHugeAnswer)
    {
        ExpectHeapBackNear(HeapBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAnswer, HostileStore,
                         ::testing::Combine(::testing::Values(EHostileStore::Gcs, EHostileStore::B2,
                                                              EHostileStore::SignedPut),
                                            ::testing::Range<size_t>(0, HostileCases().size())),
                         [](const ::testing::TestParamInfo<HostileStore::ParamType>& Info)
                         {
                             return std::string(HostileStoreName(std::get<0>(Info.param))) + "_" +
                                    HostileCases()[std::get<1>(Info.param)].Name;
                         });
