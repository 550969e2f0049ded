// The three persisted switches (debug logs, timing logs, staging backend) and the
// choice of the backend base URL.
#include "QuorvexSubsystem.h"

#include "Files.h"
#include "JsonSerializer.h"
#include "QuorvexLog.h"
#include "QuorvexPrefsFile.h"

// Returns false only when the text does not parse into an object. The three keys are read into
// whatever Prefs already holds, so a true return does not mean that any of them was present.
bool ParseQuorvexPrefs(const FString& Text, FQuorvexPrefs& Prefs)
{
    FJsonObjectPtr Root;
    if (!FJsonSerializer::Deserialize(Text, Root) || !Root)
    {
        return false;
    }
    Root->TryGetBoolField("enableDebugLogs", Prefs.bDebugLogs);
    Root->TryGetBoolField("enableTimingLogs", Prefs.bTimingLogs);
    Root->TryGetBoolField("useStagingServer", Prefs.bUseStagingServer);
    return true;
}

// The live switch changes at once. With bPersist, all three current switches are written, not only
// this one.
void UQuorvexSubsystem::SetDebugLogsEnabled(bool bEnabled, bool bPersist)
{
    FQuorvexLogSwitches::SetDebugLogsEnabled(bEnabled);
    if (bPersist)
    {
        SavePrefsToDisk();
    }
}

void UQuorvexSubsystem::SetTimingLogsEnabled(bool bEnabled, bool bPersist)
{
    FQuorvexLogSwitches::SetTimingLogsEnabled(bEnabled);
    if (bPersist)
    {
        SavePrefsToDisk();
    }
}

// The flag is stored even during capture. The running session keeps the base URL that
// StartCaptureInternal resolved into SessionContext, so the change reaches only the next start.
void UQuorvexSubsystem::SetUseStagingServer(bool bUseStaging, bool bPersist)
{
    if (IsCaptureRunning() && bUseStaging != bUseStagingServer)
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: SetUseStagingServer called while capture is active; new "
                             "environment takes effect on next StartSession / app restart.");
    }
    bUseStagingServer = bUseStaging;
    if (bPersist)
    {
        SavePrefsToDisk();
    }
}

bool UQuorvexSubsystem::AreDebugLogsEnabled() const
{
    return FQuorvexLogSwitches::AreDebugLogsEnabled();
}

bool UQuorvexSubsystem::AreTimingLogsEnabled() const
{
    return FQuorvexLogSwitches::AreTimingLogsEnabled();
}

FString UQuorvexSubsystem::GetPrefsFilePath()
{
    return FPaths::Combine(FPaths::ProjectSavedDir(), "QuorvexSDK", "Prefs.json");
}

// An override beats the staging switch. With no override, bUseStagingServer true picks
// StagingBaseUrl and false picks DefaultBaseUrl.
FString UQuorvexSubsystem::ResolveBaseHostUrl() const
{
    if (!BaseHostUrlOverride.empty())
    {
        return BaseHostUrlOverride;
    }
    return bUseStagingServer ? StagingBaseUrl : DefaultBaseUrl;
}

FString UQuorvexSubsystem::GetSessionBaseUrl() const
{
    // Before any start, or after PrepareFreshStart clears the context, the session URL is empty
    // and the live resolution is used instead.
    return SessionContext.BaseUrl.empty() ? ResolveBaseHostUrl() : SessionContext.BaseUrl;
}

void UQuorvexSubsystem::LoadPersistedPreferences()
{
    const FString Path = GetPrefsFilePath();
    // A missing file is the ordinary first-run case: the switches keep their current values.
    if (!IFileManager::Get().FileExists(Path))
    {
        QUORVEX_LOG(Log, "QuorvexSDK: Persisted prefs not found at %s — using defaults",
                    Path.c_str());
        return;
    }
    const int64 Size = IFileManager::Get().FileSize(Path);
    // The size is checked before reading, so an oversized file is never loaded into memory.
    if (Size > QuorvexMaxPrefsFileBytes)
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: Quorvex prefs at %s are %lld bytes; ignoring them",
                    Path.c_str(), static_cast<long long>(Size));
        return;
    }
    FString Text;
    if (!FFileHelper::LoadFileToString(Text, Path) || Text.empty())
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: Failed to read Quorvex prefs from %s", Path.c_str());
        return;
    }
    // Seeded with the live values, so the parse has a value for every field before it reads the
    // keys.
    FQuorvexPrefs Prefs{FQuorvexLogSwitches::AreDebugLogsEnabled(),
                        FQuorvexLogSwitches::AreTimingLogsEnabled(), bUseStagingServer};
    // On a parse failure nothing is applied: the switches stay as they were.
    if (!ParseQuorvexPrefs(Text, Prefs))
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: Failed to parse Quorvex prefs JSON at %s", Path.c_str());
        return;
    }
    FQuorvexLogSwitches::SetDebugLogsEnabled(Prefs.bDebugLogs);
    FQuorvexLogSwitches::SetTimingLogsEnabled(Prefs.bTimingLogs);
    bUseStagingServer = Prefs.bUseStagingServer;
    QUORVEX_LOG(
        Log, "QuorvexSDK: Persisted prefs loaded from %s: debugLogs=%d timingLogs=%d useStaging=%d",
        Path.c_str(), Prefs.bDebugLogs ? 1 : 0, Prefs.bTimingLogs ? 1 : 0,
        Prefs.bUseStagingServer ? 1 : 0);
}

void UQuorvexSubsystem::SavePrefsToDisk() const
{
    const FString Path = GetPrefsFilePath();
    // The Saved subfolder may not exist yet; true creates any missing parent directories.
    IFileManager::Get().MakeDirectory(FPaths::GetPath(Path), true);
    FJsonObject Root;
    Root.SetBoolField("enableDebugLogs", FQuorvexLogSwitches::AreDebugLogsEnabled());
    Root.SetBoolField("enableTimingLogs", FQuorvexLogSwitches::AreTimingLogsEnabled());
    Root.SetBoolField("useStagingServer", bUseStagingServer);
    // A failed write is only logged. The live switches keep their new values for this run, but the
    // next load reads the old file.
    if (!FFileHelper::SaveStringToFile(FJsonSerializer::Serialize(Root), Path))
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: Failed to write Quorvex prefs to %s", Path.c_str());
    }
}
