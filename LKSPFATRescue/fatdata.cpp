#include "lkspfatrescue/fatdata.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lkspcommon/fieldview.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/sectorranges.h"

namespace {
constexpr const char* kSource = "fatdata";
constexpr uint32_t kLineLoadType = 40;
constexpr uint32_t kLineLoadBuffer = 41;
constexpr uint32_t kLineLoadMemory = 42;
constexpr uint32_t kLineCountType = 50;
constexpr uint32_t kLineMaxBytesType = 55;
constexpr uint32_t kLineChainMemory = 90;

// What the entries of one file-system type look like.
struct EntryFormat {
    uint32_t valueMask;      // the bits of an entry that are kept
    uint32_t mediaMark;      // entry 0 for the media descriptor 0xF8
    uint32_t endMarkLow;     // values from here to the mask end a chain
    uint32_t entry1Bits;     // bits that must all be set in entry 1
    uint32_t maxEntries;     // entries the type can address (clusters 0..max-1)
    uint32_t usedChainHits;  // marks that make hasUsedChains true
};

// On FAT12/16/32 every value from 0x?FF8 up ends a chain: formatters and
// cameras write 0x?FF8 as well as 0x?FFF (mkfs.fat ends the FAT32 root with
// 0x0FFFFFF8). exFAT has one end mark; 0xFFFFFFF8-0xFFFFFFFE are not chains.
constexpr EntryFormat kFat12{0xFFF, 0xFF8, 0xFF8, 0x7FF, 0x1000, 1};
constexpr EntryFormat kFat16{0xFFFF, 0xFFF8, 0xFFF8, 0x7FFF, 0x10000, 1};
constexpr EntryFormat kFat32{0x0FFFFFFF, 0x0FFFFFF8, 0x0FFFFFF8, 0x0FFFFFFF, 0x10000000, 2};
constexpr EntryFormat kExFat{0x0FFFFFFF, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 0x10000000, 4};

bool isEndMark(uint32_t value, const EntryFormat& format) { return value >= format.endMarkLow; }

const EntryFormat* formatOf(uint32_t type)
{
    switch (type) {
    case PartitionType::FAT12: return &kFat12;
    case PartitionType::FAT16Small:
    case PartitionType::FAT16: return &kFat16;
    case PartitionType::FAT32:
    case PartitionType::FAT32LBA: return &kFat32;
    case PartitionType::ExFAT: return &kExFat;
    default: return nullptr;
    }
}

const EntryFormat& requireFormat(uint32_t type, uint32_t line)
{
    const EntryFormat* format = formatOf(type);
    if (!format) throw LkIOException(LkError::InvalidData, kSource, line);
    return *format;
}

// Entries a FAT of `bytes` bytes holds, before the bound of the type.
uint64_t rawEntryCount(uint32_t bytes, uint32_t type)
{
    if (type == PartitionType::FAT12) return uint64_t{bytes} * 2 / 3;  // 12 bits each
    if (formatOf(type) == &kFat16) return bytes / 2;
    return bytes / 4;
}

uint32_t boundedEntryCount(uint32_t bytes, uint32_t type, const EntryFormat& format)
{
    return static_cast<uint32_t>(std::min<uint64_t>(rawEntryCount(bytes, type), format.maxEntries));
}

// An entry in use: anything but free (0) and 1. Every end mark is among them.
bool usedValue(uint32_t value) { return value >= 2; }

// What the lost-chain search knows of each used cluster, two bits a cluster.
// A walk enters a cluster only through the entry of the cluster before it,
// so every cluster it enters, its head aside, has a predecessor: whether a
// cluster has one is needed only until the cluster is followed, and its
// outcome then takes the place of that mark. A cluster on the walk being
// followed is marked a dead end at once: meeting it again is a loop, which
// ends the walk as a dead end does. Free clusters are neither heads nor
// followed, so only the words of 32 clusters that hold a used one get marks:
// the marks of a card with much free space take a small part of its FAT.
class ChainMarks {
public:
    enum Mark : unsigned {
        kNoPredecessor = 0,  // no FAT entry points to the cluster
        kPredecessor = 1,    // some entry points to it; not followed yet
        kReachesEnd = 2,     // following it ends at an end mark
        kDeadEnd = 3,        // following it loops or runs into a free cluster
    };
    // Marks for the used clusters of `count` entries.
    template <typename Entries>
    ChainMarks(const Entries& entries, uint32_t count)
        : count_(count), wordsInUse_((uint64_t{count} + kPerWord * 64 - 1) / (kPerWord * 64), 0)
    {
        for (uint32_t i = 0; i < count; ++i)
            if (usedValue(entries[i])) wordsInUse_[i / kPerWord / 64] |= uint64_t{1} << (i / kPerWord % 64);
        wordsBefore_.reserve(wordsInUse_.size());
        uint32_t words = 0;
        for (const uint64_t inUse : wordsInUse_) {
            wordsBefore_.push_back(words);
            words += static_cast<uint32_t>(__builtin_popcountll(inUse));
        }
        marks_.assign(words, 0);
    }
    // Whether the cluster has a mark: it lies in a word that holds a used
    // cluster. Every used cluster has one.
    bool covers(uint32_t cluster) const
    {
        return cluster < count_ && (wordsInUse_[cluster / kPerWord / 64] >> (cluster / kPerWord % 64) & 1);
    }
    // Only for a cluster covered.
    Mark at(uint32_t cluster) const { return static_cast<Mark>(marks_[slot(cluster)] >> shift(cluster) & 3); }
    void set(uint32_t cluster, Mark mark)
    {
        uint64_t& word = marks_[slot(cluster)];
        word = (word & ~(uint64_t{3} << shift(cluster))) | uint64_t{mark} << shift(cluster);
    }

private:
    static constexpr uint32_t kPerWord = 32;
    static unsigned shift(uint32_t cluster) { return cluster % kPerWord * 2; }
    // The word of marks of a covered cluster: the words in use before it.
    size_t slot(uint32_t cluster) const
    {
        const uint32_t word = cluster / kPerWord;
        const uint64_t below = wordsInUse_[word / 64] & ((uint64_t{1} << (word % 64)) - 1);
        return wordsBefore_[word / 64] + static_cast<size_t>(__builtin_popcountll(below));
    }

