// The screenshot step: on the game thread it decides whether a frame may be taken
// and requests it; on the pipeline's worker it resamples, encodes and stores the
// frame, and hands the record back to the game thread.
#include "QuorvexCaptureStep.h"
#include "QuorvexSubsystem.h"

#include "PlatformTime.h"
#include "QuorvexCapturePipeline.h"
#include "QuorvexFileLane.h"
#include "QuorvexInputTracker.h"
#include "QuorvexJpegEncoder.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexSessionJournal.h"
#include "Tasks.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

std::vector<uint8> FQuorvexJpegBufferPool::Take()
{
    std::lock_guard Lock(Mutex);
    if (!bHasFree)
    {
        return {};
    }
    bHasFree = false;
    return std::move(FreeBuffer);
}

void FQuorvexJpegBufferPool::Give(std::vector<uint8>&& Buffer)
{
    std::lock_guard Lock(Mutex);
    if (bEnabled && !bHasFree)
    {
        Buffer.clear();
        FreeBuffer = std::move(Buffer);
        bHasFree = true;
    }
}

void FQuorvexJpegBufferPool::Enable()
{
    std::lock_guard Lock(Mutex);
    bEnabled = true;
}

void FQuorvexJpegBufferPool::Disable()
{
    std::vector<uint8> Freed; // released outside the lock
    std::lock_guard Lock(Mutex);
    bEnabled = false;
    Freed = std::move(FreeBuffer);
    bHasFree = false;
}

namespace
{
// Counts a request as pending from its creation until its frame callback is gone,
// whether the callback ran or the pipeline dropped the frame.
class FPendingEncodeGuard
{
public:
    explicit FPendingEncodeGuard(std::shared_ptr<std::atomic<int32>> InCount)
        : Count(std::move(InCount))
    {
        Count->fetch_add(1);
    }
    ~FPendingEncodeGuard() { Count->fetch_sub(1); }
    FPendingEncodeGuard(const FPendingEncodeGuard&) = delete;
    FPendingEncodeGuard& operator=(const FPendingEncodeGuard&) = delete;

private:
    std::shared_ptr<std::atomic<int32>> Count;
};

int32 RoundHalfUp(double Value)
{
    return static_cast<int32>(std::floor(Value + 0.5));
}

// The masked regions of Width x Height rows in the OutW x OutH image they are
// resampled to, rounded outward so a region still covers every pixel it masked.
std::vector<FQuorvexPrivateRect> ScaleMaskedRegions(const FQuorvexPrivateRegions& Masked,
                                                    int32 Width, int32 Height, int32 OutW,
                                                    int32 OutH)
{
    std::vector<FQuorvexPrivateRect> Regions;
    if (Masked.Count == 0 || Width < 1 || Height < 1)
    {
        return Regions;
    }
    const double ScaleX = static_cast<double>(OutW) / Width;
    const double ScaleY = static_cast<double>(OutH) / Height;
    Regions.reserve(static_cast<size_t>(Masked.Count));
    for (int32 Index = 0; Index < Masked.Count; ++Index)
    {
        const FIntRect& Rect = Masked.Rects[static_cast<size_t>(Index)];
        const int32 X0 = std::clamp(static_cast<int32>(std::floor(Rect.Min.X * ScaleX)), 0, OutW);
        const int32 Y0 = std::clamp(static_cast<int32>(std::floor(Rect.Min.Y * ScaleY)), 0, OutH);
        const int32 X1 = std::clamp(static_cast<int32>(std::ceil(Rect.Max.X * ScaleX)), 0, OutW);
        const int32 Y1 = std::clamp(static_cast<int32>(std::ceil(Rect.Max.Y * ScaleY)), 0, OutH);
        if (X1 > X0 && Y1 > Y0)
        {
            Regions.push_back({X0, Y0, X1 - X0, Y1 - Y0});
        }
    }
    return Regions;
}

// What one request fixed on the game thread.
struct FFrameJob
{
    int32 TargetWidth = 0;
    int32 TargetHeight = 0;
    int64 CaptureTimestampMs = 0;
    // Monotonic ms since the session started, on the input tracker's timeline, so
    // frames and gestures order alike however the wall clock moves; unset when unknown.
    // Taken on the game thread; the frame callback's worker only reads it.
    std::optional<int64> SessionTimeMs;
    int32 Quality = 75;
    int64 LimitBytes = 0;
    std::shared_ptr<std::atomic<int32>> MainThreadMs;
};

// Nearest-neighbour rows at the target size, pulled from the delivered rows.
class FResampledRows
{
public:
    FResampledRows(FQuorvexRowSource InSource, int32 InWidth, int32 InHeight, int32 InOutWidth,
                   int32 InOutHeight, std::vector<uint8>& InRow)
        : Source(InSource), Width(InWidth), Height(InHeight), OutWidth(InOutWidth),
          ScaleX(static_cast<float>(InWidth) / static_cast<float>(InOutWidth)),
          ScaleY(static_cast<float>(InHeight) / static_cast<float>(InOutHeight)), Row(InRow)
    {
        Row.resize(static_cast<size_t>(OutWidth) * 3);
    }

