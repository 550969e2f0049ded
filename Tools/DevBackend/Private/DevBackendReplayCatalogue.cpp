// Builds the replay page's session summaries and details from the server's state.
#include "DevBackendReplay.h"

#include "DateTime.h"
#include "DevBackendReplayBatch.h"
#include "DevBackendReplaySessionBatches.h"
#include "DevBackendServer.h"
#include "UrlEncoding.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <vector>

namespace
{
using FJson = nlohmann::json;
namespace Limits = DevBackendReplayLimits;

// A tap, swipe or long press made with the left mouse button is recorded in viewport
// pixels; the SDK leaves a left-button release within this many ms of it.
constexpr std::int64_t MouseMadeWindowMs = 50;
// The parse cache forgets everything past this many archives (a dev session has tens).
constexpr std::size_t MaxCachedBatches = 4096;

// Wall-clock time in ms since the epoch, truncated from microseconds; DurationMs uses it as the
// end of a session that has not ended yet.
std::int64_t NowMs()
{
    return FDateTime::UtcNow().ToUnixMicroseconds() / 1000;
}

// Each of the three states maps to its own name; a value outside the enumerators falls out of the
// switch and is reported as "Active".
const char* StateName(EDevBackendSessionState State)
{
    switch (State)
    {
    case EDevBackendSessionState::Active:
        return "Active";
    case EDevBackendSessionState::Inactive:
        return "Inactive";
    case EDevBackendSessionState::Ended:
        return "Ended";
    }
    return "Active";
}

// Returns a copy, and returns null when Object is not an object or lacks Key, so callers can chain
// lookups such as Member(Member(Body, "app"), "resolution") without checking each level.
FJson Member(const FJson& Object, const char* Key)
{
    if (!Object.is_object())
    {
        return nullptr;
    }
    const auto It = Object.find(Key);
    return It == Object.end() ? FJson(nullptr) : *It;
}

// A missing or non-string member gives "", and a string is cut to MaxBytes without splitting a
// UTF-8 sequence.
std::string TextMember(const FJson& Object, const char* Key, std::size_t MaxBytes)
{
    const FJson Value = Member(Object, Key);
    return Value.is_string() ? DevBackendBoundedText(Value.get<std::string>(), MaxBytes) : "";
}

// Every listed key is present in the result, holding a bounded string or "", so the page gets the
// same shape even when the create body has no such object.
FJson PickTexts(const FJson& Object, std::initializer_list<const char*> Keys)
{
    FJson Out = FJson::object();
    for (const char* Key : Keys)
    {
        Out[Key] = TextMember(Object, Key, Limits::MaxString);
    }
    return Out;
}

// The create body's object under Key, bounded; an empty object when absent.
FJson BoundedObject(const FJson& Body, const char* Key)
{
    const FJson Value = Member(Body, Key);
    return Value.is_object() ? DevBackendBoundedJson(Value) : FJson::object();
}

// app.resolution as {"width", "height"}; null when it is not two positive numbers.
FJson Viewport(const FJson& CreateBody)
{
    // Each missing level yields null, which then fails the is_number checks below.
    const FJson Resolution = Member(Member(CreateBody, "app"), "resolution");
    const FJson Width = Member(Resolution, "width");
    const FJson Height = Member(Resolution, "height");
    // For example, width 1920 with height 0, or a width sent as the string "1920", gives null
    // rather than a viewport.
    if (!Width.is_number() || !Height.is_number() || Width.get<double>() <= 0 ||
        Height.get<double>() <= 0)
    {
        return nullptr;
    }
    return {{"width", Width.get<double>()}, {"height", Height.get<double>()}};
}

// {"x", "y"} from a developer payload holding JSON with a "viewportOrigin" key.
FJson ViewportOriginOf(const std::string& DeveloperPayload)
{
    // Parsed without exceptions: text that is not valid JSON gives a discarded value that is not
    // an object, so Member returns null and the function returns null.
    const FJson Payload = FJson::parse(DeveloperPayload, nullptr, false);
    const FJson Origin = Member(Payload, "viewportOrigin");
    const FJson X = Member(Origin, "x");
    const FJson Y = Member(Origin, "y");
    // Non-finite coordinates are rejected together with non-numbers, so the result is either two
    // finite numbers or null.
    if (!X.is_number() || !Y.is_number() || !std::isfinite(X.get<double>()) ||
        !std::isfinite(Y.get<double>()))
    {
        return nullptr;
    }
    return {{"x", X.get<double>()}, {"y", Y.get<double>()}};
}

// Exported pages get a path relative to the export, e.g. "frames/2/x.jpeg"; the live page gets it
// under api/sessions/ with the session id URL-encoded, e.g. "api/sessions/s1/frames/2/x.jpeg".
std::string FrameUrl(const std::string& SessionId, std::size_t ObjectIndex,
                     const std::string& AttachmentId, EDevBackendFrameUrls Urls)
{
    const std::string Tail = "frames/" + std::to_string(ObjectIndex) + "/" + AttachmentId + ".jpeg";
    return Urls == EDevBackendFrameUrls::Exported
               ? Tail
               : "api/sessions/" + FGenericPlatformHttp::UrlEncode(SessionId) + "/" + Tail;
}

// An EndedAtMs of zero or less counts as still running, e.g. created 1000, not ended, now 5000
// gives 4000; a clock earlier than CreatedAtMs is clamped to 0.
std::int64_t DurationMs(const FDevBackendSession& Session)
{
    const std::int64_t End = Session.EndedAtMs > 0 ? Session.EndedAtMs : NowMs();
    return std::max<std::int64_t>(0, End - Session.CreatedAtMs);
}

// Only the batches in Shown count toward "batches" and "frames"; duplicates that were dropped are
// reported separately by their count.
FJson SummaryOf(const FDevBackendSession& Session, const FDevBackendSessionBatches& Batches)
{
    std::size_t Frames = 0;
    for (const FDevBackendLoadedBatch& Loaded : Batches.Shown)
    {
        Frames += Loaded.Batch->Frames.size();
    }
    const FJson& Body = Session.CreateRequest;
    return {{"id", DevBackendBoundedText(Session.Id, Limits::MaxString)},
            {"startedAtMs", Session.CreatedAtMs},
            {"durationMs", DurationMs(Session)},
            {"state", StateName(Session.State)},
            {"batches", Batches.Shown.size()},
            {"frames", Frames},
            {"interruption", DevBackendInterruptionOf(Batches, Session)},
            {"duplicateBatchesDropped", Batches.DuplicatesDropped},
            {"device", PickTexts(Member(Body, "device"), {"name", "model", "osName", "platform"})},
            {"app", PickTexts(Member(Body, "app"), {"name", "version"})}};
}

// First and last frame times are the smallest and largest T rather than list positions, since
// frames need not be in time order: T 30, 10, 20 gives 10 and 30. Both are null for a batch
// without frames.
FJson BatchEntry(const FDevBackendLoadedBatch& Loaded)
{
    const FDevBackendReplayBatch& Batch = *Loaded.Batch;
    FJson First = nullptr;
    FJson Last = nullptr;
    if (!Batch.Frames.empty())
    {
        const auto [Min, Max] =
            std::minmax_element(Batch.Frames.begin(), Batch.Frames.end(),
                                [](const FDevBackendReplayFrame& A, const FDevBackendReplayFrame& B)
                                { return A.T < B.T; });
        First = Min->T;
        Last = Max->T;
    }
    return {{"objectIndex", Loaded.ObjectIndex},
            {"object", DevBackendBoundedText(Loaded.Object.Name, Limits::MaxString)},
            {"bytes", Loaded.Object.Size},
            {"store", DevBackendStoreName(Loaded.Object.Store)},
            {"sequenceNumber", Batch.SequenceNumber},
            {"timestamp", Batch.Timestamp},
            {"inGameId", Batch.InGameId},
            {"firstFrameMs", First},
            {"lastFrameMs", Last},
            {"frames", Batch.Frames.size()},
            {"metadata", Batch.Metadata},
            {"recovered", Loaded.bRecovered},
            {"problem", Batch.Problem}};
}

// Release times of the left mouse button, sorted.
std::vector<std::int64_t> LeftButtonUps(const std::vector<FJson>& Gestures)
{
    // Only mouseButton gestures with button 0 and action "Up" are kept; the result is sorted so
    // NearAny can search it by bisection.
    std::vector<std::int64_t> Ups;
    for (const FJson& Gesture : Gestures)
    {
        if (Gesture["kind"] == "mouseButton" && Gesture["button"] == 0 && Gesture["action"] == "Up")
        {
            Ups.push_back(Gesture["t"].get<std::int64_t>());
        }
    }
    std::sort(Ups.begin(), Ups.end());
    return Ups;
}

// lower_bound finds the first release at or after T - 50, which is near T only if it is also at
// most T + 50. With releases {100, 300}: T 140 finds 100 (within 190), so true; T 200 finds 300
// (beyond 250), so false.
bool NearAny(const std::vector<std::int64_t>& Sorted, std::int64_t T)
{
    const auto It = std::lower_bound(Sorted.begin(), Sorted.end(), T - MouseMadeWindowMs);
    return It != Sorted.end() && *It <= T + MouseMadeWindowMs;
}

// Adds each gesture's coordinate space: how the SDK recorded it.
void AssignSpaces(std::vector<FJson>& Gestures)
{
    // Releases are gathered from every batch of the session together, so a release in one batch
    // can mark a gesture recorded in another.
    const std::vector<std::int64_t> Ups = LeftButtonUps(Gestures);
    for (FJson& Gesture : Gestures)
    {
        // mouseButton is always viewport and scroll always desktop. Key gestures get no space at
        // all. Every other kind counts as viewport only when a left-button release lies within
        // MouseMadeWindowMs of it.
        const std::string Kind = Gesture["kind"];
        if (Kind == "mouseButton")
        {
            Gesture["space"] = "viewport";
        }
        else if (Kind == "scroll")
        {
            Gesture["space"] = "desktop";
        }
        else if (Kind != "key")
        {
            Gesture["space"] =
                NearAny(Ups, Gesture["t"].get<std::int64_t>()) ? "viewport" : "desktop";
        }
    }
}

// Reads "t" with get, so every item sorted by it must carry a numeric "t".
bool ByTime(const FJson& A, const FJson& B)
{
    return A["t"].get<std::int64_t>() < B["t"].get<std::int64_t>();
}

// Throws on an item without "sessionTimeMs"; SortInCaptureOrder picks it only after checking that
// every item has one.
bool BySessionTime(const FJson& A, const FJson& B)
{
    return A["sessionTimeMs"].get<std::int64_t>() < B["sessionTimeMs"].get<std::int64_t>();
}

// Frames and gestures in capture order. Their session times come from one monotonic
// clock, so they keep that order when the device's wall clock was set back mid-session;
// they are used only when every frame and gesture has one, as a wall-clock time and a
// session time cannot be compared. Otherwise the wall clock orders them.
void SortInCaptureOrder(std::vector<FJson>& Frames, std::vector<FJson>& Gestures)
{
    const auto HasSessionTime = [](const FJson& Item) { return Item.contains("sessionTimeMs"); };
    // With no frames and no gestures, all_of is true and session order is chosen, which changes
    // nothing.
    const bool bSessionTimes = std::all_of(Frames.begin(), Frames.end(), HasSessionTime) &&
                               std::all_of(Gestures.begin(), Gestures.end(), HasSessionTime);
    const auto Order = bSessionTimes ? BySessionTime : ByTime;
    // A stable sort keeps items with equal times in the order they were collected: batch order,
    // then archive order.
    std::stable_sort(Frames.begin(), Frames.end(), Order);
    std::stable_sort(Gestures.begin(), Gestures.end(), Order);
}

FJson GameEventsOf(const FDevBackendServer& Server, const std::string& SessionId)
{
    // The cap counts kept events, so scanning stops once MaxGameEvents match this session, even if
    // later records would sort earlier.
    std::vector<FJson> Events;
    for (const FDevBackendRecordedRequest& Record :
         Server.Requests().ForEndpoint(EDevBackendEndpoint::GameEvent))
    {
        if (Events.size() >= Limits::MaxGameEvents)
        {
            break;
        }
        // A record whose status is not 200 is treated as having no body and is skipped.
        const FJson Body = Record.Status == 200 ? Record.JsonBody() : FJson();
        // Compared as JSON, so only a string equal to the whole session id matches; a missing or
        // non-string sessionId never does.
        if (!Body.is_object() || Member(Body, "sessionId") != SessionId)
        {
            continue;
        }
        const FJson T = Member(Body, "timestamp");
        // A missing or non-numeric timestamp becomes 0, which sorts the event before all others.
        Events.push_back({{"t", T.is_number() ? T.get<std::int64_t>() : 0},
                          {"name", TextMember(Body, "eventName", Limits::MaxString)},
                          {"data", TextMember(Body, "eventDataJson", Limits::MaxPayloadString)}});
    }
    std::stable_sort(Events.begin(), Events.end(), ByTime);
    return Events;
}

// The first viewport origin found: the create body's payload, then each batch's.
FJson FindViewportOrigin(const std::string& CreatePayload,
                         const std::vector<FDevBackendLoadedBatch>& Batches)
{
    // The create body's payload wins; otherwise batches are tried in Shown order until one yields
    // an origin.
    FJson Origin = ViewportOriginOf(CreatePayload);
    for (std::size_t I = 0; I < Batches.size() && Origin.is_null(); ++I)
    {
        Origin = ViewportOriginOf(Batches[I].Batch->DeveloperPayload);
    }
    return Origin;
}

// Frames and gestures stay vectors until sorted; batches and problems go into the detail as
// collected.
struct FDetailLists
{
    FJson Batches = FJson::array();
    std::vector<FJson> Frames;
    std::vector<FJson> Gestures;
    FJson Problems = FJson::array();
};

FJson FrameEntry(const std::string& SessionId, const FDevBackendLoadedBatch& Loaded,
                 const FDevBackendReplayFrame& Frame, EDevBackendFrameUrls Urls)
{
    const std::size_t I = Loaded.ObjectIndex;
    // The optional keys below are added only when they hold something. A frame without
    // sessionTimeMs makes SortInCaptureOrder order everything by wall-clock time.
    FJson Entry = {{"t", Frame.T},
                   {"objectIndex", I},
                   {"attachmentId", Frame.AttachmentId},
                   {"width", Frame.Width},
                   {"height", Frame.Height},
                   {"captureDurationMs", Frame.CaptureDurationMs},
                   {"mainThreadCaptureMs", Frame.MainThreadCaptureMs},
                   {"url", FrameUrl(SessionId, I, Frame.AttachmentId, Urls)}};
    if (Frame.SessionTimeMs)
    {
        Entry["sessionTimeMs"] = *Frame.SessionTimeMs;
    }
    if (!Frame.PrivateRegions.empty())
    {
        Entry["privateRegions"] = DevBackendPrivateRegionsJson(Frame.PrivateRegions);
    }
    if (Loaded.bRecovered)
    {
        Entry["recovered"] = true;
    }
    return Entry;
}

// For each batch, problems list its Problem first, then its notes; the gathering's own notes
// follow after all batches. A batch with a Problem still contributes whatever frames and gestures
// it kept.
FDetailLists CollectLists(const std::string& SessionId, const FDevBackendSessionBatches& Batches,
                          EDevBackendFrameUrls Urls)
{
    FDetailLists Lists;
    for (const FDevBackendLoadedBatch& Loaded : Batches.Shown)
    {
        const FDevBackendReplayBatch& Batch = *Loaded.Batch;
        // Names in problem messages are cut to 256 bytes, shorter than the MaxString used for the
        // batch entry's "object".
        const std::string Name = DevBackendBoundedText(Loaded.Object.Name, 256);
        Lists.Batches.push_back(BatchEntry(Loaded));
        if (!Batch.Problem.empty())
        {
            Lists.Problems.push_back("batch " + Name + ": " + Batch.Problem);
        }
        for (const std::string& Note : Batch.Notes)
        {
            Lists.Problems.push_back("batch " + Name + ": " + Note);
        }
        for (const FDevBackendReplayFrame& Frame : Batch.Frames)
        {
            Lists.Frames.push_back(FrameEntry(SessionId, Loaded, Frame, Urls));
        }
        // Each gesture is copied, so adding objectIndex leaves the cached, shared batch unchanged.
        for (FJson Gesture : Batch.Gestures)
        {
            Gesture["objectIndex"] = Loaded.ObjectIndex;
            Lists.Gestures.push_back(std::move(Gesture));
        }
    }
    for (const std::string& Note : Batches.Notes)
    {
        Lists.Problems.push_back(Note);
    }
    // Spaces are assigned before sorting; the result does not depend on order, because
    // LeftButtonUps sorts its own list.
    AssignSpaces(Lists.Gestures);
    SortInCaptureOrder(Lists.Frames, Lists.Gestures);
    return Lists;
}

FJson DetailOf(const FDevBackendServer& Server, const FDevBackendSession& Session,
               const FDevBackendSessionBatches& Batches, EDevBackendFrameUrls Urls)
{
    const FJson& Body = Session.CreateRequest;
    // The payload is bounded before FindViewportOrigin parses it, so a payload longer than
    // MaxPayloadString is cut, no longer parses, and the origin is then sought in the batches.
    const std::string Payload = TextMember(Body, "developerPayload", Limits::MaxPayloadString);
    FDetailLists Lists = CollectLists(Session.Id, Batches, Urls);
    // Every text and object taken from a request or an archive is bounded before it enters the
    // detail, as in SummaryOf.
    return {{"id", DevBackendBoundedText(Session.Id, Limits::MaxString)},
            {"startedAtMs", Session.CreatedAtMs},
            {"endedAtMs", Session.EndedAtMs > 0 ? FJson(Session.EndedAtMs) : FJson(nullptr)},
            {"state", StateName(Session.State)},
            {"endReason", DevBackendBoundedText(Session.EndReason, Limits::MaxString)},
            {"recordingSummary", Session.RecordingSummary.is_object()
                                     ? DevBackendBoundedJson(Session.RecordingSummary)
                                     : FJson(nullptr)},
            {"device", BoundedObject(Body, "device")},
            {"app", BoundedObject(Body, "app")},
            {"sdk", BoundedObject(Body, "sdk")},
            {"inGameId", DevBackendBoundedText(Session.InGameId.value_or(""), Limits::MaxString)},
            {"developerPayload", Payload},
            {"viewport", Viewport(Body)},
            {"viewportOrigin", FindViewportOrigin(Payload, Batches.Shown)},
            {"interruption", DevBackendInterruptionOf(Batches, Session)},
            {"duplicateBatchesDropped", Batches.DuplicatesDropped},
            {"recoveredForOtherSessions", DevBackendRecoveredForOthers(Batches)},
            {"batches", std::move(Lists.Batches)},
            {"frames", std::move(Lists.Frames)},
            {"gestures", std::move(Lists.Gestures)},
            {"gameEvents", GameEventsOf(Server, Session.Id)},
            {"problems", std::move(Lists.Problems)}};
}
} // namespace

