/*
 * Builds FAT12, FAT16 or FAT32 card images by running mkfs.fat and mtools, and records where each
 * file landed. A CardSpec only queues steps; buildTestCard hands it to a CardBuilder, which
 * formats the image, reads the geometry back through minfo, replays the steps in order and finally
 * compares each file's clusters with its content. The manifest is the shared state: its geometry
 * has to be filled in before the first step, since the mtools image argument and the sector
 * addresses come from it. Clusters and directory entries are captured right after each write, so
 * they outlive a later deletion. The functions at the end zero or copy sectors of an existing
 * image.
 */
#include "testcard.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"
#include "testcontent.h"

namespace {
// readGeometry rejects any other sector size, so the code below can turn an LBA into a byte offset
// with this constant.
constexpr uint32_t kSector = 512;
// Sixteen entries fill a sector exactly, so no entry straddles two sectors and readDirectory can
// work on one block at a time.
constexpr size_t kEntrySize = 32;

// ---------------------------------------------------------------- image I/O

class ImageFile {
public:
    ImageFile(const std::string& path, int flags, mode_t mode = 0644) : path_(path)
    {
        // O_CLOEXEC keeps the descriptor out of programs started while the image is open.
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    ~ImageFile() { ::close(fd_); }
    // A copy would own the same descriptor and close it a second time.
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Seeking moves the file position, which read() and write() do not depend on because they pass
    // explicit offsets.
    uint64_t size() const
    {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) throw std::runtime_error("cannot size " + path_);
        return static_cast<uint64_t>(end);
    }
    // Reads exactly `length` bytes; the image ending early is an error.
    void read(uint8_t* buffer, size_t length, uint64_t offset) const
    {
        while (length > 0) {
            const ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
            // A signal that arrived before any byte was transferred is no failure; the same
            // request is made again.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::runtime_error("short read in " + path_);
            buffer += got;
            offset += static_cast<uint64_t>(got);
            length -= static_cast<size_t>(got);
        }
    }
    // Writes exactly `length` bytes, continuing after partial writes; a result of 0 counts as an
    // error, so the loop cannot spin. A length of 0 writes nothing, and an offset past the end
    // grows the file.
    void write(const uint8_t* buffer, size_t length, uint64_t offset)
    {
        while (length > 0) {
            const ssize_t put = ::pwrite(fd_, buffer, length, static_cast<off_t>(offset));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw std::runtime_error("short write in " + path_);
            buffer += put;
            offset += static_cast<uint64_t>(put);
            length -= static_cast<size_t>(put);
        }
    }
    // Growing leaves a hole that reads as zeros, which writePartitionTable and copyImage count on.
    void resize(uint64_t size)
    {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot resize " + path_);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Stores the lowest `bytes` bytes, least significant first, and drops the rest: 0x1234 in 2 bytes
// becomes 34 12.
void putLe(uint8_t* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Starts at the last, most significant byte: 34 12 gives 0x12, then 0x1234. The result holds at
// most 4 bytes.
uint32_t getLe(const uint8_t* in, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | in[i];
    return value;
}

// ---------------------------------------------------------------- tools

// mtools decodes the names it is given by the locale's character set, so every
// tool runs with a UTF-8 locale; the geometry check only objects to sizes that
// are not whole cylinders, which a card need not be.
std::string runTool(std::vector<std::string> argv)
{
    // Going through `env` sets the variables for the tool alone and leaves the test process's
    // environment unchanged.
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"});
    std::string errors;
    const CommandResult result = runCommand(argv, &errors);
    if (result.status != 0) {
        std::string line;
        // The first three arguments are the `env` prefix, so the message starts with the tool's
        // own name.
        for (size_t i = 3; i < argv.size(); ++i) line += (i > 3 ? " " : "") + argv[i];
        throw std::runtime_error(line + " failed (" + std::to_string(result.status) + "): " + errors + result.output);
    }
    return result.output;
}

// "::" is the drive mtools gives to the image named with -i. An empty path yields "::/", the root
// directory.
std::string mtoolsPath(const std::string& path) { return "::/" + path; }

// One line of mshowfat: "::/PATH <2-6> <9> ..." (names cannot hold '<'), or
// a notice without runs for an empty file or a fixed root directory.
std::vector<uint32_t> parseShowFatLine(const std::string& line)
{
    // For "<2-6> <9>" the result is 2, 3, 4, 5, 6, 9, in chain order; a line without '<' gives an
    // empty list.
    std::vector<uint32_t> clusters;
    size_t at = line.find('<');
    while (at != std::string::npos) {
        const size_t end = line.find('>', at);
        if (end == std::string::npos) break;
        const std::string run = line.substr(at + 1, end - at - 1);
        const size_t dash = run.find('-');
        const uint32_t first = static_cast<uint32_t>(std::stoul(run.substr(0, dash)));
        const uint32_t last =
            dash == std::string::npos ? first : static_cast<uint32_t>(std::stoul(run.substr(dash + 1)));
        if (last < first) throw std::runtime_error("mshowfat run out of order: " + run);
        // The end is tested inside the loop because `cluster <= last` would never become false if
        // `last` were the largest 32-bit value.
        for (uint32_t cluster = first;; ++cluster) {
            clusters.push_back(cluster);
            if (cluster == last) break;
        }
        at = line.find('<', end);
    }
    return clusters;
}

// minfo prints "key: value" and "key=value" lines; values start with a number.
std::map<std::string, uint64_t> parseMinfo(const std::string& output)
{
    std::map<std::string, uint64_t> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t split = line.find(": ");
        // Without ": " this sum wraps around, but the branch below then replaces it before it is
        // used.
        size_t valueAt = split + 2;
        if (split == std::string::npos) {
            split = line.find('=');
            valueAt = split + 1;
        }
        if (split == std::string::npos || valueAt >= line.size()) continue;
        const std::string value = line.substr(valueAt);
        // Values that are text are skipped here, since std::stoull would throw on them.
        if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) continue;
        // std::stoull stops at the first character that is not a digit, so "512 bytes" gives 512.
        // A "0x" prefix selects base 16, and a repeated key keeps its last value.
        values[line.substr(0, split)] = std::stoull(value, nullptr, value.rfind("0x", 0) == 0 ? 16 : 10);
    }
    return values;
}

// An absent key throws instead of reading as 0, because 0 has a meaning of its own for some keys,
// such as "sectors per fat" and "small size".
uint64_t minfoValue(const std::map<std::string, uint64_t>& values, const std::string& key)
{
    const auto found = values.find(key);
    if (found == values.end()) throw std::runtime_error("minfo did not report '" + key + "'");
    return found->second;
}

// Derives the card's layout from what the boot sector says, not from what the spec asked for, so
// that build() can compare the two.
CardGeometry readGeometry(const std::string& mtoolsImage)
{
    const auto values = parseMinfo(runTool({"minfo", "-i", mtoolsImage, "::"}));
    if (minfoValue(values, "sector size") != kSector) throw std::runtime_error("the card's sectors are not 512 bytes");
    CardGeometry geometry;
    geometry.partitionStart = minfoValue(values, "hidden sectors");
    geometry.sectorsPerCluster = static_cast<uint32_t>(minfoValue(values, "cluster size"));
    geometry.reservedSectors = static_cast<uint32_t>(minfoValue(values, "reserved (boot) sectors"));
    geometry.fatCount = static_cast<uint32_t>(minfoValue(values, "fats"));
    geometry.rootEntryCount = static_cast<uint32_t>(minfoValue(values, "max available root directory slots"));
    geometry.sectorsPerFat = static_cast<uint32_t>(minfoValue(values, "sectors per fat"));
    // FAT32 leaves the 16-bit FAT size at 0 and keeps the real one in a 32-bit field, together
    // with the root cluster and the FSInfo location.
    const bool fat32Layout = geometry.sectorsPerFat == 0;
    if (fat32Layout) {
        geometry.sectorsPerFat = static_cast<uint32_t>(minfoValue(values, "Big fatlen"));
        geometry.rootCluster = static_cast<uint32_t>(minfoValue(values, "rootCluster"));
        geometry.fsInfoSector = static_cast<uint32_t>(minfoValue(values, "infoSector location"));
    }
    // The 16-bit sector count is 0 when the volume uses the 32-bit one instead.
    const uint64_t smallSize = minfoValue(values, "small size");
    geometry.volumeSectors = smallSize != 0 ? smallSize : minfoValue(values, "big size");
    // Has to come before the cluster count below, which divides by this value.
    if (geometry.sectorsPerCluster == 0) throw std::runtime_error("minfo reported no cluster size");

    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors. With 0 entries, as on
    // FAT32, the root takes no sectors here.
    const uint64_t rootSectors = (uint64_t{geometry.rootEntryCount} * kEntrySize + kSector - 1) / kSector;
    const uint64_t dataStart =
        geometry.reservedSectors + uint64_t{geometry.fatCount} * geometry.sectorsPerFat + rootSectors;
    // `dataStart` counts from the start of the volume, while firstDataSector counts from the start
    // of the image.
    geometry.firstDataSector = geometry.partitionStart + dataStart;
    // Sectors at the end that do not fill a cluster are not counted.
    geometry.clusterCount = static_cast<uint32_t>((geometry.volumeSectors - dataStart) / geometry.sectorsPerCluster);
    // The cluster count alone decides the type: 4084 clusters are FAT12, 4085 are FAT16 and 65525
    // are FAT32.
    geometry.fatType = geometry.clusterCount < 4085 ? 12 : geometry.clusterCount < 65525 ? 16 : 32;
    // A volume with FAT32 fields but, say, 40000 clusters would count as FAT16 by its cluster
    // count, so the two signs contradict each other and the card is refused.
    if ((geometry.fatType == 32) != fat32Layout)
        throw std::runtime_error("the boot sector's layout does not fit its " + std::to_string(geometry.clusterCount) +
                                 " clusters; change the size or the cluster size");
    return geometry;
}

// ---------------------------------------------------------------- names

std::string fromCodePage850(const std::string& text)
{
    // iconv_open takes the target character set first, and reports failure as -1, not as null.
    iconv_t converter = ::iconv_open("UTF-8", "CP850");
    if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP850 converter");
    std::string in = text;
    // Four bytes for each input byte is more than a CP850 character needs in UTF-8, so the output
    // cannot run out of room.
    std::string out(text.size() * 4, '\0');
    char* inAt = in.data();
    char* outAt = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    // The result is kept so that the converter can be closed before a failure is thrown. iconv
    // moves both pointers and lowers both counts as it goes.
    const size_t done = ::iconv(converter, &inAt, &inLeft, &outAt, &outLeft);
    ::iconv_close(converter);
    if (done == static_cast<size_t>(-1)) throw std::runtime_error("cannot decode a short name");
    // `outLeft` is the unused tail of the buffer, which is cut off here.
    out.resize(out.size() - outLeft);
    return out;
}

// Puts the high bits in the lead byte and six bits in each byte after it: 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Joins a surrogate pair into one code and skips its second half: D83D DE00 gives 0x10000 + 0xF400
// + 0x200 = 0x1F600. A surrogate without its partner is encoded as it stands, so odd names do not
// throw.
std::string utf16ToUtf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        appendUtf8(out, code);
    }
    return out;
}

