#include "lkspfatrescue/fatarchivewriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>

#include "lksprestore/archivefile.h"
#include "lkspcommon/fileio.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkexception.h"

namespace {
// Consecutive clusters are read and written in runs of up to this many bytes,
// so that cards with small clusters are not copied a sector at a time.
constexpr uint32_t kRunBytes = 256 * 1024;
// Paths keep the 260-character limit of the records' path buffers; a longer
// one is refused rather than cut.
constexpr size_t kPathLimit = 260;

}  // namespace

// The open archive: its descriptor and the bytes of settled records in it.
class FATArchiveWriter::Archive {
public:
    Archive(const std::string& path, const ErrorSite& site)
    {
        // Removing the old archive first makes O_EXCL create a file of ours
        // with mode 0600, whatever a previous one was.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw LkIOException(lkErrorFromErrno(errno, false), site.source, site.createLine);
        handle_ = HandleManager(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (handle_.get() < 0) throw LkIOException(lkErrorFromErrno(errno, false), site.source, site.createLine);
    }

    uint64_t size() const { return size_; }

    // Writes all of `bytes` at `offset` bytes past the settled data; 0 or the
    // code of the failed write.
    uint32_t writeAt(const uint8_t* data, size_t bytes, uint64_t offset)
    {
        const IoResult written = writeAll(handle_.get(), data, bytes, size_ + offset);
        if (written.error != 0) return lkErrorFromErrno(written.error, false);
        if (written.done < bytes) return LkError::DiskFull;
        return 0;
    }

    void settle(uint64_t recordBytes) { size_ += recordBytes; }

    // Drops whatever was written after the settled data.
    void truncateToSettled() { (void)::ftruncate(handle_.get(), static_cast<off_t>(size_)); }

private:
    HandleManager handle_;
    uint64_t size_ = 0;
};

FATArchiveWriter::FATArchiveWriter(Settings settings, LKSPCriticalSection& lock, ErrorSite site)
    : settings_(std::move(settings)), lock_(lock), site_(site)
{
}

std::string FATArchiveWriter::archiveName() { return ArchiveFile::name(ArchiveFile::kFatPattern); }

int FATArchiveWriter::hasArchiveRoom(uint64_t archiveBytes, uint64_t fileSize) const
{
    return hasRoom(settings_.archiveLimit, settings_.archiveCount, archiveBytes, fileSize) ? 1 : 0;
}

bool FATArchiveWriter::hasRoom(uint64_t archiveLimit, uint32_t archiveCount, uint64_t archiveBytes, uint64_t fileSize)
{
    if (fileSize >= ArchiveFile::kRecordLimit) return false;
    using Wide = unsigned __int128;
    const Wide total = Wide{archiveBytes} + fileSize;
    const Wide allArchives = Wide{archiveLimit} * archiveCount;
    return total < allArchives && total <= archiveLimit;
}

FATArchiveWriter::Summary FATArchiveWriter::write(const ArchiveFileInfoListPtr& list, size_t recordCount,
                                                  const ClusterReader& readClusters, const CancelQuery& cancelled)
{
    ArchiveFileInfoList records;
    {
        CriticalSectionLock guard(lock_);
        if (list) records.assign(list->begin(), list->begin() + std::min(recordCount, list->size()));
    }
    const std::string name = archiveName();
    std::unique_ptr<Archive> archivePtr;
    try {
        const std::string path = (std::filesystem::path(settings_.folder) / name).string();
        if (path.size() >= kPathLimit) throw LkIOException(LkError::FilenameTooLong, site_.source, site_.createLine);
        archivePtr = std::make_unique<Archive>(path, site_);
        buffer_.assign(std::max(kRunBytes, settings_.clusterBytes), 0);
    } catch (const std::bad_alloc&) {
        settleRestAsClusterRecords(records, 0);
        throw LkIOException(LkError::NotEnoughMemory, site_.source, site_.memoryLine);
    } catch (const LkIOException&) {
        // Without an archive every record stays on the card, and is listed.
        settleRestAsClusterRecords(records, 0);
        throw;
    }
    Archive& archive = *archivePtr;

    Summary summary;
    for (size_t index = 0; index < records.size(); ++index) {
        if (cancelled()) {
            summary.cancelled = true;
            break;
        }
        const ArchiveFileInfoPtr& find = records[index];
        ARCHIVE_FILE_INFO& record = *find;
        uint64_t fileSize = 0;
        std::shared_ptr<ClusterList> clusters;
        {
            CriticalSectionLock guard(lock_);
            if (record.isHidden()) continue;
            fileSize = record.size();
            clusters = record.clusters();
        }
        if (!hasArchiveRoom(archive.size(), fileSize)) {
            settleAsClusterRecord(find);
            ++summary.leftOnCard;
            continue;
        }

        CopyResult result = CopyResult::Failed;
        uint64_t zeroFilled = 0;
        try {
            result = clusters ? copyRecord(archive, fileSize, *clusters, readClusters, cancelled, summary, zeroFilled)
                              : (fileSize == 0 ? CopyResult::Copied : CopyResult::Failed);
        } catch (const LkIOException& error) {
            archive.truncateToSettled();
            if (!isMediumGone(error.getErrorCode())) {
                if (summary.firstErrorCode == 0) summary.firstErrorCode = error.getErrorCode();
            } else {
                // Nothing more can be read: what is left is listed from the card.
                settleRestAsClusterRecords(records, index);
                rethrowLkIOException(error);
            }
        }

        if (result == CopyResult::Cancelled) {
            archive.truncateToSettled();
            summary.cancelled = true;
            break;
        }
        if (result == CopyResult::Failed) {
            archive.truncateToSettled();
            settleAsClusterRecord(find);
            ++summary.leftOnCard;
            ++summary.failed;
            continue;
        }
        const uint64_t start = archive.size();
        archive.settle(fileSize);
        {
            CriticalSectionLock guard(lock_);
            record.archivedAt({name, start});
            record.noteZeroFilled(zeroFilled);
            record.settle();
        }
        handOn(find);
        ++summary.archived;
    }
    return summary;
}

// Copies the record's clusters behind the settled data, in runs of
// consecutive clusters. Failed: the list ends before the size is reached, a
// read comes back short, or a write fails.
FATArchiveWriter::CopyResult FATArchiveWriter::copyRecord(Archive& archive, uint64_t fileSize,
                                                          const ClusterList& clusters,
                                                          const ClusterReader& readClusters,
                                                          const CancelQuery& cancelled, Summary& summary,
                                                          uint64_t& zeroFilled)
{
    const uint64_t clusterBytes = settings_.clusterBytes;
    const uint32_t clustersPerRun =
        static_cast<uint32_t>(std::max<uint64_t>(1, buffer_.size() / std::max<uint64_t>(1, clusterBytes)));
    uint64_t left = fileSize;
    uint64_t written = 0;
    size_t next = 0;
    while (left > 0) {
        if (cancelled()) return CopyResult::Cancelled;
        if (next >= clusters.size() || clusterBytes == 0) return CopyResult::Failed;
        // A run: consecutive cluster numbers, no more than the buffer holds
        // and no more than the file still needs.
        uint32_t run = 1;
        while (run < clustersPerRun && next + run < clusters.size() && clusters[next + run] == clusters[next] + run &&
               uint64_t{run} * clusterBytes < left)
            ++run;
        const uint32_t runBytes = static_cast<uint32_t>(run * clusterBytes);
        const uint32_t got = readClusters(clusters[next], run, buffer_.data(), runBytes, zeroFilled);
        const uint64_t wanted = std::min<uint64_t>(left, runBytes);
        if (got < wanted) return CopyResult::Failed;
        const uint32_t code = archive.writeAt(buffer_.data(), static_cast<size_t>(wanted), written);
        if (code != 0) {
            if (summary.firstErrorCode == 0) summary.firstErrorCode = code;
            return CopyResult::Failed;
        }
        written += wanted;
        left -= wanted;
        next += run;
    }
    return CopyResult::Copied;
}

void FATArchiveWriter::settleRestAsClusterRecords(const ArchiveFileInfoList& records, size_t from)
{
    CriticalSectionLock guard(lock_);
    for (size_t index = from; index < records.size(); ++index)
        if (!records[index]->isHidden()) settleAsClusterRecord(records[index]);
}

void FATArchiveWriter::settleAsClusterRecord(const ArchiveFileInfoPtr& find)
{
    {
        CriticalSectionLock guard(lock_);
        find->settle();
    }
    handOn(find);
}

void FATArchiveWriter::handOn(const ArchiveFileInfoPtr& find) const
{
    if (settings_.sink) settings_.sink->settled(find);
}
