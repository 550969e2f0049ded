/*
 * Runs one recorded play of the demo game from setup to teardown. It prepares an SDK working
 * folder and a log sink, builds the scene and game instance, and ticks one frame. It then starts a
 * session and ticks paced or unpaced frames around the private panels and cost meter until time is
 * up or a stop is requested. Finally it waits for the start's answer, stops the session and
 * gathers the counts and reports into one FDemoPlayResult. The SDK's start and stop completions
 * write into that result by reference, and the bounded waits on its flags end the play.
 */
#include "DemoPlay.h"

#include "DemoFramePacer.h"
#include "DemoHost.h"
#include "DemoScene.h"
#include "DisplayMetrics.h"
#include "Files.h"
#include "GameInstance.h"
#include "PlatformTime.h"
#include "PluginManager.h"
#include "ProjectSettings.h"
#include "QuorvexSDKModule.h"
#include "SlateApplication.h"

#include "QuorvexSubsystem.h"
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
using FSteadyClock = std::chrono::steady_clock;

// The SDK's working folder for one play: a temporary one, removed when the play ends,
// unless the player named one to keep.
class FScopedSavedFolder
{
public:
    // An empty Kept picks a per-process folder under the system temp directory, such as
    // quorvex-demo-4242 for process 4242; a folder the player named is kept and never removed.
    explicit FScopedSavedFolder(const FString& Kept)
        : Path(Kept.empty() ? (std::filesystem::temp_directory_path() /
                               ("quorvex-demo-" + std::to_string(getpid())))
                                  .string()
                            : Kept),
          bTemporary(Kept.empty())
    {
        // For a temporary folder this clears anything left under the same name by an earlier
        // process with the same id.
        Remove();
    }
    ~FScopedSavedFolder() { Remove(); }
    FScopedSavedFolder(const FScopedSavedFolder&) = delete;
    FScopedSavedFolder& operator=(const FScopedSavedFolder&) = delete;

    const FString Path;

private:
    const bool bTemporary;

    void Remove()
    {
        if (!bTemporary)
        {
            return;
        }
        std::error_code Error;
        // The error_code overload keeps a missing folder or a failed removal from throwing, which
        // matters because the destructor calls this.
        std::filesystem::remove_all(Path, Error);
    }
};

// Keeps a log sink registered for one scope.
class FScopedLogSink
{
public:
    // Only a reference is held, so the sink must outlive this object.
    explicit FScopedLogSink(FOutputDevice& InSink) : Sink(InSink) { FLogSinks::Add(&Sink); }
    ~FScopedLogSink() { FLogSinks::Remove(&Sink); }
    FScopedLogSink(const FScopedLogSink&) = delete;
    FScopedLogSink& operator=(const FScopedLogSink&) = delete;

private:
    FOutputDevice& Sink;
};

// The host's payload: a level number, and where its viewport sits on the desktop so a
// replay can place touches and scrolls (recorded in desktop pixels) on the frames.
FString DeveloperPayload()
{
    // The casts truncate; with the scene's window at (100, 80) and viewport at (20, 30) this
    // yields {"level":1,"viewportOrigin":{"x":120,"y":110}}.
    const FVector2D Origin = FDemoScene::ViewportOrigin();
    return "{\"level\":1,\"viewportOrigin\":{\"x\":" + std::to_string(static_cast<int>(Origin.X)) +
           ",\"y\":" + std::to_string(static_cast<int>(Origin.Y)) + "}}";
}

// Ticks frames until Done holds or Limit passes.
template <typename FDone>
void TickUntil(FDemoScene& Scene, FDemoFramePacer& Pacer, FDone Done, std::chrono::seconds Limit)
{
    // Done is checked before each tick, so nothing ticks if it already holds. Past Limit the loop
    // returns even though Done never became true.
    const FSteadyClock::time_point GiveUpAt = FSteadyClock::now() + Limit;
    while (!Done() && FSteadyClock::now() < GiveUpAt)
    {
        Scene.Tick();
        Pacer.WaitForNextFrame();
    }
}

UQuorvexSubsystem* StartRecording(UGameInstance& GameInstance, const FString& BackendUrl,
                                  FDemoPlayResult& Result)
{
    UQuorvexSubsystem* Quorvex = GameInstance.GetSubsystem<UQuorvexSubsystem>();
    Quorvex->BaseHostUrlOverride = BackendUrl;
    // The books of the summary are kept from the SDK's debug lines.
    Quorvex->SetDebugLogsEnabled(true, false);
    Quorvex->OnSdkStateChanged.Add(
        [](EQuorvexSdkState Old, EQuorvexSdkState New, const FString& Why)
        {
            std::printf("[demo] SDK state %s -> %s (%s)\n", GetQuorvexSdkStateName(Old),
                        GetQuorvexSdkStateName(New), Why.c_str());
        });
    // The completion marks bStarted whatever the outcome; any non-zero response code sets
    // bStartFailed, and the message is cut to 300 characters.
    Quorvex->StartSessionNative("demo-player", DeveloperPayload(),
                                [&Result](EQuorvexSdkResponse Response, const FString& Message)
                                {
                                    Result.bStarted = true;
                                    Result.bStartFailed =
                                        UQuorvexSubsystem::GetSdkResponseCode(Response) != 0;
                                    Result.StartMessage = Message.substr(0, 300);
                                });
    return Quorvex;
}
} // namespace

