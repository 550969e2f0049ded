/*
 * Reads each line the SDK logs and keeps this run's counts: warnings (also printed), screenshots
 * stored, and frames dropped per rule. Each upload-success line goes to the callback given at
 * construction. The counts sit under one mutex, which the getters also take, returning copies.
 */
#include "DemoLog.h"

#include <cstdio>

namespace
{
// The lines by which the SDK reports frames that will never reach the store, each with
// the count as its first number.
constexpr const char* DropRules[] = {
    "QuorvexSDK: Final flush is inline at teardown; dropping ",
    "QuorvexSDK: batch zip: ",
    "QuorvexSDK: discarded ",
};

std::string WithoutNumbers(const std::string& Message)
{
    std::string Out;
    // Keeps at most the first 160 characters, with every digit removed, so lines that differ only
    // in their numbers share one key: "QuorvexSDK: discarded 3 frames" and "QuorvexSDK: discarded
    // 12 frames" both become "QuorvexSDK: discarded  frames".
    for (const char Char : Message.substr(0, 160))
    {
        if (Char < '0' || Char > '9')
        {
            Out += Char;
        }
    }
    return Out;
}
} // namespace

FDemoLog::FDemoLog(std::function<void(int64, int32)> InOnUploaded)
    : OnUploaded(std::move(InOnUploaded))
{
}

void FDemoLog::Serialize(const FLogLine& Line)
{
    const std::string& Message = Line.Message;
    if (Line.Verbosity <= ELogVerbosity::Warning)
    {
        std::printf("  [%s] %s\n", LexToString(Line.Verbosity), Message.substr(0, 400).c_str());
        std::lock_guard Lock(Mutex);
        ++WarningCount;
    }
    // A prefix test; the early return keeps a stored-frame line from being checked as an upload or
    // a drop.
    if (Message.rfind("QuorvexSDK: screenshot stored ts=", 0) == 0)
    {
        std::lock_guard Lock(Mutex);
        ++Stored;
        return;
    }
    long long Sequence = 0;
    int Frames = 0;
    if (std::sscanf(Message.c_str(), "QuorvexSDK: event upload success seq=%lld frames=%d",
                    &Sequence, &Frames) == 2)
    {
        // The callback runs without the mutex held.
        OnUploaded(Sequence, Frames);
        return;
    }
    // Frames an earlier run left behind (after a crash, say) were never this run's.
    if (Message.find("an earlier session left them behind") != std::string::npos ||
        Message.find("of interrupted session") != std::string::npos)
    {
        return;
    }
    for (const char* Rule : DropRules)
    {
        const std::string Prefix = Rule;
        int Count = 0;
        // A drop counts only when the line starts with the rule's prefix and a positive number
        // follows it; a zero or unreadable count adds nothing.
        if (Message.rfind(Prefix, 0) == 0 &&
            std::sscanf(Message.c_str() + Prefix.size(), "%d", &Count) == 1 && Count > 0)
        {
            std::lock_guard Lock(Mutex);
            Dropped[WithoutNumbers(Message)] += Count;
        }
    }
}

int32 FDemoLog::FramesStored() const
{
    std::lock_guard Lock(Mutex);
    return Stored;
}

std::map<std::string, int32> FDemoLog::FramesDropped() const
{
    std::lock_guard Lock(Mutex);
    return Dropped;
}

int32 FDemoLog::Warnings() const
{
    std::lock_guard Lock(Mutex);
    return WarningCount;
}
