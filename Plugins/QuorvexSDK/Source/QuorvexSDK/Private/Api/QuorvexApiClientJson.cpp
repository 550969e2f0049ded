// Request bodies of the backend client.
#include "QuorvexApiClient.h"

#include <algorithm>

#include "JsonSerializer.h"

namespace
{
FJsonObjectPtr ResolutionToJson(const FQuorvexDeviceResolution& Resolution)
{
    // Resolution is written by both the device and the app blocks, so each carries its own nested
    // width and height.
    FJsonObjectPtr Object = FJsonObject::Make();
    Object->SetNumberField("width", Resolution.Width);
    Object->SetNumberField("height", Resolution.Height);
    return Object;
}

FJsonObjectPtr SdkInfoToJson(const FQuorvexSdkInfo& Sdk)
{
    FJsonObjectPtr Object = FJsonObject::Make();
    Object->SetStringField("version", Sdk.Version);
    Object->SetStringField("engine", Sdk.Engine);
    return Object;
}

FJsonObjectPtr DeviceGraphicsToJson(const FQuorvexDeviceGraphicsConfig& Graphics)
{
    FJsonObjectPtr Object = FJsonObject::Make();
    Object->SetStringField("source", Graphics.Source);
    Object->SetStringField("api", Graphics.Api);
    Object->SetStringField("d3dFeatureLevel", Graphics.D3dFeatureLevel);
    Object->SetStringField("d3dShaderModel", Graphics.D3dShaderModel);
    Object->SetNumberField("d3dResourceBindingTier", Graphics.D3dResourceBindingTier);
    Object->SetBoolField("d3dSupportsWaveOps", Graphics.bD3dSupportsWaveOps);
    Object->SetBoolField("d3dSupportsAtomic64", Graphics.bD3dSupportsAtomic64);
    return Object;
}

FJsonObjectPtr EngineGraphicsToJson(const FQuorvexUeGraphicsConfig& Graphics)
{
    FJsonObjectPtr Object = FJsonObject::Make();
    Object->SetStringField("api", Graphics.Api);
    Object->SetStringField("featureLevel", Graphics.FeatureLevel);
    Object->SetStringField("shaderPlatform", Graphics.ShaderPlatform);
    Object->SetBoolField("advancedPlatformDenied", Graphics.bAdvancedPlatformDenied);
    Object->SetBoolField("isNullRhi", Graphics.bIsNullRhi);
    return Object;
}
} // namespace

// Fills the caller's Object in place, so Object must be non-null. Both the config and the game
// event request use it, which gives both the same device shape.
void FQuorvexApiClient::DeviceInfoToJson(const FQuorvexDeviceInfo& Device,
                                         const FJsonObjectPtr& Object)
{
    Object->SetStringField("id", Device.Id);
    Object->SetStringField("name", Device.Name);
    Object->SetStringField("brand", Device.Brand);
    Object->SetStringField("manufacturer", Device.Manufacturer);
    Object->SetStringField("model", Device.Model);
    Object->SetStringField("locale", Device.Locale);
    Object->SetStringField("language", Device.Language);
    Object->SetStringField("country", Device.Country);
    Object->SetStringField("platform", Device.Platform);
    Object->SetStringField("osVersion", Device.OsVersion);
    Object->SetStringField("osName", Device.OsName);
    Object->SetStringField("cpuType", Device.CpuType);
    Object->SetNumberField("cpuCores", Device.CpuCores);
    Object->SetNumberField("memoryMb", Device.MemoryMb);
    Object->SetStringField("gpuName", Device.GpuName);
    Object->SetStringField("gpuVendor", Device.GpuVendor);
    Object->SetStringField("gpuDriverVersion", Device.GpuDriverVersion);
    Object->SetNumberField("gpuMemoryMb", Device.GpuMemoryMb);
    Object->SetNumberField("dpi", Device.Dpi);
    Object->SetStringField("orientation", Device.Orientation);
    Object->SetNumberField("batteryLevel", Device.BatteryLevel);
    Object->SetStringField("batteryStatus", Device.BatteryStatus);
    // The resolution and both graphics configs are sent as nested objects built by the helpers
    // above, not as flat fields.
    Object->SetObjectField("resolution", ResolutionToJson(Device.Resolution));
    Object->SetObjectField("deviceGraphicsConfig",
                           DeviceGraphicsToJson(Device.DeviceGraphicsConfig));
    Object->SetObjectField("ueSelectedConfig", EngineGraphicsToJson(Device.UeSelectedConfig));
    Object->SetBoolField("usesNativeReadbackPath", Device.bUsesNativeReadbackPath);
}

// Fills the caller's Object in place, like DeviceInfoToJson, so Object must be non-null.
void FQuorvexApiClient::AppInfoToJson(const FQuorvexAppInfo& App, const FJsonObjectPtr& Object)
{
    Object->SetStringField("packageName", App.PackageName);
    Object->SetStringField("name", App.Name);
    Object->SetStringField("version", App.Version);
    Object->SetNumberField("versionCode", App.VersionCode);
    Object->SetObjectField("resolution", ResolutionToJson(App.Resolution));
    Object->SetStringField("installReferrer", App.InstallReferrer);
    Object->SetStringField("advertisingId", App.AdvertisingId);
}

