// The JPEG plug-in: recognises JPEG pictures and multi-picture files on the
// card and finds their true size. Both are stored as they lie on the card,
// so the host restores them by sectors or clusters and the restore slots
// are never asked for.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cardbytereader.h"
#include "fattableinfo.h"
#include "filerescueplugininterface.h"
#include "jpegwalker.h"
#include "lkexception.h"

namespace {
constexpr char kPictureExtension[4] = "JPG";
constexpr char kMultiPictureExtension[4] = "MPO";

template <class Find>
void describeFound(Find& find, const Jpeg::FoundFile& found)
{
    find.byteOffset = 0;
    find.fileSize = found.size;
    std::copy_n(found.multiPicture ? kMultiPictureExtension : kPictureExtension, 4, find.extension);
    find.restoreByPlugin = 0;
}

class JpegPlugin : public FileRescuePluginInterface {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return Jpeg::startsJpeg(sector, bytesPerSector) ? 1 : 0;
    }

    int analyzeFileFormat(FileFormatInfoList& finds) override
    {
        return analyzeEach(finds, [this](LK_FILE_FORMAT_INFO& find) { return describe(find); });
    }

    int analyzeFileFormatCluster(FileFormatClusterInfoList& finds) override
    {
        return analyzeEach(finds, [this](LK_FILE_FORMAT_CLUSTER_INFO& find) { return describe(find); });
    }

    void cancel() override { setCancelFlag(1); }

    // JPEG files need no rebuild: every find has restoreByPlugin 0.
    int restoreFileFormat(uint64_t, uint64_t, uint64_t, const char*, uint64_t) override { return 0; }
    int restoreFileFormatCluster(const FATTableInfo*, uint64_t, uint64_t, const std::vector<uint32_t>*, const char*,
                                 uint64_t) override
    {
        return 0;
    }

private:
    // 1 when every element was described; a read error of the card (the
    // medium gone) or a cancel ends the call with 0.
    template <class List, class Describe>
    int analyzeEach(List& finds, Describe describeOne)
    {
        if (finds.empty()) return 0;
        try {
            for (const auto& find : finds)
                if (getCancelFlag() || !find || !describeOne(*find)) return 0;
        } catch (const LkIOException&) {
            return 0;
        }
        return getCancelFlag() ? 0 : 1;
    }

    std::function<bool()> cancelCheck()
    {
        return [this] { return getCancelFlag() != 0; };
    }

    bool describe(LK_FILE_FORMAT_INFO& find)
    {
        const uint64_t lastUsable = std::min(find.endLBA, find.lastLBA);
        if (find.bytesPerSector == 0 || find.startLBA > lastUsable) return false;
        CardByteReader reader({{find.startLBA, lastUsable - find.startLBA + 1}}, find.bytesPerSector, cancelCheck());
        const std::optional<Jpeg::FoundFile> found = Jpeg::findFile(reader);
        if (!found || getCancelFlag()) return false;
        describeFound(find, *found);
        find.endLBA = find.startLBA + (found->size - 1) / find.bytesPerSector;
        return true;
    }

    // The file is taken to lie in the listed clusters in order, from the
    // matching sector when it lies in the first cluster.
    bool describe(LK_FILE_FORMAT_CLUSTER_INFO& find)
    {
        if (!find.clusterList || find.clusterList->empty() || !find.fatTableInfo || find.bytesPerSector == 0)
            return false;
        const FATTableInfo& fat = *find.fatTableInfo;
        const uint64_t sectorsPerCluster = fat.getSectorPerCluster();
        if (sectorsPerCluster == 0) return false;

        std::vector<SectorRun> runs;
        for (const uint32_t cluster : *find.clusterList) {
            const uint64_t lba = fat.convertClusterToLBA(cluster);
            if (lba == 0 || lba > find.lastLBA) break;
            runs.push_back({lba, std::min(sectorsPerCluster, find.lastLBA - lba + 1)});
            if (runs.back().sectors < sectorsPerCluster) break;
        }
        if (runs.empty()) return false;
        const uint64_t clusterStart = runs.front().firstLba;
        uint64_t skippedSectors = 0;
        if (find.startLBA > clusterStart && find.startLBA - clusterStart < runs.front().sectors) {
            skippedSectors = find.startLBA - clusterStart;
            runs.front().firstLba += skippedSectors;
            runs.front().sectors -= skippedSectors;
        }

        CardByteReader reader(runs, find.bytesPerSector, cancelCheck());
        const std::optional<Jpeg::FoundFile> found = Jpeg::findFile(reader);
        if (!found || getCancelFlag()) return false;

        const uint64_t clusterBytes = sectorsPerCluster * find.bytesPerSector;
        const uint64_t needed = (skippedSectors * find.bytesPerSector + found->size + clusterBytes - 1) / clusterBytes;
        find.clusterList = std::make_shared<std::vector<uint32_t>>(
            find.clusterList->begin(), find.clusterList->begin() + static_cast<std::ptrdiff_t>(needed));
        find.startLBA = clusterStart + skippedSectors;
        describeFound(find, *found);
        return true;
    }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) FileRescuePluginInterface* getPluginInstance()
{
    static JpegPlugin plugin;
    return &plugin;
}
