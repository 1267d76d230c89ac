#include "fatrootsizeprobe.h"

#include <algorithm>
#include <cstdlib>

#include "lkspfatrescue/directoryentrydatamanager.h"
#include "fatfileheaders.h"
#include "lkspfatrescue/fatdirectoryentry.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kEntriesPerSector = kSectorBytes / kFatDirectoryEntrySize;
constexpr uint32_t kMaxSectorsPerCluster = 128;
// Subdirectories looked at: enough to tell the sizes apart, few enough that
// the probe stays a handful of reads.
constexpr size_t kMaxSubdirectories = 16;
// Files whose headers are looked at: each costs one read per cluster size.
constexpr size_t kMaxHeaderFiles = 8;
// Root sizes that formatters write, largest first, for a root without
// subdirectories to check against.
constexpr uint32_t kFormatterRootEntries[] = {1024, 512, 256, 240, 224, 128, 112};

ConstFatEntryBytes entryAt(const std::vector<uint8_t>& bytes, size_t index)
{
    return ConstFatEntryBytes(bytes.data() + index * kFatDirectoryEntrySize, kFatDirectoryEntrySize);
}

bool isDirectory(const FatDirectoryEntry& entry)
{
    return !entry.isLongName() && !(entry.attribute & FatDirectoryEntry::kAttributeVolume) &&
           (entry.attribute & FatDirectoryEntry::kAttributeDirectory);
}

// The first sector of a subdirectory's first cluster: "." naming the
// subdirectory, ".." naming the root.
bool beginsSubdirectory(const std::vector<uint8_t>& run, size_t sector, uint32_t cluster)
{
    const size_t first = sector * kEntriesPerSector;
    const FatDirectoryEntry dot = FatDirectoryEntry::decode(entryAt(run, first));
    const FatDirectoryEntry dotDot = FatDirectoryEntry::decode(entryAt(run, first + 1));
    return isDirectory(dot) && dot.isDotEntry() && dot.firstCluster(false) == cluster && isDirectory(dotDot) &&
           dotDot.isDotDotEntry() && dotDot.firstCluster(false) == 0;
}
}  // namespace

FatRootSizeProbe::FatRootSizeProbe(LkSectorStream& stream, uint64_t rootLBA, uint64_t lastSector)
    : stream_(stream), rootLBA_(rootLBA), lastSector_(lastSector)
{
}

FatRootSizeProbe::Result FatRootSizeProbe::probe(uint32_t guessedSectorsPerCluster)
{
    readRootRegion();
    collectSubdirectories();
    const bool anyLive = std::any_of(subdirectories_.begin(), subdirectories_.end(),
                                     [](const Subdirectory& subdirectory) { return !subdirectory.deleted; });
    if (!subdirectories_.empty()) {
        // The guess first, then the other cluster sizes, nearest first.
        std::vector<uint32_t> sizes{guessedSectorsPerCluster};
        for (uint32_t size = 1; size <= kMaxSectorsPerCluster; size *= 2)
            if (size != guessedSectorsPerCluster) sizes.push_back(size);
        const auto distance = [&](uint32_t size) {
            return std::abs(__builtin_ctz(size) - __builtin_ctz(std::max(guessedSectorsPerCluster, 1u)));
        };
        std::stable_sort(sizes.begin() + 1, sizes.end(),
                         [&](uint32_t a, uint32_t b) { return distance(a) < distance(b); });
        for (const uint32_t size : sizes) {
            if (size == 0) continue;
            const Result result = bestFor(size);
            if (result.verdict == Verdict::Confirmed) return result;
        }
    }
    // A live subdirectory out of place refutes every geometry; without one,
    // the files' headers may still tell.
    if (!anyLive) {
        const Result byHeaders = byFileHeaders();
        if (byHeaders.verdict == Verdict::Confirmed) return byHeaders;
    }
    Result result;
    result.verdict = anyLive ? Verdict::Contradicted : Verdict::Unconfirmed;
    result.rootEntries = sizeByZeroTail();
    result.sectorsPerCluster = guessedSectorsPerCluster;
    return result;
}

