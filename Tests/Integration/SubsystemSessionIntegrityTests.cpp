// Late answers, re-entrant hosts and teardown against the dev backend over real HTTP:
// whatever arrives late or out of order, no backend session is left open that
// nothing ends, no answer of an ended session acts on the next one, and every
// completion is called exactly once.
#include "Clock.h"
#include "SubsystemBackendTestBase.h"

#include <functional>
#include <thread>

namespace
{
using EEndpoint = EDevBackendEndpoint;
using EResp = EQuorvexSdkResponse;
using EState = EQuorvexSdkState;
} // namespace

// Fixture for the session-integrity tests. It shortens the heartbeat interval and adds helpers
// that start and stop sessions through the subsystem's native calls and read the dev backend's
// recorded sessions and requests.
class SubsystemSessionIntegrity : public FSubsystemBackendTestBase
{
protected:
    // Takes the backend's default capture config and sets the heartbeat interval to one second.
    // The tests pair this with a single Subsystem->Tick(1.0f) whenever they need a heartbeat to go
    // out.
    nlohmann::json CaptureConfig() const override
    {
        nlohmann::json Config = FDevBackendOptions::DefaultCaptureConfig();
        Config["heartbeatIntervalSeconds"] = 1;
        return Config;
    }

    // Starts a session and waits until it captures; returns its id.
    FString StartAndWait(const char* Player = "player")
    {
        // The probe counts completion calls and keeps the last response and message. TickUntil
        // drives the subsystem until the first call arrives.
        FCompletionProbe Started;
        Subsystem->StartSessionNative(Player, "", Started.Callback());
        // These are EXPECTs, not ASSERTs, because gtest's fatal assertions only work in functions
        // returning void. A start that fails or times out still returns whatever id the subsystem
        // holds, and the test goes on with it.
        EXPECT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
        EXPECT_EQ(Started.Response, EResp::QUORVEX_SUCCESS) << Started.Message;
        return Subsystem->GetCurrentSessionId();
    }

    void StopAndWait()
    {
        FCompletionProbe Stopped;
        Subsystem->StopSessionNative(Stopped.Callback());
        // ASSERT is allowed here because the helper returns void. A timeout returns only from this
        // helper, skips the response check, and leaves the calling test running.
        ASSERT_TRUE(TickUntil([&] { return Stopped.Calls > 0; }));
        EXPECT_EQ(Stopped.Response, EResp::QUORVEX_SUCCESS);
    }

    // Waits until every session the backend created has been ended.
    bool AllBackendSessionsEnded()
    {
        // Polls until no session the backend knows is in any state other than Ended. An empty
        // session list counts as all ended, so this holds at once when nothing was created.
        return PumpUntil(
            [&]
            {
                for (const FDevBackendSession& Session : Server.Sessions().All())
                {
                    if (Session.State != EDevBackendSessionState::Ended)
                    {
                        return false;
                    }
                }
                return true;
            });
    }

    // Returns the session id from the path of each recorded EndSession request. Duplicates are
    // kept, so a session ended twice appears twice. The exact-vector comparisons in the tests
    // would catch that.
    std::vector<std::string> EndedIds() const
    {
        std::vector<std::string> Ids;
        for (const auto& Request : Server.Requests().ForEndpoint(EEndpoint::EndSession))
        {
            Ids.push_back(Request.PathSessionId);
        }
        return Ids;
    }
};

