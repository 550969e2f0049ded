// What every hostile-answer case checks once the SDK has met its answer and stopped:
// the longest single game-thread call, whether a body of megabytes was kept, and
// whether a log line carries a planted credential or a raw control character.
// Timings and heap figures are asserted only in optimised builds without sanitizers.
#pragma once

#include "EngineTimings.h"
#include "HostileAnswers.h"
#include "Logging.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

// The longest a single answer may hold the game thread.
inline constexpr double HostileGameThreadBudgetSeconds = 0.002;
// Every request's timeout, so that answers that never finish end in half a second, and
// the stop's flush limits; the stop must return within the hard one and room for a
// loaded machine.
inline constexpr float HostileTimeoutCapSeconds = 0.5f;
inline constexpr double HostileSoftFlushSeconds = 1.0;
inline constexpr double HostileHardFlushSeconds = 2.0;
inline constexpr double HostileStopBoundSeconds = HostileHardFlushSeconds + 3.0;
// What a kept answer of megabytes would show as, far above the test's own noise.
inline constexpr size_t HostileKeptBodyBytes = 4u * 1024u * 1024u;

// Timings and heap figures mean something only in optimised builds without sanitizers.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
inline constexpr bool bHostileMeasuredBuild = true;
#else
inline constexpr bool bHostileMeasuredBuild = false;
#endif

// Bytes the C heap hands out now, small blocks and mapped ones alike.
inline size_t HostileHeapInUse()
{
    const struct mallinfo2 Info = mallinfo2();
    return Info.uordblks + Info.hblkhd;
}

// The longest single game-thread call since FEngineTimings::Reset, split by where the
// engine made it: a posted task (every HTTP completion, so every answer the SDK reads,
// runs as one) and a tick of the SDK (its own frame work: schedules, capture).
struct FHostileGameThreadFigures
{
    double AnswerSeconds = 0.0; // longest posted task
    double TickSeconds = 0.0;   // longest tick
};

// Times the calling (game) thread lost its core to another thread so far.
inline long HostileInvoluntarySwitches()
{
    rusage Usage{};
    getrusage(RUSAGE_THREAD, &Usage);
    return Usage.ru_nivcsw;
}

inline FHostileGameThreadFigures HostileGameThreadFigures()
{
    return {FEngineTimings::Total(EEngineTiming::GameThreadTasks).LongestSeconds,
            FEngineTimings::Total(EEngineTiming::Tickables).LongestSeconds};
}

// The heap comes back to near Before once the answer is dealt with: a large body may be
// freed a moment later on a worker, so this waits (a while at most) for that.
inline void ExpectHeapBackNear(size_t Before)
{
    if (!bHostileMeasuredBuild)
    {
        return;
    }
    EXPECT_TRUE(PumpUntil([&] { return HostileHeapInUse() < Before + HostileKeptBodyBytes; },
                          std::chrono::seconds(5)))
        << "the answer's body was kept: " << HostileHeapInUse() - Before << " bytes more";
}

inline bool HasRawControlCharacter(const FString& Text)
{
    return std::any_of(Text.begin(), Text.end(),
                       [](char C)
                       {
                           const unsigned char Byte = static_cast<unsigned char>(C);
                           return Byte < 0x20 || Byte == 0x7F;
                       });
}

inline void ExpectNoSecretOrRawCharacterLogged(const FLogCapture& Log)
{
    for (const FLogLine& Line : Log.Lines())
    {
        EXPECT_EQ(Line.Message.find(HostileSecretMarker), FString::npos) << Line.Message;
        EXPECT_FALSE(HasRawControlCharacter(Line.Message)) << Line.Message;
    }
}

// SwitchesBefore is HostileInvoluntarySwitches() when the case's timings were reset.
// bAssert is false where posted tasks are not only the answers' (a recording scene's
// capture work runs as tasks too): there the figures are printed only.
// Prints the case's figures and asserts the answer's where it is meaningful. The
// tick's figure is printed only: on a shared machine a tick that runs while a transfer
// of megabytes keeps both cores busy is sometimes preempted for milliseconds, which
// says nothing about the SDK.
inline FHostileGameThreadFigures
ExpectNoAnswerStallsTheGameThread(const char* Endpoint, const char* Case, double StopSeconds,
                                  long SwitchesBefore, bool bAssert = true)
{
    const FHostileGameThreadFigures Figures = HostileGameThreadFigures();
    std::printf("[ hostile  ] %s/%s: longest answer %.3f ms, longest tick %.3f ms, stop %.3f s\n",
                Endpoint, Case, Figures.AnswerSeconds * 1000.0, Figures.TickSeconds * 1000.0,
                StopSeconds);
    // Over budget while the game thread was preempted says nothing about the answer: on
    // a shared machine the scheduler alone can take milliseconds. It is printed as such.
    const bool bPreempted = HostileInvoluntarySwitches() > SwitchesBefore;
    if (bHostileMeasuredBuild && bAssert && !bPreempted)
    {
        EXPECT_LE(Figures.AnswerSeconds, HostileGameThreadBudgetSeconds);
    }
    else if (Figures.AnswerSeconds > HostileGameThreadBudgetSeconds)
    {
        std::printf("[ hostile  ] %s/%s: over budget, not asserted (%s)\n", Endpoint, Case,
                    bPreempted ? "the game thread was preempted" : "figures printed only");
    }
    return Figures;
}

// The largest figures over a suite's cases, printed at its end.
struct FHostileSuiteFigures
{
    FHostileGameThreadFigures Longest;

    void Add(const FHostileGameThreadFigures& Case)
    {
        Longest.AnswerSeconds = std::max(Longest.AnswerSeconds, Case.AnswerSeconds);
        Longest.TickSeconds = std::max(Longest.TickSeconds, Case.TickSeconds);
    }

    void Print(const char* Suite) const
    {
        std::printf("[ hostile  ] %s over every case: longest answer %.3f ms, longest tick "
                    "%.3f ms\n",
                    Suite, Longest.AnswerSeconds * 1000.0, Longest.TickSeconds * 1000.0);
    }
};