    uint32_t count_;
    std::vector<uint64_t> wordsInUse_;   // per word of 32 clusters: whether one of them is used
    std::vector<uint32_t> wordsBefore_;  // per word of wordsInUse_: the words in use before it
    std::vector<uint64_t> marks_;        // the marks of the words in use, in order
};

// The clusters a followed chain has met. A file's chain is a few runs of
// consecutive clusters, kept as merged runs; a chain of many separate
// clusters (a fragmented file, a damaged table) turns to a bit per cluster of
// the table once its runs would take more memory than that.
class VisitedClusters {
public:
    // For the clusters appended to `chain` from `start` on, of a table of
    // `covered` entries.
    VisitedClusters(size_t covered, const ClusterList& chain, size_t start)
        : covered_(covered), chain_(chain), start_(start)
    {
    }
    bool contains(uint32_t cluster) const { return bits_.empty() ? runs_.covers(cluster, 1) : bits_[cluster]; }
    // Adds `cluster` (below the count covered) before it is appended.
    void add(uint32_t cluster)
    {
        if (bits_.empty()) {
            runs_.add(cluster, 1);
            // A run costs a node of a map, some 64 bytes; the bits an eighth
            // of a byte a cluster.
            if (runs_.rangeCount() * 64 * 8 < covered_) return;
            runs_.clear();
            bits_.assign(covered_, false);
            for (size_t i = start_; i < chain_.size(); ++i) bits_[chain_[i]] = true;
        }
        bits_[cluster] = true;
    }

private:
    size_t covered_;
    const ClusterList& chain_;
    size_t start_;
    SectorRanges runs_;
    std::vector<bool> bits_;  // once the runs are too many
};

// Entries of a packed table read as a plain array reads them.
struct PackedEntries {
    const FatEntryTable* table;
    uint32_t operator[](uint32_t index) const { return table->at(index); }
};
}  // namespace

