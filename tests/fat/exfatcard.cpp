/*
 * Gives the exFAT tests their card images, runs the analyser over them and edits or reads them at
 * byte level. Fixtures are loaded once per name and shared, so a test that changes an image first
 * takes a copy and points an editor at it. The editor keeps no file open: each read or write opens
 * the image, moves the whole length or throws. Edits to an entry set leave its stored checksum as
 * it was, so a test that wants a valid set rewrites the checksum last.
 */
#include "exfatcard.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/exfatentries.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "testcard.h"

namespace {
constexpr uint64_t kSector = 512;

// Lowest byte first: the bytes 01 02 read with width 2 give 0x0201, or 513. Each byte is widened
// before the shift, as shifting an int by 32 or more is undefined. The width may be at most 8.
uint64_t readLe(const std::vector<uint8_t>& bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// The reverse of readLe. Bytes above the width are dropped, so 0x12345 with width 2 is stored as
// 45 23.
void putLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Throws on failure, so callers need not check the descriptor. O_CLOEXEC keeps it from being
// inherited by commands the tests start.
HandleManager openImage(const std::string& image, int flags)
{
    HandleManager file(::open(image.c_str(), flags | O_CLOEXEC));
    if (file.get() < 0) throw std::runtime_error("cannot open " + image);
    return file;
}
}  // namespace

// The lock is held while loading, so two threads asking for one name load it once. A std::map does
// not move its elements on insertion, so returned references stay valid as more fixtures are
// added. A load that throws stores nothing, and the next call tries again.
const ExfatFixture& sharedExfatFixture(const std::string& name)
{
    static std::mutex mutex;
    // Kept for the whole program and removed at its end, so that runs of
    // the tests do not leave their copies of the fixtures behind.
    static ScratchDir scratch;
    static std::map<std::string, ExfatFixture> loaded;
    std::lock_guard<std::mutex> guard(mutex);
    auto found = loaded.find(name);
    if (found == loaded.end()) found = loaded.emplace(name, loadExfatFixture(name, scratch)).first;
    return found->second;
}

// Only the image path differs from the shared fixture; the file list and geometry are carried over
// and describe the card as it was before any edit.
ExfatFixture copyExfatFixture(const std::string& name, const ScratchDir& scratch, const std::string& copyName)
{
    ExfatFixture copy = sharedExfatFixture(name);
    const std::string image = scratch.file(copyName + ".img");
    // cp keeps the holes and costs nothing under the sanitizers.
    std::string errors;
    if (runCommand({"cp", "--sparse=always", copy.image, image}, &errors).status != 0)
        throw std::runtime_error("cannot copy " + copy.image + ": " + errors);
    copy.image = image;
    return copy;
}

ExfatAnalysis analyseExfatCard(const std::string& image)
{
    ExfatAnalysis analysis;
    analysis.card = std::make_shared<LkSectorStream>();
    analysis.card->OpenDrive(image);
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
    // Has to run before the analyser is built, because the constructor takes the boot records it
    // hands back.
    BootRecordAnalysis(*analysis.card).analyze(mbr, pbr, bsr);
    analysis.rescue = std::make_shared<ExFATRescue>(analysis.card, mbr, bsr);
    analysis.level = analysis.rescue->analyzeRescueLevel();
    // Takes over the list as it stands after the analysis; records pushed to the analyser's list
    // later do not appear here.
    if (const ArchiveFileInfoListPtr list = analysis.rescue->getArchiveFileVector()) analysis.records = *list;
    return analysis;
}

ExfatImageEditor::ExfatImageEditor(std::string image, const ExfatGeometry& geometry)
    : image_(std::move(image)), geometry_(geometry)
{
}

std::vector<uint8_t> ExfatImageEditor::read(uint64_t offset, size_t length) const
{
    HandleManager file = openImage(image_, O_RDONLY);
    std::vector<uint8_t> bytes(length);
    // pread may return fewer bytes than asked, at the end of the image for instance, and that
    // counts as an error, so callers always get the full length.
    if (::pread(file.get(), bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
        throw std::runtime_error("short read of " + image_);
    return bytes;
}

void ExfatImageEditor::write(uint64_t offset, const std::vector<uint8_t>& bytes)
{
    HandleManager file = openImage(image_, O_WRONLY);
    if (::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("short write to " + image_);
}

uint64_t ExfatImageEditor::clusterOffset(uint32_t cluster) const { return geometry_.clusterLba(cluster) * kSector; }

uint64_t ExfatImageEditor::clusterBytes() const { return uint64_t{geometry_.sectorsPerCluster} * kSector; }

// Searches a single cluster of the directory and returns the image offset of the set's file entry,
// not of the stream entry that matched. A stream entry found at byte 64 of the cluster gives the
// cluster's offset plus 32.
uint64_t ExfatImageEditor::entrySetOffset(uint32_t directoryCluster, uint32_t firstCluster) const
{
    const std::vector<uint8_t> directory = read(clusterOffset(directoryCluster), clusterBytes());
    // Starts at the second entry because each step also looks at the entry before it.
    for (size_t at = kExFatEntrySize; at + kExFatEntrySize <= directory.size(); at += kExFatEntrySize) {
        const bool stream = ExFatEntryType::isEither(directory[at], ExFatEntryType::StreamExtension);
        const bool primary = ExFatEntryType::isEither(directory[at - kExFatEntrySize], ExFatEntryType::File);
        if (stream && primary && readLe(directory, at + 20, 4) == firstCluster)
            return clusterOffset(directoryCluster) + at - kExFatEntrySize;
    }
    throw std::runtime_error("no entry set names cluster " + std::to_string(firstCluster));
}

// The stream extension directly follows the file entry, hence the one-entry step from the start of
// the set.
void ExfatImageEditor::setStreamFirstCluster(uint64_t setOffset, uint32_t firstCluster)
{
    std::vector<uint8_t> stream = read(setOffset + kExFatEntrySize, kExFatEntrySize);
    putLe(stream, 20, firstCluster, 4);
    write(setOffset + kExFatEntrySize, stream);
}

// Both lengths get the same value, which keeps the exFAT rule that the valid length does not
// exceed the data length.
void ExfatImageEditor::setStreamLengths(uint64_t setOffset, uint64_t length)
{
    std::vector<uint8_t> stream = read(setOffset + kExFatEntrySize, kExFatEntrySize);
    putLe(stream, 8, length, 8);   // ValidDataLength
    putLe(stream, 24, length, 8);  // DataLength
    write(setOffset + kExFatEntrySize, stream);
}

void ExfatImageEditor::rewriteChecksum(uint64_t setOffset)
{
    const std::vector<uint8_t> primary = read(setOffset, kExFatEntrySize);
    // Byte 1 of the file entry counts the entries that follow it, so a count of 2 means three
    // entries, or 96 bytes.
    std::vector<uint8_t> set = read(setOffset, (size_t{primary[1]} + 1) * kExFatEntrySize);
    const bool deleted = (set[0] & ExFatEntryType::InUseBit) == 0;
    // The checksum covers the whole set, so any edit after this call makes it stale again.
    putLe(set, 2, entrySetChecksum(set, deleted), 2);
    write(setOffset, set);
}

// Covers one cluster of the directory. Zeroed entries have type 0, which exFAT defines as the end
// of the directory, so a reader that honours it stops there even if entries follow.
void ExfatImageEditor::removeEntries(uint32_t directoryCluster, const std::vector<uint8_t>& types)
{
    std::vector<uint8_t> directory = read(clusterOffset(directoryCluster), clusterBytes());
    for (size_t at = 0; at + kExFatEntrySize <= directory.size(); at += kExFatEntrySize) {
        for (const uint8_t type : types)
            if (ExFatEntryType::isEither(directory[at], type))
                std::fill(directory.begin() + static_cast<long>(at),
                          directory.begin() + static_cast<long>(at + kExFatEntrySize), 0);
    }
    write(clusterOffset(directoryCluster), directory);
}

// Reads whole clusters and cuts the last one: with 4096-byte clusters, a size of 5000 reads 8192
// bytes and keeps 5000. If the clusters hold less than the size, the result is shorter and nothing
// is thrown.
std::vector<uint8_t> readAlongClusters(const std::string& image, const ExfatGeometry& geometry,
                                       const std::vector<uint32_t>& clusters, uint64_t size)
{
    const ExfatImageEditor editor(image, geometry);
    std::vector<uint8_t> bytes;
    for (const uint32_t cluster : clusters) {
        if (bytes.size() >= size) break;
        const std::vector<uint8_t> data = editor.read(editor.clusterOffset(cluster), editor.clusterBytes());
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    if (bytes.size() > size) bytes.resize(size);
    return bytes;
}

std::vector<uint8_t> readImageBytes(const std::string& image)
{
    HandleManager file = openImage(image, O_RDONLY);
    const off_t size = ::lseek(file.get(), 0, SEEK_END);
    if (size < 0) throw std::runtime_error("cannot size " + image);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t done = 0;
    // A single pread may deliver only part of a large image, so reading continues from where the
    // last call ended. A return of 0 before the measured size is reached would loop forever, so it
    // throws.
    while (done < bytes.size()) {
        const ssize_t got = ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got <= 0) throw std::runtime_error("short read of " + image);
        done += static_cast<size_t>(got);
    }
    return bytes;
}

// "DCIM/a.jpg" gives "a.jpg", a path without a slash comes back whole, and one ending in a slash
// gives an empty name.
std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
