// The check of the FAT rescue's uncertain finds against the carved streams.
// A carve and a find that overlap hold (parts of) the same recording, and
// only the better one is offered:
// - a find whose bytes are one whole stream (WholeStreamCheck) stays, graded
//   as confirmed, and a carve that lies wholly inside such finds is hidden
//   (it can hold no more than they do, and may hold less);
// - a find that is certainly not one whole stream is hidden when it meets a
//   carved stream, as the carve then holds that recording better;
// - a find that could not be read stays beside the carve: neither is
//   certain, so both are offered.
// Finds are read only when a carve meets them, each at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lkspcommon/sectorranges.h"
#include "wholestream.h"

class CarvedSectors;

class CarvedStreamCheck {
public:
    // The uncertain finds of `fatFiles` that are not hidden, read from
    // `card`; clusters are placed with `geometry`, the file-system
    // analysis' own. Without it (or without finds) nothing is checked.
    CarvedStreamCheck(LkSectorStream& card, const ArchiveFileInfoListPtr& fatFiles, const ClusterGeometry& geometry,
                      const std::atomic<int>& cancel);

    // Whether the carve of `carve` (its sectors) is to be hidden: it meets a
    // whole find and every one of its sectors lies in whole finds.
    bool hidesCarve(const SectorRanges& carve, uint64_t cardSectors);
    // Hides every find that is certainly not whole and is not wholly clear
    // of `carved` (it meets a carved stream or lies past the card's end).
    void hideFindsUnder(const CarvedSectors& carved);

private:
    struct Find {
        ARCHIVE_FILE_INFO* record;
        bool judged = false;
        StreamFindVerdict verdict = StreamFindVerdict::Unread;
        bool inWholeSectors = false;
    };
    // Sectors of consecutive clusters of one find.
    struct Run {
        uint64_t start;
        uint64_t count;
        size_t find;
    };

    StreamFindVerdict verdictOf(size_t find);

    const std::atomic<int>& cancel_;
    const ClusterGeometry geometry_;
    WholeStreamCheck wholeCheck_;
    std::vector<Find> finds_;
    std::vector<Run> runs_;
    SectorRanges findSectors_;   // every run of every find
    SectorRanges wholeSectors_;  // the runs of the finds found whole
};
