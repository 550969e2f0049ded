// The one transport behind every backend call and upload: attempts, capped and
// jittered retries, cancellation by generation, and exactly one delivered result per
// request chain.
#include "QuorvexApiClient.h"

#include "Files.h"
#include "HttpModule.h"
#include "PlatformProcess.h"
#include "PlatformTime.h"
#include "QuorvexLog.h"
#include "StringUtils.h"
#include "Tasks.h"

#include <algorithm>
#include <climits>
#include <random>

namespace
{
// Counts every try, the first included: once the attempt numbered 3 fails, its result is
// delivered, so a chain that starts at 1 sends at most two retries, logged as "retry 1/2" and
// "retry 2/2".
constexpr int32 MaxAttempts = 3;
constexpr float RequestTimeoutSeconds = 120.f;
// The backend and the stores answer with a few kilobytes. A larger answer is refused
// before it is copied, logged or parsed: completions run on the game thread, where
// parsing 64 KiB of JSON already takes a millisecond or more on a cold heap (the HTTP
// module's own cap, 16 MiB, is far higher).
constexpr size_t MaxAnswerBytes = 16u * 1024u;

// Covers 400 to 404 inclusive. Other 4xx codes (408, 429) and all 5xx codes stay retryable. This
// check runs after the attempt limit and before the caller's veto.
bool IsNoRetryStatus(int32 Status)
{
    return Status >= 400 && Status <= 404;
}

// The delta-seconds form of Retry-After, held to ten minutes; 0 for anything else (a
// date says too little about a clock we cannot trust).
int32 ParseRetryAfterSeconds(const FString& Value)
{
    constexpr int32 MaxSeconds = 600;
    // More than ten digits is refused before the loop, so the int64 accumulator cannot overflow.
    // For example, "120" gives 120, "900" is held to 600, and "1.5", "-3" or "" give 0.
    if (Value.empty() || Value.size() > 10)
    {
        return 0;
    }
    int64 Seconds = 0;
    for (const char C : Value)
    {
        if (C < '0' || C > '9')
        {
            return 0;
        }
        Seconds = Seconds * 10 + (C - '0');
    }
    return static_cast<int32>(std::min<int64>(Seconds, MaxSeconds));
}

uint32 DrawRandom15()
{
    // Each thread seeds its own engine once from random_device. The mask keeps 15 bits (0..32767),
    // the range ComputeRetryDelayMs divides by.
    thread_local std::minstd_rand Engine{std::random_device{}()};
    return static_cast<uint32>(Engine()) & 0x7FFFu;
}

FQuorvexHttpResult CanceledResult()
{
    // Sets no status code. It is used both when a chain is cancelled and when the client is gone
    // before an attempt completes.
    FQuorvexHttpResult Result;
    Result.bCanceled = true;
    Result.Error = "Canceled";
    return Result;
}

} // namespace

FQuorvexApiClient::FQuorvexApiClient() = default;

FQuorvexApiClient::~FQuorvexApiClient()
{
    // Registered chains receive a cancelled result in a later game-thread task. Chains that were
    // never registered learn of the client's end in their own completion, through the weak handle.
    CancelInFlightRequests();
}

void FQuorvexApiClient::SetBaseHostUrlProvider(std::function<FString()> Provider)
{
    BaseHostUrlProvider = std::move(Provider);
}

void FQuorvexApiClient::SetRetryScheduler(FQuorvexRetryScheduler Scheduler)
{
    // When set, ScheduleRetry hands it the delay in seconds and the retry callback. Otherwise a
    // background worker sleeps out the delay.
    RetryScheduler = std::move(Scheduler);
}

void FQuorvexApiClient::CancelInFlightRequests(bool bSpareStoreUploads)
{
    // Taken out first: a chain leaves the registry when it delivers.
    const std::map<uint64, FRequestChainPtr> Chains = std::exchange(CancelableChains, {});
    for (const auto& [Id, Chain] : Chains)
    {
        // Spared uploads are put back into the emptied registry. They keep their request on the
        // wire and their callback.
        if (bSpareStoreUploads && Chain->bStoreUpload)
        {
            CancelableChains.emplace(Id, Chain);
            continue;
        }
        // Marked delivered before the cancel, so that any completion CancelRequest triggers finds
        // the chain delivered and returns without a second result.
        Chain->bDelivered = true;
        if (const FHttpRequestPtr OnWire = std::exchange(Chain->OnWire, nullptr))
        {
            OnWire->CancelRequest();
        }
        // A later task, like every completion: never inside the caller's own call.
        AsyncTask(ENamedThreads::GameThread,
                  [OnComplete = std::move(Chain->OnComplete)]
                  {
                      if (OnComplete)
                      {
                          OnComplete(CanceledResult());
                      }
                  });
    }
}

