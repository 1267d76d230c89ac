// Saved files and folders go to the user who started the program: who that
// is, and what a hand-over changes (and what it leaves alone).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "lkspcommon/savedfileowner.h"
#include "scratchdir.h"

namespace fs = std::filesystem;

namespace {
// The root test passes these two ids as text in SUDO_UID and SUDO_GID, so a change here must be
// made there too.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;

// Uses lstat, so a link is described itself and not its target. A failure is recorded but does not
// stop the test; the caller then gets a zeroed record.
struct stat statOf(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The mode of a new file depends on the umask of the process, so chmod sets the exact starting
// mode. A failed ASSERT leaves this helper only, not the calling test.
void writeFile(const fs::path& path, mode_t mode)
{
    std::ofstream(path) << "saved";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Stands in for getenv with a fixed set of values: null for a name that is not set, which differs
// from an empty value. The map is moved into the closure, so the pointers it hands out stay valid
// while that closure lives.
SavedFileOwner::Environment environmentOf(std::map<std::string, std::string> values)
{
    return [values = std::move(values)](const char* name) -> const char* {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
}

TEST(SavedFileOwner, TheUserComesFromPkexecOrSudoElseFromTheDestination)
{
    ScratchDir dir;
    const struct stat folder = statOf(dir.path());
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"sudo", {{"SUDO_UID", "1234"}, {"SUDO_GID", "2345"}}, 1234, 2345},
        {"pkexec before sudo; root's group from the user database", {{"PKEXEC_UID", "0"}, {"SUDO_UID", "1234"}}, 0, 0},
        {"a number with rubbish is no user", {{"SUDO_UID", "12x"}, {"SUDO_GID", "1"}}, folder.st_uid, folder.st_gid},
        {"a negative number is no user", {{"SUDO_UID", "-1"}}, folder.st_uid, folder.st_gid},
        {"the id of no user is no user", {{"PKEXEC_UID", "4294967295"}}, folder.st_uid, folder.st_gid},
        {"an empty value is no user", {{"PKEXEC_UID", ""}}, folder.st_uid, folder.st_gid},
        {"nothing set: the destination's owner", {}, folder.st_uid, folder.st_gid},
    };
    // The destination "new/deeper" does not exist yet, so its owner has to be taken from the
    // scratch folder above it. In the "12x" case the group falls back along with the user: a valid
    // SUDO_GID of 1 is not combined with the folder's user.
    for (const Case& c : cases) {
        const SavedFileOwner owner =
            SavedFileOwner::forDestination(dir.path() / "new" / "deeper", environmentOf(c.environment), 022, true);
        // Stops the test before the optional is dereferenced below.
        ASSERT_TRUE(owner.owner().has_value()) << c.what;
        EXPECT_EQ(owner.owner()->uid, c.uid) << c.what;
        EXPECT_EQ(owner.owner()->gid, c.gid) << c.what;
    }
}

TEST(SavedFileOwner, ModesAreThoseOfANewFileUnderTheUmask)
{
    // The umask's bits are taken from 0666 for files and 0777 for folders: 027 gives 0640 and
    // 0750.
    const struct {
        mode_t umask, file, folder;
    } cases[] = {{022, 0644, 0755}, {027, 0640, 0750}, {077, 0600, 0700}, {002, 0664, 0775}};
    for (const auto& c : cases) {
        // No owner is given, since the modes follow from the umask alone.
        const SavedFileOwner owner(std::nullopt, c.umask, false);
        EXPECT_EQ(owner.fileMode(), c.file);
        EXPECT_EQ(owner.folderMode(), c.folder);
    }
    // The umask belongs to the whole process, so the previous one is put back; otherwise files
    // made by later tests would get other modes.
    const mode_t previous = ::umask(027);
    EXPECT_EQ(processUmask(), 027u);
    ::umask(previous);
}

// Run as root for another user: the whole saved tree becomes the user's, with
// the user's modes; a link placed in it (the destination may be writable by
// the user) changes nothing outside, and a special file stays as it is.
TEST(SavedFileOwner, RootHandsTheSavedTreeToTheUser)
{
    // Giving a file to another user takes root's rights on Linux, so the test is skipped without
    // them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    ScratchDir dir;
    const fs::path saved = dir.path() / "0001";
    ASSERT_TRUE(fs::create_directories(saved / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM"));
    // The folders start at 0700 and the files at 0600, so the modes expected later cannot be there
    // by chance.
    ASSERT_EQ(::chmod(saved.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((saved / "PRIVATE").c_str(), 0700), 0);
    writeFile(saved / "IMG_0001.JPG", 0600);
    writeFile(saved / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM" / "00000.MTS", 0600);
    const fs::path outside = dir.path() / "outside.txt";
    writeFile(outside, 0600);
    fs::create_symlink(outside, saved / "link.txt");
    // This link leads to the folder that holds the tree itself. Following it would hand over the
    // scratch folder and the outside file, and would come back to the tree again.
    fs::create_directory_symlink(dir.path(), saved / "linked-folder");
    ASSERT_EQ(::mkfifo((saved / "pipe").c_str(), 0600), 0);

    const SavedFileOwner owner = SavedFileOwner::forDestination(
        dir.path(), environmentOf({{"SUDO_UID", "54321"}, {"SUDO_GID", "54322"}}), 022, true);
    EXPECT_TRUE(owner.handOverTree(saved));

    // The deepest folder is checked as well, which shows that the walk goes all the way down. The
    // mask 07777 also catches stray set-id or sticky bits.
    for (const fs::path& path : {saved, saved / "PRIVATE", saved / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM"}) {
        const struct stat status = statOf(path);
        EXPECT_EQ(status.st_uid, kUser) << path;
        EXPECT_EQ(status.st_gid, kGroup) << path;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << path;
    }
    for (const fs::path& path :
         {saved / "IMG_0001.JPG", saved / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM" / "00000.MTS"}) {
        const struct stat status = statOf(path);
        EXPECT_EQ(status.st_uid, kUser) << path;
        EXPECT_EQ(status.st_gid, kGroup) << path;
        EXPECT_EQ(status.st_mode & 07777, 0644u) << path;
    }
    // The outside file must keep both owner and mode: a chmod through the link would change it
    // just as a chown would.
    const struct stat target = statOf(outside);
    EXPECT_EQ(target.st_uid, 0u) << "a link's target is never handed over";
    EXPECT_EQ(target.st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(dir.path()).st_uid, 0u) << "nor a linked folder";
    const struct stat pipe = statOf(saved / "pipe");
    EXPECT_EQ(pipe.st_uid, 0u);
    EXPECT_EQ(pipe.st_mode & 07777, 0600u);

    // One path at a time: the same rules; a link is left alone.
    writeFile(saved / "late.JPG", 0600);
    EXPECT_TRUE(owner.handOver(saved / "late.JPG"));
    EXPECT_EQ(statOf(saved / "late.JPG").st_uid, kUser);
    EXPECT_EQ(statOf(saved / "late.JPG").st_mode & 07777, 0644u);
    // Leaving a link alone counts as success, while a path that does not exist gives false.
    EXPECT_TRUE(owner.handOver(saved / "link.txt"));
    EXPECT_EQ(statOf(outside).st_uid, 0u);
    EXPECT_FALSE(owner.handOver(saved / "missing.JPG"));
}

// Without root nothing changes owner, but the modes are still the user's.
TEST(SavedFileOwner, WithoutRootOnlyTheModesChange)
{
    ScratchDir dir;
    writeFile(dir.path() / "a.jpg", 0600);
    const struct stat before = statOf(dir.path() / "a.jpg");
    // A user is known, but the last argument withholds the right to change owners, so the result
    // is the same even if the tests run as root.
    const SavedFileOwner owner(FileOwner{kUser, kGroup}, 022, false);
    EXPECT_TRUE(owner.handOver(dir.path() / "a.jpg"));
    const struct stat after = statOf(dir.path() / "a.jpg");
    // Compared with the owner found before, since the user running the tests is not known in
    // advance.
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
}

}  // namespace
