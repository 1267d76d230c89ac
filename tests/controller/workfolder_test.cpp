// The work folder (which "__Larkspan" is trusted, the private folder made
// in place of one that is not), the scrub of archive files, and the archive
// limit taken from the free space.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "archivelimit.h"
#include "controllerharness.h"
#include "lkspcommon/lkexception.h"
#include "lkspcontroller/workfolder.h"

namespace {
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode;
}

struct PlantedFolder {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
    bool ownedByAnother;  // the folder belongs to another user
};

class WorkFolderPlanted : public ::testing::TestWithParam<PlantedFolder> {};

// Whatever sits at "__Larkspan" and is not a private folder of ours is
// neither used nor changed; a fresh private folder takes its place and is
// gone again once empty.
TEST_P(WorkFolderPlanted, IsNotUsedAndAPrivateFolderTakesItsPlace)
{
    ScratchDir temp;
    const fs::path planted = temp.path() / WorkFolder::kName;
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    GetParam().plant(planted, elsewhere);
    const mode_t before = modeOf(planted);
    const uid_t owner = GetParam().ownedByAnother ? ::geteuid() + 1 : ::geteuid();

    std::string used;
    {
        WorkFolder folder(temp.path(), owner);
        used = folder.folder();
        EXPECT_TRUE(folder.isFallback());
        EXPECT_NE(fs::path(used).parent_path(), planted);
        EXPECT_TRUE(WorkFolder::isPrivateFolder(used, ::geteuid()));
        EXPECT_EQ(fs::path(used).parent_path().parent_path(), temp.path());
    }
    EXPECT_EQ(modeOf(planted), before) << "the planted folder was changed";
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was written through the link";
    EXPECT_FALSE(fs::exists(used)) << "the empty private folder stays behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkFolderPlanted,
                         ::testing::Values(PlantedFolder{"SymlinkToFolder",
                                                         [](const fs::path& f, const fs::path& e) {
                                                             fs::create_directory_symlink(e, f);
                                                         },
                                                         false},
                                           PlantedFolder{"OpenToEveryone",
                                                         [](const fs::path& f, const fs::path&) {
                                                             fs::create_directory(f);
                                                             ::chmod(f.c_str(), 0777);
                                                         },
                                                         false},
                                           PlantedFolder{"GroupReadable",
                                                         [](const fs::path& f, const fs::path&) {
                                                             fs::create_directory(f);
                                                             ::chmod(f.c_str(), 0750);
                                                         },
                                                         false},
                                           PlantedFolder{"AnotherUsersFolder",
                                                         [](const fs::path& f, const fs::path&) {
                                                             fs::create_directory(f);
                                                             ::chmod(f.c_str(), 0700);
                                                         },
                                                         true},
                                           PlantedFolder{"PlainFile",
                                                         [](const fs::path& f, const fs::path&) {
                                                             writeWholeFile(f.string(), {1, 2, 3});
                                                         },
                                                         false}),
                         [](const ::testing::TestParamInfo<PlantedFolder>& info) { return info.param.what; });

TEST(WorkFolder, MakesAndThenKeepsItsOwnPrivateFolder)
{
    ScratchDir temp;
    const fs::path expected = temp.path() / WorkFolder::kName;
    const mode_t oldMask = ::umask(0);  // a careless umask must not open the folder
    {
        WorkFolder first(temp.path(), ::geteuid());
        EXPECT_EQ(first.folder(), expected.string() + "/");
        EXPECT_FALSE(first.isFallback());
    }
    ::umask(oldMask);
    EXPECT_EQ(modeOf(expected) & 07777, 0700u);
    WorkFolder second(temp.path(), ::geteuid());
    EXPECT_EQ(second.folder(), expected.string() + "/");
    EXPECT_TRUE(fs::exists(expected)) << "the folder itself stays";
}

// The scrub writes the pattern over the archive's own blocks before the name
// goes: a second name of the same file sees the pattern, not the found data.
TEST(WorkFolder, ScrubOverwritesArchivesBeforeDeletingThemAndNeverFollowsLinks)
{
    ScratchDir temp;
    WorkFolder folder(temp.path(), ::geteuid());
    const std::string dir = folder.path();
    const std::vector<uint8_t> found(50000, 0xAB);
    writeWholeFile(dir + "FAT0001.BIN", found);
    ASSERT_EQ(::link((dir + "FAT0001.BIN").c_str(), (temp.path() / "second-name").c_str()), 0);
    writeWholeFile(dir + "AVCHD0001.BIN", {});
    const fs::path outside = temp.path() / "outside.txt";
    writeWholeFile(outside.string(), found);
    fs::create_symlink(outside, dir + "FILE0001.BIN");

    folder.scrub({"FAT0001.BIN", "FILE0001.BIN", "AVCHD0001.BIN", "MISSING.BIN"});

    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(readWholeFile(outside.string()), found) << "the scrub followed a link";
    const std::vector<uint8_t> scrubbed = readWholeFile((temp.path() / "second-name").string());
    ASSERT_EQ(scrubbed.size(), found.size());
    EXPECT_NE(scrubbed, found);
    // One random block, repeated.
    for (size_t i = WorkFolder::kScrubBlock; i < scrubbed.size(); ++i)
        ASSERT_EQ(scrubbed[i], scrubbed[i - WorkFolder::kScrubBlock]) << "at byte " << i;
    EXPECT_GT(std::set<uint8_t>(scrubbed.begin(), scrubbed.end()).size(), 200u) << "the pattern is not random";
}

