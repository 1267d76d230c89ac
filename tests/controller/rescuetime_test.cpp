// The rescue-time estimate: the arithmetic with an injected clock, and the
// read-speed probe on a real image file.
#include <gtest/gtest.h>

#include <fstream>

#include "lkspsignature/fileformatrescue.h"
#include "lkspcommon/lksectorstream.h"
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

// One read of the card at the probe's rate and a tenth more, whether or not
// the card is mounted: the wizard and lksp rescue give the same estimate.
TEST(RescueTime, IsOneReadOfTheCardAndATenthMore)
{
    struct Case {
        const char* what;
        uint64_t sectors;
        uint64_t sectorsInProbe;
        uint64_t expected;
    };
    const Case cases[] = {
        // 32 GiB at 90 MB/s (351562 sectors a second): 67108864 x 1.1 / 175781.
        {"32 GiB at 90 MB/s", 67108864, 351562, 419},
        // 4 GiB at the same speed: 52 s, a little more than its read of 48 s.
        {"4 GiB at 90 MB/s", 8388608, 351562, 52},
        {"2048 sectors at 2048 a second", 2048, 4096, 1},
        {"an empty card", 0, 4096, 0},
    };
    for (const Case& c : cases) {
        RescueTimeInputs inputs;
        inputs.sectors = c.sectors;
        inputs.sectorsInProbe = c.sectorsInProbe;
        EXPECT_EQ(estimateRescueSeconds(inputs), c.expected) << c.what;
    }
    // Through the engine: 32 probe reads of 128 sectors in two seconds.
    ScratchDir scratch;
    auto card = std::make_shared<LkSectorStream>();
    RawCard(20480).open(*card, "memory:rescue-time");
    FileFormatRescue engine(scratch.path() / "no-plugins");
    engine.setCard(card);
    engine.setDriveLetter("memory:rescue-time");
    engine.setRescueTimeSources({clockAllowingReads(32)});
    EXPECT_EQ(engine.getRescueTime(), 20480u * 11 / 10 / 2048);
}

// A probe that reads nothing, or next to nothing, still divides.
TEST(RescueTime, ASlowProbeNeverDividesByZero)
{
    for (const uint64_t probe : {uint64_t{0}, uint64_t{1}}) {
        RescueTimeInputs inputs;
        inputs.sectors = 4096;
        inputs.sectorsInProbe = probe;
        EXPECT_EQ(estimateRescueSeconds(inputs), 4505u) << probe;
    }
    ScratchDir scratch;
    auto card = std::make_shared<LkSectorStream>();
    RawCard(2048).open(*card, "memory:rescue-time");
    FileFormatRescue engine(scratch.path() / "no-plugins");
    engine.setCard(card);
    engine.setDriveLetter("memory:rescue-time");
    engine.setRescueTimeSources({clockAllowingReads(0)});
    // No read in the time: the probe counts 512 sectors, 256 per second.
    EXPECT_EQ(engine.getRescueTime(), 2048u * 11 / 10 / 256u);
}

// A card that reads fast is not read for two seconds: the probe stops at
// 256 MiB and reports its rate over its whole time.
TEST(RescueTime, TheProbeReadsAtMostItsCap)
{
    ScratchDir scratch;
    auto card = std::make_shared<LkSectorStream>();
    RawCard(2048).open(*card, "memory:rescue-time");
    FileFormatRescue engine(scratch.path() / "no-plugins");
    engine.setCard(card);
    engine.setDriveLetter("memory:rescue-time");
    // The clock says 100 ms have passed once the cap is reached.
    auto calls = std::make_shared<uint64_t>(0);
    const uint64_t capReads = (256 * kMiB) / 65536;
    engine.setRescueTimeSources(
        {[calls, capReads] { return ++*calls <= capReads + 1 ? uint64_t{1000} : uint64_t{1100}; }});
    const uint64_t before = card->bytesRead();
    // 524288 sectors in 100 ms: 10485760 in two seconds, 5242880 a second;
    // the card's 2048 sectors take no time at that rate.
    EXPECT_EQ(engine.getRescueTime(), 0u);
    EXPECT_EQ(card->bytesRead() - before, 256 * kMiB);
}

// The probe reads the card through a descriptor of its own: the rescue's
// card, which a worker may be reading, is neither read, closed nor reopened,
// and the reads reach the card rather than the page cache.
TEST(RescueTime, TheProbeLeavesTheRescuesCardAlone)
{
    ScratchDir scratch;
    const std::string image = scratch.file("card.img");
    {
        std::ofstream out(image, std::ios::binary);
        const std::vector<uint8_t> zeros(1 << 20, 0);
        out.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size()));
    }
    auto card = std::make_shared<LkSectorStream>();
    const auto device = RawCard(2048).open(*card, image);
    FileFormatRescue engine(scratch.path() / "no-plugins");
    engine.setCard(card);
    engine.setDriveLetter(image);
    engine.setRescueTimeSources({clockAllowingReads(8)});
    // 2048 sectors and a tenth at 512 per second (8 reads of 128 sectors in two seconds).
    EXPECT_EQ(engine.getRescueTime(), 4u);
    EXPECT_EQ(device->readCount(), 0u);
    EXPECT_EQ(card->IsOpen(), 1);
    EXPECT_EQ(card->getDrive(), image);
}
}  // namespace
