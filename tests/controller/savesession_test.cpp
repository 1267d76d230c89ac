// The save session: over a scripted controller (which copies go to the
// background, the order of events, stops, one error per file, the AVCHD
// step) and over the real controller on a FAT card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "controllercards.h"
#include "controllerharness.h"
#include "idlecontroller.h"
#include "lkspcontroller/savesession.h"

namespace fs = std::filesystem;

namespace {
// Four distinct line numbers, so an expected "code@line" tells which check raised the error: 10 a
// copy that threw something other than an LkIOException, 11 a missing record, 12 the same as 10
// but in the AVCHD step, 13 a name already taken. Errors thrown by the script use 1 to 3.
constexpr SaveLines kLines{"savetest", 10, 11, 12, 13};

// Finds of given sizes; a copy writes a file of a few bytes, a background
// copy reports 40, 80, 100 over three polls.
class ScriptedController : public IdleController {
public:
    std::vector<uint64_t> sizes;
    std::map<unsigned, uint32_t> failingCodes;  // code 0: a non-LkIOException
    std::set<unsigned> streams;
    std::set<unsigned> wholeButFailed;  // the copy is whole, then an error
    uint32_t avchdErrorCode = 0;
    // Polls for which a background copy's worker still runs after it has
    // reported 100.
    int workerLingers = 0;
    bool avchdThrowsOther = false;

    std::vector<std::pair<unsigned, int>> saves;  // index, background
    std::map<unsigned, std::string> copiedTo;     // index -> the path the copy was written to
    int cancels = 0;
    int savesWhileRunning = 0;  // copies asked for while a background one ran
    int avchdCancels = 0;
    std::vector<std::string> avchdStreams;

