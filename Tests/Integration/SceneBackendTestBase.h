// A subsystem recording a running test scene against the dev backend, driven only
// through the public API: each engine frame ticks the subsystem and asks for a
// capture when the capture interval is one frame.
//
// The engine clock is frozen from the start and moves only by the frames the test
// runs: every interval, timer and elapsed time the SDK reads is game time, so how fast
// the machine runs (a sanitizer build, other tests beside this one) changes nothing
// the SDK decides. Only the network's own timeouts stay in real time.
#pragma once

#include "Clock.h"
#include "SubsystemBackendTestBase.h"
#include "TestEngineScene.h"

#include <filesystem>
#include <memory>

class FSceneBackendTestBase : public FSubsystemBackendTestBase
{
protected:
    // Every engine frame of TickSeconds asks for one capture.
    static constexpr float TickSeconds = 0.5f;

    void SetUp() override
    {
        FClock::Freeze();
        Scene = std::make_unique<FTestEngineScene>();
        FSubsystemBackendTestBase::SetUp();
        Scene->Tick(2);
    }

    void TearDown() override
    {
        FSubsystemBackendTestBase::TearDown();
        Scene.reset();
    }

    nlohmann::json CaptureConfig() const override
    {
        nlohmann::json Config = FDevBackendOptions::DefaultCaptureConfig();
        Config["captureIntervalSeconds"] = TickSeconds;
        Config["stopCaptureCpuUsagePercent"] = 0;
        return Config;
    }

    // Runs engine frames (each ticks the subsystem) until Condition holds.
    bool FramesUntil(const std::function<bool()>& Condition)
    {
        return PumpUntil(
            [&]
            {
                if (Condition())
                {
                    return true;
                }
                BeforeFrame();
                Scene->Loop.Tick(TickSeconds);
                return false;
            });
    }

    // Called before each engine frame FramesUntil runs.
    virtual void BeforeFrame() {}

    void Start()
    {
        FCompletionProbe Started;
        Subsystem->StartSessionNative("p", "", Started.Callback());
        ASSERT_TRUE(FramesUntil([&] { return Started.Calls > 0; }));
        ASSERT_EQ(Started.Response, EQuorvexSdkResponse::QUORVEX_SUCCESS);
    }

    void Stop()
    {
        FCompletionProbe Stopped;
        Subsystem->StopSessionNative(Stopped.Callback());
        ASSERT_TRUE(FramesUntil([&] { return Stopped.Calls > 0; }));
        WaitForFileWork();
    }

    // Lets the file work the SDK queued on its worker finish: a stop's deletes of what
    // it could not send, and the log lines that count them, come from there.
    void WaitForFileWork()
    {
        ASSERT_TRUE(PumpUntil([&] { return Peer->FileWorkIdle(); }));
    }

    // Everything the game wrote under its saved folder, in bytes.
    uint64_t SavedFolderBytes() const
    {
        uint64_t Total = 0;
        std::error_code Error;
        for (const auto& Entry : std::filesystem::recursive_directory_iterator(Saved.Path(), Error))
        {
            // A file the SDK's workers delete meanwhile is skipped: file_size reports
            // an error as the largest value, which would wrap the total.
            if (Entry.is_regular_file(Error))
            {
                const uint64_t Size = Entry.file_size(Error);
                Total += Error ? 0 : Size;
            }
        }
        return Total;
    }

    std::unique_ptr<FTestEngineScene> Scene;
};