// Each work folder has a run folder of its own: a scrub touches only its
// own archives, however many runs share the temporary folder.
TEST(WorkFolder, RunsSideBySideScrubOnlyTheirOwnArchives)
{
    ScratchDir temp;
    WorkFolder first(temp.path(), ::geteuid());
    WorkFolder second(temp.path(), ::geteuid());
    EXPECT_NE(first.runFolder(), second.runFolder());
    EXPECT_TRUE(WorkFolder::isPrivateFolder(first.runFolder(), ::geteuid()));
    const std::vector<uint8_t> found(20000, 0x5A);
    writeWholeFile(first.path() + "FAT0001.BIN", found);
    writeWholeFile(second.path() + "FAT0001.BIN", found);

    second.scrub({"FAT0001.BIN"});
    EXPECT_EQ(readWholeFile(first.runFolder() + "FAT0001.BIN"), found);
    EXPECT_FALSE(fs::exists(second.runFolder() + "FAT0001.BIN"));
    // A third run finds the first alive (its lock is held) and leaves it.
    {
        WorkFolder third(temp.path(), ::geteuid());
    }
    EXPECT_EQ(readWholeFile(first.runFolder() + "FAT0001.BIN"), found);
}

// A run that died left card data behind: the next run scrubs it (found
// data overwritten before the name goes) and removes its folder.
TEST(WorkFolder, ScrubsWhatADeadRunLeft)
{
    ScratchDir temp;
    const fs::path dead = temp.path() / WorkFolder::kName / "run.deadbeef00";
    {
        WorkFolder made(temp.path(), ::geteuid());  // makes "__Larkspan"
    }
    fs::create_directory(dead);
    ::chmod(dead.c_str(), 0700);
    const std::vector<uint8_t> found(30000, 0xC3);
    writeWholeFile((dead / "FILE0001.BIN").string(), found);
    writeWholeFile((dead / "QV_preview.jpg").string(), found);
    ASSERT_EQ(::link((dead / "FILE0001.BIN").c_str(), (temp.path() / "second-name").c_str()), 0);

    WorkFolder next(temp.path(), ::geteuid());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_NE(readWholeFile((temp.path() / "second-name").string()), found) << "the dead run's data was not scrubbed";
}

// The owner of the temporary folder swaps "__Larkspan" for a link to a
// folder of theirs (which could lead anywhere) after the checks: the scrub
// still works in the run folder it opened and touches nothing behind the link.
TEST(WorkFolder, ScrubWorksThroughTheFolderItOpenedNotItsName)
{
    ScratchDir temp;
    WorkFolder folder(temp.path(), ::geteuid());
    const std::vector<uint8_t> found(20000, 0x11);
    writeWholeFile(folder.path() + "FAT0001.BIN", found);
    const std::string runName = fs::path(folder.runFolder()).parent_path().filename().string();

    const fs::path moved = temp.path() / "moved";
    fs::rename(temp.path() / WorkFolder::kName, moved);
    const fs::path decoy = temp.path() / "decoy";
    fs::create_directories(decoy / runName);
    writeWholeFile((decoy / runName / "FAT0001.BIN").string(), found);
    fs::create_directory_symlink(decoy, temp.path() / WorkFolder::kName);

    folder.scrub({"FAT0001.BIN"});
    EXPECT_EQ(readWholeFile((decoy / runName / "FAT0001.BIN").string()), found) << "the scrub followed the new name";
    EXPECT_FALSE(fs::exists(moved / runName / "FAT0001.BIN")) << "its own archive was left";
}

TEST(ArchiveLimit, FollowsTheFreeSpaceOfTheWorkFolder)
{
    constexpr uint64_t kMiB = 1 << 20;
    const struct {
        uint64_t freeBytes;
        int operatorMode;
        uint32_t limit;
    } cases[] = {
        {50 * kMiB - 1, 0, 0},
        {50 * kMiB, 0, 12 * kMiB + kMiB / 2 + 2},
        {100 * kMiB, 0, 25 * kMiB + 3},
        {2048 * kMiB - 4, 0, 512 * kMiB + 2},  // just below the cap the formula passes it by 2
        {2048 * kMiB, 0, 512 * kMiB},
        {uint64_t{1} << 40, 0, 512 * kMiB},
        {2048 * kMiB, 1, 0},
        {100 * kMiB, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(computeArchiveLimit(c.freeBytes, c.operatorMode), c.limit)
            << "free " << c.freeBytes << " operator " << c.operatorMode;
}
}  // namespace