void FQuorvexApiClient::Deliver(FRequestChain& Chain, const FQuorvexHttpResult& Result)
{
    // Makes delivery idempotent. A late completion, a cancel and a retry that fires after delivery
    // can all reach this point.
    if (Chain.bDelivered)
    {
        return;
    }
    Chain.bDelivered = true;
    Chain.OnWire = nullptr;
    // Only cancelable chains were given an Id and a registry entry, so only they are erased.
    if (Chain.bCancelable)
    {
        CancelableChains.erase(Chain.Id);
    }
    // The callback is moved out before it runs. It can then run only once, and the chain stops
    // holding what the callback captured.
    if (FQuorvexHttpComplete OnComplete = std::move(Chain.OnComplete))
    {
        OnComplete(Result);
    }
}

int32 FQuorvexApiClient::ComputeRetryDelayMs(int32 Attempt, uint32 Random15)
{
    // Shift is clamped to 0..8, so an attempt of 0 or less uses the base delay and 250 << 8 cannot
    // overflow.
    const int32 Shift = std::clamp(Attempt - 1, 0, 8);
    const int32 Capped = std::min(250 << Shift, 2000);
    const int32 Jitter = Capped / 5;
    const double Unit = static_cast<double>(Random15 & 0x7FFFu) / 32767.0;
    // Unit == 1.0 would give 2*Jitter+1, so it is clamped to 2*Jitter. Attempt 1 gives 250±50
    // (200..300 ms), attempt 2 gives 400..600, attempt 3 gives 800..1200, and from attempt 4 the
    // 2000 cap gives 1600..2400.
    const int32 Draw = std::min(static_cast<int32>(Unit * (2 * Jitter + 1)), 2 * Jitter);
    return Capped - Jitter + Draw;
}

void FQuorvexApiClient::PostJsonAsync(const FString& Url, const FString& JsonBody,
                                      FQuorvexHttpComplete OnComplete, const FString& Verb,
                                      bool bCancelable)
{
    auto Body = std::make_shared<FRequestBody>();
    // The JSON text is copied into a shared body that every attempt reuses. It is also passed on
    // unchanged as the first attempt's log body.
    Body->Bytes.assign(JsonBody.begin(), JsonBody.end());
    SendContentAsync(Url, "application/json", std::move(Body), {}, JsonBody, std::move(OnComplete),
                     Verb, nullptr, bCancelable);
}

void FQuorvexApiClient::SendContentAsync(const FString& Url, const FString& ContentType,
                                         FRequestBodyPtr Body,
                                         const TCaseInsensitiveOrderedMap<FString>& Headers,
                                         const FString& LogBody, FQuorvexHttpComplete OnComplete,
                                         const FString& Verb, FRetryVeto RetryVeto,
                                         bool bCancelable, bool bStoreUpload)
{
    // One chain is shared by every attempt of this request and carries the single callback.
    auto Chain = std::make_shared<FRequestChain>();
    Chain->OnComplete = std::move(OnComplete);
    Chain->bCancelable = bCancelable;
    Chain->bStoreUpload = bStoreUpload;
    if (bCancelable)
    {
        // Ids increase per client. The registry entry holds the chain until Deliver erases it or a
        // cancel takes it out.
        Chain->Id = NextChainId++;
        CancelableChains.emplace(Chain->Id, Chain);
    }
    FAttempt First;
    First.LogBody = LogBody;
    First.Url = Url;
    First.ContentType = ContentType;
    First.Body = std::move(Body);
    First.Headers = Headers;
    First.Chain = std::move(Chain);
    First.Verb = Verb;
    First.RetryVeto = std::move(RetryVeto);
    StartAttempt(std::move(First));
}

