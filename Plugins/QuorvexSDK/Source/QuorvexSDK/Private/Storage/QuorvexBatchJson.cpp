/*
 * Turns a detached batch into JSON and reads parts of it back. One writer per input event kind
 * fills a JSON object from its struct, and WriteInputEventArrays hands each writer to
 * ToJsonObjectArray to build one array per kind. Optional data such as a session time, private
 * regions or a private tap is left out rather than written empty. The readers skip or reject
 * malformed members instead of failing the whole object.
 */
#include "QuorvexBatchJson.h"

#include <cmath>

namespace
{
// Millisecond counts become doubles because JSON numbers are doubles; values above 2^53 would lose
// precision.
double Ms(int64 Value)
{
    return static_cast<double>(Value);
}

void WriteTap(FJsonObject& Object, const FQuorvexTapEvent& Tap)
{
    Object.SetNumberField("x", Tap.X);
    Object.SetNumberField("y", Tap.Y);
    Object.SetNumberField("pressure", Tap.Pressure);
    Object.SetNumberField("timestamp", Ms(Tap.Timestamp));
    WriteSessionTime(Object, Tap.SessionTimeMs);
    // The flag is written only when true, so a tap that isn't private carries no "private" member.
    if (Tap.bPrivate)
    {
        Object.SetBoolField("private", true);
    }
}

void WriteSwipe(FJsonObject& Object, const FQuorvexSwipeEvent& Swipe)
{
    Object.SetNumberField("startX", Swipe.StartX);
    Object.SetNumberField("startY", Swipe.StartY);
    Object.SetNumberField("endX", Swipe.EndX);
    Object.SetNumberField("endY", Swipe.EndY);
    Object.SetNumberField("durationMs", Swipe.DurationMs);
    Object.SetNumberField("timestamp", Ms(Swipe.Timestamp));
    WriteSessionTime(Object, Swipe.SessionTimeMs);
}

void WriteLongPress(FJsonObject& Object, const FQuorvexLongPressEvent& Press)
{
    Object.SetNumberField("x", Press.X);
    Object.SetNumberField("y", Press.Y);
    Object.SetNumberField("durationMs", Press.DurationMs);
    Object.SetNumberField("timestamp", Ms(Press.Timestamp));
    WriteSessionTime(Object, Press.SessionTimeMs);
}

void WriteKey(FJsonObject& Object, const FQuorvexKeyEventData& Key)
{
    Object.SetNumberField("keyCode", Key.KeyCode);
    Object.SetStringField("key", Key.Key);
    Object.SetStringField("action", Key.Action);
    Object.SetNumberField("timestamp", Ms(Key.Timestamp));
    WriteSessionTime(Object, Key.SessionTimeMs);
}

void WriteMouseButton(FJsonObject& Object, const FQuorvexMouseButtonEvent& Button)
{
    Object.SetNumberField("button", Button.Button);
    Object.SetStringField("action", Button.Action);
    Object.SetNumberField("x", Button.X);
    Object.SetNumberField("y", Button.Y);
    Object.SetNumberField("timestamp", Ms(Button.Timestamp));
    WriteSessionTime(Object, Button.SessionTimeMs);
}

void WriteScroll(FJsonObject& Object, const FQuorvexScrollEvent& Scroll)
{
    Object.SetNumberField("deltaX", Scroll.DeltaX);
    Object.SetNumberField("deltaY", Scroll.DeltaY);
    Object.SetNumberField("x", Scroll.X);
    Object.SetNumberField("y", Scroll.Y);
    Object.SetNumberField("timestamp", Ms(Scroll.Timestamp));
    WriteSessionTime(Object, Scroll.SessionTimeMs);
}
} // namespace

// An absent session time leaves the field out entirely rather than writing 0 or null.
void WriteSessionTime(FJsonObject& Object, const std::optional<int64>& SessionTimeMs)
{
    if (SessionTimeMs)
    {
        Object.SetNumberField("sessionTimeMs", Ms(*SessionTimeMs));
    }
}

void WritePrivateRegions(FJsonObject& Object, const std::vector<FQuorvexPrivateRect>& Regions)
{
    // No regions means no "privateRegions" member at all.
    if (Regions.empty())
    {
        return;
    }
    Object.SetArrayField("privateRegions",
                         ToJsonObjectArray(Regions,
                                           [](FJsonObject& Item, const FQuorvexPrivateRect& Rect)
                                           {
                                               Item.SetNumberField("x", Rect.X);
                                               Item.SetNumberField("y", Rect.Y);
                                               Item.SetNumberField("width", Rect.Width);
                                               Item.SetNumberField("height", Rect.Height);
                                           }));
}

