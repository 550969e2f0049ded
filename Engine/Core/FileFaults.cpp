/*
 * Keeps one process-wide table of fault rules and one game-thread watch list, both guarded by the
 * same mutex. Add, Remove and Clear edit the rules. The file layer calls Match for each fault kind
 * it can suffer, and it calls NoteOperation for every operation. Match walks the rules in the
 * order they were added, and it uses up skips and hits on the first rule that fits.
 * AddFromEnvironment parses one variable into a kill rule, so a child process can be made to die
 * partway through its file work.
 */
#include "FileFaults.h"

#include "Tasks.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace
{
// Pairs a rule with the id that Add hands out, so Remove can find this entry among rules that may
// be identical.
struct FRuleEntry
{
    int32 Id;
    FFileFaultRule Rule;
};

struct FFaultState
{
    std::mutex Mutex;
    std::vector<FRuleEntry> Rules; // guarded by Mutex
    // Clear does not reset this, so an id handed out before a Clear never names a rule added after
    // it.
    int32 NextId = 1;              // guarded by Mutex
    // Counts rules that actually fired, not rules that were skipped. Only Clear resets it.
    int32 Hits = 0;                // guarded by Mutex
    // The game-thread watch, guarded by Mutex.
    bool bWatching = false;
    FString WatchedPaths;
    // Holds "<operation> <path>" strings in call order, capped at MaxRecordedOperations. Clear
    // empties it, and so does a new watch.
    std::vector<FString> GameThreadOperations;
};

// Game-thread operations past this count are dropped, not recorded.
constexpr size_t MaxRecordedOperations = 32;

FFaultState& State()
{
    // A function-local static is built on first use, so rules can be added before or during static
    // initialisation of other files.
    static FFaultState Instance;
    return Instance;
}
} // namespace

int32 FFileFaults::Add(const FFileFaultRule& Rule)
{
    std::lock_guard Lock(State().Mutex);
    // Ids start at 1 and only grow.
    const int32 Id = State().NextId++;
    State().Rules.push_back({Id, Rule});
    return Id;
}

void FFileFaults::Remove(int32 Id)
{
    std::lock_guard Lock(State().Mutex);
    // An id that is unknown or already removed changes nothing.
    std::erase_if(State().Rules, [Id](const FRuleEntry& Entry) { return Entry.Id == Id; });
}

void FFileFaults::Clear()
{
    std::lock_guard Lock(State().Mutex);
    // Clear drops every rule and ends the watch, but it keeps WatchedPaths and NextId.
    State().Rules.clear();
    State().Hits = 0;
    State().bWatching = false;
    State().GameThreadOperations.clear();
}

void FFileFaults::WatchGameThread(const FString& PathContains)
{
    std::lock_guard Lock(State().Mutex);
    State().bWatching = true;
    State().WatchedPaths = PathContains;
    // Operations seen under an earlier watch are discarded.
    State().GameThreadOperations.clear();
}

std::vector<FString> FFileFaults::GameThreadOperations()
{
    std::lock_guard Lock(State().Mutex);
    return State().GameThreadOperations;
}

void FFileFaults::NoteOperation(const char* Operation, const FString& Path)
{
    // Operations off the game thread return before taking the lock, so worker threads never
    // contend on it here.
    if (!IsInGameThread())
    {
        return;
    }
    std::lock_guard Lock(State().Mutex);
    FFaultState& Faults = State();
    // The path must contain the watched fragment, and the list must still be under the cap.
    if (Faults.bWatching && Path.find(Faults.WatchedPaths) != FString::npos &&
        Faults.GameThreadOperations.size() < MaxRecordedOperations)
    {
        Faults.GameThreadOperations.push_back(FString(Operation) + " " + Path);
    }
}

