/*
 * Picks from sectors already read those worth keeping: a stretch of fixed length from each header
 * hit on, without the sectors of listed files. The end of the stretch outlives the call, so a
 * stretch cut off by the end of one read goes on in the next when reads come in ascending order.
 */
#include "lkspsignature/hitdatakeeping.h"

#include <algorithm>
#include <utility>

#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/listedsectors.h"

HitDataKeeping::HitDataKeeping(std::shared_ptr<const ListedSectors> listed, uint32_t sectorSize, uint64_t stretchBytes)
    : listed_(std::move(listed)),
      sectorSize_(sectorSize),
      stretchSectors_(sectorSize == 0 ? 0 : stretchBytes / sectorSize)
{
}

void HitDataKeeping::observe(KeptCardData& kept, uint64_t lba, const uint8_t* data, uint32_t sectors,
                             const std::vector<uint64_t>& hits, bool clean)
{
    if (!data || sectors == 0) return;
    const uint64_t end = lba + sectors;
    const std::vector<std::pair<uint64_t, uint64_t>> listedParts =
        listed_ ? listed_->within(lba, sectors) : std::vector<std::pair<uint64_t, uint64_t>>{};
    std::lock_guard<std::mutex> guard(mutex_);
    auto part = listedParts.begin();
    // Hits must be ascending with no sector twice, as the iterator moves one step per match.
    auto hit = std::lower_bound(hits.begin(), hits.end(), lba);
    uint64_t keepFrom = end;  // the first sector of the stretch being gathered
    const auto flush = [&](uint64_t to) {
        if (clean && keepFrom < to)
            kept.keep(keepFrom, static_cast<uint32_t>(to - keepFrom), data + (keepFrom - lba) * sectorSize_);
        keepFrom = end;
    };
    for (uint64_t sector = lba; sector < end; ++sector) {
        while (part != listedParts.end() && part->second <= sector) ++part;
        const bool listed = part != listedParts.end() && part->first <= sector;
        const bool isHit = hit != hits.end() && *hit == sector;
        if (isHit) ++hit;
        if (listed) {
            // A listed file ends the stretch; its data is the analysis' own.
            flush(sector);
            stretchEnd_ = 0;
            continue;
        }
        // With a stretch of 4 sectors, a hit at 102 in a read of 100 to 107 sets the end to 106,
        // and sectors 102 to 105 are kept. A further hit inside the stretch extends it.
        if (isHit) stretchEnd_ = sector + stretchSectors_;
        if (sector < stretchEnd_) {
            if (keepFrom == end) keepFrom = sector;
        } else {
            flush(sector);
        }
    }
    flush(end);
}
