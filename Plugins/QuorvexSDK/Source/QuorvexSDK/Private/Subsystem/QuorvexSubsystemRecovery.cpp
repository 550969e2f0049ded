// Crash recovery, the subsystem's side: the journal of the session being recorded, the
// interrupted sessions found at start-up or kept by a stop that could not send, and
// the end of each once a later session has sent what it kept.
#include "QuorvexSubsystem.h"

#include "Files.h"
#include "QuorvexApiClient.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexInputTracker.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexRecovery.h"
#include "QuorvexSessionJournal.h"
#include "QuorvexUploadOrchestrator.h"
#include "Tasks.h"

#include <algorithm>
#include <utility>

namespace
{
// Widens the megabyte count to 64 bits before multiplying, so a large limit cannot overflow int32:
// 500 MB would give 500 * 1024 * 1024 = 524,288,000 bytes. Start-up adoption always uses this
// default rather than a session's own limit.
int64 DefaultLimitBytes()
{
    return static_cast<int64>(UQuorvexSubsystem::DefaultMaxStorageSizeMb) * 1024 * 1024;
}
} // namespace

// Setting the value it already has returns before logging, so repeated calls never queue another
// adoption pass.
void UQuorvexSubsystem::SetSessionRecoveryEnabled(bool bEnabled)
{
    if (RecoveryState.bEnabled == bEnabled)
    {
        return;
    }
    RecoveryState.bEnabled = bEnabled;
    QUORVEX_LOG(Log, "QuorvexSDK: session recovery %s", bEnabled ? "on" : "off");
    if (!bEnabled)
    {
        // What an earlier run kept goes, with its reason logged; the journal of the
        // session being recorded stays until that session ends.
        AdoptInterruptedSessionsLater(false);
    }
}

// Options are filled on the game thread and the scan runs on the file lane, behind any journal
// work already posted there. The results go back to the game thread through a weak pointer, so
// nothing happens if the subsystem is gone by then. bEnabled travels on as bAtStartUp.
void UQuorvexSubsystem::AdoptInterruptedSessionsLater(bool bEnabled)
{
    FQuorvexRecoveryOptions Options;
    Options.bEnabled = bEnabled;
    Options.LimitBytes = DefaultLimitBytes();
    Options.NowMs = NowMs();
    OfflineStore->GetFileLane()->Post(
        [Options, Store = OfflineStore, Journal = Journal, WeakThis = Lifetime.MakeWeak(this)]
        {
            // The captured Options is const inside the lambda, so a copy takes the journal path.
            FQuorvexRecoveryOptions Now = Options;
            // The path is read on the lane, after any Begin posted earlier has run, so the journal
            // of the session being recorded is never adopted as interrupted.
            Now.ExceptJournal = Journal->GetPath();
            std::vector<FQuorvexRecoveredSession> Sessions =
                FQuorvexRecovery::AdoptInterruptedSessions(Now);
            // Adoption moves or drops batch files, so the store recounts them before anything
            // reads its recovered-batch count.
            Store->RecountRecoveredBatches();
            AsyncTask(ENamedThreads::GameThread,
                      [WeakThis, Sessions = std::move(Sessions), bEnabled = Options.bEnabled]
                      {
                          if (UQuorvexSubsystem* Self = WeakThis.Get())
                          {
                              Self->OnInterruptedSessionsAdopted(Sessions, bEnabled);
                          }
                      });
        });
}

