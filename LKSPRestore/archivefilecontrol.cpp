#include "lksprestore/archivefilecontrol.h"

#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "lksprestore/archivefile.h"
#include "lkspcommon/fileio.h"
#include "lksprestore/filerescueplugininterface.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/outputfile.h"
#include "lksprestore/restorefilename.h"
#include "lksprestore/streamrestore.h"

namespace {
constexpr const char* kSource = "archivefilecontrol";
constexpr uint32_t kLineNoRecord = 100;
constexpr uint32_t kLineUnknownKind = 110;
constexpr uint32_t kLineOutOfMemory = 111;
constexpr uint32_t kLinePathTooLong = 120;
constexpr uint32_t kLineCardNotOpen = 130;
constexpr uint32_t kLineNoArchiveName = 200;
constexpr uint32_t kLineArchiveOpen = 201;
constexpr uint32_t kLineArchiveStat = 202;
constexpr uint32_t kLineArchiveTooShort = 203;
constexpr uint32_t kLineArchiveRead = 204;
constexpr uint32_t kLineArchiveEnded = 205;
constexpr uint32_t kLineOutputCreate = 210;
constexpr uint32_t kLineOutputWrite = 211;
constexpr uint32_t kLineOutputClose = 213;
constexpr uint32_t kLineOutputVerify = 214;
constexpr uint32_t kLineNoClusterList = 300;
constexpr uint32_t kLineNoClusterMap = 301;
constexpr uint32_t kLineShortCardRead = 310;
constexpr uint32_t kLineNoPlugin = 320;
constexpr uint32_t kLinePluginFirstCluster = 321;
constexpr uint32_t kLinePluginFailed = 322;
constexpr uint32_t kLineRebuiltOpen = 323;
constexpr uint32_t kLineRebuiltSize = 324;
constexpr uint32_t kLineRebuiltSync = 325;
constexpr uint32_t kLineRebuiltVerify = 326;
constexpr uint32_t kLineNoAvchdRescue = 330;
constexpr uint32_t kLineStreamIncomplete = 331;

constexpr uint32_t kProgressCopied = 90;  // the copy's share of the progress
constexpr uint32_t kProgressPluginStarted = 10;
constexpr uint32_t kProgressDone = 99;  // the caller reports 100 once its worker has ended

[[noreturn]] void raise(uint32_t code, uint32_t line) { throw LkIOException(code, kSource, line); }

[[noreturn]] void raiseErrno(uint32_t line) { raise(lkErrorFromErrno(errno, false), line); }

void raiseOnError(uint32_t code, uint32_t line)
{
    if (code != LkError::None) raise(code, line);
}

// Checks the file a plug-in wrote before anything relies on it: a regular
// file (not a link) of exactly the expected size, flushed to the disk when
// the card is to be wiped afterwards.
void checkRebuiltFile(const std::string& path, uint64_t fileSize, bool flush)
{
    HandleManager file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) raiseErrno(kLineRebuiltOpen);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) raiseErrno(kLineRebuiltOpen);
    if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != fileSize)
        raise(LkError::InvalidData, kLineRebuiltSize);
    if (flush && ::fdatasync(file.get()) != 0) raiseErrno(kLineRebuiltSync);
    if (file.close() != 0) raiseErrno(kLineRebuiltSync);
}

// Whether the record's data can be read from the card along its clusters.
bool hasClusterChain(const ARCHIVE_FILE_INFO& record)
{
    return record.clusterPlace() && record.clusters() && !record.clusters()->empty();
}

// Marks an AVCHD restore as running for the progress readers while it runs.
class RunningAvchdRestore {
public:
    RunningAvchdRestore(std::atomic<StreamRestore*>& slot, StreamRestore* rescue) : slot_(slot) { slot_ = rescue; }
    ~RunningAvchdRestore() { slot_ = nullptr; }
    RunningAvchdRestore(const RunningAvchdRestore&) = delete;
    RunningAvchdRestore& operator=(const RunningAvchdRestore&) = delete;

private:
    std::atomic<StreamRestore*>& slot_;
};
}  // namespace

