// lksp restore as a user runs it: the finds of the FAT and exFAT analysis
// restored from the card, one by number or all into a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "exfatfixture.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;

std::string lksp() { return (binDir() / "lksp").string(); }

// A file that cannot be opened yields an empty vector, just as an empty file does, so a missing
// file shows up as a content mismatch in the callers.
std::vector<uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs lksp restore --restore-all into `folder`; the bytes of every file it
// wrote. Every line must report success.
std::vector<std::vector<uint8_t>> restoreAll(const std::string& image, const fs::path& folder)
{
    const CommandResult result = runCommand({lksp(), "restore", image, "--restore-all", folder.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    size_t lines = 0;
    // A line counts only if it ends in a tab and "ok". Output of "a\tok\nb\tx\n" gives 1 here
    // against 2 newlines, so one failed file fails the check below.
    for (size_t at = 0; (at = result.output.find("\tok\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(std::count(result.output.begin(), result.output.end(), '\n')));
    std::vector<std::vector<uint8_t>> restored;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) restored.push_back(readFile(entry.path()));
    // One file per reported line: two finds written under the same name would leave fewer files
    // than lines. The folder must start out absent or empty, since older files would be counted
    // too. No finds at all passes as 0 and 0, so callers must still look for the contents they
    // expect.
    EXPECT_EQ(restored.size(), lines);
    return restored;
}

// Matches by content alone, so the tests do not depend on the names lksp gives restored files.
bool holds(const std::vector<std::vector<uint8_t>>& restored, const std::vector<uint8_t>& content)
{
    return std::find(restored.begin(), restored.end(), content) != restored.end();
}
}  // namespace

TEST(LkspRestore, RestoresEveryFindOfAFatCardToItsExactBytes)
{
    if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat and mtools are needed";
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 16;
    // 3001 is not a multiple of 512, so a restore that rounded up to whole sectors would fail the
    // exact comparison. GONE.JPG is deleted last, which puts a deleted file among the finds.
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
        .writeFile("ODD.TXT", 3001)
        .writeFile("DCIM/100TEST/GONE.JPG", 20000)
        .deleteFile("DCIM/100TEST/GONE.JPG");
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));

    const std::vector<std::vector<uint8_t>> restored = restoreAll(card.image, scratch.path() / "all");
    for (const CardFile& file : card.files) {
        // A deleted file is demanded only if the manifest marks it intact. Empty files are not
        // required to come back.
        if (file.intact && file.size > 0) {
            EXPECT_TRUE(holds(restored, file.content())) << file.path;
        }
    }

    const std::string one = scratch.file("one");
    EXPECT_EQ(runCommand({lksp(), "restore", card.image, "0", one}).status, 0);
    EXPECT_TRUE(holds(restored, readFile(one)));
    std::string errors;
    // A number beyond the finds must fail without leaving an output file behind.
    EXPECT_EQ(runCommand({lksp(), "restore", card.image, "99", scratch.file("none")}, &errors).status, 87);
    EXPECT_FALSE(fs::exists(scratch.file("none")));
}

TEST(LkspRestore, RestoresEveryLiveFileOfAnExfatCard)
{
    ScratchDir scratch;
    const ExfatFixture card = loadExfatFixture("exfat-default", scratch);
    const std::vector<std::vector<uint8_t>> restored = restoreAll(card.image, scratch.path() / "all");
    for (const ExfatFixtureFile& file : card.files) {
        // Deleted files need not match here, but restoreAll still requires success for every line
        // printed.
        if (!file.deleted && file.size > 0) {
            EXPECT_TRUE(holds(restored, file.content())) << file.path;
        }
    }
}

// A file already where lksp would write is refused with code 80 and left as
// it was (lksp restore OUT, a name in the --restore-all folder, the archive
// of lksp fatscan --archive); a card name with control characters is
// neither printed nor used raw.
TEST(LkspRestore, RefusesExistingFilesAndCleansCardNames)
{
    if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat and mtools are needed";
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 16;
    spec.writeFile("BELL.TXT", 3000).writeFile("PLAIN.TXT", 2000);
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    {
        // The 8.3 name becomes "B<ESC>LL.TXT" on the card.
        std::fstream image(card.image, std::ios::binary | std::ios::in | std::ios::out);
        // The entry starts with the name, so offset 0 is 'B' and offset 1 the 'E' replaced here.
        // Opening with both in and out keeps the rest of the image, where out alone would truncate
        // it. The enclosing block closes the stream, so the byte is written before lksp reads the
        // card.
        image.seekp(static_cast<std::streamoff>(card.file("BELL.TXT").entryOffset + 1));
        image.put('\x1b');
    }
    const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
    // Replaces whatever is at the path with the four bytes of `mine`. The temporary stream closes
    // at the end of its statement, so the next command sees the finished file.
    const auto plant = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(mine.data()), 4);
    };
    std::string errors;

    const fs::path out = scratch.path() / "one.bin";
    plant(out);
    EXPECT_EQ(runCommand({lksp(), "restore", card.image, "0", out.string()}, &errors).status, 80) << errors;
    EXPECT_EQ(readFile(out), mine);

    const fs::path all = scratch.path() / "all";
    const CommandResult first = runCommand({lksp(), "restore", card.image, "--restore-all", all.string()}, &errors);
    EXPECT_EQ(first.status, 0) << errors;
    EXPECT_EQ(first.output.find('\x1b'), std::string::npos) << "a control character was printed";
    for (const fs::directory_entry& entry : fs::directory_iterator(all))
        EXPECT_EQ(entry.path().filename().string().find('\x1b'), std::string::npos) << "a control character was used";
    // Directory order is unspecified, but any entry will do: the second run restores the same card
    // and meets the same names.
    const fs::path taken = fs::directory_iterator(all)->path();
    plant(taken);
    const CommandResult second = runCommand({lksp(), "restore", card.image, "--restore-all", all.string()}, &errors);
    // With --restore-all the refusal appears as "error 80" in the output while the run exits with
    // 1; the single restore above exits with 80 itself.
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.output.find("error 80"), std::string::npos) << second.output;
    EXPECT_EQ(readFile(taken), mine);

    const fs::path archive = scratch.path() / "archive" / "FAT0001.BIN";
    plant(archive);
    EXPECT_EQ(
        runCommand({lksp(), "fatscan", card.image, "--archive", archive.parent_path().string(), "1000000"}, &errors)
            .status,
        80)
        << errors;
    EXPECT_EQ(readFile(archive), mine);
}
