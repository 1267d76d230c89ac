// A worker slot: a worker that outlasts a wait keeps its slot until it is
// abandoned; an abandoned worker runs on, detached, and nobody waits for it.
// The stepping thread that moves a rescue on: it steps until a step says the
// work is over, and a stop waits for the step under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "lkspcontroller/steppingthread.h"
#include "lkspcontroller/workerslot.h"

namespace {
using namespace std::chrono_literals;

TEST(WorkerSlot, AbandonedWorkerRunsOnWhileTheSlotTakesANewOne)
{
    auto slot = std::make_unique<WorkerSlot>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto firstEnded = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(slot->start([released, firstEnded] {
        released.wait();
        *firstEnded = true;
        return 0xFFFFFFFFu;
    }),
              0u);
    EXPECT_TRUE(slot->isRunning());
    EXPECT_FALSE(slot->waitFor(50));
    EXPECT_TRUE(slot->isOccupied()) << "a worker that outlasts the wait keeps its slot";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(slot->abandon()) << "the worker was still running";
    EXPECT_FALSE(slot->isOccupied());
    std::atomic<bool> secondRan{false};
    ASSERT_EQ(slot->start([&] {
        secondRan = true;
        return 0xFFFFFFFFu;
    }),
              0u);
    EXPECT_TRUE(slot->waitFor(5000));
    EXPECT_TRUE(secondRan.load());
    slot.reset();  // the end of the slot does not wait either
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(firstEnded->load());

    release.set_value();
    for (int i = 0; i < 500 && !firstEnded->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(firstEnded->load()) << "the abandoned worker did not run on";
}

TEST(WorkerSlot, AbandonOfAnEndedWorkerReportsItEnded)
{
    WorkerSlot slot;
    EXPECT_FALSE(slot.abandon());
    ASSERT_EQ(slot.start([] { return 0xFFFFFFFFu; }), 0u);
    ASSERT_TRUE(slot.waitFor(5000));
    EXPECT_FALSE(slot.abandon());
}
TEST(SteppingThread, StepsUntilDoneAndAStopWaitsForTheStepUnderWay)
{
    SteppingThread stepper;
    std::promise<void> done;
    std::atomic<int> steps{0};
    stepper.start(1ms, [&] {
        if (++steps < 3) return true;
        done.set_value();
        return false;
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(steps, 3) << "a step after the one that said done";

    // Started again, then stopped while a step runs: the stop returns only
    // once that step has ended, and no step follows it.
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    stepper.start(1ms, [&] {
        if (held++ == 0) entered.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
        return true;
    });
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    stepper.stop();
    EXPECT_TRUE(release) << "the stop did not wait for the step";
    releaser.join();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(held, 1);
}
}  // namespace