// Joins the two space-padded fields: "CLIP    MTS" becomes "CLIP.MTS", and a blank extension
// leaves out the dot. The case flags are not applied here; readDirectory returns them separately.
std::string shortNameOf(const uint8_t* entry)
{
    std::string base(reinterpret_cast<const char*>(entry), 8);
    std::string extension(reinterpret_cast<const char*>(entry + 8), 3);
    // A first byte of 0xE5 marks a deleted entry on disk, so a live name stores 0x05 there. It has
    // to be restored before the code page is decoded.
    if (static_cast<uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);  // a name that starts with 0xE5
    // For a field of nothing but spaces the search returns npos, and npos + 1 is 0, so the whole
    // field is erased.
    base.erase(base.find_last_not_of(' ') + 1);
    extension.erase(extension.find_last_not_of(' ') + 1);
    return fromCodePage850(extension.empty() ? base : base + "." + extension);
}

// The characters of one long-name entry, up to its terminator.
std::u16string longNamePiece(const uint8_t* entry)
{
    // The 13 UTF-16 units lie in three groups, of 5, 6 and 2; the bytes between them hold the
    // attribute, type, checksum and cluster fields.
    static constexpr int kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::u16string piece;
    for (const int offset : kOffsets) {
        const auto unit = static_cast<char16_t>(getLe(entry + offset, 2));
        // Stopping here keeps the 0xFFFF padding after the terminator out of the name. A piece
        // that uses all 13 units has no terminator.
        if (unit == 0) break;
        piece += unit;
    }
    return piece;
}

