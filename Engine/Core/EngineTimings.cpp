/*
 * Keeps two kinds of timing totals. Each EEngineTiming site holds a call count, total nanoseconds
 * and longest call in relaxed atomics, so Add never takes a lock. Each ENamedEngineTiming kind
 * holds a map from name to count and nanoseconds, guarded by GNamedMutex. Total and Named convert
 * nanoseconds to seconds when read.
 */
#include "EngineTimings.h"

#include <atomic>
#include <map>
#include <mutex>

namespace
{
struct FSiteTotals
{
    std::atomic<uint64> Calls{0};
    std::atomic<int64> Nanoseconds{0};
    std::atomic<int64> LongestNanoseconds{0};
};

FSiteTotals GSites[static_cast<size_t>(EEngineTiming::Count)];

struct FCommandTotals
{
    uint64 Calls = 0;
    int64 Nanoseconds = 0;
};

// Render commands and passes are few per frame and run on one thread; a lock is cheap.
std::mutex GNamedMutex;
std::map<FString, FCommandTotals>
    GNamed[static_cast<size_t>(ENamedEngineTiming::Count)]; // guarded by GNamedMutex

int64 ToNanoseconds(std::chrono::steady_clock::duration Elapsed)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Elapsed).count();
}
} // namespace

void FEngineTimings::Add(EEngineTiming Site, std::chrono::steady_clock::duration Elapsed)
{
    FSiteTotals& Totals = GSites[static_cast<size_t>(Site)];
    Totals.Calls.fetch_add(1, std::memory_order_relaxed);
    const int64 Nanoseconds = ToNanoseconds(Elapsed);
    Totals.Nanoseconds.fetch_add(Nanoseconds, std::memory_order_relaxed);
    int64 Longest = Totals.LongestNanoseconds.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads Longest when it fails, so the loop ends once the stored value
    // is at least Nanoseconds. For example, if 5 ms is stored and two threads add 7 ms and 9 ms,
    // the result is 9 ms in either order.
    while (Nanoseconds > Longest && !Totals.LongestNanoseconds.compare_exchange_weak(
                                        Longest, Nanoseconds, std::memory_order_relaxed))
    {
    }
}

FEngineTimingTotal FEngineTimings::Total(EEngineTiming Site)
{
    const FSiteTotals& Totals = GSites[static_cast<size_t>(Site)];
    // The three loads are separate, so when Add runs at the same time, Calls and Seconds may come
    // from different moments.
    return {Totals.Calls.load(std::memory_order_relaxed),
            static_cast<double>(Totals.Nanoseconds.load(std::memory_order_relaxed)) * 1e-9,
            static_cast<double>(Totals.LongestNanoseconds.load(std::memory_order_relaxed)) * 1e-9};
}

void FEngineTimings::AddNamed(ENamedEngineTiming Kind, const char* Name,
                              std::chrono::steady_clock::duration Elapsed)
{
    std::lock_guard Lock(GNamedMutex);
    // A null Name is counted under the empty string. operator[] creates the entry with zero totals
    // the first time a name is seen.
    FCommandTotals& Totals = GNamed[static_cast<size_t>(Kind)][Name ? Name : ""];
    ++Totals.Calls;
    Totals.Nanoseconds += ToNanoseconds(Elapsed);
}

std::vector<FNamedEngineTiming> FEngineTimings::Named(ENamedEngineTiming Kind)
{
    std::lock_guard Lock(GNamedMutex);
    std::vector<FNamedEngineTiming> Out;
    // Walking the std::map gives the names in sorted order, which is what Named promises.
    for (const auto& [Name, Totals] : GNamed[static_cast<size_t>(Kind)])
    {
        Out.push_back({Name, Totals.Calls, static_cast<double>(Totals.Nanoseconds) * 1e-9});
    }
    return Out;
}

void FEngineTimings::Reset()
{
    // The site fields are zeroed one at a time without a lock, so an Add running at the same time
    // can leave partly cleared totals.
    for (FSiteTotals& Totals : GSites)
    {
        Totals.Calls = 0;
        Totals.Nanoseconds = 0;
        Totals.LongestNanoseconds = 0;
    }
    std::lock_guard Lock(GNamedMutex);
    for (auto& Names : GNamed)
    {
        Names.clear();
    }
}
