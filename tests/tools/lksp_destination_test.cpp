// lksp rescue and its destination, as a user (or a second user) could meet
// it: a FUSE mount of the card itself and a FUSE client of network storage
// as the output folder, the output folder swapped for a link while the run
// saves, a run killed in the middle of a copy, and two runs into one new
// folder. The card image is checked to be untouched in every run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediafiles.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"
#include "testcard.h"
#include "watchedrun.h"

namespace {
namespace fs = std::filesystem;

std::string lksp() { return (binDir() / "lksp").string(); }

std::string sha256OfFile(const fs::path& path) { return sha256Hex(readWholeFile(path.string())); }

// Runs lksp rescue CARD OUT --no-avchd with TMPDIR `temp`, watched as it goes.
WatchedRun runWatched(const std::string& card, const fs::path& out, const fs::path& temp,
                      const std::function<void(const WatchedRun& soFar, pid_t pid)>& watch)
{
    return ::runWatched(lksp(), {"rescue", card, out.string(), "--no-avchd"}, temp, {}, watch);
}

// The "output" fields of the record lines.
std::set<std::string> listedOutputs(const std::string& records)
{
    std::set<std::string> outputs;
    std::istringstream lines(records);
    const std::string tag = "\"output\":\"";
    for (std::string line; std::getline(lines, line);)
        if (const size_t at = line.find(tag); at != std::string::npos)
            outputs.insert(line.substr(at + tag.size(), line.find('"', at + tag.size()) - at - tag.size()));
    return outputs;
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// Six live movies of a little over 6 MiB each on a 64 MiB FAT32 card: each
// is saved by the background copy, with its progress on standard error.
constexpr size_t kMovies = 6;

CardManifest longMoviesCard(const std::string& image)
{
    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = 64u << 20;
    for (size_t file = 0; file < kMovies; ++file)
        spec.writeFile("DCIM/100TEST/MOV_" + std::to_string(1000 + file) + ".MP4", (6u << 20) + 4096u * file);
    return buildTestCard(spec, image);
}

std::set<std::string> cardSha256s(const CardManifest& card)
{
    std::set<std::string> sums;
    for (const CardFile& file : card.files) sums.insert(file.sha256);
    return sums;
}

// A FUSE file system served by fusefat from an image, mounted while it
// lives; `options` are fusefat's (-o).
class FusefatMount {
public:
    FusefatMount(const std::string& image, const fs::path& where, const std::string& options) : where_(where)
    {
        if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !haveTool("fusefat") || !haveTool("fusermount")) return;
        fs::create_directories(where);
        std::string ignored;
        mounted_ = runCommand({"fusefat", "-o", options, image, where.string()}, &ignored).status == 0;
    }
    ~FusefatMount()
    {
        std::string ignored;
        if (mounted_) runCommand({"fusermount", "-u", where_.string()}, &ignored);
    }
    FusefatMount(const FusefatMount&) = delete;
    FusefatMount& operator=(const FusefatMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

class LkspDestination : public ::testing::Test {
protected:
    ScratchDir scratch_;
};

// A folder inside a FUSE mount of the card itself (fusefat over the card
// image; read-only, since fusefat writes to a FAT16 volume it mounts
// writable) is refused before the card is read and nothing is made there; so is a folder inside a FUSE client of
// network storage (a FUSE file system mounted with the type and source such a client reports).
TEST_F(LkspDestination, FuseMountsOfTheCardOrOfNetworkStorageAreRefused)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 40000);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    CardSpec otherSpec;
    otherSpec.fatType = 16;
    otherSpec.sizeBytes = 16u << 20;
    const CardManifest other = buildTestCard(otherSpec, scratch_.file("other.img"));

    const fs::path cardMount = scratch_.path() / "card-mount";
    const fs::path netMount = scratch_.path() / "net-mount";
    const std::string before = sha256OfFile(card.image);
    {
        const FusefatMount onCard(card.image, cardMount, "ro");
        if (!onCard.mounted()) GTEST_SKIP() << "needs root, /dev/fuse and fusefat";
        const FusefatMount network(other.image, netMount, "rw+,subtype=curlftpfs,fsname=ftp://files.example/");
        ASSERT_TRUE(network.mounted());
        const struct {
            const char* name;
            fs::path out;
            const char* said;
        } cases[] = {
            {"TheCardThroughFuse", cardMount / "saved", "lies on the card being rescued"},
            {"NetworkStorageThroughFuse", netMount / "saved", "lies on a network file system"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string errors;
            const CommandResult result = runCommand({"env", "TMPDIR=" + scratch_.path().string(), lksp(), "rescue",
                                                     card.image, c.out.string(), "--no-avchd"},
                                                    &errors);
            EXPECT_EQ(result.status, 87) << errors;
            EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
            EXPECT_EQ(errors.find("estimate: "), std::string::npos) << "the card was read first: " << errors;
            EXPECT_FALSE(fs::exists(c.out));
        }
    }
    EXPECT_EQ(sha256OfFile(card.image), before) << "the card was written to";
}

// The output folder swapped for a link to another folder once the saving
// has begun: every file and the manifest still go into the folder the run
// took (now under its new name), none into the link's target.
TEST_F(LkspDestination, AnOutputFolderSwappedForALinkMidSaveChangesNothing)
{
    const CardManifest card = longMoviesCard(scratch_.file("card.img"));
    const std::string before = sha256OfFile(card.image);
    const fs::path out = scratch_.path() / "out";
    const fs::path moved = scratch_.path() / "out.moved";
    const fs::path target = scratch_.path() / "target";
    fs::create_directories(target);
    bool swapped = false;
    const WatchedRun run = runWatched(card.image, out, scratch_.path() / "tmp", [&](const WatchedRun& soFar, pid_t) {
        if (swapped || soFar.errors.find("\nsave ") == std::string::npos) return;
        fs::rename(out, moved);
        fs::create_directory_symlink(target, out);
        swapped = true;
    });
    ASSERT_TRUE(swapped) << run.errors;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.errors;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.errors;
    EXPECT_EQ(namesIn(target), std::set<std::string>{}) << "written through the link";
    std::set<std::string> expected = listedOutputs(run.records);
    EXPECT_EQ(expected.size(), kMovies);
    expected.insert("manifest.txt");
    EXPECT_EQ(namesIn(moved), expected) << run.errors;
    const std::set<std::string> sources = cardSha256s(card);
    for (const std::string& name : listedOutputs(run.records))
        EXPECT_TRUE(sources.count(sha256OfFile(moved / name))) << name << " is not whole";
    EXPECT_EQ(sha256OfFile(card.image), before) << "the card was written to";
}

// A run killed (SIGKILL) in the middle of a copy (once a file of the
// folder holds part of a movie) leaves no file cut short under a found
// file's name: what stands under such a name is whole.
TEST_F(LkspDestination, ARunKilledMidCopyLeavesNoCutFileUnderAFoundName)
{
    const CardManifest card = longMoviesCard(scratch_.file("card.img"));
    const std::string before = sha256OfFile(card.image);
    const fs::path out = scratch_.path() / "out";
    bool killed = false;
    const WatchedRun run =
        runWatched(card.image, out, scratch_.path() / "tmp", [&](const WatchedRun& soFar, pid_t pid) {
            // Killed as soon as a background copy has written part of its
            // file (every file is over 6 MiB).
            if (killed || soFar.errors.find("\nsave ") == std::string::npos) return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            const auto copyInProgress = [&] {
                std::error_code error;
                for (const fs::directory_entry& entry : fs::directory_iterator(out, error)) {
                    const uintmax_t size = entry.file_size(error);
                    if (!error && size > 0 && size < (6u << 20)) return true;
                }
                return false;
            };
            while (!copyInProgress())
                if (std::chrono::steady_clock::now() > deadline) return;
            ::kill(pid, SIGKILL);
            killed = true;
        });
    ASSERT_TRUE(killed) << run.errors;
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.errors;
    const std::set<std::string> listed = listedOutputs(run.records);
    const std::set<std::string> sources = cardSha256s(card);
    size_t whole = 0;
    for (const std::string& name : namesIn(out)) {
        if (!listed.count(name)) continue;
        EXPECT_TRUE(sources.count(sha256OfFile(out / name))) << name << " is cut short under its own name";
        ++whole;
    }
    EXPECT_LT(whole, listed.size()) << "the run was not stopped before its end";
    EXPECT_EQ(sha256OfFile(card.image), before) << "the card was written to";
}

// Two runs into one output folder (new, or empty): the second, started while
// the first holds the folder, refuses it before it reads the card or saves
// anything; the first saves every file and its manifest.
TEST_F(LkspDestination, TwoRunsIntoOneFolderTheSecondRefusesBeforeSaving)
{
    const CardManifest card = longMoviesCard(scratch_.file("card.img"));
    const std::string before = sha256OfFile(card.image);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing empty folder" : "a new folder");
        const fs::path out = scratch_.path() / (existing ? "existing" : "new");
        if (existing) fs::create_directories(out);
        CommandResult second;
        std::string secondErrors;
        bool started = false;
        const WatchedRun first =
            runWatched(card.image, out, scratch_.path() / "tmp-first", [&](const WatchedRun& soFar, pid_t) {
                if (started || soFar.errors.find("estimate: ") == std::string::npos) return;
                started = true;
                fs::create_directories(scratch_.path() / "tmp-second");
                second = runCommand({"env", "TMPDIR=" + (scratch_.path() / "tmp-second").string(), lksp(), "rescue",
                                     card.image, out.string(), "--no-avchd"},
                                    &secondErrors);
            });
        ASSERT_TRUE(started) << first.errors;
        EXPECT_EQ(second.status, 170) << secondErrors;
        EXPECT_NE(secondErrors.find("in use by another run"), std::string::npos) << secondErrors;
        EXPECT_EQ(secondErrors.find("estimate: "), std::string::npos) << secondErrors;
        EXPECT_TRUE(second.output.empty()) << second.output;
        ASSERT_TRUE(WIFEXITED(first.status)) << first.errors;
        EXPECT_EQ(WEXITSTATUS(first.status), 0) << first.errors;
        std::set<std::string> expected = listedOutputs(first.records);
        EXPECT_EQ(expected.size(), kMovies);
        expected.insert("manifest.txt");
        EXPECT_EQ(namesIn(out), expected);
    }
    EXPECT_EQ(sha256OfFile(card.image), before) << "the card was written to";
}
}  // namespace
