// The sample game's command line.
#pragma once

#include "CoreTypes.h"
#include "DevBackendTypes.h"
#include "DynamicRhi.h"

#include <optional>
#include <string>
#include <vector>

struct FDemoOptions
{
    double Seconds = 20.0; // wall time of play (game time when unpaced)
    FString Backend;       // empty: start the dev backend in this process
    EDevBackendStore Store = EDevBackendStore::Gcs;
    ERHIInterfaceType Rhi = ERHIInterfaceType::D3D12;
    std::optional<int32> Quality;  // JPEG quality sent by the in-process backend
    double IntervalSeconds = 5.0;  // batch send interval sent by the in-process backend
    FString Faults;                // a fault script of the in-process backend
    bool bServe = false;           // keep the backend and the replay page up at the end
    int32 Port = 0;                // the in-process backend's port; 0 picks a free one
    FString OutputFolder;          // where the replay page is written; empty: a default
    FString SavedFolder;           // the game's Saved folder, kept; empty: a temporary one
    bool bUnpaced = false;         // frames as fast as possible
    double FramesPerSecond = 60.0; // the pace of the frames when paced (a slow machine: fewer)
    // Seconds into the play at which the game crashes itself (abort), as a game that dies
    // mid-session; unset: it does not.
    std::optional<double> CrashAfterSeconds;
    bool bHelp = false;
};

// Parses Args (without the program name). False with a message for bad input.
bool ParseDemoOptions(const std::vector<std::string>& Args, FDemoOptions& Out,
                      std::string& OutError);
std::string DemoUsage();
