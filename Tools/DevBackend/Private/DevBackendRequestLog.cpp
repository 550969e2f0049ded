/*
 * Keeps every request the backend received, in arrival order, with its reply once one is known.
 * Append records a request and returns its index, and Complete later fills in the reply under that
 * index. Indices never shift: ForgetAnswered drops answered records from the front and advances
 * FirstIndex, so record N lives at Records[N - FirstIndex]. Every access takes Mutex, and Append
 * and Complete notify Changed so that WaitUntil's callers recheck their predicate.
 */
#include "DevBackendRequestLog.h"

#include <algorithm>

std::string FDevBackendRecordedRequest::Header(std::string_view Name) const
{
    return FindDevBackendHeader(Headers, Name);
}

nlohmann::json FDevBackendRecordedRequest::JsonBody() const
{
    // Without exceptions an invalid or empty body yields a discarded value instead of throwing.
    return nlohmann::json::parse(Body, nullptr, /*allow_exceptions=*/false);
}

std::size_t FDevBackendRequestLog::Append(const FDevBackendRequest& Request,
                                          EDevBackendEndpoint Endpoint)
{
    FDevBackendRecordedRequest Record;
    Record.Endpoint = Endpoint;
    Record.Method = Request.Method;
    Record.Target = Request.Target;
    Record.Path = Request.Path;
    Record.Headers = Request.Headers;
    Record.Body = Request.Body;
    Record.PathSessionId = Request.PathSessionId;
    Record.ReceivedAt = std::chrono::steady_clock::now();
    std::size_t Index = 0;
    {
        std::lock_guard Lock(Mutex);
        // Computed under the lock, so concurrent appends get distinct, consecutive indices.
        Index = FirstIndex + Records.size();
        Record.Index = Index;
        Records.push_back(std::move(Record));
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    Changed.notify_all();
    return Index;
}

void FDevBackendRequestLog::Complete(std::size_t Index, const FDevBackendReply& Reply)
{
    {
        std::lock_guard Lock(Mutex);
        // Index < FirstIndex is tested first, so the subtraction never wraps; a forgotten or
        // never-issued index is ignored.
        if (Index < FirstIndex || Index - FirstIndex >= Records.size())
        {
            return;
        }
        FDevBackendRecordedRequest& Record = Records[Index - FirstIndex];
        Record.bAnswered = true;
        Record.bDropped = Reply.bDrop;
        // A dropped reply is recorded with status 0 and an empty body, whatever Reply held.
        Record.Status = Reply.bDrop ? 0 : Reply.Status;
        Record.ResponseBody = Reply.bDrop ? std::string() : Reply.Body;
    }
    Changed.notify_all();
}

std::vector<FDevBackendRecordedRequest> FDevBackendRequestLog::All() const
{
    std::lock_guard Lock(Mutex);
    // Returns a copy, so the caller reads it without holding the lock.
    return Records;
}

std::optional<FDevBackendRecordedRequest> FDevBackendRequestLog::At(std::size_t Index) const
{
    std::lock_guard Lock(Mutex);
    if (Index < FirstIndex || Index - FirstIndex >= Records.size())
    {
        return std::nullopt;
    }
    return Records[Index - FirstIndex];
}

std::size_t FDevBackendRequestLog::ForgetAnswered()
{
    std::lock_guard Lock(Mutex);
    // Only the answered prefix goes: with answered, answered, open, answered, two records are
    // forgotten and FirstIndex rises by 2; the last stays until the open one ahead of it is
    // answered.
    const auto FirstOpen =
        std::find_if(Records.begin(), Records.end(),
                     [](const FDevBackendRecordedRequest& Record) { return !Record.bAnswered; });
    const auto Forgotten = static_cast<std::size_t>(FirstOpen - Records.begin());
    Records.erase(Records.begin(), FirstOpen);
    Records.shrink_to_fit();
    FirstIndex += Forgotten;
    return Forgotten;
}

std::vector<FDevBackendRecordedRequest>
FDevBackendRequestLog::ForEndpoint(EDevBackendEndpoint Endpoint) const
{
    std::lock_guard Lock(Mutex);
    std::vector<FDevBackendRecordedRequest> Matching;
    std::copy_if(Records.begin(), Records.end(), std::back_inserter(Matching),
                 [Endpoint](const FDevBackendRecordedRequest& R)
                 { return R.Endpoint == Endpoint; });
    return Matching;
}

std::size_t FDevBackendRequestLog::Count(EDevBackendEndpoint Endpoint) const
{
    std::lock_guard Lock(Mutex);
    return static_cast<std::size_t>(std::count_if(Records.begin(), Records.end(),
                                                  [Endpoint](const FDevBackendRecordedRequest& R)
                                                  { return R.Endpoint == Endpoint; }));
}

bool FDevBackendRequestLog::WaitUntil(const FPredicate& Predicate,
                                      std::chrono::milliseconds Timeout) const
{
    std::unique_lock Lock(Mutex);
    // The predicate runs under the lock against the records still held, again on each Append or
    // Complete notification; ForgetAnswered does not notify. A timeout returns false unless the
    // predicate turned true.
    return Changed.wait_for(Lock, Timeout, [&] { return Predicate(Records); });
}

bool FDevBackendRequestLog::WaitForCount(EDevBackendEndpoint Endpoint, std::size_t Count,
                                         std::chrono::milliseconds Timeout) const
{
    return WaitUntil(
        [Endpoint, Count](const std::vector<FDevBackendRecordedRequest>& All)
        {
            // Counts only records still held, so requests removed by ForgetAnswered do not count
            // toward Count.
            return static_cast<std::size_t>(
                       std::count_if(All.begin(), All.end(),
                                     [Endpoint](const FDevBackendRecordedRequest& R)
                                     { return R.Endpoint == Endpoint; })) >= Count;
        },
        Timeout);
}

bool FDevBackendRequestLog::WaitForAnswered(EDevBackendEndpoint Endpoint, std::size_t Count,
                                            std::chrono::milliseconds Timeout) const
{
    return WaitUntil(
        [Endpoint, Count](const std::vector<FDevBackendRecordedRequest>& All)
        {
            std::size_t Seen = 0;
            for (const FDevBackendRecordedRequest& R : All)
            {
                if (R.Endpoint != Endpoint)
                {
                    continue;
                }
                if (!R.bAnswered)
                {
                    // Any unanswered request to the endpoint keeps the wait going, even when Count
                    // answered ones are already present.
                    return false;
                }
                ++Seen;
            }
            return Seen >= Count;
        },
        Timeout);
}
