// lksp rescue on a card whose reads fail, as a user runs it: a preloaded
// library (failingreads.cpp) makes reads of the card image fail with EIO. A
// card that gives nothing, from the start or past a point, ends the run with
// error 30 and exit status 30 after a bounded number of reads, the files
// listed before saved; a bad sector in every MiB costs a few reads each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runcommand.h"
#include "scratchdir.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;

struct FaultyRun {
    int status = -1;
    std::string errors;
    size_t listed = 0;    // JSON record lines
    uint64_t reads = 0;   // reads of the card image, failed ones included
    uint64_t failed = 0;  // of those, the reads that failed
    std::string manifest;
};

class LkspFailingCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        CardSpec spec;
        spec.fatType = 16;
        spec.sizeBytes = 64u << 20;
        for (int file = 0; file < 6; ++file)
            spec.writeFile("DCIM/100TEST/IMG_000" + std::to_string(file) + ".JPG", 200000 + 1000u * file);
        spec.deleteFile("DCIM/100TEST/IMG_0002.JPG");
        card_ = buildTestCard(spec, scratch_.file("card.img"));
    }

    // lksp rescue of the card with the faults given as LKSP_FAIL_* settings.
    FaultyRun rescue(const std::string& name, const std::vector<std::string>& faults)
    {
        const fs::path out = scratch_.path() / name;
        const fs::path temp = scratch_.path() / ("tmp-" + name);
        fs::create_directories(temp);
        const std::string countFile = scratch_.file(name + ".reads");
        std::vector<std::string> argv = {"env", "TMPDIR=" + temp.string(), "LD_PRELOAD=" LKSP_FAILING_READS_LIBRARY,
                                         "LKSP_FAIL_IMAGE=" + card_.image, "LKSP_FAIL_COUNT_FILE=" + countFile};
        argv.insert(argv.end(), faults.begin(), faults.end());
        argv.insert(argv.end(), {(binDir() / "lksp").string(), "rescue", card_.image, out.string(), "--no-avchd"});
        FaultyRun run;
        const CommandResult result = runCommand(argv, &run.errors);
        run.status = result.status;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.front() == '{') ++run.listed;
        std::ifstream(countFile) >> run.reads >> run.failed;
        std::ifstream manifest(out / "manifest.txt");
        run.manifest.assign(std::istreambuf_iterator<char>(manifest), {});
        return run;
    }

    ScratchDir scratch_;
    CardManifest card_;
};