// Sums the batches kept over every session. The report's found counts are filled only by the first
// start-up pass, guarded by bScanned, while BatchesPending is overwritten on every call.
void UQuorvexSubsystem::OnInterruptedSessionsAdopted(
    const std::vector<FQuorvexRecoveredSession>& Sessions, bool bAtStartUp)
{
    FQuorvexRecoveryReport& Report = RecoveryState.Report;
    int32 Batches = 0;
    for (const FQuorvexRecoveredSession& Session : Sessions)
    {
        Batches += Session.BatchesKept;
        // An interrupted session with nothing left to send still needs its end request, so its
        // folder is queued. A "stopped" session is ended by its own stop.
        if (Session.BatchesKept == 0 && Session.EndReason == "interrupted")
        {
            RecoveryState.FoldersToEnd.push_back(Session.Directory);
        }
        if (bAtStartUp && !Report.bScanned)
        {
            ++Report.SessionsFound;
            Report.FramesFound += Session.FramesKept;
            Report.FramesDropped += Session.FramesDropped;
        }
    }
    if (bAtStartUp && !Report.bScanned)
    {
        Report.bPreviousRunInterrupted = !Sessions.empty();
        Report.bScanned = true;
        if (!Sessions.empty())
        {
            QUORVEX_LOG(Log,
                        "QuorvexSDK: found %d interrupted session(s): %d frame(s) in %d "
                        "batch(es) wait for the next session",
                        Report.SessionsFound, Report.FramesFound, Batches);
        }
    }
    Report.BatchesPending = Batches;
    // Without a running session the queued folders stay in FoldersToEnd until a later call to
    // EndDrainedInterruptedSessions.
    if (IsCaptureRunning() && Session)
    {
        EndDrainedInterruptedSessions();
    }
    // A session already running sends them now rather than at its next send tick.
    if (Batches > 0 && IsCaptureRunning() && Session)
    {
        SendDataPayload(false, true);
    }
}

// The input timer is reset even when recovery is off or no session exists. Only then is a journal
// begun, from a snapshot copied into the lane task.
void UQuorvexSubsystem::BeginSessionJournal()
{
    RecoveryState.InputJournalSeconds = 0.f;
    if (!RecoveryState.bEnabled || !Session)
    {
        return;
    }
    FQuorvexJournalSession Started;
    Started.SessionId = Session->SessionId;
    Started.StartedAtMs = NowMs();
    Started.CaptureMode = Session->CaptureConfig.CaptureMode;
    Started.ImageFormat = Session->CaptureConfig.ImageFormat;
    Started.InGameId = SessionContext.InGameId;
    Started.DeveloperPayload = SessionContext.DeveloperPayload;
    // Frames stored before the lane opens the file wait for it in memory.
    Journal->Expect(SessionGeneration.load());
    OfflineStore->GetFileLane()->Post(
        [Journal = Journal, Started, Generation = SessionGeneration.load()]
        { Journal->Begin(Started, Generation); });
}

// Time accumulates across calls and input is flushed once it reaches SyncIntervalSeconds, or at
// once when bNow is set. If the interval were 2 s, ticks of 0.5 s would flush on every fourth
// call.
void UQuorvexSubsystem::JournalInput(float DeltaTime, bool bNow)
{
    RecoveryState.InputJournalSeconds += DeltaTime;
    if (!bNow && RecoveryState.InputJournalSeconds < FQuorvexSessionJournal::SyncIntervalSeconds)
    {
        return;
    }
    RecoveryState.InputJournalSeconds = 0.f;
    // Events are taken before the enabled check, so with recovery off they are still drained from
    // the tracker and then dropped.
    FQuorvexGestures Gestures = InputTracker->TakeUnjournaledEvents();
    if (Gestures.IsEmpty() || !RecoveryState.bEnabled)
    {
        return;
    }
    OfflineStore->GetFileLane()->Post([Journal = Journal, Gestures = std::move(Gestures)]
                                      { Journal->AppendInput(Gestures); });
}

// The batch is copied into a shared object that the lane task owns, because the caller's reference
// need not outlive this call.
void UQuorvexSubsystem::JournalBatch(const FQuorvexDetachedBatchData& Batch)
{
    if (!RecoveryState.bEnabled)
    {
        return;
    }
    OfflineStore->GetFileLane()->Post(
        [Journal = Journal, Copy = std::make_shared<FQuorvexDetachedBatchData>(Batch)]
        { Journal->AppendBatch(*Copy); });
}