FATData::FATData() = default;
FATData::~FATData() = default;

void FATData::load(const uint8_t* raw, uint32_t bytes, uint32_t type, const FATData* twin)
{
    clear();
    requireFormat(type, kLineLoadType);
    if (!raw && bytes != 0) throw LkIOException(LkError::InvalidParameter, kSource, kLineLoadBuffer);
    loadInRuns(
        bytes, type,
        [raw](uint32_t offset, uint32_t length, uint8_t* into) {
            std::memcpy(into, raw + offset, length);
            return true;
        },
        twin);
}

bool FATData::loadInRuns(uint32_t bytes, uint32_t type, const RawReader& read, const FATData* twin)
{
    clear();
    const EntryFormat& format = requireFormat(type, kLineLoadType);
    const uint32_t count = boundedEntryCount(bytes, type, format);
    // The raw FAT passes through one run buffer. A run holds whole entries of
    // every type (its size is a multiple of 3 and 4 bytes), so an entry never
    // straddles two runs; entries are decoded in order, so each run is read once.
    std::vector<uint8_t> run;
    uint64_t runStart = UINT64_MAX;
    bool failed = false;
    const auto rawAt = [&](uint64_t offset) -> const uint8_t* {
        const uint64_t start = offset / kLoadRunBytes * kLoadRunBytes;
        if (start != runStart) {
            runStart = start;
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(kLoadRunBytes, bytes - start));
            try {
                run.assign(std::min<uint64_t>(kLoadRunBytes, bytes), 0);  // zeros after a short last run
            } catch (const std::bad_alloc&) {
                throw LkIOException(LkError::NotEnoughMemory, kSource, kLineLoadMemory);
            }
            // After a failed read no more is read: the copy ends up all zeros.
            if (!failed && !read(static_cast<uint32_t>(start), length, run.data())) failed = true;
        }
        return run.data() + (offset - start);
    };
    bool kept = false;
    if (type == PartitionType::FAT12) {
        // Two entries in three bytes: entry i is the low 12 bits of the 16-bit
        // field at byte i + i/2 when i is even, its high 12 bits when odd. The
        // field lies inside its three-byte group, so inside one run, and the
        // last entry's field inside the FAT: count is at most two thirds of
        // its bytes.
        kept = decodeEntries(count, format.valueMask, twin, [&](uint32_t i) {
            const uint16_t pair = fieldLE<uint16_t, 0>(viewAt<2>(rawAt(uint64_t{i} + i / 2)));
            return (i % 2 == 0) ? pair & 0x0FFFu : uint32_t{pair} >> 4;
        });
    } else if (&format == &kFat16) {
        kept = decodeEntries(count, format.valueMask, twin, [&](uint32_t i) {
            return uint32_t{fieldLE<uint16_t, 0>(viewAt<2>(rawAt(uint64_t{i} * 2)))};
        });
    } else {
        kept = decodeEntries(count, format.valueMask, twin, [&](uint32_t i) {
            return fieldLE<uint32_t, 0>(viewAt<4>(rawAt(uint64_t{i} * 4))) & format.valueMask;
        });
    }
    if (failed || !kept) decodeEntries(count, format.valueMask, nullptr, [](uint32_t) { return 0u; });
    entryCount_ = count;
    fileSystemType_ = type;
    valid_ = computeValid();
    return !failed && kept;
}

// A FAT copy is as large as the card's cluster count and its copies are
// nearly always the same: while the entries match the twin's, nothing is
// stored, and a copy equal to its twin shares the twin's entries. Only a
// copy that differs gets entries of its own, from the first difference on.
template <typename Decode>
bool FATData::decodeEntries(uint32_t count, uint32_t endMark, const FATData* twin, Decode decode)
{
    entries_.reset();
    const bool twinUsable = twin && twin != this && twin->entries_ && twin->entries_->size() == count;
    uint32_t same = 0;
    if (twinUsable) {
        const FatEntryTable& known = *twin->entries_;
        while (same < count && decode(same) == known.at(same)) ++same;
        if (same == count) {
            entries_ = twin->entries_;
            return true;
        }
    }
    try {
        auto entries = std::make_shared<FatEntryTable>(count, endMark, wholeEntryLimit_);
        for (uint32_t i = 0; i < same; ++i) entries->append(twin->entries_->at(i));
        for (uint32_t i = same; i < count && !entries->overLimit(); ++i) entries->append(decode(i));
        if (entries->overLimit()) return false;
        entries_ = std::move(entries);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineLoadMemory);
    }
    return true;
}