FDevBackendReplayCatalogue::FDevBackendReplayCatalogue() = default;
FDevBackendReplayCatalogue::~FDevBackendReplayCatalogue() = default;

// Accepts 1 to 128 characters, each passing isalnum, '_' or '-'. The id is joined into the entry
// name "frames/<id>.jpeg" in FrameBytes, so it cannot add '/' or '.' to that name.
bool FDevBackendReplayCatalogue::IsSafeAttachmentId(const std::string& AttachmentId)
{
    return !AttachmentId.empty() && AttachmentId.size() <= 128 &&
           std::all_of(AttachmentId.begin(), AttachmentId.end(),
                       [](char C) {
                           return std::isalnum(static_cast<unsigned char>(C)) || C == '_' ||
                                  C == '-';
                       });
}

std::shared_ptr<const FDevBackendReplayBatch>
FDevBackendReplayCatalogue::Batch(const FDevBackendObject& Object)
{
    {
        // The lock covers only the lookup, so a long parse does not block requests for other
        // archives.
        std::lock_guard Lock(Mutex);
        const auto It = Cache.find(Object.Path);
        if (It != Cache.end())
        {
            return It->second;
        }
    }
    // Parsed outside the lock: two requests may parse the same archive at once, and
    // both results are equal.
    auto Parsed =
        std::make_shared<const FDevBackendReplayBatch>(ReadDevBackendReplayBatch(Object.Path));
    std::lock_guard Lock(Mutex);
    // When the cache is full it is emptied entirely rather than losing one entry; later requests
    // parse their archives again.
    if (Cache.size() >= MaxCachedBatches)
    {
        Cache.clear();
    }
    // emplace does not replace an existing entry, so when another request cached the same path
    // first, that earlier result is returned and this parse is dropped.
    return Cache.emplace(Object.Path, std::move(Parsed)).first->second;
}

