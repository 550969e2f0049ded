// Fault injection for the file layer. A test adds a rule naming an operation and a
// path fragment; every file operation that matches then fails or misbehaves the way
// a full disk, a read-only folder or a file removed behind our back would. Rules
// apply process-wide and are checked by every helper of Files.h.
#pragma once

#include "CoreTypes.h"

#include <vector>

enum class EFileFault : uint8
{
    FailOpenForWrite, // creating or opening a file for writing fails
    FailWrite,        // writes fail once AfterBytes bytes were written (a full disk)
    FailOpenForRead,  // opening a file for reading fails
    FailRead,         // reads fail once AfterBytes bytes were read
    VanishDuringRead, // after AfterBytes bytes the file is deleted; later reads fail
    ShrinkDuringRead, // after AfterBytes bytes the file is cut to AfterBytes; reads end there
    FailDelete,       // deleting a file fails
    FailMove,         // renaming or moving a file fails
    FailMakeDirectory,
    // The process is killed (SIGKILL) once AfterBytes bytes were written or read: what
    // was written stays on disk, as after a crash, a kill -9 or a power cut. Only for a
    // child process a test starts, usually through QUORVEX_FILE_FAULT (below).
    KillDuringWrite,
    KillDuringRead,
    // The process is killed as it is about to delete a matching file.
    KillDuringDelete,
};

struct FFileFaultRule
{
    EFileFault Fault = EFileFault::FailWrite;
    // The rule matches any path containing this text (empty matches every path).
    FString PathContains;
    int64 AfterBytes = 0;
    // How many times the rule may fire; negative means without limit.
    int32 RemainingHits = -1;
    // Matching operations let through before the rule applies (a kill at the sixth
    // frame file rather than the first).
    int32 SkipMatches = 0;
};

class FFileFaults
{
public:
    // Returns an id for Remove.
    static int32 Add(const FFileFaultRule& Rule);
    static void Remove(int32 Id);
    static void Clear();
    // Consumes one hit of the first matching rule and returns a copy of it.
    static bool Match(EFileFault Fault, const FString& Path, FFileFaultRule* OutRule = nullptr);
    // How many times rules fired since the last Clear.
    static int32 HitCount();
    // Adds the rule the environment names, for a process started by a test:
    // QUORVEX_FILE_FAULT="kill-write:<path fragment>:<bytes>", "kill-read:..." or
    // "kill-delete:<path fragment>:0", each optionally ending "@<skip>": that many
    // matching files first go by unharmed. False with a reason when the variable is set
    // but malformed; true when unset.
    static bool AddFromEnvironment(FString& OutError);

    // The game-thread watch: a game thread that waits on the disk stalls the frame, so a
    // test can ask which file operations the game thread performed, on paths containing
    // PathContains, between Watch and the next Watch or Clear.
    static void WatchGameThread(const FString& PathContains);
    // "<operation> <path>" for each one seen on the game thread, the first 32 of them.
    static std::vector<FString> GameThreadOperations();
    // Called by every file operation; records it when the watch applies.
    static void NoteOperation(const char* Operation, const FString& Path);
};

// Adds a rule for the lifetime of a scope.
class FScopedFileFault
{
public:
    explicit FScopedFileFault(const FFileFaultRule& Rule) : Id(FFileFaults::Add(Rule)) {}
    FScopedFileFault(EFileFault Fault, const FString& PathContains, int64 AfterBytes = 0)
        : Id(FFileFaults::Add({Fault, PathContains, AfterBytes, -1}))
    {
    }
    ~FScopedFileFault() { FFileFaults::Remove(Id); }
    FScopedFileFault(const FScopedFileFault&) = delete;
    FScopedFileFault& operator=(const FScopedFileFault&) = delete;

private:
    int32 Id;
};