    unsigned getNumberOfRescueFiles() const override { return static_cast<unsigned>(sizes.size()); }
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const override
    {
        if (index >= sizes.size()) return nullptr;
        return std::make_shared<ARCHIVE_FILE_INFO>(FindNames{}, sizes[index], FOUND_FAT_LIVE, SectorPlace{});
    }
    void cancel() override
    {
        // Ends the copy and the lingering worker at once, but complete_ stays false, so the file
        // on disk still counts as partial.
        ++cancels;
        pendingPolls_ = 0;
        lingeringPolls_ = 0;
    }
    void saveFile(unsigned index, std::string& path, int background) override
    {
        // Counts a request that comes while a copy or its lingering worker is still busy; a
        // session that keeps to one copy at a time leaves this at 0.
        if (pendingPolls_ > 0 || lingeringPolls_ > 0) ++savesWhileRunning;
        saves.emplace_back(index, background);
        copiedTo[index] = path;
        // Cleared first, so a copy that throws cannot pass for whole on the strength of the one
        // before it.
        complete_ = false;
        // The stream is a temporary, closed at the end of the statement. The file thus exists
        // before any throw below, and a failed copy leaves something to remove.
        std::ofstream(path) << "copy";
        if (const auto failing = failingCodes.find(index); failing != failingCodes.end()) {
            if (failing->second == 0) throw std::runtime_error("not an LkIOException");
            throw LkIOException(failing->second, "scripted", 1);
        }
        if (wholeButFailed.count(index)) {
            // Whole is set before the throw, the one difference from failingCodes: only then is
            // there a copy worth keeping.
            complete_ = true;
            throw LkIOException(LkError::WriteFault, "scripted", 2);
        }
        if (background) {
            pendingPolls_ = 3;
            lingeringPolls_ = workerLingers;
        } else {
            complete_ = true;
        }
    }
    int isFileRestoreRunning() override { return pendingPolls_ > 0 || lingeringPolls_ > 0; }
    uint32_t getRestoreFileProgress() override
    {
        if (pendingPolls_ == 0 && lingeringPolls_ > 0) return --lingeringPolls_, 100;
        // complete_ is set by a poll, not by time. Without a lingering worker the copy no longer
        // counts as running after the 80, yet it is not whole until one more poll gives 100.
        if (pendingPolls_ == 0) return complete_ = true, 100;
        // The decrement comes first: 3 pending polls give 100 - 40 - 20 = 40, then 60, then 80
        // with none left. The closing 100 comes from the branches above.
        return 100 - 20 * --pendingPolls_ - 20;
    }
    int isSavedFileComplete() const override { return complete_; }
    int IsAvchdStreamFile(unsigned index, const std::string&) const override { return streams.count(index) ? 1 : 0; }
    void restoreAvchd(const std::string&, std::shared_ptr<std::vector<std::string>> list) override
    {
        avchdStreams = *list;
        avchdStep_ = 0;
    }
    void getRestoreAvchdProgress(uint32_t& analysed, uint32_t& count, uint32_t& output) override
    {
        // The first poll raises avchdStep_ to 1 and succeeds, so the error strikes on the second,
        // with the polling under way.
        if (avchdThrowsOther && avchdStep_ == 1) throw std::runtime_error("not an LkIOException");
        if (avchdErrorCode && avchdStep_ == 1) throw LkIOException(avchdErrorCode, "scripted", 3);
        ++avchdStep_;
        // Two streams give 50/1/0, 100/2/0 and 100/2/100: the analysis ends a poll before the
        // output. A cancel makes the next poll 100 for both, which ends the polling.
        analysed = avchdCancels ? 100 : std::min(100, avchdStep_ * 50);
        output = avchdCancels || avchdStep_ >= 3 ? 100 : 0;
        count = static_cast<uint32_t>(avchdStreams.size() * analysed / 100);
    }
    void cancelRestoreAvchd() override { ++avchdCancels; }

private:
    int pendingPolls_ = 0;
    int lingeringPolls_ = 0;
    bool complete_ = false;
    int avchdStep_ = 0;
};

// What the session told its client, in order.
struct Heard {
    std::vector<std::string> events;
    // The hooks hold a pointer to this object, so it must outlive the events made from it; the
    // folder and the answer to failures are copied in.
    SaveEvents hooks(const fs::path& folder, AfterFailure afterFailure)
    {
        SaveEvents e;
        // No waiting between polls: the script advances by poll count, not by time.
        e.sleep = [](int) {};
        e.pathFor = [folder](const SaveItem& item) { return (folder / std::to_string(item.index)).string(); };
        e.saved = [this](const SaveItem& item) {
            events.push_back("saved " + std::to_string(item.index) + (item.stream ? " stream" : ""));
        };
        e.copyProgress = [this](const SaveItem& item, uint32_t percent) {
            events.push_back("copy " + std::to_string(item.index) + " " + std::to_string(percent));
        };
        e.failed = [this, afterFailure](const SaveItem& item, const LkIOException& error) {
            events.push_back("failed " + std::to_string(item.index) + " " + std::to_string(error.getErrorCode()) + "@" +
                             std::to_string(error.getErrorLineNo()));
            return afterFailure;
        };
        return e;
    }
};

struct SaveCase {
    const char* name;
    std::vector<uint64_t> sizes;
    std::map<unsigned, uint32_t> failing;
    std::set<unsigned> wholeButFailed;
    AfterFailure afterFailure;
    int stopBeforeFile;  // -1: never
    bool stopCopy;
    std::vector<std::string> expected;
    // Counts files copied or kept after a failure; a skipped or stopping failure adds nothing.
    size_t processed;
    bool stopped;
    bool failed;
};

class SaveSessionCases : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveSessionCases, CopiesInOrderAndReportsEachFile)
{
    const SaveCase& c = GetParam();
    ScratchDir scratch;
    ScriptedController controller;
    controller.sizes = c.sizes;
    controller.failingCodes = c.failing;
    controller.wholeButFailed = c.wholeButFailed;
    Heard heard;
    SaveEvents events = heard.hooks(scratch.path(), c.afterFailure);
    int asked = 0;
    // Compared with a count of stopRequested calls, not with an index. It names a file as long as
    // the session asks once per file: 1 lets file 0 through.
    events.stopRequested = [&] { return asked++ == c.stopBeforeFile; };
    events.stopCopy = [&] { return c.stopCopy; };
    std::vector<unsigned> indexes;
    for (unsigned i = 0; i < c.sizes.size(); ++i) indexes.push_back(i);

    SaveSession session(controller, kLines, 5, false);
    const SaveOutcome outcome = session.saveAll(indexes, events);

    EXPECT_EQ(heard.events, c.expected);
    EXPECT_EQ(outcome.processed, c.processed);
    EXPECT_EQ(outcome.stopped, c.stopped);
    EXPECT_EQ(outcome.failed, c.failed);
    // saves also holds copies that failed, so the choice is checked for each copy asked for. The
    // limit itself still goes direct: 5242880 bytes gives 0, 5242881 gives 1.
    for (const auto& [index, background] : controller.saves)
        EXPECT_EQ(background, c.sizes[index] > (5u << 20) ? 1 : 0) << "file " << index;
}

