// Loading the file-format plug-ins from a folder, and the flags of the
// plug-in base class.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakeplugin.h"
#include "lkspcommon/lksectorstream.h"
#include "lksprestore/pluginloader.h"
#include "scratchdir.h"
#include "testformat.h"

namespace {
namespace fs = std::filesystem;

// Puts a copy of a built test library into `folder` under `name`.
void install(const fs::path& folder, const std::string& built, const std::string& name, fs::perms mode)
{
    // The mode is set after the copy, so the case under test depends neither on the mode of the
    // built library nor on the umask.
    fs::copy_file(fs::path(LKSP_TEST_PLUGIN_DIR) / built, folder / name, fs::copy_options::overwrite_existing);
    fs::permissions(folder / name, mode);
}

constexpr fs::perms kOwnerWrites =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;  // 0644

std::vector<std::string> namesOf(const std::vector<LoadedPlugin>& plugins)
{
    std::vector<std::string> names;
    for (const LoadedPlugin& plugin : plugins) names.push_back(plugin.fileName);
    return names;
}

std::vector<std::string> namesOf(const std::vector<RefusedPlugin>& refused)
{
    std::vector<std::string> names;
    for (const RefusedPlugin& plugin : refused) names.push_back(plugin.fileName);
    return names;
}
}  // namespace

TEST(PluginLoader, UsesOnlyTheGoodLibrariesInNameOrder)
{
    ScratchDir scratch;
    const fs::path folder = scratch.path();
    // Written in an order unlike the name order.
    install(folder, "testformat.so", "e_good.so", kOwnerWrites);
    install(folder, "noexport.so", "a_noexport.so", kOwnerWrites);
    install(folder, "nullinstance.so", "c_null.so", kOwnerWrites);
    install(folder, "testformat.so", "b_good.so", kOwnerWrites);
    std::ofstream(folder / "d_text.so") << "not a library\n";
    // 0664 here and 0646 below: one extra write bit is enough for a refusal, although the bytes
    // are those of the accepted b_good.so.
    install(folder, "testformat.so", "f_groupwritable.so", kOwnerWrites | fs::perms::group_write);
    install(folder, "testformat.so", "g_otherswritable.so", kOwnerWrites | fs::perms::others_write);
    // The target is the accepted b_good.so, so this entry can only be refused for being a link.
    fs::create_symlink(folder / "b_good.so", folder / "h_link.so");
    install(folder, "testformat.so", "readme.txt", kOwnerWrites);  // not a "*.so": not looked at

    PluginLoader loader;
    EXPECT_EQ(loader.load(folder), 2u);
    EXPECT_EQ(namesOf(loader.plugins()), (std::vector<std::string>{"b_good.so", "e_good.so"}));
    // Two accepted and six refused names account for all eight "*.so" entries; readme.txt must
    // appear in neither list.
    EXPECT_EQ(namesOf(loader.refused()),
              (std::vector<std::string>{"a_noexport.so", "c_null.so", "d_text.so", "f_groupwritable.so",
                                        "g_otherswritable.so", "h_link.so"}));
    // Two copies of one library are two plug-ins, each with its own object.
    ASSERT_EQ(loader.plugins().size(), 2u);
    EXPECT_NE(loader.plugins()[0].instance, loader.plugins()[1].instance);
    // The small file is padded with zeros to a full sector. The copy below has no bounds check, so
    // what makeFile returns must fit in 512 bytes.
    const std::vector<uint8_t> header = TestFormat::makeFile({1, 2, 3}, 0);
    std::vector<uint8_t> sector(512, 0);
    std::copy(header.begin(), header.end(), sector.begin());
    for (const LoadedPlugin& plugin : loader.plugins()) {
        EXPECT_FALSE(plugin.version.empty()) << plugin.fileName;
        EXPECT_EQ(plugin.instance->checkFileHeader(sector.data(), 512), 1);
    }
}

