// lksp info and lksp read against the image they read, as a user runs them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>

#include "runcommand.h"
#include "scratchdir.h"

namespace {
std::string lksp() { return (binDir() / "lksp").string(); }

// Fills an image with pseudo-random bytes and returns them, so a test can compare what lksp prints
// with what was written. The seed is fixed: equal sizes give equal images on every run, and a
// failure can be repeated.
std::vector<uint8_t> writeRandomImage(const std::string& path, size_t size)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(11);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before lksp opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(size));
    return bytes;
}
}  // namespace

TEST(LkspCardCommands, InfoAndReadMatchTheImage)
{
    ScratchDir scratch;
    const std::string image = scratch.file("card.img");
    const std::vector<uint8_t> bytes = writeRandomImage(image, 3000 * 512);

    const CommandResult info = runCommand({lksp(), "info", image});
    EXPECT_EQ(info.status, 0);
    // The newline belongs to each expected text: without it, "sector count: 3000" would also match
    // a count of 30000.
    EXPECT_NE(info.output.find("sector size: 512\n"), std::string::npos);
    EXPECT_NE(info.output.find("sector count: 3000\n"), std::string::npos);
    EXPECT_NE(info.output.find("capacity: 1536000\n"), std::string::npos);

    std::mt19937 random(12);
    for (int i = 0; i < 20; ++i) {
        // count lies in 1..2500 and lba in 0..3000 - count, so a read may end at the last sector
        // but never past it: with count 2500, lba is at most 500 and the last sector read at most
        // 2999.
        const unsigned count = 1 + random() % 2500;
        const unsigned lba = random() % (3000 - count + 1);
        const CommandResult read = runCommand({lksp(), "read", image, std::to_string(lba), std::to_string(count)});
        ASSERT_EQ(read.status, 0);
        // Must hold before the comparison below, which takes its length from the output alone and
        // would otherwise run past the end of bytes.
        ASSERT_EQ(read.output.size(), count * 512u);
        // Where char is signed, the byte 0xFF arrives as -1 and would not equal 255 without the
        // cast.
        ASSERT_TRUE(std::equal(read.output.begin(), read.output.end(), bytes.begin() + lba * 512,
                               [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
    }
}

TEST(LkspCardCommands, ErrorsEndWithTheirCode)
{
    ScratchDir scratch;
    const std::string image = scratch.file("card.img");
    writeRandomImage(image, 100 * 512);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The image has sectors 0 to 99. Sector 100 is the first one outside, and two sectors from 99
    // begin inside but cross the end; both must give 13. A malformed number and an unknown
    // subcommand give 64, with the usage text.
    const Case cases[] = {
        {{"info", scratch.file("missing.img")}, 2},
        {{"read", image, "100", "1"}, 13},
        {{"read", image, "99", "2"}, 13},
        {{"read", image, "x", "1"}, 64},
        {{"nonsense"}, 64},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{lksp()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string errors;
        EXPECT_EQ(runCommand(argv, &errors).status, c.status) << c.args[0];
        if (c.status == 64) {
            EXPECT_NE(errors.find("usage: lksp"), std::string::npos) << c.args[0] << ": " << errors;
        }
    }
}

// A fifo (or anything else that is neither an image file nor a block
// device) named as the card is refused at once by every subcommand, never
// waited on.
TEST(LkspCardCommands, EverySubcommandRefusesAFifoAtOnce)
{
    ScratchDir scratch;
    const std::string fifo = scratch.file("card.fifo");
    // Nothing ever opens the fifo for writing, so a plain blocking open for reading would hang.
    // Mode 0600 lets the owner read it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = scratch.file("out");
    const std::vector<std::vector<std::string>> commands = {
        {"info", fifo},
        {"read", fifo, "0", "1"},
        {"boot", fifo},
        {"fatscan", fifo},
        {"avchd", fifo, out + "-avchd"},
        {"restore", fifo, "0", out + "-one"},
        {"rescue", fifo, out + "-rescue"},
    };
    for (const auto& args : commands) {
        // timeout ends a hanging command after 20 seconds, so the test fails instead of blocking
        // the run; the limit of 10 seconds below also catches a slow refusal.
        std::vector<std::string> argv{"timeout", "20", lksp()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string errors;
        const auto started = std::chrono::steady_clock::now();
        const int status = runCommand(argv, &errors).status;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << args[0] << " waited";
        EXPECT_EQ(status, 50) << args[0] << ": " << errors;
    }
}

TEST(LkspCardCommands, ReadAgreesWithDdOnALoopDevice)
{
    ScratchDir scratch;
    const std::string image = scratch.file("card.img");
    writeRandomImage(image, 4096 * 512);
    LoopDevice loop(image);
    if (!loop.attached()) GTEST_SKIP() << "no loop device on this machine";
    std::mt19937 random(13);
    for (int i = 0; i < 10; ++i) {
        // At most 3999, so 64 sectors end by 4063, within the image's 4096.
        const unsigned lba = random() % 4000;
        const CommandResult ours = runCommand({lksp(), "read", loop.path(), std::to_string(lba), "64"});
        std::string errors;
        // With bs=512, skip and count are in the same sectors as lksp's arguments.
        const CommandResult dd = runCommand(
            {"dd", "if=" + loop.path(), "bs=512", "skip=" + std::to_string(lba), "count=64", "status=none"}, &errors);
        ASSERT_EQ(ours.status, 0);
        ASSERT_EQ(ours.output, dd.output);
    }
    LoopDevice loop4k(image, 4096);
    // Asserted, not skipped: a loop device was attached above, so this machine has them.
    ASSERT_TRUE(loop4k.attached());
    std::string errors;
    EXPECT_EQ(runCommand({lksp(), "info", loop4k.path()}, &errors).status, 13);
    // Sector 0 exists, so here 13 comes from the sector size, not from a range past the end.
    EXPECT_EQ(runCommand({lksp(), "read", loop4k.path(), "0", "1"}, &errors).status, 13);
    // The analyses say why they cannot read such a medium, and none passes
    // for an empty card.
    ScratchDir out;
    const std::vector<std::vector<std::string>> analyses = {
        {"boot", loop4k.path()},
        {"fatscan", loop4k.path()},
        {"restore", loop4k.path(), "0", out.file("one")},
        {"avchd", loop4k.path(), out.file("avchd")},
        {"rescue", loop4k.path(), out.file("rescue")},
    };
    for (const auto& args : analyses) {
        std::vector<std::string> argv{lksp()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string said;
        EXPECT_EQ(runCommand(argv, &said).status, 13) << args[0];
        // The status alone would not tell this refusal from a read out of range, which also ends
        // with 13.
        EXPECT_NE(said.find("4096-byte sectors"), std::string::npos) << args[0] << ": " << said;
    }
}