TEST_F(SubsystemSessionIntegrity, ParkedHeartbeatRetryOfAnEndedSessionNeverRollsTheNextOneOver)
{
    FScopedFrozenClock Clock; // the retry stays parked until the clock moves
    const FString First = StartAndWait();
    // Only the next heartbeat is answered 503. The retry it causes is logged as 1/2 and then waits
    // on the frozen clock.
    Server.Script(EEndpoint::Heartbeat, {FDevBackendAnswer::Respond(503, "busy")});
    Subsystem->Tick(1.0f);
    ASSERT_TRUE(PumpUntil([&] { return Log.Contains("QuorvexSDK: HTTP retry 1/2"); }));
    // The backend would now answer the old id as no longer active.
    ASSERT_TRUE(Server.Sessions().MarkInactive(First));

    // The stop and the new start happen while the retry of First's heartbeat is still parked.
    // First is already marked inactive, so a retry that went out now would be answered as a dead
    // session.
    StopAndWait();
    const FString Second = StartAndWait();
    ASSERT_NE(Second, First);
    // Moving the clock frees anything parked on it. The twenty ticks of 0.01 add up to 0.2 s,
    // under the one-second interval, so the new session sends no heartbeat of its own during this
    // loop.
    Clock.Advance(2.0);
    for (int Frame = 0; Frame < 20; ++Frame)
    {
        Subsystem->Tick(0.01f);
        Pump();
    }

    // One heartbeat in total means only First's original request reached the backend. Two creates
    // means no rollover session was made.
    EXPECT_EQ(Server.Requests().Count(EEndpoint::Heartbeat), 1u) << "the retry was cancelled";
    EXPECT_EQ(Server.Requests().Count(EEndpoint::SessionCreate), 2u);
    EXPECT_FALSE(Log.Contains("Rolling the session over"));
    EXPECT_EQ(Subsystem->GetCurrentSessionId(), Second);
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_CAPTURING);
    // The new session's own heartbeat is not held back by the old one's flag.
    Subsystem->Tick(1.0f);
    // Ticking a full second now brings the new session's heartbeat due. This checks that the
    // cancelled retry left no in-flight flag that blocks it.
    ASSERT_TRUE(PumpUntil([&] { return Log.Contains("heartbeat ok. sessionId=" + Second); }));
}

TEST_F(SubsystemSessionIntegrity, RolloverAnsweredAfterTheStopIsEndedNotAdopted)
{
    const FString First = StartAndWait();
    // The rollover's replay is held; the next start's create is handled normally.
    Server.Script(EEndpoint::SessionCreate, {FDevBackendAnswer::Stall()});
    // Marking First inactive makes its next heartbeat come back as a dead session. That starts a
    // rollover, and the rollover's create is the one the script stalls.
    ASSERT_TRUE(Server.Sessions().MarkInactive(First));
    Subsystem->Tick(1.0f);
    ASSERT_TRUE(PumpUntil([&] { return Server.StalledCount() == 1; }));

    // The stop and the fresh start both complete while the rollover's create is held. Only one
    // stall was scripted, so the fresh start's create is answered normally.
    StopAndWait();
    const FString Third = StartAndWait("next-player");
    // The rollover's create now answers after its session was stopped. Two end-session calls are
    // awaited: First's, from the stop, and the late rollover session's.
    Server.ReleaseStalled();
    ASSERT_TRUE(PumpUntil([&] { return EndedIds().size() == 2; }));

    const std::vector<FDevBackendSession> Sessions = Server.Sessions().All();
    ASSERT_EQ(Sessions.size(), 3u);
    const auto Rollover = std::find_if(Sessions.begin(), Sessions.end(),
                                       [](const FDevBackendSession& S) { return S.bRollover; });
    ASSERT_NE(Rollover, Sessions.end());
    // Ends arrive in this order: First, then the rollover. The current session, Third, stays open
    // and capturing, and the late answer was never adopted.
    EXPECT_EQ(EndedIds(), (std::vector<std::string>{First, Rollover->Id}));
    EXPECT_EQ(Subsystem->GetCurrentSessionId(), Third);
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_CAPTURING);
    EXPECT_FALSE(Log.Contains("Session rolled over"));
}

