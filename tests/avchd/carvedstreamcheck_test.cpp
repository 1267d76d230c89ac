// The check of FAT finds against carved streams on a card whose cluster
// geometry is known: which of a carve and the finds it meets is offered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "carvedsectors.h"
#include "carvedstreamcheck.h"
#include "lkspcommon/clustergeometry.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "muxedstream.h"

namespace {
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSector = 512;
constexpr uint32_t kClusterSectors = 8;
constexpr uint64_t kHeap = 2048;  // LBA of cluster 2
constexpr uint64_t kClusterBytes = kSector * kClusterSectors;

uint64_t lbaOf(uint32_t cluster) { return kHeap + uint64_t{cluster - 2} * kClusterSectors; }

struct StreamCopy {
    uint32_t firstCluster;
    size_t bytes;  // of the stream's front; zeros after them
};

// A card with copies of the stream, each in consecutive clusters.
class StreamCard {
public:
    StreamCard(const Bytes& stream, const std::vector<StreamCopy>& copies) : stream_(stream)
    {
        Bytes image(64u << 20, 0);
        for (const StreamCopy& copy : copies)
            std::copy(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(copy.bytes),
                      image.begin() + static_cast<std::ptrdiff_t>(lbaOf(copy.firstCluster) * kSector));
        device_ = std::make_shared<FaultSectorDevice>(std::move(image));
        sectors_.OpenDevice(device_, "stream-check-card");
    }

    StreamCard(const StreamCard&) = delete;
    StreamCard& operator=(const StreamCard&) = delete;

    LkSectorStream& stream() { return sectors_; }
    // Where the file-system analysis would find the clusters.
    static ClusterGeometry geometry() { return ClusterGeometry{kHeap, kClusterSectors}; }
    FaultSectorDevice& device() { return *device_; }
    uint32_t clusters() const { return static_cast<uint32_t>((stream_.size() + kClusterBytes - 1) / kClusterBytes); }
    uint64_t sectors() const { return device_->sectorCount(); }

    // A deleted file's find taken as consecutive from `first`.
    ArchiveFileInfoPtr find(uint32_t first) const
    {
        auto list = std::make_shared<ClusterList>();
        for (uint32_t i = 0; i < clusters(); ++i) list->push_back(first + i);
        return std::make_shared<ARCHIVE_FILE_INFO>(FindNames{}, stream_.size(), FOUND_FAT_CONTIGUOUS,
                                                   ClusterPlace{first}, std::move(list));
    }

private:
    const Bytes& stream_;
    std::shared_ptr<FaultSectorDevice> device_;
    LkSectorStream sectors_;
};

TEST(CarvedStreamCheck, OffersTheBetterOfACarveAndTheFindsItMeets)
{
    const Bytes& stream = muxedStream(MuxedStreamSpec{});
    constexpr uint32_t kWhole = 100, kBroken = 2000, kUnreadable = 4000, kUnmet = 6000;
    // The broken find runs into zeros half-way (its rest lay elsewhere); the
    // unreadable one holds a sector the card cannot give.
    StreamCard card(stream, {{kWhole, stream.size()},
                             {kBroken, stream.size() / 2 / kClusterBytes * kClusterBytes},
                             {kUnreadable, stream.size()},
                             {kUnmet, stream.size() / 3}});
    const uint32_t clusters = card.clusters();
    auto fatFiles = std::make_shared<ArchiveFileInfoList>(
        ArchiveFileInfoList{card.find(kWhole), card.find(kBroken), card.find(kUnreadable), card.find(kUnmet)});
    card.device().failSector(lbaOf(kUnreadable + clusters / 2), LkError::InvalidFunction);
    const std::atomic<int> cancel{0};
    CarvedStreamCheck check(card.stream(), fatFiles, StreamCard::geometry(), cancel);
    CarvedSectors carved(card.sectors());

    struct Carve {
        const char* name;
        uint64_t start;
        uint64_t count;
        bool hidden;
    };
    const uint64_t streamSectors = uint64_t{clusters} * kClusterSectors;
    const Carve carves[] = {
        // A shorter carve of the whole find: the find holds all it holds.
        {"inside the whole find", lbaOf(kWhole), streamSectors - 3 * kClusterSectors, true},
        // A carve reaching past the whole find holds bytes the find does not.
        {"past the whole find", lbaOf(kWhole) + streamSectors / 2, streamSectors, false},
        {"over the broken find", lbaOf(kBroken), streamSectors, false},
        {"over the unreadable find", lbaOf(kUnreadable), streamSectors, false},
        {"in free space", lbaOf(8000), 100, false},
    };
    for (const Carve& c : carves) {
        carved.add(c.start, c.count);
        EXPECT_EQ(check.hidesCarve(carved.takeLatest(), card.sectors()), c.hidden) << c.name;
    }
    check.hideFindsUnder(carved);
    EXPECT_FALSE((*fatFiles)[0]->isHidden()) << "the whole find";
    EXPECT_TRUE((*fatFiles)[1]->isHidden()) << "the broken find";
    EXPECT_FALSE((*fatFiles)[2]->isHidden()) << "the unreadable find: neither it nor the carve is certain";
    EXPECT_FALSE((*fatFiles)[3]->isHidden()) << "the find no carve meets";
}
}  // namespace
