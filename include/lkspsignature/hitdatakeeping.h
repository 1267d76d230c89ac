// Keeps, as the file-system analysis reads the data area (or the sector scan
// reads a card without one), the sectors from a header hit outside every
// listed file onwards: the signature engine measures and copies such files
// (those of a directory the analysis could not find, every file of a card
// without a file system) after that read, and takes their sectors from the
// work folder instead of reading the card a second time.
//
// Where a found file ends is known only once its plug-in has measured it, so
// the keeping runs from the hit to the next listed sector, or to
// kStretchBytes past the last hit when no listed file or hit comes first. A
// hit inside a listed file keeps nothing: the analysis finds that file. What
// is kept past a file's end costs work-folder space (within the kept file's
// limit), never a find: sectors that are not held are read from the card.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lkspcommon/lkspexport.h"

class KeptCardData;
class ListedSectors;

class LKSP_SIGNATURE_EXPORT HitDataKeeping {
public:
    // How far past its last hit a stretch of unlisted data is kept.
    static constexpr uint64_t kStretchBytes = 64ull << 20;

    // Without `listed` no file is listed.
    HitDataKeeping(std::shared_ptr<const ListedSectors> listed, uint32_t sectorSize,
                   uint64_t stretchBytes = kStretchBytes);

    // A run that was read: `sectors` sectors at `lba`, the run's hits in
    // order; what follows a hit goes into `kept`. `clean` is false when the
    // run holds zeros for sectors that could not be read: it is not kept, so
    // that whoever reads it again sees the error.
    void observe(KeptCardData& kept, uint64_t lba, const uint8_t* data, uint32_t sectors,
                 const std::vector<uint64_t>& hits, bool clean);

private:
    const std::shared_ptr<const ListedSectors> listed_;
    const uint32_t sectorSize_;
    const uint64_t stretchSectors_;
    // Runs may come from several threads (an estimate of another card).
    std::mutex mutex_;
    uint64_t stretchEnd_ = 0;  // sectors before it follow an unlisted hit
};