TEST_F(SubsystemSessionIntegrity, DeadSessionAnsweredWithAnErrorStatusRollsOver)
{
    // Each status is the backend's answer to a heartbeat for an inactive session. Both must be
    // read as the session being gone, which means a rollover, not a network failure.
    for (const int Status : {404, 410})
    {
        SCOPED_TRACE(Status);
        Server.SetDeadSessionHeartbeatStatus(Status);
        const FString First = StartAndWait();
        ASSERT_TRUE(Server.Sessions().MarkInactive(First));
        Subsystem->Tick(1.0f);
        ASSERT_TRUE(TickUntil([&] { return Log.Contains("Session rolled over. newSessionId="); }));
        EXPECT_TRUE(Log.Contains("heartbeat reported the session is no longer active"));
        EXPECT_FALSE(Log.Contains("heartbeat failed to reach the server"));
        EXPECT_NE(Subsystem->GetCurrentSessionId(), First);
        StopAndWait();
        // Clearing the log keeps the next status's checks from matching lines left by this round.
        Log.Clear();
    }
    // A session the backend never knew, answered 404 with its error body, too.
    const FString Known = StartAndWait();
    // This session was never marked inactive. The 404 with an error body alone must be enough to
    // roll it over.
    Server.Script(EEndpoint::Heartbeat,
                  {FDevBackendAnswer::Error(404, "SessionNotFound", "No session " + Known)});
    Subsystem->Tick(1.0f);
    ASSERT_TRUE(TickUntil([&] { return Log.Contains("Session rolled over. newSessionId="); }));
}

TEST_F(SubsystemSessionIntegrity, PauseDuringTheCreateThenResumeAnswersBothCallers)
{
    Server.Script(EEndpoint::SessionCreate, {FDevBackendAnswer::Stall()});
    FCompletionProbe Started;
    Subsystem->StartSessionNative("player", "", Started.Callback());
    // Waiting for the stall guarantees the create has reached the backend, so the pause lands on a
    // start that is still in flight.
    ASSERT_TRUE(Server.WaitForStalled(1, TestDeadline));
    ASSERT_EQ(Subsystem->PauseSession(), EResp::QUORVEX_SUCCESS);
    Server.ReleaseStalled();
    // Once the create answers, the session id is set but the state stays paused. Capture never
    // starts, so nothing is sampled and CachedCpu keeps -1.
    ASSERT_TRUE(TickUntil([&] { return !Subsystem->GetCurrentSessionId().empty(); }));
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_PAUSED);
    EXPECT_EQ(Peer->CachedCpu(), -1) << "capture never began, so nothing was sampled";

    FCompletionProbe Resumed;
    Subsystem->ResumeSessionNative(Resumed.Callback());
    Pump();
    // After the resume, each caller has been answered exactly once and both report success.
    EXPECT_EQ(Started.Calls, 1);
    EXPECT_EQ(Started.Response, EResp::QUORVEX_SUCCESS);
    EXPECT_EQ(Resumed.Calls, 1);
    EXPECT_EQ(Resumed.Response, EResp::QUORVEX_SUCCESS);
    EXPECT_GE(Peer->CachedCpu(), 0) << "the resumed capture seeds the system sample";
}

TEST_F(SubsystemSessionIntegrity, ResumeBeforeThePausedCreateAnswersAbandonsItAndEndsItsSession)
{
    Server.Script(EEndpoint::SessionCreate, {FDevBackendAnswer::Stall()});
    FCompletionProbe Started;
    Subsystem->StartSessionNative("player", "", Started.Callback());
    ASSERT_TRUE(Server.WaitForStalled(1, TestDeadline));
    ASSERT_EQ(Subsystem->PauseSession(), EResp::QUORVEX_SUCCESS);
    FCompletionProbe Resumed;
    // The resume comes while the create is still stalled. It is refused as not paused, and the
    // pending start is failed, leaving the subsystem idle.
    Subsystem->ResumeSessionNative(Resumed.Callback());
    ASSERT_TRUE(PumpUntil([&] { return Resumed.Calls > 0 && Started.Calls > 0; }));
    EXPECT_EQ(Resumed.Response, EResp::QUORVEX_ERROR_STATE_NOT_PAUSED);
    EXPECT_EQ(Started.Response, EResp::QUORVEX_ERROR_SESSION_FAILED);
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_IDLE);

    // The create answers late: nobody asked for capture, and its session is ended.
    Server.ReleaseStalled();
    // The late create's session is the only one the backend made, and it gets ended rather than
    // captured into.
    ASSERT_TRUE(PumpUntil([&] { return EndedIds().size() == 1; }));
    ASSERT_EQ(Server.Sessions().All().size(), 1u);
    EXPECT_TRUE(AllBackendSessionsEnded());
    // The extra pump gives any late capture start or repeated completion a chance to show before
    // the checks below.
    Pump();
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_IDLE);
    EXPECT_FALSE(Log.Contains("QuorvexSDK: Capture started"));
    // The late answer does not call the start's completion a second time.
    EXPECT_EQ(Started.Calls, 1);
    // And the host's next start is served.
    StartAndWait("next-player");
}

