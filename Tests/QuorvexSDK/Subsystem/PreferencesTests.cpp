// The persisted switches and the choice of the backend base URL.
#include "FileFaults.h"
#include "Files.h"
#include "QuorvexSubsystemTestBase.h"

class Preferences : public FQuorvexSubsystemTestBase
{
protected:
    // The prefs file sits in a QuorvexSDK folder under the test's Saved directory.
    FString PrefsPath() const { return Saved.File("QuorvexSDK/Prefs.json"); }
    void WritePrefs(const FString& Text)
    {
        // The folder is created first, since saving won't create it. A failing ASSERT here returns
        // only from this helper.
        IFileManager::Get().MakeDirectory(Saved.File("QuorvexSDK"), true);
        ASSERT_TRUE(FFileHelper::SaveStringToFile(Text, PrefsPath()));
    }
};

TEST_F(Preferences, FileCases)
{
    struct FCase
    {
        const char* Name;
        const char* Content; // null: no file
        bool bDebug, bTiming, bStaging;
        ELogVerbosity Verbosity;
        const char* LogStart;
    };
    // The JSON is valid but padded past 64 KiB, so any refusal comes from its size, not from a
    // parse error.
    const std::string Oversized =
        R"({"useStagingServer":true,"pad":")" + std::string(64 * 1024, 'x') + R"("})";
    // Each failing case leaves the reset values (debug true, timing and staging false). In
    // "converted types", 0 gives false, "yes" gives true and an object gives false.
    const FCase Cases[] = {
        {"missing", nullptr, true, false, false, ELogVerbosity::Log,
         "QuorvexSDK: Persisted prefs not found at "},
        {"empty", "", true, false, false, ELogVerbosity::Warning,
         "QuorvexSDK: Failed to read Quorvex prefs from "},
        {"not json", "{oops", true, false, false, ELogVerbosity::Warning,
         "QuorvexSDK: Failed to parse Quorvex prefs JSON at "},
        {"array root", "[true]", true, false, false, ELogVerbosity::Warning,
         "QuorvexSDK: Failed to parse Quorvex prefs JSON at "},
        {"partial", R"({"useStagingServer":true})", true, false, true, ELogVerbosity::Log,
         "QuorvexSDK: Persisted prefs loaded from "},
        // Read whole at start-up, so a huge file is refused, not loaded.
        {"oversized", Oversized.c_str(), true, false, false, ELogVerbosity::Warning,
         "QuorvexSDK: Quorvex prefs at "},
        {"converted types",
         R"({"enableDebugLogs":0,"enableTimingLogs":"yes","useStagingServer":{}})", false, true,
         false, ELogVerbosity::Log, "QuorvexSDK: Persisted prefs loaded from "},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // The switches are reset without persisting (second argument false), so the reset itself
        // doesn't rewrite the file under test.
        Subsystem->SetDebugLogsEnabled(true, false);
        Subsystem->SetTimingLogsEnabled(false, false);
        Subsystem->SetUseStagingServer(false, false);
        // The file is deleted so the "missing" case really has no file and every other case starts
        // from only its own content.
        IFileManager::Get().Delete(PrefsPath());
        if (Case.Content)
        {
            WritePrefs(Case.Content);
        }
        // The log is cleared so that exactly one line per case is expected to match the start
        // text.
        Log.Clear();
        Peer->LoadPersistedPreferences();
        EXPECT_EQ(Subsystem->AreDebugLogsEnabled(), Case.bDebug);
        EXPECT_EQ(Subsystem->AreTimingLogsEnabled(), Case.bTiming);
        EXPECT_EQ(Subsystem->IsUsingStagingServer(), Case.bStaging);
        const auto Lines = Log.Matching(Case.LogStart);
        ASSERT_EQ(Lines.size(), 1u);
        EXPECT_EQ(Lines[0].Verbosity, Case.Verbosity);
    }
    // The summary line comes from the last case, "converted types".
    EXPECT_TRUE(Log.Contains(": debugLogs=0 timingLogs=1 useStaging=0"));
}

