// The heartbeat that keeps the session alive on the backend, the re-check after a
// resume, and the rollover to a fresh session when the backend says the current one
// is no longer active.
#include "QuorvexSubsystem.h"

#include "QuorvexOfflineStore.h"
#include "QuorvexSessionJournal.h"

#include "QuorvexApiClient.h"
#include "QuorvexLog.h"
#include "QuorvexUploadOrchestrator.h"

namespace
{
int32 HeartbeatIntervalOf(const std::shared_ptr<FQuorvexSessionData>& Session)
{
    return Session && !Session->SessionId.empty() ? Session->CaptureConfig.HeartbeatIntervalSeconds
                                                  : 0;
}
} // namespace

void UQuorvexSubsystem::TickHeartbeat(float DeltaTime)
{
    const int32 Interval = HeartbeatIntervalOf(Session);
    if (Interval < 1)
    {
        return;
    }
    Heartbeat.AccumulatorSeconds += DeltaTime;
    if (Heartbeat.AccumulatorSeconds >= static_cast<float>(Interval))
    {
        Heartbeat.AccumulatorSeconds = 0.f;
        ++Cadences.Counters.Heartbeats;
        SendHeartbeat();
    }
}

void UQuorvexSubsystem::SendHeartbeat()
{
    // A heartbeat due while the previous one is outstanding is skipped, not deferred.
    if (Heartbeat.bInFlight || !Session || Session->SessionId.empty())
    {
        return;
    }
    Heartbeat.bInFlight = true;
    ApiClient->HeartbeatAsync(Session->SessionId,
                              [WeakThis = Lifetime.MakeWeak(this),
                               Generation = SessionGeneration.load(),
                               SessionId = Session->SessionId](const FQuorvexHttpResult& Result)
                              {
                                  if (UQuorvexSubsystem* Self = WeakThis.Get())
                                  {
                                      Self->HandleHeartbeatResult(Result, Generation, SessionId);
                                  }
                              });
}

void UQuorvexSubsystem::HandleHeartbeatResult(const FQuorvexHttpResult& Result, int32 Generation,
                                              const FString& SessionId)
{
    FLifecycleOperation Operation(*this);
    if (!IsCurrentGeneration(Generation))
    {
        // The in-flight flag now belongs to a later session.
        QUORVEX_LOG_DEBUG("QuorvexSDK: heartbeat answer of an ended session ignored. sessionId=%s",
                          SessionId.c_str());
        return;
    }
    Heartbeat.bInFlight = false;
    if (SessionId != GetCurrentSessionId())
    {
        // A rollover replaced the session meanwhile: this answer says nothing of the new one.
        QUORVEX_LOG_DEBUG(
            "QuorvexSDK: heartbeat answer of a replaced session ignored. sessionId=%s",
            SessionId.c_str());
        return;
    }
    bool bReached = false;
    FString Code, Message;
    const bool bAlive = FQuorvexApiClient::ParseHeartbeatAlive(Result, bReached, Code, Message);
    // A backend that answers a dead session with an error status still reached us.
    bReached = bReached || FQuorvexApiClient::IsInactiveSessionResponse(Result);
    if (!bReached)
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: heartbeat failed to reach the server. status=%d error=%s",
                    Result.StatusCode, FQuorvexApiClient::RedactForLog(Result.Error).c_str());
        return;
    }
    if (!bAlive)
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: heartbeat reported the session is no longer active. code=%s "
                    "message=%s",
                    FQuorvexApiClient::RedactForLog(Code).c_str(),
                    FQuorvexApiClient::RedactForLog(Message).c_str());
        if (IsCaptureRunning())
        {
            BeginSessionRollover("HeartbeatInactiveSession");
        }
        else
        {
            QUORVEX_LOG_DEBUG("QuorvexSDK: skipping rollover: state is %s, not capturing.",
                              GetSdkStatusString().c_str());
        }
        return;
    }
    Heartbeat.LastOkMs = NowMs();
    QUORVEX_LOG_DEBUG("QuorvexSDK: heartbeat ok. sessionId=%s", GetCurrentSessionId().c_str());
}

void UQuorvexSubsystem::BeginSessionRollover(const char* Reason, FRolloverWaiter Waiter)
{
    const FString ReasonText = Reason ? Reason : "";
    if (Waiter)
    {
        Rollover.Waiters.push_back(std::move(Waiter));
    }
    else
    {
        Rollover.bStopOnFailure = true;
    }
    if (Rollover.bInFlight)
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: rollover already in flight; joining it. reason=%s",
                          ReasonText.c_str());
        return;
    }
    Rollover.bInFlight = true;
    QUORVEX_LOG(Log, "QuorvexSDK: Rolling the session over. reason=%s", ReasonText.c_str());
    ApiClient->RefreshSessionAsync(
        [WeakThis = Lifetime.MakeWeak(this), ReasonText,
         Generation = SessionGeneration.load()](std::shared_ptr<FQuorvexSessionData> NewSession)
        {
            if (UQuorvexSubsystem* Self = WeakThis.Get())
            {
                Self->OnSessionRolledOver(std::move(NewSession), ReasonText, Generation);
            }
        });
}