void FQuorvexApiClient::StartAttempt(FAttempt Attempt)
{
    const FString LogUrl = RedactForLog(Attempt.Url);
    QUORVEX_LOG_DEBUG("QuorvexSDK: %s %s", Attempt.Verb.c_str(), LogUrl.c_str());
    if (Attempt.Attempt <= 1)
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: request -> %s", RedactForLog(Attempt.LogBody).c_str());
    }
    // A retry that was parked when its chain was cancelled or delivered arrives here and sends
    // nothing. It has already been logged above.
    if (Attempt.Chain->bDelivered)
    {
        return; // cancelled while its retry waited
    }

    FHttpRequestPtr Request = FHttpModule::Get().CreateRequest();
    Request->SetURL(Attempt.Url);
    Request->SetVerb(Attempt.Verb);
    Request->SetHeader("Content-Type", Attempt.ContentType);
    for (const auto& [Name, Value] : Attempt.Headers)
    {
        Request->SetHeader(Name, Value);
    }
    int32 RequestBytes = 0;
    // An empty FilePath means the body is in memory. Otherwise the file is streamed and its size
    // comes from FileBytes.
    if (Attempt.Body->FilePath.empty())
    {
        Request->SetContent(Attempt.Body->Bytes);
        RequestBytes = static_cast<int32>(std::min<size_t>(Attempt.Body->Bytes.size(), INT32_MAX));
    }
    else if (!Request->SetContentAsStreamedFile(Attempt.Body->FilePath))
    {
        FQuorvexHttpResult Result;
        Result.Error = FStringUtils::Printf("Could not stream upload body from %s",
                                            Attempt.Body->FilePath.c_str());
        QUORVEX_LOG(Error, "QuorvexSDK: %s", Result.Error.c_str());
        // A body that cannot be streamed fails the chain at once, with no retry.
        Deliver(*Attempt.Chain, Result);
        return;
    }
    else
    {
        // The byte count is clamped to INT32_MAX only for reporting. The file is streamed whole.
        RequestBytes = static_cast<int32>(std::min<int64>(Attempt.Body->FileBytes, INT32_MAX));
    }
    Request->SetTimeout(RequestTimeoutSeconds);
    // Recorded so that CancelInFlightRequests can cancel the live request. It is cleared on
    // completion and on delivery.
    Attempt.Chain->OnWire = Request;

    const double StartSeconds = FPlatformTime::Seconds();
    Request->OnProcessRequestComplete() =
        [WeakThis = Lifetime.MakeWeak(this), Attempt, LogUrl, RequestBytes,
         StartSeconds](FHttpRequestPtr Finished, FHttpResponsePtr Response, bool bConnected)
    {
        FQuorvexApiClient* Self = WeakThis.Get();
        // Checked before the client's lifetime, so a chain that is already delivered gets no
        // second, cancelled result.
        if (Attempt.Chain->bDelivered)
        {
            QUORVEX_LOG_DEBUG("QuorvexSDK: HTTP completion ignored (already delivered): url=%s "
                              "attempt=%d",
                              LogUrl.c_str(), Attempt.Attempt);
            return;
        }
        if (!Self)
        {
            // The client is gone: the chain still reports, as cancelled.
            Attempt.Chain->bDelivered = true;
            Attempt.Chain->OnWire = nullptr;
            if (Attempt.Chain->OnComplete)
            {
                Attempt.Chain->OnComplete(CanceledResult());
            }
            return;
        }
        Self->OnAttemptComplete(Attempt, LogUrl, RequestBytes, StartSeconds, Finished, Response,
                                bConnected);
    };
    Request->ProcessRequest();
}

