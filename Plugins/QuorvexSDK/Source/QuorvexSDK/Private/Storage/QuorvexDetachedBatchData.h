// One batch: every gesture and screenshot gathered since the previous batch, stamped
// with its session, a sequence number and a metadata snapshot. The unit of upload,
// and what a pending batch file holds.
//
// Handed between the upload worker, the game-thread completion and a fallback save
// as a shared reference; whoever holds it may read it, one stage at a time writes.
#pragma once

#include "CoreTypes.h"
#include "QuorvexModels.h"
#include "QuorvexOfflineStore.h"

#include <optional>
#include <vector>

// What a batch of an interrupted session (the game died, or its stop could not send
// it) carries when a later session sends it: the batch keeps its own session and
// sequence number, and its documents say how that session ended.
struct FQuorvexBatchRecovery
{
    FString InterruptedSessionId;
    FString EndReason;            // "interrupted" (the game died) or "stopped"
    int64 LastFrameTimestamp = 0; // ms since the Unix epoch; 0 when it had no frame
    FString RecoveredBySessionId; // the session whose credentials send it
};

struct FQuorvexDetachedBatchData
{
    FString SessionId;   // empty when no session existed
    int64 Timestamp = 0; // detach time, ms since the Unix epoch (UTC)
    int64 SequenceNumber = 0;
    // Store-wide order of detach, which orders pending batches oldest first across
    // sessions (a rollover numbers its batches from 1 again); 0 before one is taken.
    int64 DetachOrder = 0;
    FString InGameId;
    FString DeveloperPayload;
    std::vector<FQuorvexTapEvent> Taps;
    std::vector<FQuorvexSwipeEvent> Swipes;
    std::vector<FQuorvexLongPressEvent> LongPresses;
    std::vector<FQuorvexKeyEventData> KeyEvents;
    std::vector<FQuorvexMouseButtonEvent> MouseButtons;
    std::vector<FQuorvexScrollEvent> Scrolls;
    FQuorvexEventMetadata Metadata;
    std::vector<FQuorvexScreenshotRecord> ScreenshotRecords; // in capture order
    FString CaptureMode;                                     // "Screenshots" without a session
    FString ImageFormat;                                     // "Jpeg" without a session
    // Set on a batch recovered from an interrupted session; unset on every other.
    std::optional<FQuorvexBatchRecovery> Recovery;
};
