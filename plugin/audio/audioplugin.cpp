// The audio plug-in: finds AVI and WAV (RIFF), MIDI and MP3 files by their
// first sector and measures them on the card. None of these needs a rebuild,
// so the host restores every find by its sectors or clusters.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "audioformats.h"
#include "boundedcopy.h"
#include "cardreader.h"
#include "fattableinfo.h"
#include "filerescueplugininterface.h"
#include "lksectorstream.h"

namespace LkspAudio {
namespace {

class AudioPlugin : public FileRescuePluginInterface {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return recognise(sector, bytesPerSector) ? 1 : 0;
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

    // Never asked for: no find of this plug-in needs a rebuild.
    int restoreFileFormat(uint64_t, uint64_t, uint64_t, const char*, uint64_t) override { return 0; }
    int restoreFileFormatCluster(const FATTableInfo*, uint64_t, uint64_t, const std::vector<uint32_t>*,
                                 const char*, uint64_t) override
    {
        return 0;
    }

private:
    static LkSectorStream& stream() { return LkSectorStream::GetInstance(); }

    // The working sector size, when the record and the card agree on it.
    static bool usableSectorSize(uint32_t bytesPerSector)
    {
        return bytesPerSector != 0 && bytesPerSector == stream().getDefaultNumberOfBytesPerSector();
    }

    // The kind and size of the file the reader starts at; size 0 when none.
    uint64_t measureAt(CardReader& reader, AudioKind& kind) const
    {
        std::vector<uint8_t> first(static_cast<size_t>(std::min<uint64_t>(reader.limit(), 512)));
        if (!reader.read(0, first.data(), first.size())) return 0;
        const std::optional<AudioKind> found = recognise(first.data(), static_cast<uint32_t>(first.size()));
        if (!found) return 0;
        kind = *found;
        return measure(kind, reader);
    }

    std::function<bool()> cancelCheck() const
    {
        return [this] { return getCancelFlag() != 0; };
    }

    template <class Find>
    static void describeFound(Find& find, AudioKind kind, uint64_t size)
    {
        find.fileSize = size;
        copyBounded(find.extension, extensionOf(kind));
        find.restoreByPlugin = 0;
    }

    bool describe(LK_FILE_FORMAT_INFO& find) const
    {
        if (!usableSectorSize(find.bytesPerSector) || find.byteOffset >= find.bytesPerSector) return false;
        const uint64_t lastUsable = std::min(find.endLBA, find.lastLBA);
        const ConsecutiveSectors sectors(find.startLBA, lastUsable);
        CardReader reader(sectors, find.byteOffset, find.bytesPerSector, cancelCheck());
        AudioKind kind{};
        const uint64_t size = measureAt(reader, kind);
        if (size == 0) return false;
        describeFound(find, kind, size);
        find.endLBA = find.startLBA + (find.byteOffset + size - 1) / find.bytesPerSector;
        return true;
    }

    // The file is taken to lie in the candidate clusters in list order, from
    // the start sector inside the first of them; the chain handed back is the
    // clusters it needs.
    bool describe(LK_FILE_FORMAT_CLUSTER_INFO& find) const
    {
        if (!find.clusterList || find.clusterList->empty() || !find.fatTableInfo ||
            !usableSectorSize(find.bytesPerSector) || find.byteOffset >= find.bytesPerSector)
            return false;
        const FATTableInfo& fat = *find.fatTableInfo;
        const uint64_t sectorsPerCluster = fat.getSectorPerCluster();
        if (sectorsPerCluster == 0) return false;
        const uint64_t firstLBA = fat.convertClusterToLBA(find.clusterList->front());
        if (firstLBA == 0 || find.startLBA < firstLBA || find.startLBA >= firstLBA + sectorsPerCluster) return false;
        const uint64_t skip = find.startLBA - firstLBA;
        const std::vector<uint32_t>& candidates = *find.clusterList;
        for (uint32_t cluster : candidates)
            if (cluster < 2 || fat.convertClusterToLBA(cluster) + sectorsPerCluster - 1 > find.lastLBA) return false;
        const ClusterSectors sectors(fat, candidates, skip);
        CardReader reader(sectors, find.byteOffset, find.bytesPerSector, cancelCheck());
        AudioKind kind{};
        const uint64_t size = measureAt(reader, kind);
        if (size == 0) return false;
        const uint64_t clusterBytes = sectorsPerCluster * find.bytesPerSector;
        const uint64_t used = skip * find.bytesPerSector + find.byteOffset + size;
        const uint64_t needed = (used + clusterBytes - 1) / clusterBytes;
        find.clusterList = std::make_shared<std::vector<uint32_t>>(
            candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(needed));
        describeFound(find, kind, size);
        return true;
    }
};

}  // namespace
}  // namespace LkspAudio

extern "C" __attribute__((visibility("default"))) FileRescuePluginInterface* getPluginInstance()
{
    static LkspAudio::AudioPlugin plugin;
    return &plugin;
}
