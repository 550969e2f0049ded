// The offline store's file lane: work runs one piece at a time, in the order it was
// posted, from however many threads, and teardown can wait for it to run out.
#include "QuorvexFileLane.h"
#include "TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
TEST(FileLane, RunsWorkOneAtATimeInPostingOrderFromEveryThread)
{
    auto Lane = std::make_shared<FQuorvexFileLane>();
    std::mutex Mutex;
    std::vector<std::pair<int, int>> Ran; // (poster, index), in the order the work ran
    std::atomic<int> Running{0};
    std::atomic<bool> bOverlapped{false};
    constexpr int PerPoster = 300;
    auto Poster = [&](int Id)
    {
        for (int I = 0; I < PerPoster; ++I)
        {
            Lane->Post(
                [&, Id, I]
                {
                    bOverlapped = bOverlapped || Running.fetch_add(1) != 0;
                    {
                        std::lock_guard Lock(Mutex);
                        Ran.emplace_back(Id, I);
                    }
                    Running.fetch_sub(1);
                });
        }
    };
    std::thread Other(Poster, 1);
    Poster(0);
    Other.join();
    ASSERT_TRUE(Lane->WaitUntilIdle(30.0));
    EXPECT_EQ(Lane->NumQueued(), 0);
    EXPECT_FALSE(bOverlapped) << "two pieces of work ran at once";
    ASSERT_EQ(Ran.size(), 2u * PerPoster);
    int Next[2] = {0, 0};
    for (const auto& [Id, I] : Ran)
    {
        EXPECT_EQ(I, Next[Id]++) << "poster " << Id << "'s work ran out of order";
    }
}

TEST(FileLane, WorkPostedFromTheLaneRunsAfterItAndIdleWaitsForBoth)
{
    auto Lane = std::make_shared<FQuorvexFileLane>();
    std::vector<int> Ran; // written only on the lane, read after it is idle
    // Held until both pieces below are queued, so that the third is posted after them.
    std::atomic<bool> bRelease{false};
    Lane->Post(
        [&]
        {
            while (!bRelease)
            {
                std::this_thread::yield();
            }
        });
    Lane->Post(
        [&]
        {
            Lane->Post([&] { Ran.push_back(3); });
            Ran.push_back(1);
        });
    Lane->Post([&] { Ran.push_back(2); });
    bRelease = true;
    ASSERT_TRUE(Lane->WaitUntilIdle(30.0));
    EXPECT_EQ(Ran, (std::vector<int>{1, 2, 3}));
}

TEST(FileLane, AnIdleWaitIsBoundedWhileWorkIsHeld)
{
    auto Lane = std::make_shared<FQuorvexFileLane>();
    std::atomic<bool> bRelease{false};
    Lane->Post(
        [&]
        {
            while (!bRelease)
            {
                std::this_thread::yield();
            }
        });
    EXPECT_FALSE(Lane->WaitUntilIdle(0.05)) << "the held work counts until it returns";
    EXPECT_EQ(Lane->NumQueued(), 1);
    bRelease = true;
    EXPECT_TRUE(Lane->WaitUntilIdle(30.0));
}
} // namespace
