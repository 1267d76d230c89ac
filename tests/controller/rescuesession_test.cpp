// The rescue session: over a scripted controller (progress with its phase,
// the order finds are handed over in, cancel, a failing step) and over the
// real controller on a FAT card, which runs its rescue on its own.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "controllercards.h"
#include "controllerharness.h"
#include "idlecontroller.h"
#include "lkspcontroller/rescuesession.h"

namespace {
// One step of the script: the percent it reports, the phase after it and
// the finds listed by then.
struct Step {
    uint32_t percent;
    uint32_t phase;
    // Running total, not the step's own finds: counts 0, 2, 2, 3 post finds 0 and 1, then none,
    // then find 2.
    unsigned count;
};

// Each take of the events is the next step of the script.
class ScriptedRescue : public IdleController {
public:
    std::vector<Step> steps;
    unsigned countAtEnd = 0;  // finds listed once the script has failed
    int failAtStep = -1;
    int cancels = 0;
    std::vector<std::string> calls;

    void rescue(const std::string& drive, int avchd) override
    {
        calls.push_back("rescue " + drive + " " + std::to_string(avchd));
    }
    std::vector<RescueEvent> takeRescueEvents(std::chrono::milliseconds wait) override
    {
        calls.push_back("take " + std::to_string(wait.count()));
        // The failing take returns the error alone and leaves taken_ as it was, so further takes
        // would fail again. From here on the record count is countAtEnd, which may exceed the
        // finds posted.
        if (static_cast<int>(taken_) == failAtStep) {
            failed_ = true;
            return {RescueEvent::failed(LkIOException(LkError::NotReady, "scripted", 4))};
        }
        // Once the script is used up its last step repeats, with no new finds. steps must not be
        // empty: size() - 1 would wrap around and the index would run past the end.
        const Step& step = steps[std::min<size_t>(taken_, steps.size() - 1)];
        ++taken_;
        std::vector<RescueEvent> events{RescueEvent::progress(step.percent, step.phase)};
        // posted_ lasts from take to take, so a find is posted once. The progress event goes in
        // front, giving "progress 60" before "found 0/2".
        for (; posted_ < step.count; ++posted_) events.push_back(RescueEvent::found(posted_, step.count));
        return events;
    }
    unsigned getNumberOfRescueFiles() const override { return failed_ ? countAtEnd : posted_; }
    void cancel() override
    {
        calls.push_back("cancel");
        ++cancels;
    }

private:
    size_t taken_ = 0;
    unsigned posted_ = 0;
    bool failed_ = false;
};

struct RescueCase {
    const char* name;
    std::vector<Step> steps;
    // Counts the calls of stopRequested from 0. The session asks before a take and before a find,
    // so a step with two finds spends asks 0, 1 and 2.
    int stopAtAsk;   // -1: never
    int failAtStep;  // -1: never
    std::vector<std::string> expected;
    bool cancelled;
    // The first case expects 1 here: of its three finds only find 2 comes with the closing step.
    unsigned listedAtEnd;
    bool cancelledAtEnd;
};

class RescueSessionCases : public ::testing::TestWithParam<RescueCase> {};

TEST_P(RescueSessionCases, HandsOverEachFindOnceInOrder)
{
    const RescueCase& c = GetParam();
    ScriptedRescue controller;
    controller.steps = c.steps;
    controller.failAtStep = c.failAtStep;
    std::vector<std::string> heard;
    RescueEvents events;
    int asked = 0;
    // True for one call only, since asked moves on with each; -1 matches no call because the count
    // starts at 0.
    events.stopRequested = [&] { return asked++ == c.stopAtAsk; };
    events.cancelling = [&] { heard.push_back("cancelling"); };
    events.cancelled = [&] { heard.push_back("cancelled"); };
    events.found = [&](unsigned index, unsigned count) {
        heard.push_back("found " + std::to_string(index) + "/" + std::to_string(count));
    };
    events.progress = [&](const RescueProgress& p) {
        heard.push_back("progress " + std::to_string(p.percent) + " phase " + std::to_string(p.phase));
    };
    RescueSession session(controller);
    session.start("card", 1);
    // Bounds the loop: the nineteenth handOver that returns false brings calls to 20 and ends the
    // test, where a session that never finished would hang it.
    size_t calls = 1;
    while (!session.handOver(events, std::chrono::milliseconds(7))) ASSERT_LT(++calls, 20u) << "never over";
    // Called before heard is compared, so an ended session that told its client something again
    // would also show up as an extra entry.
    EXPECT_TRUE(session.handOver(events, std::chrono::milliseconds(7))) << "an ended session stays over";
    const RescueOutcome& outcome = session.outcome();

    EXPECT_EQ(heard, c.expected);
    EXPECT_EQ(outcome.cancelled, c.cancelled);
    EXPECT_EQ(outcome.listedAtEnd, c.listedAtEnd);
    EXPECT_EQ(outcome.cancelledAtEnd, c.cancelledAtEnd);
    EXPECT_EQ(outcome.error.has_value(), c.failAtStep >= 0);
    EXPECT_EQ(controller.cancels, c.cancelled ? 1 : 0);
    EXPECT_EQ(controller.calls.front(), "rescue card 1");
    EXPECT_EQ(controller.calls.at(1), "take 7") << "the wait is the client's";
}

// The two cancel cases at ask 1 differ in what the ask guards. With two finds in the first step it
// comes before find 0; with none it comes before the second take, so neither hears a find or the
// 60. With both finds in a step at 100, ask 2 falls between them: find 0 is heard, find 1 is not,
// and cancelledAtEnd is set. The failing case gets one whole step, then an error that shows in the
// outcome and adds nothing to the heard list.
INSTANTIATE_TEST_SUITE_P(Cases, RescueSessionCases,
                         ::testing::Values(RescueCase{"FindsAsTheyComeAndAfterTheEnd",
                                                      {{30, 1, 0}, {60, 2, 2}, {80, 2, 2}, {100, 3, 3}},
                                                      -1,
                                                      -1,
                                                      {"progress 30 phase 1", "progress 60 phase 2", "found 0/2",
                                                       "found 1/2", "progress 80 phase 2", "progress 100 phase 3",
                                                       "found 2/3"},
                                                      false,
                                                      1,
                                                      false},
                                           RescueCase{"CancelBeforeAFind",
                                                      {{30, 1, 2}, {60, 1, 2}},
                                                      1,
                                                      -1,
                                                      {"progress 30 phase 1", "cancelling", "cancelled"},
                                                      true,
                                                      0,
                                                      false},
                                           RescueCase{"CancelBeforeATake",
                                                      {{30, 1, 0}, {60, 1, 0}},
                                                      1,
                                                      -1,
                                                      {"progress 30 phase 1", "cancelling", "cancelled"},
                                                      true,
                                                      0,
                                                      false},
                                           RescueCase{"CancelWhileTheLastFindsAreListed",
                                                      {{100, 6, 2}},
                                                      2,
                                                      -1,
                                                      {"progress 100 phase 6", "found 0/2", "cancelling", "cancelled"},
                                                      true,
                                                      1,
                                                      true},
                                           RescueCase{"FailingStepEndsTheRun",
                                                      {{30, 1, 1}, {60, 1, 1}},
                                                      -1,
                                                      1,
                                                      {"progress 30 phase 1", "found 0/1"},
                                                      false,
                                                      0,
                                                      false}),
                         [](const ::testing::TestParamInfo<RescueCase>& info) { return std::string(info.param.name); });

// Steps posted from another thread arrive whole and in order; a take with
// nothing posted waits for the first step, and no longer than asked.
TEST(RescueEventQueue, ConcurrentStepsArriveWholeAndInOrder)
{
    RescueEventQueue queue;
    const auto started = std::chrono::steady_clock::now();
    // Nothing is posted yet, so the take must use up its whole wait and return empty; the steady
    // clock keeps a change of system time out of the measure.
    EXPECT_TRUE(queue.take(std::chrono::milliseconds(30)).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));

