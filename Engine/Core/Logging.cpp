/*
 * Routes each formatted log line to stderr and to every registered output device, and provides a
 * device that records lines for tests. LogPrintf drops lines more verbose than their category,
 * formats the message, and passes it to FLogSinks::Write. Write holds the registry mutex while it
 * writes to stderr and calls each device. FLogCapture registers itself for its whole lifetime,
 * stores lines under its own mutex, and signals a condition variable so WaitFor can wake when a
 * matching line arrives.
 */
#include "Logging.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace
{
struct FSinkRegistry
{
    std::mutex Mutex;
    std::vector<FOutputDevice*> Devices; // guarded by Mutex
    // Read once, when the registry is first built: stderr output is on unless the variable's first
    // character is '1'.
    std::atomic<bool> bStderr{[]
                              {
                                  const char* Quiet = std::getenv("QUORVEX_QUIET_LOG");
                                  return !(Quiet && Quiet[0] == '1');
                              }()};
};

FSinkRegistry& Registry()
{
    // Built on first use, so logging works even from other static initialisers.
    static FSinkRegistry Instance;
    return Instance;
}
} // namespace

const char* LexToString(ELogVerbosity Verbosity)
{
    switch (Verbosity)
    {
    case ELogVerbosity::Error:
        return "Error";
    case ELogVerbosity::Warning:
        return "Warning";
    case ELogVerbosity::Display:
        return "Display";
    case ELogVerbosity::Log:
        return "Log";
    case ELogVerbosity::Verbose:
        return "Verbose";
    }
    // Reached only for values outside the enum.
    return "Unknown";
}

void FLogSinks::Add(FOutputDevice* Device)
{
    std::lock_guard Lock(Registry().Mutex);
    Registry().Devices.push_back(Device);
}

void FLogSinks::Remove(FOutputDevice* Device)
{
    std::lock_guard Lock(Registry().Mutex);
    auto& Devices = Registry().Devices;
    // Erase-remove drops every copy of the pointer; a device that was never added is ignored.
    Devices.erase(std::remove(Devices.begin(), Devices.end(), Device), Devices.end());
}

void FLogSinks::SetStderrEnabled(bool bEnabled)
{
    Registry().bStderr = bEnabled;
}

void FLogSinks::Write(const FLogLine& Line)
{
    // The mutex is not recursive, so a device that logs from Serialize would deadlock here.
    std::lock_guard Lock(Registry().Mutex);
    if (Registry().bStderr)
    {
        std::fprintf(stderr, "%s: %s: %s\n", Line.Category.c_str(), LexToString(Line.Verbosity),
                     Line.Message.c_str());
    }
    for (FOutputDevice* Device : Registry().Devices)
    {
        Device->Serialize(Line);
    }
}

void LogPrintf(const FLogCategory& Category, ELogVerbosity Verbosity, const char* Format, ...)
{
    // Larger values are more verbose: a category at Log (4) drops Verbose (5) and keeps Error (1).
    if (Verbosity > Category.Verbosity)
    {
        return;
    }
    va_list Args;
    va_start(Args, Format);
    va_list Copy;
    va_copy(Copy, Args);
    // Sizing pass on a copy, since formatting consumes the list. For "id %d" with 42, Needed is 5,
    // excluding the terminator. A negative result leaves Message empty.
    const int Needed = std::vsnprintf(nullptr, 0, Format, Copy);
    va_end(Copy);
    FLogLine Line;
    Line.Category = Category.Name;
    Line.Verbosity = Verbosity;
    if (Needed > 0)
    {
        Line.Message.resize(static_cast<size_t>(Needed));
        // The size plus one lets the terminator land in the string's own trailing slot.
        std::vsnprintf(Line.Message.data(), Line.Message.size() + 1, Format, Args);
    }
    va_end(Args);
    FLogSinks::Write(Line);
}

FLogCapture::FLogCapture()
{
    FLogSinks::Add(this);
}

FLogCapture::~FLogCapture()
{
    FLogSinks::Remove(this);
}

void FLogCapture::Serialize(const FLogLine& Line)
{
    std::lock_guard Lock(Mutex);
    Captured.push_back(Line);
    Logged.notify_all();
}

std::vector<FLogLine> FLogCapture::Lines() const
{
    std::lock_guard Lock(Mutex);
    return Captured;
}

std::vector<FLogLine> FLogCapture::Matching(const FString& Needle) const
{
    std::vector<FLogLine> Out;
    std::lock_guard Lock(Mutex);
    for (const FLogLine& Line : Captured)
    {
        if (Line.Message.find(Needle) != FString::npos)
        {
            Out.push_back(Line);
        }
    }
    return Out;
}

int32 FLogCapture::Count(const FString& Needle) const
{
    return static_cast<int32>(Matching(Needle).size());
}

bool FLogCapture::Has(ELogVerbosity Verbosity, const FString& Message) const
{
    std::lock_guard Lock(Mutex);
    return std::any_of(Captured.begin(), Captured.end(),
                       [&](const FLogLine& Line)
                       { return Line.Verbosity == Verbosity && Line.Message == Message; });
}

bool FLogCapture::WaitFor(const FString& Needle, std::chrono::milliseconds Timeout) const
{
    std::unique_lock Lock(Mutex);
    // The predicate runs before any wait and scans every line captured since the last Clear, so an
    // earlier match returns true at once.
    return Logged.wait_for(Lock, Timeout,
                           [&]
                           {
                               return std::any_of(
                                   Captured.begin(), Captured.end(),
                                   [&](const FLogLine& Line)
                                   { return Line.Message.find(Needle) != FString::npos; });
                           });
}

void FLogCapture::Clear()
{
    std::lock_guard Lock(Mutex);
    Captured.clear();
}
