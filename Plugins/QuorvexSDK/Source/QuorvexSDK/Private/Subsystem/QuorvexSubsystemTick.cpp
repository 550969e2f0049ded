// The per-frame tick and every cadence it drives. There are no timers or threads
// of the SDK's own: every interval is an accumulator of frame times.
#include "QuorvexSubsystem.h"

#include "DateTime.h"
#include "PlatformInfo.h"
#include "PlatformTime.h"
#include "QuorvexCapturePipeline.h"
#include "QuorvexInputTracker.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexUploadOrchestrator.h"
#include "Tasks.h"
#include "World.h"

#include <algorithm>
#include <cmath>

namespace
{
// Plain values copied by value from the worker that samples to the game thread that stores them;
// -1 marks a CPU or battery reading not taken.
struct FTakenSample
{
    int32 MemoryMb = 0;
    int32 CpuPercent = -1;
    int32 BatteryLevel = -1;
};

// Reads the platform counters on whatever thread calls it. The shift turns bytes into whole MiB,
// e.g. 3,221,225,472 >> 20 = 3072.
FTakenSample TakeSystemSample()
{
    FTakenSample Sample;
    Sample.MemoryMb = static_cast<int32>(FPlatformMemory::GetStats().UsedPhysical >> 20);
    Sample.CpuPercent = static_cast<int32>(FPlatformTime::GetCPUTime().CPUTimePct);
    Sample.BatteryLevel = FPlatformMisc::GetBatteryLevel();
    return Sample;
}
// True when Accumulator has reached Interval; keeps only the part of the next interval
// already gone by. Intervals a long frame (or a long wait before the session) skipped
// are not made up by one send or capture every frame after it: the one taken now
// covers them.
bool TakeDueInterval(float& Accumulator, float Interval)
{
    if (Accumulator < Interval)
    {
        return false;
    }
    // With Accumulator 2.5 and Interval 1.0, fmod leaves 0.5 and this returns true once, not three
    // times.
    Accumulator = std::fmod(Accumulator, Interval);
    return true;
}
} // namespace

int64 UQuorvexSubsystem::NowMs()
{
    const FDateTime Now = FDateTime::UtcNow();
    // Whole seconds scaled to milliseconds plus the sub-second part, e.g. 100 s and 250 ms give
    // 100250.
    return Now.ToUnixTimestamp() * 1000 + Now.GetMillisecond();
}

// The sweep flag keeps ticks coming after capture ends, so RunDeferredScreenshotSweep still gets
// its chance.
bool UQuorvexSubsystem::IsTickable() const
{
    // Uploads still in flight may wait on a retry of the tick's schedule.
    return IsCaptureRunning() || IsCapturePaused() || IsStopFlushing() ||
           bScreenshotSweepDeferred || Uploads->GetInFlightUploadCount() > 0;
}

// Due callbacks and the stop flush run on every tick. A paused capture still gets heartbeats,
// metadata refreshes and sends, but no screenshots or input journaling.
void UQuorvexSubsystem::Tick(float DeltaTime)
{
    TickSdkSchedules();
    TickStopFlush(DeltaTime);

    RunDeferredScreenshotSweep();

    if (!IsCaptureRunning() && !IsCapturePaused())
    {
        return;
    }

    TickHeartbeat(DeltaTime);
    TickMetadataRefresh(DeltaTime);

    if (IsCaptureRunning())
    {
        TickCapture(DeltaTime);
        JournalInput(DeltaTime);
    }

    // The send accumulator grows while paused too, so batches gathered before the pause still
    // leave on schedule.
    Cadences.SendAccumulatorSeconds += DeltaTime;
    const float SendInterval = GetSendIntervalSeconds();
    if (TakeDueInterval(Cadences.SendAccumulatorSeconds, SendInterval))
    {
        ++Cadences.Counters.Sends;
        SendDataPayload(false, false);
    }
}

// Also called from ReleaseInFlightUpload, so the sweep is queued on the release that frees the
// last upload slot. Clearing the flag first queues it only once.
void UQuorvexSubsystem::RunDeferredScreenshotSweep()
{
    if (bScreenshotSweepDeferred && !IsCaptureRunning() && !IsCapturePaused() &&
        Uploads->GetInFlightUploadCount() < 1)
    {
        bScreenshotSweepDeferred = false;
        SweepBufferedScreenshotsLater();
        QUORVEX_LOG_DEBUG("QuorvexSDK: deferred buffered screenshot sweep queued");
    }
}