TEST_F(SubsystemSessionIntegrity, StartFromAStateChangeHandlerDuringTeardownIsRefused)
{
    const FString Id = StartAndWait();
    FCompletionProbe Restarted;
    // The handler starts a new session from inside the transition to idle that teardown causes.
    // The expected refusal is QUORVEX_ERROR_NOT_SUPPORTED.
    const FDelegateHandle Handler = Subsystem->OnSdkStateChanged.Add(
        [&](EState, EState New, const FString&)
        {
            if (New == EState::SDK_STATE_IDLE)
            {
                Subsystem->StartSessionNative("again", "", Restarted.Callback());
            }
        });
    Subsystem->Deinitialize();
    // The handler is removed right after Deinitialize because it captures locals. The refusal is
    // still delivered later by pumping.
    Subsystem->OnSdkStateChanged.Remove(Handler);
    ASSERT_TRUE(PumpUntil([&] { return Restarted.Calls > 0; }));
    EXPECT_EQ(Restarted.Response, EResp::QUORVEX_ERROR_NOT_SUPPORTED);
    Pump();
    EXPECT_EQ(Server.Requests().Count(EEndpoint::SessionCreate), 1u);
    // Only the first session was created, and it was ended exactly once.
    EXPECT_EQ(EndedIds(), std::vector<std::string>{Id});
}

TEST_F(SubsystemSessionIntegrity, ABackendChangedMidSessionAppliesAtTheNextStart)
{
    // A second dev backend on its own port, given the same capture config, so it can serve a full
    // session.
    FDevBackendServer Other;
    Other.SetCaptureConfig(CaptureConfig());
    std::string Error;
    ASSERT_TRUE(Other.Start(Error)) << Error;
    struct FCase
    {
        const char* Name;
        std::function<void()> Change;
        FString NextBackend; // where the next start's create goes
        bool bNextBackendAnswers;
    };
    // The staging switch chooses between the built-in hosts, so it tells only once no
    // override is set: the host drops its override for the built-in staging backend. Its
    // host is a reserved name that never resolves, so the next start fails there; that it
    // went there, and not to the session's backend, is the point.
    const FCase Cases[] = {
        {"base URL override", [&] { Subsystem->BaseHostUrlOverride = Other.BaseUrl(); },
         Other.BaseUrl(), true},
        {"staging switch",
         [&]
         {
             // The staging switch only matters with no override set, as noted above, so the
             // override is cleared first.
             Subsystem->BaseHostUrlOverride.clear();
             Subsystem->SetUseStagingServer(true, /*bPersist=*/false);
         },
         UQuorvexSubsystem::StagingBaseUrl, false},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Each case first points the subsystem back at Server, with staging off, so the session
        // always starts on Server before the change.
        Subsystem->BaseHostUrlOverride = Server.BaseUrl();
        Subsystem->SetUseStagingServer(false, /*bPersist=*/false);
        // These baselines make the per-case checks independent of sessions earlier cases created
        // and ended.
        const size_t Creates = Server.Requests().Count(EEndpoint::SessionCreate);
        const size_t Ends = EndedIds().size();
        const FString Id = StartAndWait();
        Case.Change();
        // The session lives on the backend that created it: its heartbeats and its end go
        // there.
        const size_t Beats = Server.Requests().Count(EEndpoint::Heartbeat);
        Subsystem->Tick(1.0f);
        ASSERT_TRUE(
            PumpUntil([&] { return Server.Requests().Count(EEndpoint::Heartbeat) > Beats; }));
        StopAndWait();
        ASSERT_TRUE(PumpUntil([&] { return EndedIds().size() > Ends; }));
        EXPECT_EQ(EndedIds().size(), Ends + 1);
        EXPECT_EQ(EndedIds().back(), Id);
        // Other must never see a request naming this session. The session's heartbeat and end both
        // stayed with Server.
        for (const FDevBackendRecordedRequest& Request : Other.Requests().All())
        {
            EXPECT_NE(Request.PathSessionId, Id) << Request.Method << " " << Request.Path;
        }
        EXPECT_FALSE(Log.Contains("Rolling the session over"));

        // The next session is created on the new one.
        FCompletionProbe Next;
        Subsystem->StartSessionNative("next-player", "", Next.Callback());
        ASSERT_TRUE(TickUntil([&] { return Next.Calls > 0; }));
        // The log shows the URL the create was posted to. That URL proves the change took effect
        // at this start.
        EXPECT_TRUE(Log.Contains("QuorvexSDK: CreateSession -> POST " + Case.NextBackend));
        EXPECT_EQ(Server.Requests().Count(EEndpoint::SessionCreate), Creates + 1);
        // Only the override case reaches a backend that answers. The staging host never resolves,
        // so that start fails, and there is nothing to stop.
        EXPECT_EQ(Next.Response == EResp::QUORVEX_SUCCESS, Case.bNextBackendAnswers)
            << Next.Message;
        if (Case.bNextBackendAnswers)
        {
            StopAndWait();
        }
    }
    // Other saw exactly one create, from the override case's next session.
    EXPECT_EQ(Other.Requests().Count(EEndpoint::SessionCreate), 1u);
    Subsystem->Deinitialize();
    Other.Stop();
}

