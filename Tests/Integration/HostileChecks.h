// What every hostile-answer case checks once the SDK has met its answer and stopped:
// the longest single game-thread call, whether a body of megabytes was kept, and
// whether a log line carries a planted credential or a raw control character.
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

// The longest a single answer may hold the game thread.
inline constexpr double HostileGameThreadBudgetSeconds = 0.002;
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

// The longest single call the engine made into game-thread work (a tick, a posted
// task such as an HTTP completion) since FEngineTimings::Reset.
inline double HostileLongestGameThreadCall()
{
    return std::max(FEngineTimings::Total(EEngineTiming::GameThreadTasks).LongestSeconds,
                    FEngineTimings::Total(EEngineTiming::Tickables).LongestSeconds);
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

// Prints the case's figure and asserts it where it is meaningful; returns it.
inline double ExpectGameThreadNeverStalled(const char* Endpoint, const char* Case,
                                           double StopSeconds)
{
    const double Longest = HostileLongestGameThreadCall();
    std::printf("[ hostile  ] %s/%s: longest game-thread call %.3f ms (tick %.3f ms, task %.3f "
                "ms), stop %.3f s\n",
                Endpoint, Case, Longest * 1000.0,
                FEngineTimings::Total(EEngineTiming::Tickables).LongestSeconds * 1000.0,
                FEngineTimings::Total(EEngineTiming::GameThreadTasks).LongestSeconds * 1000.0,
                StopSeconds);
    if (bHostileMeasuredBuild)
    {
        EXPECT_LE(Longest, HostileGameThreadBudgetSeconds);
    }
    return Longest;
}
