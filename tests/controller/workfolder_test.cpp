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
#include "lkexception.h"
#include "workfolder.h"

namespace {
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path)
{
    struct stat info{};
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
        used = folder.path();
        EXPECT_TRUE(folder.isFallback());
        EXPECT_NE(fs::path(used).parent_path(), planted);
        EXPECT_TRUE(WorkFolder::isPrivateFolder(used, ::geteuid()));
        EXPECT_EQ(fs::path(used).parent_path().parent_path(), temp.path());
    }
    EXPECT_EQ(modeOf(planted), before) << "the planted folder was changed";
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was written through the link";
    EXPECT_FALSE(fs::exists(used)) << "the empty private folder stays behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkFolderPlanted,
    ::testing::Values(
        PlantedFolder{"SymlinkToFolder", [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); },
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
        PlantedFolder{"PlainFile", [](const fs::path& f, const fs::path&) { writeWholeFile(f.string(), {1, 2, 3}); },
                      false}),
    [](const ::testing::TestParamInfo<PlantedFolder>& info) { return info.param.what; });

TEST(WorkFolder, MakesAndThenKeepsItsOwnPrivateFolder)
{
    ScratchDir temp;
    const fs::path expected = temp.path() / WorkFolder::kName;
    const mode_t oldMask = ::umask(0);  // a careless umask must not open the folder
    {
        WorkFolder first(temp.path(), ::geteuid());
        EXPECT_EQ(first.path(), expected.string() + "/");
        EXPECT_FALSE(first.isFallback());
    }
    ::umask(oldMask);
    EXPECT_EQ(modeOf(expected) & 07777, 0700u);
    WorkFolder second(temp.path(), ::geteuid());
    EXPECT_EQ(second.path(), expected.string() + "/");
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