uint32_t FATData::countEntries(uint32_t bytes, uint32_t type)
{
    return boundedEntryCount(bytes, type, requireFormat(type, kLineCountType));
}

uint32_t FATData::maxFATBytes(uint32_t type)
{
    const EntryFormat& format = requireFormat(type, kLineMaxBytesType);
    if (type == PartitionType::FAT12) return format.maxEntries / 2 * 3;
    return format.maxEntries * (&format == &kFat16 ? 2 : 4);
}

void FATData::clear()
{
    entries_.reset();
    entryCount_ = 0;
    valid_ = 0;
}

void FATData::copyTo(FATData& target) const
{
    if (&target == this) return;
    target.fileSystemType_ = fileSystemType_;
    target.entries_ = entries_;
    target.valid_ = valid_;
    target.entryCount_ = entryCount_;
}

uint32_t FATData::getEntry(uint32_t index) const
{
    return (isValid() && index < entryCount_) ? entries_->at(index) : 0;
}

int FATData::isValid() const { return valid_; }

int FATData::computeValid() const
{
    const EntryFormat* format = formatOf(fileSystemType_);
    if (!format || entryCount_ < 2) return 0;
    const FatEntryTable& entries = *entries_;
    return entries.at(0) == format->mediaMark && (entries.at(1) & format->entry1Bits) == format->entry1Bits;
}

int FATData::hasUsedChains(uint32_t lastCluster) const
{
    if (!isValid() || entryCount_ < 3) return 0;
    const EntryFormat& format = *formatOf(fileSystemType_);
    const FatEntryTable& entries = *entries_;
    uint32_t hits = 0;
    for (uint32_t i = 2; i < entryCount_; ++i) {
        const uint32_t value = entries.at(i);
        if (isEndMark(value, format)) ++hits;
        if (value > 1 && value <= lastCluster) ++hits;
        if (hits >= format.usedChainHits) return 1;
    }
    return 0;
}

int FATData::isUsedOrEnd(uint32_t index) const
{
    return isValid() && index < entryCount_ && usedValue(entries_->at(index));
}

int FATData::isEndOfChain(uint32_t index) const
{
    return isValid() && index < entryCount_ && isEndMark(entries_->at(index), *formatOf(fileSystemType_));
}

int FATData::isChainLink(uint32_t index) const
{
    if (!isValid() || index < 2 || index >= entryCount_) return 0;
    const EntryFormat& format = *formatOf(fileSystemType_);
    const uint32_t value = entries_->at(index);
    return value > 1 && value != format.mediaMark && !isEndMark(value, format);
}

FATData::ChainEnd FATData::followChain(ClusterList& out, uint32_t first, const ChainRules& rules) const
{
    const size_t covered = std::max(entryCount_, rules.fallback ? rules.fallback->entryCount_ : 0);
    const size_t start = out.size();
    VisitedClusters visited(covered, out, start);
    const FATData* copy = this;
    ChainEnd end = ChainEnd::Broken;
    uint32_t cluster = first;
    for (;;) {
        // isUsedOrEnd is false past the copy, so every index below is inside
        // it. Entries 0 and 1 hold the media and end marks, not clusters.
        if (cluster < 2 || cluster > rules.lastCluster || !copy->isUsedOrEnd(cluster) || visited.contains(cluster))
            break;
        visited.add(cluster);
        out.push_back(cluster);
        if (copy->isEndOfChain(cluster)) {
            end = ChainEnd::EndMark;
            break;
        }
        if (out.size() - start >= rules.maxClusters) break;
        uint32_t next = copy->getEntry(cluster);
        if (next > rules.lastCluster && rules.fallback && copy == this) {
            copy = rules.fallback;
            next = copy->getEntry(cluster);
        }
        if (rules.cancel && rules.cancel->load(std::memory_order_relaxed) != 0) {
            end = ChainEnd::Cancelled;
            break;
        }
        cluster = next;
    }
    return end;
}

