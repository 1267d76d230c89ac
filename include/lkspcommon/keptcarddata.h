// Card data that one step of a rescue read and a later step will want again,
// kept in a file of the work folder so that the later step need not read the
// card a second time.
//
// The data is kept in units of a fixed size (clusters, sectors) named by
// their number on the card. The keeping step either names the wanted units
// (first, and more as it learns of them) and offers every run it reads
// (`want`, `offer`), or keeps runs it
// chose itself (`keep`). The later step takes the held units at the front of
// what it needs (`take`) and reads only the rest from the card, so a wrong
// guess costs a read and changes nothing.
//
// The file holds found data: it is created anew (mode 0600, O_EXCL,
// O_NOFOLLOW), never grows past its limit, and is overwritten and synced
// before it is removed, when the object is destroyed. A failed write ends
// the keeping; what was held stays usable. One mutex guards everything: one
// worker keeps, another takes, the controller asks the size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkspexport.h"

class LKSP_COMMON_EXPORT KeptCardData {
public:
    // Consecutive units [first, first + count).
    struct Run {
        uint64_t first = 0;
        uint64_t count = 0;
    };

    // The file `fileName` in `folder`; units of `unitBytes` bytes; at most
    // `byteLimit` bytes kept.
    KeptCardData(const std::string& folder, const std::string& fileName, uint32_t unitBytes, uint64_t byteLimit);
    ~KeptCardData();
    KeptCardData(const KeptCardData&) = delete;
    KeptCardData& operator=(const KeptCardData&) = delete;

    // Adds units worth keeping (any order, overlaps allowed): the keeping
    // step may learn of more as it reads.
    void want(std::vector<Run> runs);
    // `count` consecutive units from `first`, as read from the card: the
    // wanted ones among them are kept while the limit allows.
    void offer(uint64_t first, uint32_t count, const uint8_t* data);
    // Keeps all of them while the limit allows; units held already stay as
    // they were.
    void keep(uint64_t first, uint32_t count, const uint8_t* data);
    // Copies the held units at the front of the `count` units from `first`
    // into `buffer` (room for them all) and returns how many they are:
    // `count` when all are held, 0 when `first` is not.
    uint32_t take(uint64_t first, uint32_t count, uint8_t* buffer);
    // Copies held bytes into `buffer`, from `skipBytes` into unit `first` on,
    // as far as they are held in one stretch and at most `bytes`; returns how
    // many (0 when that byte is not held).
    uint64_t takeBytes(uint64_t first, uint64_t skipBytes, uint64_t bytes, uint8_t* buffer);
    // The first held unit at or after `first`; UINT64_MAX when none is.
    uint64_t nextHeld(uint64_t first) const;
    uint32_t unitBytes() const { return unitBytes_; }
    // Bytes the file holds.
    uint64_t heldBytes() const;
    uint64_t byteLimit() const { return byteLimit_; }
    // Wipes and removes the file now; nothing is held or kept after it.
    void discard();

private:
    struct Held {
        uint64_t count;
        uint64_t offset;  // in the file
    };

    bool openFile();
    void keepLocked(uint64_t first, uint64_t count, const uint8_t* data);

    const std::string path_;
    const uint32_t unitBytes_;
    const uint64_t byteLimit_;
    mutable std::mutex mutex_;
    std::vector<Run> wanted_;        // sorted, merged
    std::map<uint64_t, Held> held_;  // by first unit, no overlaps
    HandleManager file_;
    uint64_t size_ = 0;
    bool failed_ = false;  // a write failed: nothing more is kept
};

// Kept card data seen as sectors of the card, as the sector stream hands
// them out: unit u holds the `sectorsPerUnit` sectors from
// unitZeroLba + u * sectorsPerUnit on (sectors kept one by one: 0 and 1;
// clusters: the LBA of cluster 2 less two clusters, and the cluster's
// sectors). Units of another size than `sectorsPerUnit` sectors give nothing.
struct LKSP_COMMON_EXPORT KeptSectors {
    std::shared_ptr<KeptCardData> data;
    int64_t unitZeroLba = 0;
    uint32_t sectorsPerUnit = 1;

    // Like KeptCardData::take, in sectors of `sectorSize` bytes from `lba`.
    uint32_t take(uint64_t lba, uint32_t count, uint8_t* buffer, uint32_t sectorSize) const;
    // The first held sector at or after `lba`; UINT64_MAX when none is.
    uint64_t nextHeld(uint64_t lba) const;
};
