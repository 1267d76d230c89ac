// The worker thread class: exit values, waiting with a time-out, and a
// worker given up on while it runs. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/lkspworker.h"

namespace {
constexpr uint32_t kLongWaitMs = 10000;

// Holds a procedure until the test lets it go.
class Gate {
public:
    void open() { open_ = true; }
    void pass() const
    {
        while (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<bool> open_{false};
};
}  // namespace

TEST(LkWorkerThread, ExitValueIsTheResultOrTheCodeOfWhatWasThrown)
{
    struct Case {
        const char* name;
        std::function<uint32_t()> procedure;
        uint32_t exitValue;
    };
    const Case cases[] = {
        {"normal end", [] { return LkWorker::kExitNormal; }, LkWorker::kExitNormal},
        {"returned code", [] { return uint32_t{21}; }, 21},
        {"LkIOException", []() -> uint32_t { throw LkIOException(LkError::NotReady, "test", 1); }, LkError::NotReady},
        {"allocation failure", []() -> uint32_t { throw std::bad_alloc(); }, LkError::NotEnoughMemory},
        {"other exception", []() -> uint32_t { throw std::runtime_error("x"); }, LkError::UnexpectedException},
        {"non-exception type", []() -> uint32_t { throw 42; }, LkError::UnexpectedException},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LkWorker worker;
        ASSERT_EQ(worker.start(c.procedure), 0u);
        ASSERT_TRUE(worker.wait(kLongWaitMs));
        EXPECT_FALSE(worker.isRunning());
        EXPECT_EQ(worker.exitValue(), c.exitValue);
    }
}

TEST(LkWorkerThread, NothingStartedCountsAsEnded)
{
    LkWorker worker;
    EXPECT_FALSE(worker.isRunning());
    EXPECT_TRUE(worker.wait(0));
    EXPECT_FALSE(worker.exitValue().has_value());
}

// A wait that times out leaves the worker running; a later wait sees it end.
// By then the procedure has let go of everything it captured.
TEST(LkWorkerThread, WaitTimesOutWhileRunningAndTheEndedProcedureHoldsNothing)
{
    auto gate = std::make_shared<Gate>();
    auto engine = std::make_shared<int>(0);
    LkWorker worker;
    ASSERT_EQ(worker.start([gate, engine] {
        gate->pass();
        *engine = 7;
        return LkWorker::kExitNormal;
    }),
              0u);
    EXPECT_FALSE(worker.wait(20));
    EXPECT_TRUE(worker.isRunning());
    EXPECT_FALSE(worker.exitValue().has_value());

    gate->open();
    ASSERT_TRUE(worker.wait(kLongWaitMs));
    EXPECT_EQ(worker.exitValue(), LkWorker::kExitNormal);
    EXPECT_EQ(*engine, 7);
    EXPECT_EQ(engine.use_count(), 1);
}

// A worker destroyed or restarted while its procedure runs lets that thread
// finish on its own; the procedure's shares keep its data alive.
TEST(LkWorkerThread, WorkerGivenUpWhileRunningLetsTheThreadFinish)
{
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::promise<int>>();
    std::future<int> result = finished->get_future();
    {
        auto engine = std::make_shared<int>(0);
        LkWorker worker;
        ASSERT_EQ(worker.start([gate, engine, finished] {
            gate->pass();
            *engine += 1;
            finished->set_value(*engine);
            return LkWorker::kExitNormal;
        }),
                  0u);
        EXPECT_FALSE(worker.wait(10));
        // Restarting detaches the first thread; the second run is independent.
        ASSERT_EQ(worker.start([] { return uint32_t{5}; }), 0u);
        ASSERT_TRUE(worker.wait(kLongWaitMs));
        EXPECT_EQ(worker.exitValue(), 5u);
        ASSERT_EQ(worker.start([gate] {
            gate->pass();
            return LkWorker::kExitNormal;
        }),
                  0u);
    }  // destroyed while the last run waits at the gate, as does the first
    gate->open();
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kLongWaitMs)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
}

// The fence around a worker's whole work: what it returns, what it stores and
// under which source line, and that a store that fails costs nothing more.
TEST(WorkerFence, TurnsEveryErrorIntoItsCodeAndStoresIt)
{
    const WorkerFenceSite site{"fence", 60, 62};
    struct Case {
        const char* name;
        std::function<void()> job;
        bool storeJobErrors;
        uint32_t result;
        uint32_t storedCode;  // 0: nothing stored
        uint32_t storedLine;
    };
    const Case cases[] = {
        {"normal end", [] {}, true, LkWorker::kExitNormal, 0, 0},
        {"own error", [] { throw LkIOException(LkError::NotReady, "engine", 7); }, true, LkError::NotReady,
         LkError::NotReady, 7},
        {"own error, kept by the engine", [] { throw LkIOException(LkError::NotReady, "engine", 7); }, false,
         LkError::NotReady, 0, 0},
        {"allocation", [] { throw std::bad_alloc(); }, false, LkError::NotEnoughMemory, LkError::NotEnoughMemory, 60},
        {"other", [] { throw std::runtime_error("x"); }, false, LkError::UnexpectedException,
         LkError::UnexpectedException, 62},
    };
    for (const Case& c : cases) {
        uint32_t storedCode = 0, storedLine = 0;
        std::string storedSource;
        const uint32_t result = runFenced(
            site, c.job,
            [&](const LkIOException& error) {
                storedCode = error.getErrorCode();
                storedLine = error.getErrorLineNo();
                storedSource = error.getErrorFileName();
            },
            c.storeJobErrors);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(storedCode, c.storedCode) << c.name;
        EXPECT_EQ(storedLine, c.storedLine) << c.name;
        if (c.storedLine == 60 || c.storedLine == 62) {
            EXPECT_EQ(storedSource, "fence") << c.name;
        }
    }
    const uint32_t result = runFenced(
        site, [] { throw std::bad_alloc(); }, [](const LkIOException&) { throw std::runtime_error("store failed"); });
    EXPECT_EQ(result, LkError::NotEnoughMemory);
}
