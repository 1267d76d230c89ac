/*
 * Runs a card rescue in two steps: execute first analyzes the card and fills the list of found
 * files, then, called with mode 1, copies the listed files into the archive. Clusters kept in the
 * work folder during the analysis are handed to the copy, which reads only the rest from the card.
 * criticalSection_ guards the list and its records, stateMutex_ the other shared pointers, the
 * folder and the summary, and cancel_ is passed on to each published FAT copy.
 */
#include "lkspfatrescue/fatfamilyrescue.h"

#include <algorithm>
#include <new>
#include <vector>

#include "lksprestore/archivefile.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// A FAT is read in runs of 1 MiB.
constexpr uint32_t kFATRunSectors = 2048;
}  // namespace

FatFamilyRescue::FatFamilyRescue(std::shared_ptr<LkSectorStream> card, FATArchiveWriter::ErrorSite site,
                                 uint32_t archiveLimit, uint32_t archiveCount)
    : card_(std::move(card)), archiveSite_(site), archiveFileSize_(archiveLimit), archiveFileCount_(archiveCount)
{
}

FatFamilyRescue::~FatFamilyRescue() = default;

void FatFamilyRescue::setArchiveFileInfo(uint32_t archiveLimit, uint32_t archiveCount)
{
    archiveFileSize_ = archiveLimit;
    archiveFileCount_ = archiveCount;
}

// A published size of 0 means none is known, so the typical size for the card's capacity stands
// in. The result is 0 only if that is 0 too or the card reports no sectors.
uint32_t FatFamilyRescue::usableSectorsPerCluster() const
{
    const uint32_t published = clusterGeometry().sectorsPerCluster;
    if (published != 0) return published;
    const uint64_t sectors = card().available();
    return sectors == 0 ? 0 : ClusterGeometry::typicalSectorsPerCluster(sectors * card().getNumberOfBytesPerSector());
}

// Callers take this lock to walk the list from getArchiveFileVector, which is the live list and
// not a copy.
LKSPCriticalSection* FatFamilyRescue::getCriticalSection() { return &criticalSection_; }

E_RESCUE_LEVEL FatFamilyRescue::execute(int mode)
{
    try {
        if (mode == 1) {
            writeArchiveFiles();
        } else {
            // The flag returns to 1 only when analyze comes back, so an error leaves the analysis
            // marked as not done. Data kept by an earlier analysis is let go before the new one
            // starts.
            analysisDone_ = 0;
            endCapture();
            analyze();
            analysisDone_ = 1;
        }
    } catch (const LkIOException& error) {
        rethrowLkIOException(error);
    }
    return getRescueLevel();
}

ArchiveFileInfoListPtr FatFamilyRescue::getArchiveFileVector()
{
    CriticalSectionLock guard(criticalSection_);
    return archiveFileVector_;
}

// Null counts as empty, and with an empty folder startCapture keeps nothing.
void FatFamilyRescue::setTempFolder(const char* folder)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    tempFolder_ = folder ? folder : "";
}

void FatFamilyRescue::setListedSectors(std::shared_ptr<ListedSectors> listed)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    listedSectors_ = std::move(listed);
}

void FatFamilyRescue::setFindSink(std::shared_ptr<FindSink> sink)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    findSink_ = std::move(sink);
}

std::shared_ptr<ListedSectors> FatFamilyRescue::listedSectors() const
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return listedSectors_;
}

std::shared_ptr<FATTableInfo> FatFamilyRescue::getSkipFATTableInfo()
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return skipFATTableInfo_;
}

void FatFamilyRescue::releaseSkipFATTableInfo()
{
    std::shared_ptr<FATTableInfo> released;  // freed after the guard
    std::lock_guard<std::mutex> guard(stateMutex_);
    released.swap(skipFATTableInfo_);
}

void FatFamilyRescue::setCancel(int cancel)
{
    // Stored before the lock is taken: a copy published earlier is reached by the loop below, and
    // one published later reads the new value under the same lock. Either way no copy misses the
    // cancel.
    cancel_.store(cancel);
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (!fatDataList_) return;
    for (const FATDataPtr& copy : *fatDataList_)
        if (copy) copy->setCancel(cancel);
}

int FatFamilyRescue::getCancel() { return cancel_.load(); }

FATArchiveWriter::Summary FatFamilyRescue::getArchiveSummary() const
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return archiveSummary_;
}

