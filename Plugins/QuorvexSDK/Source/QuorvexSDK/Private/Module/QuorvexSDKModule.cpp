/*
 * Sets the SDK up once per process. LoadModule creates the module on its first call and runs
 * StartupModule. StartupModule applies the command line before registering the subsystem, then
 * sweeps stranded upload artifacts on a background thread so startup does not wait on the disk.
 */
#include "QuorvexSDKModule.h"

#include "CommandLine.h"
#include "GameInstance.h"
#include "QuorvexEngineAbi.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexSubsystem.h"
#include "Tasks.h"

#include <memory>

FQuorvexSDKModule& FQuorvexSDKModule::LoadModule()
{
    // Created on the first call and kept for the life of the process; later calls return the same
    // module without starting it again.
    static std::unique_ptr<FQuorvexSDKModule> Module;
    if (!Module)
    {
        Module = std::make_unique<FQuorvexSDKModule>();
        Module->StartupModule();
    }
    return *Module;
}

void FQuorvexSDKModule::StartupModule()
{
    ApplyCommandLine();
    FSubsystemRegistry::Register<UQuorvexSubsystem>("UQuorvexSubsystem");
    AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask,
              [] { SweepStrandedUploadArtifactsInMediaArchive(); });
}

void FQuorvexSDKModule::ApplyCommandLine()
{
    if (!FParse::Param(FCommandLine::Get(), "QuorvexNoSlateCapture"))
    {
        return;
    }
    FQuorvexEngineAbi::SetSlateCaptureDisabled(true);
    QUORVEX_LOG(Warning,
                "QuorvexSDK: -QuorvexNoSlateCapture: the Slate composite hook is disabled. "
                "Captured frames will contain the 3D scene and HUD canvas but NOT Slate/UMG UI.");
}

void FQuorvexSDKModule::SweepStrandedUploadArtifactsInMediaArchive()
{
    FQuorvexOfflineStore::SweepStrandedUploadArtifacts(
        FQuorvexOfflineStore::GetMediaArchiveDirectory());
}