ArchiveFileControl::ArchiveFileControl() = default;

ArchiveFileControl::~ArchiveFileControl() = default;

void ArchiveFileControl::init(std::shared_ptr<LkSectorStream> card, const std::string& drive, const char* folder,
                              const std::shared_ptr<RestoreClusterMap>& fatRescue, int operatorMode)
{
    card_ = std::move(card);
    drive_ = drive;
    if (folder) tempFolder_ = folder;
    if (fatRescue) fatRescue_ = fatRescue;
    operatorMode_ = operatorMode;
}

void ArchiveFileControl::setArchiveFileList(const ArchiveFileInfoListPtr& list) { archiveFileList_ = list; }

void ArchiveFileControl::setFATTableInfo(const std::shared_ptr<ClusterTable>& fatTableInfo)
{
    fatTableInfo_ = fatTableInfo;
}

void ArchiveFileControl::setTempFolder(const char* folder) { tempFolder_ = folder ? folder : ""; }

void ArchiveFileControl::setFATRescue(const std::shared_ptr<RestoreClusterMap>& fatRescue) { fatRescue_ = fatRescue; }

uint32_t ArchiveFileControl::getRestoreProgress() const
{
    const StreamRestore* avchd = avchdRescue_;
    return avchd ? avchd->getRestoreFileProgress() : restoreProgress_.load();
}

uint32_t ArchiveFileControl::getCountOfFiles() const
{
    return archiveFileList_ ? static_cast<uint32_t>(archiveFileList_->size()) : 0;
}

ArchiveFileInfoPtr ArchiveFileControl::recordAt(uint32_t index) const
{
    if (index >= getCountOfFiles() || !(*archiveFileList_)[index]) raise(LkError::InvalidParameter, kLineNoRecord);
    return (*archiveFileList_)[index];
}

std::string ArchiveFileControl::builtPath(const std::string& name) const
{
    std::string path = tempFolder_;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    // A shortened path could name another file.
    if (path.size() > kMaxBuiltPath) raise(LkError::FilenameTooLong, kLinePathTooLong);
    return path;
}

std::string ArchiveFileControl::getRestoreFileName(uint32_t index) const
{
    return builtPath(makeRestoreFileName(recordAt(index)->shortName()));
}

void ArchiveFileControl::prepareOutputPath(const ARCHIVE_FILE_INFO& record, std::string& path) const
{
    if (path.empty()) path = builtPath(makeRestoreFileName(record.shortName()));
}

void ArchiveFileControl::checkCardIsOpen() const
{
    // Records of one card must never be read from (or, in operator mode,
    // zeroed on) another that was opened since.
    if (!card_ || !card_->IsOpen() || card_->getDrive() != drive_) raise(LkError::NotReady, kLineCardNotOpen);
}

void ArchiveFileControl::ensureWorkBuffer(uint64_t bytes)
{
    if (workBuffer_.size() < bytes) workBuffer_.resize(bytes);
}

