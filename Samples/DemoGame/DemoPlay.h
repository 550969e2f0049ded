// One play of the sample game: the scene, the SDK inside its game instance, a session
// from start to stop, paced like a game with vertical sync, and what the recorder
// cost while it ran. The SDK's working folder is a temporary one, removed at the end.
//
// Game thread (the caller's) only.
#pragma once

#include "DemoCost.h"
#include "DemoInput.h"
#include "DemoLog.h"
#include "DemoOptions.h"
#include "DemoPrivacy.h"
#include "QuorvexSubsystem.h"

#include <atomic>
#include <vector>

struct FDemoPlayResult
{
    bool bStarted = false;     // the start completed
    bool bStartFailed = false; // ...with an error
    FString StartMessage;
    bool bStopped = false; // the stop completed
    FString SessionId;     // the session the play ended in
    FDemoCostReport Cost;
    FDemoInputScript::FCounts InputPlayed;
    int32 GameEvents = 0; // sent by the game through the SDK
    // The recorder's own account, handed over with the stop's completion.
    FQuorvexRecordingSummary Recording;
    // What the recorder found of an earlier run that crashed, and sent.
    FQuorvexRecoveryReport Recovery;
    // The demo's own books of when a private field had keyboard focus, the characters
    // typed into the password box, and when the login panel went (wall ms; 0: never).
    std::vector<FDemoFocusInterval> PrivateFocus;
    int32 PasswordTyped = 0;
    int64 LoginClosedAtMs = 0;
};

// Plays until the options' time is up or StopRequested is raised, then stops the
// session. Log receives the SDK's log lines while it plays.
FDemoPlayResult PlayDemo(const FDemoOptions& Options, const FString& BackendUrl, FDemoLog& Log,
                         const std::atomic<bool>& StopRequested);