std::vector<FDevBackendLoadedBatch>
FDevBackendReplayCatalogue::LoadAll(const FDevBackendServer& Server)
{
    // The parsed batch is shared with the cache rather than copied.
    std::vector<FDevBackendLoadedBatch> Loaded;
    std::map<std::string, std::size_t> PerSession;
    for (FDevBackendObject& Object : Server.AllObjects())
    {
        // The count rises for skipped objects too; a session's objects past MaxObjectsPerSession
        // are neither parsed nor listed.
        if (++PerSession[Object.SessionId] > Limits::MaxObjectsPerSession)
        {
            continue;
        }
        auto Parsed = Batch(Object);
        Loaded.push_back({std::move(Object), std::move(Parsed)});
    }
    return Loaded;
}

nlohmann::json FDevBackendReplayCatalogue::SessionList(const FDevBackendServer& Server)
{
    // The sessions and objects are each read once here, and the same snapshot serves every
    // summary, so the page does not reload the archives per session.
    const std::vector<FDevBackendSession> All = Server.Sessions().All();
    std::set<std::string> Known;
    for (const FDevBackendSession& Session : All)
    {
        Known.insert(Session.Id);
    }
    // Known-session checks use the snapshot set, matching the session list being summarised.
    const auto IsKnown = [&Known](const std::string& Id) { return Known.count(Id) > 0; };
    const std::vector<FDevBackendLoadedBatch> Objects = LoadAll(Server);
    FJson Sessions = FJson::array();
    for (const FDevBackendSession& Session : All)
    {
        Sessions.push_back(
            SummaryOf(Session, GatherDevBackendSessionBatches(Session.Id, Objects, IsKnown)));
    }
    return {{"sessions", std::move(Sessions)}};
}

