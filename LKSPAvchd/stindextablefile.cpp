/*
 * Builds the index image: a 40-byte header with two addresses, an application block, the table of
 * movie objects and titles, and extension data with maker values and a list of playlists. The
 * blocks are built first, because their sizes give the addresses. The title count and the playlist
 * count are each checked against a range but not against each other, so the caller has to keep
 * them in step.
 */
#include "stindextablefile.h"

#include <cstdio>

#include "extensiondata.h"
#include "fieldrangecheck.h"
#include "lkspcommon/lkexception.h"

using namespace stindextablefile_error;

namespace {
constexpr uint32_t kHeaderSize = 40;
constexpr uint16_t kMaxTitles = 999;
constexpr uint16_t kMaxPlayLists = 999;

constexpr FieldRangeCheck kRange{kSource};

std::vector<uint8_t> appInfoBlock()
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.putBits(1, 1);
    out.skip(15);
    out.skip(32 * 8);
    out.closeLength();
    return out.getBuffer();
}

// One entry of the index: a movie object called with playback type 1.
void writeMovieObjectEntry(DatabaseOutput& out, uint16_t object)
{
    out.putBits(2, 1);  // object type: movie object
    out.skip(30);
    out.putBits(2, 1);  // playback type
    out.skip(14);
    out.putBits(16, object);
    out.skip(32);
}

std::vector<uint8_t> indexesBlock(const ST_INDEX_TABLE_FILE& index)
{
    DatabaseOutput out;
    out.reserveLength(32);
    writeMovieObjectEntry(out, 0);  // first playback
    writeMovieObjectEntry(out, index.topMenuObject.value);
    const uint16_t titles = index.titleCount.value;
    if (titles == 0 || titles > kMaxTitles) kRange.fail(kLineTitleCount);
    out << index.titleCount;
    for (uint16_t title = 0; title < titles; ++title) {
        out.putBits(2, 1);
        out.skip(46);  // access type and playback type 0
        // Movie object 0 is the first playback, so the title at index 0 starts object 1.
        out.putBits(16, title + 1u);
        out.skip(32);
    }
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> idexPartP(const IndexMakerInfo& maker)
{
    // One family alone passes, with or without endFlag. Both together are refused, and so is
    // neither of them unless endFlag is 1.
    if (maker.familyNtsc.toU8() == 1 && maker.familyPal.toU8() == 1) kRange.fail(kLineBothFamilies);
    if (maker.familyNtsc.toU8() == 0 && maker.familyPal.toU8() == 0 && maker.endFlag.toU8() == 0)
        kRange.fail(kLineNoFlag);
    DatabaseOutput out;
    out.reserveLength(32);
    out.putBits(16, 0x0108);
    out.putBits(16, 0xA000);
    out.skip(256);
    // The bits from here to the single zero bit fill 16: 2 reserved, 1 + 1 + 4 + 4 for the 3D
    // values, 3 flags and 1 zero. Another total would shift every field after them.
    out.skip(2);
    out << maker.firstPlayList3d << maker.contains3d << maker.format3d << maker.rate3d;
    out << maker.familyNtsc << maker.familyPal << maker.endFlag;
    out.putBits(1, 0);
    out.putBits(16, 0xFFFF);
    writeTimeZoneByte(out, maker.timeZone);
    out << maker.recordingTime;
    out.skip(8);
    out.putBits(8, 0x91);
    out.putBits(8, 0x00);
    out.skip(255 * 8);
    out.putBits(32, 0);
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> idexPartQ(const ST_INDEX_TABLE_FILE& index)
{
    const uint16_t playLists = index.playListCount.value;
    if (playLists == 0 || playLists > kMaxPlayLists) kRange.fail(kLinePlayListCount);
    DatabaseOutput out;
    out.reserveLength(32);
    out.putBits(32, 2);
    out.putBits(16, 0);
    out.putBits(32, 2);
    out.putBits(16, 0);
    out << index.playListCount;
    for (uint16_t number = 0; number < playLists; ++number) {
        // Five digits and the terminator need 6 of the 8 characters. Numbers run from 0 to at most
        // 998, so the names run from 00000 to 00998.
        char name[8];
        std::snprintf(name, sizeof name, "%05u", static_cast<unsigned>(number));
        out.putText(name);
        out.skip(6);
        out.putBits(2, 1);
        out.skip(16);
        out.putBits(16, number);
    }
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> extensionDataBlock(const ST_INDEX_TABLE_FILE& index)
{
    const std::vector<uint8_t> p = idexPartP(index.makerInfo);
    const std::vector<uint8_t> q = idexPartQ(index);
    DatabaseOutput out;
    writeExtensionData(out, 0x0100, makerBlock("IDEX", p, q, nullptr, nullptr));
    return out.getBuffer();
}
}  // namespace

void writeIndexTableFile(DatabaseOutput& out, const ST_INDEX_TABLE_FILE& index)
{
    out.putText("INDX");
    out.putText("0100");
    const std::vector<uint8_t> appInfo = appInfoBlock();
    const std::vector<uint8_t> indexes = indexesBlock(index);
    const std::vector<uint8_t> extensionData = extensionDataBlock(index);
    // The application block takes 4 + 2 + 32 = 38 bytes, so the indexes start at 78. With one
    // title they take 4 + 24 + 2 + 12 = 42 bytes, which puts the extension data at 120.
    const uint64_t indexesStart = kHeaderSize + appInfo.size();
    out.putBits(32, indexesStart);
    out.putBits(32, indexesStart + indexes.size());
    out.skip(192);
    out.append(appInfo);
    out.append(indexes);
    out.append(extensionData);
}

std::vector<uint8_t> indexTableFileImage(const ST_INDEX_TABLE_FILE& index)
{
    DatabaseOutput out;
    writeIndexTableFile(out, index);
    return out.getBuffer();
}
