/*
 * Builds the inputs of a rescue test and reads back its results. Test-format files are generated,
 * laid into a zeroed in-memory image at chosen sectors, and the image is then put behind a sector
 * stream as a fault device. The engine takes that stream together with its archive folder and
 * limit. After a run, the result list is flattened into records, and each record leads back to its
 * bytes in the archive for comparison with what was placed.
 */
#include "signaturecard.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "lkspcommon/lksectorstream.h"
#include "testformat.h"

namespace fs = std::filesystem;

PluginFolder::PluginFolder(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& plugins)
    : folder_(folder)
{
    fs::create_directories(folder_);
    // Sets the mode to 0755 whatever the umask left; the plug-ins inside get 0644 in the same way.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const auto& [name, built] : plugins) {
        const fs::path source =
            fs::path(built).is_absolute() ? fs::path(built) : fs::path(LKSP_TEST_PLUGIN_DIR) / built;
        // A library still loaded from an earlier copy must not be rewritten in
        // place (its mapped pages would change under the loader): the old file
        // is removed and the copy gets a file of its own.
        fs::remove(folder_ / name);
        fs::copy_file(source, folder_ / name);
        fs::permissions(folder_ / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
    }
}

RawCard& RawCard::place(uint64_t lba, const std::vector<uint8_t>& bytes, uint64_t byteOffset)
{
    // Sector 2 with byteOffset 10 gives byte 1034, so a file need not begin on a sector boundary.
    // A later file overwrites an earlier one where they overlap.
    const uint64_t at = lba * 512 + byteOffset;
    if (at + bytes.size() > image_.size()) throw std::runtime_error("file does not fit the card");
    std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
}

std::shared_ptr<FaultSectorDevice> RawCard::open(LkSectorStream& card, const std::string& drive) const
{
    auto device = std::make_shared<FaultSectorDevice>(image_);
    card.OpenDevice(device, drive);
    return device;
}

std::vector<uint8_t> testFormatFile(uint32_t payloadSize, uint32_t flags, uint8_t seed)
{
    // As TestFormat::makeFile, written in place.
    constexpr uint32_t kKey = 0x5EED1234;
    std::vector<uint8_t> file(TestFormat::kHeaderSize + payloadSize, 0);
    std::memcpy(file.data(), TestFormat::kMagic, sizeof TestFormat::kMagic);
    TestFormat::writeU32(file.data() + 8, payloadSize);
    TestFormat::writeU32(file.data() + 12, flags);
    TestFormat::writeU32(file.data() + 16, kKey);
    for (uint32_t i = 0; i < payloadSize; ++i) {
        // The shift adds one per 512 bytes; without it the pattern would repeat every 256 bytes
        // and misplaced sectors could pass unnoticed. With seed 1, byte 0 is 1 and byte 512 is 2.
        const auto plain = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
        file[TestFormat::kHeaderSize + i] =
            (flags & TestFormat::kScrambled) ? plain ^ TestFormat::keyByte(kKey, i) : plain;
    }
    return file;
}

std::vector<uint8_t> archivedBytes(const fs::path& folder, const ARCHIVE_FILE_INFO& record)
{
    const std::optional<ArchivedCopy> copy = record.archivedCopy();
    if (!copy) return {};
    std::ifstream in(folder / copy->archive, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A record reaching past the end of its archive gives an empty result, not a shortened one; an
    // archive that cannot be opened reads as empty and ends here too.
    if (copy->offset + record.size() > all.size()) return {};
    const auto begin = all.begin() + static_cast<std::ptrdiff_t>(copy->offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(record.size())};
}

void prepareEngine(FileFormatRescue& engine, std::shared_ptr<LkSectorStream> card, const fs::path& archiveFolder,
                   const std::string& drive)
{
    engine.setDriveLetter(drive);
    engine.setCard(std::move(card));
    engine.setCancel(0);
    engine.setPreparing(1);
    // The pointer belongs to the caller's path object and lasts no longer than it does.
    engine.setArchiveFolder(archiveFolder.c_str());
    engine.setArchiveFileInfo(FileFormatRescue::kDefaultArchiveLimit, 1);
}

// Copies the records, so later changes to the listed ones do not show in the result. Every pointer
// in the list must be non-null.
std::vector<ARCHIVE_FILE_INFO> recordsOf(const ArchiveFileInfoListPtr& list)
{
    std::vector<ARCHIVE_FILE_INFO> records;
    if (list)
        for (const ArchiveFileInfoPtr& record : *list) records.push_back(*record);
    return records;
}