// Unlike JournalBatch, this posts whether or not recovery is enabled.
void UQuorvexSubsystem::JournalBatchFinished(const FQuorvexDetachedBatchData& Batch, bool bSent)
{
    if (Batch.Recovery)
    {
        return; // its recovery folder is its journal
    }
    OfflineStore->GetFileLane()->Post([Journal = Journal, Sequence = Batch.SequenceNumber, bSent]
                                      { Journal->AppendFinished(Sequence, bSent); });
}

// Returns true when unsent data was kept for the next session. False means the journal is ended
// clean. Unsent is clamped at zero: captured 120, uploaded 90 and dropped 10 give 20.
bool UQuorvexSubsystem::KeepUnsentForRecovery()
{
    const std::shared_ptr<FQuorvexFileLane>& Lane = OfflineStore->GetFileLane();
    // Without a journal (it could not be written) nothing can be kept: the stop drops
    // what is unsent and says so, as it always did.
    const bool bCanKeep = RecoveryState.bEnabled && Session && Journal->IsRecording();
    FQuorvexDetachedBatchData Last;
    // A batch is detached only when it can be kept, because && short-circuits.
    const bool bLive = bCanKeep && TryDetachCurrentBatch(Last);
    const int32 Unsent =
        std::max(0, Recording.FramesCaptured - Recording.FramesUploaded - Recording.FramesDropped);
    // Keeping happens if there is a live batch, unsent frames or pending batches. Otherwise there
    // is nothing worth a recovery folder.
    if (!bCanKeep || (!bLive && Unsent == 0 && OfflineStore->GetPendingBatchCount() == 0))
    {
        // EndClean is posted on the lane, so it runs after every append queued before it.
        Lane->Post([Journal = Journal] { Journal->EndClean(); });
        return false;
    }
    QUORVEX_LOG(Log, "QuorvexSDK: kept %d unsent frame(s) of session %s for the next session",
                Unsent, Session->SessionId.c_str());
    FQuorvexRecoveryOptions Options;
    // Unlike start-up adoption, this uses the session's own storage limit.
    Options.LimitBytes = GetCurrentMaxStorageSizeBytes();
    Options.NowMs = NowMs();
    Lane->Post(
        [Journal = Journal, Store = OfflineStore, Options, WeakThis = Lifetime.MakeWeak(this)]
        {
            // The path is read before Close. An empty path means no journal file exists, so
            // nothing is adopted, but the store still recounts.
            const FString Path = Journal->GetPath();
            Journal->Close();
            FQuorvexRecoveredSession Kept;
            if (!Path.empty())
            {
                // The "stopped" reason makes EndRecoveredSession only log this session later,
                // without sending an end request.
                FQuorvexRecovery::AdoptJournal(Path, "stopped", Options, Kept);
                FQuorvexRecovery::KeepWithinLimit(Options.LimitBytes);
            }
            Store->RecountRecoveredBatches();
            AsyncTask(ENamedThreads::GameThread,
                      [WeakThis, Kept]
                      {
                          if (UQuorvexSubsystem* Self = WeakThis.Get())
                          {
                              FQuorvexRecoveryReport& Report = Self->RecoveryState.Report;
                              // A stopped session counts as found only if it kept at least one
                              // batch.
                              Report.SessionsFound += Kept.BatchesKept > 0 ? 1 : 0;
                              Report.FramesFound += Kept.FramesKept;
                              Report.FramesDropped += Kept.FramesDropped;
                              Report.BatchesPending = Self->OfflineStore->GetRecoveredBatchCount();
                          }
                      });
        });
    return true;
}

