/*
 * Checks the JSON bodies of session and event calls against static rule tables. Each table lists
 * keys that must all be present with a given kind. An Object rule may point to a child table,
 * which ValidateDevBackendFields walks recursively, building dotted error paths such as
 * "device.resolution.width". Keys missing from a table are ignored. Each body validator runs its
 * table first, then the checks a table cannot express (non-empty strings, non-negative counts, the
 * optional recording summary), and stops at the first failure with one message in OutError.
 */
#include "DevBackendValidation.h"

#include "StringUtils.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
using K = EDevBackendJsonKind;
using FRules = std::vector<FDevBackendFieldRule>;

// Shared by DeviceRules and AppRules, so both report errors under their own dotted path.
const FRules ResolutionRules = {{"width", K::Integer}, {"height", K::Integer}};

const FRules DeviceGraphicsRules = {
    {"source", K::String},
    {"api", K::String},
    {"d3dFeatureLevel", K::String},
    {"d3dShaderModel", K::String},
    {"d3dResourceBindingTier", K::Integer},
    {"d3dSupportsWaveOps", K::Boolean},
    {"d3dSupportsAtomic64", K::Boolean},
};

const FRules EngineGraphicsRules = {
    {"api", K::String},
    {"featureLevel", K::String},
    {"shaderPlatform", K::String},
    {"advancedPlatformDenied", K::Boolean},
    {"isNullRhi", K::Boolean},
};

const FRules DeviceRules = {
    {"id", K::String},
    {"name", K::String},
    {"brand", K::String},
    {"manufacturer", K::String},
    {"model", K::String},
    {"locale", K::String},
    {"language", K::String},
    {"country", K::String},
    {"platform", K::String},
    {"osVersion", K::String},
    {"osName", K::String},
    {"cpuType", K::String},
    {"cpuCores", K::Integer},
    {"memoryMb", K::Integer},
    {"gpuName", K::String},
    {"gpuVendor", K::String},
    {"gpuDriverVersion", K::String},
    {"gpuMemoryMb", K::Integer},
    {"dpi", K::Number},
    {"orientation", K::String},
    {"batteryLevel", K::Number},
    {"batteryStatus", K::String},
    {"resolution", K::Object, &ResolutionRules},
    {"deviceGraphicsConfig", K::Object, &DeviceGraphicsRules},
    {"ueSelectedConfig", K::Object, &EngineGraphicsRules},
    {"usesNativeReadbackPath", K::Boolean},
};

const FRules AppRules = {
    {"packageName", K::String},
    {"name", K::String},
    {"version", K::String},
    {"versionCode", K::Integer},
    {"resolution", K::Object, &ResolutionRules},
    {"installReferrer", K::String},
    {"advertisingId", K::String},
};

const FRules SdkRules = {{"version", K::String}, {"engine", K::String}};

const FRules ExtraPayloadRules = {{"screenOccupancyPercent", K::Number}};

const FRules SessionCreateRules = {
    {"isRollover", K::Boolean},
    {"inGameId", K::String},
    {"developerPayload", K::String},
    {"networkType", K::String},
    {"extraPayload", K::Object, &ExtraPayloadRules},
    {"device", K::Object, &DeviceRules},
    {"app", K::Object, &AppRules},
    {"sdk", K::Object, &SdkRules},
};

// sessionId must be a string, while inGameId may also be null.
const FRules SessionUpdateRules = {{"sessionId", K::String}, {"inGameId", K::StringOrNull}};

const FRules EndSessionRules = {
    {"reason", K::String},
    {"totalFramesCaptured", K::Integer},
    {"totalEventsRecorded", K::Integer},
    {"errorDetails", K::String},
};

// Here framesDroppedByRule only has to be an object; ValidateRecordingSummary checks its entries.
const FRules RecordingSummaryRules = {
    {"framesCaptured", K::Integer}, {"framesUploaded", K::Integer},
    {"framesDropped", K::Integer},  {"framesDroppedByRule", K::Object},
    {"framesUnsent", K::Integer},   {"batchesSent", K::Integer},
    {"batchesPending", K::Integer}, {"bytesSent", K::Integer},
};
// Frames the SDK stored with private regions masked, and frames it did not capture
// because it could not tell where that frame's private content was: an SDK that masks
// sends both, one that does not sends neither.
const FRules PrivacyCountRules = {{"framesMasked", K::Integer},
                                  {"framesDroppedForPrivacy", K::Integer}};
