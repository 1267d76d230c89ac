/*
 * Serialises a playlist record into its image: a 40-byte header with three addresses, then the
 * application, playlist, mark and extension blocks. All blocks are built before the addresses are
 * written, since the sizes determine them. Inside the playlist block each play item has its own
 * length and holds a stream table with another. Marks refer to play items by index, and the
 * extension data carries maker values and, when present, tables of dependent-view streams.
 */
#include "lkspavchd/stmovieplaylistfile.h"

#include <cstdio>

#include "extensiondata.h"
#include "fieldrangecheck.h"
#include "lkspcommon/lkexception.h"
#include "lkspavchd/stclipinformationfile.h"

using namespace stmovieplaylistfile_error;

namespace {
constexpr uint32_t kHeaderSize = 40;
constexpr size_t kMaxPlayItems = 900;
constexpr size_t kMaxMarks = 900;
constexpr size_t kMaxItemMakers = 900;

constexpr FieldRangeCheck kRange{kSource};

std::vector<uint8_t> appInfoBlock()
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(15);
    out.putBits(1, 1);  // playback type: sequential
    out.skip(16);
    out.putBits(64, 0);  // user operation mask
    out.putBits(1, 0);   // random access flag
    out.skip(15);
    out.closeLength();
    return out.getBuffer();
}

// Stream entry of a stream in the clip's own transport stream.
void writeStreamEntry(DatabaseOutput& out, const uimsbf<uint16_t>& pid)
{
    out.reserveLength(8);
    out.putBits(8, 1);
    out << pid;
    out.skip(48);
    out.closeLength();
}

// Shorter than the record the clip writer makes for a stream: aspectRatio and ccFlag are left out,
// and 4 bytes follow the coding type, as in 24 + 8 bits for graphics. A coding type without a
// branch here is refused.
void writeStreamAttributes(DatabaseOutput& out, const StreamAttributes& attributes)
{
    const uint8_t type = attributes.codingType.toU8();
    out.reserveLength(8);
    out << attributes.codingType;
    if (type == CodingType::kH264) {
        if (attributes.videoFormat.toU8() < 1 || attributes.videoFormat.toU8() > 6) kRange.fail(kLineVideoFormat);
        if (!FieldRangeCheck::oneOf(attributes.frameRate.toU8(), {1, 2, 3, 4, 6, 7})) kRange.fail(kLineVideoRate);
        out << attributes.videoFormat << attributes.frameRate;
        out.skip(24);
    } else if (type == CodingType::kLpcm || type == CodingType::kAc3) {
        if (!FieldRangeCheck::oneOf(attributes.audioPresentation.toU8(), {1, 3, 6}))
            kRange.fail(kLineAudioPresentation);
        if (!FieldRangeCheck::oneOf(attributes.samplingFrequency.toU8(), {1, 4, 5})) kRange.fail(kLineAudioFrequency);
        out << attributes.audioPresentation << attributes.samplingFrequency;
        out.putText("und");
    } else if (type == CodingType::kPresentationGraphics || type == CodingType::kInteractiveGraphics) {
        out.putText("und");
        out.skip(8);
    } else {
        kRange.fail(kLineCodingType);
    }
    out.closeLength();
}

void writeStreamTable(DatabaseOutput& out, const PlayItem& item)
{
    out.reserveLength(16);
    out.skip(16);
    // The four counts divide the single run of entries below into kinds, so the loop must walk the
    // lists in this same order.
    out.putBits(8, item.videoStreams.size());
    out.putBits(8, item.audioStreams.size());
    out.putBits(8, item.pgStreams.size());
    out.putBits(8, item.igStreams.size());
    out.skip(64);
    for (const auto* list : {&item.videoStreams, &item.audioStreams, &item.pgStreams, &item.igStreams}) {
        for (const StnEntry& entry : *list) {
            writeStreamEntry(out, entry.pid);
            writeStreamAttributes(out, entry.attributes);
        }
    }
    out.closeLength();
}