void UQuorvexSubsystem::TickCapture(float DeltaTime)
{
    const UWorld* World = GetWorld();
    InputTracker->Tick(DeltaTime, World ? World->GetFirstPlayerController() : nullptr);
    Capture.Pipeline->TickReadback();
    // The pipeline counts from the session's start, as the account does.
    Recording.FramesDroppedForPrivacy = Capture.Pipeline->GetPrivacyDropCount();
    float& Accumulator = Cadences.CaptureAccumulatorSeconds;
    // After a mobile resume the accumulator restarts and this frame takes no capture, so a long
    // background gap does not trigger one at once.
    if (Session && Cadences.bRealignCaptureSchedule)
    {
        Cadences.bRealignCaptureSchedule = false;
        Accumulator = 0.f;
        QUORVEX_LOG_DEBUG("QuorvexSDK: realigning capture schedule after mobile resume");
        return;
    }
    // Zero means no session or a Critical thermal state; holding the accumulator at zero makes
    // capture restart a full interval after the suspension lifts.
    const float Interval = Session ? TickThermalBackoff() : 0.f;
    if (Interval <= 0.f)
    {
        Accumulator = 0.f;
        return;
    }
    Accumulator += DeltaTime;
    if (TakeDueInterval(Accumulator, Interval))
    {
        ++Cadences.Counters.Captures;
        CaptureScreenshot();
    }
}

float UQuorvexSubsystem::GetSendIntervalSeconds() const
{
    // Without a session the interval is 60000 ms. The clamp keeps at least 0.1 s, so 0 or 50 ms
    // gives 0.1 s and 5000 ms gives 5.0 s.
    const int32 IntervalMs = Session ? Session->CaptureConfig.UploadIntervalMs : 60000;
    return std::max(0.1f, static_cast<float>(IntervalMs) * 0.001f);
}

void UQuorvexSubsystem::ScheduleSdkCallback(float DelaySeconds, std::function<void()> Callback)
{
    // Due time is on the platform clock, not game time; callbacks only run from TickSdkSchedules,
    // so they fire at the first tick at or after it.
    const double Due = FPlatformTime::Seconds() + DelaySeconds;
    std::lock_guard Lock(ScheduleLock);
    Schedules.push_back({Due, std::move(Callback)});
}

void UQuorvexSubsystem::TickSdkSchedules()
{
    const double Now = FPlatformTime::Seconds();
    std::vector<std::function<void()>> Due;
    {
        std::lock_guard Lock(ScheduleLock);
        // Walking backwards makes swap-with-back removal safe: the element moved into Index comes
        // from a higher index already checked. Due callbacks therefore run in no set order.
        for (size_t Index = Schedules.size(); Index-- > 0;)
        {
            if (Schedules[Index].DueSeconds <= Now)
            {
                Due.push_back(std::move(Schedules[Index].Callback));
                Schedules[Index] = std::move(Schedules.back());
                Schedules.pop_back();
            }
        }
    }
    // Outside the lock: callbacks may schedule more, which wait for a later tick.
    for (std::function<void()>& Callback : Due)
    {
        // An empty function is dropped without being called.
        if (Callback)
        {
            Callback();
        }
    }
}

void UQuorvexSubsystem::TickMetadataRefresh(float DeltaTime)
{
    float& Accumulator = Cadences.MetadataRefreshAccumulatorSeconds;
    Accumulator += DeltaTime;
    if (Accumulator < MetadataRefreshIntervalSeconds)
    {
        return;
    }
    // Reset to zero rather than keeping the remainder, so the next refresh is a full interval
    // after this one.
    Accumulator = 0.f;
    // Sampling runs on a worker and the result goes back to the game thread; the weak reference
    // drops it if the subsystem is gone by then.
    AsyncTask(ENamedThreads::AnyNormalThreadHiPriTask,
              [WeakThis = Lifetime.MakeWeak(this)]
              {
                  const FTakenSample Sample = TakeSystemSample();
                  AsyncTask(ENamedThreads::GameThread,
                            [WeakThis, Sample]
                            {
                                if (UQuorvexSubsystem* Self = WeakThis.Get())
                                {
                                    Self->StoreSystemSample(Sample.MemoryMb, Sample.CpuPercent,
                                                            Sample.BatteryLevel);
                                }
                            });
              });
}