TEST_F(SubsystemSessionIntegrity, PauseDuringAFailingCreateLeavesAnIdleUntickableSubsystem)
{
    // The 403 is held, so the pause lands while a create that will fail is in flight.
    Server.Script(EEndpoint::SessionCreate,
                  {FDevBackendAnswer::Error(403, "Forbidden", "no").Stalled()});
    FCompletionProbe Started;
    Subsystem->StartSessionNative("player", "", Started.Callback());
    ASSERT_TRUE(Server.WaitForStalled(1, TestDeadline));
    ASSERT_EQ(Subsystem->PauseSession(), EResp::QUORVEX_SUCCESS);
    Server.ReleaseStalled();
    ASSERT_TRUE(PumpUntil([&] { return Started.Calls > 0; }));
    EXPECT_EQ(Started.Response, EResp::QUORVEX_ERROR_SESSION_FAILED);
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_IDLE);
    // The failed start leaves nothing to tick, even though the pause happened mid-start.
    EXPECT_FALSE(Subsystem->IsTickable());
    // Clearing the log means the check below sees only what teardown logs.
    Log.Clear();
    Subsystem->Deinitialize();
    EXPECT_FALSE(Log.Contains("Capture stopped")) << "no stop of a session that never was";
    // The create failed, so no session exists and teardown sends no end-session.
    EXPECT_EQ(Server.Requests().Count(EEndpoint::EndSession), 0u);
}

