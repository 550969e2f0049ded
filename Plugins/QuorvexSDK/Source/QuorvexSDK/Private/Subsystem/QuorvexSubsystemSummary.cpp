// The recording summary: what became of the session's frames, counted as it happens
// (captured, uploaded, dropped by rule), read by the host at any time and handed over
// with a stop's completion. Game thread.
#include "QuorvexSubsystem.h"

#include "QuorvexOfflineStore.h"
#include "Tasks.h"

#include <utility>

void UQuorvexSubsystem::NoteFramesDropped(const char* Rule, int32 Frames)
{
    if (Frames <= 0)
    {
        return;
    }
    Recording.FramesDropped += Frames;
    Recording.FramesDroppedByRule[Rule] += Frames;
    // A later task: a handler may call back into the subsystem, which is mid-operation.
    AsyncTask(ENamedThreads::GameThread,
              [WeakThis = Lifetime.MakeWeak(this), RuleText = FString(Rule), Frames]
              {
                  if (UQuorvexSubsystem* Self = WeakThis.Get())
                  {
                      Self->OnFramesDropped.Broadcast(RuleText, Frames);
                  }
              });
}

bool UQuorvexSubsystem::SettleFramesOnTheWire(int32 Generation, bool bLanded, int32 Frames,
                                              int64 Bytes)
{
    if (OnTheWireAtStop.Frames < 1 || OnTheWireAtStop.Generation != Generation)
    {
        return false;
    }
    const int32 Waiting = std::exchange(OnTheWireAtStop.Frames, 0);
    if (!bLanded)
    {
        NoteFramesDropped(OnTheWireAtStop.DropRule, Waiting);
        return true;
    }
    Recording.FramesUploaded += Frames;
    ++Recording.BatchesSent;
    Recording.BytesSent += Bytes;
    return true;
}

FQuorvexRecordingSummary UQuorvexSubsystem::GetRecordingSummary() const
{
    FQuorvexRecordingSummary Summary = Recording;
    Summary.BatchesPending = OfflineStore->GetPendingBatchCount();
    return Summary;
}

void UQuorvexSubsystem::StopSessionWithSummaryNative(FQuorvexStopWithSummaryNative OnComplete)
{
    if (!OnComplete)
    {
        StopSessionNative(nullptr);
        return;
    }
    // The summary is the one taken as the stop completed: a start queued behind the stop
    // begins a new account in the same call.
    StopSessionNative(
        [WeakThis = Lifetime.MakeWeak(this),
         OnComplete = std::move(OnComplete)](EQuorvexSdkResponse Response, const FString& Message)
        {
            const UQuorvexSubsystem* Self = WeakThis.Get();
            const bool bStopped = Response == EQuorvexSdkResponse::QUORVEX_SUCCESS;
            OnComplete(Response, Message,
                       !Self      ? FQuorvexRecordingSummary()
                       : bStopped ? Self->Lifecycle.LastStopSummary
                                  : Self->GetRecordingSummary());
        });
}