bool FFileFaults::Match(EFileFault Fault, const FString& Path, FFileFaultRule* OutRule)
{
    std::lock_guard Lock(State().Mutex);
    // Rules are tried in insertion order. Only the first one that fits is consumed, even when
    // several match.
    for (FRuleEntry& Entry : State().Rules)
    {
        FFileFaultRule& Rule = Entry.Rule;
        // A rule whose hits are used up stays in the table but is passed over until Remove or
        // Clear.
        if (Rule.Fault != Fault || Rule.RemainingHits == 0)
        {
            continue;
        }
        if (!Rule.PathContains.empty() && Path.find(Rule.PathContains) == FString::npos)
        {
            continue;
        }
        // Each matching call spends one skip. With SkipMatches 5, the first five matching calls
        // return false and the sixth one fires.
        if (Rule.SkipMatches > 0)
        {
            --Rule.SkipMatches;
            continue;
        }
        // A negative count means the rule has no limit, so it is left alone.
        if (Rule.RemainingHits > 0)
        {
            --Rule.RemainingHits;
        }
        ++State().Hits;
        // The copy is taken after the decrement, so the caller sees the hits that remain.
        if (OutRule)
        {
            *OutRule = Rule;
        }
        return true;
    }
    return false;
}

int32 FFileFaults::HitCount()
{
    std::lock_guard Lock(State().Mutex);
    return State().Hits;
}

bool FFileFaults::AddFromEnvironment(FString& OutError)
{
    const char* Text = std::getenv("QUORVEX_FILE_FAULT");
    // An unset or empty variable adds no rule and still counts as success.
    if (!Text || !*Text)
    {
        return true;
    }
    const std::string_view Setting(Text);
    // The kind is the text before the first colon, and the byte count is the text after the last
    // one. The path fragment may therefore contain colons itself.
    const size_t First = Setting.find(':');
    const size_t Last = Setting.rfind(':');
    FFileFaultRule Rule;
    const std::string_view Kind = Setting.substr(0, First);
    const bool bKnownKind = Kind == "kill-write" || Kind == "kill-read" || Kind == "kill-delete";
    // An unknown kind falls through to KillDuringWrite here. The bKnownKind check below rejects it
    // before the rule is added.
    Rule.Fault = Kind == "kill-read"     ? EFileFault::KillDuringRead
                 : Kind == "kill-delete" ? EFileFault::KillDuringDelete
                                         : EFileFault::KillDuringWrite;
    std::string_view Bytes =
        Last == std::string_view::npos ? std::string_view() : Setting.substr(Last + 1);
    bool bSkipRead = true;
    // "4096@5" splits into Bytes "4096" and Skip "5". The skip must be a whole non-negative number
    // with nothing left over.
    if (const size_t At = Bytes.find('@'); At != std::string_view::npos)
    {
        const std::string_view Skip = Bytes.substr(At + 1);
        const auto [SkipEnd, SkipError] =
            std::from_chars(Skip.data(), Skip.data() + Skip.size(), Rule.SkipMatches);
        bSkipRead = !Skip.empty() && SkipError == std::errc() &&
                    SkipEnd == Skip.data() + Skip.size() && Rule.SkipMatches >= 0;
        Bytes = Bytes.substr(0, At);
    }
    const auto [End, Error] =
        std::from_chars(Bytes.data(), Bytes.data() + Bytes.size(), Rule.AfterBytes);
    // First == Last catches a setting with no colon (both npos) and one with a single colon.
    // Either way there is no fragment between two colons.
    if (First == Last || !bKnownKind || Bytes.empty() || Error != std::errc() ||
        End != Bytes.data() + Bytes.size() || Rule.AfterBytes < 0 || !bSkipRead)
    {
        OutError = "QUORVEX_FILE_FAULT must be kill-write:<path fragment>:<bytes>, "
                   "kill-read:<path fragment>:<bytes> or kill-delete:<path fragment>:0, "
                   "optionally followed by @<files to let by>";
        return false;
    }
    // For "kill-write:Frames/:4096@5" this takes "Frames/", with AfterBytes 4096 and SkipMatches
    // 5.
    Rule.PathContains = FString(Setting.substr(First + 1, Last - First - 1));
    Add(Rule);
    return true;
}