void UQuorvexSubsystem::ReleaseRolloverWaiters()
{
    // The replay itself cannot be called back; its answer finds a newer generation and
    // ends whatever session it made.
    const FRolloverState Released = std::exchange(Rollover, FRolloverState{});
    for (const FRolloverWaiter& Waiter : Released.Waiters)
    {
        Waiter(false);
    }
}

void UQuorvexSubsystem::OnSessionRolledOver(std::shared_ptr<FQuorvexSessionData> NewSession,
                                            const FString& Reason, int32 Generation)
{
    FLifecycleOperation Operation(*this);
    const bool bUsable = NewSession && !NewSession->SessionId.empty();
    if (!IsCurrentGeneration(Generation))
    {
        // Its session was disowned meanwhile (and its waiters released then).
        if (bUsable)
        {
            EndAbandonedSession(*NewSession, "its rollover completed after the stop");
        }
        return;
    }
    const FRolloverState Finished = std::exchange(Rollover, FRolloverState{});
    auto Notify = [&Finished](bool bAdopted)
    {
        for (const FRolloverWaiter& Waiter : Finished.Waiters)
        {
            Waiter(bAdopted);
        }
    };
    // Once the stop flush has ended the replaced session, a replacement has nothing
    // left to carry: it is ended, not adopted.
    const bool bWanted = IsCaptureRunning() || IsCapturePaused() ||
                         (IsStopFlushing() && !SessionContext.bEndSessionSent);
    if (bUsable && (!bWanted || NewSession->UploadCredentials.UploadUrl.empty()))
    {
        EndAbandonedSession(*NewSession, bWanted ? "its rollover answer carried no upload "
                                                   "credentials"
                                                 : "its rollover completed after the stop");
    }
    if (!bWanted)
    {
        Notify(false);
        return;
    }
    if (!bUsable || NewSession->UploadCredentials.UploadUrl.empty())
    {
        Notify(false);
        FailSessionRollover(Reason, bUsable, Finished.bStopOnFailure);
        return;
    }
    AdoptRolledOverSession(std::move(NewSession));
    QUORVEX_LOG(Log, "QuorvexSDK: Session rolled over. newSessionId=%s provider=%s",
                Session->SessionId.c_str(), Session->StorageProvider.c_str());
    Notify(true);
}

void UQuorvexSubsystem::FailSessionRollover(const FString& Reason, bool bHadSession,
                                            bool bStopCapture)
{
    if (!bStopCapture)
    {
        // Only uploads waited for it: each keeps or drops its batch by its own rule.
        QUORVEX_LOG(Error, "QuorvexSDK: Session rollover failed during upload.");
        return;
    }
    if (!bHadSession)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: Session rollover failed; stopping capture. reason=%s",
                    Reason.c_str());
        Lifecycle.LastSessionFailureMessage = "session rollover failed";
        StopCaptureInternal("SessionRolloverFailed");
        return;
    }
    QUORVEX_LOG(Error, "QuorvexSDK: Session rollover returned no usable upload credentials; "
                       "stopping capture.");
    Lifecycle.LastSessionFailureMessage = "session rollover returned no upload credentials";
    StopCaptureInternal("SessionRolloverNoCredentials");
}

void UQuorvexSubsystem::AdoptRolledOverSession(std::shared_ptr<FQuorvexSessionData> NewSession)
{
    const std::shared_ptr<FQuorvexSessionData> Replaced =
        std::exchange(Session, std::move(NewSession));
    // The replaced session's batches go out under the new one: its journal ends here.
    OfflineStore->GetFileLane()->Post([Journal = Journal] { Journal->EndClean(); });
    BeginSessionJournal();
    if (Replaced && !Replaced->SessionId.empty())
    {
        // The backend called it over; ending it still hands it its totals, and nothing
        // else ever would.
        EndReplacedSession(Replaced->SessionId);
    }
    SessionContext.NextBatchSequence = 1;
    SessionContext.TotalFramesCaptured = 0;
    SessionContext.TotalEventsRecorded = 0;
    Uploads->ResetRefreshAttempts();
    Heartbeat.LastOkMs = NowMs();
    Heartbeat.AccumulatorSeconds = 0.f;
    ApplyServerCaptureInterval();
    TryStartPendingInGameIdUpdate();
}

void UQuorvexSubsystem::ValidateSessionAfterResumeIfStale()
{
    const int32 Interval = HeartbeatIntervalOf(Session);
    if (Interval <= 0)
    {
        return;
    }
    const int64 Age = NowMs() - Heartbeat.LastOkMs;
    if (Heartbeat.LastOkMs <= 0 || Age >= static_cast<int64>(Interval) * 1000)
    {
        QUORVEX_LOG_DEBUG(
            "QuorvexSDK: last heartbeat is stale (%lldms); re-validating the session now.",
            static_cast<long long>(Age));
        Heartbeat.AccumulatorSeconds = 0.f;
        SendHeartbeat();
    }
}