void writePlayItem(DatabaseOutput& out, const PlayItem& item)
{
    if (item.videoStreams.empty() && item.audioStreams.empty() && item.pgStreams.empty() && item.igStreams.empty())
        kRange.fail(kLineNoStream);
    // Checked before writeStreamTable, which writes the list sizes without a check of its own. One
    // stream of any kind is enough to pass the test above.
    if (item.videoStreams.size() >= 2 || item.audioStreams.size() >= 5 || item.pgStreams.size() >= 3 ||
        item.igStreams.size() >= 3)
        kRange.fail(kLineStreamCount);
    char clipName[8];
    // Clip 7 becomes 00007. The field is five characters wide, so clipNumber has to stay below
    // 100000; a sixth digit would move everything after it.
    std::snprintf(clipName, sizeof clipName, "%05u", static_cast<unsigned>(item.clipNumber));
    out.reserveLength(16);
    out.putText(clipName);
    out.putText("M2TS");
    out.skip(12);
    out.putBits(4, 1);  // connection condition
    out.putBits(8, 0);  // STC reference
    out << item.inTime << item.outTime;
    out.putBits(64, 0);  // user operation mask
    out.putBits(1, 0);   // random access flag
    out.skip(7);
    out.putBits(8, 0);  // still mode: none
    out.skip(16);
    writeStreamTable(out, item);
    out.closeLength();
}

