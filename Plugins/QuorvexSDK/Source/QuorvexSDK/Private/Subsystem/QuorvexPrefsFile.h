// The text of "Prefs.json": the three persisted switches. The file sits in the game's
// Saved folder, where anything may have changed it, so reading it trusts nothing.
#pragma once

#include "CoreTypes.h"

struct FQuorvexPrefs
{
    bool bDebugLogs = false;
    bool bTimingLogs = false;
    bool bUseStagingServer = false;
};

// A prefs file larger than this is not read at all.
inline constexpr int64 QuorvexMaxPrefsFileBytes = 64 * 1024;

// Sets the switches Text holds as booleans over Prefs (others keep their value); false
// when Text is no JSON object.
bool ParseQuorvexPrefs(const FString& Text, FQuorvexPrefs& Prefs);