// One 8.3 entry with the long name collected in front of it. `longName` is empty when there is
// none, and `imageOffset` is the byte offset of the 8.3 entry from the start of the image.
struct DirectoryEntry {
    std::string shortName;
    uint8_t caseFlags = 0;
    std::string longName;
    uint32_t firstCluster = 0;
    uint32_t size = 0;
    uint64_t imageOffset = 0;
};

// The live entries of a directory held in `sectors` (image LBAs in order).
std::vector<DirectoryEntry> readDirectory(const ImageFile& image, const std::vector<uint64_t>& sectors)
{
    std::vector<DirectoryEntry> entries;
    // Lives outside the sector loop because the pieces of one name can begin in one sector and end
    // in the next.
    std::u16string longName;
    uint8_t block[kSector];
    for (const uint64_t lba : sectors) {
        image.read(block, kSector, lba * kSector);
        for (size_t at = 0; at < kSector; at += kEntrySize) {
            const uint8_t* entry = block + at;
            // A first byte of 0 ends the directory, so the sectors after this one are not read
            // either.
            if (entry[0] == 0x00) return entries;
            if (entry[0] == 0xE5) {
                // Pieces in front of a deleted entry must not be attached to the next live file.
                longName.clear();
                continue;
            }
            // Attribute 0x0F, a combination ordinary entries do not use, marks a piece of a long
            // name.
            if (entry[11] == 0x0F) {
                // Long-name entries come last piece first.
                longName = (entry[0] & 0x40 ? std::u16string() : longName);
                // Bit 0x40 marks the last piece, which starts a new name; each later entry goes in
                // front of it. A 20-character name arrives as 0x42 with characters 14 to 20, then
                // 0x01 with the first 13.
                longName.insert(0, longNamePiece(entry));
                continue;
            }
            DirectoryEntry found;
            found.shortName = shortNameOf(entry);
            found.caseFlags = entry[12];
            found.longName = utf16ToUtf8(longName);
            // The cluster number is split, with the high half at offset 20 and the low half at
            // offset 26.
            found.firstCluster = getLe(entry + 20, 2) << 16 | getLe(entry + 26, 2);
            found.size = getLe(entry + 28, 4);
            found.imageOffset = lba * kSector + at;
            entries.push_back(found);
            longName.clear();
        }
    }
    return entries;
}

