// The session journal: a crash-consistent record of what the session being recorded
// holds on disk and has not sent yet, so that the next launch can send it when the game
// dies (a crash, a kill, a power cut) before the session could.
//
// One file per session, Saved/QuorvexSDK/Journals/journal_<session>.jsonl, one JSON
// object per line, appended and never rewritten:
//   {"kind":"session", sessionId, startedAt, captureMode, imageFormat, inGameId, developerPayload}
//   {"kind":"frame", "frame":{...}}     a frame file complete on disk (its name, times, size)
//   {"kind":"input", taps, swipes...}   gestures completed since the last input line
//   {"kind":"batch", "batch":{...}}     a batch detached: its gestures and frames
//   {"kind":"sent"|"dropped", sequenceNumber}   the store took it, or a rule dropped it
// A clean end deletes the file: a journal on disk at start-up names an interrupted
// session. It holds no credential, token or URL.
//
// Durability: every line is handed to the operating system as it is written (it
// survives the process dying at any instant; a line cut by the kill is ignored by the
// reader), and the file is synced to the disk at most once a second, so a power cut
// loses at most the last second. Frame lines follow the frame's own complete write.
//
// Threads: every method may be called from any thread (one mutex). Frame lines come
// from the worker that stored the frame; the game thread hands every other line to
// the offline store's file lane. Nothing here runs on the game thread.
#pragma once

#include "CoreTypes.h"
#include "QuorvexModels.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class FArchive;
struct FQuorvexDetachedBatchData;
struct FQuorvexScreenshotRecord;

// What the first line of a journal says of its session.
struct FQuorvexJournalSession
{
    FString SessionId;
    int64 StartedAtMs = 0;
    FString CaptureMode;
    FString ImageFormat;
    FString InGameId;
    FString DeveloperPayload;
};

class FQuorvexSessionJournal
{
public:
    // The journal is synced to the disk at most this often.
    static constexpr double SyncIntervalSeconds = 1.0;

    FQuorvexSessionJournal();
    ~FQuorvexSessionJournal();
    FQuorvexSessionJournal(const FQuorvexSessionJournal&) = delete;
    FQuorvexSessionJournal& operator=(const FQuorvexSessionJournal&) = delete;

    static FString GetJournalDirectory();
    // The journal file of SessionId (its name made safe and bounded).
    static FString GetJournalPath(const FString& SessionId);

    // A session of Generation is about to Begin: its frame lines that come first are
    // held in memory until then. Cheap; for the game thread.
    void Expect(int32 Generation);
    // Starts the journal of a session under Generation, closing any open one (which
    // stays on disk). A journal that cannot be created is warned about; the session
    // then records without one.
    void Begin(const FQuorvexJournalSession& Session, int32 Generation);
    // True while a journal is open or expected.
    bool IsRecording() const;
    // A frame stored under Generation; ignored when another session's journal is open.
    void AppendFrame(const FQuorvexScreenshotRecord& Record, int32 Generation);
    void AppendInput(const FQuorvexGestures& Gestures);
    void AppendBatch(const FQuorvexDetachedBatchData& Batch);
    // Batch SequenceNumber's fate: the store took it (bSent), or a rule dropped it.
    void AppendFinished(int64 SequenceNumber, bool bSent);
    // The session has nothing left to recover: closes and deletes its journal.
    void EndClean();
    // Closes the journal and leaves it on disk, for the next start to recover.
    void Close();
    // The journal being written; empty when none is open.
    FString GetPath() const;
    // Bytes written to journals by this object so far.
    int64 GetBytesWritten() const;
    // Called with the size of each line written, under the journal's lock (so that the
    // storage accounting sees the journal grow). Set before the first Begin.
    void SetOnBytesWritten(std::function<void(int64)> Callback);

private:
    void AppendLineLocked(const FString& Line);
    void CloseLocked();

    mutable std::mutex Mutex;
    std::unique_ptr<FArchive> Writer;          // guarded by Mutex; null when no journal is open
    FString Path;                              // guarded by Mutex
    int32 Generation = -1;                     // guarded by Mutex: the session the journal is of
    int32 ExpectedGeneration = -1;             // guarded by Mutex: a Begin on its way
    std::vector<FString> HeldLines;            // guarded by Mutex: frame lines waiting for it
    double LastSyncSeconds = 0.0;              // guarded by Mutex
    bool bDirtySinceSync = false;              // guarded by Mutex
    int64 BytesWritten = 0;                    // guarded by Mutex
    std::function<void(int64)> OnBytesWritten; // set before use; called under Mutex
};
