/*
 * Builds FAT32 card images holding fragmented recordings whose bytes and clusters are known, then
 * runs a rescue program on them and tallies what it gives back. A seed becomes a layout, and the
 * layout becomes a card: photos are copied and partly deleted, and recordings are copied into the
 * holes. The cluster lists are read while the files still exist, one recording may then get a
 * wrapped clock, and the card is reformatted or loses its stream folder. Each recording is finally
 * compared with its clusters, so the returned card describes what really lies in the image.
 */
#include "camcordercard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"

namespace {
constexpr uint64_t kSector = 512;
// An AVCHD stream packet: a four-byte header with the arrival time, then a 188-byte transport
// stream packet.
constexpr size_t kPacket = 192;
// In sectors, so the partition starts 4 MiB into the image. describe() spells the number out in
// its text and has to change with it.
constexpr uint32_t kPartitionStart = 8192;
const std::string kStreamFolder = "PRIVATE/AVCHD/BDMV/STREAM";
constexpr size_t kPhotosPerFolder = 500;

// Draws on std::mt19937_64, whose sequence the standard fixes; the
// distributions of <random> are not fixed, so plain arithmetic is used. The
// seed is mixed first (splitmix64), since the first outputs of generators
// seeded with neighbouring numbers are alike.
class Draw {
public:
    explicit Draw(uint64_t seed) : random_(mixed(seed)) {}
    // The result lies in 0 to bound - 1. A bound of 0 gives 0 without taking a number from the
    // generator, so it does not shift later draws.
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    static uint64_t mixed(uint64_t seed)
    {
        uint64_t z = seed + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // One running sequence: adding, dropping or reordering a draw changes what the later ones
    // return for the same seed.
    std::mt19937_64 random_;
};

uint64_t clusterBytes(const CamcorderCardLayout& layout) { return uint64_t{layout.clusterKiB} * 1024; }

// Rounds up: 4097 bytes in clusters of 4096 take 2, and 0 bytes take none.
uint64_t clustersOf(uint64_t bytes, uint64_t cluster) { return (bytes + cluster - 1) / cluster; }

// A photo's size in clusters: holes of one size (one to four clusters) on an
// equal-hole card, else mostly one to four clusters with some larger ones.
class PhotoSizes {
public:
    // Keeps references to both arguments, which must outlive this object. The draws here advance
    // the caller's generator too.
    PhotoSizes(const CamcorderCardLayout& layout, Draw& draw) : layout_(layout), draw_(draw)
    {
        if (layout.holes == CamcorderCardLayout::Holes::Equal) equal_ = 1 + draw.below(4);
    }

    uint64_t nextClusters()
    {
        if (equal_) return equal_;
        // Of 100 photos about 55 take 1 to 4 clusters, 30 take 5 to 32 and 15 take 33 to 128.
        const uint64_t kind = draw_.below(100);
        if (kind < 55) return 1 + draw_.below(4);
        if (kind < 85) return 5 + draw_.below(28);
        return 33 + draw_.below(96);
    }

