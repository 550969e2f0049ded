// Wiring the subsystem to the engine at Initialize and bringing a running session
// to an orderly end at Deinitialize.
#include "QuorvexSubsystem.h"

#include "HttpModule.h"
#include "QuorvexApiClient.h"
#include "QuorvexCapturePipeline.h"
#include "QuorvexEngineAbi.h"
#include "QuorvexInputTracker.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexSessionJournal.h"
#include "QuorvexUploadOrchestrator.h"
#include "Tasks.h"

#include <utility>

void UQuorvexSubsystem::Initialize(FSubsystemCollectionBase& Collection)
{
    (void)Collection;
    LoadPersistedPreferences();
    // Off the game thread, so the first session create finds it done.
    AsyncTask(ENamedThreads::AnyNormalThreadHiPriTask, [] { ProbeDeviceGraphicsOnce(); });

    const TWeakObjectPtr<UQuorvexSubsystem> WeakThis = Lifetime.MakeWeak(this);
    ApiClient->SetBaseHostUrlProvider(
        [WeakThis]
        {
            const UQuorvexSubsystem* Self = WeakThis.Get();
            return Self ? Self->GetSessionBaseUrl() : FString();
        });
    ApiClient->SetRetryScheduler(
        [WeakThis](float DelaySeconds, std::function<void()> Retry)
        {
            if (UQuorvexSubsystem* Self = WeakThis.Get())
            {
                Self->ScheduleSdkCallback(DelaySeconds, std::move(Retry));
            }
        });

    FQuorvexEngineAbi::SetBackBufferReadyHandler(
        [Pipeline = Capture.Pipeline.get()](SWindow* Window, FRHITexture* BackBuffer)
        { Pipeline->OnBackBufferReadyToPresent_RenderThread(Window, BackBuffer); });
    FQuorvexEngineAbi::SetViewportRenderedHandler(
        [Pipeline = Capture.Pipeline.get()](FViewport* Viewport)
        { Pipeline->OnViewportRendered(Viewport); });
    Capture.Pipeline->SetPrivacyMasks(Capture.PrivacyMasks);
    InputTracker->SetPrivacyMasks(Capture.PrivacyMasks);
    FQuorvexEngineAbi::SetWindowPaintedHandler(
        [Masks = Capture.PrivacyMasks.get()](SWindow& Window, const FSlateWindowPaint& Paint)
        { Masks->OnWindowPainted(Window, Paint, FQuorvexEngineAbi::GetGameViewportSize()); });
    FQuorvexEngineAbi::Activate();

    auto& Delegates = FCoreDelegates::ApplicationWillEnterBackgroundDelegate();
    EngineBindings.Background = Delegates.Add([this] { HandleApplicationBackgrounding(); });
    EngineBindings.Deactivate = FCoreDelegates::ApplicationWillDeactivateDelegate().Add(
        [this] { HandleApplicationBackgrounding(); });
    EngineBindings.Temperature = FCoreDelegates::OnTemperatureChange().Add(
        [this](FCoreDelegates::ETemperatureSeverity Severity)
        { HandleTemperatureChanged(Severity); });
    EngineBindings.LowPower = FCoreDelegates::OnLowPowerMode().Add(
        [this](bool bLowPower) { HandleLowPowerModeChanged(bLowPower); });
    Journal->SetOnBytesWritten(
        [Store = std::weak_ptr<FQuorvexOfflineStore>(OfflineStore)](int64 Bytes)
        {
            if (const auto Live = Store.lock())
            {
                Live->AddJournalBytes(Bytes);
            }
        });
    // Before anything of this run touches the disk: a session an earlier run could not
    // finish is moved out of reach of the start-up reclamation.
    AdoptInterruptedSessionsLater(RecoveryState.bEnabled);
}

void UQuorvexSubsystem::Deinitialize()
{
    // A handler of the state changes below may call StartSession: nothing would end
    // the session it creates.
    bTornDown = true;
    auto Unbind = [](auto& Delegate, FDelegateHandle& Handle)
    {
        if (Handle.IsValid())
        {
            Delegate.Remove(Handle);
            Handle.Reset();
        }
    };
    Unbind(FCoreDelegates::ApplicationWillEnterBackgroundDelegate(), EngineBindings.Background);
    Unbind(FCoreDelegates::ApplicationWillDeactivateDelegate(), EngineBindings.Deactivate);
    Unbind(FCoreDelegates::OnTemperatureChange(), EngineBindings.Temperature);
    Unbind(FCoreDelegates::OnLowPowerMode(), EngineBindings.LowPower);
    // The hooks reach the pipeline from the render thread: detach them before the
    // pipeline is released.
    FQuorvexEngineAbi::Deactivate();
    FQuorvexEngineAbi::SetBackBufferReadyHandler(nullptr);
    FQuorvexEngineAbi::SetViewportRenderedHandler(nullptr);
    FQuorvexEngineAbi::SetWindowPaintedHandler(nullptr);

    FLifecycleOperation Operation(*this);
    if (IsCaptureRunning() || IsCapturePaused())
    {
        StopCaptureInternal("Deinitialize", /*bAbort=*/true);
    }
    FHttpManager& Http = FHttpModule::Get().GetHttpManager();
    if (IsStopFlushing())
    {
        FinishStopFlushInline(Http);
    }
    if (!SessionContext.bEndSessionSent && Session && !Session->SessionId.empty())
    {
        SendEndSessionAsync(Session->SessionId);
        Http.Flush(EHttpFlushReason::Default);
    }
    ReleaseCaptureResources();
    WaitForPendingEncodes();
    Http.Flush(EHttpFlushReason::Default);
    // Whatever of the session is still under way (an archive a worker is still
    // building, a request past the flush's limit) must not act after teardown.
    DisownSessionWork();
    // The file work handed off during the session (sent frames to delete, a batch to
    // park) runs out before the sweep, so that the sweep counts only unsent frames.
    if (!OfflineStore->GetFileLane()->WaitUntilIdle(TeardownFileWorkWaitSeconds))
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: Teardown did not wait longer for %d piece(s) of file "
                    "work; they finish on a worker.",
                    OfflineStore->GetFileLane()->NumQueued());
    }
    DiscardAllBufferedScreenshots("the game shut down before they were uploaded", "teardown");
    bScreenshotSweepDeferred = false;
    InputTracker->Reset();
}

void UQuorvexSubsystem::FinishStopFlushInline(FHttpManager& Http)
{
    Uploads->FinishStopFlushInline(Http);
    // A queued restart never starts during teardown.
    QueuedStart = {};
    const bool bKept = KeepUnsentForRecovery();
    // Teardown is the only caller: what it could not send is the game's shutdown's.
    ClearBufferedEvents(false, bKept, "teardown");
    // No answer is heard after teardown: an upload still on the network is dropped.
    NoteFramesDropped("teardown", std::exchange(OnTheWireAtStop.Frames, 0));
    const FStopFlushState Finished = std::exchange(StopFlush, FStopFlushState{});
    SetSdkStatus(Finished.bAbort ? EQuorvexInternalState::Aborted : EQuorvexInternalState::Stopped,
                 Finished.Reason.empty() ? "StopFlushComplete" : Finished.Reason.c_str());
}