// Tries the last sector the card reports and searches for the real one only if that read fails.
uint64_t FatFamilyRescue::lastReadableSector()
{
    uint64_t last = getAvailableLastSector();
    try {
        std::vector<uint8_t> sector(card().getDefaultNumberOfBytesPerSector());
        card().ReadSector(sector.data(), static_cast<uint32_t>(sector.size()), last, 1, false);
    } catch (const LkIOException&) {
        last = card().SearchAvailableLastSector();
    }
    return last;
}

// Allows 16 MiB plus one byte for every 16 sectors: 32,000,000 sectors give 16,777,216 + 2,000,000
// = 18,777,216 bytes.
uint64_t FatFamilyRescue::wholeFATEntryLimit() const
{
    constexpr uint64_t kFixedBytes = 16ull << 20;
    return kFixedBytes + (getAvailableLastSector() + 1) / 16;
}

// Reads in runs so that a cancel takes effect between them: 5000 sectors go as 2048, 2048 and 904.
// False means cancelled, buffer too small or a failed read, and the buffer may then be partly
// filled. Only the loss of the medium is raised as an error, since other reads would fail as well.
bool FatFamilyRescue::readFATRuns(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint64_t sectors)
{
    const uint32_t sectorBytes = card().getDefaultNumberOfBytesPerSector();
    for (uint64_t done = 0; done < sectors;) {
        if (cancelled()) return false;
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kFATRunSectors, sectors - done));
        const uint64_t offset = done * sectorBytes;
        // Keeps the subtraction in the read below from wrapping to a huge size.
        if (offset > bytes) return false;
        try {
            card().ReadSector(buffer + offset, static_cast<uint32_t>(bytes - offset), lba + done, count, false);
        } catch (const LkIOException& error) {
            if (isMediumGone(error.getErrorCode())) rethrowLkIOException(error);
            return false;
        }
        done += count;
    }
    return true;
}

// A null list withdraws the copies. Otherwise they take over the current cancel state, which may
// have been set before they existed.
void FatFamilyRescue::publishFATData(const FATDataListPtr& copies)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    fatDataList_ = copies;
    if (!fatDataList_) return;
    for (const FATDataPtr& copy : *fatDataList_)
        if (copy) copy->setCancel(cancel_.load());
}

// Needs a list published by publishFATData beforehand and a copy that is not null.
void FatFamilyRescue::addFATData(const FATDataPtr& copy)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    copy->setCancel(cancel_.load());
    fatDataList_->push_back(copy);
}

void FatFamilyRescue::publishSkipTable(const std::shared_ptr<FATTableInfo>& table)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    skipFATTableInfo_ = table;
}

// With keepObject, holders of the current list see it emptied and refilled; without it they keep
// the old records and a new list starts.
ArchiveFileInfoListPtr FatFamilyRescue::startFoundFileList(bool keepObject)
{
    CriticalSectionLock guard(criticalSection_);
    if (keepObject && archiveFileVector_)
        archiveFileVector_->clear();
    else
        archiveFileVector_ = std::make_shared<ArchiveFileInfoList>();
    return archiveFileVector_;
}

// startFoundFileList has to run first, as the list is used without a null check.
void FatFamilyRescue::appendRecord(const ArchiveFileInfoPtr& record)
{
    CriticalSectionLock guard(criticalSection_);
    archiveFileVector_->push_back(record);
}

// Does nothing when the cluster size is unknown, the archive limit is 0 or no work folder is set;
// the copy then reads everything from the card.
void FatFamilyRescue::startCapture()
{
    const uint32_t clusterBytes = getClusterBufferSize();
    const uint64_t limit = archiveFileSize_.load();
    if (clusterBytes == 0 || limit == 0) return;
    // The file never holds more than the limit: with the archive and the
    // signature archive (each at most the limit, which is at most a quarter
    // of the free space counted with the file) it fits in the work folder.
    // Whole clusters of files chosen by their sizes may pass it: the last
    // ones are then read from the card.
    std::shared_ptr<KeptCardData> capture;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (tempFolder_.empty()) return;
        capture = std::make_shared<KeptCardData>(tempFolder_, ArchiveFile::kFatKeptName, clusterBytes, limit);
    }
    std::lock_guard<std::mutex> guard(stateMutex_);
    capture_ = std::move(capture);
}

bool FatFamilyRescue::archiveCouldTake(uint64_t archivedBytes, uint64_t fileSize) const
{
    return FATArchiveWriter::hasRoom(archiveFileSize_.load(), archiveFileCount_.load(), archivedBytes, fileSize);
}

