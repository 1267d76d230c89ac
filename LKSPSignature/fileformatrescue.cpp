/*
 * Runs one signature rescue and holds the state that callers may ask for meanwhile. Construction
 * loads the plug-ins into pluginList_; execute() then gives each of them the drive letter and the
 * card, checks the FAT finds, scans the sectors and extracts the files, in that order, and a check
 * or scan that returns false ends the run. The finds, card, drive letter, folder and error detail
 * are reached under mutex_, while the progress is read without it.
 */
#include "lkspsignature/fileformatrescue.h"

#include <algorithm>
#include <new>

#include "fileformatrescuelines.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspcommon/lksectorstream.h"
#include "observedsectors.h"
#include "lksprestore/pluginloader.h"

namespace Line = FileFormatRescueLine;

namespace {
// Clears the preparing flag on every way out of a rescue, so that no poll
// waits for a check of the FAT finds that will never end.
class PreparingGuard {
public:
    explicit PreparingGuard(std::atomic<int>& preparing) : preparing_(preparing) { preparing_ = 1; }
    ~PreparingGuard() { preparing_ = 0; }
    PreparingGuard(const PreparingGuard&) = delete;
    PreparingGuard& operator=(const PreparingGuard&) = delete;

private:
    std::atomic<int>& preparing_;
};
}  // namespace

FileFormatRescue::FileFormatRescue() : FileFormatRescue(PluginLoader::defaultFolder()) {}

FileFormatRescue::FileFormatRescue(const std::filesystem::path& pluginFolder)
    : observed_(std::make_unique<ObservedSectors>()), rescueTimeSources_(RescueTimeSources::system())
{
    loadPluginFolder(pluginFolder);
}

FileFormatRescue::~FileFormatRescue() = default;

void FileFormatRescue::loadPluginFolder(const std::filesystem::path& folder)
{
    if (folder.empty()) return;
    auto loader = std::make_shared<PluginLoader>();
    loader->load(folder);
    for (const LoadedPlugin& loaded : loader->plugins()) {
        std::string path = (folder / loaded.fileName).string();
        // The path is a fixed-size field where the record is shown; a path
        // that would be cut is left out.
        if (path.size() >= kMaxPathLength) continue;
        auto control = std::make_shared<LKSP_FILE_FORMAT_CONTROL>();
        // The control shares ownership of the loader, whose local pointer ends with this function,
        // so the loader lives as long as a control made from it.
        control->module = loader;
        control->path = std::move(path);
        control->version = loaded.version;
        control->plugin = loaded.instance;
        pluginList_.push_back(std::move(control));
    }
}

void FileFormatRescue::cancelPlugin()
{
    for (const FileFormatControlPtr& control : pluginList_) control->plugin->cancel();
}

void FileFormatRescue::execute()
{
    try {
        PreparingGuard preparing(preparing_);
        rescueProgress_ = 0;
        {
            std::lock_guard lock(mutex_);
            errDetail_ = LKSP_ERR_DETAIL{};
        }
        // Without plug-ins the run ends before a card is asked for, so a missing card raises
        // nothing here, and the list of an earlier run stays as it was.
        if (pluginList_.empty()) return;

        const std::string drive = getDriveLetter();
        // Raises NotReady when no card was handed over. A later setCard() replaces card_ alone, so
        // this run keeps reading the card it took here.
        sectorStream_ = requireCard();
        for (const FileFormatControlPtr& control : pluginList_) {
            control->plugin->setDriveLetter(drive.c_str());
            control->plugin->setCard(sectorStream_);
        }
        {
            std::lock_guard lock(mutex_);
            if (archiveFileVector_)
                archiveFileVector_->clear();
            else
                archiveFileVector_ = std::make_shared<ArchiveFileInfoList>();
        }
        pendingFATRecords_.clear();

        if (!checkFATFiles()) return;
        preparing_ = 0;  // from here on the FAT rescue worker may start
        if (!scanSectors()) return;
        extractFiles();
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kFileFormatRescueSource, Line::kExecuteMemory);
    }
}

void FileFormatRescue::appendRecord(const ArchiveFileInfoPtr& record)
{
    {
        std::lock_guard lock(mutex_);
        if (!archiveFileVector_) archiveFileVector_ = std::make_shared<ArchiveFileInfoList>();
        archiveFileVector_->push_back(record);
    }
    // The sink is called after the lock is released, so it can ask for the list without waiting on
    // a mutex its own thread holds.
    if (findSink_) findSink_->settled(record);
}

