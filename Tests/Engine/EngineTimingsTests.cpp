// The engine's timings of work done for others: posted tasks, tickables and render
// commands by name.
#include "EngineTimings.h"
#include "Tasks.h"
#include "TestSupport.h"
#include "Tickable.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
// Work that takes at least Duration of wall time.
void Spin(std::chrono::milliseconds Duration)
{
    // Busy-waits on the steady clock rather than sleeping, so the time passes inside the timed
    // call, and wall-clock changes cannot shorten it.
    const auto Until = std::chrono::steady_clock::now() + Duration;
    while (std::chrono::steady_clock::now() < Until)
    {
    }
}

// Every Tick spins for 3 ms, which gives the tickable timing a lower bound it must reach.
class FSpinningTickable : public FTickableGameObject
{
public:
    void Tick(float) override { Spin(std::chrono::milliseconds(3)); }
    TStatId GetStatId() const override { return {"FSpinningTickable"}; }
};

double NamedSeconds(ENamedEngineTiming Kind, const FString& Name, uint64& OutCalls)
{
    const std::vector<FNamedEngineTiming> All = FEngineTimings::Named(Kind);
    const auto Found = std::find_if(All.begin(), All.end(),
                                    [&](const FNamedEngineTiming& T) { return T.Name == Name; });
    OutCalls = Found == All.end() ? 0 : Found->Calls;
    return Found == All.end() ? 0.0 : Found->Seconds;
}
} // namespace

class EngineTimingsTest : public FEngineTestBase
{
protected:
    void SetUp() override
    {
        FEngineTestBase::SetUp();
        // Reset runs after the base setup so each test starts from zero, whatever earlier tests
        // recorded.
        FEngineTimings::Reset();
    }
};

TEST_F(EngineTimingsTest, PostedTasksAndTickablesAreTimedWhereTheEngineRunsThem)
{
    // Tasks posted to the game thread run only when pumped. Both count as calls, and the 3 ms spin
    // bounds the total from below.
    AsyncTask(ENamedThreads::GameThread, [] { Spin(std::chrono::milliseconds(3)); });
    AsyncTask(ENamedThreads::GameThread, [] {});
    FTaskGraph::PumpGameThreadTasks();
    {
        // Scoped to this block, so only this one TickObjects call ticks it.
        FSpinningTickable Tickable;
        FTickableGameObject::TickObjects(1.f / 60.f);
    }

    const FEngineTimingTotal Tasks = FEngineTimings::Total(EEngineTiming::GameThreadTasks);
    EXPECT_EQ(Tasks.Calls, 2u);
    EXPECT_GE(Tasks.Seconds, 0.003);
    const FEngineTimingTotal Ticks = FEngineTimings::Total(EEngineTiming::Tickables);
    EXPECT_EQ(Ticks.Calls, 1u);
    EXPECT_GE(Ticks.Seconds, 0.003);

    FEngineTimings::Reset();
    EXPECT_EQ(FEngineTimings::Total(EEngineTiming::GameThreadTasks).Calls, 0u);
}

TEST_F(EngineTimingsTest, TheLongestSingleCallIsKeptBesideTheTotal)
{
    using std::chrono::microseconds;
    // Durations of 1, 5 and 2 ms give three calls, an 8 ms total and a 5 ms longest.
    FEngineTimings::Add(EEngineTiming::Tickables, microseconds(1000));
    FEngineTimings::Add(EEngineTiming::Tickables, microseconds(5000));
    FEngineTimings::Add(EEngineTiming::Tickables, microseconds(2000));
    const FEngineTimingTotal Ticks = FEngineTimings::Total(EEngineTiming::Tickables);
    EXPECT_EQ(Ticks.Calls, 3u);
    EXPECT_DOUBLE_EQ(Ticks.Seconds, 0.008);
    EXPECT_DOUBLE_EQ(Ticks.LongestSeconds, 0.005);
    EXPECT_EQ(FEngineTimings::Total(EEngineTiming::GameThreadTasks).LongestSeconds, 0.0)
        << "each site keeps its own longest call";

    // Many threads racing to raise it: the largest value any of them added wins.
    std::vector<std::thread> Threads;
    // Four threads each add 2000 durations of Call * 4 + Thread microseconds, which is 8000 calls
    // in all. The largest is 2000 * 4 + 3 = 8003 microseconds from thread 3, and it must survive
    // concurrent updates as 0.008003 s.
    for (int Thread = 0; Thread < 4; ++Thread)
    {
        Threads.emplace_back(
            [Thread]
            {
                for (int Call = 1; Call <= 2000; ++Call)
                {
                    FEngineTimings::Add(EEngineTiming::GameThreadTasks,
                                        microseconds(Call * 4 + Thread));
                }
            });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    const FEngineTimingTotal Tasks = FEngineTimings::Total(EEngineTiming::GameThreadTasks);
    EXPECT_EQ(Tasks.Calls, 8000u);
    EXPECT_DOUBLE_EQ(Tasks.LongestSeconds, 0.008003);

    // Reset clears the longest call at every site, not only the totals.
    FEngineTimings::Reset();
    EXPECT_EQ(FEngineTimings::Total(EEngineTiming::Tickables).LongestSeconds, 0.0);
    EXPECT_EQ(FEngineTimings::Total(EEngineTiming::GameThreadTasks).LongestSeconds, 0.0);
}

TEST_F(EngineTimingsTest, TheLongestCallIsMeasuredWhereTheEngineRunsTheWork)
{
    // The spinning task sits between two empty ones. The longest call must reflect the spin, and
    // it can never exceed the total.
    AsyncTask(ENamedThreads::GameThread, [] {});
    AsyncTask(ENamedThreads::GameThread, [] { Spin(std::chrono::milliseconds(3)); });
    AsyncTask(ENamedThreads::GameThread, [] {});
    FTaskGraph::PumpGameThreadTasks();
    const FEngineTimingTotal Tasks = FEngineTimings::Total(EEngineTiming::GameThreadTasks);
    EXPECT_GE(Tasks.LongestSeconds, 0.003);
    EXPECT_LE(Tasks.LongestSeconds, Tasks.Seconds);
    {
        FSpinningTickable Tickable;
        FTickableGameObject::TickObjects(1.f / 60.f);
    }
    EXPECT_GE(FEngineTimings::Total(EEngineTiming::Tickables).LongestSeconds, 0.003);
}

TEST_F(EngineTimingsTest, RenderCommandsAreTimedByTheNameTheyWereQueuedWith)
{
    // Timings are grouped by the name given at enqueue: the two "TimedCommand" calls merge into
    // one entry with 2 calls, kept apart from "OtherCommand".
    EnqueueRenderCommand("TimedCommand", [] { Spin(std::chrono::milliseconds(3)); });
    EnqueueRenderCommand("TimedCommand", [] {});
    EnqueueRenderCommand("OtherCommand", [] {});
    // The named timings are read only after the flush returns.
    FlushRenderingCommands();

    uint64 Calls = 0;
    EXPECT_GE(NamedSeconds(ENamedEngineTiming::RenderCommand, "TimedCommand", Calls), 0.003);
    EXPECT_EQ(Calls, 2u);
    NamedSeconds(ENamedEngineTiming::RenderCommand, "OtherCommand", Calls);
    EXPECT_EQ(Calls, 1u);
}
