// The rescue session: over a scripted controller (progress with its phase,
// the order finds are handed over in, cancel, a failing poll) and over the
// real controller on a FAT card.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "controllercards.h"
#include "controllerharness.h"
#include "lkspcontroller/filerescuesessionport.h"
#include "lkspcontroller/rescuesession.h"

namespace {
// One poll of the script: the percent it reads, the phase after it and the
// finds listed by then.
struct Poll {
    uint32_t percent;
    uint32_t phase;
    unsigned count;
};

class ScriptedRescue : public SessionController {
public:
    std::vector<Poll> polls;
    unsigned countAtEnd = 0;  // finds listed once the script has run out
    int failAtPoll = -1;
    int cancels = 0;
    std::vector<std::string> calls;

    void rescue(const std::string& drive, int avchd) override
    {
        calls.push_back("rescue " + drive + " " + std::to_string(avchd));
    }
    uint32_t getRescueProgress() override
    {
        if (static_cast<int>(read_) == failAtPoll) throw LkIOException(LkError::NotReady, "scripted", 4);
        if (cancels > 0) return 100;
        const Poll& poll = polls[std::min<size_t>(read_, polls.size() - 1)];
        ++read_;
        return poll.percent;
    }
    uint32_t rescuePhase() const override { return current().phase; }
    unsigned getNumberOfRescueFiles() const override
    {
        return read_ >= polls.size() ? countAtEnd : current().count;
    }
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned) const override { return nullptr; }
    void cancel() override
    {
        calls.push_back("cancel");
        ++cancels;
    }
    void saveFile(unsigned, std::string&, int) override {}
    int isFileRestoreRunning() override { return 0; }
    uint32_t getRestoreFileProgress() override { return 100; }
    int isSavedFileComplete() const override { return 1; }
    int IsAvchdStreamFile(unsigned, const std::string&) override { return 0; }
    void restoreAvchd(const std::string&, std::shared_ptr<std::vector<std::string>>) override {}
    void getRestoreAvchdProgress(uint32_t& analysed, uint32_t& count, uint32_t& output) override
    {
        analysed = output = 100;
        count = 0;
    }
    void cancelRestoreAvchd() override {}

private:
    const Poll& current() const { return polls[read_ == 0 ? 0 : std::min<size_t>(read_ - 1, polls.size() - 1)]; }
    size_t read_ = 0;
};

struct RescueCase {
    const char* name;
    std::vector<Poll> polls;
    unsigned countAtEnd;
    int stopAtAsk;   // -1: never
    int failAtPoll;  // -1: never
    std::vector<std::string> expected;
    bool cancelled;
    unsigned listedAtEnd;
};

class RescueSessionCases : public ::testing::TestWithParam<RescueCase> {};