    const uint8* operator()(int32 OutRow) const
    {
        const int32 SourceRow = std::clamp(RoundHalfUp(OutRow * ScaleY), 0, Height - 1);
        const uint8* In = Source(SourceRow);
        if (!In)
        {
            return nullptr;
        }
        for (int32 X = 0; X < OutWidth; ++X)
        {
            const int32 SourceX = std::clamp(RoundHalfUp(X * ScaleX), 0, Width - 1);
            std::memcpy(Row.data() + X * 3, In + SourceX * 3, 3);
        }
        return Row.data();
    }

private:
    FQuorvexRowSource Source;
    int32 Width, Height, OutWidth;
    float ScaleX, ScaleY;
    std::vector<uint8>& Row;
};
} // namespace

std::function<void()>
UQuorvexSubsystem::StopOnGameThread(TWeakObjectPtr<UQuorvexSubsystem> WeakThis,
                                    void (UQuorvexSubsystem::*Request)())
{
    return [WeakThis, Request]
    {
        AsyncTask(ENamedThreads::GameThread,
                  [WeakThis, Request]
                  {
                      if (UQuorvexSubsystem* Self = WeakThis.Get())
                      {
                          (Self->*Request)();
                      }
                  });
    };
}

int32 UQuorvexSubsystem::GetCurrentJpegQuality() const
{
    if (Session && Session->CaptureConfig.ImageQuality >= 1)
    {
        return std::clamp(Session->CaptureConfig.ImageQuality, 1, 100);
    }
    return std::clamp(JpegQuality.Get(), 1, 100);
}