// Accumulates the report. The per-session sent count feeds EndRecoveredSession. The batch file's
// directory is its session's recovery folder.
void UQuorvexSubsystem::OnRecoveredBatchFinished(const FQuorvexBatchUpload& Upload, bool bSent,
                                                 int32 FramesSent, int32 FramesDropped)
{
    FQuorvexRecoveryReport& Report = RecoveryState.Report;
    Report.FramesUploaded += FramesSent;
    Report.FramesDropped += FramesDropped;
    Report.BatchesUploaded += bSent ? 1 : 0;
    // operator[] creates a missing entry at zero before adding.
    RecoveryState.FramesSentBySession[Upload.Batch->SessionId] += FramesSent;
    // Its batch file goes on the lane (queued before this); once its folder holds no
    // other, the session is over and is ended.
    EndRecoveredSessionIfDrainedLater(FPaths::GetPath(Upload.PendingBatchPath));
}

void UQuorvexSubsystem::EndDrainedInterruptedSessions()
{
    // Exchanging empties the queue first, so each folder is posted once, and folders queued during
    // the loop wait for the next call.
    for (const FString& Folder : std::exchange(RecoveryState.FoldersToEnd, {}))
    {
        EndRecoveredSessionIfDrainedLater(Folder);
    }
}

// On the lane, a folder counts as drained only if its session file reads back with zero batches
// kept. An unreadable file leaves the folder in place. The pending count is read after any delete,
// then handed to the game thread.
void UQuorvexSubsystem::EndRecoveredSessionIfDrainedLater(const FString& Folder)
{
    OfflineStore->GetFileLane()->Post(
        [Store = OfflineStore, Folder, WeakThis = Lifetime.MakeWeak(this)]
        {
            FQuorvexRecoveredSession Session;
            const bool bDrained =
                FQuorvexRecovery::ReadSessionFile(Folder, Session) && Session.BatchesKept == 0;
            if (bDrained)
            {
                FQuorvexRecovery::DeleteRecoveryFolder(Folder);
            }
            AsyncTask(ENamedThreads::GameThread,
                      [WeakThis, bDrained, Session, Pending = Store->GetRecoveredBatchCount()]
                      {
                          if (UQuorvexSubsystem* Self = WeakThis.Get())
                          {
                              Self->RecoveryState.Report.BatchesPending = Pending;
                              if (bDrained)
                              {
                                  Self->EndRecoveredSession(Session);
                              }
                          }
                      });
        });
}

// Sent adds frames sent in earlier runs to those sent by this process. With 40 sent before, 25 now
// and 80 captured, Sent is 65 and 15 are dropped under the "interrupted" rule.
void UQuorvexSubsystem::EndRecoveredSession(const FQuorvexRecoveredSession& Ended)
{
    const int32 Sent = Ended.FramesSentBefore + RecoveryState.FramesSentBySession[Ended.SessionId];
    QUORVEX_LOG(Log,
                "QuorvexSDK: every kept batch of %s session %s is done with: %d of its %d "
                "frame(s) reached the store",
                Ended.EndReason.c_str(), Ended.SessionId.c_str(), Sent, Ended.FramesCaptured);
    if (Ended.EndReason != "interrupted")
    {
        return; // its own stop ended it
    }
    FQuorvexRecordingSummary Summary;
    Summary.FramesCaptured = Ended.FramesCaptured;
    Summary.FramesUploaded = Sent;
    // The clamp keeps the dropped count at zero or above if more frames were reported sent than
    // captured.
    Summary.FramesDropped = std::max(0, Ended.FramesCaptured - Sent);
    if (Summary.FramesDropped > 0)
    {
        Summary.FramesDroppedByRule["interrupted"] = Summary.FramesDropped;
    }
    Summary.EndReason = "interrupted";
    Summary.LastFrameTimestamp = Ended.LastFrameTimestamp;
    // A backend that forgot the session answers not-found: only logged.
    if (SendEndSessionRequest(*ApiClient, Ended.SessionId, Ended.FramesCaptured, Ended.Gestures,
                              Summary, "interrupted"))
    {
        // SessionsEnded counts only requests that returned true.
        ++RecoveryState.Report.SessionsEnded;
    }
}
