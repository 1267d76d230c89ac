// lksp avchd as a user runs it: carve a card image, restore into a folder,
// one line per stream.
#include <gtest/gtest.h>

#include <filesystem>

#include "runcommand.h"
#include "scratchdir.h"
#include "teststream.h"

namespace {
std::string lksp() { return (binDir() / "lksp").string(); }
}  // namespace

TEST(LkspAvchdCommand, CarvesRestoresAndListsEveryStream)
{
    ScratchDir scratch;
    // The two streams differ in recording time and arrival clock, so they must come out as two
    // recordings and not be joined as pieces of one.
    StreamSpec later;
    later.recordingTime = StreamTime{2024, 5, 17, 11, 0, 0};
    later.atsStart = 200000000;
    const BuiltStream first = buildStream({});
    const BuiltStream second = buildStream(later);
    CardImage card(4096, 41);
    card.place(50, first.bytes);
    card.place(1500, second.bytes);
    const std::string image = scratch.file("card.img");
    card.writeFile(image);

    const std::string out = scratch.file("streams");
    const CommandResult result = runCommand({lksp(), "avchd", image, out});
    ASSERT_EQ(result.status, 0);
    // A line holds the sector the stream was placed at, its length in bytes and its file name; the
    // last two numbers are the same for both streams. Names count from 00001.
    EXPECT_EQ(result.output, "50 " + std::to_string(first.bytes.size()) + " 00001.MTS 201 4\n" + "1500 " +
                                 std::to_string(second.bytes.size()) + " 00002.MTS 201 4\n");
    EXPECT_EQ(readFileBytes(out + "/00001.MTS"), first.bytes);
    EXPECT_EQ(readFileBytes(out + "/00002.MTS"), second.bytes);
    EXPECT_FALSE(std::filesystem::exists(out + "/AVCHD0001.BIN")) << "no archive is written";

    std::string errors;
    // The exit status tells the failures apart: 2 for an image that does not exist, 64 for a call
    // without the output folder.
    EXPECT_EQ(runCommand({lksp(), "avchd", scratch.file("missing.img"), out}, &errors).status, 2);
    EXPECT_EQ(runCommand({lksp(), "avchd", image}, &errors).status, 64);
}