std::vector<uint8_t> playListBlock(const ST_MOVIE_PLAY_LIST_FILE& playList)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(16);
    if (playList.playItems.empty() || playList.playItems.size() > kMaxPlayItems) kRange.fail(kLinePlayItemCount);
    out.putBits(16, playList.playItems.size());
    out.putBits(16, 0);  // no sub-paths
    for (const PlayItem& item : playList.playItems) writePlayItem(out, item);
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> markBlock(const ST_MOVIE_PLAY_LIST_FILE& playList)
{
    DatabaseOutput out;
    out.reserveLength(32);
    // A playlist without marks is valid and writes a count of 0, unlike play items, of which at
    // least one is required.
    if (playList.marks.size() > kMaxMarks) kRange.fail(kLineMarkCount);
    out.putBits(16, playList.marks.size());
    for (const PlayListMark& mark : playList.marks) {
        // A mark must name a PlayItem of this playlist; one beyond them would
        // send a player to an item that does not exist.
        if (mark.playItemIndex.value >= kMaxPlayItems || mark.playItemIndex.value >= playList.playItems.size())
            kRange.fail(kLineMarkItem);
        out.skip(8);
        out.putBits(8, 1);  // mark type: entry mark
        out << mark.playItemIndex << mark.markTime;
        out.putBits(16, 0xFFFF);  // entry PID
        out.putBits(32, 0);       // duration
    }
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> plexPartP(const MakerInfo& maker)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.putBits(16, 0x0108);
    out.putBits(16, 0xA000);
    out.skip(32);
    // From here to the end the fields are the same run that idexPartP writes for the index, so a
    // change to this layout has to be weighed there too.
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

// At least one item maker is required, and their number is not compared with that of the play
// items. The entries resemble plexPartP but are not interchangeable with it: no reserved byte
// follows recordingTime, and the tail is different.
std::vector<uint8_t> plexPartQ(const std::vector<MakerInfo>& itemMakers)
{
    DatabaseOutput out;
    out.reserveLength(32);
    if (itemMakers.empty() || itemMakers.size() > kMaxItemMakers) kRange.fail(kLineItemMakers);
    out.putBits(16, itemMakers.size());
    for (const MakerInfo& maker : itemMakers) {
        out.putBits(16, 0x0108);
        out.putBits(16, 0xA000);
        // These 29 bits and the 2 + 1 after them make 32, which keeps the following fields on byte
        // boundaries.
        out.skip(29);
        out.putBits(2, 0);
        out.putBits(1, 0);
        out.putBits(16, 0xFFFF);
        writeTimeZoneByte(out, maker.timeZone);
        out << maker.recordingTime;
        out.putBits(8, 0x91);
        out.putBits(8, 0x00);
        out.skip(24 * 8);
        out.skip(16 * 8);
        out.putBits(32, 0xFFFFFFFF);
        out.skip(16);
    }
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> plexPartR(const MakerInfo& maker)
{
    DatabaseOutput out;
    out.reserveLength(32);
    writeTimeZoneByte(out, maker.timeZone);
    out << maker.recordingTime;
    out.skip(160);
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> ssStreamTable(const SsStnTable& table)
{
    DatabaseOutput out;
    out.reserveLength(16);
    out.putBits(1, 0);
    out.skip(15);
    for (const SsStreamEntry& entry : table.ssStreams) {
        // The accepted sets are those of the dependent view in the clip's extension data: formats
        // 4 to 6, and no rate code 2.
        if (!FieldRangeCheck::oneOf(entry.videoFormat.toU8(), {4, 5, 6})) kRange.fail(kLineSsFormat);
        if (!FieldRangeCheck::oneOf(entry.frameRate.toU8(), {1, 3, 4, 6, 7})) kRange.fail(kLineSsRate);
        writeStreamEntry(out, entry.pid);
        out.reserveLength(8);
        out.putBits(8, CodingType::kMvcDependent);
        out << entry.videoFormat << entry.frameRate;
        out.skip(24);
        // The length covers the coding values alone; the offset count belongs to the same stream
        // but lies outside it.
        out.closeLength();
        out.skip(10);
        out << entry.offsetCount;
    }
    for (const uimsbf<uint8_t>& offset : table.pgOffsets) {
        out << offset;
        out.skip(4);
        out.putBits(4, 0);
    }
    // The padding comes before the length is closed, so the length counts it. One stream without
    // offsets gives 2 + 2 + 10 + 6 + 2 = 22 bytes, which become 24; with one 2-byte offset the
    // table is already 24 and nothing is added.
    if (out.byteCount() % 4 != 0) out.putBits(16, 0);
    out.closeLength();
    return out.getBuffer();
}

// The tables stand end to end without a count or an outer length, so the next one can be found
// only through the 16-bit length of the one before it.
std::vector<uint8_t> plexPartS(const std::vector<SsStnTable>& tables)
{
    DatabaseOutput out;
    for (const SsStnTable& table : tables) out.append(ssStreamTable(table));
    return out.getBuffer();
}

std::vector<uint8_t> extensionDataBlock(const ST_MOVIE_PLAY_LIST_FILE& playList)
{
    const std::vector<uint8_t> p = plexPartP(playList.playListMaker);
    const std::vector<uint8_t> q = plexPartQ(playList.itemMakers);
    std::vector<uint8_t> r, s;
    // Only the first element of each list is used. Whether a part is passed on depends on the list
    // and not on the bytes built, so an ssTables whose first element is empty still supplies a
    // part, of zero bytes.
    if (!playList.ssMakers.empty()) r = plexPartR(playList.ssMakers.front());
    if (!playList.ssTables.empty()) s = plexPartS(playList.ssTables.front());
    const std::vector<uint8_t> plex =
        makerBlock("PLEX", p, q, playList.ssMakers.empty() ? nullptr : &r, playList.ssTables.empty() ? nullptr : &s);
    DatabaseOutput out;
    writeExtensionData(out, playList.extensionId.value, plex);
    return out.getBuffer();
}
}  // namespace

void writeMoviePlayListFile(DatabaseOutput& out, const ST_MOVIE_PLAY_LIST_FILE& playList)
{
    out.putText("MPLS");
    out.putText("0100");
    const std::vector<uint8_t> appInfo = appInfoBlock();
    const std::vector<uint8_t> playListData = playListBlock(playList);
    const std::vector<uint8_t> marks = markBlock(playList);
    const std::vector<uint8_t> extensionData = extensionDataBlock(playList);

    // The application block takes 4 + 14 = 18 bytes, so the playlist block starts at 58. Unlike in
    // the clip writer, addresses are not rounded to even, so nothing may be inserted between the
    // appended blocks.
    const uint64_t playListStart = kHeaderSize + appInfo.size();
    const uint64_t markStart = playListStart + playListData.size();
    const uint64_t extensionStart = markStart + marks.size();
    out.putBits(32, playListStart);
    out.putBits(32, markStart);
    out.putBits(32, extensionStart);
    out.skip(160);
    out.append(appInfo);
    out.append(playListData);
    out.append(marks);
    out.append(extensionData);
}

std::vector<uint8_t> moviePlayListFileImage(const ST_MOVIE_PLAY_LIST_FILE& playList)
{
    DatabaseOutput out;
    writeMoviePlayListFile(out, playList);
    return out.getBuffer();
}
