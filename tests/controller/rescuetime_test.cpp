// The rescue-time estimate: the arithmetic with an injected clock and free
// space, and the read-speed probe on a real image file.
#include <gtest/gtest.h>

#include <fstream>

#include "fileformatrescue.h"
#include "lksectorstream.h"
#include "rescuetimeestimate.h"
#include "scratchdir.h"
#include "signaturecard.h"

namespace {
constexpr uint64_t kMiB = 1ull << 20;

// A clock that stands still for `reads` probe reads and then jumps past the
// probe's two seconds, so that the probe reads exactly `reads` times 64 KiB.
std::function<uint64_t()> clockAllowingReads(int reads)
{
    auto calls = std::make_shared<int>(0);
    return [calls, reads] { return ++*calls <= reads + 1 ? uint64_t{1000} : uint64_t{1000 + 2001}; };
}

std::function<bool(const std::string&, uint64_t&, uint64_t&)> freeSpace(bool known, uint64_t freeBytes,
                                                                         uint64_t totalBytes)
{
    return [=](const std::string&, uint64_t& f, uint64_t& t) {
        f = freeBytes;
        t = totalBytes;
        return known;
    };
}

// 4096 sectors in the two seconds (32 reads of 128 sectors), 512-byte sectors.
TEST(RescueTime, MatchesTheWorkedExamples)
{
    struct Case {
        const char* what;
        bool freeSpaceKnown;
        uint64_t freeBytes;
        uint64_t totalBytes;
        uint64_t expected;
    };
    const Case cases[] = {
        // work (2 GiB + 2000 MiB) / 512 + 1.5 GiB / 512 = 11436032 sectors; 2048
        // sectors per second give 5584 s; 48 of 2048 MiB used (< 5 %): x 0.8.
        {"2 GiB with 2000 MiB free", true, 2000 * kMiB, 2048 * kMiB, 4467},
        // Half used: (3072 MiB + 1536 MiB) / 512 / 2048 = 4608 s, x 0.6.
        {"2 GiB half used", true, 1024 * kMiB, 2048 * kMiB, 2764},
        // No file system to ask: twice the card's 2048 sectors, no factor (a small card).
        {"free space unknown", false, 0, 0, 2},
        // A file system of 4 MiB or less counts as none.
        {"tiny file system", true, 1 * kMiB, 4 * kMiB, 2},
    };
    ScratchDir scratch;
    RawCard(2048).open("memory:rescue-time");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileFormatRescue engine(scratch.path() / "no-plugins");
        engine.setDriveLetter("memory:rescue-time");
        engine.setRescueTimeSources({clockAllowingReads(32), freeSpace(c.freeSpaceKnown, c.freeBytes, c.totalBytes)});
        EXPECT_EQ(engine.getRescueTime(), c.expected);
    }
}

// A probe that reads nothing, or next to nothing, still divides.
TEST(RescueTime, ASlowProbeNeverDividesByZero)
{
    for (const uint64_t probe : {uint64_t{0}, uint64_t{1}}) {
        RescueTimeInputs inputs;
        inputs.sectors = 4096;
        inputs.sectorsInProbe = probe;
        EXPECT_EQ(estimateRescueSeconds(inputs), 8192u) << probe;
    }
    ScratchDir scratch;
    RawCard(2048).open("memory:rescue-time");
    FileFormatRescue engine(scratch.path() / "no-plugins");
    engine.setDriveLetter("memory:rescue-time");
    engine.setRescueTimeSources({clockAllowingReads(0), freeSpace(false, 0, 0)});
    // No read in the time: the probe counts 512 sectors, 256 per second.
    EXPECT_EQ(engine.getRescueTime(), 4096u / 256u);
}

// A card that reads fast is not read for two seconds: the probe stops at
// 256 MiB and reports its rate over its whole time.
TEST(RescueTime, TheProbeReadsAtMostItsCap)
{
    ScratchDir scratch;
    RawCard(2048).open("memory:rescue-time");
    FileFormatRescue engine(scratch.path() / "no-plugins");
    engine.setDriveLetter("memory:rescue-time");
    // The clock says 100 ms have passed once the cap is reached.
    auto calls = std::make_shared<uint64_t>(0);
    const uint64_t capReads = (256 * kMiB) / 65536;
    engine.setRescueTimeSources(
        {[calls, capReads] { return ++*calls <= capReads + 1 ? uint64_t{1000} : uint64_t{1100}; },
         freeSpace(false, 0, 0)});
    const uint64_t before = LkSectorStream::GetInstance().bytesRead();
    // 524288 sectors in 100 ms: 10485760 in two seconds, 5242880 a second;
    // twice the card's 2048 sectors take no time at that rate.
    EXPECT_EQ(engine.getRescueTime(), 0u);
    EXPECT_EQ(LkSectorStream::GetInstance().bytesRead() - before, 256 * kMiB);
}

// The probe reads the card through a descriptor of its own: the shared
// stream, which a worker may be reading, is neither read, closed nor reopened,
// and the reads reach the card rather than the page cache.
TEST(RescueTime, TheProbeLeavesTheSharedStreamAlone)
{
    ScratchDir scratch;
    const std::string image = scratch.file("card.img");
    {
        std::ofstream out(image, std::ios::binary);
        const std::vector<uint8_t> zeros(1 << 20, 0);
        out.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size()));
    }
    const auto device = RawCard(2048).open(image);
    FileFormatRescue engine(scratch.path() / "no-plugins");
    engine.setDriveLetter(image);
    engine.setRescueTimeSources({clockAllowingReads(8), freeSpace(false, 0, 0)});
    // Twice 2048 sectors at 512 per second (8 reads of 128 sectors in two seconds).
    EXPECT_EQ(engine.getRescueTime(), 8u);
    EXPECT_EQ(device->readCount(), 0u);
    EXPECT_EQ(LkSectorStream::GetInstance().IsOpen(), 1);
    EXPECT_EQ(LkSectorStream::GetInstance().getDrive(), image);
}
}  // namespace