// The sizes are compared first because std::equal would otherwise read past the end of a shorter
// `b`. The casts keep negative char values away from std::tolower.
bool sameAsciiFolded(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "A/B/c" gives "A/B"; a path without a slash gives an empty string, which stands for the root
// directory.
std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a slash rfind returns npos, npos + 1 is 0, and the whole path is the name.
std::string baseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// ---------------------------------------------------------------- partition table

// CHS address of an LBA for 255 heads and 63 sectors a track; past what CHS
// can say, the usual "beyond" value 1023/254/63.
void putChs(uint8_t* out, uint64_t lba)
{
    constexpr uint64_t kHeads = 255, kSectorsPerTrack = 63;
    // For LBA 8192: cylinder 8192 / 16065 = 0, head 8192 / 63 = 130, sector 8192 % 63 + 1 = 3.
    // Sectors count from 1, the other two from 0.
    uint64_t cylinder = lba / (kHeads * kSectorsPerTrack);
    uint64_t head = lba / kSectorsPerTrack % kHeads;
    uint64_t sector = lba % kSectorsPerTrack + 1;
    if (cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    out[0] = static_cast<uint8_t>(head);
    // The sector number takes the low six bits, and bits 8 and 9 of the cylinder go on top; the
    // "beyond" value thus becomes FE FF FF.
    out[1] = static_cast<uint8_t>(sector | (cylinder >> 8 & 3) << 6);
    out[2] = static_cast<uint8_t>(cylinder);
}

// Writes an MBR with one partition that runs from `start` to the end of the image. `start` must
// lie below `imageSectors`, or the count would wrap; format() checks that before it calls.
void writePartitionTable(const std::string& path, uint64_t imageSectors, uint32_t start, uint8_t type)
{
    ImageFile image(path, O_RDWR | O_CREAT | O_TRUNC);
    // The image gets its full size here because mkfs.fat runs without -C on a partitioned card and
    // so expects the file to exist.
    image.resize(imageSectors * kSector);
    uint8_t sector[kSector] = {};
    // The table starts at byte 446; its other three entries stay zero, meaning unused.
    uint8_t* entry = sector + 446;
    const uint64_t count = imageSectors - start;
    entry[0] = 0x00;  // not bootable
    putChs(entry + 1, start);
    entry[4] = type;
    // The end address is inclusive, hence the - 1.
    putChs(entry + 5, start + count - 1);
    putLe(entry + 8, start, 4);
    putLe(entry + 12, count, 4);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    image.write(sector, kSector, 0);
}

// ---------------------------------------------------------------- builder

class CardBuilder {
public:
    // The spec is held by reference and must outlive the builder; buildTestCard uses both within
    // one call.
    CardBuilder(const CardSpec& spec, const std::string& image) : spec_(spec) { manifest_.image = image; }

    CardManifest build()
    {
        format();
        // mtools is pointed at the volume by its start; the boot sector's
        // hidden-sector count must then say the same.
        const uint64_t start = spec_.partitioning == CardPartitioning::Mbr ? spec_.partitionStart : 0;
        // Set before readGeometry because mtoolsImage() builds the "@@" offset from it; the next
        // line overwrites it with the boot sector's hidden-sector count, which is then checked
        // against `start`.
        manifest_.geometry.partitionStart = start;
        manifest_.geometry = readGeometry(manifest_.mtoolsImage());
        const CardGeometry& geometry = manifest_.geometry;
        if (geometry.partitionStart != start)
            throw std::runtime_error("the boot sector's hidden sectors are not the partition start");
        if (geometry.fatType != spec_.fatType)
            throw std::runtime_error("mkfs.fat made FAT" + std::to_string(geometry.fatType) + ", not FAT" +
                                     std::to_string(spec_.fatType) + "; change the size or the cluster size");
        for (const CardStep& step : spec_.steps) run(step);
        // Runs after the last step, because any step can reuse the clusters of a file deleted
        // earlier.
        markIntact();
        return manifest_;
    }

private:
    void format()
    {
        // With -C mkfs.fat creates the image itself and refuses a file that already exists.
        std::filesystem::remove(manifest_.image);
        if (spec_.sizeBytes % 1024 != 0 || spec_.sizeBytes == 0)
            throw std::runtime_error("card size must be whole KiB");
        // --invariant replaces the volume ID and times that would differ between runs with fixed
        // values, so equal specs format alike.
        std::vector<std::string> argv = {"mkfs.fat", "--invariant", "-F", std::to_string(spec_.fatType)};
        // A value of 0 leaves the choice to mkfs.fat, as it does for the root entries below.
        if (spec_.sectorsPerCluster != 0) argv.insert(argv.end(), {"-s", std::to_string(spec_.sectorsPerCluster)});
        if (spec_.rootEntries != 0) argv.insert(argv.end(), {"-r", std::to_string(spec_.rootEntries)});
        if (!spec_.alignData) argv.push_back("-a");
        const uint64_t imageSectors = spec_.sizeBytes / kSector;
        uint64_t volumeKiB = spec_.sizeBytes / 1024;
        switch (spec_.partitioning) {
        case CardPartitioning::None: argv.push_back("-C"); break;
        case CardPartitioning::WholeDiskMbr: argv.insert(argv.end(), {"-C", "--mbr=y"}); break;
        case CardPartitioning::Mbr:
            // The partition must start on a whole KiB so that mkfs.fat's
            // KiB-sized volume ends exactly at the end of the card.
            if (spec_.partitionStart == 0 || spec_.partitionStart % 2 != 0 ||
                spec_.partitionStart + 2048u > imageSectors)
                throw std::runtime_error("partition start must be even and leave at least 1 MiB");
            writePartitionTable(manifest_.image, imageSectors, spec_.partitionStart, spec_.partitionType);
            // A card of 131072 sectors with its partition at 8192 leaves 122880 sectors, or 61440
            // KiB.
            volumeKiB = (imageSectors - spec_.partitionStart) / 2;
            // --offset places the volume inside the image, and -h writes the same number as its
            // hidden sectors, which build() compares afterwards.
            argv.insert(argv.end(), {"--offset=" + std::to_string(spec_.partitionStart), "-h",
                                     std::to_string(spec_.partitionStart)});
            break;
        }
        argv.insert(argv.end(), {manifest_.image, std::to_string(volumeKiB)});
        runTool(argv);
    }

    void run(const CardStep& step)
    {
        switch (step.kind) {
        case CardStep::Kind::WriteFile:
            makeParents(step.path);
            writeFile(step);
            break;
        case CardStep::Kind::MakeFolder:
            makeParents(step.path);
            makeFolder(step.path);
            break;
        case CardStep::Kind::DeleteFile:
            // The tool runs first, so if it fails the exception leaves the file marked as live.
            runTool({"mdel", "-i", manifest_.mtoolsImage(), mtoolsPath(step.path)});
            liveFile(step.path).deleted = true;
            break;
        case CardStep::Kind::DeleteFolder:
            runTool({"mdeltree", "-i", manifest_.mtoolsImage(), mtoolsPath(step.path)});
            markFolderDeleted(step.path);
            break;
        case CardStep::Kind::RewindAllocation: rewindAllocation(); break;
        }
    }

    // Climbs until it meets the root or a live folder, then creates folders on the way back: for
    // "A/B/c" first "A", then "A/B".
    void makeParents(const std::string& path)
    {
        const std::string parent = parentOf(path);
        if (parent.empty() || liveFolders_.count(parent)) return;
        makeParents(parent);
        makeFolder(parent);
    }

    void makeFolder(const std::string& path)
    {
        runTool({"mmd", "-i", manifest_.mtoolsImage(), mtoolsPath(path)});
        // These are the clusters the folder has when it is created; writeFile asks again for the
        // parent's list, as new entries can lengthen it.
        manifest_.folders.push_back({path, showFat({path})[0], false});
        liveFolders_.insert(path);
    }

    void writeFile(const CardStep& step)
    {
        CardFile file;
        file.path = step.path;
        // Given bytes decide the size; without them the step's size is used and content()
        // generates the data.
        file.size = step.bytes ? step.bytes->size() : step.size;
        // Deleted files stay in the manifest, so the count keeps rising and each file gets its own
        // seed: with a base of 100, the third gets 102.
        file.seed = spec_.seed + manifest_.files.size();
        file.tagId = step.bytes ? 0 : contentTagId(file.path, file.seed);
        file.bytes = step.bytes;
        const std::vector<uint8_t> content = file.content();
        file.sha256 = sha256Hex(content);
        const std::string source = scratch_.file("content");
        {
            // The same scratch file serves each write, so O_TRUNC is needed to keep the tail of a
            // longer earlier file out of a shorter one. The block closes it before mcopy reads it.
            ImageFile out(source, O_WRONLY | O_CREAT | O_TRUNC);
            out.write(content.data(), content.size(), 0);
        }
        // -D settles beforehand what happens on a name clash, so mcopy does not stop to ask.
        runTool({"mcopy", "-D", "s", "-i", manifest_.mtoolsImage(), source, mtoolsPath(file.path)});
        // The file's clusters and its folder's, which may have grown.
        const std::string parent = parentOf(file.path);
        const auto lists = showFat({file.path, parent});
        file.clusters = lists[0];
        // An empty file or one of a single cluster also counts as contiguous, so a size too small
        // to split fails here.
        if (step.mustFragment && file.contiguous())
            throw std::runtime_error(file.path + " was to be fragmented but lies in one run; make it larger");
        // The FAT12/16 root directory lies in a fixed area without a cluster chain, so its sectors
        // are computed; any other folder is read through its clusters.
        describeEntry(file,
                      parent.empty() && manifest_.geometry.fatType != 32 ? rootSectors() : clusterSectors(lists[1]));
        manifest_.files.push_back(file);
    }

    // The cluster lists of the paths, one mshowfat run for all.
    std::vector<std::vector<uint32_t>> showFat(const std::vector<std::string>& paths)
    {
        std::vector<std::string> argv = {"mshowfat", "-i", manifest_.mtoolsImage()};
        for (const std::string& path : paths) argv.push_back(mtoolsPath(path));
        std::istringstream lines(runTool(argv));
        std::vector<std::vector<uint32_t>> lists;
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) lists.push_back(parseShowFatLine(line));
        // Callers match lists to paths by position, so the counts must agree. An empty file still
        // has its line, which gives an empty list.
        if (lists.size() != paths.size())
            throw std::runtime_error("mshowfat listed " + std::to_string(lists.size()) + " paths");
        return lists;
    }

    std::vector<uint64_t> rootSectors() const
    {
        const CardGeometry& geometry = manifest_.geometry;
        std::vector<uint64_t> sectors;
        const uint64_t count = (uint64_t{geometry.rootEntryCount} * kEntrySize + kSector - 1) / kSector;
        for (uint64_t i = 0; i < count; ++i) sectors.push_back(geometry.rootDirectoryLba() + i);
        return sectors;
    }

    // Keeps the order of the chain, so a directory in scattered clusters is read in its logical
    // order.
    std::vector<uint64_t> clusterSectors(const std::vector<uint32_t>& clusters) const
    {
        const CardGeometry& geometry = manifest_.geometry;
        std::vector<uint64_t> sectors;
        for (const uint32_t cluster : clusters)
            for (uint32_t i = 0; i < geometry.sectorsPerCluster; ++i)
                sectors.push_back(geometry.clusterLba(cluster) + i);
        return sectors;
    }

    // Finds the file's 8.3 entry in its folder: the one with its first cluster
    // and size and, for an empty file (first cluster 0), its name.
    void describeEntry(CardFile& file, const std::vector<uint64_t>& sectors)
    {
        const uint32_t firstCluster = file.clusters.empty() ? 0 : file.clusters.front();
        const std::string name = baseNameOf(file.path);
        const ImageFile image(manifest_.image, O_RDONLY);
        for (const DirectoryEntry& entry : readDirectory(image, sectors)) {
            // Two live files cannot share a first cluster, so this pair identifies a file that has
            // data. Empty files all have cluster 0 and size 0 and need the name test below.
            if (entry.firstCluster != firstCluster || entry.size != file.size) continue;
            // A name that fits 8.3 may have no long entry; its short name is stored in capitals,
            // so it is compared without regard to case.
            if (firstCluster == 0 && entry.longName != name &&
                !(entry.longName.empty() && sameAsciiFolded(entry.shortName, name)))
                continue;
            file.shortName = entry.shortName;
            file.caseFlags = entry.caseFlags;
            file.longName = entry.longName;
            file.entryOffset = entry.imageOffset;
            return;
        }
        throw std::runtime_error("no directory entry found for " + file.path);
    }

    CardFile& liveFile(const std::string& path)
    {
        // Searches from the newest entry, since a path can be written again after its deletion and
        // the older record remains.
        for (auto file = manifest_.files.rbegin(); file != manifest_.files.rend(); ++file)
            if (file->path == path && !file->deleted) return *file;
        throw std::runtime_error("no live file " + path + " to delete");
    }

    void markFolderDeleted(const std::string& path)
    {
        // The trailing slash keeps deleting "DCIM" from also marking files below "DCIM2".
        const std::string prefix = path + "/";
        for (CardFile& file : manifest_.files)
            if (file.path.rfind(prefix, 0) == 0) file.deleted = true;
        for (CardFolder& folder : manifest_.folders)
            if (folder.path == path || folder.path.rfind(prefix, 0) == 0) {
                folder.deleted = true;
                // Once it is out of the set, makeParents creates the folder again when a later
                // step needs it.
                liveFolders_.erase(folder.path);
            }
    }

    // FAT32 keeps a next-free hint in FSInfo (offset 0x1EC); 0xFFFFFFFF means
    // "unknown", and mtools then searches from the start. FAT12/16 have no
    // hint: mtools always takes the first free cluster there.
    void rewindAllocation()
    {
        const CardGeometry& geometry = manifest_.geometry;
        if (geometry.fatType != 32) return;
        const uint8_t unknown[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        ImageFile image(manifest_.image, O_RDWR);
        // The FSInfo sector counts from the start of the volume, so the partition start is added:
        // (8192 + 1) x 512 + 0x1EC = 4195308.
        image.write(unknown, sizeof unknown, (geometry.partitionStart + geometry.fsInfoSector) * kSector + 0x1EC);
    }

    // Rereads the clusters recorded at write time, for deleted files too: a deleted file stays
    // intact until something overwrites its data.
    void markIntact()
    {
        const CardGeometry& geometry = manifest_.geometry;
        const ImageFile image(manifest_.image, O_RDONLY);
        const uint64_t clusterBytes = uint64_t{geometry.sectorsPerCluster} * kSector;
        for (CardFile& file : manifest_.files) {
            const std::vector<uint8_t> content = file.content();
            std::vector<uint8_t> onCard(file.clusters.size() * clusterBytes);
            for (size_t i = 0; i < file.clusters.size(); ++i)
                image.read(onCard.data() + i * clusterBytes, clusterBytes,
                           geometry.clusterLba(file.clusters[i]) * kSector);
            // The buffer covers whole clusters, so only the content's length is compared and the
            // slack is ignored. The size test keeps std::equal inside the buffer; an empty file
            // counts as intact.
            file.intact = onCard.size() >= content.size() && std::equal(content.begin(), content.end(), onCard.begin());
        }
    }

    const CardSpec& spec_;
    CardManifest manifest_;
    // Paths of the folders that exist at this point in the steps; the root is not listed, as an
    // empty parent is handled separately.
    std::set<std::string> liveFolders_;
    ScratchDir scratch_;
};
}  // namespace

// ---------------------------------------------------------------- spec

CardSpec& CardSpec::writeFile(const std::string& path, uint64_t size)
{
    // The null pointer for the bytes means that the content is generated from path, size and seed
    // when the card is built.
    steps.push_back({CardStep::Kind::WriteFile, path, size, false, nullptr});
    return *this;
}

CardSpec& CardSpec::writeFileBytes(const std::string& path, std::vector<uint8_t> bytes)
{
    CardStep step;
    step.path = path;
    // Copies of the step and the CardFile made from it share this one constant buffer.
    step.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    steps.push_back(std::move(step));
    return *this;
}

CardSpec& CardSpec::makeFolder(const std::string& path)
{
    steps.push_back({CardStep::Kind::MakeFolder, path, 0, false, nullptr});
    return *this;
}

CardSpec& CardSpec::deleteFile(const std::string& path)
{
    steps.push_back({CardStep::Kind::DeleteFile, path, 0, false, nullptr});
    return *this;
}

CardSpec& CardSpec::deleteFolder(const std::string& path)
{
    steps.push_back({CardStep::Kind::DeleteFolder, path, 0, false, nullptr});
    return *this;
}

CardSpec& CardSpec::rewindAllocation()
{
    steps.push_back({CardStep::Kind::RewindAllocation, {}, 0, false, nullptr});
    return *this;
}

// Makes a hole of half the size, bounds it with a small fence file and frees it. A 100 KiB file
// then fills the 50 KiB hole and has to continue behind the fence, which stays on the card.
CardSpec& CardSpec::writeFragmented(const std::string& path, uint64_t size, const std::string& holeFile,
                                    const std::string& fenceFile)
{
    writeFile(holeFile, size / 2);
    writeFile(fenceFile, kSector);
    deleteFile(holeFile);
    // On FAT32 the next-free hint could otherwise send the search past the fence and leave the
    // hole unused.
    rewindAllocation();
    // `true` makes the build fail if the file still ends up in one run.
    steps.push_back({CardStep::Kind::WriteFile, path, size, true, nullptr});
    return *this;
}

// ---------------------------------------------------------------- manifest

std::vector<uint8_t> CardFile::content() const { return bytes ? *bytes : fileContent(path, size, seed); }

bool CardFile::contiguous() const { return clusterRuns(clusters).size() <= 1; }

// Returns the newest file written to that path, deleted or not. The reference points into this
// manifest.
const CardFile& CardManifest::file(const std::string& path) const
{
    for (auto file = files.rbegin(); file != files.rend(); ++file)
        if (file->path == path) return *file;
    throw std::runtime_error("the card holds no file " + path);
}

// mtools takes a volume's byte offset after "@@": a partition at sector 8192 gives "@@4194304".
std::string CardManifest::mtoolsImage() const
{
    return geometry.partitionStart == 0 ? image : image + "@@" + std::to_string(geometry.partitionStart * kSector);
}

CardManifest buildTestCard(const CardSpec& spec, const std::string& image) { return CardBuilder(spec, image).build(); }

// Returns pairs of first cluster and length: 2, 3, 4, 9 gives (2, 3) and (9, 1). The order is
// kept, so 5, 4 stays two runs.
std::vector<std::pair<uint32_t, uint32_t>> clusterRuns(const std::vector<uint32_t>& clusters)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const uint32_t cluster : clusters) {
        // The sum is made in 64 bits so that it cannot wrap to a low cluster number.
        if (!runs.empty() && uint64_t{runs.back().first} + runs.back().second == cluster)
            ++runs.back().second;
        else
            runs.emplace_back(cluster, 1);
    }
    return runs;
}