bool ArchiveFileControl::restoreFile(uint32_t index, std::string& path)
{
    // Our own reference keeps the record alive for the whole restore.
    const ArchiveFileInfoPtr record = recordAt(index);
    try {
        ensureWorkBuffer(kInitialBufferSize);
        cancel_ = 0;
        restoreProgress_ = 0;
        copyComplete_ = 0;
        cardCopyKept_ = false;
        // Sectors read as zeros by this copy are noted also when a later step
        // fails (zeroing the card in operator mode); an archived copy keeps
        // what its archiving found.
        std::optional<LkSectorStream::ZeroFillCount> copyZeros;
        if (card_) copyZeros.emplace(*card_);
        copyZeros_ = copyZeros ? &*copyZeros : nullptr;
        const auto noteZeros = [&] {
            copyZeros_ = nullptr;
            const uint64_t zeros = copyZeros ? copyZeros->sectors() : 0;
            record->noteZeroFilled(zeros);
            // The AVCHD restore keeps the card's copy by the same rule.
            if (operatorMode_ && record->kind() == RESTORE_AVCHD && zeros > 0) cardCopyKept_ = true;
            record->noteCardCopyKept(cardCopyKept_);
        };
        bool whole = false;
        try {
            switch (record->kind()) {
            case RESTORE_ARCHIVE_FILE: whole = restoreFromArchiveOrCard(*record, path); break;
            case RESTORE_CLUSTER: whole = restoreFromCluster(*record, path, operatorMode_); break;
            case RESTORE_SECTOR: whole = restoreFromSector(*record, path, operatorMode_); break;
            case RESTORE_SPECIAL_FILE_FORMAT: whole = restoreSpecialFileFormat(*record, path, operatorMode_); break;
            case RESTORE_AVCHD: whole = restoreFromAVCHD(record, path, operatorMode_); break;
            default: raise(LkError::InvalidParameter, kLineUnknownKind);
            }
        } catch (...) {
            noteZeros();
            throw;
        }
        noteZeros();
        return whole;
    } catch (const std::bad_alloc&) {
        raise(LkError::NotEnoughMemory, kLineOutOfMemory);
    }
}

bool ArchiveFileControl::restoreFromArchiveOrCard(const ARCHIVE_FILE_INFO& record, std::string& path)
{
    try {
        return restoreFromArchiveFile(record, path);
    } catch (const LkIOException& error) {
        // The archive is gone (its work folder was removed during the run):
        // a find whose clusters or sectors are known is read from the card
        // again, which outside operator mode still holds it. A carved stream
        // is not: its archived copy is padded and carries its own tables.
        const bool archiveGone =
            error.getErrorCode() == LkError::FileNotFound && error.getErrorLineNo() == kLineArchiveOpen;
        if (!archiveGone || operatorMode_) throw;
        if (hasClusterChain(record) && fatRescue_) return restoreFromCluster(record, path, 0);
        if (record.sectorPlace()) return restoreFromSector(record, path, 0);
        throw;
    }
}

bool ArchiveFileControl::restoreFromArchiveFile(const ARCHIVE_FILE_INFO& record, std::string& path)
{
    const std::optional<ArchivedCopy> copy = record.archivedCopy();
    if (!copy || !isBareArchiveName(copy->archive)) raise(LkError::InvalidParameter, kLineNoArchiveName);
    HandleManager archive(::open(builtPath(copy->archive).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (archive.get() < 0) raiseErrno(kLineArchiveOpen);
    struct stat info {};
    if (::fstat(archive.get(), &info) != 0) raiseErrno(kLineArchiveStat);
    const uint64_t archiveSize = static_cast<uint64_t>(info.st_size);
    // The whole record, from its start, must lie inside the archive.
    const uint64_t fileSize = record.size();
    if (fileSize >= ArchiveFile::kRecordLimit || copy->offset > archiveSize || fileSize > archiveSize - copy->offset)
        raise(LkError::SeekOnDevice, kLineArchiveTooShort);

    prepareOutputPath(record, path);
    OutputFile output;
    raiseOnError(output.create(path), kLineOutputCreate);
    uint64_t done = 0;
    while (done < fileSize) {
        if (cancel_) return false;
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kCopyUnit, fileSize - done));
        const IoResult read = readAll(archive.get(), workBuffer_.data(), chunk, copy->offset + done);
        if (read.done > 0) {
            raiseOnError(output.write(workBuffer_.data(), read.done), kLineOutputWrite);
            done += read.done;
            setCopyProgress(done, fileSize);
        }
        if (read.error != 0) raise(lkErrorFromErrno(read.error, false), kLineArchiveRead);
        // The archive shrank since it was measured: the file would be short.
        if (read.done < chunk) raise(LkError::SeekOnDevice, kLineArchiveEnded);
    }
    raiseOnError(output.close(), kLineOutputClose);
    copyComplete_ = 1;
    restoreProgress_ = kProgressDone;
    return true;
}