TEST(PluginLoader, RefusesAFolderThatOthersCanWrite)
{
    for (const fs::perms writable : {fs::perms::group_write, fs::perms::others_write}) {
        ScratchDir scratch;
        install(scratch.path(), "testformat.so", "good.so", kOwnerWrites);
        // The folder gets 0755 plus one write bit, so 0775 in the first round and 0757 in the
        // second. The library inside has the accepted mode 0644, so the folder alone is the
        // reason, and the refused list names the folder instead of a file.
        fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec | writable);
        PluginLoader loader;
        EXPECT_EQ(loader.load(scratch.path()), 0u);
        EXPECT_EQ(namesOf(loader.refused()), std::vector<std::string>{scratch.path().string()});
    }
}

TEST(PluginLoader, AMissingFolderGivesNoPluginsAndNoComplaint)
{
    ScratchDir scratch;
    PluginLoader loader;
    EXPECT_EQ(loader.load(scratch.path() / "plugin"), 0u);
    EXPECT_TRUE(loader.refused().empty());
}

TEST(PluginLoader, TheDefaultFolderIsBesideTheProgramNotTheCurrentFolder)
{
    ScratchDir scratch;
    // The current folder belongs to the whole process. It is put back before the check, or later
    // tests would run from this test's scratch folder.
    const fs::path before = fs::current_path();
    fs::current_path(scratch.path());
    const fs::path folder = PluginLoader::defaultFolder();
    fs::current_path(before);
    EXPECT_EQ(folder, fs::read_symlink("/proc/self/exe").parent_path() / "plugin");
}

TEST(PluginBase, SetDriveLetterClearsACancelLeftFromAnEarlierSearch)
{
    FakePlugin plugin;
    EXPECT_EQ(plugin.cancelFlag(), 0);
    EXPECT_EQ(plugin.runningFileEnd(), 0);
    // No file is being finished here, so cancel returns at once; the flag it sets stays 1 until
    // the next setDriveLetter.
    plugin.cancel();
    EXPECT_EQ(plugin.cancelFlag(), 1);
    plugin.setDriveLetter("/dev/sdz");
    EXPECT_EQ(plugin.cancelFlag(), 0);
    EXPECT_EQ(plugin.drive(), "/dev/sdz");
}

// A plug-in reads only the card the host handed it last; before any, a read
// is refused as a card that is not ready.
TEST(PluginBase, ThePluginReadsTheCardHandedToItLast)
{
    FakePlugin plugin;
    try {
        plugin.card();
        ADD_FAILURE() << "a card without one handed over";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::NotReady);
    }
    const auto first = std::make_shared<LkSectorStream>();
    const auto second = std::make_shared<LkSectorStream>();
    plugin.setCard(first);
    EXPECT_EQ(plugin.card(), first);
    plugin.setCard(second);
    plugin.setDriveLetter("/dev/sdz");  // a new search keeps the card
    EXPECT_EQ(plugin.card(), second);
}

TEST(PluginBase, CancelWaitsWhileAFileIsFinishedButNeverLongerThanFiveSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto elapsed = [](Clock::time_point since) { return Clock::now() - since; };
    FakePlugin plugin;

    Clock::time_point start = Clock::now();
    plugin.cancel();
    EXPECT_LT(elapsed(start), std::chrono::milliseconds(50)) << "nothing was running";

    plugin.setRunningFileEnd(1);
    // cancel blocks the calling thread, so another thread has to drop the flag. The clock is read
    // only after this thread was started, and part of its 300 ms may be over by then; hence the
    // lower bound of 250 ms.
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        plugin.setRunningFileEnd(0);
    });
    start = Clock::now();
    plugin.cancel();
    const Clock::duration waited = elapsed(start);
    finisher.join();
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));

    plugin.setRunningFileEnd(1);  // and it stays 1
    start = Clock::now();
    // The finisher is joined and nobody resets the flag, so only the time limit ends this wait.
    // The bounds leave 100 ms below five seconds for timer rounding and three seconds above for a
    // busy machine. The cancel flag must be set even after giving up.
    plugin.cancel();
    EXPECT_GE(elapsed(start), std::chrono::milliseconds(4900));
    EXPECT_LT(elapsed(start), std::chrono::milliseconds(8000));
    EXPECT_EQ(plugin.cancelFlag(), 1);
}
