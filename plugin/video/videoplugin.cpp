// The video plug-in: finds ISO base media files (MP4, MOV) and MPEG program
// streams (MPG) by walking their top-level structure, on cards with or
// without a FAT. The files need no rebuild: the host restores them by
// sectors or clusters, so the restore slots are never asked for them.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cardbytes.h"
#include "fattableinfo.h"
#include "filerescueplugininterface.h"
#include "isomedia.h"
#include "programstream.h"

namespace {
class VideoPlugin : public FileRescuePluginInterface {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return IsoMedia::isFileStart(sector, bytesPerSector) || ProgramStream::isFileStart(sector, bytesPerSector)
                   ? 1
                   : 0;
    }

    int analyzeFileFormat(FileFormatInfoList& finds) override
    {
        int result = finds.empty() ? 0 : 1;
        for (const std::shared_ptr<LK_FILE_FORMAT_INFO>& find : finds)
            if (getCancelFlag() || !find || !describe(*find)) result = 0;
        return result;
    }

    int analyzeFileFormatCluster(FileFormatClusterInfoList& finds) override
    {
        int result = finds.empty() ? 0 : 1;
        for (const std::shared_ptr<LK_FILE_FORMAT_CLUSTER_INFO>& find : finds)
            if (getCancelFlag() || !find || !describe(*find)) result = 0;
        return result;
    }

    void cancel() override { setCancelFlag(1); }

    int restoreFileFormat(uint64_t, uint64_t, uint64_t, const char*, uint64_t) override { return 0; }

    int restoreFileFormatCluster(const FATTableInfo*, uint64_t, uint64_t, const std::vector<uint32_t>*, const char*,
                                 uint64_t) override
    {
        return 0;
    }

private:
    std::optional<VideoFile> findFile(CardBytes& bytes) const
    {
        const CancelCheck cancelled = [this] { return getCancelFlag() != 0; };
        if (std::optional<VideoFile> file = IsoMedia::walk(bytes, cancelled)) return file;
        return ProgramStream::walk(bytes, cancelled);
    }

    template <class Find>
    static void describeFound(Find& find, const VideoFile& file)
    {
        find.byteOffset = 0;
        find.fileSize = file.size;
        std::fill(std::begin(find.extension), std::end(find.extension), '\0');
        std::copy_n(file.extension, std::min<size_t>(3, std::char_traits<char>::length(file.extension)),
                    find.extension);
        find.restoreByPlugin = 0;
    }

    // The range runs from the matching sector to endLBA, never past the medium.
    bool describe(LK_FILE_FORMAT_INFO& find) const
    {
        const uint64_t last = find.lastLBA != 0 ? std::min(find.endLBA, find.lastLBA) : find.endLBA;
        if (find.bytesPerSector == 0 || last < find.startLBA) return false;
        CardBytes bytes({{find.startLBA, last - find.startLBA + 1}}, find.bytesPerSector);
        const std::optional<VideoFile> file = findFile(bytes);
        if (!file || file->size == 0) return false;
        describeFound(find, *file);
        find.endLBA = find.startLBA + (file->size - 1) / find.bytesPerSector;
        return true;
    }

    // The file is taken to lie in the candidate clusters in list order,
    // starting at startLBA when that sector lies in the first of them; the
    // chain is cut to the clusters the file fills.
    bool describe(LK_FILE_FORMAT_CLUSTER_INFO& find) const
    {
        if (!find.clusterList || find.clusterList->empty() || !find.fatTableInfo || find.bytesPerSector == 0)
            return false;
        const FATTableInfo& table = *find.fatTableInfo;
        const uint64_t sectorsPerCluster = table.getSectorPerCluster();
        if (sectorsPerCluster == 0) return false;
        const std::vector<uint32_t>& clusters = *find.clusterList;
        const uint64_t firstLba = table.convertClusterToLBA(clusters.front());
        if (firstLba == 0) return false;
        const uint64_t skip =
            find.startLBA >= firstLba && find.startLBA < firstLba + sectorsPerCluster ? find.startLBA - firstLba : 0;
        CardBytes bytes(runsOf(find, skip), find.bytesPerSector);
        const std::optional<VideoFile> file = findFile(bytes);
        if (!file || file->size == 0) return false;
        const uint64_t clusterBytes = sectorsPerCluster * find.bytesPerSector;
        const uint64_t needed = (skip * find.bytesPerSector + file->size + clusterBytes - 1) / clusterBytes;
        find.clusterList = std::make_shared<std::vector<uint32_t>>(
            clusters.begin(), clusters.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(needed, clusters.size())));
        find.startLBA = firstLba + skip;
        describeFound(find, *file);
        return true;
    }

    // The candidate clusters as sector runs, neighbours joined so that reads
    // stay large; clusters that would reach past the medium end the runs.
    static std::vector<SectorRun> runsOf(const LK_FILE_FORMAT_CLUSTER_INFO& find, uint64_t skip)
    {
        const FATTableInfo& table = *find.fatTableInfo;
        const uint64_t sectorsPerCluster = table.getSectorPerCluster();
        std::vector<SectorRun> runs;
        for (const uint32_t cluster : *find.clusterList) {
            const uint64_t lba = table.convertClusterToLBA(cluster);
            if (lba == 0 || (find.lastLBA != 0 && lba + sectorsPerCluster - 1 > find.lastLBA)) break;
            if (!runs.empty() && runs.back().lba + runs.back().count == lba)
                runs.back().count += sectorsPerCluster;
            else
                runs.push_back({lba, sectorsPerCluster});
        }
        if (runs.empty() || skip >= runs.front().count) return {};
        runs.front().lba += skip;
        runs.front().count -= skip;
        return runs;
    }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) FileRescuePluginInterface* getPluginInstance()
{
    static VideoPlugin plugin;
    return &plugin;
}