bool FatRootSizeProbe::readRun(uint64_t lba, uint32_t sectors, std::vector<uint8_t>& buffer)
{
    buffer.assign(size_t{sectors} * kSectorBytes, 0);
    if (lba > lastSector_) return false;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(sectors, lastSector_ + 1 - lba));
    if (stream_.tryReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, count, true)) return true;
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    return false;
}

void FatRootSizeProbe::readRootRegion() { readRun(rootLBA_, kMaxRootSectors, root_); }

// Root entries up to the end of the directory; live and deleted
// subdirectories alike (a deleted one's cluster may still hold its entries),
// and live files of kinds whose header the check knows (a deleted file's
// cluster may hold another file by now).
void FatRootSizeProbe::collectSubdirectories()
{
    subdirectories_.clear();
    headerFiles_.clear();
    endFound_ = false;
    const uint32_t entries = kMaxRootSectors * kEntriesPerSector;
    endIndex_ = entries;
    for (uint32_t i = 0; i < entries && subdirectories_.size() < kMaxSubdirectories; ++i) {
        const ConstFatEntryBytes bytes = entryAt(root_, i);
        if (bytes[0] == 0) {
            endIndex_ = i;
            endFound_ = true;
            break;
        }
        const FatDirectoryEntry entry = FatDirectoryEntry::decode(bytes);
        const uint32_t cluster = entry.firstCluster(false);
        if (cluster < 2 || entry.isLongName() || (entry.attribute & FatDirectoryEntry::kAttributeVolume)) continue;
        if (!isDirectory(entry)) {
            const std::string_view extension = FatFileHeaders::extensionOf(entry.extension);
            if (!entry.isDeleted() && entry.fileSize != 0 && headerFiles_.size() < kMaxHeaderFiles &&
                FatFileHeaders::knows(extension))
                headerFiles_.push_back({i, cluster, std::string(extension)});
            continue;
        }
        if (entry.isDotEntry() || entry.isDotDotEntry()) continue;
        subdirectories_.push_back({i, cluster, entry.isDeleted()});
    }
}

std::vector<bool> FatRootSizeProbe::matchingRootSizes(const Subdirectory& subdirectory, uint32_t sectorsPerCluster)
{
    std::vector<bool> matches(kMaxRootSectors + 1, false);
    // Behind a root of k sectors the cluster lies at rootLBA + k + offset;
    // one run covers every k from 1 to kMaxRootSectors.
    const uint64_t offset = uint64_t{subdirectory.cluster - 2} * sectorsPerCluster;
    std::vector<uint8_t> run;
    if (!readRun(rootLBA_ + 1 + offset, kMaxRootSectors, run)) return matches;
    for (uint32_t sectors = 1; sectors <= kMaxRootSectors; ++sectors)
        matches[sectors] = beginsSubdirectory(run, sectors - 1, subdirectory.cluster);
    return matches;
}

// The root size (in sectors) that puts the most subdirectories in place and
// no live one out of place; only subdirectories inside a root of that size
// count for it.
FatRootSizeProbe::Result FatRootSizeProbe::bestFor(uint32_t sectorsPerCluster)
{
    std::vector<std::vector<bool>> matches;
    matches.reserve(subdirectories_.size());
    for (const Subdirectory& subdirectory : subdirectories_)
        matches.push_back(matchingRootSizes(subdirectory, sectorsPerCluster));

    Result best;
    uint32_t bestSupport = 0;
    for (uint32_t sectors = 1; sectors <= kMaxRootSectors; ++sectors) {
        uint32_t support = 0;
        bool contradicted = false;
        for (size_t i = 0; i < subdirectories_.size(); ++i) {
            if (subdirectories_[i].entryIndex >= sectors * kEntriesPerSector) continue;
            if (matches[i][sectors])
                ++support;
            else if (!subdirectories_[i].deleted)
                contradicted = true;
        }
        if (contradicted || support <= bestSupport) continue;
        bestSupport = support;
        best.verdict = Verdict::Confirmed;
        best.rootEntries = sectors * kEntriesPerSector;
        best.sectorsPerCluster = sectorsPerCluster;
    }
    return best;
}