    constexpr unsigned kSteps = 2000;
    std::thread poster([&] {
        for (unsigned step = 0; step < kSteps; ++step)
            queue.post({RescueEvent::progress(step, 0), RescueEvent::found(step, kSteps)});
    });
    std::vector<RescueEvent> taken;
    while (taken.size() < 2 * kSteps) {
        const std::vector<RescueEvent> events = queue.take(std::chrono::seconds(5));
        // An empty take means five seconds without an event. Leaving the loop lets the test fail
        // on the size below and not spin for ever.
        if (events.empty()) break;
        EXPECT_EQ(events.size() % 2, 0u) << "a step was split";
        taken.insert(taken.end(), events.begin(), events.end());
    }
    // Joined before the assertion, which returns on failure: destroying a thread that is still
    // joinable would terminate the whole test program.
    poster.join();
    ASSERT_EQ(taken.size(), 2 * kSteps);
    // Step n sits at 2n and 2n + 1, its progress first: step 3 is entries 6 and 7.
    for (unsigned step = 0; step < kSteps; ++step) {
        EXPECT_EQ(taken[2 * step].kind, RescueEvent::Kind::Progress);
        EXPECT_EQ(taken[2 * step].percent, step);
        EXPECT_EQ(taken[2 * step + 1].kind, RescueEvent::Kind::Found);
        EXPECT_EQ(taken[2 * step + 1].index, step);
    }
}