TEST_P(RescueSessionCases, HandsOverEachFindOnceInOrder)
{
    const RescueCase& c = GetParam();
    ScriptedRescue controller;
    controller.polls = c.polls;
    controller.countAtEnd = c.countAtEnd;
    controller.failAtPoll = c.failAtPoll;
    std::vector<std::string> heard;
    RescueEvents events;
    int asked = 0;
    events.sleep = [&](int ms) { heard.push_back("sleep " + std::to_string(ms)); };
    events.stopRequested = [&] { return asked++ == c.stopAtAsk; };
    events.cancelling = [&] { heard.push_back("cancelling"); };
    events.cancelled = [&] { heard.push_back("cancelled"); };
    events.found = [&](unsigned index, unsigned count) {
        heard.push_back("found " + std::to_string(index) + "/" + std::to_string(count));
    };
    events.progress = [&](const RescueProgress& p) {
        heard.push_back((p.betweenFinds ? "between " : "poll ") + std::to_string(p.percent) + " phase " +
                        std::to_string(p.phase));
    };
    RescueSession session(controller, 7);
    session.start("card", 1);
    const RescueOutcome outcome = session.pollToEnd(events);

    EXPECT_EQ(heard, c.expected);
    EXPECT_EQ(outcome.cancelled, c.cancelled);
    EXPECT_EQ(outcome.listedAtEnd, c.listedAtEnd);
    EXPECT_EQ(outcome.error.has_value(), c.failAtPoll >= 0);
    EXPECT_EQ(controller.cancels, c.cancelled ? 1 : 0);
    EXPECT_EQ(controller.calls.front(), "rescue card 1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RescueSessionCases,
    ::testing::Values(
        RescueCase{"FindsAsTheyComeAndAfterTheEnd",
                   {{30, 1, 0}, {60, 2, 2}, {80, 2, 2}, {100, 3, 2}},
                   3,
                   -1,
                   -1,
                   {"poll 30 phase 1", "sleep 7", "poll 60 phase 2", "sleep 7", "found 0/2", "between 80 phase 2",
                    "found 1/2", "poll 100 phase 3", "found 2/3"},
                   false,
                   1},
        RescueCase{"CancelBeforeAFind",
                   {{30, 1, 2}, {60, 1, 2}},
                   2,
                   1,
                   -1,
                   {"cancelling", "cancelled"},
                   true,
                   0},
        RescueCase{"CancelBeforeAPoll",
                   {{30, 1, 0}, {60, 1, 0}},
                   0,
                   1,
                   -1,
                   {"poll 30 phase 1", "sleep 7", "cancelling", "cancelled"},
                   true,
                   0},
        RescueCase{"FailingPollEndsTheRun", {{30, 1, 1}, {60, 1, 1}}, 1, -1, 1, {"found 0/1", "between 30 phase 1"},
                   false, 0}),
    [](const ::testing::TestParamInfo<RescueCase>& info) { return std::string(info.param.name); });

TEST(RescueSession, AfterAnErrorTheRestIsListedOnRequest)
{
    ScriptedRescue controller;
    controller.polls = {{30, 1, 0}, {60, 1, 2}};
    controller.countAtEnd = 2;
    controller.failAtPoll = 2;
    std::vector<unsigned> found;
    RescueEvents events;
    events.sleep = [](int) {};
    events.found = [&](unsigned index, unsigned) { found.push_back(index); };
    RescueSession session(controller, 7);
    const RescueOutcome outcome = session.pollToEnd(events);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->getErrorCode(), uint32_t{LkError::NotReady});
    EXPECT_EQ(found, (std::vector<unsigned>{0}));
    session.listRest(events);
    EXPECT_EQ(found, (std::vector<unsigned>{0, 1}));
    session.listRest(events);
    EXPECT_EQ(found.size(), 2u) << "a find is handed over once";
}

// The real controller on a FAT card: every record handed over once, the
// phases reported, the last poll at 100.
TEST(RescueSession, RunsARealRescueToItsEnd)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 32u << 20}, scratch);
    const OpenedCard opened = openCardImage(card.image);
    TestController controller(plugins.path());
    controller.setOperatorMode(0);
    controller.useCard(opened.card);
    FileRescueSessionPort port(controller);
    std::vector<unsigned> found;
    std::set<uint32_t> phases;
    uint32_t last = 0;
    RescueEvents events;
    events.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    events.found = [&](unsigned index, unsigned) { found.push_back(index); };
    events.progress = [&](const RescueProgress& p) {
        EXPECT_GE(p.percent, last) << "progress went back";
        last = p.percent;
        phases.insert(p.phase);
    };
    RescueSession session(port, 5);
    session.start(kCardDrive, 0);
    const RescueOutcome outcome = session.pollToEnd(events);

    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(last, 100u);
    ASSERT_EQ(found.size(), controller.getNumberOfRescueFiles());
    for (unsigned i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], i);
    EXPECT_GT(found.size(), 0u);
    EXPECT_TRUE(phases.count(FileRescueController::THREAD_RESCUE_FAT_ANALYZE) ||
                phases.count(FileRescueController::THREAD_RESCUE_FAT))
        << "no FAT phase reported";
    EXPECT_EQ(opened.device->writeCount(), 0u);
}
}  // namespace
