/*
 * Scans a card for streams, weighs each carved stream against the FAT finds and lists the results
 * for the caller. The FAT finds, their geometry and the sink have to be set before
 * analyzeStreamFile, which uses them as it runs. restoreStreamFile then writes out a listed stream
 * through the same carver, while restoreAvchd goes through databaseCreate_ and needs no scan.
 * resultsLock_ guards the result list alone, so the list can be fetched from another thread while
 * a scan is still adding to it.
 */
#include "lkspavchd/avchdrescue.h"

#include <new>
#include <optional>

#include "carvedsectors.h"
#include "carvedstreamcheck.h"
#include "lkspavchd/databasecreate.h"
#include "lkspcommon/lksectorstream.h"
#include "salcmdavc.h"
#include "lkspavchd/spacebitmap.h"

namespace {
constexpr const char* kSource = "avchdrescue";
constexpr uint32_t kLineOutOfMemory = 31;
constexpr uint32_t kLineNoRecord = 32;
constexpr uint32_t kLineNotReady = 33;

// Runs one of the rescue's steps: an error leaves it as LkIOException (a
// failed allocation as code 8) after its detail is stored for getErrDetail.
template <typename Step>
auto storingErrDetail(AvchdRescue& rescue, Step&& step)
{
    try {
        return step();
    } catch (const LkIOException& error) {
        rescue.setErrDetail(error);
        throw;
    } catch (const std::bad_alloc&) {
        const LkIOException error(LkError::NotEnoughMemory, kSource, kLineOutOfMemory);
        rescue.setErrDetail(error);
        throw error;
    }
}
}  // namespace

// Members are initialised in the order the class declares them, so card_ has to be declared before
// carver_, whose initialiser dereferences it.
AvchdRescue::AvchdRescue(std::shared_ptr<LkSectorStream> card)
    : card_(std::move(card)),
      carver_(std::make_shared<CSalCmdAvc>(*card_)),
      databaseCreate_(std::make_shared<DatabaseCreate>())
{
}

AvchdRescue::~AvchdRescue() = default;

void AvchdRescue::setOperatorMode(int mode)
{
    operatorMode_ = mode;
    carver_->setOperatorMode(mode);
}

void AvchdRescue::setCancel(int cancel)
{
    // The value stays until the next call, since no step here resets it: a cancelled rescue needs
    // setCancel(0) before it can run again.
    cancel_ = cancel;
    carver_->setCancel(cancel);
    databaseCreate_->setCancel(cancel);
}

void AvchdRescue::setRestoreFolderPath(const std::string& folder) { restoreFolder_ = folder; }

void AvchdRescue::restoreAvchd(const std::vector<std::string>& streamFiles)
{
    try {
        databaseCreate_->create(streamFiles, restoreFolder_);
    } catch (const LkIOException& error) {
        setErrDetail(error);
        throw;
    }
}

void AvchdRescue::getRestoreAvchdProgress(uint32_t& analysePercent, uint32_t& analysedCount,
                                          uint32_t& outputPercent) const
{
    databaseCreate_->getProgress(analysePercent, analysedCount, outputPercent);
}

void AvchdRescue::setArchiveFolder(const std::string& folder) { carver_->setArchiveFolder(folder); }

void AvchdRescue::setArchiveFileInfo(uint64_t limit, uint64_t) { carver_->setArchiveLimit(limit); }

void AvchdRescue::setFatFileVector(ArchiveFileInfoListPtr fatFiles, const ClusterGeometry& geometry)
{
    // The records are shared with the caller, so a find that the check hides or regrades changes
    // in the caller's list too.
    fatFiles_ = std::move(fatFiles);
    fatGeometry_ = geometry;
}

ArchiveFileInfoListPtr AvchdRescue::getArchiveFileVector() const
{
    std::lock_guard<std::mutex> guard(resultsLock_);
    if (!results_) return nullptr;
    // Copied under the lock so that the caller can walk the list while records are added; the
    // records themselves are shared, not copied.
    return std::make_shared<ArchiveFileInfoList>(*results_);
}

uint32_t AvchdRescue::getRescueProgress() const { return carver_->getProgress(); }

uint32_t AvchdRescue::getRestoreFileProgress() const { return carver_->getRestoreProgress(); }

void AvchdRescue::setErrDetail(const LkIOException& error) { storeErrDetail(errDetail_, error); }

void AvchdRescue::setFindSink(std::shared_ptr<FindSink> sink) { findSink_ = std::move(sink); }

void AvchdRescue::appendResult(const ArchiveFileInfoPtr& record)
{
    {
        std::lock_guard<std::mutex> guard(resultsLock_);
        results_->push_back(record);
    }
    // Called after the lock is released, so a sink may call getArchiveFileVector without deadlock,
    // and finds the record already listed.
    if (findSink_) findSink_->settled(record);
}

void AvchdRescue::analyzeStreamFile(std::shared_ptr<CSpaceBitmap> bitmap)
{
    storingErrDetail(*this, [&] {
        spaceBitmap_ = std::move(bitmap);
        // Leaving here keeps the results of an earlier scan, as results_ is replaced only further
        // down.
        if (!carver_->scan(spaceBitmap_.get()) || cancel_) return;
        const uint64_t sectors = card_->available();
        // With a count of zero, CarvedSectors would drop every range and each find would seem to
        // meet a carve.
        if (sectors == 0) throw LkIOException(LkError::NotReady, kSource, kLineNotReady);
        CarvedSectors carved(sectors);
        CarvedStreamCheck check(*card_, fatFiles_, fatGeometry_, cancel_);
        auto results = std::make_shared<ArchiveFileInfoList>();
        {
            std::lock_guard<std::mutex> guard(resultsLock_);
            results_ = results;
        }
        // Each carve is weighed against the FAT finds it meets before anyone
        // sees it: one that only repeats whole finds is listed hidden.
        const auto append = [&](const ArchiveFileInfoPtr& record) {
            // takeLatest has to run once for every record, or this carve's sectors would be
            // counted with the next one's. For example, a carve of sectors 1000 to 1999 inside a
            // whole find at 900 to 2099 is hidden.
            if (check.hidesCarve(carved.takeLatest(), sectors)) record->hide();
            appendResult(record);
        };
        const bool listed = carver_->makeArchiveList(append, carved, *this);
        if (!listed || cancel_) return;
        // Runs last because a find may meet any of the carves; after a cancel the set is
        // incomplete, so this is skipped.
        CheckFileList(check, carved);
    });
}

bool AvchdRescue::restoreStreamFile(ArchiveFileInfoPtr record, const char* path, uint64_t size, int wipe)
{
    return storingErrDetail(*this, [&] {
        // Only a stream find on the card names a stream to restore.
        const std::optional<StreamPlace> place = record ? record->streamPlace() : std::nullopt;
        if (!place || !path) throw LkIOException(LkError::InvalidParameter, kSource, kLineNoRecord);
        return carver_->restoreStream(place->streamKey, path, size, wipe);
    });
}

void AvchdRescue::CheckFileList(CarvedStreamCheck& check, const CarvedSectors& carved) { check.hideFindsUnder(carved); }