// The returned pointer keeps the capture alive even if endCapture runs meanwhile.
std::shared_ptr<KeptCardData> FatFamilyRescue::capture() const
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return capture_;
}

// The capture's file is wiped when its last holder lets it go.
void FatFamilyRescue::endCapture()
{
    // Declared before the guard and so destroyed after it: the file is not wiped while stateMutex_
    // is held.
    std::shared_ptr<KeptCardData> ended;
    std::lock_guard<std::mutex> guard(stateMutex_);
    ended.swap(capture_);
}

uint64_t FatFamilyRescue::getHeldCardBytes() const
{
    const std::shared_ptr<KeptCardData> held = capture();
    return held ? held->heldBytes() : 0;
}

KeptSectors FatFamilyRescue::getHeldCardSectors()
{
    const std::shared_ptr<KeptCardData> held = capture();
    const uint32_t sectorsPerCluster = getSectorPerCluster();
    if (!held || held->heldBytes() == 0 || sectorsPerCluster == 0) return {};
    // The second value is where cluster 0 would lie, so that cluster times size plus this base
    // gives the sector. It is signed because it can be negative: with cluster 2 at sector 100 and
    // 64 sectors each it is -28, and cluster 5 lies at -28 + 320 = 292.
    return {held, static_cast<int64_t>(convertClusterToLBA(2)) - 2 * int64_t{sectorsPerCluster}, sectorsPerCluster};
}

// Copies the records listed so far into the archive; records appended later
// are not written. Every error passes on, to be stored and reported: an
// error swallowed here would end the writing as if it had finished, leaving
// the records not reached unsettled without a word.
void FatFamilyRescue::writeArchiveFiles()
{
    ArchiveFileInfoListPtr list;
    size_t count = 0;
    {
        // List and count are taken together under the lock, which fixes where the copy ends while
        // the analysis may still append.
        CriticalSectionLock guard(criticalSection_);
        list = archiveFileVector_;
        count = list ? list->size() : 0;
    }
    FATArchiveWriter::Settings settings;
    {
        // Folder and sink are copied, so setting others during the writing does not affect it.
        std::lock_guard<std::mutex> guard(stateMutex_);
        settings.folder = tempFolder_;
        settings.sink = findSink_;
    }
    settings.archiveLimit = archiveFileSize_;
    settings.archiveCount = archiveFileCount_;
    settings.clusterBytes = getClusterBufferSize();
    FATArchiveWriter writer(std::move(settings), criticalSection_, archiveSite_);

    const uint32_t sectorsPerCluster = getSectorPerCluster();
    const uint32_t clusterBytes = getClusterBufferSize();
    // Clusters the analysis kept are taken from the work folder, the rest
    // from the card; the capture is wiped on every way out of the copy.
    const std::shared_ptr<KeptCardData> held = capture();
    endCapture();
    const auto readRun = [this, sectorsPerCluster, clusterBytes, &held](uint32_t first, uint32_t clusterCount,
                                                                        uint8_t* buffer, uint32_t bytes,
                                                                        uint64_t& zeroFilled) {
        // take is asked only if the whole run fits the buffer, with the product in 64 bits. Its
        // result counts clusters from the start of the run: if it gives 3 of 8 from cluster 10,
        // the card read starts at cluster 13, behind the 3 clusters already in the buffer.
        const uint32_t kept =
            held && uint64_t{clusterCount} * clusterBytes <= bytes ? held->take(first, clusterCount, buffer) : 0;
        if (kept == clusterCount) return clusterCount * clusterBytes;
        const uint32_t keptBytes = kept * clusterBytes;
        // Created before the read, so that it counts the sectors zero-filled by this read.
        const LkSectorStream::ZeroFillCount zeros(card());
        const uint32_t got = card().ReadSector(buffer + keptBytes, bytes - keptBytes, convertClusterToLBA(first + kept),
                                               (clusterCount - kept) * sectorsPerCluster, true);
        zeroFilled += zeros.sectors();
        return keptBytes + got;
    };
    FATArchiveWriter::Summary summary;
    // Lack of memory becomes an LkIOException, the one type execute handles.
    try {
        summary = writer.write(list, count, readRun, [this] { return cancelled(); });
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, archiveSite_.source, archiveSite_.memoryLine);
    }
    // Reached only when the writer returns; after an error the previous summary stays.
    std::lock_guard<std::mutex> guard(stateMutex_);
    archiveSummary_ = summary;
}
