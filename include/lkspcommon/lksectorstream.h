// The card, read sector by sector. One object per rescue: whoever starts the
// work (the controller, a tool command) opens it and hands it to every engine
// that reads the card. It is shared by the engines' threads; every read names
// its own sector, so concurrent reads do not disturb each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/lkspexport.h"
#include "lkspcommon/sectordevice.h"

class UnreadableAreas;

class LKSP_COMMON_EXPORT LkSectorStream {
public:
    // The sector size every engine works with; a medium whose sector size
    // differs is read by nobody (code 13).
    static constexpr uint32_t kWorkingSectorSize = 512;

    LkSectorStream() = default;
    LkSectorStream(const LkSectorStream&) = delete;
    LkSectorStream& operator=(const LkSectorStream&) = delete;

    // Opens the drive at a path (block device or image file). A stream that
    // is already open on the same drive stays as it is; one open on another
    // drive is closed first.
    void OpenDrive(const std::string& drive);
    // Opens the stream on a device of the caller's (test backends, tools),
    // named `drive` so that a later OpenDrive of that name keeps it.
    void OpenDevice(std::shared_ptr<SectorDevice> device, const std::string& drive);
    int IsOpen() const;
    void CloseDrive();
    std::string getDrive() const;

    // Writes reach the card only while they are enabled (operator mode).
    void setWriteEnabled(bool enabled);
    bool isWriteEnabled() const;

    uint64_t available() const;  // sector count
    uint32_t getNumberOfBytesPerSector() const;
    uint32_t getDefaultNumberOfBytesPerSector() const;

    // Reads `count` sectors from `lba` into `buffer` of `bytes` bytes (at least
    // count x sector size). Returns the bytes read, count x sector size. A
    // read the medium answers short failed, as one that raises an error does
    // (code 1): a card or image that shrank under the rescue gives no zeros
    // that pass for data. With `tolerant` set a failed read is split down to
    // the unreadable areas (tolerantread.h), which are filled with zeros;
    // codes 2 and 21 (the medium is gone) still pass on. Unreadable areas are
    // remembered for the open medium and never read again: a tolerant read
    // takes them as zeros, a read without `tolerant` that touches one fails
    // with code 1 at once. Once the medium has given nothing over a long
    // stretch (unreadableareas.h) a failed read raises code 30, also without
    // `tolerant`. A read beyond the last sector raises 13.
    uint32_t ReadSector(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count, bool tolerant);
    // ReadSector for a read whose failure costs only itself: false when it
    // failed; of its errors only codes 2, 21 and 30 (the medium is gone or
    // gives nothing) pass on.
    bool tryReadSector(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count, bool tolerant);
    // Overwrites `count` sectors from `lba`; only while writes are enabled
    // (code 5 otherwise). The last argument is unused.
    uint32_t WriteSector(const uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count, double* unused);
    // Defect-tolerant read: unreadable sectors are filled with zeros. Returns
    // the bytes that were read from the medium.
    uint32_t readDefect(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count);
    // The sectors of [lba, lba + count) that reads of the open medium found
    // unreadable, as [first, end) pairs in sector order.
    std::vector<std::pair<uint64_t, uint64_t>> unreadableSectors(uint64_t lba, uint64_t count) const;
    // Bytes that reads through this stream have taken from the medium since
    // the process began, on every thread. Callers that want the bytes of one
    // step take the difference of two values.
    uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

    // Shown every run of sectors a read takes from the medium, on the reading
    // thread, after the read: its first LBA, its bytes and its sector count
    // (sectors that could not be read are shown as the zeros the reader
    // got). A later step that needs the same sectors takes them from what it
    // recorded instead of reading them again. An empty function removes it.
    using ReadObserver = std::function<void(uint64_t lba, const uint8_t* data, uint32_t sectors)>;
    void setReadObserver(ReadObserver observer);
    // Sectors of the open medium that earlier steps read and kept: a read
    // takes the kept sectors from there, trying each source in turn, and
    // reads only the rest, counting only those in bytesRead. Never while
    // writes are enabled or a read observer is installed (it must see every
    // sector), and never for another medium than the one open now. An empty
    // list removes them.
    void setKeptSectors(std::vector<KeptSectors> kept);
    // Counts the sectors that tolerant reads of one card, made on the calling
    // thread while the count lives, filled with zeros because they could not
    // be read: a copy holds one while it reads, to know whether what it
    // copied holds such zeros. Reads of other cards, and reads on other
    // threads, are not counted; counts may nest. Made and ended on one
    // thread, innermost first (as a local object is).
    class LKSP_COMMON_EXPORT ZeroFillCount {
    public:
        explicit ZeroFillCount(const LkSectorStream& card);
        ~ZeroFillCount();
        ZeroFillCount(const ZeroFillCount&) = delete;
        ZeroFillCount& operator=(const ZeroFillCount&) = delete;

        uint64_t sectors() const { return sectors_; }

    private:
        friend class LkSectorStream;
        const LkSectorStream* const card_;
        ZeroFillCount* const outer_;
        uint64_t sectors_ = 0;
    };

    uint64_t ComputeAvailableLastSector() const;  // sector count - 1
    // The last readable LBA, for when reading the computed one failed.
    uint64_t SearchAvailableLastSector();

private:
    // The open device with what reads found unreadable on it.
    struct OpenMedium {
        std::shared_ptr<SectorDevice> device;
        std::shared_ptr<UnreadableAreas> unreadable;
    };

    // The open device, or a code-21 exception. Readers hold their own
    // reference, so closing or reopening never pulls a device from under a
    // read in progress and a closed descriptor is never read through.
    OpenMedium medium() const;
    std::shared_ptr<SectorDevice> device() const { return medium().device; }
    void checkRange(const SectorDevice& device, uint32_t bytes, uint64_t lba, uint32_t count) const;
    void showObserver(uint64_t lba, const uint8_t* data, uint32_t sectors) const;
    // The kept sectors a read of `medium` may take; empty when none may.
    std::shared_ptr<const std::vector<KeptSectors>> keptFor(const std::shared_ptr<SectorDevice>& medium) const;
    // Adds zero-filled sectors of a read of this card to the counts of the
    // calling thread that count this card.
    void countZeroFilled(uint64_t sectors) const;
    // One read of the medium: the tolerant splitting, the count, the observer.
    uint32_t readFromMedium(const OpenMedium& medium, uint8_t* buffer, uint64_t lba, uint32_t count, bool tolerant);

    mutable std::mutex deviceMutex_;
    std::shared_ptr<SectorDevice> device_;
    std::shared_ptr<UnreadableAreas> unreadable_;
    std::string drive_;
    std::atomic<bool> writeEnabled_{false};
    std::atomic<uint64_t> bytesRead_{0};
    mutable std::mutex observerMutex_;
    std::shared_ptr<const ReadObserver> observer_;
    std::shared_ptr<const std::vector<KeptSectors>> kept_;  // under observerMutex_
    std::weak_ptr<SectorDevice> keptFrom_;                  // the medium they were read from
};
