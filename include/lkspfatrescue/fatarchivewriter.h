// The writer of the FAT rescue archive "FAT0001.BIN", shared by the FAT12/16/32
// and the exFAT analyser.
//
// After the analysis has listed its finds as cluster records (RESTORE_CLUSTER,
// not settled), the rescue worker copies each record's clusters into the
// archive and marks it archived there (RESTORE_ARCHIVE_FILE, at its byte
// offset; it keeps its card place), so that the data survives later writes to
// the card. The archive holds the records' data back to back in list order, with
// no header and no gap.
//
// Every record the writer reaches is settled (last, under the analyser's
// lock) and then handed to the sink, whatever happens to its copy:
// - a hidden record is passed over and left as it is (the controller never
//   lists it);
// - a record that does not fit the archive limit, whose data cannot all be
//   read (a cluster list shorter than the size, a failed read) or whose
//   write fails (work folder full) stays a cluster record: what was written
//   of it is truncated away again, so no archive record ever points at data
//   that was skipped, and the writer goes on with the next record;
// - the medium gone (codes 2 and 21), or no archive to be had at all: every
//   record not yet settled is settled as a cluster record, then the error
//   is passed on;
// - a cancel stops the writing: the record being copied stays an unsettled
//   cluster record without an archive name, later ones are left untouched
//   (the controller drops them with the cancelled rescue).
//
// The archive is created anew (an existing file is removed first, so the new
// one is ours with mode 0600) and opened with O_NOFOLLOW|O_CLOEXEC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lksprestore/findsink.h"
#include "lksprestore/lkspcriticalsection.h"

class FATArchiveWriter {
public:
    // Source-file name and lines of the analyser on whose behalf errors are
    // raised: the archive cannot be created, no memory for the copy buffer.
    struct ErrorSite {
        const char* source;
        uint32_t createLine;
        uint32_t memoryLine;
    };

    // Reads `clusterCount` consecutive clusters from `firstCluster` into
    // `buffer` (room for all of them) and returns the bytes read; adds to
    // `zeroFilled` the sectors it filled with zeros because the card could
    // not give them. Raises LkIOException when the card cannot be read.
    using ClusterReader = std::function<uint32_t(uint32_t firstCluster, uint32_t clusterCount, uint8_t* buffer,
                                                 uint32_t bytes, uint64_t& zeroFilled)>;
    // True once the writing is to stop.
    using CancelQuery = std::function<bool()>;

    struct Settings {
        std::string folder;         // the archive folder
        uint64_t archiveLimit = 0;  // the most bytes one archive may hold
        uint32_t archiveCount = 1;  // archives the limit applies to
        uint32_t clusterBytes = 0;  // bytes per cluster of the card
        // Handed each record once it is settled; without one nothing is
        // handed on.
        std::shared_ptr<FindSink> sink;
    };

    // What one writing did, for callers that report it.
    struct Summary {
        uint32_t archived = 0;        // records turned into archive records
        uint32_t leftOnCard = 0;      // records settled as cluster records
        uint32_t failed = 0;          // of those, records whose read or write failed
        uint32_t firstErrorCode = 0;  // code of the first failed read or write; 0 when none
        bool cancelled = false;
    };

    FATArchiveWriter(Settings settings, LKSPCriticalSection& lock, ErrorSite site);

    // The archive's bare name, "FAT0001.BIN".
    static std::string archiveName();

    // 1 when a file of `fileSize` bytes still fits in an archive that holds
    // `archiveBytes`: the total must stay below the limit of all archives (a
    // file that would fill the archive exactly does not fit) and the file
    // must fit in this one archive; a file of 4 GiB or more never fits.
    int hasArchiveRoom(uint64_t archiveBytes, uint64_t fileSize) const;
    // The same rule for archives of `archiveLimit` bytes, `archiveCount` of them.
    static bool hasRoom(uint64_t archiveLimit, uint32_t archiveCount, uint64_t archiveBytes, uint64_t fileSize);

    // Creates the archive and copies the first `recordCount` records of
    // `list` (fewer when the list is shorter) into it, in list order. The
    // records are read and changed under the lock; the card is read and the
    // archive written outside it. Raises LkIOException when the archive
    // cannot be created, when no copy buffer can be had (code 8) and when the
    // medium is gone.
    Summary write(const ArchiveFileInfoListPtr& list, size_t recordCount, const ClusterReader& readClusters,
                  const CancelQuery& cancelled);

private:
    class Archive;
    enum class CopyResult { Copied, Failed, Cancelled };

    // Adds the sectors its reads zero-filled to `zeroFilled`.
    CopyResult copyRecord(Archive& archive, uint64_t fileSize, const ClusterList& clusters,
                          const ClusterReader& readClusters, const CancelQuery& cancelled, Summary& summary,
                          uint64_t& zeroFilled);
    void settleAsClusterRecord(const ArchiveFileInfoPtr& find);
    void handOn(const ArchiveFileInfoPtr& find) const;
    // Every record from `from` on that is not hidden.
    void settleRestAsClusterRecords(const ArchiveFileInfoList& records, size_t from);

    Settings settings_;
    LKSPCriticalSection& lock_;
    ErrorSite site_;
    std::vector<uint8_t> buffer_;
};