// ---------------------------------------------------------------- image helpers

void zeroSectors(const std::string& image, uint64_t firstLba, uint64_t count)
{
    ImageFile file(image, O_RDWR);
    // Zeroing past the end would grow the image instead of damaging it.
    const uint64_t imageSectors = file.size() / kSector;
    // Written as a subtraction because `firstLba + count` could overflow; the first test keeps the
    // difference from going below zero.
    if (firstLba > imageSectors || count > imageSectors - firstLba)
        throw std::runtime_error("zeroSectors past the end of " + image);
    const std::vector<uint8_t> zeros(64 * kSector);
    const uint64_t chunkSectors = zeros.size() / kSector;
    for (uint64_t done = 0; done < count;) {
        // The last chunk may be shorter: 100 sectors are written as 64 and then 36.
        const uint64_t sectors = std::min(chunkSectors, count - done);
        file.write(zeros.data(), sectors * kSector, (firstLba + done) * kSector);
        done += sectors;
    }
}

// Copies up to `count` sectors from `firstLba` to the start of a new image. The two paths must
// name different files, since opening the target empties it.
void copyImage(const std::string& from, const std::string& to, uint64_t firstLba, uint64_t count)
{
    const ImageFile source(from, O_RDONLY);
    const uint64_t sourceSectors = source.size() / kSector;
    if (firstLba > sourceSectors) throw std::runtime_error("copy starts past the end of " + from);
    // A count past the end is cut to what the source holds, so a very large count copies the rest.
    // Bytes beyond the last whole sector are left out.
    count = std::min(count, sourceSectors - firstLba);
    ImageFile target(to, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<uint8_t> chunk(1 << 20);
    const uint64_t chunkSectors = chunk.size() / kSector;
    for (uint64_t done = 0; done < count;) {
        const uint64_t sectors = std::min(chunkSectors, count - done);
        const size_t bytes = sectors * kSector;
        source.read(chunk.data(), bytes, (firstLba + done) * kSector);
        // Chunks of zeros are not written, which leaves holes that read the same and saves disk
        // space.
        if (std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(bytes), [](uint8_t b) { return b != 0; }))
            target.write(chunk.data(), bytes, done * kSector);
        done += sectors;
    }
    // Needed when the copy ends in skipped zeros, as the target would otherwise stop at the last
    // chunk written.
    target.resize(count * kSector);
}
