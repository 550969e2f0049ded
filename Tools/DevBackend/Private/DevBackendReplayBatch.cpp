/*
 * Reads one replay batch archive into an FDevBackendReplayBatch. The archive is opened with a size
 * cap, and manifest.json and events.json are parsed as depth-limited JSON. Then the session
 * fields, frames, gestures, metadata and recovery are filled in from them. A failure to open or
 * parse stops early with Batch.Problem set, while smaller faults leave the item out and add a note
 * to Batch.Notes. Frames and their private regions come from the manifest, and events.json is only
 * compared against it.
 */
#include "DevBackendReplayBatch.h"

#include "DevBackendReplay.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string_view>

namespace
{
using FJson = nlohmann::json;

// These caps apply when DevBackendBoundedJson copies outside JSON. Items and keys past the count
// are dropped, and a structure at depth MaxDepth or deeper becomes null.
constexpr std::size_t MaxArrayItems = 256; // in outside JSON kept as it is
constexpr std::size_t MaxObjectKeys = 256;
constexpr int MaxDepth = 8;
// The parse callback drops values nested deeper than this.
constexpr int MaxParseDepth = 16;

// How one of the six input arrays of events.json becomes gestures.
struct FGestureKind
{
    const char* Array;
    const char* Kind;
    std::initializer_list<const char*> Numbers;
    std::initializer_list<const char*> Strings;
};

// Each row names an input array, the kind written into each gesture, the keys copied as numbers,
// and the keys copied as text of at most 64 bytes. Adding a row adds a gesture kind.
const FGestureKind GestureKinds[] = {
    {"taps", "tap", {"x", "y", "pressure"}, {}},
    {"swipes", "swipe", {"startX", "startY", "endX", "endY", "durationMs"}, {}},
    {"longPresses", "longPress", {"x", "y", "durationMs"}, {}},
    {"keyEvents", "key", {"keyCode"}, {"key", "action"}},
    {"mouseButtons", "mouseButton", {"button", "x", "y"}, {"action"}},
    {"scrolls", "scroll", {"deltaX", "deltaY", "x", "y"}, {}},
};

// Numbers outside JSON's safe range or not numbers at all read as 0.
double Number(const FJson& Object, const char* Key)
{
    const auto It = Object.find(Key);
    // A missing key or a non-number gives 0.0.
    return It != Object.end() && It->is_number() ? It->get<double>() : 0.0;
}

std::int64_t Integer(const FJson& Object, const char* Key)
{
    const double Value = Number(Object, Key);
    constexpr double Limit = 9007199254740991.0; // 2^53 - 1
    // Values beyond ±(2^53 − 1) give 0, and other values are truncated toward zero, so 12.9
    // becomes 12.
    return Value > Limit || Value < -Limit ? 0 : static_cast<std::int64_t>(Value);
}

// An integer within JSON's safe range, or unset when absent or anything else.
std::optional<std::int64_t> OptionalInteger(const FJson& Object, const char* Key)
{
    const auto It = Object.find(Key);
    if (It == Object.end() || !It->is_number())
    {
        return std::nullopt;
    }
    const double Value = It->get<double>();
    constexpr double Limit = 9007199254740991.0; // 2^53 - 1
    // The negated form also rejects NaN, and fractions are truncated, so 3.7 becomes 3.
    if (!(Value >= -Limit && Value <= Limit))
    {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(Value);
}

FJson NumberOrNull(const FJson& Object, const char* Key)
{
    const auto It = Object.find(Key);
    // A present number goes through Integer, so 1.5 becomes 1 and an out-of-range value becomes 0;
    // a missing key or a non-number becomes null.
    return It != Object.end() && It->is_number() ? FJson(Integer(Object, Key)) : FJson(nullptr);
}

std::string Text(const FJson& Object, const char* Key, std::size_t MaxBytes)
{
    const auto It = Object.find(Key);
    // A non-string or missing key gives an empty string, and a longer string is cut at a UTF-8
    // character boundary.
    return It != Object.end() && It->is_string()
               ? DevBackendBoundedText(It->get_ref<const std::string&>(), MaxBytes)
               : std::string();
}

// Outside JSON parsed without exceptions and with nesting limited.
FJson ParseBounded(const std::string& Text)
{
    const FJson::parser_callback_t Limit = [](int Depth, FJson::parse_event_t, FJson&)
    { return Depth <= MaxParseDepth; };
    // With exceptions off, malformed text does not throw, and the resulting value fails
    // ReadJsonEntry's object check.
    return FJson::parse(Text, Limit, /*allow_exceptions=*/false);
}

bool ReadJsonEntry(const FDevBackendZipReader& Reader, const char* Name, FJson& Out,
                   std::string& OutProblem)
{
    const FDevBackendZipEntry* Entry = Reader.Find(Name);
    std::string Bytes;
    if (!Entry)
    {
        OutProblem = std::string("the archive has no ") + Name;
        return false;
    }
    // Read sets OutProblem itself on failure.
    if (!Reader.Read(*Entry, Bytes, OutProblem))
    {
        return false;
    }
    Out = ParseBounded(Bytes);
    if (!Out.is_object())
    {
        OutProblem = std::string(Name) + " is not a JSON object";
        return false;
    }
    return true;
}

// events.json's own "privateRegions" of each frame it lists, by attachment id (null
// when a frame has none), to compare with the manifest's.
std::map<std::string, FJson> EventFramePrivacy(const FJson& Events)
{
    std::map<std::string, FJson> ById;
    const auto Media = Events.find("media");
    if (Media == Events.end() || !Media->is_object())
    {
        return ById;
    }
    const auto Frames = Media->find("frames");
    if (Frames == Media->end() || !Frames->is_array())
    {
        return ById;
    }
    for (const FJson& Frame : *Frames)
    {
        // The cap matches the manifest's frame cap. With emplace, the first frame with a given id
        // wins, and a frame without regions is stored as null so it matches a manifest frame that
        // also has none.
        if (ById.size() >= DevBackendReplayLimits::MaxFramesPerBatch)
        {
            break;
        }
        if (Frame.is_object())
        {
            const auto Regions = Frame.find("privateRegions");
            ById.emplace(Text(Frame, "attachmentId", 256),
                         Regions == Frame.end() ? FJson(nullptr) : *Regions);
        }
    }
    return ById;
}

void ReadFrames(const FJson& Manifest, const FJson& Events, FDevBackendReplayBatch& Batch)
{
    const auto Frames = Manifest.find("frames");
    if (Frames == Manifest.end() || !Frames->is_array())
    {
        Batch.Notes.push_back("manifest.json has no frames array");
        return;
    }
    const std::map<std::string, FJson> EventPrivacy = EventFramePrivacy(Events);
    for (const FJson& Frame : *Frames)
    {
        // The note is added once, and the remaining frames are skipped.
        if (Batch.Frames.size() >= DevBackendReplayLimits::MaxFramesPerBatch)
        {
            Batch.Notes.push_back("frames beyond the first " +
                                  std::to_string(DevBackendReplayLimits::MaxFramesPerBatch) +
                                  " were left out");
            return;
        }
        const std::string Id = Frame.is_object() ? Text(Frame, "attachmentId", 256) : "";
        // A frame must have a safe attachment id and a frames/<id>.jpeg entry in the archive,
        // otherwise it is noted and skipped.
        if (!FDevBackendReplayCatalogue::IsSafeAttachmentId(Id) ||
            !Batch.Reader.Find("frames/" + Id + ".jpeg"))
        {
            Batch.Notes.push_back("frame \"" + DevBackendBoundedText(Id, 64) +
                                  "\" has no frames/<id>.jpeg entry (or an unusable id)");
            continue;
        }
        FDevBackendReplayFrame Read{Integer(Frame, "timestamp"),
                                    Id,
                                    Integer(Frame, "width"),
                                    Integer(Frame, "height"),
                                    Number(Frame, "captureDurationMs"),
                                    Number(Frame, "mainThreadCaptureMs"),
                                    OptionalInteger(Frame, "sessionTimeMs"),
                                    {}};
        // A frame whose masks cannot be placed is refused whole: shown without them, it
        // would read as a frame in which nothing was private.
        std::string Fault;
        // The frame's width and height are passed so regions can be checked against them.
        if (!ReadDevBackendPrivateRegions(Frame, Read.Width, Read.Height, Read.PrivateRegions,
                                          Fault))
        {
            Batch.Notes.push_back("frame \"" + Id + "\" was left out: " + Fault);
            continue;
        }
        const auto Listed = EventPrivacy.find(Id);
        const auto Own = Frame.find("privateRegions");
        // Only frames that events.json also lists are compared. The manifest's regions are kept
        // either way, and a difference only adds a note.
        if (Listed != EventPrivacy.end() &&
            Listed->second != (Own == Frame.end() ? FJson(nullptr) : *Own))
        {
            Batch.Notes.push_back("frame \"" + Id +
                                  "\": events.json's privateRegions differ from "
                                  "manifest.json's, which are the ones read");
        }
        Batch.Frames.push_back(std::move(Read));
    }
}

void ReadGestures(const FJson& Events, FDevBackendReplayBatch& Batch)
{
    const auto Input = Events.find("inputEvents");
    if (Input == Events.end() || !Input->is_object())
    {
        Batch.Notes.push_back("events.json has no inputEvents object");
        return;
    }
    // Gestures are appended kind by kind, in table order, not sorted by time.
    for (const FGestureKind& Kind : GestureKinds)
    {
        const auto Array = Input->find(Kind.Array);
        if (Array == Input->end() || !Array->is_array())
        {
            continue;
        }
        for (std::size_t Index = 0; Index < Array->size(); ++Index)
        {
            const FJson& Item = (*Array)[Index];
            // The cap is checked before each item, so the note is added only when an item exists
            // beyond the cap, and the return skips all remaining kinds.
            if (Batch.Gestures.size() >= DevBackendReplayLimits::MaxGesturesPerBatch)
            {
                Batch.Notes.push_back("gestures beyond the cap were left out");
                return;
            }
            if (!Item.is_object())
            {
                continue;
            }
            // Only a tap can be private: the SDK records it at the private region's centre.
            bool bPrivate = false;
            std::string Fault;
            // Only taps have their private flag read, and a tap with an unusable flag is dropped
            // with a note naming its index.
            if (std::string_view(Kind.Array) == "taps" &&
                !ReadDevBackendPrivateFlag(Item, bPrivate, Fault))
            {
                Batch.Notes.push_back("taps[" + std::to_string(Index) + "]." + Fault +
                                      "; the tap was left out");
                continue;
            }
            // "t" is the timestamp as an integer. Listed number keys default to 0 and listed
            // string keys to empty text.
            FJson Gesture = {{"kind", Kind.Kind}, {"t", Integer(Item, "timestamp")}};
            for (const char* Key : Kind.Numbers)
            {
                Gesture[Key] = Number(Item, Key);
            }
            for (const char* Key : Kind.Strings)
            {
                Gesture[Key] = Text(Item, Key, 64);
            }
            // sessionTimeMs appears only when it is a usable integer, and "private" only when
            // true, so neither key is present otherwise.
            if (const std::optional<std::int64_t> SessionTimeMs =
                    OptionalInteger(Item, "sessionTimeMs"))
            {
                Gesture["sessionTimeMs"] = *SessionTimeMs;
            }
            if (bPrivate)
            {
                Gesture["private"] = true;
            }
            Batch.Gestures.push_back(std::move(Gesture));
        }
    }
}

// A string kept whole: unset when absent, not a string, empty or longer than MaxBytes.
std::optional<std::string> WholeText(const FJson& Object, const char* Key, std::size_t MaxBytes)
{
    // Unlike Text, an oversized string is refused rather than cut, so an id is never shortened
    // into a different one.
    const auto It = Object.find(Key);
    if (It == Object.end() || !It->is_string() || It->get_ref<const std::string&>().empty() ||
        It->get_ref<const std::string&>().size() > MaxBytes)
    {
        return std::nullopt;
    }
    return It->get<std::string>();
}

// A whole, non-negative number of ms within JSON's safe range.
std::optional<std::int64_t> Milliseconds(const FJson& Object, const char* Key)
{
    const auto It = Object.find(Key);
    if (It == Object.end() || !It->is_number())
    {
        return std::nullopt;
    }
    const double Value = It->get<double>();
    constexpr double Limit = 9007199254740991.0; // 2^53 - 1
    // Rejects negative values, fractions and values beyond 2^53 − 1: 1500 passes, while 1500.5 and
    // -1 do not.
    if (!(Value >= 0 && Value <= Limit) ||
        static_cast<double>(static_cast<std::int64_t>(Value)) != Value)
    {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(Value);
}

bool IsRecoveryEndReason(const std::optional<std::string>& Reason)
{
    // The reason must match a known end reason exactly, case included, and an unset reason never
    // matches.
    return Reason && std::any_of(std::begin(DevBackendRecoveryEndReasons),
                                 std::end(DevBackendRecoveryEndReasons),
                                 [&](const char* Known) { return *Reason == Known; });
}

// The recovery object's fields, or the first one that is unusable (as a note).
std::optional<FDevBackendReplayRecovery> ParseRecovery(const FJson& Recovery, std::string& OutNote)
{
    constexpr std::size_t MaxId = DevBackendReplayLimits::MaxString;
    const std::optional<std::string> Interrupted =
        WholeText(Recovery, "interruptedSessionId", MaxId);
    const std::optional<std::string> Reason = WholeText(Recovery, "endReason", 64);
    const std::optional<std::int64_t> LastFrame = Milliseconds(Recovery, "lastFrameTimestamp");
    const std::optional<std::string> By = WholeText(Recovery, "recoveredBySessionId", MaxId);
    // Fields are checked in a fixed order, so the note names the first bad field. If both
    // endReason and lastFrameTimestamp are unusable, the note names endReason.
    const char* Bad = !Interrupted                   ? "interruptedSessionId"
                      : !IsRecoveryEndReason(Reason) ? "endReason"
                      : !LastFrame                   ? "lastFrameTimestamp"
                      : !By                          ? "recoveredBySessionId"
                                                     : nullptr;
    if (Bad)
    {
        OutNote = std::string("events.json's recovery has no usable ") + Bad;
        return std::nullopt;
    }
    return FDevBackendReplayRecovery{*Interrupted, *Reason, *LastFrame, *By};
}

// The batch's "recovery" object, kept only when it is whole and names the batch's own
// session; otherwise the batch reads as an ordinary one, with a note saying why.
void ReadRecovery(const FJson& Events, const FJson& Manifest, FDevBackendReplayBatch& Batch)
{
    const auto Recovery = Events.find("recovery");
    const auto Copy = Manifest.find("recovery");
    // events.json is the source of recovery, and the manifest's copy is only compared with it.
    if (Recovery == Events.end())
    {
        if (Copy != Manifest.end())
        {
            Batch.Notes.push_back("manifest.json has a recovery object events.json lacks; "
                                  "read as an ordinary batch");
        }
        return;
    }
    if (!Recovery->is_object())
    {
        Batch.Notes.push_back("events.json's recovery is not an object; read as an ordinary batch");
        return;
    }
    std::string Note;
    std::optional<FDevBackendReplayRecovery> Parsed = ParseRecovery(*Recovery, Note);
    // A recovery naming another session is dropped, and the session mismatch replaces any parse
    // note.
    if (Parsed && Parsed->InterruptedSessionId != Batch.SessionId)
    {
        Note = "events.json's recovery names session \"" +
               DevBackendBoundedText(Parsed->InterruptedSessionId, 64) +
               "\", not the batch's own \"" + DevBackendBoundedText(Batch.SessionId, 64) + "\"";
        Parsed.reset();
    }
    if (!Parsed)
    {
        Batch.Notes.push_back(Note + "; read as an ordinary batch");
        return;
    }
    // A missing manifest copy counts as a difference too.
    if (Copy == Manifest.end() || *Copy != *Recovery)
    {
        Batch.Notes.push_back("manifest.json's recovery differs from events.json's, "
                              "which is the one read");
    }
    Batch.Recovery = std::move(Parsed);
}

FJson ReadMetadata(const FJson& Events)
{
    const auto Metadata = Events.find("metadata");
    if (Metadata == Events.end() || !Metadata->is_object())
    {
        return nullptr;
    }
    // Only these four keys are kept, with missing ones giving 0 or empty text; any other metadata
    // key is dropped.
    return {{"memoryUsageMb", Number(*Metadata, "memoryUsageMb")},
            {"cpuUsagePercent", Number(*Metadata, "cpuUsagePercent")},
            {"batteryLevel", Number(*Metadata, "batteryLevel")},
            {"screenOrientation", Text(*Metadata, "screenOrientation", 64)}};
}
} // namespace

std::string DevBackendBoundedText(const std::string& Text, std::size_t MaxBytes)
{
    if (Text.size() <= MaxBytes)
    {
        return Text;
    }
    std::size_t Cut = MaxBytes;
    // Step back over continuation bytes so no character is split.
    while (Cut > 0 && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80)
    {
        --Cut;
    }
    return Text.substr(0, Cut);
}

nlohmann::json DevBackendBoundedJson(const nlohmann::json& Value, int Depth)
{
    if (Value.is_string())
    {
        // Strings are cut to MaxString bytes, and other scalars are returned unchanged.
        return DevBackendBoundedText(Value.get_ref<const std::string&>(),
                                     DevBackendReplayLimits::MaxString);
    }
    if (!Value.is_structured())
    {
        return Value;
    }
    // Called with Depth 0, a structure eight levels down becomes null.
    if (Depth >= MaxDepth)
    {
        return nullptr;
    }
    FJson Copy = Value.is_array() ? FJson::array() : FJson::object();
    std::size_t Count = 0;
    for (auto It = Value.begin(); It != Value.end(); ++It)
    {
        if (++Count > (Value.is_array() ? MaxArrayItems : MaxObjectKeys))
        {
            break;
        }
        FJson Item = DevBackendBoundedJson(*It, Depth + 1);
        if (Value.is_array())
        {
            Copy.push_back(std::move(Item));
        }
        else
        {
            // Keys are cut to 128 bytes, so keys that share their first 128 bytes land in one
            // slot, with the later value winning.
            Copy[DevBackendBoundedText(It.key(), 128)] = std::move(Item);
        }
    }
    return Copy;
}

FDevBackendReplayBatch ReadDevBackendReplayBatch(const std::string& Path)
{
    FDevBackendReplayBatch Batch;
    if (!Batch.Reader.Open(Path, DevBackendReplayLimits::MaxArchiveBytes, Batch.Problem))
    {
        // Batch.Problem is set by the reader, and the batch is returned with nothing else read.
        return Batch;
    }
    FJson Manifest;
    FJson Events;
    if (!ReadJsonEntry(Batch.Reader, "manifest.json", Manifest, Batch.Problem) ||
        !ReadJsonEntry(Batch.Reader, "events.json", Events, Batch.Problem))
    {
        return Batch;
    }
    // A missing, empty or oversized sessionId leaves an empty SessionId. It must be set before
    // ReadRecovery, which compares against it.
    Batch.SessionId =
        WholeText(Events, "sessionId", DevBackendReplayLimits::MaxString).value_or("");
    Batch.SequenceNumber = NumberOrNull(Events, "sequenceNumber");
    Batch.Timestamp = NumberOrNull(Events, "timestamp");
    Batch.InGameId = Text(Events, "inGameId", DevBackendReplayLimits::MaxString);
    Batch.DeveloperPayload =
        Text(Events, "developerPayload", DevBackendReplayLimits::MaxPayloadString);
    Batch.Metadata = ReadMetadata(Events);
    ReadFrames(Manifest, Events, Batch);
    ReadGestures(Events, Batch);
    ReadRecovery(Events, Manifest, Batch);
    return Batch;
}