TEST_F(Preferences, PersistedSwitchesSurviveARestart)
{
    Subsystem->SetUseStagingServer(true);
    Subsystem->SetTimingLogsEnabled(true);
    FString Text;
    ASSERT_TRUE(FFileHelper::LoadFileToString(Text, PrefsPath()));
    // Saving writes all three keys, pretty-printed with tabs and CRLF line ends.
    EXPECT_EQ(Text, "{\r\n\t\"enableDebugLogs\": true,\r\n\t\"enableTimingLogs\": true,\r\n"
                    "\t\"useStagingServer\": true\r\n}");

    // Changing memory only proves that the restarted instance takes its true values from the file.
    Subsystem->SetUseStagingServer(false, /*bPersist=*/false);
    Subsystem->SetTimingLogsEnabled(false, /*bPersist=*/false);
    UQuorvexSubsystem Restarted;
    FSubsystemCollectionBase Collection;
    Restarted.Initialize(Collection);
    EXPECT_TRUE(Restarted.IsUsingStagingServer());
    EXPECT_TRUE(Restarted.AreTimingLogsEnabled());
    EXPECT_TRUE(Log.Contains("debugLogs=1 timingLogs=1 useStaging=1"));
    Restarted.Deinitialize();
}

TEST_F(Preferences, FailedWriteOnlyLogs)
{
    // Opening Prefs.json for writing fails, yet the new value still takes effect in memory and
    // only one failure line is logged.
    FScopedFileFault Fault(EFileFault::FailOpenForWrite, "Prefs.json");
    Subsystem->SetUseStagingServer(true);
    EXPECT_TRUE(Subsystem->IsUsingStagingServer());
    EXPECT_EQ(Log.Count("QuorvexSDK: Failed to write Quorvex prefs to "), 1);
}

TEST_F(Preferences, BaseUrlChoice)
{
    // An override that isn't empty wins; otherwise the staging switch picks the staging URL or the
    // default.
    Subsystem->BaseHostUrlOverride.clear();
    EXPECT_EQ(Peer->ResolveBaseHostUrl(), UQuorvexSubsystem::DefaultBaseUrl);
    Subsystem->SetUseStagingServer(true, false);
    EXPECT_EQ(Peer->ResolveBaseHostUrl(), UQuorvexSubsystem::StagingBaseUrl);
    Subsystem->BaseHostUrlOverride = "http://127.0.0.1:9";
    EXPECT_EQ(Peer->ResolveBaseHostUrl(), "http://127.0.0.1:9");
    EXPECT_EQ(Log.Count("SetUseStagingServer called while capture is active"), 0);
}

TEST_F(Preferences, StagingSwitchWhileCapturingWarns)
{
    StartCapturing();
    // Setting the value it already has logs nothing; only a real change while capturing warns.
    Subsystem->SetUseStagingServer(false, false);
    EXPECT_EQ(Log.Count("SetUseStagingServer called"), 0) << "unchanged value";
    Subsystem->SetUseStagingServer(true, false);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: SetUseStagingServer called while capture is active; new "
                        "environment takes effect on next StartSession / app restart."));
}

TEST_F(Preferences, DebugSwitchGatesDebugLines)
{
    StartCapturing();
    Subsystem->SetDebugLogsEnabled(false, false);
    Subsystem->PauseSession();
    Subsystem->ResumeSessionNative(nullptr);
    // The first tick after resuming realigns and drops its frame time; the second tick adds 0.1 to
    // the accumulator.
    Subsystem->Tick(0.1f);
    // The realign ran (it swallowed the frame time) but said nothing.
    EXPECT_FLOAT_EQ(Peer->CaptureAccumulator(), 0.f);
    EXPECT_FALSE(Log.Contains("realigning capture schedule"));
    Subsystem->Tick(0.1f);
    EXPECT_FLOAT_EQ(Peer->CaptureAccumulator(), 0.1f);
    // Debug logs are turned back on so the fixture's log expectations stay as they were.
    Subsystem->SetDebugLogsEnabled(true, false);
}