// A missing or non-array "privateRegions" gives an empty list. An item that is not an object, or
// that lacks any of x, y, width or height, is skipped, and the rest are still read.
std::vector<FQuorvexPrivateRect> ReadPrivateRegions(const FJsonObject& Object, int32 Width,
                                                    int32 Height)
{
    std::vector<FQuorvexPrivateRect> Regions;
    const FJsonArray* Items = nullptr;
    if (!Object.TryGetArrayField("privateRegions", Items) || !Items)
    {
        return Regions;
    }
    for (const FJsonValuePtr& Value : *Items)
    {
        FJsonObjectPtr Item;
        int32 X = 0, Y = 0, W = 0, H = 0;
        if (!Value || !Value->TryGetObject(Item) || !Item || !Item->TryGetNumberField("x", X) ||
            !Item->TryGetNumberField("y", Y) || !Item->TryGetNumberField("width", W) ||
            !Item->TryGetNumberField("height", H))
        {
            continue;
        }
        // Keeps only regions with positive size lying wholly inside Width by Height. With Width
        // 100, X 80 and W 30, the test 80 <= 70 fails and the region is dropped; X 70 passes,
        // ending exactly at the edge.
        if (X >= 0 && Y >= 0 && W > 0 && H > 0 && X <= Width - W && Y <= Height - H)
        {
            Regions.push_back({X, Y, W, H});
        }
    }
    return Regions;
}

void WriteInputEventArrays(FJsonObject& Target, const FQuorvexDetachedBatchData& Batch)
{
    // Every kind's array is written even when empty, unlike privateRegions.
    Target.SetArrayField("taps", ToJsonObjectArray(Batch.Taps, WriteTap));
    Target.SetArrayField("swipes", ToJsonObjectArray(Batch.Swipes, WriteSwipe));
    Target.SetArrayField("longPresses", ToJsonObjectArray(Batch.LongPresses, WriteLongPress));
    Target.SetArrayField("keyEvents", ToJsonObjectArray(Batch.KeyEvents, WriteKey));
    Target.SetArrayField("mouseButtons", ToJsonObjectArray(Batch.MouseButtons, WriteMouseButton));
    Target.SetArrayField("scrolls", ToJsonObjectArray(Batch.Scrolls, WriteScroll));
}

FJsonObjectPtr MetadataToJson(const FQuorvexEventMetadata& Metadata)
{
    FJsonObjectPtr Object = FJsonObject::Make();
    Object->SetNumberField("memoryUsageMb", Metadata.MemoryUsageMb);
    Object->SetNumberField("cpuUsagePercent", Metadata.CpuUsagePercent);
    Object->SetNumberField("batteryLevel", Metadata.BatteryLevel);
    Object->SetStringField("screenOrientation", Metadata.ScreenOrientation);
    return Object;
}

// Writes all four fields, even an empty string, so the object always has every member;
// RecoveryFromJson does not rely on that for any but interruptedSessionId.
FJsonObjectPtr RecoveryToJson(const FQuorvexBatchRecovery& Recovery)
{
    FJsonObjectPtr Object = FJsonObject::Make();
    Object->SetStringField("interruptedSessionId", Recovery.InterruptedSessionId);
    Object->SetStringField("endReason", Recovery.EndReason);
    Object->SetNumberField("lastFrameTimestamp", Ms(Recovery.LastFrameTimestamp));
    Object->SetStringField("recoveredBySessionId", Recovery.RecoveredBySessionId);
    return Object;
}

// Without a non-empty interruptedSessionId there is no recovery and nullopt comes back. The other
// fields are optional and keep their defaults when missing.
std::optional<FQuorvexBatchRecovery> RecoveryFromJson(const FJsonObject& Object)
{
    FQuorvexBatchRecovery Recovery;
    if (!Object.TryGetStringField("interruptedSessionId", Recovery.InterruptedSessionId) ||
        Recovery.InterruptedSessionId.empty())
    {
        return std::nullopt;
    }
    Object.TryGetStringField("endReason", Recovery.EndReason);
    double LastFrame = 0;
    // The timestamp is taken only when finite, non-negative and below 9.0e15, which keeps the cast
    // to int64 in range; otherwise it keeps its default. The cast drops any fraction, so 1234.9
    // becomes 1234.
    if (Object.TryGetNumberField("lastFrameTimestamp", LastFrame) && std::isfinite(LastFrame) &&
        LastFrame >= 0 && LastFrame < 9.0e15)
    {
        Recovery.LastFrameTimestamp = static_cast<int64>(LastFrame);
    }
    Object.TryGetStringField("recoveredBySessionId", Recovery.RecoveredBySessionId);
    return Recovery;
}
