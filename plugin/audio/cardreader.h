// Byte access to a file candidate on the card: the bytes from a start inside
// one sector up to the end of the range the host handed over, lying either in
// consecutive sectors or along a list of clusters. Reads go through a window
// of up to 64 KiB so that the format walkers can ask for a few bytes at a
// time without a card read per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class FATTableInfo;

namespace LkspAudio {

// Where the sectors of a candidate lie on the card.
class SectorPlacement {
public:
    virtual ~SectorPlacement() = default;
    // How many sectors the candidate may use.
    virtual uint64_t sectorCount() const = 0;
    // The LBA of the candidate's sector `index` (< sectorCount) and how many
    // sectors from there follow each other on the card.
    virtual void locate(uint64_t index, uint64_t& lba, uint64_t& run) const = 0;
};

// The sectors firstLBA..lastLBA.
class ConsecutiveSectors : public SectorPlacement {
public:
    ConsecutiveSectors(uint64_t firstLBA, uint64_t lastLBA) : first_(firstLBA), last_(lastLBA) {}
    uint64_t sectorCount() const override { return last_ < first_ ? 0 : last_ - first_ + 1; }
    void locate(uint64_t index, uint64_t& lba, uint64_t& run) const override;

private:
    uint64_t first_;
    uint64_t last_;
};

// The sectors of a list of clusters, in list order, from `skipSectors`
// sectors into the first cluster.
class ClusterSectors : public SectorPlacement {
public:
    ClusterSectors(const FATTableInfo& fat, const std::vector<uint32_t>& clusters, uint64_t skipSectors);
    uint64_t sectorCount() const override;
    void locate(uint64_t index, uint64_t& lba, uint64_t& run) const override;

private:
    const FATTableInfo& fat_;
    const std::vector<uint32_t>& clusters_;
    uint64_t sectorsPerCluster_;
    uint64_t skip_;
};

class CardReader {
public:
    // The candidate's bytes start `byteOffset` bytes into its first sector.
    // `cancelled` is asked between card reads.
    CardReader(const SectorPlacement& placement, uint64_t byteOffset, uint32_t bytesPerSector,
               std::function<bool()> cancelled);

    // Bytes the candidate may span.
    uint64_t limit() const { return limit_; }
    bool cancelled() const { return cancelled_(); }
    // Copies `length` bytes from `offset`; false when they do not all lie
    // within limit() or the search was cancelled.
    bool read(uint64_t offset, uint8_t* out, size_t length);

private:
    bool fill(uint64_t offset);

    static constexpr uint64_t kWindowSectors = 128;

    const SectorPlacement& placement_;
    uint64_t byteOffset_;
    uint32_t bytesPerSector_;
    std::function<bool()> cancelled_;
    uint64_t limit_;
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;  // candidate offset of window_[0]
    uint64_t windowLength_ = 0;
};

}  // namespace LkspAudio
