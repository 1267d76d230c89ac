// The test plug-in: finds, describes and rebuilds files of the test format
// (testformat.h), on cards with or without a FAT.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lksprestore/filerescueplugininterface.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lksectorstream.h"
#include "testformat.h"

namespace {
// Analysis reads the header from the card and narrows each find to the file's true size. Restoring
// gathers the stored bytes from a sector range or a cluster chain, and both ways end in
// writeRebuilt, which checks the header again before it writes. Card reads go through readBytes,
// so getCard() must yield a card before any analysis or restore.
class TestFormatPlugin : public FileRescuePluginInterface {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return sector && TestFormat::parseHeader(sector, bytesPerSector) ? 1 : 0;
    }

    int analyzeFileFormat(FileFormatInfoList& finds) override
    {
        // An empty list gives 0. One bad find also turns the result to 0, but the loop goes on, so
        // later finds are still described unless the cancel flag is set.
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

    int restoreFileFormat(uint64_t startLBA, uint64_t byteOffset, uint64_t endLBA, const char* outputPath,
                          uint64_t fileSize) override
    {
        const uint64_t sectorSize = getCard()->getDefaultNumberOfBytesPerSector();
        // Checked before the buffer is allocated, so a caller's size can ask for at most 16 MiB
        // plus the 32 header bytes.
        if (fileSize > TestFormat::kHeaderSize + TestFormat::kMaxPayload) return 0;
        // endLBA is inclusive, hence the + 1. With 512-byte sectors, start 5, offset 0 and end 6,
        // a file of 1000 bytes ends at 3560, within the limit of 3584.
        if (startLBA * sectorSize + byteOffset + fileSize > (endLBA + 1) * sectorSize) return 0;
        std::vector<uint8_t> stored(fileSize);
        readBytes(startLBA, byteOffset, stored.data(), fileSize);
        return writeRebuilt(stored, outputPath);
    }

    int restoreFileFormatCluster(const ClusterTable* fatTableInfo, uint64_t lba, uint64_t byteOffset,
                                 const std::vector<uint32_t>* clusters, const char* outputPath,
                                 uint64_t fileSize) override
    {
        // Without the table nothing says where the clusters lie.
        if (!fatTableInfo || !clusters || clusters->empty() ||
            fileSize > TestFormat::kHeaderSize + TestFormat::kMaxPayload)
            return 0;
        const uint64_t sectorSize = getCard()->getDefaultNumberOfBytesPerSector();
        const uint64_t sectorsPerCluster = fatTableInfo->getSectorPerCluster();
        if (sectorsPerCluster == 0) return 0;
        const uint64_t clusterBytes = sectorsPerCluster * sectorSize;
        const uint64_t firstLba = fatTableInfo->convertClusterToLBA(clusters->front());
        // The start must lie in the first listed cluster; this also keeps the subtraction below
        // from wrapping.
        if (lba < firstLba || lba >= firstLba + sectorsPerCluster) return 0;
        uint64_t inner = (lba - firstLba) * sectorSize + byteOffset;
        std::vector<uint8_t> stored(fileSize);
        uint64_t done = 0;
        // Only the first cluster is entered at an inner offset; each later one is read from its
        // start. Clusters need not be adjacent, so each number is converted on its own.
        for (size_t i = 0; done < fileSize; ++i, inner = 0) {
            // Fails when the list runs out before fileSize bytes are gathered, or when byteOffset
            // leads past the end of the first cluster.
            if (i >= clusters->size() || inner >= clusterBytes) return 0;
            const uint64_t take = std::min(clusterBytes - inner, fileSize - done);
            readBytes(fatTableInfo->convertClusterToLBA((*clusters)[i]), inner, stored.data() + done, take);
            done += take;
        }
        return writeRebuilt(stored, outputPath);
    }

private:
    // `length` bytes of the card from `skip` bytes past the start of `lba`.
    void readBytes(uint64_t lba, uint64_t skip, uint8_t* out, uint64_t length) const
    {
        const std::shared_ptr<LkSectorStream> card = getCard();
        const uint32_t sectorSize = card->getDefaultNumberOfBytesPerSector();
        lba += skip / sectorSize;
        skip %= sectorSize;
        // Rounds up to whole sectors, counting the skipped bytes: skip 100 and length 1000 with
        // 512-byte sectors give 1611 / 512 = 3 sectors.
        const uint32_t sectors = static_cast<uint32_t>((skip + length + sectorSize - 1) / sectorSize);
        std::vector<uint8_t> buffer(static_cast<size_t>(sectors) * sectorSize);
        card->ReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, sectors, true);
        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(skip), length, out);
    }

    std::optional<TestFormat::Header> headerAt(uint64_t lba) const
    {
        std::vector<uint8_t> sector(getCard()->getDefaultNumberOfBytesPerSector());
        readBytes(lba, 0, sector.data(), sector.size());
        return TestFormat::parseHeader(sector.data(), sector.size());
    }

    template <class Find>
    static void describeFound(Find& find, const TestFormat::Header& header)
    {
        find.byteOffset = 0;
        find.fileSize = header.fileSize();
        // Four characters, so the terminating null is copied with "TFM".
        std::copy_n(TestFormat::kExtension, 4, find.extension);
        find.restoreByPlugin = (header.flags & TestFormat::kScrambled) ? 1 : 0;
    }

    bool describe(LK_FILE_FORMAT_INFO& find) const
    {
        if (find.bytesPerSector == 0) return false;
        const std::optional<TestFormat::Header> header = headerAt(find.startLBA);
        if (!header) return false;
        // The size is at least 32, so subtracting 1 cannot wrap. From sector 5, a 512-byte file
        // ends in sector 5 and a 513-byte file in sector 6.
        const uint64_t lastSector = find.startLBA + (header->fileSize() - 1) / find.bytesPerSector;
        if (lastSector > find.endLBA || lastSector > find.lastLBA) return false;
        describeFound(find, *header);
        find.endLBA = lastSector;
        return true;
    }

    // The file is taken to lie in the first candidate clusters, in order.
    bool describe(LK_FILE_FORMAT_CLUSTER_INFO& find) const
    {
        if (!find.clusterList || find.clusterList->empty() || !find.fatTableInfo || find.bytesPerSector == 0)
            return false;
        const uint64_t clusterBytes = uint64_t{find.fatTableInfo->getSectorPerCluster()} * find.bytesPerSector;
        if (clusterBytes == 0) return false;
        const uint64_t firstLba = find.fatTableInfo->convertClusterToLBA(find.clusterList->front());
        const std::optional<TestFormat::Header> header = headerAt(firstLba);
        if (!header) return false;
        // Rounds up: a file of 4097 bytes needs two clusters of 4096.
        const uint64_t needed = (header->fileSize() + clusterBytes - 1) / clusterBytes;
        if (needed > find.clusterList->size()) return false;
        // A new vector replaces the list, so the candidate vector itself stays unchanged for other
        // holders.
        find.clusterList = std::make_shared<std::vector<uint32_t>>(
            find.clusterList->begin(), find.clusterList->begin() + static_cast<std::ptrdiff_t>(needed));
        find.startLBA = firstLba;
        describeFound(find, *header);
        return true;
    }

    static int writeRebuilt(const std::vector<uint8_t>& stored, const char* outputPath)
    {
        // The flags are needed here for kDamaged; rebuild returns nothing unless the header's size
        // matches the stored size exactly.
        const std::optional<TestFormat::Header> header = TestFormat::parseHeader(stored.data(), stored.size());
        const std::vector<uint8_t> plain = TestFormat::rebuild(stored);
        if (!header || plain.empty() || !outputPath) return 0;
        HandleManager file(::open(outputPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) return 0;
        const bool damaged = header->flags & TestFormat::kDamaged;
        // A damaged file leaves its first half at outputPath and still reports 0.
        const size_t length = damaged ? plain.size() / 2 : plain.size();
        // Closing is checked too, since a write error may only show up then.
        if (!writeAll(file.get(), plain.data(), length) || file.close() != 0) return 0;
        return damaged ? 0 : 1;
    }

    static bool writeAll(int handle, const uint8_t* data, size_t length)
    {
        // write() may take fewer bytes than asked, so the rest is offered again until none is
        // left.
        while (length > 0) {
            const ssize_t written = ::write(handle, data, length);
            if (written <= 0) return false;
            data += written;
            length -= static_cast<size_t>(written);
        }
        return true;
    }
};
}  // namespace

// C linkage keeps the exported name unmangled for lookup by name. The instance is static and
// shared by all callers, who must not delete it.
extern "C" __attribute__((visibility("default"))) FileRescuePluginInterface* getPluginInstance()
{
    static TestFormatPlugin plugin;
    return &plugin;
}