TEST_F(SubsystemSessionIntegrity, CreateWithoutABodyOrWithAnUnreadableOneFailsTheStart)
{
    struct FCase
    {
        const char* Name;
        FDevBackendAnswer Answer;
        const char* ExpectedMessagePart;
        // A dropped connection is asked three times. Each 2xx answer is asked only once.
        size_t Attempts; // a create answered 2xx made a session: it is never asked again
    };
    const FCase Cases[] = {
        {"dropped connection", FDevBackendAnswer::Drop(), "", 3},
        {"not JSON", FDevBackendAnswer::Respond(200, "<html>oops</html>", "text/html"),
         "<html>oops</html>", 1},
        {"JSON without a session", FDevBackendAnswer::Respond(200, "{\"success\":true}"),
         "{\"success\":true}", 1},
        {"over-size 2xx", FDevBackendAnswer::Respond(201, std::string(64 * 1024, ' ')),
         "201 answer of 65536 bytes refused", 1},
        {"a session without credentials",
         FDevBackendAnswer::Respond(200, R"({"success":true,"data":{"sessionId":"made-1"}})"),
         "made-1", 1},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // ScriptAlways gives every retry the same answer, not just the first request.
        Server.ScriptAlways(EEndpoint::SessionCreate, Case.Answer);
        const size_t CreatesBefore = Server.Requests().Count(EEndpoint::SessionCreate);
        FCompletionProbe Started;
        Subsystem->StartSessionNative("player", "", Started.Callback());
        ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
        EXPECT_EQ(Started.Response, EResp::QUORVEX_ERROR_SESSION_FAILED);
        EXPECT_FALSE(Started.Message.empty()) << "the host hears why";
        EXPECT_NE(Started.Message.find(Case.ExpectedMessagePart), FString::npos) << Started.Message;
        EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_IDLE);
        EXPECT_FALSE(Subsystem->IsTickable());
        // The request count is taken as a difference from before this case, because the cases
        // share one backend.
        EXPECT_EQ(Server.Requests().Count(EEndpoint::SessionCreate) - CreatesBefore, Case.Attempts);
    }
    // The one create that named its session had it ended, though the start failed.
    ASSERT_TRUE(PumpUntil([&] { return !EndedIds().empty(); }));
    // Only the answer carrying a session id, made-1, named a session. Ending it is the only
    // end-session across all cases.
    EXPECT_EQ(EndedIds(), std::vector<std::string>{"made-1"});
}

TEST_F(SubsystemSessionIntegrity, FailedStartHandsTheHostNoCredential)
{
    // A failure answer that also carries upload credentials. The checks below require the host's
    // message to quote the error code but neither credential value.
    const std::string Body =
        R"({"success":false,"data":{"code":"Denied","message":"no"},"uploadCredentials":)"
        R"({"uploadUrl":"https://store.example/up?sig=PLANTED-SIG","authorizationToken":)"
        R"("PLANTED-TOKEN"}})";
    Server.ScriptAlways(EEndpoint::SessionCreate, FDevBackendAnswer::Respond(403, Body));
    FCompletionProbe Started;
    Subsystem->StartSessionNative("player", "", Started.Callback());
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0; }));
    EXPECT_EQ(Started.Response, EResp::QUORVEX_ERROR_SESSION_FAILED);
    EXPECT_NE(Started.Message.find("Denied"), FString::npos) << Started.Message;
    EXPECT_EQ(Started.Message.find("PLANTED-TOKEN"), FString::npos) << Started.Message;
    EXPECT_EQ(Started.Message.find("PLANTED-SIG"), FString::npos) << Started.Message;
}

TEST_F(SubsystemSessionIntegrity, StopFromTheCapturingEventLeavesNoBackendSessionOpen)
{
    FCompletionProbe Started, Stopped;
    bool bStopIssued = false;
    const FDelegateHandle Handler = Subsystem->OnSdkStateChanged.Add(
        [&](EState, EState New, const FString&)
        {
            // The flag makes the handler stop only once, even if CAPTURING is entered again.
            if (New == EState::SDK_STATE_CAPTURING && !bStopIssued)
            {
                bStopIssued = true;
                Subsystem->StopSessionNative(Stopped.Callback());
            }
        });
    Subsystem->StartSessionNative("player", "", Started.Callback());
    ASSERT_TRUE(TickUntil([&] { return Started.Calls > 0 && Stopped.Calls > 0; }));
    // The stop issued from the capturing event wins: the start is failed, the stop succeeds, and
    // the subsystem ends up idle and untickable.
    EXPECT_EQ(Started.Response, EResp::QUORVEX_ERROR_SESSION_FAILED);
    EXPECT_EQ(Stopped.Response, EResp::QUORVEX_SUCCESS);
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_IDLE);
    EXPECT_FALSE(Subsystem->IsTickable());
    // The create was already on its way when the stop came: its session is ended.
    ASSERT_TRUE(PumpUntil([&] { return Server.Sessions().Count() == 1; }));
    EXPECT_TRUE(AllBackendSessionsEnded());
    EXPECT_EQ(Server.Requests().Count(EEndpoint::SessionCreate), 1u);
    Subsystem->OnSdkStateChanged.Remove(Handler); // it refers to this test's locals
}

