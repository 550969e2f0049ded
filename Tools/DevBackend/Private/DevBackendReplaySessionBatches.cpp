/*
 * Builds one session's replay list from every stored batch and derives the JSON that describes
 * recovery. GatherDevBackendSessionBatches runs ReplayObjects to collect and index the session's
 * own and carried objects, then Place to route each into Shown, a note or RecoveredForOthers.
 * DropDuplicates then keeps the first-committed copy of each batch, and a final sort orders Shown
 * by sequence number. DevBackendInterruptionOf and DevBackendRecoveredForOthers read the result,
 * and the first relies on Shown being in that order.
 */
#include "DevBackendReplaySessionBatches.h"

#include "DevBackendSessionStore.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace
{
using FJson = nlohmann::json;
namespace Limits = DevBackendReplayLimits;

// The session a batch was recovered for, or null when it carries no recovery.
const std::string* RecoveredFor(const FDevBackendLoadedBatch& Loaded)
{
    return Loaded.Batch->Recovery ? &Loaded.Batch->Recovery->InterruptedSessionId : nullptr;
}

std::string NameOf(const FDevBackendLoadedBatch& Loaded)
{
    return DevBackendBoundedText(Loaded.Object.Name, 256);
}

std::string Quoted(const std::string& Id)
{
    return "\"" + DevBackendBoundedText(Id, 64) + "\"";
}

// The replay objects: the session's own (All holds them in name order, capped), then
// the batches other sessions carried for it, in the order the stores took them.
std::vector<FDevBackendLoadedBatch> ReplayObjects(const std::string& SessionId,
                                                  const std::vector<FDevBackendLoadedBatch>& All)
{
    std::vector<FDevBackendLoadedBatch> Own;
    std::vector<FDevBackendLoadedBatch> Carried;
    for (const FDevBackendLoadedBatch& Loaded : All)
    {
        const std::string* For = RecoveredFor(Loaded);
        // An object stored for this session stays its own even when its archive names this session
        // as recovered; only other sessions' objects can be carried.
        if (Loaded.Object.SessionId == SessionId)
        {
            Own.push_back(Loaded);
        }
        else if (For && *For == SessionId)
        {
            Carried.push_back(Loaded);
            Carried.back().bRecovered = true;
        }
    }
    // Own keeps All's name order; carried ones are put in commit order, stably, so equal orders
    // keep All's order.
    std::stable_sort(Carried.begin(), Carried.end(),
                     [](const FDevBackendLoadedBatch& A, const FDevBackendLoadedBatch& B)
                     { return A.Object.CommitOrder < B.Object.CommitOrder; });
    Own.insert(Own.end(), Carried.begin(), Carried.end());
    // The cap applies after carried objects are appended, so they are cut before own ones.
    if (Own.size() > Limits::MaxObjectsPerSession)
    {
        Own.resize(Limits::MaxObjectsPerSession);
    }
    // ObjectIndex is the position in this list: three own and two carried objects get 0 to 2 and 3
    // to 4.
    for (std::size_t I = 0; I < Own.size(); ++I)
    {
        Own[I].ObjectIndex = I;
    }
    return Own;
}

// Sorts one replay object into what the session shows, what it carries for another
// session's replay, or what it shows with a note.
void Place(const std::string& SessionId, FDevBackendLoadedBatch Loaded,
           const std::function<bool(const std::string&)>& IsKnownSession,
           FDevBackendSessionBatches& Out)
{
    const std::string* For = RecoveredFor(Loaded);
    // A batch recovered for another session this backend knows belongs to that session's replay,
    // so here it is only counted.
    if (For && *For != SessionId && IsKnownSession(*For))
    {
        ++Out.RecoveredForOthers[*For];
        return;
    }
    if (For && *For != SessionId)
    {
        Out.Notes.push_back("batch " + NameOf(Loaded) + ": recovered for session " + Quoted(*For) +
                            ", which this backend does not know; shown here");
    }
    else if (Loaded.bRecovered &&
             Loaded.Batch->Recovery->RecoveredBySessionId != Loaded.Object.SessionId)
    {
        // At this point bRecovered is set only on carried objects, whose archives have a recovery,
        // so Recovery can be read; the note flags a sender in the archive that differs from the
        // session that stored it.
        Out.Notes.push_back("batch " + NameOf(Loaded) + ": its recovery names session " +
                            Quoted(Loaded.Batch->Recovery->RecoveredBySessionId) +
                            " as its sender, but it was stored for session " +
                            Quoted(Loaded.Object.SessionId));
    }
    // Reset to mean recovered for this session, which also marks own objects whose archive names
    // this session; an object recovered for an unknown session is shown as not recovered.
    Loaded.bRecovered = For && *For == SessionId;
    Out.Shown.push_back(std::move(Loaded));
}

// Keeps, of the batches with one session id and sequence number, the one committed
// first.
void DropDuplicates(FDevBackendSessionBatches& Out)
{
    using FKey = std::pair<std::string, std::int64_t>;
    std::map<FKey, std::uint64_t> FirstCommit;
    const auto KeyOf = [](const FDevBackendLoadedBatch& Loaded, FKey& OutKey)
    {
        const FDevBackendReplayBatch& Batch = *Loaded.Batch;
        // The key uses the archive's session id, not the storing object's, so a batch stored both
        // by its session and by a later run's recovery counts as one. Batches without a session id
        // or numeric sequence are never dropped.
        if (Batch.SessionId.empty() || !Batch.SequenceNumber.is_number())
        {
            return false;
        }
        OutKey = {Batch.SessionId, Batch.SequenceNumber.get<std::int64_t>()};
        return true;
    };
    FKey Key;
    for (const FDevBackendLoadedBatch& Loaded : Out.Shown)
    {
        if (KeyOf(Loaded, Key))
        {
            const auto [It, bNew] = FirstCommit.emplace(Key, Loaded.Object.CommitOrder);
            // Keeps the smallest CommitOrder seen for the key.
            It->second = bNew ? It->second : std::min(It->second, Loaded.Object.CommitOrder);
        }
    }
    const auto Dropped =
        std::remove_if(Out.Shown.begin(), Out.Shown.end(),
                       [&](const FDevBackendLoadedBatch& Loaded)
                       {
                           FKey Of;
                           // Each key looked up here was inserted in the first pass. With sequence
                           // 7 committed at 12 and 15, the copy at 15 is removed and
                           // DuplicatesDropped is 1.
                           return KeyOf(Loaded, Of) && FirstCommit[Of] != Loaded.Object.CommitOrder;
                       });
    Out.DuplicatesDropped = static_cast<std::size_t>(std::distance(Dropped, Out.Shown.end()));
    Out.Shown.erase(Dropped, Out.Shown.end());
}

std::int64_t SequenceOrLast(const FDevBackendLoadedBatch& Loaded)
{
    const FJson& Sequence = Loaded.Batch->SequenceNumber;
    // Batches without a numeric sequence sort after all others.
    return Sequence.is_number() ? Sequence.get<std::int64_t>()
                                : std::numeric_limits<std::int64_t>::max();
}

// From the end request of a session ended as interrupted that had nothing to recover.
FJson InterruptionFromEnd(const FDevBackendSession& Session)
{
    const FJson& Summary = Session.RecordingSummary;
    // The end request was validated: when present, a whole non-negative number.
    const FJson Last = Summary.is_object() ? Summary.value("lastFrameTimestamp", FJson()) : FJson();
    // Same keys as the recovered case, with a null sender and zero counts; a missing or
    // non-numeric lastFrameTimestamp becomes null.
    return {{"endReason", "interrupted"},
            {"lastFrameTimestamp", Last.is_number() ? FJson(Last.get<std::int64_t>()) : FJson()},
            {"recoveredBySessionId", nullptr},
            {"recoveredBatches", 0},
            {"recoveredFrames", 0}};
}
} // namespace