bool ArchiveFileControl::restoreFromCluster(const ARCHIVE_FILE_INFO& record, std::string& path, int operatorMode)
{
    if (!hasClusterChain(record)) raise(LkError::InvalidParameter, kLineNoClusterList);
    if (!fatRescue_) raise(LkError::InvalidParameter, kLineNoClusterMap);
    checkCardIsOpen();
    const ClusterPlace place = *record.clusterPlace();
    const CardExtentList extents =
        clusterExtents(*record.clusters(), place.sectorOffset, place.byteOffset, record.size());
    ensureWorkBuffer(fatRescue_->getClusterBufferSize());
    prepareOutputPath(record, path);
    return restoreExtents(record, extents, path, operatorMode);
}

bool ArchiveFileControl::restoreFromSector(const ARCHIVE_FILE_INFO& record, std::string& path, int operatorMode)
{
    const std::optional<SectorPlace> place = record.sectorPlace();
    if (!place) raise(LkError::InvalidParameter, kLineUnknownKind);
    checkCardIsOpen();
    const CardExtentList extents = extentBuilder().consecutive(place->firstLba, place->byteOffset, record.size());
    prepareOutputPath(record, path);
    return restoreExtents(record, extents, path, operatorMode);
}

bool ArchiveFileControl::restoreSpecialFileFormat(const ARCHIVE_FILE_INFO& record, std::string& path, int operatorMode)
{
    const std::optional<PluginPlace> place = record.pluginPlace();
    FileRescuePluginInterface* plugin = place ? place->plugin : nullptr;
    if (!plugin) raise(LkError::InvalidParameter, kLineNoPlugin);
    // A cancel that came after restoreFile cleared the flag.
    if (cancel_) return false;
    const ClusterList* clusters = place->byClusters ? record.clusters().get() : nullptr;
    if (place->byClusters && (!clusters || clusters->empty())) raise(LkError::InvalidParameter, kLineNoClusterList);
    if (clusters && !fatRescue_) raise(LkError::InvalidParameter, kLineNoClusterMap);
    checkCardIsOpen();

    const uint64_t fileSize = record.size();
    uint64_t lba = 0;
    if (clusters) {
        if (clusters->front() < 2) raise(LkError::InvalidData, kLinePluginFirstCluster);
        if (__builtin_add_overflow(fatRescue_->convertClusterToLBA(clusters->front()), place->sectorOffset, &lba))
            raise(LkError::InvalidData, kLinePluginFirstCluster);
    }
    // The bytes to zero are known before the plug-in runs, so that a record
    // that does not fit the card fails before anything is written.
    CardExtentList extents;
    if (operatorMode)
        extents = clusters ? clusterExtents(*clusters, place->sectorOffset, place->byteOffset, fileSize)
                           : extentBuilder().consecutive(place->start, place->byteOffset, fileSize);

    prepareOutputPath(record, path);
    restoreProgress_ = kProgressPluginStarted;
    plugin->setCard(card_);
    const int written =
        clusters ? plugin->restoreFileFormatCluster(fatTableInfo_.get(), lba, place->byteOffset, clusters, path.c_str(),
                                                    fileSize)
                 : plugin->restoreFileFormat(place->start, place->byteOffset, place->lastLba, path.c_str(), fileSize);
    if (written != 1) raise(LkError::InvalidData, kLinePluginFailed);
    checkRebuiltFile(path, fileSize, operatorMode != 0);
    // The plug-in wrote the file itself: before the copy counts as whole and
    // the card's copy goes, the disk must give back what it wrote.
    const bool zeroCard = operatorMode && mayZeroCardCopy(record);
    if (zeroCard) raiseOnError(OutputFile::verifyOnDisk(path), kLineRebuiltVerify);
    copyComplete_ = 1;
    if (zeroCard) zeroCardExtents(*card_, extents, workBuffer_);
    restoreProgress_ = kProgressDone;
    return true;
}

