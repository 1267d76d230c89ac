// The AVCHD stream carver: reads every sector that the free-space bitmap
// marks free, in 2048-byte blocks, finds runs of consecutive valid source
// packets, records each run as a fragment, joins the fragments into chains
// (one candidate stream file each), lists the chains as found files
// (copying them into the AVCHD archive) and writes a chain back as a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "outputmanager.h"
#include "predecessorindex.h"
#include "runtracker.h"
#include "streamsegment.h"

class CarvedSectors;
class CSpaceBitmap;
class FreeSpaceReader;
class LkSectorStream;
class OutputFile;
class StreamRestore;

class CSalCmdAvc {
public:
    // The archive limit until one is set: 512 MiB.
    static constexpr uint64_t kDefaultArchiveLimit = 0x20000000;

    // Carves the streams of `card`.
    explicit CSalCmdAvc(LkSectorStream& card);
    ~CSalCmdAvc();
    CSalCmdAvc(const CSalCmdAvc&) = delete;
    CSalCmdAvc& operator=(const CSalCmdAvc&) = delete;

    // Builds the fragment list and its chains from the sectors that `bitmap`
    // marks free; the fragments of an earlier scan are freed first. False
    // when cancelled (the list is then not joined into chains). Code 87
    // without a bitmap, 21 when the card is not open, 13 when its sector size
    // does not divide the 2048-byte block.
    bool scan(CSpaceBitmap* bitmap);

    using ResultSink = std::function<void(const ArchiveFileInfoPtr&)>;
    // Turns every chain into a record handed to `append`, copying it into the
    // AVCHD archive unless operator mode is on, and adds the chains' sectors
    // to `carved`; `owner` is the engine the records name to restore their
    // streams. False when cancelled.
    bool makeArchiveList(const ResultSink& append, CarvedSectors& carved, StreamRestore& owner);
    // Writes the chain whose key (first LBA) is `key` to `path`, at most
    // `size` bytes of stream, padded. Code 87 for a key the last scan did not
    // produce. False when the copy stopped early or could not be padded.
    bool restoreStream(uint64_t key, const std::string& path, uint64_t size, int wipe);

    void setCancel(int cancel) { cancel_ = cancel; }
    void setOperatorMode(int mode) { operatorMode_ = mode; }
    // The folder of the archive file; the whole path is kept, never cut.
    void setArchiveFolder(const std::string& folder) { archiveFolder_ = folder; }
    // The most bytes the archive may hold.
    void setArchiveLimit(uint64_t limit) { archiveLimit_ = limit; }
    // Chains are split into parts below this size (2 GiB unless set).
    void setSplitSize(uint64_t size) { splitSize_ = size; }

    uint32_t getProgress() const { return progress_; }
    uint32_t getRestoreProgress() const { return outputManager_.getRestoreProgress(); }

private:
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }
    void setGeometry(uint32_t bytesPerSector);
    void updateProgress(uint64_t lba);
    // The fragment of one block whose first whole packet lies at `first`:
    // every further packet must have a class, a small ATS step and a
    // following continuity counter. Null when the block fails.
    // The fragment of the first `blockBytes` bytes of a block, packets from
    // `first` on; null when a packet in them breaks the run.
    std::unique_ptr<STREAM_SEGMENT> parseBlock(const uint8_t* block, uint64_t lba, uint32_t first, bool countPes,
                                               uint32_t blockBytes = kBlockBytes);
    // Where a run ends inside a block: the longest run of whole sectors at
    // the block's start that continues it, or null.
    std::unique_ptr<STREAM_SEGMENT> parseRunEnd(const uint8_t* block, uint64_t lba, uint32_t first,
                                                const STREAM_SEGMENT& run);
    // Adds a block (or the sectors of one) that continues the run.
    void absorbBlock(const uint8_t* block, uint64_t lba, STREAM_SEGMENT& run, STREAM_SEGMENT& part);
    bool findRunStart(FreeSpaceReader& reader, uint64_t& lba, std::unique_ptr<STREAM_SEGMENT>& fragment);
    void extendRun(FreeSpaceReader& reader, uint64_t& lba, STREAM_SEGMENT& run);
    bool blockContinuesRun(const STREAM_SEGMENT& run, const STREAM_SEGMENT& block) const;
    // The block at `lba` ended the run and holds sectors the card could not
    // give: when the first block after them goes on with the run's packets
    // (in the run's packet grid, its ATS plausibly later), the unreadable
    // blocks and that block join the run and `lba` moves past them.
    bool bridgeUnreadable(FreeSpaceReader& reader, uint64_t& lba, STREAM_SEGMENT& run);
    void placeFragment(STREAM_SEGMENT* fragment);
    // A chain as it was copied into the archive.
    struct ArchivedChain {
        ArchivedCopy copy;
        uint64_t size = 0;        // bytes written, padding included
        uint64_t zeroFilled = 0;  // sectors that failed during the copy
    };
    // Copies the chain of `size` bytes from `first` into `archive`; nothing
    // when it does not fit or cannot be copied whole. A failing work folder
    // clears `archiving`.
    std::optional<ArchivedChain> archiveChain(OutputFile& archive, const STREAM_SEGMENT* first, uint64_t size,
                                              bool& archiving);
    void addCarved(CarvedSectors& carved, const STREAM_SEGMENT& fragment) const;

    LkSectorStream& sectorStream_;
    uint32_t bytesPerSector_;
    uint32_t blockSectors_;
    OutputManager outputManager_;
    RunTracker tracker_;
    uint64_t progressTotal_ = 1;
    std::atomic<uint32_t> progress_{0};
    FragmentList fragments_;
    // The fragments of the running scan by the ATS of their last packet.
    PredecessorIndex scanIndex_;
    std::map<uint64_t, uint32_t> chainIndex_;  // chain key -> chain number in list order
    std::atomic<int> cancel_{0};
    std::atomic<int> operatorMode_{0};
    std::string archiveFolder_;
    uint64_t archiveLimit_ = kDefaultArchiveLimit;
    uint64_t splitSize_;
};