TEST_F(LkspFailingCard, CardThatGivesNothingEndsTheRunWithErrorThirtyAfterSavingWhatWasListed)
{
    const FaultyRun clean = rescue("clean", {});
    ASSERT_EQ(clean.status, 0) << clean.errors;
    ASSERT_GT(clean.listed, 0u);
    struct Case {
        const char* what;
        std::string fault;
        bool listsFiles;  // the files at the card's start are listed and saved first
    };
    const Case cases[] = {
        {"every read fails", "LKSP_FAIL_AFTER=0", false},
        // mtools puts the files first; the card gives nothing past 24 MiB.
        {"nothing past 24 MiB", "LKSP_FAIL_FROM=" + std::to_string((24u << 20) / 512), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FaultyRun failing = rescue(c.listsFiles ? "past-24" : "dead", {c.fault});
        EXPECT_EQ(failing.status, 30) << failing.errors;
        EXPECT_NE(failing.errors.find("error 30: The card gives no data any more"), std::string::npos)
            << failing.errors;
        EXPECT_LE(failing.reads, clean.reads + 4096 + 512);
        std::printf("%s: status %d, %zu listed, %llu reads of the card (clean card: %llu)\n", c.what, failing.status,
                    failing.listed, static_cast<unsigned long long>(failing.reads),
                    static_cast<unsigned long long>(clean.reads));
        if (c.listsFiles) {
            EXPECT_GT(failing.listed, 0u);
            for (const CardFile& file : card_.files) {
                if (!file.deleted) {
                    EXPECT_NE(failing.manifest.find(file.sha256), std::string::npos) << file.path;
                }
            }
        }
    }
}

// A card that shrinks during the run (its image cut, by the preloaded
// library, at the first read of file data, once the analysis has read the
// file table): the sectors past the new end failed, as those of a failing
// card do. No file is saved as zeros that pass for its bytes: each saved
// file is one of the card's files byte for byte or is flagged in the
// manifest; the files before the cut come back whole; the run ends non-zero,
// with 30 when the card gives nothing any more.
TEST(LkspShrinkingCard, SectorsPastTheNewEndAreUnreadableNotZeros)
{
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 64u << 20;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 200000);
    spec.writeFile("FILL.BIN", 9u << 20);
    spec.writeFile("DCIM/100TEST/IMG_0002.JPG", 300000);
    spec.writeFile("DCIM/100TEST/IMG_0003.JPG", 250000);
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    const std::string pristine = scratch.file("pristine.img");
    copyImage(card.image, pristine);
    const CardFile& first = card.file("DCIM/100TEST/IMG_0001.JPG");
    const uint64_t firstData = card.geometry.clusterLba(first.clusters.front());
    std::set<std::string> cardFiles;
    for (const CardFile& file : card.files) cardFiles.insert(file.sha256);

    struct Case {
        const char* what;
        uint64_t shrinkTo;
        std::vector<std::string> wholeBeforeCut;
    };
    const Case cases[] = {
        {"cut to 0 bytes", 0, {}},
        {"cut to 8 MiB", 8u << 20, {"DCIM/100TEST/IMG_0001.JPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        copyImage(pristine, card.image);
        const fs::path out = scratch.path() / ("out-" + std::to_string(c.shrinkTo));
        const fs::path temp = scratch.path() / ("tmp-" + std::to_string(c.shrinkTo));
        fs::create_directories(temp);
        std::string errors;
        const CommandResult result =
            runCommand({"env", "TMPDIR=" + temp.string(), "LD_PRELOAD=" LKSP_FAILING_READS_LIBRARY,
                        "LKSP_FAIL_IMAGE=" + card.image, "LKSP_SHRINK_AT_SECTOR=" + std::to_string(firstData),
                        "LKSP_SHRINK_TO=" + std::to_string(c.shrinkTo), (binDir() / "lksp").string(), "rescue",
                        card.image, out.string(), "--no-avchd"},
                       &errors);
        ASSERT_EQ(fs::file_size(card.image), c.shrinkTo) << "the hook did not cut the card";
        EXPECT_NE(result.status, 0) << errors;
        if (c.shrinkTo == 0) {
            EXPECT_EQ(result.status, 30) << errors;
        }

        std::printf("%s: status %d, %zu files listed\n", c.what, result.status,
                    static_cast<size_t>(std::count(result.output.begin(), result.output.end(), '\n')));
        std::ifstream manifestFile(out / "manifest.txt");
        bool flagged = false;
        std::set<std::string> saved;
        for (std::string line; std::getline(manifestFile, line);) {
            if (line.rfind("# ", 0) == 0) {
                flagged = line.find("unreadable sectors saved as zeros") != std::string::npos;
                continue;
            }
            if (line.size() < 66) continue;
            const std::string sha256 = line.substr(0, 64);
            saved.insert(sha256);
            EXPECT_TRUE(flagged || cardFiles.count(sha256) > 0)
                << line.substr(66) << " is saved unflagged with bytes that are not the card's";
            flagged = false;
        }
        for (const std::string& path : c.wholeBeforeCut) EXPECT_EQ(saved.count(card.file(path).sha256), 1u) << path;
    }
}

// One bad sector in every MiB of the card's data: three failed reads per bad
// sector in the whole run (each can take long on a real card), and about the
// clean card's reads with some more per bad sector, quick ones that read
// (it took one read per sector of each failed run, in every step that read
// it, before).
TEST_F(LkspFailingCard, BadSectorEveryMebibyteCostsAFewReadsEach)
{
    const FaultyRun clean = rescue("clean", {});
    ASSERT_EQ(clean.status, 0) << clean.errors;
    std::string sectors;
    constexpr uint64_t kBadSectors = 60;
    for (uint64_t mib = 3; mib < 3 + kBadSectors; ++mib) {
        if (!sectors.empty()) sectors += ",";
        sectors += std::to_string(mib * 2048 + 777);
    }
    const FaultyRun spotted = rescue("spotted", {"LKSP_FAIL_SECTORS=" + sectors});
    // 1: a saved file holds sectors saved as zeros.
    EXPECT_TRUE(spotted.status == 0 || spotted.status == 1) << spotted.errors;
    EXPECT_EQ(spotted.listed, clean.listed);
    EXPECT_LE(spotted.reads, clean.reads + kBadSectors * 72);
    EXPECT_LE(spotted.failed, kBadSectors * 3 + 4);
    std::printf("reads of the card: clean %llu, a bad sector every MiB %llu, of them failed %llu\n",
                static_cast<unsigned long long>(clean.reads), static_cast<unsigned long long>(spotted.reads),
                static_cast<unsigned long long>(spotted.failed));
}
}  // namespace