void UQuorvexSubsystem::SeedCachedMetadata()
{
    // Samples synchronously on the caller's thread, so SystemSample holds values before the first
    // timed refresh.
    const FTakenSample Sample = TakeSystemSample();
    StoreSystemSample(Sample.MemoryMb, Sample.CpuPercent, Sample.BatteryLevel);
}

void UQuorvexSubsystem::StoreSystemSample(int32 MemoryMb, int32 CpuPercent, int32 BatteryLevel)
{
    SystemSample = {MemoryMb, CpuPercent, BatteryLevel};
    QUORVEX_LOG_DEBUG("QuorvexSDK: CPU usage=%d%% memory=%dMB", CpuPercent, MemoryMb);
}

float UQuorvexSubsystem::TickThermalBackoff()
{
    using ESeverity = FCoreDelegates::ETemperatureSeverity;
    const ESeverity Severity = PlatformSignals.TemperatureSeverity.load();
    const bool bLowPower = PlatformSignals.bLowPowerMode.load();

    // Bad doubles the interval, Serious quadruples it, Critical suspends capture with 0; any other
    // severity keeps 1.
    float Factor = 1.0f;
    switch (Severity)
    {
    case ESeverity::Bad:
        Factor = 2.0f;
        break;
    case ESeverity::Serious:
        Factor = 4.0f;
        break;
    case ESeverity::Critical:
        Factor = 0.0f;
        break;
    default:
        break;
    }
    // Low-power mode slows capture down but never lifts a thermal suspension.
    if (bLowPower && Factor != 0.0f)
    {
        // Low power on a nominal device gives 4, with Bad gives max(2, 4) = 4, with Critical stays
        // 0.
        Factor = std::max(Factor, 4.0f);
    }

    // Only a change of factor is logged, compared with the factor cached from the last tick.
    if (Factor != Cadences.ThermalIntervalFactor)
    {
        if (Factor == 0.0f)
        {
            QUORVEX_LOG(Warning, "QuorvexSDK: Capture suspended: device thermal state is Critical");
        }
        else if (Cadences.ThermalIntervalFactor == 0.0f)
        {
            QUORVEX_LOG(
                Log, "QuorvexSDK: Capture resumed after thermal suspension. intervalFactor=%.0fx",
                static_cast<double>(Factor));
        }
        else
        {
            QUORVEX_LOG(Log,
                        "QuorvexSDK: Capture interval backoff changed. severity=%u lowPower=%s "
                        "intervalFactor=%.0fx",
                        static_cast<unsigned>(Severity), bLowPower ? "true" : "false",
                        static_cast<double>(Factor));
        }
        Cadences.ThermalIntervalFactor = Factor;
    }
    // E.g. CaptureIntervalSeconds 0.5 under Bad gives 1.0 s between captures; a suspended capture
    // returns 0.
    return Factor > 0.0f ? Factor * CaptureIntervalSeconds.Get() : 0.0f;
}

void UQuorvexSubsystem::HandleTemperatureChanged(FCoreDelegates::ETemperatureSeverity Severity)
{
    // The delegates only store atomics; TickThermalBackoff reads them on its next tick, so a
    // change takes effect at most one frame later.
    PlatformSignals.TemperatureSeverity.store(Severity);
}

void UQuorvexSubsystem::HandleLowPowerModeChanged(bool bLowPower)
{
    PlatformSignals.bLowPowerMode.store(bLowPower);
}

void UQuorvexSubsystem::HandleApplicationBackgrounding()
{
    // Desktop platforms keep recording in the background; nothing to do.
}

void UQuorvexSubsystem::SendDataPayload(bool bFinalFlush, bool bDrainOnly)
{
    // These entry points forward to the orchestrator, which owns the in-flight count and every
    // send decision.
    Uploads->SendDataPayload(bFinalFlush, bDrainOnly);
}

void UQuorvexSubsystem::UploadBatchAsync(FQuorvexBatchUpload Upload)
{
    Uploads->UploadBatchAsync(std::move(Upload));
}

void UQuorvexSubsystem::UploadZipWithRefreshRetry(FQuorvexBatchUpload Upload,
                                                  bool bCredentialsJustRefreshed)
{
    Uploads->UploadZipWithRefreshRetry(std::move(Upload), bCredentialsJustRefreshed);
}

void UQuorvexSubsystem::ReleaseInFlightUpload()
{
    Uploads->ReleaseInFlightUpload();
}
