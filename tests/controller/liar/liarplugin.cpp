// The liar plug-in (liarformat.h): describes each find as its header sector
// claims, however impossible.
#include <vector>

#include "lksprestore/filerescueplugininterface.h"
#include "liarformat.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// Keeps no claim between calls: the header check and both analyses parse the sector anew, so each
// answer rests on what the sector says.
class LiarPlugin : public FileRescuePluginInterface {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        LiarFormat::Claim claim;
        return LiarFormat::parse(sector, bytesPerSector, claim) ? 1 : 0;
    }

    int analyzeFileFormat(FileFormatInfoList& finds) override
    {
        for (const auto& find : finds) {
            LiarFormat::Claim claim;
            // Gives up at the first find it cannot read; the finds before it in the list have
            // already been overwritten with their claims.
            if (!find || !claimAt(find->startLBA, claim)) return 0;
            apply(*find, claim);
            find->endLBA = (claim.flags & LiarFormat::kEndPastCard) ? find->lastLBA + 1000 : find->endLBA;
        }
        return finds.empty() ? 0 : 1;
    }

    int analyzeFileFormatCluster(FileFormatClusterInfoList& finds) override
    {
        for (const auto& find : finds) {
            LiarFormat::Claim claim;
            if (!find || !find->clusterList || find->clusterList->empty() || !find->fatTableInfo) return 0;
            if (!claimAt(find->fatTableInfo->convertClusterToLBA(find->clusterList->front()), claim)) return 0;
            apply(*find, claim);
            // Both flags may be set. Each swaps in a new two-entry list that keeps the first
            // cluster, so the second flag wins: {5, 0x0FFFFFF0} becomes {5, 4095} in a table of
            // 4096 entries.
            if (claim.flags & LiarFormat::kClustersOutsideTable)
                find->clusterList = std::make_shared<std::vector<uint32_t>>(
                    std::vector<uint32_t>{find->clusterList->front(), 0x0FFFFFF0});
            if (claim.flags & LiarFormat::kChainToTableEnd)
                find->clusterList = std::make_shared<std::vector<uint32_t>>(
                    std::vector<uint32_t>{find->clusterList->front(), find->fatTableInfo->getFATNumberOfIndex() - 1});
        }
        return finds.empty() ? 0 : 1;
    }

    void cancel() override { setCancelFlag(1); }
    int restoreFileFormat(uint64_t, uint64_t, uint64_t, const char*, uint64_t) override { return 0; }
    int restoreFileFormatCluster(const ClusterTable*, uint64_t, uint64_t, const std::vector<uint32_t>*, const char*,
                                 uint64_t) override
    {
        return 0;
    }

private:
    bool claimAt(uint64_t lba, LiarFormat::Claim& claim) const
    {
        // The zeroed buffer lacks the magic, so a read that leaves it untouched makes parse return
        // false.
        std::vector<uint8_t> sector(512);
        getCard()->ReadSector(sector.data(), 512, lba, 1, true);
        return LiarFormat::parse(sector.data(), 512, claim);
    }

    template <class Find>
    static void apply(Find& find, const LiarFormat::Claim& claim)
    {
        find.fileSize = claim.fileSize;
        find.byteOffset = claim.byteOffset;
        // Copies four raw bytes, not a string: "JPEG" fills the field and leaves no room for a
        // terminator.
        std::memcpy(find.extension, claim.extension, 4);
        find.restoreByPlugin = (claim.flags & LiarFormat::kRestoreByPlugin) ? 1 : 0;
    }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) FileRescuePluginInterface* getPluginInstance()
{
    // One instance, built at the first call and owned by the library; callers share it and must
    // not delete it.
    static LiarPlugin plugin;
    return &plugin;
}