// bIsRollover is sent as the caller set it. CreateSessionAsync forces it to false and
// RefreshSessionAsync forces it to true on the cached copy before calling here.
FString FQuorvexApiClient::ConfigRequestToJson(const FQuorvexConfigRequest& Request)
{
    FJsonObject Root;
    Root.SetBoolField("isRollover", Request.bIsRollover);
    Root.SetStringField("inGameId", Request.InGameId);
    Root.SetStringField("developerPayload", Request.DeveloperPayload);
    Root.SetStringField("networkType", Request.NetworkType);

    // The screen occupancy is wrapped in its own "extraPayload" object, not written at the root.
    FJsonObjectPtr Extra = FJsonObject::Make();
    Extra->SetNumberField("screenOccupancyPercent", Request.ExtraPayload.ScreenOccupancyPercent);
    Root.SetObjectField("extraPayload", Extra);

    // Device and app are built as fresh objects filled in place, while the sdk block comes back
    // ready-made from its helper.
    FJsonObjectPtr Device = FJsonObject::Make();
    DeviceInfoToJson(Request.Device, Device);
    Root.SetObjectField("device", Device);

    FJsonObjectPtr App = FJsonObject::Make();
    AppInfoToJson(Request.App, App);
    Root.SetObjectField("app", App);

    Root.SetObjectField("sdk", SdkInfoToJson(Request.Sdk));
    return FJsonSerializer::Serialize(Root);
}

// Repeats the device, app and sdk blocks of the config request, then adds the session and the
// event itself.
FString FQuorvexApiClient::GameEventRequestToJson(const FQuorvexGameEventRequest& Request)
{
    FJsonObject Root;
    Root.SetStringField("inGameId", Request.InGameId);
    Root.SetStringField("developerPayload", Request.DeveloperPayload);
    Root.SetStringField("sessionId", Request.SessionId);
    // The 64-bit timestamp goes out as a double. Values up to 2^53 keep every digit; larger ones
    // would be rounded.
    Root.SetNumberField("timestamp", static_cast<double>(Request.Timestamp));
    Root.SetStringField("networkType", Request.NetworkType);

    FJsonObjectPtr Device = FJsonObject::Make();
    DeviceInfoToJson(Request.Device, Device);
    Root.SetObjectField("device", Device);

    FJsonObjectPtr App = FJsonObject::Make();
    AppInfoToJson(Request.App, App);
    Root.SetObjectField("app", App);

    Root.SetObjectField("sdk", SdkInfoToJson(Request.Sdk));
    Root.SetStringField("eventName", Request.EventName);
    // eventDataJson is sent as a string field, so its JSON arrives escaped inside that string
    // rather than as a nested object.
    Root.SetStringField("eventDataJson", Request.EventDataJson);
    return FJsonSerializer::Serialize(Root);
}

FString FQuorvexApiClient::EndSessionRequestToJson(const FQuorvexEndSessionRequest& Request)
{
    FJsonObject Root;
    Root.SetStringField("reason", Request.Reason);
    Root.SetNumberField("totalFramesCaptured", Request.TotalFramesCaptured);
    Root.SetNumberField("totalEventsRecorded", Request.TotalEventsRecorded);
    Root.SetStringField("errorDetails", Request.ErrorDetails);
    // Without a Summary, the "recordingSummary" key is left out entirely rather than sent as null
    // or empty.
    if (Request.Summary)
    {
        Root.SetObjectField("recordingSummary", RecordingSummaryToJson(*Request.Summary));
    }
    return FJsonSerializer::Serialize(Root);
}

FJsonObjectPtr FQuorvexApiClient::RecordingSummaryToJson(const FQuorvexRecordingSummary& Summary)
{
    FJsonObjectPtr Out = FJsonObject::Make();
    // framesUnsent below is derived from these three counts. Captured 10, uploaded 6 and dropped 3
    // gives 1. If uploaded plus dropped exceed captured, as with 10 - 8 - 4 = -2, std::max clamps
    // the result to 0.
    Out->SetNumberField("framesCaptured", Summary.FramesCaptured);
    Out->SetNumberField("framesUploaded", Summary.FramesUploaded);
    Out->SetNumberField("framesDropped", Summary.FramesDropped);
    FJsonObjectPtr ByRule = FJsonObject::Make();
    // Each rule name becomes a key holding its count. With no drops, "framesDroppedByRule" is
    // still sent, as an empty object.
    for (const auto& [Rule, Frames] : Summary.FramesDroppedByRule)
    {
        ByRule->SetNumberField(Rule, Frames);
    }
    Out->SetObjectField("framesDroppedByRule", ByRule);
    // Frames still on the device when the session ended: whatever happens to them
    // later, they are not in this session's objects.
    Out->SetNumberField(
        "framesUnsent",
        std::max(0, Summary.FramesCaptured - Summary.FramesUploaded - Summary.FramesDropped));
    Out->SetNumberField("batchesSent", Summary.BatchesSent);
    Out->SetNumberField("batchesPending", Summary.BatchesPending);
    // BytesSent is widened to double like the other 64-bit values in these bodies.
    Out->SetNumberField("bytesSent", static_cast<double>(Summary.BytesSent));
    // Only a session that showed something private says so: any other is sent as before.
    if (Summary.FramesMasked > 0 || Summary.FramesDroppedForPrivacy > 0)
    {
        // Both counts go out together once either is non-zero: 3 masked and 0 dropped still sends
        // "framesDroppedForPrivacy": 0.
        Out->SetNumberField("framesMasked", Summary.FramesMasked);
        Out->SetNumberField("framesDroppedForPrivacy", Summary.FramesDroppedForPrivacy);
    }
    if (!Summary.EndReason.empty())
    {
        // lastFrameTimestamp is sent only together with a non-empty endReason, never on its own.
        Out->SetStringField("endReason", Summary.EndReason);
        Out->SetNumberField("lastFrameTimestamp", static_cast<double>(Summary.LastFrameTimestamp));
    }
    return Out;
}