// Every candidate head would be compared with every entry if the search asked
// "does any entry point here?" per head; on a card of a million clusters that
// never ends. One pass over the entries marks each cluster that has a
// predecessor instead. Following a chain, each cluster also remembers whether
// its own walk ends at an end mark or dies (loop, free or out-of-range
// cluster): the walk from a cluster does not depend on where it was entered,
// so later heads that run into a known cluster stop there. The marks take
// two bits a used cluster (see ChainMarks): on a card of small clusters a
// byte each would cost more than the card's whole bitmap of sectors.
void FATData::findLostChains(LostChainList& chains, uint32_t limit, const std::vector<bool>& claimed) const
{
    if (!isValid()) return;
    const uint32_t count = entryCount_;
    const uint32_t headLimit =
        static_cast<uint32_t>(std::min<uint64_t>({uint64_t{limit}, uint64_t{entryCount_}, uint64_t{claimed.size()}}));
    if (headLimit <= 2) return;
    const EntryFormat& format = *formatOf(fileSystemType_);

    // `entries` is a local pointer to whole entries or a packed table: a
    // local, as the stores into the marks could otherwise alias it and it
    // would be loaded again at every step.
    const auto search = [&](const auto entries) {
        const auto usable = [&](uint32_t cluster) { return cluster < count && usedValue(entries[cluster]); };
        ChainMarks marks(entries, count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t value = entries[i];
            if (marks.covers(value)) marks.set(value, ChainMarks::kPredecessor);
        }

        ClusterList walk;
        for (uint32_t head = 2; head < headLimit; ++head) {
            if (cancelled()) return;
            // Clusters of chains found before have predecessors, their heads
            // aside, which come before this one: only the caller's claims
            // need to be asked.
            if (claimed[head] || !usable(head) || marks.at(head) != ChainMarks::kNoPredecessor) continue;

            walk.clear();
            ChainMarks::Mark outcome = ChainMarks::kPredecessor;  // not known yet
            uint32_t cluster = head;
            while (outcome == ChainMarks::kPredecessor) {
                if (cancelled()) return;
                if (!usable(cluster) || marks.at(cluster) == ChainMarks::kDeadEnd) {
                    outcome = ChainMarks::kDeadEnd;
                } else if (marks.at(cluster) == ChainMarks::kReachesEnd) {
                    // The rest is a chain already known to end well: take it over.
                    for (;;) {
                        walk.push_back(cluster);
                        const uint32_t next = entries[cluster];
                        if (isEndMark(next, format)) break;
                        cluster = next;
                    }
                    outcome = ChainMarks::kReachesEnd;
                } else {
                    marks.set(cluster, ChainMarks::kDeadEnd);  // on this walk
                    walk.push_back(cluster);
                    const uint32_t next = entries[cluster];
                    if (isEndMark(next, format)) outcome = ChainMarks::kReachesEnd;
                    cluster = next;  // never 0: a used entry is at least 2
                }
            }
            if (outcome == ChainMarks::kReachesEnd) {
                for (const uint32_t visited : walk) marks.set(visited, ChainMarks::kReachesEnd);
                chains.push_back(std::make_shared<ClusterList>(walk));
            }
        }
    };
    try {
        if (const uint32_t* whole = entries_->wholeEntries())
            search(whole);
        else
            search(PackedEntries{entries_.get()});
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineChainMemory);
    }
}

FATDataPtr selectFATData(const FATDataListPtr& list, GET_FATDATA which)
{
    if (!list || list->empty()) return nullptr;
    bool firstValidSeen = false;
    for (const FATDataPtr& copy : *list) {
        if (!copy || !copy->isValid()) continue;
        if (which == GET_FATDATA_FIRST || firstValidSeen) return copy;
        firstValidSeen = true;
    }
    return list->back();
}