FDevBackendSessionBatches FDevBackendReplayCatalogue::Gather(const FDevBackendServer& Server,
                                                             const std::string& SessionId)
{
    // Reloads every object through LoadAll on each call; parsed archives come from the cache, and
    // whether another session exists is asked of the server.
    return GatherDevBackendSessionBatches(SessionId, LoadAll(Server),
                                          [&Server](const std::string& Id)
                                          { return Server.Sessions().Find(Id).has_value(); });
}

std::optional<nlohmann::json> FDevBackendReplayCatalogue::Summary(const FDevBackendServer& Server,
                                                                  const std::string& SessionId)
{
    const std::optional<FDevBackendSession> Session = Server.Sessions().Find(SessionId);
    if (!Session)
    {
        return std::nullopt;
    }
    return SummaryOf(*Session, Gather(Server, SessionId));
}

std::optional<nlohmann::json> FDevBackendReplayCatalogue::Detail(const FDevBackendServer& Server,
                                                                 const std::string& SessionId,
                                                                 EDevBackendFrameUrls Urls)
{
    const std::optional<FDevBackendSession> Session = Server.Sessions().Find(SessionId);
    if (!Session)
    {
        return std::nullopt;
    }
    return DetailOf(Server, *Session, Gather(Server, SessionId), Urls);
}

