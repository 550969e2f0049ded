/*
 * Runs posted work one piece at a time on a background worker: Post queues work and starts a drain
 * only when none is running, and Drain runs each piece outside the lock, removing it only after it
 * returns, then wakes WaitUntilIdle.
 */
#include "QuorvexFileLane.h"

#include <chrono>

void FQuorvexFileLane::Post(FTaskFunction Work)
{
    {
        std::lock_guard Lock(Mutex);
        Queue.push_back(std::move(Work));
        // A running drain will reach this work; starting a second one would run pieces
        // concurrently and out of order.
        if (bDraining)
        {
            return;
        }
        bDraining = true;
    }
    AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask,
              [Self = shared_from_this()] { Self->Drain(); });
}

void FQuorvexFileLane::Drain()
{
    std::unique_lock Lock(Mutex);
    while (!Queue.empty())
    {
        // The work stays queued while it runs, so that NumQueued and WaitUntilIdle
        // count it.
        FTaskFunction Work = std::move(Queue.front());
        Lock.unlock();
        Work();
        Lock.lock();
        Queue.pop_front();
    }
    bDraining = false;
    Idle.notify_all();
}

bool FQuorvexFileLane::WaitUntilIdle(double TimeoutSeconds)
{
    std::unique_lock Lock(Mutex);
    return Idle.wait_for(Lock, std::chrono::duration<double>(TimeoutSeconds),
                         [this] { return Queue.empty() && !bDraining; });
}

int32 FQuorvexFileLane::NumQueued()
{
    std::lock_guard Lock(Mutex);
    return static_cast<int32>(Queue.size());
}