TEST(RescueSession, AfterAnErrorTheRestIsListedOnRequest)
{
    ScriptedRescue controller;
    controller.steps = {{30, 1, 0}, {60, 1, 1}};
    // One more than the script posts, so find 1 is known only through the controller's count, and
    // the session has no event for it when the error ends the run.
    controller.countAtEnd = 2;
    controller.failAtStep = 2;
    std::vector<unsigned> found;
    RescueEvents events;
    events.found = [&](unsigned index, unsigned) { found.push_back(index); };
    RescueSession session(controller);
    while (!session.handOver(events, std::chrono::milliseconds(0))) {
    }
    const RescueOutcome& outcome = session.outcome();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->getErrorCode(), uint32_t{LkError::NotReady});
    EXPECT_EQ(found, (std::vector<unsigned>{0}));
    // Starts after the last find handed over, here at index 1; the second call finds nothing left.
    session.listRest(events);
    EXPECT_EQ(found, (std::vector<unsigned>{0, 1}));
    session.listRest(events);
    EXPECT_EQ(found.size(), 2u) << "a find is handed over once";
}

// The real controller on a FAT card: every record handed over once, the
// phases reported, the last step at 100.
TEST(RescueSession, RunsARealRescueToItsEnd)
{
    // Locals are destroyed in reverse order, so the controller goes before the card it reads and
    // the folders it works in.
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 32u << 20}, scratch);
    const OpenedCard opened = openCardImage(card.image);
    TestController controller(plugins.path());
    controller.setOperatorMode(0);
    controller.useCard(opened.card);
    std::vector<unsigned> found;
    std::set<uint32_t> phases;
    uint32_t last = 0;
    RescueEvents events;
    events.found = [&](unsigned index, unsigned) { found.push_back(index); };
    events.progress = [&](const RescueProgress& p) {
        EXPECT_GE(p.percent, last) << "progress went back";
        last = p.percent;
        phases.insert(p.phase);
    };
    RescueSession session(controller);
    session.start(kCardDrive, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!session.handOver(events, std::chrono::milliseconds(50)))
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rescue did not end in time";
    const RescueOutcome& outcome = session.outcome();

    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(last, 100u);
    // Equal sizes, then found[i] equal to i, together rule out a gap, a repeat or a swap. The
    // assertion comes first so that the loop runs only on a full list.
    ASSERT_EQ(found.size(), controller.getNumberOfRescueFiles());
    for (unsigned i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], i);
    EXPECT_GT(found.size(), 0u);
    EXPECT_TRUE(phases.count(FileRescueController::THREAD_RESCUE_FAT_ANALYZE) ||
                phases.count(FileRescueController::THREAD_RESCUE_FAT))
        << "no FAT phase reported";
    // The rescue may read the card but must leave it unwritten.
    EXPECT_EQ(opened.device->writeCount(), 0u);
}

// Nobody takes the events while the rescue runs: it still goes through
// every phase to its end, and the events taken afterwards tell all of it
// in order, each find once, the finds of a step after its progress.
TEST(RescueSession, TheRescueRunsOnItsOwnThreadWithoutItsCaller)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 32u << 20}, scratch);
    const OpenedCard opened = openCardImage(card.image);
    TestController controller(plugins.path());
    controller.useCard(opened.card);
    controller.rescue(kCardDrive, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Only the phase is polled here and no event is taken, so the rescue can finish only if it
    // does not wait for its events to be collected.
    while (controller.getThreadRescueProgress() != FileRescueController::THREAD_RESCUE_COMPLETE) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rescue did not end on its own";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The step that completed the rescue posted its events under the lock
    // that reading the phase waits for.
    const std::vector<RescueEvent> events = controller.takeRescueEvents(std::chrono::milliseconds(0));
    ASSERT_FALSE(events.empty());
    unsigned next = 0;
    uint32_t last = 0;
    size_t lastProgress = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const RescueEvent& event = events[i];
        // The message is built only when the assertion fails, so error is read only on a Failed
        // event.
        ASSERT_NE(event.kind, RescueEvent::Kind::Failed) << event.error->toString();
        if (event.kind == RescueEvent::Kind::Found) {
            // next is raised before the second check: find 0 makes it 1, which a count of 1 still
            // allows.
            EXPECT_EQ(event.index, next++);
            EXPECT_LE(next, event.count);
            continue;
        }
        EXPECT_GE(event.percent, last) << "progress went back";
        last = event.percent;
        // Finds may follow the closing progress event, so the last event in the list need not
        // carry the phase; its position is kept instead.
        lastProgress = i;
    }
    EXPECT_EQ(last, 100u);
    EXPECT_EQ(events[lastProgress].phase, FileRescueController::THREAD_RESCUE_COMPLETE);
    EXPECT_EQ(next, controller.getNumberOfRescueFiles());
    EXPECT_GT(next, 0u);
    EXPECT_TRUE(controller.takeRescueEvents(std::chrono::milliseconds(0)).empty()) << "the rescue is over";
}
}  // namespace
