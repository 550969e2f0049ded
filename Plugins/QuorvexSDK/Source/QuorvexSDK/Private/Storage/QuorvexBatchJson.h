// JSON pieces of a batch shared by the uploaded events document and the pending
// batch file, so both always spell an event and the system snapshot the same way.
#pragma once

#include "JsonValue.h"
#include "QuorvexDetachedBatchData.h"

#include <optional>
#include <vector>

// One object per item, filled by Writer(FJsonObject&, const TItem&).
template <typename TItem, typename TWriter>
FJsonArray ToJsonObjectArray(const std::vector<TItem>& Items, TWriter Writer)
{
    FJsonArray Array;
    Array.reserve(Items.size());
    for (const TItem& Item : Items)
    {
        FJsonObjectPtr Object = FJsonObject::Make();
        Writer(*Object, Item);
        Array.push_back(FJsonValue::MakeObject(std::move(Object)));
    }
    return Array;
}

// Sets "sessionTimeMs" (monotonic ms since the session started) after the wall-clock
// "timestamp" when it is known; an unknown one is left out, so records of a version
// that did not keep it are written as that version wrote them.
void WriteSessionTime(FJsonObject& Object, const std::optional<int64>& SessionTimeMs);
// Sets "privateRegions" ([{x, y, width, height}]) when there are any: a frame that
// showed nothing private is written as before masking existed.
void WritePrivateRegions(FJsonObject& Object, const std::vector<FQuorvexPrivateRect>& Regions);
// The regions under "privateRegions"; entries that are not whole rectangles inside
// Width x Height are skipped.
std::vector<FQuorvexPrivateRect> ReadPrivateRegions(const FJsonObject& Object, int32 Width,
                                                    int32 Height);
// Sets "taps", "swipes", "longPresses", "keyEvents", "mouseButtons" and "scrolls".
void WriteInputEventArrays(FJsonObject& Target, const FQuorvexDetachedBatchData& Batch);
// { memoryUsageMb, cpuUsagePercent, batteryLevel, screenOrientation }
FJsonObjectPtr MetadataToJson(const FQuorvexEventMetadata& Metadata);
// { interruptedSessionId, endReason, lastFrameTimestamp, recoveredBySessionId }
FJsonObjectPtr RecoveryToJson(const FQuorvexBatchRecovery& Recovery);
// Reads what RecoveryToJson wrote; unset when the object lacks the interrupted session.
std::optional<FQuorvexBatchRecovery> RecoveryFromJson(const FJsonObject& Object);
