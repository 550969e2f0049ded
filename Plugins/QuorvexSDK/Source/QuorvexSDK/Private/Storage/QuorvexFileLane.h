// The offline store's file work, one piece at a time in the order it was posted, on
// the background workers: the game thread hands work over and never waits on the disk.
// Order matters because a pending batch saved and then loaded, or deleted and then
// loaded, must be seen in that order; one lane for all of the store's file work keeps
// it without locks held across files.
//
// Threads: Post from any thread; the work runs on one background worker at a time.
// WaitUntilIdle is for teardown, which has no later frame to hand work to.
#pragma once

#include "CoreTypes.h"
#include "Tasks.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class FQuorvexFileLane : public std::enable_shared_from_this<FQuorvexFileLane>
{
public:
    // Make one with std::make_shared: the worker that drains the lane keeps it alive.
    FQuorvexFileLane() = default;
    FQuorvexFileLane(const FQuorvexFileLane&) = delete;
    FQuorvexFileLane& operator=(const FQuorvexFileLane&) = delete;

    // Queues Work behind everything posted before it.
    void Post(FTaskFunction Work);
    // Blocks until everything posted so far has run, at most TimeoutSeconds of wall
    // time; true when the lane is idle. Never call it from the lane's own work.
    bool WaitUntilIdle(double TimeoutSeconds);
    // How many pieces of work are queued or running.
    int32 NumQueued();

private:
    void Drain();

    // ---- Shared between posting threads and the draining worker, under Mutex ----
    std::mutex Mutex;
    std::condition_variable Idle;
    std::deque<FTaskFunction> Queue;
    bool bDraining = false; // a worker owns the queue until it finds it empty
};
