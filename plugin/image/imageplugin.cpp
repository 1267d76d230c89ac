// The image plug-in: finds PNG, GIF, BMP and ICO files by walking their
// structure on the card, on cards with or without a FAT. Each found file is
// stored as plain bytes, so the host restores it by sectors or clusters and
// the restore slots here refuse.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "cardrange.h"
#include "fattableinfo.h"
#include "filerescueplugininterface.h"
#include "imageformats.h"
#include "lksectorstream.h"

namespace {
struct Measured {
    ImageFormats::Kind kind;
    uint64_t size = 0;
};

class ImagePlugin : public FileRescuePluginInterface {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return ImageFormats::recognise(sector, bytesPerSector) ? 1 : 0;
    }

    int analyzeFileFormat(FileFormatInfoList& finds) override
    {
        int result = finds.empty() ? 0 : 1;
        for (const std::shared_ptr<LK_FILE_FORMAT_INFO>& find : finds)
            if (getCancelFlag() || !find || !describeGuarded(*find)) result = 0;
        return result;
    }

    int analyzeFileFormatCluster(FileFormatClusterInfoList& finds) override
    {
        int result = finds.empty() ? 0 : 1;
        for (const std::shared_ptr<LK_FILE_FORMAT_CLUSTER_INFO>& find : finds)
            if (getCancelFlag() || !find || !describeGuarded(*find)) result = 0;
        return result;
    }

    void cancel() override { setCancelFlag(1); }

    // Found images are never marked for the plug-in's own restore.
    int restoreFileFormat(uint64_t, uint64_t, uint64_t, const char*, uint64_t) override { return 0; }
    int restoreFileFormatCluster(const FATTableInfo*, uint64_t, uint64_t, const std::vector<uint32_t>*, const char*,
                                 uint64_t) override
    {
        return 0;
    }

private:
    // A card that fails under a read ends the find, not the search.
    template <class Find>
    bool describeGuarded(Find& find)
    {
        try {
            return describe(find);
        } catch (const std::exception&) {
            return false;
        }
    }

    std::optional<Measured> measure(std::vector<CardRange::Run> runs, uint32_t sectorSize)
    {
        CardRange range(std::move(runs), sectorSize, [this] { return getCancelFlag() != 0; });
        std::vector<uint8_t> first(sectorSize);
        if (!range.read(0, first.data(), first.size())) return std::nullopt;
        const std::optional<ImageFormats::Kind> kind = ImageFormats::recognise(first.data(), sectorSize);
        if (!kind) return std::nullopt;
        const std::optional<uint64_t> size = ImageFormats::measure(*kind, range);
        if (!size || *size == 0) return std::nullopt;
        return Measured{*kind, *size};
    }

    template <class Find>
    static void describeFound(Find& find, const Measured& measured)
    {
        find.byteOffset = 0;
        find.fileSize = measured.size;
        std::copy_n(ImageFormats::extension(measured.kind), 4, find.extension);
        find.restoreByPlugin = 0;
    }

    // The file lies in the sectors from the hit up to the range's end, which
    // never passes the medium's last sector.
    bool describe(LK_FILE_FORMAT_INFO& find)
    {
        const uint32_t sectorSize = find.bytesPerSector;
        if (sectorSize == 0) return false;
        const uint64_t lastUsable =
            std::min({find.endLBA, find.lastLBA, LkSectorStream::GetInstance().ComputeAvailableLastSector()});
        if (find.startLBA > lastUsable) return false;
        const std::optional<Measured> measured = measure({{find.startLBA, lastUsable - find.startLBA + 1}}, sectorSize);
        if (!measured) return false;
        describeFound(find, *measured);
        find.endLBA = find.startLBA + (measured->size - 1) / sectorSize;
        return true;
    }

    // The file is taken to start at the hit (or at the first candidate
    // cluster) and to fill the following candidate clusters in order.
    bool describe(LK_FILE_FORMAT_CLUSTER_INFO& find)
    {
        const uint32_t sectorSize = find.bytesPerSector;
        if (!find.clusterList || find.clusterList->empty() || !find.fatTableInfo || sectorSize == 0) return false;
        const uint64_t sectorsPerCluster = find.fatTableInfo->getSectorPerCluster();
        if (sectorsPerCluster == 0) return false;
        const std::vector<uint32_t>& clusters = *find.clusterList;
        const uint64_t firstLba = find.fatTableInfo->convertClusterToLBA(clusters.front());
        const bool hitInFirst = find.startLBA >= firstLba && find.startLBA < firstLba + sectorsPerCluster;
        const uint64_t skipSectors = hitInFirst ? find.startLBA - firstLba : 0;
        std::vector<CardRange::Run> runs;
        for (uint32_t cluster : clusters) {
            const uint64_t lba = find.fatTableInfo->convertClusterToLBA(cluster);
            if (lba + sectorsPerCluster - 1 > find.lastLBA) break;
            if (!runs.empty() && runs.back().firstLba + runs.back().sectors == lba)
                runs.back().sectors += sectorsPerCluster;
            else
                runs.push_back({lba, sectorsPerCluster});
        }
        if (runs.empty() || runs.front().firstLba != firstLba) return false;
        runs.front().firstLba += skipSectors;
        runs.front().sectors -= skipSectors;
        const std::optional<Measured> measured = measure(std::move(runs), sectorSize);
        if (!measured) return false;
        const uint64_t clusterBytes = sectorsPerCluster * sectorSize;
        const uint64_t needed = (skipSectors * sectorSize + measured->size + clusterBytes - 1) / clusterBytes;
        find.clusterList = std::make_shared<std::vector<uint32_t>>(
            clusters.begin(), clusters.begin() + static_cast<std::ptrdiff_t>(needed));
        find.startLBA = firstLba + skipSectors;
        describeFound(find, *measured);
        return true;
    }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) FileRescuePluginInterface* getPluginInstance()
{
    static ImagePlugin plugin;
    return &plugin;
}