    // Bytes of a photo of `clusters` clusters: its last cluster partly used.
    uint64_t bytesOf(uint64_t clusters)
    {
        const uint64_t cluster = clusterBytes(layout_);
        // Needs at least one cluster. The sum stays between one byte into the last cluster and its
        // end, so the file occupies exactly `clusters`: 3 clusters of 4096 on an equal-hole card
        // give 8192 + 1 + 2048 = 10241 bytes.
        return (clusters - 1) * cluster + 1 + (equal_ ? cluster / 2 : draw_.below(cluster));
    }

private:
    const CamcorderCardLayout& layout_;
    Draw& draw_;
    uint64_t equal_ = 0;
};

// The recordings' clips: one format, other pictures.
std::vector<LayoutClipSpec> clipsOf(const CamcorderCardLayout& layout)
{
    std::vector<LayoutClipSpec> clips;
    for (int n = 0; n < layout.recordings; ++n) {
        LayoutClipSpec clip = layout.clip;
        // Without a different picture the recordings would share their content, and a rescued
        // piece could not be told from the same piece of another recording.
        clip.picture = layout.clip.picture + n;
        clips.push_back(clip);
    }
    return clips;
}

std::string recordingPath(int n)
{
    char name[16];
    std::snprintf(name, sizeof name, "%05d.MTS", n);
    return kStreamFolder + "/" + name;
}

// Runs an mtools or mkfs.fat command; mtools decodes names by the locale,
// objects to sizes of no whole cylinders, which a card need not be, and
// stamps what it writes with SOURCE_DATE_EPOCH, which keeps the card the
// same from run to run.
std::string runTool(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", "SOURCE_DATE_EPOCH=1715941800"});
    std::string errors;
    const CommandResult result = runCommand(argv, &errors);
    // The four words inserted above move the tool's own name to index 4. Throwing here stops the
    // build at the first failed command instead of going on with a half-made card.
    if (result.status != 0) throw std::runtime_error(argv[4] + " failed on the camcorder card: " + errors);
    return result.output;
}

// The clusters of each path in mshowfat's lines ("::/PATH <2-6> <9>").
std::vector<std::vector<uint32_t>> clusterLists(const std::string& mtoolsImage, const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {"mshowfat", "-i", mtoolsImage};
    for (const std::string& path : paths) argv.push_back("::/" + path);
    std::istringstream lines(runTool(argv));
    std::vector<std::vector<uint32_t>> lists;
    for (std::string line; std::getline(lines, line);) {
        // Each non-empty line counts as one file, and the lists are matched to the paths by
        // position.
        if (line.empty()) continue;
        std::vector<uint32_t> clusters;
        for (size_t at = line.find('<'); at != std::string::npos; at = line.find('<', at + 1)) {
            // Finds the end of the first number. "<2-6>" stops at the dash and gives clusters 2,
            // 3, 4, 5 and 6; "<9>" stops at the bracket, so first and last are both 9. The order
            // in the list is the order in the file.
            const size_t dash = line.find_first_of("->", at);
            const uint32_t first = static_cast<uint32_t>(std::stoul(line.substr(at + 1)));
            const uint32_t last = line[dash] == '-' ? static_cast<uint32_t>(std::stoul(line.substr(dash + 1))) : first;
            for (uint32_t cluster = first; cluster <= last; ++cluster) clusters.push_back(cluster);
        }
        lists.push_back(std::move(clusters));
    }
    if (lists.size() != paths.size()) throw std::runtime_error("mshowfat did not list every recording");
    return lists;
}

// High-entropy bytes standing in for a photo, with a JPEG's first and last markers.
std::vector<uint8_t> photoBytes(uint64_t size, uint64_t seed)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937_64 random(seed);
    for (size_t at = 0; at < bytes.size(); at += 8) {
        const uint64_t value = random();
        // The last copy is shortened when the size is not a multiple of 8.
        std::memcpy(bytes.data() + at, &value, std::min<size_t>(8, bytes.size() - at));
    }
    const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE1};
    // A photo can be as small as one byte, hence the limit on the copy.
    std::copy(start, start + std::min<size_t>(4, bytes.size()), bytes.begin());
    // From 6 bytes on, the two end bytes lie behind the four start bytes and cannot overwrite
    // them.
    if (bytes.size() >= 6) {
        bytes[bytes.size() - 2] = 0xFF;
        bytes[bytes.size() - 1] = 0xD9;
    }
    return bytes;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Clears the FAT32 next-free hint, so that mtools gives the next file the
// first free clusters of the card.
void rewindAllocation(const std::string& image, const CardGeometry& geometry)
{
    // Opening for both reading and writing keeps the existing image; opening for output alone
    // would truncate it.
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    // The hint is a four-byte field at 0x1EC of the FSInfo sector, and all ones mean that it is
    // unknown. With a partition at sector 8192 and FSInfo in its sector 1, the write goes to 8193
    // * 512 + 492 = 4195308.
    file.seekp(static_cast<std::streamoff>((geometry.partitionStart + geometry.fsInfoSector) * kSector + 0x1EC));
    const char unknown[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    file.write(unknown, sizeof unknown);
    if (!file) throw std::runtime_error("cannot clear the next-free hint of " + image);
}

// The card of `layout`: mkfs.fat through testcard.h, then the folders,
// photos and recordings through mtools, many files a call. Photos go into
// folders of 500, as cameras number them.
CardManifest writeCard(const CamcorderCardLayout& layout, const std::vector<LayoutClipSpec>& clips,
                       const std::string& image, uint64_t& imageBytes)
{
    // A seed other than the one drawCardLayout uses, so the photo draws do not repeat the numbers
    // that chose the layout.
    Draw draw(layout.seed ^ 0x5A5A5A5A);
    CardSpec spec;
    spec.fatType = 32;
    // Two sectors of 512 bytes make a KiB: 4 KiB clusters have 8 sectors, 32 KiB clusters 64.
    spec.sectorsPerCluster = layout.clusterKiB * 2;
    // Enough clusters for FAT32 (at least 65525) and the partition's offset.
    spec.sizeBytes = (uint64_t{66000} * clusterBytes(layout) + (8u << 20)) / (1u << 20) * (1u << 20);
    // Handed back because reformat() needs the image's size and the spec ends with this function.
    imageBytes = spec.sizeBytes;
    if (layout.partitioned) {
        spec.partitioning = CardPartitioning::Mbr;
        spec.partitionStart = kPartitionStart;
        spec.partitionType = 0x0C;
    }
    CardManifest manifest = buildTestCard(spec, image);
    const std::string mtools = manifest.mtoolsImage();
    const ScratchDir scratch;
    runTool({"mmd", "-i", mtools, "::/PRIVATE", "::/PRIVATE/AVCHD", "::/PRIVATE/AVCHD/BDMV", "::/" + kStreamFolder,
             "::/DCIM"});

    const uint64_t cluster = clusterBytes(layout);
    std::vector<uint64_t> recordingClusters;
    uint64_t allRecordings = 0;
    for (const LayoutClipSpec& clip : clips) {
        // layoutRecording is called again for the same clip when the file is written, when its
        // size is noted and in buildCamcorderCard, so it has to return the same bytes each time.
        recordingClusters.push_back(clustersOf(layoutRecording(clip).size(), cluster));
        allRecordings += recordingClusters.back();
    }
    // Photos enough to leave holes for all recordings and as many photos between.
    PhotoSizes sizes(layout, draw);
    struct Photo {
        std::string path;
        uint64_t clusters;
    };
    std::vector<Photo> photos;
    std::vector<std::string> copy;
    const auto copyFolder = [&](size_t folder) {
        // When the number of photos is a multiple of 500, the final call finds nothing pending and
        // must not make an empty folder or run mcopy without sources.
        if (copy.empty()) return;
        const std::string path = "::/DCIM/" + std::to_string(100 + folder) + "PHOTO";
        runTool({"mmd", "-i", mtools, path});
        copy.insert(copy.begin(), {"mcopy", "-i", mtools});
        copy.push_back(path + "/");
        runTool(copy);
        copy.clear();
    };
    // Goes on until the photos hold at least twice the clusters of the recordings together. The
    // last photo may go past that.
    for (uint64_t written = 0; written < allRecordings * 2;) {
        // Taken before the photo is added, so photo 499 still belongs to folder 0 and fills it;
        // photo 500 opens folder 1.
        const size_t folder = photos.size() / kPhotosPerFolder;
        // Adding 10000 and dropping the first digit pads to four digits: photo 37 becomes
        // DSC0037.JPG.
        const std::string name = "DSC" + std::to_string(10000 + photos.size()).substr(1) + ".JPG";
        const uint64_t clusters = sizes.nextClusters();
        const std::string source = scratch.file(name);
        // The photo's number goes into its seed, so photos of one card differ in content.
        writeFile(source, photoBytes(sizes.bytesOf(clusters), layout.seed * 100003 + photos.size()));
        copy.push_back(source);
        photos.push_back({"::/DCIM/" + std::to_string(100 + folder) + "PHOTO/" + name, clusters});
        written += clusters;
        if (photos.size() % kPhotosPerFolder == 0) copyFolder(folder);
    }
    copyFolder(photos.size() / kPhotosPerFolder);
    // The photos in the order they are deleted.
    std::vector<size_t> order(photos.size());
    for (size_t p = 0; p < order.size(); ++p) order[p] = p;
    // A Fisher-Yates shuffle on our own draws, since std::shuffle may give another order with
    // another standard library.
    for (size_t p = order.size(); p > 1; --p) std::swap(order[p - 1], order[draw.below(p)]);

    // Each recording fills the holes of photos deleted just before it, and
    // whatever holes the recordings before it left.
    std::vector<std::string> recordingPaths;
    // Runs on across the recordings, so no photo is deleted twice.
    size_t deleted = 0;
    for (size_t n = 0; n < clips.size(); ++n) {
        // Frees 60 to 109 percent of what the recording needs. For 200 clusters at 60 percent that
        // is 120, and the other 80 have to come from older holes or from the free space elsewhere
        // on the card.
        const uint64_t wanted = recordingClusters[n] * (60 + draw.below(50)) / 100;
        std::vector<std::string> remove = {"mdel", "-i", mtools};
        for (uint64_t freed = 0; freed < wanted && deleted < order.size(); ++deleted) {
            remove.push_back(photos[order[deleted]].path);
            freed += photos[order[deleted]].clusters;
        }
        // The first three words are the command itself; with no photo left to delete there is
        // nothing to run.
        if (remove.size() > 3) runTool(remove);
        // Has to come after the deletion and before the copy, or the copy could start searching
        // behind the holes just made.
        rewindAllocation(image, manifest.geometry);
        recordingPaths.push_back(recordingPath(static_cast<int>(n)));
        const std::string source = scratch.file(recordingPaths.back().substr(kStreamFolder.size() + 1));
        writeFile(source, layoutRecording(clips[n]));
        runTool({"mcopy", "-i", mtools, source, "::/" + recordingPaths.back()});
    }
    // Read before the folder is deleted, since deletion frees the FAT chains these lists come
    // from.
    const std::vector<std::vector<uint32_t>> lists = clusterLists(mtools, recordingPaths);
    for (size_t n = 0; n < clips.size(); ++n) {
        CardFile file;
        file.path = recordingPaths[n];
        file.size = layoutRecording(clips[n]).size();
        file.clusters = lists[n];
        manifest.files.push_back(file);
    }
    if (layout.ending == CamcorderCardLayout::Ending::FolderDeleted)
        runTool({"mdeltree", "-i", mtools, "::/" + kStreamFolder});
    return manifest;
}

class Image {
public:
    // A failed open throws from the constructor, so the destructor never closes an invalid
    // descriptor.
    explicit Image(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    }
    ~Image() { ::close(fd_); }
    // The object owns its descriptor; a copy would close it a second time.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    void write(const uint8_t* data, size_t length, uint64_t offset)
    {
        // Writes at a given position, so calls do not depend on a shared file offset. A partial
        // write counts as a failure.
        if (::pwrite(fd_, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            throw std::runtime_error("short write to the card image");
    }
    void read(uint8_t* data, size_t length, uint64_t offset) const
    {
        if (::pread(fd_, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            throw std::runtime_error("short read of the card image");
    }

private:
    int fd_;
};

// Writes `bytes` over the clusters of a file, as mcopy wrote it.
void writeAtClusters(Image& image, const CardGeometry& geometry, const std::vector<uint32_t>& clusters,
                     const std::vector<uint8_t>& bytes)
{
    const uint64_t cluster = uint64_t{geometry.sectorsPerCluster} * kSector;
    for (size_t i = 0; i < clusters.size() && i * cluster < bytes.size(); ++i) {
        // The last piece is cut to the bytes left, so the slack behind the file's end stays as it
        // is.
        const size_t length = static_cast<size_t>(std::min<uint64_t>(cluster, bytes.size() - i * cluster));
        image.write(bytes.data() + i * cluster, length, geometry.clusterLba(clusters[i]) * kSector);
    }
}

bool intactAtClusters(const Image& image, const CardGeometry& geometry, const CardRecording& recording)
{
    const uint64_t cluster = uint64_t{geometry.sectorsPerCluster} * kSector;
    // Too few clusters means the file cannot be whole, and the loop below would index past the
    // list.
    if (recording.clusters.size() < clustersOf(recording.bytes.size(), cluster)) return false;
    std::vector<uint8_t> onCard(cluster);
    for (size_t i = 0; i * cluster < recording.bytes.size(); ++i) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(cluster, recording.bytes.size() - i * cluster));
        image.read(onCard.data(), length, geometry.clusterLba(recording.clusters[i]) * kSector);
        if (!std::equal(onCard.begin(), onCard.begin() + static_cast<long>(length),
                        recording.bytes.begin() + static_cast<long>(i * cluster)))
            return false;
    }
    return true;
}

// The packet at which the clock of `recording` wraps: the first whole packet
// of one of its pieces after the first, or one in its middle.
size_t wrapPacketOf(const CamcorderCardLayout& layout, const CardRecording& recording, uint64_t clusterSize)
{
    // Again a sequence of its own, so changes to the photo draws leave the wrap where it was for a
    // given cluster list.
    Draw draw(layout.seed ^ 0xC3C3C3C3);
    const size_t packets = recording.bytes.size() / kPacket;
    const auto runs = clusterRuns(recording.clusters);
    if (layout.wrap == CamcorderCardLayout::Wrap::AtSeam && runs.size() > 1) {
        // Picks a piece from the second to the last; the bytes of the pieces before it add up to
        // the seam's offset in the file.
        const size_t seam = 1 + draw.below(runs.size() - 1);
        uint64_t offset = 0;
        for (size_t r = 0; r < seam; ++r) offset += runs[r].second * clusterSize;
        // Rounds up to a packet boundary. A seam at byte 4096 lies inside packet 21, so the clock
        // wraps at packet 22, which starts at byte 4224, 128 bytes into the new piece.
        const size_t packet = static_cast<size_t>((offset + kPacket - 1) / kPacket);
        // A last piece too short to hold a packet start falls through to the middle.
        if (packet < packets) return packet;
    }
    // Lies in the middle half: 1000 packets give 250 to 749.
    return packets / 4 + draw.below(packets / 2);
}

void reformat(const CamcorderCardLayout& layout, const std::string& image, uint64_t imageBytes)
{
    std::vector<std::string> argv = {"mkfs.fat", "--invariant", "-F",
                                     "32",       "-s",          std::to_string(layout.clusterKiB * 2)};
    // mkfs.fat takes the volume size in KiB. A 265 MiB image gives 271360, and with the
    // partition's 8192 sectors taken off (542720 - 8192) / 2 = 267264.
    uint64_t volumeKiB = imageBytes / 1024;
    if (layout.partitioned) {
        // Without the offset the new file system would start at sector 0, over the partition
        // table.
        argv.insert(argv.end(), {"--offset=" + std::to_string(kPartitionStart), "-h", std::to_string(kPartitionStart)});
        volumeKiB = (imageBytes / kSector - kPartitionStart) / 2;
    }
    argv.insert(argv.end(), {image, std::to_string(volumeKiB)});
    runTool(argv);
}

const char* nameOf(CamcorderCardLayout::Holes holes)
{
    return holes == CamcorderCardLayout::Holes::Equal ? "equal holes" : "random holes";
}
const char* nameOf(CamcorderCardLayout::Ending ending)
{
    return ending == CamcorderCardLayout::Ending::Reformatted ? "reformatted" : "folder deleted";
}
const char* nameOf(CamcorderCardLayout::Wrap wrap)
{
    switch (wrap) {
    case CamcorderCardLayout::Wrap::Middle: return "clock wraps mid-recording";
    case CamcorderCardLayout::Wrap::AtSeam: return "clock wraps at a seam";
    case CamcorderCardLayout::Wrap::None: break;
    }
    return "no wrap";
}
}  // namespace

std::string CamcorderCardLayout::describe() const
{
    std::string text = "seed " + std::to_string(seed) + ": FAT32 " + std::to_string(clusterKiB) + " KiB clusters" +
                       (partitioned ? " at sector 8192" : "") + ", " + nameOf(holes) + ", " + nameOf(ending) + ", " +
                       std::to_string(recordings) + " x " + clip.name() + ", " + nameOf(wrap);
    if (wrap != Wrap::None) text += " (recording " + std::to_string(wrapRecording) + ")";
    return text;
}

CamcorderCardLayout drawCardLayout(uint64_t seed)
{
    // The order of the draws below ties a seed to its layout. A new draw put between them changes
    // the layouts of existing seeds.
    Draw draw(seed);
    CamcorderCardLayout layout;
    layout.seed = seed;
    layout.clusterKiB = draw.chance(50) ? 4 : 32;
    layout.partitioned = draw.chance(50);
    layout.holes = draw.chance(30) ? CamcorderCardLayout::Holes::Equal : CamcorderCardLayout::Holes::Random;
    layout.ending =
        draw.chance(50) ? CamcorderCardLayout::Ending::Reformatted : CamcorderCardLayout::Ending::FolderDeleted;
    const std::vector<LayoutClipSpec> formats = layoutClipFormats();
    layout.clip = formats[draw.below(formats.size())];
    layout.clip.muxRate = draw.chance(50) ? 17000000 : 24000000;
    layout.clip.pcrOwnPid = draw.chance(50);
    layout.recordings = 4 + static_cast<int>(draw.below(3));
    const uint64_t wrap = draw.below(3);
    layout.wrap = wrap == 0   ? CamcorderCardLayout::Wrap::None
                  : wrap == 1 ? CamcorderCardLayout::Wrap::Middle
                              : CamcorderCardLayout::Wrap::AtSeam;
    // Drawn even when no clock wraps; it is then ignored. Otherwise it is an index from 0 to
    // recordings - 1.
    layout.wrapRecording = static_cast<int>(draw.below(static_cast<uint64_t>(layout.recordings)));
    return layout;
}

// Counts pieces, not recordings: runs of 3, 1 and 7 clusters give 2 for a limit of 3.
size_t CamcorderCard::piecesUpTo(uint32_t clusters) const
{
    size_t count = 0;
    for (const CardRecording& recording : recordings)
        for (const auto& run : clusterRuns(recording.clusters))
            if (run.second <= clusters) ++count;
    return count;
}

CamcorderCard buildCamcorderCard(const CamcorderCardLayout& layout, const std::string& image)
{
    if (layout.recordings < 1 || (layout.clusterKiB != 4 && layout.clusterKiB != 32))
        throw std::invalid_argument("a card layout needs recordings and clusters of 4 or 32 KiB");
    const std::vector<LayoutClipSpec> clips = clipsOf(layout);
    uint64_t imageBytes = 0;
    const CardManifest manifest = writeCard(layout, clips, image, imageBytes);

    CamcorderCard card;
    card.image = image;
    card.layout = layout;
    card.geometry = manifest.geometry;
    for (size_t n = 0; n < clips.size(); ++n) {
        const CardFile& file = manifest.file(recordingPath(static_cast<int>(n)));
        CardRecording recording;
        recording.path = file.path;
        recording.clip = clips[n];
        recording.bytes = layoutRecording(clips[n]);
        recording.clusters = file.clusters;
        card.recordings.push_back(std::move(recording));
    }
    // Opened once mtools is done with the image, and kept open through the reformatting for the
    // check at the end.
    Image written(image);
    if (layout.wrap != CamcorderCardLayout::Wrap::None) {
        // An index outside the recordings throws here.
        CardRecording& wrapped = card.recordings.at(static_cast<size_t>(layout.wrapRecording));
        wrapped.wrapPacket = wrapPacketOf(layout, wrapped, uint64_t{card.geometry.sectorsPerCluster} * kSector);
        // The expected bytes change together with the card, so the hash and the comparison below
        // cover the wrapped clock.
        wrapped.bytes = wrapArrivalClockAt(wrapped.bytes, wrapped.wrapPacket);
        writeAtClusters(written, card.geometry, wrapped.clusters, wrapped.bytes);
    }
    if (layout.ending == CamcorderCardLayout::Ending::Reformatted) reformat(layout, image, imageBytes);
    for (CardRecording& recording : card.recordings) {
        recording.sha256 = sha256Hex(recording.bytes);
        // Checked after the card's ending, which rewrites or frees file system structures and must
        // leave the recordings' data in place.
        if (!intactAtClusters(written, card.geometry, recording))
            throw std::runtime_error(recording.path + " is not intact on the finished card");
    }
    return card;
}

void writeGroundTruth(const CamcorderCard& card, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    std::ofstream truth(std::filesystem::path(folder) / "truth.txt");
    truth << card.layout.describe() << "\n";
    for (size_t n = 0; n < card.recordings.size(); ++n) {
        const CardRecording& recording = card.recordings[n];
        const std::string name = "recording" + std::to_string(n) + ".MTS";
        std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(recording.bytes.data()),
                  static_cast<std::streamsize>(recording.bytes.size()));
        // One line per recording: hash, size in bytes, number of pieces, wrap packet, file name
        // and clip name.
        truth << recording.sha256 << " " << recording.bytes.size() << " " << recording.pieces() << " "
              << recording.wrapPacket << " " << name << " " << recording.clip.name() << "\n";
    }
    if (!truth) throw std::runtime_error("cannot write the ground truth into " + folder);
}

std::vector<TallyRecording> tallyRecordingsOf(const CamcorderCard& card)
{
    std::vector<TallyRecording> recordings;
    // The entries point at the card's own bytes, so the card must outlive the list and its
    // recordings must not be changed meanwhile.
    for (const CardRecording& recording : card.recordings)
        recordings.push_back({"recording " + recording.path.substr(kStreamFolder.size() + 1), &recording.bytes,
                              recording.clip.ticksPerPicture(), recording.clip.pictures(), recording.clip.gopLength});
    return recordings;
}

CardRescue rescueAndTally(const CamcorderCard& card, const std::string& lksp, const std::filesystem::path& work)
{
    const std::filesystem::path out = work / "out";
    const std::filesystem::path temp = work / "tmp";
    // Temporary files of the program go into the work folder through TMPDIR. The output folder is
    // not created here.
    std::filesystem::create_directories(temp);
    CardRescue rescue;
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result =
        runCommand({"env", "TMPDIR=" + temp.string(), lksp, "rescue", card.image, out.string()}, &rescue.errors);
    // Taken before the tally, so it measures the run of the program alone.
    rescue.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed run is recorded, not thrown; the tally still goes over whatever was written.
    rescue.status = result.status;
    rescue.recordLines = result.output;
    const std::vector<TallyRecording> recordings = tallyRecordingsOf(card);
    rescue.tally = tallyRescue(recordings, readRescueOutput(out, rescue.recordLines));
    // Adds to the tally made just above, so it has to run second.
    tallyRebuiltFolder(out, recordings, rescue.tally);
    return rescue;
}