std::optional<FDevBackendObject>
FDevBackendReplayCatalogue::ReplayObject(const FDevBackendServer& Server,
                                         const std::string& SessionId, std::size_t ObjectIndex)
{
    // The session's own objects come first; only a place past them needs the others.
    std::vector<FDevBackendObject> Own = Server.Objects(SessionId);
    // The same per-session cap as LoadAll applies, so an index past the capped list falls through
    // to Gather.
    Own.resize(std::min(Own.size(), Limits::MaxObjectsPerSession));
    if (ObjectIndex < Own.size())
    {
        return Own[ObjectIndex];
    }
    // The index is looked up in the gathering's Objects, which can hold objects stored under other
    // sessions.
    const FDevBackendSessionBatches Batches = Gather(Server, SessionId);
    if (ObjectIndex < Batches.Objects.size())
    {
        return Batches.Objects[ObjectIndex].Object;
    }
    return std::nullopt;
}

bool FDevBackendReplayCatalogue::FrameBytes(const FDevBackendServer& Server,
                                            const std::string& SessionId, std::size_t ObjectIndex,
                                            const std::string& AttachmentId, std::string& OutBytes,
                                            std::string& OutError)
{
    const std::optional<FDevBackendObject> Object = ReplayObject(Server, SessionId, ObjectIndex);
    // Every refusal below gives the same "no such frame", whether the object, the id, the manifest
    // listing or the entry is missing.
    if (!Object || !IsSafeAttachmentId(AttachmentId))
    {
        OutError = "no such frame";
        return false;
    }
    const std::shared_ptr<const FDevBackendReplayBatch> Parsed = Batch(*Object);
    // The id must be listed in the parsed manifest as well as present in the archive, so only
    // frames the catalogue shows can be read.
    const bool bListed = std::any_of(Parsed->Frames.begin(), Parsed->Frames.end(),
                                     [&](const FDevBackendReplayFrame& F)
                                     { return F.AttachmentId == AttachmentId; });
    const FDevBackendZipEntry* Entry =
        bListed ? Parsed->Reader.Find("frames/" + AttachmentId + ".jpeg") : nullptr;
    // A batch carrying a Problem serves no frames, even if the entry can be found.
    if (!Parsed->Problem.empty() || !Entry)
    {
        OutError = "no such frame";
        return false;
    }
    // Read's own result and error are passed through unchanged.
    return Parsed->Reader.Read(*Entry, OutBytes, OutError);
}

std::string DevBackendReplayDataScript(const nlohmann::json& Json)
{
    // Invalid UTF-8 in any string is replaced instead of making dump throw.
    const std::string Text = Json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string Out = "window.QUORVEX_REPLAY_DATA = ";
    Out.reserve(Out.size() + Text.size() + 64);
    for (std::size_t I = 0; I < Text.size(); ++I)
    {
        // In dumped JSON, "</" can appear only inside a string, where "<\/" is an equivalent
        // escape; writing it this way means the text cannot end the enclosing script element
        // early.
        if (Text.compare(I, 2, "</") == 0)
        {
            Out += "<\\/";
            ++I;
        }
        else if (Text.compare(I, 4, "<!--") == 0)
        {
            Out += "\\u003c!--";
            I += 3;
        }
        else if (Text.compare(I, 3, "\xE2\x80\xA8") == 0 || Text.compare(I, 3, "\xE2\x80\xA9") == 0)
        {
            Out += Text[I + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            I += 2;
        }
        else
        {
            Out += Text[I];
        }
    }
    // The output is one statement that assigns the data to a global, followed by a newline.
    return Out + ";\n";
}
