// Which stored archives make up one session's replay.
//
// A game that crashed (or whose stop could not send its last batches) has them sent by
// its next run, through that run's upload credentials: the store keeps them as objects
// of the later session, while their archives name the earlier one and carry its
// "recovery" object. So a session's replay objects are its own objects, in name order,
// followed by the batches other sessions sent on its behalf, in commit order; a place in
// that list is the objectIndex of the replay's frame urls. A batch that another known
// session's replay shows is left out of its carrier's and counted there instead.
//
// A kill between a store accepting a batch and the SDK noting it makes the SDK send
// that batch again, so one batch (one session id and sequence number) may be stored
// twice; only the copy committed first is shown, and the others are counted.
//
// Pure functions over values; any thread.
#pragma once

#include "DevBackendObjectStore.h"
#include "DevBackendReplayBatch.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct FDevBackendSession;

// A stored object and its parsed archive.
struct FDevBackendLoadedBatch
{
    FDevBackendObject Object;
    std::shared_ptr<const FDevBackendReplayBatch> Batch;
    std::size_t ObjectIndex = 0; // its place in the replay objects of the session shown
    bool bRecovered = false;     // sent by a later session on behalf of the session shown
};

struct FDevBackendSessionBatches
{
    // The replay objects, in objectIndex order: own first, then recovered ones.
    std::vector<FDevBackendLoadedBatch> Objects;
    // What the replay shows, by sequence number (batches without one last, in object
    // order): the objects above less those shown for another session and duplicates.
    std::vector<FDevBackendLoadedBatch> Shown;
    std::size_t DuplicatesDropped = 0;
    // Batches this session's objects hold for other sessions' replays, per session id.
    std::map<std::string, std::size_t> RecoveredForOthers;
    // How the batches were gathered, where it is worth a line in "problems".
    std::vector<std::string> Notes;
};

// The replay of SessionId from every stored object (All: ordered by session id, then
// name, at most MaxObjectsPerSession per session). IsKnownSession says whether a
// session id names a session of this backend: a batch recovered for an unknown session
// stays with the session that carried it.
FDevBackendSessionBatches
GatherDevBackendSessionBatches(const std::string& SessionId,
                               const std::vector<FDevBackendLoadedBatch>& All,
                               const std::function<bool(const std::string&)>& IsKnownSession);

// {"endReason", "lastFrameTimestamp", "recoveredBySessionId", "recoveredBatches",
// "recoveredFrames"} when batches were recovered for the session, or when it was ended
// as interrupted (then from its end request, with nothing recovered); null otherwise.
nlohmann::json DevBackendInterruptionOf(const FDevBackendSessionBatches& Batches,
                                        const FDevBackendSession& Session);

// [{"sessionId", "batches"}] of RecoveredForOthers.
nlohmann::json DevBackendRecoveredForOthers(const FDevBackendSessionBatches& Batches);
