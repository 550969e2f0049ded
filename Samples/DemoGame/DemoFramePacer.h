// Paces a game loop at a steady rate (60 frames a second unless told), like a game
// waiting for vertical sync; a lower rate is a slow machine.
#pragma once

#include <chrono>
#include <thread>

class FDemoFramePacer
{
public:
    // Unpaced: every wait returns at once (frames as fast as possible).
    explicit FDemoFramePacer(bool bInUnpaced = false, double FramesPerSecond = 60.0)
        : bUnpaced(bInUnpaced),
          FrameTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(1.0 / FramesPerSecond)))
    {
    }

    // Sleeps until the next frame is due. A frame that ran late is not caught up with
    // a burst: the schedule starts again from now.
    void WaitForNextFrame()
    {
        if (bUnpaced)
        {
            return;
        }
        Next += FrameTime;
        const std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now();
        if (Next < Now)
        {
            Next = Now;
            return;
        }
        std::this_thread::sleep_until(Next);
    }

private:
    bool bUnpaced;
    std::chrono::steady_clock::duration FrameTime;
    std::chrono::steady_clock::time_point Next = std::chrono::steady_clock::now();
};