FDemoPlayResult PlayDemo(const FDemoOptions& Options, const FString& BackendUrl, FDemoLog& Log,
                         const std::atomic<bool>& StopRequested)
{
    FDemoPlayResult Result;
    // This is declared first, so it is destroyed last, after the scene, game instance and log sink
    // are gone.
    const FScopedSavedFolder Saved(Options.SavedFolder);
    const FScopedLogSink Sink(Log);
    FLogSinks::SetStderrEnabled(false);
    DescribeDemoHost(Saved.Path);
    FDemoScene Scene(Options.Rhi, Options.bUnpaced);
    FQuorvexSDKModule::LoadModule();
    UGameInstance GameInstance;
    GameInstance.SetWorld(Scene.GetWorld());
    GameInstance.Init();
    // One frame first: the session's config reports the rendered viewport's size, and
    // before anything was drawn it falls back to the display's, which would misplace
    // every recorded point on the replay page.
    Scene.Tick();
    UQuorvexSubsystem* Quorvex = StartRecording(GameInstance, BackendUrl, Result);
    // Every game event the scene raises goes straight to the SDK session.
    Scene.SetGameEventSink([Quorvex](const FString& Name, const FString& Data)
                           { Quorvex->SendGameEvent(Name, Data); });
    FDemoPrivatePanels Panels(FSlateApplication::Get().GetWindows().front(),
                              FDemoScene::ViewportOrigin());
    // The chat is other players' words: never to be seen in a recording.
    Quorvex->MarkWidgetPrivate(Panels.GetChatPanel());

    FDemoFramePacer Pacer(Options.bUnpaced, Options.FramesPerSecond);
    FDemoCostMeter Cost;
    const FSteadyClock::time_point PlayStart = FSteadyClock::now();
    const FSteadyClock::time_point PlayUntil =
        PlayStart + std::chrono::duration_cast<FSteadyClock::duration>(
                        std::chrono::duration<double>(Options.Seconds));
    // Unpaced play counts frames of 1/60 s of game time, so 30 seconds gives 1800 frames; paced
    // play checks the steady clock instead.
    const int64 UnpacedFrames = static_cast<int64>(Options.Seconds * 60.0);
    if (Options.bUnpaced)
    {
        std::printf("[demo] playing for %.0f s of game time, unpaced\n", Options.Seconds);
    }
    else
    {
        std::printf("[demo] playing for %.0f s at %g frames a second\n", Options.Seconds,
                    Options.FramesPerSecond);
    }
    // A start that completed with an error ends the loop at the next check.
    for (int64 Frame = 0; !StopRequested && !Result.bStartFailed; ++Frame)
    {
        if (Options.bUnpaced ? Frame >= UnpacedFrames : FSteadyClock::now() >= PlayUntil)
        {
            break;
        }
        if (Options.CrashAfterSeconds &&
            FSteadyClock::now() >=
                PlayStart + std::chrono::duration_cast<FSteadyClock::duration>(
                                std::chrono::duration<double>(*Options.CrashAfterSeconds)))
        {
            std::printf("[demo] crashing now (--crash-after %.1f): no stop, no flush\n",
                        *Options.CrashAfterSeconds);
            std::fflush(stdout);
            // abort skips every destructor and the session stop, so a temporary folder stays on
            // disk.
            std::abort();
        }
        // This is sampled before BeforeTick so that the frame in which the panel closes is
        // detected and printed exactly once.
        const bool bLoginShown = Panels.GetLoginClosedAtMs() == 0;
        Panels.BeforeTick(FPlatformTime::Seconds(),
                          FSlateApplication::Get().GetPlatformApplication()->GetOsInput(),
                          FDemoPrivatePanels::WallMs());
        if (bLoginShown && Panels.GetLoginClosedAtMs() != 0)
        {
            std::printf("[demo] login panel closed at %lld (wall clock, ms)\n",
                        static_cast<long long>(Panels.GetLoginClosedAtMs()));
        }
        // The cost meter spans only the scene tick, not the panel work or the pacing wait.
        Cost.BeginFrame();
        // The gesture script's first click would take the focus from the password box.
        Scene.Tick(!Panels.IsLoginTyped());
        Cost.EndFrame();
        Panels.AfterTick(FDemoPrivatePanels::WallMs());
        Pacer.WaitForNextFrame();
    }
    // The backend may not have answered the start yet.
    TickUntil(
        Scene, Pacer, [&] { return Result.bStarted; }, std::chrono::seconds(60));
    Result.Cost = Cost.Finish();
    // These are read before the stop, so they describe the play itself.
    Result.SessionId = Quorvex->GetCurrentSessionId();
    Result.InputPlayed = Scene.GetScriptedInput();
    Result.GameEvents = Scene.GetGameEventsRaised();
    Result.PrivateFocus = Panels.GetFocusIntervals();
    Result.PasswordTyped = Panels.GetPasswordLength();
    Result.LoginClosedAtMs = Panels.GetLoginClosedAtMs();

    std::printf("[demo] stopping: the final batch, then the session end\n");
    // The summary is copied into the result when the stop completes; bStopped ends the wait below.
    Quorvex->StopSessionWithSummaryNative(
        [&Result](EQuorvexSdkResponse, const FString&, const FQuorvexRecordingSummary& Summary)
        {
            Result.bStopped = true;
            Result.Recording = Summary;
        });
    TickUntil(
        Scene, Pacer, [&] { return Result.bStopped; }, std::chrono::seconds(60));
    Result.Recovery = Quorvex->GetRecoveryReport();
    // The game instance shuts down here, before the scene, sink and folder are destroyed in
    // reverse order of declaration.
    GameInstance.Shutdown();
    return Result;
}
