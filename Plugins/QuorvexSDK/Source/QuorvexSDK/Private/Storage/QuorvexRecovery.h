// Recovery of interrupted sessions: a journal left on disk (QuorvexSessionJournal.h)
// becomes a recovery folder, Saved/QuorvexSDK/Recovery/<started>_<session>/, holding
// the session's unsent batches as pending-batch files ("batch_<sequence>.json", each
// marked with how the session ended), the frame files they name (moved out of the
// buffered-screenshot folder, so that no start-up reclamation touches them) and
// "session.json" with the session's totals. A later session sends those batches
// under its own credentials and then ends the interrupted session.
//
// What the journal names but cannot be sent is dropped with a logged rule: a frame
// whose file is missing or cut short (size or JPEG markers unlike the journal's), a
// session older than MaxAgeMs, the oldest batches beyond the storage limit.
//
// Threads: a worker (the offline store's file lane). No state; the file system is
// the state.
#pragma once

#include "CoreTypes.h"

#include <vector>

struct FQuorvexRecoveredSession
{
    FString SessionId;
    FString EndReason; // "interrupted" or "stopped"
    int64 StartedAtMs = 0;
    int64 LastFrameTimestamp = 0; // ms since the Unix epoch; 0 without frames
    int32 FramesCaptured = 0;     // frames the journal says were stored
    int32 FramesSentBefore = 0;   // in batches the store had taken before the end
    int32 FramesKept = 0;         // in the batches waiting in the folder
    int32 FramesDropped = 0;      // dropped by the rules above
    int32 BatchesKept = 0;
    int32 Gestures = 0; // gestures the journal recorded
    FString Directory;  // the recovery folder
};

struct FQuorvexRecoveryOptions
{
    bool bEnabled = true;  // off: journals left behind are deleted, nothing is kept
    int64 LimitBytes = 0;  // the recovery folders together stay within it (0: no limit)
    int64 NowMs = 0;       // for the age rule
    FString ExceptJournal; // the journal of a session still being recorded
};

class FQuorvexRecovery
{
public:
    // Interrupted sessions older than this (by their last activity) are dropped.
    static constexpr int64 MaxAgeMs = 7LL * 24 * 3600 * 1000;

    static FString GetRecoveryDirectory();

    // Turns every journal left in the journal folder into a recovery folder (or deletes
    // it, with the reason logged), keeps the folders within the limit, and returns
    // every recovery folder there is, oldest first.
    static std::vector<FQuorvexRecoveredSession>
    AdoptInterruptedSessions(const FQuorvexRecoveryOptions& Options);
    // One journal into a recovery folder; EndReason says how its session ended.
    // False when the journal held nothing to send (it is deleted either way).
    static bool AdoptJournal(const FString& JournalPath, const FString& EndReason,
                             const FQuorvexRecoveryOptions& Options,
                             FQuorvexRecoveredSession& OutSession);
    // Drops the oldest batches of the oldest recovery folders (logged) until the folders
    // and the SDK's other lasting files (its archives, its settings) fit in LimitBytes.
    static void KeepWithinLimit(int64 LimitBytes);
    // The recovery folders on disk, oldest first, from their "session.json".
    static std::vector<FQuorvexRecoveredSession> ListRecoveredSessions();
    // Reads a recovery folder's "session.json"; false when it is missing or damaged.
    static bool ReadSessionFile(const FString& Directory, FQuorvexRecoveredSession& Out);
    // Deletes a recovery folder whose batches are all sent or dropped.
    static void DeleteRecoveryFolder(const FString& Directory);
    // True when the bytes are a whole JPEG (start and end markers) of the given size.
    static bool IsCompleteJpegFile(const FString& Path, int64 ExpectedBytes);
};
