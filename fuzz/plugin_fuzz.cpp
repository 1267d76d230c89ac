// One file-format plug-in (the module named by LKSP_FUZZ_PLUGIN, loaded as
// the program loads it) over a card made from the fuzz input: the header
// check of the first sector, then the analysis with or without a FAT.
//
// Input: 1 byte, the mode (bit 0: along clusters; bits 1-2: 1, 2, 4 or 8
// sectors per cluster; bits 3-7: candidate clusters left out of the list,
// as a mask over the first five); 1 byte, the range in sectors (1 to 256);
// then the card's bytes from LBA 1 on (LBA 0 is the sector before the
// cluster heap; zeros after the input's bytes).
//
// Checked: the plug-in reads no sector outside the range or the listed
// clusters (the card traps); a find lies inside what it was handed: size
// above 0 and within the range, end LBA within it, the chain a prefix of the
// candidates that holds the file, the extension terminated.
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lkspfatrescue/fattableinfo.h"
#include "lksprestore/filerescueplugininterface.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/sectordevice.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr size_t kHeaderSize = 2;
constexpr uint64_t kFirstLba = 1;

// The card: the input's bytes from LBA 1, zeros after them; a read of any
// sector the plug-in was not handed traps.
class GuardedCard : public SectorDevice {
public:
    GuardedCard(const uint8_t* data, size_t size, uint64_t sectors, std::vector<bool> allowed)
        : sectors_(sectors), allowed_(std::move(allowed))
    {
        content_.resize(static_cast<size_t>(sectors * kSector));
        std::memcpy(content_.data() + kFirstLba * kSector, data,
                    std::min<size_t>(size, content_.size() - kFirstLba * kSector));
    }
    uint32_t sectorSize() const override { return kSector; }
    uint64_t sectorCount() const override { return sectors_; }
    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override
    {
        for (uint64_t lba = offset / kSector; lba < (offset + length + kSector - 1) / kSector; ++lba)
            if (lba >= allowed_.size() || !allowed_[lba]) __builtin_trap();
        std::memcpy(buffer, content_.data() + offset, length);
        return length;
    }
    void writeAt(const uint8_t*, size_t, uint64_t) override { __builtin_trap(); }

private:
    std::vector<uint8_t> content_;  // the whole card
    uint64_t sectors_;
    std::vector<bool> allowed_;
};

FileRescuePluginInterface* plugin()
{
    static FileRescuePluginInterface* const instance = [] {
        void* library = ::dlopen(LKSP_FUZZ_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!library) __builtin_trap();
        const auto entry = reinterpret_cast<GetPluginInstanceFunction>(::dlsym(library, kGetPluginInstanceSymbol));
        FileRescuePluginInterface* const found = entry ? entry() : nullptr;
        if (!found) __builtin_trap();
        return found;
    }();
    return instance;
}

void checkExtension(const char (&extension)[4])
{
    if (std::find(extension, extension + 4, '\0') == extension + 4) __builtin_trap();
}

void analyzeRange(const LkSectorStream& card, uint64_t endLba)
{
    auto find = std::make_shared<LK_FILE_FORMAT_INFO>();
    find->startLBA = kFirstLba;
    find->endLBA = endLba;
    find->lastLBA = card.ComputeAvailableLastSector();
    find->bytesPerSector = kSector;
    FileFormatInfoList finds{find};
    if (plugin()->analyzeFileFormat(finds) != 1) return;
    const uint64_t rangeBytes = (endLba - kFirstLba + 1) * kSector;
    if (find->fileSize == 0 || find->fileSize > rangeBytes - find->byteOffset) __builtin_trap();
    if (find->endLBA > endLba || find->endLBA != find->startLBA + (find->byteOffset + find->fileSize - 1) / kSector)
        __builtin_trap();
    checkExtension(find->extension);
}

void analyzeClusters(const LkSectorStream& card, const std::vector<uint32_t>& candidates, uint32_t sectorsPerCluster)
{
    auto find = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
    find->clusterList = std::make_shared<std::vector<uint32_t>>(candidates);
    find->fatTableInfo = std::make_shared<FATTableInfo>(FATDataListPtr{}, kFirstLba, sectorsPerCluster, kSector);
    find->startLBA = kFirstLba;
    find->lastLBA = card.ComputeAvailableLastSector();
    find->bytesPerSector = kSector;
    FileFormatClusterInfoList finds{find};
    if (plugin()->analyzeFileFormatCluster(finds) != 1) return;
    const std::vector<uint32_t>& chain = *find->clusterList;
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * kSector;
    if (chain.empty() || chain.size() > candidates.size() ||
        !std::equal(chain.begin(), chain.end(), candidates.begin()))
        __builtin_trap();
    if (find->fileSize == 0 || find->fileSize > chain.size() * clusterBytes ||
        find->fileSize + clusterBytes <= chain.size() * clusterBytes - find->byteOffset)
        __builtin_trap();
    checkExtension(find->extension);
}
}  // namespace

// The module is loaded before the first input, so that its coverage counts.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    plugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize) return 0;
    const bool alongClusters = data[0] & 1;
    const uint32_t sectorsPerCluster = 1u << ((data[0] >> 1) & 3);
    const uint8_t leftOut = data[0] >> 3;
    const uint64_t rangeSectors = uint64_t{data[1]} + 1;
    const uint8_t* content = data + kHeaderSize;
    const size_t contentSize = size - kHeaderSize;
    const uint64_t contentSectors = (contentSize + kSector - 1) / kSector;
    // The card runs on past the range, so that a read beyond it has a sector to hit.
    const uint64_t cardSectors = kFirstLba + std::max(contentSectors, rangeSectors) + 16;

    std::vector<bool> allowed(cardSectors, false);
    std::vector<uint32_t> candidates;
    uint64_t endLba = kFirstLba + rangeSectors - 1;
    if (alongClusters) {
        const uint64_t clusters = (cardSectors - kFirstLba) / sectorsPerCluster;
        for (uint32_t cluster = 2; cluster < clusters + 2; ++cluster) {
            if (cluster - 2 < 5 && (leftOut >> (cluster - 2) & 1) && cluster != 2) continue;
            candidates.push_back(cluster);
            const uint64_t first = kFirstLba + uint64_t{cluster - 2} * sectorsPerCluster;
            for (uint64_t lba = first; lba < first + sectorsPerCluster; ++lba) allowed[lba] = true;
        }
    } else {
        for (uint64_t lba = kFirstLba; lba <= endLba; ++lba) allowed[lba] = true;
    }
    auto card = std::make_shared<LkSectorStream>();
    card->OpenDevice(std::make_shared<GuardedCard>(content, contentSize, cardSectors, std::move(allowed)),
                     "fuzz:plugin");
    plugin()->setDriveLetter("fuzz:plugin");
    plugin()->setCard(card);

    std::vector<uint8_t> first(kSector, 0);
    std::memcpy(first.data(), content, std::min<size_t>(contentSize, kSector));
    plugin()->checkFileHeader(first.data(), kSector);
    if (alongClusters)
        analyzeClusters(*card, candidates, sectorsPerCluster);
    else
        analyzeRange(*card, endLba);
    return 0;
}