TEST_F(SubsystemSessionIntegrity, StartFromTheStoppingEventIsQueuedBehindTheFlush)
{
    const FString First = StartAndWait();
    FCompletionProbe Restarted, Stopped;
    bool bStartIssued = false;
    const FDelegateHandle Handler = Subsystem->OnSdkStateChanged.Add(
        [&](EState, EState New, const FString&)
        {
            // The start is issued from inside the transition to STOPPING, while the stop's flush
            // is still running.
            if (New == EState::SDK_STATE_STOPPING && !bStartIssued)
            {
                bStartIssued = true;
                Subsystem->StartSessionNative("again", "", Restarted.Callback());
            }
        });
    Subsystem->StopSessionNative(Stopped.Callback());
    ASSERT_TRUE(TickUntil([&] { return Restarted.Calls > 0 && Stopped.Calls > 0; }));
    EXPECT_EQ(Stopped.Response, EResp::QUORVEX_SUCCESS);
    // The queued start is served after the flush. It gets a new id, and First is the only session
    // ended.
    EXPECT_EQ(Restarted.Response, EResp::QUORVEX_SUCCESS) << Restarted.Message;
    EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_CAPTURING);
    EXPECT_NE(Subsystem->GetCurrentSessionId(), First);
    EXPECT_EQ(EndedIds(), std::vector<std::string>{First});
    Subsystem->OnSdkStateChanged.Remove(Handler); // it refers to this test's locals
}

TEST_F(SubsystemSessionIntegrity, StorageStopsStopOnceWithoutEndingAndTeardownEndsTheSession)
{
    struct FCase
    {
        // The case holds a pointer to a peer member function, so both storage reasons run through
        // the same loop.
        void (FQuorvexSubsystemTestPeer::*Request)();
        const char* LogReason;
        const char* StateReason;
    };
    const FCase Cases[] = {
        {&FQuorvexSubsystemTestPeer::RequestStopCaptureDueToStorageLimit, "StorageLimit(100MB)",
         "BufferedStorageSizeLimit"},
        {&FQuorvexSubsystemTestPeer::RequestStopCaptureDueToPersistentStorageFailure,
         "PersistentStorageFailure", "PersistentStorageFailure"},
    };
    std::vector<FString> Started;
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.LogReason);
        const FString Id = StartAndWait();
        Started.push_back(Id);
        const size_t EndsBefore = EndedIds().size();
        // Changes is the fixture's record of state transitions. It is cleared so this case sees
        // only its own.
        Changes.clear();
        // Several workers report at once: one stop.
        std::vector<std::thread> Reporters;
        // Four threads report the same storage condition at once. The log check below expects
        // exactly one stop line for this session.
        for (int Index = 0; Index < 4; ++Index)
        {
            Reporters.emplace_back([&] { ((*Peer).*Case.Request)(); });
        }
        for (std::thread& Reporter : Reporters)
        {
            Reporter.join();
        }
        ASSERT_TRUE(PumpUntil([&] { return Subsystem->GetSdkState() == EState::SDK_STATE_IDLE; }));
        Pump();
        EXPECT_EQ(Log.Matching(FString("QuorvexSDK: Capture stopped. reason=") + Case.LogReason +
                               " sessionId=" + Id)
                      .size(),
                  1u);
        // Exactly two transitions, CAPTURING to STOPPING to IDLE, each carrying the case's state
        // reason.
        EXPECT_EQ(Changes,
                  (std::vector<FStateChange>{
                      {EState::SDK_STATE_CAPTURING, EState::SDK_STATE_STOPPING, Case.StateReason},
                      {EState::SDK_STATE_STOPPING, EState::SDK_STATE_IDLE, Case.StateReason}}));
        EXPECT_EQ(EndedIds().size(), EndsBefore) << "a storage stop sends no end-session";
        EXPECT_FALSE(Subsystem->IsTickable());
        // A storage stop keeps the session id and sends no end-session. The backend session stays
        // open until a later start or teardown.
        EXPECT_EQ(Subsystem->GetCurrentSessionId(), Id);
    }
    // The last session is still open on the backend: teardown ends it.
    const FString Held = Subsystem->GetCurrentSessionId();
    // Teardown ends the held session from the last case.
    Subsystem->Deinitialize();
    ASSERT_FALSE(EndedIds().empty());
    EXPECT_EQ(EndedIds().back(), Held);
    // The one before was ended by the next start: no session is left open.
    const std::vector<std::string> Ended = EndedIds();
    // Every session started in the loop must appear among the ended ids. The first was ended by
    // the second start.
    for (const FString& Id : Started)
    {
        EXPECT_NE(std::find(Ended.begin(), Ended.end(), Id), Ended.end()) << Id;
    }
}