void FQuorvexApiClient::OnAttemptComplete(const FAttempt& Attempt, const FString& LogUrl,
                                          int32 RequestBytes, double StartSeconds,
                                          const FHttpRequestPtr& Request,
                                          const FHttpResponsePtr& Response, bool bConnected)
{
    FQuorvexHttpResult Result;
    Result.ElapsedSeconds = FPlatformTime::Seconds() - StartSeconds;
    Result.RequestBytes = RequestBytes;
    Result.bTimedOut = Request->GetFailureReason() == EHttpFailureReason::TimedOut;
    // A cancelled request is delivered as-is and never retried.
    Result.bCanceled = Request->GetFailureReason() == EHttpFailureReason::Cancelled;
    Attempt.Chain->OnWire = nullptr;
    if (Result.bCanceled)
    {
        Result.Error = "Canceled";
        QUORVEX_LOG_DEBUG("QuorvexSDK: HTTP request canceled: url=%s attempt=%d", LogUrl.c_str(),
                          Attempt.Attempt);
        Deliver(*Attempt.Chain, Result);
        return;
    }

    if (!bConnected || !Response)
    {
        // No status code is set here. The failure falls through to the retry checks: an earlier
        // attempt is retried, and the last is delivered.
        Result.Error = Result.bTimedOut ? "Connection timed out"
                                        : "Connection failed (DNS or transport error)";
        QUORVEX_LOG(Error, "QuorvexSDK: HTTP connection failed: url=%s attempt=%d timedOut=%s",
                    LogUrl.c_str(), Attempt.Attempt, Result.bTimedOut ? "true" : "false");
    }
    else if (Response->GetContent().size() > MaxAnswerBytes)
    {
        // The body is never read. The status is kept so that an oversized 2xx is caught below
        // without a retry, while an oversized error status may be retried.
        Result.StatusCode = Response->GetResponseCode();
        Result.Error =
            FStringUtils::Printf("%d answer of %zu bytes refused (over %zu)", Result.StatusCode,
                                 Response->GetContent().size(), MaxAnswerBytes);
        QUORVEX_LOG(Warning, "QuorvexSDK: response <- %s", Result.Error.c_str());
    }
    else
    {
        Result.StatusCode = Response->GetResponseCode();
        // The value is stored on the result for the caller. The retry delay below does not use it.
        Result.RetryAfterSeconds = ParseRetryAfterSeconds(Response->GetHeader("Retry-After"));
        Result.ResponseBody = Response->GetContentAsString();
        Result.bSuccess = Result.StatusCode >= 200 && Result.StatusCode <= 299;
        if (!Result.bSuccess)
        {
            Result.Error =
                FStringUtils::Printf("%d %s", Result.StatusCode, Result.ResponseBody.c_str());
        }
        QUORVEX_LOG_DEBUG("QuorvexSDK: response <- %d %s", Result.StatusCode,
                          RedactForLog(Result.ResponseBody).c_str());
    }

    if (Result.bSuccess)
    {
        Deliver(*Attempt.Chain, Result);
        return;
    }
    // After a usable success returns, only an oversized 2xx answer reaches this branch.
    if (Result.StatusCode >= 200 && Result.StatusCode <= 299)
    {
        // The server did the work (a session create made a session): asking again would
        // do it again.
        QUORVEX_LOG(Error, "QuorvexSDK: HTTP answer unusable (no retry of a %d): url=%s",
                    Result.StatusCode, LogUrl.c_str());
        Deliver(*Attempt.Chain, Result);
        return;
    }
    if (Attempt.Attempt >= MaxAttempts)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: HTTP failed (after retries): url=%s status=%d error=%s",
                    LogUrl.c_str(), Result.StatusCode, RedactForLog(Result.Error).c_str());
        Deliver(*Attempt.Chain, Result);
        return;
    }
    // The order decides the outcome. A 404 on attempt 3 is logged as failing after retries, while
    // a 404 on attempt 1 is rejected here without a retry.
    if (IsNoRetryStatus(Result.StatusCode))
    {
        QUORVEX_LOG(Error, "QuorvexSDK: HTTP rejected (no retry): url=%s status=%d", LogUrl.c_str(),
                    Result.StatusCode);
        Deliver(*Attempt.Chain, Result);
        return;
    }
    // The caller can stop a retry. Store uploads, for example, deliver a 503 immediately.
    if (Attempt.RetryVeto && Attempt.RetryVeto(Result))
    {
        QUORVEX_LOG_DEBUG("QuorvexSDK: HTTP retry vetoed by caller: url=%s status=%d",
                          LogUrl.c_str(), Result.StatusCode);
        Deliver(*Attempt.Chain, Result);
        return;
    }
    QUORVEX_LOG(Warning, "QuorvexSDK: HTTP retry %d/%d url=%s status=%d error=%s", Attempt.Attempt,
                MaxAttempts - 1, LogUrl.c_str(), Result.StatusCode,
                RedactForLog(Result.Error).c_str());
    ScheduleRetry(Attempt, ComputeRetryDelayMs(Attempt.Attempt, DrawRandom15()), Result);
}

void FQuorvexApiClient::ScheduleRetry(const FAttempt& Attempt, int32 DelayMs,
                                      const FQuorvexHttpResult& Result)
{
    // A host that stops ticking leaves retries parked, each with its body: past the
    // bound a request fails now instead of waiting with the others.
    if (ParkedRetries >= MaxParkedRetries)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: HTTP retry not scheduled: %d retries are already waiting. "
                    "url=%s status=%d",
                    ParkedRetries, RedactForLog(Attempt.Url).c_str(), Result.StatusCode);
        Deliver(*Attempt.Chain, Result);
        return;
    }
    ++ParkedRetries;
    // The copy keeps the shared body and chain. LogBody is cleared because it is only logged on
    // the first attempt.
    FAttempt Next = Attempt;
    ++Next.Attempt;
    Next.LogBody.clear();
    auto Retry = [WeakThis = Lifetime.MakeWeak(this), Next]() mutable
    {
        if (FQuorvexApiClient* Self = WeakThis.Get())
        {
            --Self->ParkedRetries;
            Self->StartAttempt(std::move(Next));
        }
    };
    if (RetryScheduler)
    {
        // The scheduler receives seconds, so 250 ms becomes 0.25.
        RetryScheduler(static_cast<float>(DelayMs) / 1000.f, std::move(Retry));
        return;
    }
    // Without a scheduler a worker waits out the delay, then hands the attempt back
    // to the game thread, where the client lives and completions are expected.
    AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask,
              [DelayMs, Retry = std::move(Retry)]() mutable
              {
                  // The worker blocks for the whole delay, which is 2400 ms at most.
                  FPlatformProcess::Sleep(static_cast<float>(DelayMs) / 1000.f);
                  AsyncTask(ENamedThreads::GameThread, std::move(Retry));
              });
}
