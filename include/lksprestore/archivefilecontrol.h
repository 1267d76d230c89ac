// Writes the data of one found file to a file: copied from an archive file,
// read along its cluster list or from consecutive sectors of the card,
// rebuilt by the file-format plug-in that found it, or written by the AVCHD
// rescue that carved it. The record's restore kind picks the way.
//
// Operator mode zeroes on the card exactly the bytes that were restored, and
// only once the output is complete, of the right size, flushed and read back
// from the disk as it was written; a restore that fails or is cancelled
// leaves the card untouched, and so does a copy that holds sectors the card
// could not give (saved as zeros): the card's copy is then the only one of
// those sectors, and the record says it was kept (keptCardCopy()). In normal
// mode nothing is written to the card.
//
// One restore runs at a time; getRestoreProgress, setCancel and getCancel
// may be called from another thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lksprestore/cardextents.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/lkspexport.h"
#include "lksprestore/restoreclustermap.h"

class ClusterTable;
class OutputFile;
class StreamRestore;

class LKSP_RESTORE_EXPORT ArchiveFileControl {
public:
    // Copies go in units of this size; the work buffer starts at twice it
    // and grows to one cluster when a cluster is larger.
    static constexpr uint32_t kCopyUnit = 0x10000;
    static constexpr uint32_t kInitialBufferSize = 0x20000;
    // Longest path a restore builds from the archive folder and a name; a
    // longer one is refused (code 206), never cut.
    static constexpr size_t kMaxBuiltPath = 259;

    ArchiveFileControl();
    ~ArchiveFileControl();
    ArchiveFileControl(const ArchiveFileControl&) = delete;
    ArchiveFileControl& operator=(const ArchiveFileControl&) = delete;

    // Before each save or preview: the card and the drive its records belong
    // to (restores from the card need the card open on that drive), the
    // archive folder (kept when null), the cluster geometry (kept when
    // empty) and the mode (1: operator mode).
    void init(std::shared_ptr<LkSectorStream> card, const std::string& drive, const char* folder,
              const std::shared_ptr<RestoreClusterMap>& fatRescue, int operatorMode);
    void setArchiveFileList(const ArchiveFileInfoListPtr& list);
    // Handed to the plug-ins; may be empty.
    void setFATTableInfo(const std::shared_ptr<ClusterTable>& fatTableInfo);
    // The folder of the archive files, where restores without a path land.
    void setTempFolder(const char* folder);
    void setFATRescue(const std::shared_ptr<RestoreClusterMap>& fatRescue);

    void setCancel(int cancel) { cancel_ = cancel; }
    int getCancel() const { return cancel_; }
    void setRestoreProgress(uint32_t progress) { restoreProgress_ = progress; }
    // Percent; while an AVCHD restore runs, that restore's own progress.
    uint32_t getRestoreProgress() const;

    // Restores the record at `index` to `path`; an empty path becomes the
    // archive folder plus the record's restore file name and is handed
    // back. True when the file was written whole; false when a cancel
    // stopped it (the output then stays as far as it got). Errors raise
    // LkIOException: 87 for a bad index, record or kind, 132 for an archive
    // that does not hold the record, 13 for card data that does not hold the
    // file or a rebuild that failed, the system's code for file errors.
    bool restoreFile(uint32_t index, std::string& path);
    // 1 when the last restore wrote its output file whole (and, where the
    // card's copy is to be zeroed, read it back from the disk as written),
    // also when a step after that failed (zeroing the card's copy in
    // operator mode): the caller then keeps the copy.
    int isCopyComplete() const { return copyComplete_; }
    // Forgets the last restore's copy, for a save that fails before its
    // restore starts.
    void clearCopyComplete() { copyComplete_ = 0; }
    // The archive folder plus the restore file name of the record at `index`.
    std::string getRestoreFileName(uint32_t index) const;

private:
    uint32_t getCountOfFiles() const;
    ArchiveFileInfoPtr recordAt(uint32_t index) const;
    std::string builtPath(const std::string& name) const;
    // Fills an empty `path` with the record's default output path.
    void prepareOutputPath(const ARCHIVE_FILE_INFO& record, std::string& path) const;
    void checkCardIsOpen() const;
    void ensureWorkBuffer(uint64_t bytes);

    bool restoreFromArchiveFile(const ARCHIVE_FILE_INFO& record, std::string& path);
    // From the archive; when the archive file is gone, from the card along
    // the record's clusters (not in operator mode).
    bool restoreFromArchiveOrCard(const ARCHIVE_FILE_INFO& record, std::string& path);
    bool restoreFromCluster(const ARCHIVE_FILE_INFO& record, std::string& path, int operatorMode);
    bool restoreFromSector(const ARCHIVE_FILE_INFO& record, std::string& path, int operatorMode);
    bool restoreSpecialFileFormat(const ARCHIVE_FILE_INFO& record, std::string& path, int operatorMode);
    bool restoreFromAVCHD(const ArchiveFileInfoPtr& record, std::string& path, int operatorMode);

    // Copies the extents' bytes from the card into `path`; then, in operator
    // mode, zeroes them on the card. False when cancelled.
    bool restoreExtents(const ARCHIVE_FILE_INFO& record, const CardExtentList& extents, const std::string& path,
                        int operatorMode);
    // In operator mode, once the copy is on the disk: whether the card's
    // copy may be zeroed. Not when this copy or the record's archiving read
    // sectors as zeros (the card's copy is then kept and the restore says
    // so).
    bool mayZeroCardCopy(const ARCHIVE_FILE_INFO& record);
    // Copies the extents into `output`; false when cancelled.
    bool copyExtents(const CardExtentList& extents, uint64_t fileSize, OutputFile& output);
    // The extents on the card of a file that starts at the given offsets
    // into the first of `clusters`.
    CardExtentList clusterExtents(const ClusterList& clusters, uint64_t sectorOffset, uint64_t byteOffset,
                                  uint64_t fileSize) const;
    CardExtentBuilder extentBuilder() const;
    void setCopyProgress(uint64_t done, uint64_t fileSize);

    std::shared_ptr<ClusterTable> fatTableInfo_;
    ArchiveFileInfoListPtr archiveFileList_;
    std::shared_ptr<RestoreClusterMap> fatRescue_;
    std::atomic<StreamRestore*> avchdRescue_{nullptr};  // only while an AVCHD restore runs; not owning
    std::shared_ptr<LkSectorStream> card_;
    std::string drive_;
    std::vector<uint8_t> workBuffer_;
    std::atomic<uint32_t> restoreProgress_{0};
    std::string tempFolder_;
    int operatorMode_ = 0;
    std::atomic<int> cancel_{0};
    std::atomic<int> copyComplete_{0};
    // The running restore's count of sectors its card reads zero-filled;
    // null outside a restore and without a card.
    const LkSectorStream::ZeroFillCount* copyZeros_ = nullptr;
    bool cardCopyKept_ = false;  // operator mode left the card's copy as it was
};