// Behind a root of R sectors with clusters of S sectors, the first cluster
// c of a file lies at rootLBA + R + (c - 2) x S: one run per file and cluster
// size covers every R. The true geometry puts every file that really is of
// its extension's kind in place; another one puts at most some of them there
// (files whose first clusters the shift lands on other files' starts). When
// the best geometry ties with another, or holds the headers of fewer than
// half the files, nothing is confirmed.
FatRootSizeProbe::Result FatRootSizeProbe::byFileHeaders()
{
    Result result;
    if (headerFiles_.empty()) return result;
    // The root holds every entry up to the end of the directory.
    const uint32_t usedEntries = endFound_ ? endIndex_ : headerFiles_.back().entryIndex + 1;
    const uint32_t smallestRoot = std::max<uint32_t>(1, (usedEntries + kEntriesPerSector - 1) / kEntriesPerSector);

    uint32_t bestCount = 0;
    bool tied = false;
    std::vector<uint32_t> counts(kMaxRootSectors + 1);
    std::vector<uint8_t> run;
    for (uint32_t sectorsPerCluster = 1; sectorsPerCluster <= kMaxSectorsPerCluster; sectorsPerCluster *= 2) {
        std::fill(counts.begin(), counts.end(), 0u);
        for (const HeaderFile& file : headerFiles_) {
            const uint64_t offset = uint64_t{file.cluster - 2} * sectorsPerCluster;
            if (!readRun(rootLBA_ + 1 + offset, kMaxRootSectors, run)) continue;
            for (uint32_t sectors = smallestRoot; sectors <= kMaxRootSectors; ++sectors) {
                const std::span<const uint8_t> sector(run.data() + size_t{sectors - 1} * kSectorBytes, kSectorBytes);
                if (FatFileHeaders::begins(file.extension, sector)) ++counts[sectors];
            }
        }
        for (uint32_t sectors = smallestRoot; sectors <= kMaxRootSectors; ++sectors) {
            if (counts[sectors] == 0 || counts[sectors] < bestCount) continue;
            if (counts[sectors] == bestCount) {
                tied = true;
                continue;
            }
            bestCount = counts[sectors];
            tied = false;
            result.rootEntries = sectors * kEntriesPerSector;
            result.sectorsPerCluster = sectorsPerCluster;
        }
    }
    if (bestCount == 0 || tied || bestCount * 2 < headerFiles_.size()) return Result{};
    result.verdict = Verdict::Confirmed;
    return result;
}

// Formatters blank the whole root, so behind the last entry of the true root
// there are only zeros up to its end, and cluster 2 follows; a larger size
// would reach into the clusters, a smaller one would put cluster 2 into the
// blank end of the root. The size whose tail is blank and whose next sector
// is not is kept; when no size shows that (nothing written behind the root),
// the default.
uint32_t FatRootSizeProbe::sizeByZeroTail() const
{
    if (!endFound_ || endIndex_ == 0) return kDefaultRootEntries;
    const auto blank = [&](size_t from, size_t to) {
        return std::all_of(root_.begin() + static_cast<long>(from), root_.begin() + static_cast<long>(to),
                           [](uint8_t byte) { return byte == 0; });
    };
    for (const uint32_t entries : kFormatterRootEntries) {
        if (endIndex_ >= entries) continue;
        const size_t rootEnd = size_t{entries} * kFatDirectoryEntrySize;
        if (blank(size_t{endIndex_} * kFatDirectoryEntrySize, rootEnd) && !blank(rootEnd, rootEnd + kSectorBytes))
            return entries;
    }
    return kDefaultRootEntries;
}