TEST_F(SubsystemSessionIntegrity, TeardownWhilePausedOrDuringAStopFlushEndsTheSessionOnce)
{
    struct FCase
    {
        const char* Name;
        bool bStopFirst;
        EQuorvexInternalState FinalState;
        EState From;
    };
    const FCase Cases[] = {
        {"paused", false, EQuorvexInternalState::Aborted, EState::SDK_STATE_PAUSED},
        {"stop flush pending", true, EQuorvexInternalState::Stopped, EState::SDK_STATE_STOPPING},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // A fresh subsystem per case: teardown is final.
        Subsystem->Deinitialize();
        Subsystem = std::make_unique<UQuorvexSubsystem>();
        Peer = std::make_unique<FQuorvexSubsystemTestPeer>(*Subsystem);
        FSubsystemCollectionBase Collection;
        Subsystem->Initialize(Collection);
        Subsystem->BaseHostUrlOverride = Server.BaseUrl();
        const FString Id = StartAndWait();
        ASSERT_EQ(Subsystem->PauseSession(), EResp::QUORVEX_SUCCESS);
        FCompletionProbe Stopped;
        if (Case.bStopFirst)
        {
            Subsystem->StopSessionNative(Stopped.Callback()); // no tick: the flush is pending
        }
        std::vector<FStateChange> Seen;
        // The handler is added after the pause and the optional stop, so Seen records only the
        // transitions teardown causes.
        const FDelegateHandle Handler = Subsystem->OnSdkStateChanged.Add(
            [&](EState Old, EState New, const FString& Reason) {
                Seen.push_back({Old, New, Reason});
            });
        const size_t EndsBefore = EndedIds().size();

        Subsystem->Deinitialize();
        Pump();
        Subsystem->OnSdkStateChanged.Remove(Handler);
        // The internal end state depends on the case: Aborted when torn down while paused, Stopped
        // when a stop was already pending.
        EXPECT_EQ(Peer->InternalState(), Case.FinalState);
        ASSERT_FALSE(Seen.empty());
        EXPECT_EQ(Seen.front().Old, Case.From);
        EXPECT_EQ(Seen.back().New, EState::SDK_STATE_IDLE);
        EXPECT_EQ(Subsystem->GetSdkState(), EState::SDK_STATE_IDLE);
        // Exactly one more end-session, for this case's session, whichever path teardown took.
        ASSERT_EQ(EndedIds().size(), EndsBefore + 1);
        EXPECT_EQ(EndedIds().back(), Id);
        if (Case.bStopFirst)
        {
            // The pending stop's completion is answered exactly once, with success, even though
            // teardown cut in before its flush ticked.
            EXPECT_EQ(Stopped.Calls, 1);
            EXPECT_EQ(Stopped.Response, EResp::QUORVEX_SUCCESS);
        }
    }
}