FDevBackendSessionBatches
GatherDevBackendSessionBatches(const std::string& SessionId,
                               const std::vector<FDevBackendLoadedBatch>& All,
                               const std::function<bool(const std::string&)>& IsKnownSession)
{
    FDevBackendSessionBatches Out;
    Out.Objects = ReplayObjects(SessionId, All);
    for (const FDevBackendLoadedBatch& Loaded : Out.Objects)
    {
        Place(SessionId, Loaded, IsKnownSession, Out);
    }
    DropDuplicates(Out);
    std::stable_sort(Out.Shown.begin(), Out.Shown.end(),
                     [](const FDevBackendLoadedBatch& A, const FDevBackendLoadedBatch& B)
                     {
                         const std::int64_t SA = SequenceOrLast(A);
                         const std::int64_t SB = SequenceOrLast(B);
                         // Ties, including all batches without a sequence, keep object order:
                         // sequences 2, none, 1 at indices 0, 1, 2 come out as index 2, 0, 1.
                         return SA != SB ? SA < SB : A.ObjectIndex < B.ObjectIndex;
                     });
    return Out;
}

nlohmann::json DevBackendInterruptionOf(const FDevBackendSessionBatches& Batches,
                                        const FDevBackendSession& Session)
{
    const FDevBackendLoadedBatch* Latest = nullptr;
    const FDevBackendLoadedBatch* First = nullptr;
    std::int64_t LastFrame = 0;
    std::size_t Recovered = 0;
    std::size_t Frames = 0;
    // Shown is in sequence order, so First is the recovered batch with the lowest sequence, and
    // its storing session is reported as the recoverer.
    for (const FDevBackendLoadedBatch& Loaded : Batches.Shown)
    {
        if (!Loaded.bRecovered)
        {
            continue;
        }
        // Every recovered batch carries the same account; should two differ, the one
        // sent last in the session (the highest sequence number) speaks for it.
        First = First ? First : &Loaded;
        Latest = &Loaded;
        // The latest frame time across all recovered batches, floored at 0 by the starting value.
        LastFrame = std::max(LastFrame, Loaded.Batch->Recovery->LastFrameTimestamp);
        ++Recovered;
        Frames += Loaded.Batch->Frames.size();
    }
    if (!Latest)
    {
        // With no recovered batch, a session ended as interrupted still gets an interruption from
        // its end request; any other gets null.
        return Session.EndReason == "interrupted" ? InterruptionFromEnd(Session) : FJson(nullptr);
    }
    return {
        {"endReason", Latest->Batch->Recovery->EndReason},
        {"lastFrameTimestamp", LastFrame},
        {"recoveredBySessionId", DevBackendBoundedText(First->Object.SessionId, Limits::MaxString)},
        {"recoveredBatches", Recovered},
        {"recoveredFrames", Frames}};
}

nlohmann::json DevBackendRecoveredForOthers(const FDevBackendSessionBatches& Batches)
{
    FJson Out = FJson::array();
    // Map order, so entries come sorted by session id.
    for (const auto& [Id, Count] : Batches.RecoveredForOthers)
    {
        Out.push_back(
            {{"sessionId", DevBackendBoundedText(Id, Limits::MaxString)}, {"batches", Count}});
    }
    return Out;
}