// The end reasons a summary may name for a session a later run ended on its behalf: the
// game died ("interrupted"), or it was stopped but the store could not take its last
// batches ("stopped").
const char* const RecoveredEndReasons[] = {"interrupted", "stopped"};
// framesDroppedByRule may hold at most 32 rules, each named by 1 to 64 bytes.
constexpr std::size_t MaxDropRules = 32;
constexpr std::size_t MaxDropRuleName = 64;

const FRules GameEventRules = {
    {"inGameId", K::String},       {"developerPayload", K::String},
    {"sessionId", K::String},      {"timestamp", K::Integer},
    {"networkType", K::String},    {"device", K::Object, &DeviceRules},
    {"app", K::Object, &AppRules}, {"sdk", K::Object, &SdkRules},
    {"eventName", K::String},      {"eventDataJson", K::String},
};

bool IsIntegral(const nlohmann::json& Value)
{
    if (Value.is_number_integer())
    {
        return true;
    }
    // Every number goes over the wire as a double, so 1920.0 is as good as 1920; beyond
    // 2^53 a double no longer holds an exact integer.
    constexpr double Exact = 9007199254740992.0;
    // Any non-number, booleans included, becomes 0.5, which fails the whole-number test. For
    // example, 1920.0 passes, 1920.5 fails, and 1e17 fails because it is beyond 2^53.
    const double Number = Value.is_number_float() ? Value.get<double>() : 0.5;
    return std::trunc(Number) == Number && std::fabs(Number) <= Exact;
}

bool HasKind(const nlohmann::json& Value, EDevBackendJsonKind Kind)
{
    switch (Kind)
    {
    case K::String:
        return Value.is_string();
    case K::Number:
        return Value.is_number();
    case K::Integer:
        return IsIntegral(Value);
    case K::Boolean:
        return Value.is_boolean();
    case K::Object:
        return Value.is_object();
    case K::StringOrNull:
        return Value.is_string() || Value.is_null();
    }
    // Reached only for a value outside the enum, which matches no kind.
    return false;
}

const char* KindName(EDevBackendJsonKind Kind)
{
    switch (Kind)
    {
    case K::String:
        return "a string";
    case K::Number:
        return "a number";
    case K::Integer:
        return "an integer";
    case K::Boolean:
        return "a boolean";
    case K::Object:
        return "an object";
    case K::StringOrNull:
        return "a string or null";
    }
    return "?";
}
} // namespace

bool ParseDevBackendJsonObject(const std::string& Body, nlohmann::json& Out, std::string& OutError)
{
    // Nothing is thrown on a parse error. On failure Out holds the discarded or non-object value,
    // so callers use it only when this returns true.
    Out = nlohmann::json::parse(Body, nullptr, /*allow_exceptions=*/false);
    if (Out.is_discarded())
    {
        OutError = "body is not valid JSON";
        return false;
    }
    if (!Out.is_object())
    {
        OutError = "body is not a JSON object";
        return false;
    }
    return true;
}

