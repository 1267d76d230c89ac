// The contract between the host and the file-format plug-ins: the base class
// every plug-in object derives from, the two records that carry a search
// range to a plug-in and found files back, and the entry point each plug-in
// library exports.
//
// Host and plug-ins are built in this tree with the same compiler, so shared
// pointers, vectors and the virtual table cross the boundary as they are. The
// records' layout is frozen below: a plug-in built against an older header
// must still read the fields where it expects them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "lkspcommon/lkspexport.h"
#include "lksprestore/clustertable.h"

class LkSectorStream;

// One element of the vector handed to analyzeFileFormat. The host creates it
// with every field zero.
struct LK_FILE_FORMAT_INFO {
    uint64_t startLBA = 0;         // in: LBA of the sector whose header matched; out: where the file starts
    uint64_t byteOffset = 0;       // in: 0; out: offset of the file's first byte in the sector at startLBA
    uint64_t endLBA = 0;           // in: last LBA the plug-in may use; out: last LBA of the file
    uint64_t lastLBA = 0;          // in: last LBA of the medium
    uint32_t bytesPerSector = 0;   // in: working sector size
    uint64_t fileSize = 0;         // out: bytes
    char extension[4] = {};        // out: without dot, terminated, at most 3 characters
    uint32_t restoreByPlugin = 0;  // out: 1 = only the plug-in can rebuild the file
    std::shared_ptr<ClusterTable> fatTableInfo;  // in: the FAT snapshot; empty without a usable FAT
};

// One element of the vector handed to analyzeFileFormatCluster.
struct LK_FILE_FORMAT_CLUSTER_INFO {
    // in: the candidate clusters in ascending order; out: the file's chain in file order
    std::shared_ptr<std::vector<uint32_t>> clusterList;
    uint64_t startLBA = 0;    // in: first sector of the first candidate, or the matching sector; out: file start
    uint64_t byteOffset = 0;  // offset of the file's first byte in the sector at startLBA
    uint64_t lastLBA = 0;     // in: last LBA of the medium
    uint32_t bytesPerSector = 0;
    uint64_t fileSize = 0;
    char extension[4] = {};
    uint32_t restoreByPlugin = 0;
    std::shared_ptr<ClusterTable> fatTableInfo;  // in: always present here
};

// The x86-64 layout of both records.
static_assert(std::is_standard_layout_v<LK_FILE_FORMAT_INFO>);
static_assert(offsetof(LK_FILE_FORMAT_INFO, startLBA) == 0);
static_assert(offsetof(LK_FILE_FORMAT_INFO, byteOffset) == 8);
static_assert(offsetof(LK_FILE_FORMAT_INFO, endLBA) == 16);
static_assert(offsetof(LK_FILE_FORMAT_INFO, lastLBA) == 24);
static_assert(offsetof(LK_FILE_FORMAT_INFO, bytesPerSector) == 32);
static_assert(offsetof(LK_FILE_FORMAT_INFO, fileSize) == 40);
static_assert(offsetof(LK_FILE_FORMAT_INFO, extension) == 48);
static_assert(offsetof(LK_FILE_FORMAT_INFO, restoreByPlugin) == 52);
static_assert(offsetof(LK_FILE_FORMAT_INFO, fatTableInfo) == 56);
static_assert(sizeof(LK_FILE_FORMAT_INFO) == 72);

static_assert(std::is_standard_layout_v<LK_FILE_FORMAT_CLUSTER_INFO>);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, clusterList) == 0);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, startLBA) == 16);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, byteOffset) == 24);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, lastLBA) == 32);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, bytesPerSector) == 40);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, fileSize) == 48);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, extension) == 56);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, restoreByPlugin) == 60);
static_assert(offsetof(LK_FILE_FORMAT_CLUSTER_INFO, fatTableInfo) == 64);
static_assert(sizeof(LK_FILE_FORMAT_CLUSTER_INFO) == 80);

using FileFormatInfoList = std::vector<std::shared_ptr<LK_FILE_FORMAT_INFO>>;
using FileFormatClusterInfoList = std::vector<std::shared_ptr<LK_FILE_FORMAT_CLUSTER_INFO>>;