bool ArchiveFileControl::restoreFromAVCHD(const ArchiveFileInfoPtr& record, std::string& path, int operatorMode)
{
    const std::optional<StreamPlace> place = record->streamPlace();
    StreamRestore* avchd = place ? place->engine : nullptr;
    if (!avchd) raise(LkError::InvalidParameter, kLineNoAvchdRescue);
    checkCardIsOpen();
    prepareOutputPath(*record, path);
    {
        // The AVCHD restore zeroes the stream on the card itself, once its
        // copy is complete and flushed.
        const RunningAvchdRestore running(avchdRescue_, avchd);
        if (!avchd->restoreStreamFile(record, path.c_str(), record->size(), operatorMode))
            raise(LkError::InvalidData, kLineStreamIncomplete);
    }
    restoreProgress_ = kProgressDone;
    return true;
}

bool ArchiveFileControl::restoreExtents(const ARCHIVE_FILE_INFO& record, const CardExtentList& extents,
                                        const std::string& path, int operatorMode)
{
    OutputFile output;
    raiseOnError(output.create(path), kLineOutputCreate);
    if (operatorMode) output.keepDigest();
    if (!copyExtents(extents, record.size(), output)) return false;
    // The card is touched only once the copy is safely on the disk: flushed
    // and read back as the bytes the card gave.
    const bool zeroCard = operatorMode && mayZeroCardCopy(record);
    if (zeroCard) raiseOnError(output.verifyOnDisk(), kLineOutputVerify);
    raiseOnError(output.close(), kLineOutputClose);
    copyComplete_ = 1;
    if (zeroCard) zeroCardExtents(*card_, extents, workBuffer_);
    restoreProgress_ = kProgressDone;
    return true;
}

bool ArchiveFileControl::mayZeroCardCopy(const ARCHIVE_FILE_INFO& record)
{
    const bool whole = record.zeroFilled() == 0 && (!copyZeros_ || copyZeros_->sectors() == 0);
    cardCopyKept_ = !whole;
    return whole;
}

bool ArchiveFileControl::copyExtents(const CardExtentList& extents, uint64_t fileSize, OutputFile& output)
{
    const uint32_t sectorSize = card_->getDefaultNumberOfBytesPerSector();
    const uint64_t bufferSectors = workBuffer_.size() / sectorSize;
    uint64_t done = 0;
    for (const CardExtent& extent : extents) {
        uint64_t lba = extent.lba;
        uint64_t skip = extent.skip;
        uint64_t remaining = extent.length;
        while (remaining > 0) {
            if (cancel_) return false;
            // Only the sectors that still hold bytes of the file are read.
            const uint32_t count =
                static_cast<uint32_t>(std::min(bufferSectors, (skip + remaining + sectorSize - 1) / sectorSize));
            const uint32_t bytes = count * sectorSize;
            if (card_->ReadSector(workBuffer_.data(), bytes, lba, count, true) != bytes)
                raise(LkError::InvalidData, kLineShortCardRead);
            const uint64_t take = std::min<uint64_t>(bytes - skip, remaining);
            raiseOnError(output.write(workBuffer_.data() + skip, static_cast<size_t>(take)), kLineOutputWrite);
            lba += count;
            skip = 0;
            remaining -= take;
            done += take;
            setCopyProgress(done, fileSize);
        }
    }
    return true;
}

CardExtentList ArchiveFileControl::clusterExtents(const ClusterList& clusters, uint64_t sectorOffset,
                                                  uint64_t byteOffset, uint64_t fileSize) const
{
    return extentBuilder().alongClusters(clusters, *fatRescue_, sectorOffset, byteOffset, fileSize);
}

CardExtentBuilder ArchiveFileControl::extentBuilder() const
{
    return CardExtentBuilder(card_->available(), card_->getDefaultNumberOfBytesPerSector());
}

void ArchiveFileControl::setCopyProgress(uint64_t done, uint64_t fileSize)
{
    if (fileSize == 0) return;
    restoreProgress_ =
        static_cast<uint32_t>(static_cast<double>(done) / static_cast<double>(fileSize) * kProgressCopied);
}