namespace
{
// The optional keys of the account of a session that a later run ended for it.
bool ValidateInterruptionKeys(const nlohmann::json& Summary, std::string& OutError)
{
    const auto Reason = Summary.find("endReason");
    // endReason is optional, but when present it must be a string equal to one of
    // RecoveredEndReasons; "crashed" or 3 fail.
    if (Reason != Summary.end() &&
        !(Reason->is_string() &&
          std::any_of(std::begin(RecoveredEndReasons), std::end(RecoveredEndReasons),
                      [&](const char* Known) { return *Reason == Known; })))
    {
        OutError = "recordingSummary.endReason must be \"interrupted\" or \"stopped\"";
        return false;
    }
    const auto Last = Summary.find("lastFrameTimestamp");
    if (Last != Summary.end() && !HasKind(*Last, K::Integer))
    {
        OutError = "recordingSummary.lastFrameTimestamp must be an integer";
        return false;
    }
    return true;
}

// The SDK's optional account of the session it ends: counts, the drops by rule, what
// privacy masking did, and for a session ended after a crash, how and when it ended.
bool ValidateRecordingSummary(const nlohmann::json& Summary, std::string& OutError)
{
    if (!ValidateDevBackendFields(Summary, RecordingSummaryRules, OutError, "recordingSummary."))
    {
        return false;
    }
    // Every numeric top-level value is checked, lastFrameTimestamp and privacy counts included,
    // before their own checks run. Objects are skipped as non-numbers.
    for (const auto& [Key, Value] : Summary.items())
    {
        if (Value.is_number() && Value.get<double>() < 0)
        {
            OutError = "recordingSummary." + Key + " must not be negative";
            return false;
        }
    }
    // operator[] on a const object needs the key present, which the rules check above guarantees.
    const nlohmann::json& ByRule = Summary["framesDroppedByRule"];
    if (ByRule.size() > MaxDropRules)
    {
        OutError = "recordingSummary.framesDroppedByRule has too many rules";
        return false;
    }
    for (const auto& [Rule, Frames] : ByRule.items())
    {
        // Short-circuiting reaches get<double> only after HasKind has shown Frames is a number.
        if (Rule.empty() || Rule.size() > MaxDropRuleName || !HasKind(Frames, K::Integer) ||
            Frames.get<double>() < 0)
        {
            OutError = "recordingSummary.framesDroppedByRule needs short rule names and "
                       "non-negative integer counts";
            return false;
        }
    }
    // The privacy counts come as a pair. If either key is present, the rules then require both, so
    // framesMasked alone fails with missing key recordingSummary.framesDroppedForPrivacy.
    const bool bPrivacyCounts =
        std::any_of(PrivacyCountRules.begin(), PrivacyCountRules.end(),
                    [&](const FDevBackendFieldRule& Rule) { return Summary.contains(Rule.Key); });
    if (bPrivacyCounts &&
        !ValidateDevBackendFields(Summary, PrivacyCountRules, OutError, "recordingSummary."))
    {
        return false;
    }
    return ValidateInterruptionKeys(Summary, OutError);
}
} // namespace

bool ValidateDevBackendFields(const nlohmann::json& Object, const FRules& Rules,
                              std::string& OutError, const std::string& Prefix)
{
    // Rules are checked in table order, so the first failing rule decides the message.
    for (const FDevBackendFieldRule& Rule : Rules)
    {
        const std::string Path = Prefix + Rule.Key;
        const auto It = Object.find(Rule.Key);
        if (It == Object.end())
        {
            OutError = "missing key " + Path;
            return false;
        }
        if (!HasKind(*It, Rule.Kind))
        {
            OutError = Path + " must be " + KindName(Rule.Kind);
            return false;
        }
        // Only rules with Children recurse, and Path + "." prefixes the nested keys.
        if (Rule.Children && !ValidateDevBackendFields(*It, *Rule.Children, OutError, Path + "."))
        {
            return false;
        }
    }
    return true;
}

bool ValidateSessionCreateBody(const nlohmann::json& Body, std::string& OutError)
{
    return ValidateDevBackendFields(Body, SessionCreateRules, OutError);
}

bool ValidateSessionUpdateBody(const nlohmann::json& Body, std::string& OutError)
{
    if (!ValidateDevBackendFields(Body, SessionUpdateRules, OutError))
    {
        return false;
    }
    // The table has already shown this is a string, but an empty string passes it, so it is
    // refused here.
    if (Body["sessionId"].get<std::string>().empty())
    {
        OutError = "sessionId must not be empty";
        return false;
    }
    return true;
}

bool ValidateEndSessionBody(const nlohmann::json& Body, std::string& OutError)
{
    if (!ValidateDevBackendFields(Body, EndSessionRules, OutError))
    {
        return false;
    }
    // Both values are already known to be integral numbers, so get<double> reads them, 3.0 as 3.
    if (Body["totalFramesCaptured"].get<double>() < 0 ||
        Body["totalEventsRecorded"].get<double>() < 0)
    {
        OutError = "totalFramesCaptured and totalEventsRecorded must not be negative";
        return false;
    }
    const auto Summary = Body.find("recordingSummary");
    // recordingSummary is optional and is checked only when present.
    return Summary == Body.end() || ValidateRecordingSummary(*Summary, OutError);
}

bool ValidateGameEventBody(const nlohmann::json& Body, std::string& OutError)
{
    if (!ValidateDevBackendFields(Body, GameEventRules, OutError))
    {
        return false;
    }
    // Trimmed first, so a name of only whitespace counts as blank.
    if (FStringUtils::TrimStartAndEnd(Body["eventName"].get<std::string>()).empty())
    {
        OutError = "eventName must not be blank";
        return false;
    }
    return true;
}