ArchiveFileInfoListPtr FileFormatRescue::getArchiveFileVector() const
{
    std::lock_guard lock(mutex_);
    if (!archiveFileVector_) return {};
    // The caller gets a list of its own, which later appends and clears do not change; the records
    // in it are shared. Before a first list exists the result is null, not an empty list.
    return std::make_shared<ArchiveFileInfoList>(*archiveFileVector_);
}

void FileFormatRescue::clearArchiveFileVector()
{
    std::lock_guard lock(mutex_);
    if (archiveFileVector_) archiveFileVector_->clear();
}

// Progress below 10 is shown as 10, so a poll right after the start reads 10 and not 0.
uint32_t FileFormatRescue::getRescueProgress() const { return std::max<uint32_t>(rescueProgress_, 10); }

uint64_t FileFormatRescue::getAvailableSector(const std::string& drive)
{
    setDriveLetter(drive);
    // Besides counting sectors, this sets sectorStream_, which getRescueTime() relies on for its
    // probe.
    sectorStream_ = requireCard();
    return sectorStream_->available();
}

void FileFormatRescue::setCard(std::shared_ptr<LkSectorStream> card)
{
    std::lock_guard lock(mutex_);
    card_ = std::move(card);
}

std::shared_ptr<LkSectorStream> FileFormatRescue::requireCard() const
{
    std::lock_guard lock(mutex_);
    if (!card_) throw LkIOException(LkError::NotReady, kFileFormatRescueSource, Line::kNoCard);
    return card_;
}

void FileFormatRescue::setErrDetail(const LkIOException& error)
{
    std::lock_guard lock(mutex_);
    storeErrDetail(errDetail_, error);
}

LKSP_ERR_DETAIL FileFormatRescue::getErrDetail() const
{
    std::lock_guard lock(mutex_);
    return errDetail_;
}

void FileFormatRescue::setRescueTimeSources(RescueTimeSources sources) { rescueTimeSources_ = std::move(sources); }

void FileFormatRescue::setDriveLetter(const std::string& drive)
{
    std::lock_guard lock(mutex_);
    driveLetter_ = drive;
}

std::string FileFormatRescue::getDriveLetter() const
{
    std::lock_guard lock(mutex_);
    return driveLetter_;
}

void FileFormatRescue::setArchiveFolder(const char* folder)
{
    const std::string text = folder ? folder : "";
    // Checked before anything is stored, so a refused folder leaves the earlier one in place. A
    // null folder counts as empty text.
    if (text.size() >= kMaxPathLength)
        throw LkIOException(LkError::FilenameTooLong, kFileFormatRescueSource, Line::kFolderTooLong);
    std::lock_guard lock(mutex_);
    archiveFolder_ = text;
}

std::string FileFormatRescue::getArchiveFolder() const
{
    std::lock_guard lock(mutex_);
    return archiveFolder_;
}

void FileFormatRescue::setArchiveFileInfo(uint32_t limit, uint32_t)
{
    archiveSizeLimit_ = limit;
    archiveFileCount_ = 1;
}

uint64_t FileFormatRescue::getLastSector() const
{
    // Zero means that no last sector was set; it is then derived from the card, 1000 sectors
    // giving 999. An empty card gives 0, as subtracting 1 would wrap around.
    if (const uint64_t last = availableLastSector_; last != 0) return last;
    const uint64_t sectors = requireCard()->available();
    return sectors == 0 ? 0 : sectors - 1;
}

int FileFormatRescue::isArchiveSpace(uint64_t size, uint64_t bytes) const
{
    const uint64_t limit = archiveSizeLimit_;
    const uint64_t index = archiveFileIndex_;
    const uint64_t before = (index == 0 ? 0 : index - 1) * limit;
    // The total must stay below the limit, not reach it. With a limit of 1000, index 1 and one
    // file, 600 bytes written leave room for 399 more (999) but not for 400 (1000). A limit of 0
    // never has room.
    return before + size + bytes < limit * archiveFileCount_ ? 1 : 0;
}

uint32_t FileFormatRescue::bytesPerSector() const { return LkSectorStream::kWorkingSectorSize; }

void FileFormatRescue::ensureReadBuffer(uint64_t bytes)
{
    // The buffer only grows, so later copies reuse it; growing may move it, so take data() after
    // this call.
    if (readBuffer_.size() < bytes) readBuffer_.resize(bytes);
}
