// The AVCHD rescue as the controller and the restore engine use it: carving
// camcorder streams out of the free sectors of the card, writing a carved
// stream to a file, progress, cancel and the last error. Records of kind
// RESTORE_AVCHD keep a plain pointer to the AvchdRescue that carved them and
// can be restored only while it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lksprestore/findsink.h"
#include "lkspcommon/clustergeometry.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lkspexport.h"
#include "lksprestore/streamrestore.h"

class CarvedSectors;
class CarvedStreamCheck;
class CSalCmdAvc;
class CSpaceBitmap;
class DatabaseCreate;
class LkSectorStream;

class LKSP_AVCHD_EXPORT AvchdRescue : public StreamRestore {
public:
    // Carves the streams of `card`.
    explicit AvchdRescue(std::shared_ptr<LkSectorStream> card);
    ~AvchdRescue();
    AvchdRescue(const AvchdRescue&) = delete;
    AvchdRescue& operator=(const AvchdRescue&) = delete;

    int getOperatorMode() const { return operatorMode_; }
    int getCancel() const { return cancel_; }
    // Operator mode on: no archive file is written.
    void setOperatorMode(int mode);
    // Read by the running analysis; may be set from any thread.
    void setCancel(int cancel);
    // The folder of the AVCHD archive, kept whole.
    void setArchiveFolder(const std::string& folder);
    // The most bytes the AVCHD archive may hold; the count is accepted for
    // the call shape the other engines share and not used.
    void setArchiveFileInfo(uint64_t limit, uint64_t count);
    // The FAT rescue's finds, checked against the carved streams, and where
    // the analysis found the clusters they name.
    void setFatFileVector(ArchiveFileInfoListPtr fatFiles, const ClusterGeometry& geometry);
    // Where each carved-stream record is handed once it is listed (settled,
    // hidden or not), in list order. Set before the analysis starts; empty
    // for none.
    void setFindSink(std::shared_ptr<FindSink> sink);
    // A snapshot of the carved-stream records (a new list holding the same
    // records); an empty pointer before the first analysis.
    ArchiveFileInfoListPtr getArchiveFileVector() const;

    uint32_t getRescueProgress() const;
    uint32_t getRestoreFileProgress() const override;

    void setErrDetail(const LkIOException& error);
    const LKSP_ERR_DETAIL* getErrDetail() const { return &errDetail_; }

    // Carves every sector that `bitmap` marks free and lists the streams
    // found; where a carve and an uncertain FAT find overlap, the better is
    // offered (CarvedStreamCheck): a carve that only repeats finds holding
    // whole streams is listed hidden, and a find that is not a whole stream
    // is hidden under the carve. Runs on the
    // caller's thread; an error is stored and thrown on.
    void analyzeStreamFile(std::shared_ptr<CSpaceBitmap> bitmap);
    // Writes the carved stream of `record` (the key of its stream place) to
    // `path`: `size` bytes of stream, then padding. With `wipe` the stream's
    // bytes on the card are zeroed once the copy is complete. False when the
    // copy stopped early or could not be padded; an error (code 87 for a
    // record without a stream place) is stored and thrown on.
    bool restoreStreamFile(ArchiveFileInfoPtr record, const char* path, uint64_t size, int wipe) override;

    // The destination under which restoreAvchd builds PRIVATE/AVCHD/BDMV.
    void setRestoreFolderPath(const std::string& folder);
    // Rebuilds an AVCHD folder around saved stream files and moves the
    // accepted ones into it. Runs on the caller's thread; an error is stored
    // and thrown on.
    void restoreAvchd(const std::vector<std::string>& streamFiles);
    // Analysis percentage, streams analysed so far, output percentage.
    void getRestoreAvchdProgress(uint32_t& analysePercent, uint32_t& analysedCount, uint32_t& outputPercent) const;

private:
    // Once every carve is listed: hides the uncertain FAT finds under the
    // carved streams that are certainly not whole streams.
    void CheckFileList(CarvedStreamCheck& check, const CarvedSectors& carved);
    void appendResult(const ArchiveFileInfoPtr& record);

    ArchiveFileInfoListPtr results_;
    const std::shared_ptr<LkSectorStream> card_;
    ArchiveFileInfoListPtr fatFiles_;
    ClusterGeometry fatGeometry_;
    std::shared_ptr<FindSink> findSink_;
    std::shared_ptr<CSalCmdAvc> carver_;
    std::shared_ptr<CSpaceBitmap> spaceBitmap_;
    std::shared_ptr<DatabaseCreate> databaseCreate_;
    std::string restoreFolder_;
    std::atomic<int> cancel_{0};
    std::atomic<int> operatorMode_{0};
    LKSP_ERR_DETAIL errDetail_;
    mutable std::mutex resultsLock_;
};