void UQuorvexSubsystem::CaptureScreenshot()
{
    if (!IsCaptureRunning())
    {
        return;
    }
    const int32 Pending = Capture.PendingEncodeCount->load();
    if (Pending >= MaxPendingEncodes)
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: Frame skipped: encode backlog (%d pending)", Pending);
        return;
    }
    const FQuorvexCaptureConfig* Config = Session ? &Session->CaptureConfig : nullptr;
    const int32 CpuPercent = SystemSample.CpuUsagePercent;
    if (Config && Config->StopCaptureCpuUsagePercent >= 1 && CpuPercent >= 0 &&
        CpuPercent > Config->StopCaptureCpuUsagePercent)
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: Frame skipped: cpu=%d%% threshold=%d%%", CpuPercent,
                    Config->StopCaptureCpuUsagePercent);
        return;
    }
    FFrameJob Job;
    if (Config && Config->Resolution.Width >= 1 && Config->Resolution.Height >= 1)
    {
        Job.TargetWidth = Config->Resolution.Width;
        Job.TargetHeight = Config->Resolution.Height;
        // Server values: never larger than what there is to capture.
        Capture.Pipeline->ClampTargetSize(Job.TargetWidth, Job.TargetHeight);
    }
    Job.CaptureTimestampMs = NowMs();
    Job.SessionTimeMs = InputTracker->SessionTimeMsNow();
    Job.Quality = GetCurrentJpegQuality();
    Job.LimitBytes = GetStorageLimitForNewData();
    Job.MainThreadMs = std::make_shared<std::atomic<int32>>(0);
    Capture.JpegPool->Enable();

    auto Guard = std::make_shared<FPendingEncodeGuard>(Capture.PendingEncodeCount);
    const TWeakObjectPtr<UQuorvexSubsystem> WeakThis = Lifetime.MakeWeak(this);
    FQuorvexFrameCallback Callback =
        [WeakThis, Job, Guard, Abort = Capture.Pipeline->GetEncodeAbortFlag(), Store = OfflineStore,
         Pool = Capture.JpegPool, Scratch = Capture.EncodeScratch, Journal = Journal,
         Generation = SessionGeneration.load()](FQuorvexRowSource RowSource, int32 Width,
                                                int32 Height, int32 CaptureDurationMs,
                                                const FQuorvexPrivateRegions& Masked)
    {
        if (Abort->load())
        {
            return;
        }
        const int32 OutW = Job.TargetWidth >= 1 ? Job.TargetWidth : Width;
        const int32 OutH = Job.TargetHeight >= 1 ? Job.TargetHeight : Height;
        std::optional<FResampledRows> Resampled;
        if (OutW != Width || OutH != Height)
        {
            Resampled.emplace(RowSource, Width, Height, OutW, OutH, Scratch->ResampleRow);
        }
        auto Rows = [&](int32 Row) -> const uint8*
        {
            if (Abort->load())
            {
                return nullptr;
            }
            return Resampled ? (*Resampled)(Row) : RowSource(Row);
        };
        const std::vector<FQuorvexPrivateRect> PrivateRegions =
            ScaleMaskedRegions(Masked, Width, Height, OutW, OutH);
        std::vector<uint8> Jpeg = Pool->Take();
        const int64 Last = Scratch->LastJpegSize;
        Jpeg.reserve(Last > 0 ? static_cast<size_t>(Last + Last / 4) : 65536);
        if (FQuorvexJpegEncoder::Encode(Rows, OutW, OutH, Job.Quality, Jpeg) && !Jpeg.empty() &&
            !Abort->load())
        {
            Scratch->LastJpegSize = static_cast<int64>(Jpeg.size());
            std::optional<FQuorvexScreenshotRecord> Record = Store->CreateScreenshotRecord(
                Job.CaptureTimestampMs, CaptureDurationMs, Job.MainThreadMs->load(), OutW, OutH,
                Jpeg, true, Job.LimitBytes,
                StopOnGameThread(WeakThis, &UQuorvexSubsystem::RequestStopCaptureDueToStorageLimit),
                StopOnGameThread(
                    WeakThis, &UQuorvexSubsystem::RequestStopCaptureDueToPersistentStorageFailure),
                // The journal names the frame before its file is written: a kill then
                // leaves a frame cut short that recovery drops with its rule, never a
                // whole frame file the journal does not know.
                [&Journal, &Job, &PrivateRegions,
                 Generation](const FQuorvexScreenshotRecord& Reserved)
                {
                    FQuorvexScreenshotRecord Noted = Reserved;
                    Noted.SessionTimeMs = Job.SessionTimeMs;
                    Noted.PrivateRegions = PrivateRegions;
                    Journal->AppendFrame(Noted, Generation);
                });
            if (Record)
            {
                Record->SessionTimeMs = Job.SessionTimeMs;
                Record->PrivateRegions = PrivateRegions;
                // One line per frame kept: what a frame-by-frame audit of the
                // recording starts from.
                QUORVEX_LOG_DEBUG("QuorvexSDK: screenshot stored ts=%lld bytes=%lld",
                                  static_cast<long long>(Record->Timestamp),
                                  static_cast<long long>(Record->ByteSize));
                AsyncTask(ENamedThreads::GameThread,
                          [WeakThis, Store, Generation, Record = std::move(*Record)]() mutable
                          {
                              UQuorvexSubsystem* Self = WeakThis.Get();
                              if (!Self || !Self->IsCurrentGeneration(Generation))
                              {
                                  // Its session is over: leave no orphan file, deleted on the
                                  // file lane like every other file of the backlog (never on
                                  // the game thread).
                                  Store->GetFileLane()->Post(
                                      [Store, Record = std::move(Record)]
                                      {
                                          if (Store->DeleteBufferedScreenshotFile(Record))
                                          {
                                              QUORVEX_LOG(Log, "QuorvexSDK: discarded 1 buffered "
                                                               "screenshot(s): its session ended "
                                                               "while it was being stored");
                                          }
                                      });
                                  return;
                              }
                              Self->Recording.FramesMasked += Record.PrivateRegions.empty() ? 0 : 1;
                              Self->LiveBatch.Screenshots.push_back(std::move(Record));
                              ++Self->Recording.FramesCaptured;
                          });
            }
        }
        Pool->Give(std::move(Jpeg));
    };

    const double Start = FPlatformTime::Seconds();
    Capture.Pipeline->RequestFrame(Job.TargetWidth, Job.TargetHeight, std::move(Callback));
    Job.MainThreadMs->store(RoundHalfUp((FPlatformTime::Seconds() - Start) * 1000.0));
}

void UQuorvexSubsystem::WaitForPendingEncodes()
{
    const std::shared_ptr<std::atomic<int32>>& PendingEncodeCount = Capture.PendingEncodeCount;
    if (PendingEncodeCount->load() == 0)
    {
        return;
    }
    // Wall time, not the engine clock: a frozen clock must not make teardown hang.
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(EncodeDrainTimeoutSeconds);
    while (PendingEncodeCount->load() >= 1)
    {
        if (std::chrono::steady_clock::now() >= Deadline)
        {
            QUORVEX_LOG(Error,
                        "QuorvexSDK: Teardown: %d JPEG encode(s) still in flight after %.1fs; "
                        "proceeding without waiting.",
                        PendingEncodeCount->load(), static_cast<double>(EncodeDrainTimeoutSeconds));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QUORVEX_LOG_DEBUG("QuorvexSDK: Teardown: background JPEG encodes drained");
}

void UQuorvexSubsystem::ReleaseCaptureResources()
{
    Capture.Pipeline->Release();
    Capture.JpegPool->Disable();
}