// The base of every plug-in object. The host calls analyzeFileFormat and
// analyzeFileFormatCluster on the signature worker and cancel from another
// thread while they run, so the flags are atomic. The order of the virtual
// operations is part of the contract: new ones go at the end.
class LKSP_RESTORE_EXPORT FileRescuePluginInterface {
public:
    // Checks of runningFileEnd that setCancelFlag(1) makes at most, and the
    // pause after each check that finds it still 1.
    static constexpr int kCancelWaitChecks = 50;
    static constexpr int kCancelWaitMilliseconds = 100;

    // No drive, no cancel, nothing running.
    FileRescuePluginInterface();
    virtual ~FileRescuePluginInterface();
    FileRescuePluginInterface(const FileRescuePluginInterface&) = delete;
    FileRescuePluginInterface& operator=(const FileRescuePluginInterface&) = delete;

    // Before each search: the drive (a device or image path), and a cancel
    // left over from an earlier search is cleared.
    virtual void setDriveLetter(const char* drive);
    // 1 when a file of the plug-in's format starts in this sector.
    virtual int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) = 0;
    // 1 when the elements now describe found files; a plug-in may append
    // further elements, one per found file.
    virtual int analyzeFileFormat(FileFormatInfoList& finds) = 0;
    // As analyzeFileFormat, each element with the file's cluster chain.
    virtual int analyzeFileFormatCluster(FileFormatClusterInfoList& finds) = 0;
    // Stops what is running, soon.
    virtual void cancel() = 0;
    // Writes the rebuilt file of a find without cluster list to `outputPath`
    // (a new file; never through a symbolic link): `fileSize` bytes of the
    // card from `byteOffset` into sector `startLBA`, at most up to `endLBA`.
    // 1 when the whole file was written and closed, holding exactly
    // `fileSize` bytes; anything else is a failure. The host checks the
    // size before it touches the card.
    virtual int restoreFileFormat(uint64_t startLBA, uint64_t byteOffset, uint64_t endLBA, const char* outputPath,
                                  uint64_t fileSize) = 0;
    // As restoreFileFormat along a cluster chain: the file starts
    // `byteOffset` bytes into sector `lba`, which lies in the first listed
    // cluster. `fatTableInfo` converts clusters and may be null.
    virtual int restoreFileFormatCluster(const ClusterTable* fatTableInfo, uint64_t lba, uint64_t byteOffset,
                                         const std::vector<uint32_t>* clusters, const char* outputPath,
                                         uint64_t fileSize) = 0;
    // Set by the plug-in while it finishes a file that a cancel must not cut.
    virtual void setRunningFileEnd(int running);
    // Before each search and each restore: the card the records lie on. The
    // plug-in reads the card only through it.
    virtual void setCard(std::shared_ptr<LkSectorStream> card);

protected:
    // Stores the flag. A 1 then waits, at most kCancelWaitChecks pauses,
    // while runningFileEnd is 1, so that the file being finished is whole.
    virtual void setCancelFlag(int flag);
    virtual int getCancelFlag() const;
    virtual int getRunningFileEnd() const;

    // The drive of the running search (set through setDriveLetter, on the
    // thread that then searches).
    const std::string& getDrive() const { return drive_; }
    // The card set last; code 21 (not ready) when none was set.
    std::shared_ptr<LkSectorStream> getCard() const;

private:
    std::atomic<int> cancelFlag_{0};
    std::atomic<int> runningFileEnd_{0};
    std::string drive_;
    // A restore (a preview) may set the card while a search runs.
    mutable std::mutex cardMutex_;
    std::shared_ptr<LkSectorStream> card_;
};

// Each plug-in library exports
//   extern "C" FileRescuePluginInterface* getPluginInstance();
// returning an object that stays valid until the library is unloaded; the
// host never deletes it. A null result means the plug-in is not usable.
using GetPluginInstanceFunction = FileRescuePluginInterface* (*)();
inline constexpr const char* kGetPluginInstanceSymbol = "getPluginInstance";
// Every library of ours, plug-ins included, exports its version:
//   extern "C" const char* LkFileVersion();
using FileVersionFunction = const char* (*)();
inline constexpr const char* kFileVersionSymbol = "LkFileVersion";
