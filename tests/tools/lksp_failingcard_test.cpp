// lksp rescue on a card whose reads fail, as a user runs it: a preloaded
// library (failingreads.cpp) makes reads of the card image fail with EIO. A
// card that gives nothing, from the start or past a point, ends the run with
// error 30 and exit status 30 after a bounded number of reads, the files
// listed before saved; a bad sector in every MiB costs a few reads each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    size_t listed = 0;   // JSON record lines
    uint64_t reads = 0;  // reads of the card image, failed ones included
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
        std::ifstream(countFile) >> run.reads;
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

// One bad sector in every MiB of the card's data: about the clean card's
// reads, a few more per bad sector (it took one read per sector of each
// failed run, in every step that read it, before).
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
    EXPECT_LE(spotted.reads, clean.reads + kBadSectors * 48);
    std::printf("reads of the card: clean %llu, a bad sector every MiB %llu\n",
                static_cast<unsigned long long>(clean.reads), static_cast<unsigned long long>(spotted.reads));
}
}  // namespace