constexpr uint64_t kLimit = 5u << 20;

// With file 1 failing out of three, Skip goes on and processes 2, while Stop ends at 1 and file 2
// is never tried; only Stop sets failed. A stop asked for by the client sets stopped and leaves
// failed false, whether it comes between files or inside a copy. In the last case stopCopy is
// already true, so the copy is dropped after its first report of 40, and file 2 is never reached.
// Codes appear as plain numbers: 112 is DiskFull.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveSessionCases,
    ::testing::Values(
        SaveCase{"AtTheLimitDirectAboveInTheBackground",
                 {100, kLimit, kLimit + 1},
                 {},
                 {},
                 AfterFailure::Stop,
                 -1,
                 false,
                 {"saved 0", "saved 1", "copy 2 40", "copy 2 60", "copy 2 80", "copy 2 100", "saved 2"},
                 3,
                 false,
                 false},
        SaveCase{"ErrorSkipsOnlyItsFile",
                 {1, 2, 3},
                 {{1, LkError::DiskFull}},
                 {},
                 AfterFailure::Skip,
                 -1,
                 false,
                 {"saved 0", "failed 1 112@1", "saved 2"},
                 2,
                 false,
                 false},
        SaveCase{"ErrorStopsTheList",
                 {1, 2, 3},
                 {{1, LkError::DiskFull}},
                 {},
                 AfterFailure::Stop,
                 -1,
                 false,
                 {"saved 0", "failed 1 112@1"},
                 1,
                 false,
                 true},
        SaveCase{"OtherExceptionBecomesUnexpected",
                 {1, 2},
                 {{0, 0}},
                 {},
                 AfterFailure::Skip,
                 -1,
                 false,
                 {"failed 0 3758096385@10", "saved 1"},
                 1,
                 false,
                 false},
        SaveCase{"KeptCopyCounts",
                 {1, 2},
                 {},
                 {0},
                 AfterFailure::Keep,
                 -1,
                 false,
                 {"failed 0 29@2", "saved 1"},
                 2,
                 false,
                 false},
        SaveCase{
            "StopBeforeTheSecondFile", {1, 2, 3}, {}, {}, AfterFailure::Stop, 1, false, {"saved 0"}, 1, true, false},
        SaveCase{"StoppedBackgroundCopyIsRemoved",
                 {1, kLimit + 1, 3},
                 {},
                 {},
                 AfterFailure::Stop,
                 -1,
                 true,
                 {"saved 0", "copy 1 40"},
                 1,
                 true,
                 false}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

TEST(SaveSession, StoppedBackgroundCopyLeavesNoPartialFile)
{
    ScratchDir scratch;
    ScriptedController controller;
    controller.sizes = {kLimit + 1};
    Heard heard;
    SaveEvents events = heard.hooks(scratch.path(), AfterFailure::Stop);
    events.stopCopy = [] { return true; };
    SaveSession session(controller, kLines, 5, false);
    // The copy's file was written before the first poll, so the session has both to cancel the
    // worker and to remove what it left.
    EXPECT_TRUE(session.saveAll({0}, events).stopped);
    EXPECT_EQ(controller.cancels, 1);
    EXPECT_FALSE(fs::exists(scratch.path() / "0"));
}

// The names a folder holds after a save.
std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    // Hidden entries are listed too, so a partial file left behind would upset the comparison with
    // the expected set.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// A copy is written under a hidden partial name beside its own and takes its
// own only once whole: a failed copy (skipped or stopping the list) leaves
// nothing, a file already at the name stays as it was, and a copy whole but
// failed after (kept) still takes its name.
TEST(SaveSession, CopiesTakeTheirNameOnlyWholeAndNeverReplaceAFile)
{
    ScratchDir scratch;
    ScriptedController controller;
    controller.sizes = {1, 2, kLimit + 1, 4, 5};
    controller.failingCodes = {{3, LkError::DiskFull}};
    controller.wholeButFailed = {4};
    std::ofstream(scratch.path() / "1") << "not ours";
    Heard heard;
    SaveEvents events = heard.hooks(scratch.path(), AfterFailure::Skip);
    events.failed = [&](const SaveItem& item, const LkIOException& error) {
        heard.events.push_back("failed " + std::to_string(item.index) + " " + std::to_string(error.getErrorCode()) +
                               "@" + std::to_string(error.getErrorLineNo()));
        // Only file 4, whole before its error, is kept; file 3 never became whole and must go.
        return item.index == 4 ? AfterFailure::Keep : AfterFailure::Skip;
    };
    SaveSession session(controller, kLines, 5, false);
    const SaveOutcome outcome = session.saveAll({0, 1, 2, 3, 4}, events);

    // The controller must be handed the partial name, in the target folder and starting with a
    // dot, never the final one.
    for (const auto& [index, path] : controller.copiedTo) {
        EXPECT_EQ(fs::path(path).parent_path(), scratch.path()) << index;
        EXPECT_EQ(path, SaveSession::partialPathFor((scratch.path() / std::to_string(index)).string(), index));
        EXPECT_EQ(fs::path(path).filename().string().front(), '.') << path;
    }
    EXPECT_EQ(heard.events,
              (std::vector<std::string>{"saved 0", "failed 1 80@13", "copy 2 40", "copy 2 60", "copy 2 80",
                                        "copy 2 100", "saved 2", "failed 3 112@1", "failed 4 29@2"}));
    // Files 0, 2 and 4 count; file 1 met the taken name and file 3 was skipped. The folder also
    // holds 1, because the earlier file stays.
    EXPECT_EQ(outcome.processed, 3u);
    EXPECT_EQ(namesIn(scratch.path()), (std::set<std::string>{"0", "1", "2", "4"}));
    std::ifstream kept(scratch.path() / "1");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not ours");
}

// A background copy that reports 100 while its worker still runs: the
// session waits for the worker to end before it calls the file saved and
// asks for the next copy.
TEST(SaveSession, ABackgroundCopyAt100IsWaitedForUntilItsWorkerEnds)
{
    ScratchDir scratch;
    ScriptedController controller;
    controller.sizes = {kLimit + 1, kLimit + 1};
    // Two lingering polls per copy: asking for file 1 at the first 100 would find the worker busy
    // and raise savesWhileRunning.
    controller.workerLingers = 2;
    Heard heard;
    SaveSession session(controller, kLines, 5, false);
    const SaveOutcome outcome = session.saveAll({0, 1}, heard.hooks(scratch.path(), AfterFailure::Stop));
    EXPECT_EQ(outcome.processed, 2u);
    EXPECT_EQ(controller.savesWhileRunning, 0);
    const std::vector<std::string> oneFile = {"copy I 40",  "copy I 60",  "copy I 80", "copy I 100",
                                              "copy I 100", "copy I 100", "saved I"};
    std::vector<std::string> expected;
    for (const char index : {'0', '1'})
        for (std::string event : oneFile) {
            event[event.find('I')] = index;
            expected.push_back(event);
        }
    EXPECT_EQ(heard.events, expected);
}

TEST(SaveSession, MissingRecordIsOneErrorOfItsFile)
{
    ScratchDir scratch;
    ScriptedController controller;
    controller.sizes = {1};
    Heard heard;
    SaveSession session(controller, kLines, 5, false);
    // Index 7 has no record while 0 does: the error belongs to 7 alone and the list goes on to 0.
    session.saveAll({7, 0}, heard.hooks(scratch.path(), AfterFailure::Skip));
    EXPECT_EQ(heard.events, (std::vector<std::string>{"failed 7 87@11", "saved 0"}));
}

TEST(SaveSession, StreamsAreSetApartOnlyWhenAsked)
{
    ScratchDir scratch;
    for (const bool collect : {true, false}) {
        ScriptedController controller;
        controller.sizes = {1, 2, 3};
        controller.streams = {0, 2};
        Heard heard;
        SaveSession session(controller, kLines, 5, collect);
        // A folder for each round: both save files 0 to 2, and a name already taken would be an
        // error.
        const fs::path folder = scratch.path() / (collect ? "collected" : "plain");
        fs::create_directories(folder);
        const SaveOutcome outcome = session.saveAll({0, 1, 2}, heard.hooks(folder, AfterFailure::Stop));
        // The collected paths are the final names, ready for the AVCHD step, and in list order.
        // Streams are copied and counted like the rest.
        const std::vector<std::string> expected =
            collect ? std::vector<std::string>{(folder / "0").string(), (folder / "2").string()}
                    : std::vector<std::string>{};
        EXPECT_EQ(outcome.streams, expected);
        EXPECT_EQ(outcome.processed, 3u);
    }
}

TEST(SaveSession, AvchdStepPollsToItsEndAndCancelsOnce)
{
    for (const bool stop : {false, true}) {
        ScriptedController controller;
        std::vector<std::string> progress;
        SaveEvents events;
        events.sleep = [](int) {};
        // Keeps answering true, so a single cancel shows that the session remembers it has
        // cancelled. It still polls on until the controller reports 100 for the output.
        events.stopRequested = [stop] { return stop; };
        events.avchdProgress = [&](uint32_t analysed, uint32_t count, uint32_t output) {
            progress.push_back(std::to_string(analysed) + "/" + std::to_string(count) + "/" + std::to_string(output));
        };
        SaveSession session(controller, kLines, 5, true);
        session.rebuildAvchd("/dest", {"/dest/a.MTS", "/dest/b.MTS"}, events);
        EXPECT_EQ(controller.avchdStreams, (std::vector<std::string>{"/dest/a.MTS", "/dest/b.MTS"}));
        EXPECT_EQ(controller.avchdCancels, stop ? 1 : 0);
        const std::vector<std::string> expected = stop ? std::vector<std::string>{"50/1/0", "100/2/100"}
                                                       : std::vector<std::string>{"50/1/0", "100/2/0", "100/2/100"};
        EXPECT_EQ(progress, expected);
    }
}

TEST(SaveSession, AvchdStepFailuresComeBackAsLkIOException)
{
    for (const bool other : {false, true}) {
        ScriptedController controller;
        controller.avchdErrorCode = other ? 0 : LkError::DiskFull;
        controller.avchdThrowsOther = other;
        SaveEvents events;
        events.sleep = [](int) {};
        SaveSession session(controller, kLines, 5, true);
        try {
            session.rebuildAvchd("/dest", {"/dest/a.MTS"}, events);
            // Reached only if no exception came; without it a rebuild that swallowed the error
            // would pass.
            ADD_FAILURE() << "no error";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), other ? ERR_UNEXPECTED_EXCEPTION : uint32_t{LkError::DiskFull});
            if (other) {
                EXPECT_EQ(error.getErrorLineNo(), 12u);
            }
        }
    }
}

