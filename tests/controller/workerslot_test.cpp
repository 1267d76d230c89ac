// A worker slot: refilled only once its worker has ended, and a worker that
// outlasts a wait keeps its slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "workerslot.h"

namespace {
using namespace std::chrono_literals;

TEST(WorkerSlot, ThreadRefillsTheSlotOnlyAfterItsWorkerEnded)
{
    WorkerSlot slot;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> firstEnded{false};
    std::atomic<bool> secondStarted{false};
    ASSERT_EQ(slot.start([&, released] {
        released.wait();
        firstEnded = true;
        return 0xFFFFFFFFu;
    }),
              0u);
    EXPECT_TRUE(slot.isRunning());
    EXPECT_FALSE(slot.waitFor(50));
    EXPECT_TRUE(slot.isOccupied()) << "a worker that outlasts the wait keeps its slot";

    auto refill = std::async(std::launch::async, [&] {
        return slot.start([&] {
            secondStarted = true;
            EXPECT_TRUE(firstEnded.load()) << "two workers ran in one slot";
            return 0xFFFFFFFFu;
        });
    });
    EXPECT_EQ(refill.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(secondStarted.load());
    release.set_value();
    EXPECT_EQ(refill.get(), 0u);
    EXPECT_TRUE(slot.waitFor(5000));
    EXPECT_TRUE(secondStarted.load());
    EXPECT_FALSE(slot.isOccupied());
    EXPECT_FALSE(slot.isRunning());
}
}  // namespace