// The real controller on a FAT card: every find saved whole, the big
// deleted file on the background worker.
TEST(SaveSession, SavesEveryFindOfARealRescue)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    // Asks for a 6 MiB file, above the 5 MiB limit given to the session, so that one copy goes to
    // the background.
    const CardManifest card = buildControllerCard({16, 32u << 20}, scratch, 6u << 20);
    const OpenedCard opened = openCardImage(card.image);
    TestController controller(plugins.path());
    controller.setOperatorMode(0);
    controller.useCard(opened.card);
    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    const fs::path folder = scratch.path() / "saved";
    fs::create_directories(folder);
    std::vector<unsigned> indexes;
    for (unsigned i = 0; i < controller.getNumberOfRescueFiles(); ++i) indexes.push_back(i);

    std::set<unsigned> background;
    std::vector<std::string> shas;
    SaveEvents events;
    // Really sleeps, unlike the scripted hooks: the worker is a thread and needs time between
    // polls.
    events.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    events.pathFor = [&](const SaveItem& item) { return (folder / (std::to_string(item.index) + ".bin")).string(); };
    events.copyProgress = [&](const SaveItem& item, uint32_t) { background.insert(item.index); };
    // Hashed as soon as the session reports the file, so it must be whole under its final name by
    // then.
    events.saved = [&](const SaveItem& item) { shas.push_back(fileSha256(item.path)); };
    events.failed = [](const SaveItem& item, const LkIOException& error) {
        ADD_FAILURE() << "file " << item.index << ": error " << error.getErrorCode();
        return AfterFailure::Skip;
    };
    SaveSession session(controller, kLines, 5, false);
    const SaveOutcome outcome = session.saveAll(indexes, events);

    EXPECT_EQ(outcome.processed, indexes.size());
    const std::multiset<std::string> saved(shas.begin(), shas.end());
    // Looks for each expected hash among the saved ones; extra finds are allowed.
    for (const std::string& sha : expectedShas(card, 0)) EXPECT_TRUE(saved.count(sha)) << "not saved: " << sha;
    // Progress is reported for background copies only, so the set holds their indexes. The
    // assertion guards the begin() below, which needs one element.
    ASSERT_EQ(background.size(), 1u) << "the big file goes to the background, nothing else";
    EXPECT_GT(controller.getArchiveFileInfo(*background.begin())->size(), kBackgroundCopyLimit);
    EXPECT_EQ(opened.device->writeCount(), 0u);
}
}  // namespace
