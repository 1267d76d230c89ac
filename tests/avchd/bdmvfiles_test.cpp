// The AVCHD folder files: layouts and sizes of written images, the range
// checks of each writer, the clip record's queries and the file writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bdmvrecords.h"
#include "databasefile.h"
#include "lkspcommon/lkexception.h"
#include "scratchdir.h"
#include "stmovieobjectfile.h"

namespace {
using Bytes = std::vector<uint8_t>;

// The 48 bits after the EP map's PID: reserved 10, type 4, coarse count 16,
// fine count 18.
struct EpCounts {
    uint32_t type, coarse, fine;
};
// Joins the six bytes into one number, so the fields come out by shifts: fine from bit 0, coarse
// from bit 18, type from bit 34. The cast to 64 bits comes before the shift by 32, which a 32-bit
// value could not take. With type 1, 10 coarse and 50 fine entries the bytes are 00 04 00 28 00
// 32.
EpCounts epCounts(const Bytes& image, size_t offset)
{
    const uint64_t bits = (static_cast<uint64_t>(be16(image, offset)) << 32) | be32(image, offset + 2);
    return {static_cast<uint32_t>((bits >> 34) & 0xF), static_cast<uint32_t>((bits >> 18) & 0xFFFF),
            static_cast<uint32_t>(bits & 0x3FFFF)};
}
}  // namespace

// Fixes every section address for two streams, 10 coarse and 50 fine entries. Each section opens
// with a 4-byte length that leaves itself out, so the next address is start + 4 + length:
// SequenceInfo 220 + 4 + 22 = 246, ProgramInfo 246 + 4 + 58 = 308, CPI 308 + 4 + 300 = 612.
TEST(ClipInformationFile, TwoDimensionalClipLayout)
{
    const Bytes image = clipInformationFileImage(makeClip(10, 50));
    // Stops the test on a wrong size, because the plain indexing and textAt calls below do not
    // check their offsets.
    ASSERT_EQ(image.size(), 710u);
    EXPECT_EQ(textAt(image, 0, 8), "HDMV0100");
    EXPECT_EQ(be32(image, 8), 220u);   // SequenceInfo
    EXPECT_EQ(be32(image, 12), 246u);  // ProgramInfo
    EXPECT_EQ(be32(image, 16), 308u);  // CPI
    EXPECT_EQ(be32(image, 20), 612u);  // ClipMark
    EXPECT_EQ(be32(image, 24), 616u);  // ExtensionData

    // ClipInfo
    EXPECT_EQ(be32(image, 40), 176u);
    EXPECT_EQ(image[46], 1);  // clip stream type
    EXPECT_EQ(image[47], 1);  // application type
    EXPECT_EQ(be32(image, 52), 2'400'000u);
    EXPECT_EQ(be32(image, 56), 12345u);
    // A 2-byte length this time: 188 + 2 + 30 = 220, the start of SequenceInfo.
    EXPECT_EQ(be16(image, 188), 30u);
    EXPECT_EQ(image[190], 0x80);
    EXPECT_EQ(textAt(image, 191, 4), "HDMV");

    // SequenceInfo
    EXPECT_EQ(be32(image, 220), 22u);
    EXPECT_EQ(be16(image, 224), 1u);
    EXPECT_EQ(image[230], 1);  // STC sequences
    EXPECT_EQ(be16(image, 232), 0x1001u);
    // Start and end time as makeClip sets them.
    EXPECT_EQ(be32(image, 238), 30000u);
    EXPECT_EQ(be32(image, 242), 75000u);

    // ProgramInfo: two streams of 24 bytes
    EXPECT_EQ(be32(image, 246), 58u);
    EXPECT_EQ(be16(image, 256), 0x0100u);
    EXPECT_EQ(image[258], 2);
    EXPECT_EQ(be16(image, 260), 0x1011u);
    // Length 21, coding type, then format 6 and rate 3 in one byte and aspect 3 in the upper half
    // of the next. PID, length byte and 21 bytes make the 24 of a stream. The outer parentheses
    // keep the macro from splitting its arguments at the commas in the braces.
    EXPECT_EQ((Bytes{image.begin() + 262, image.begin() + 266}), (Bytes{21, 0x1B, 0x63, 0x30}));
    EXPECT_EQ(be16(image, 284), 0x1100u);
    // 0x31 is presentation 3 and frequency 1 in one byte. The letters "und" are expected although
    // audioStream sets no language.
    EXPECT_EQ((Bytes{image.begin() + 286, image.begin() + 292}), (Bytes{21, 0x81, 0x31, 'u', 'n', 'd'}));

    // CPI with the EP map of the primary video (PID 0 in the record)
    EXPECT_EQ(be32(image, 308), 300u);
    EXPECT_EQ(be16(image, 312), 1u);
    EXPECT_EQ(image[315], 1);
    EXPECT_EQ(be16(image, 316), 0x1011u);
    const EpCounts counts = epCounts(image, 318);
    EXPECT_EQ(counts.type, 1u);
    EXPECT_EQ(counts.coarse, 10u);
    EXPECT_EQ(counts.fine, 50u);
    // This address counts from offset 314, so the stream's map starts at 314 + 14 = 328.
    EXPECT_EQ(be32(image, 324), 14u);
    // Counts from 328: 4 bytes for this field and 10 coarse entries of 8 bytes put the fine
    // entries at 328 + 84 = 412.
    EXPECT_EQ(be32(image, 328), 84u);
    // Coarse entry 1: refToFine 5 (18 bits), ptsCoarse 1 (14 bits), spnCoarse 0x20000.
    EXPECT_EQ(be32(image, 340), (5u << 14) | 1u);
    EXPECT_EQ(be32(image, 344), 0x20000u);
    // Fine entry 3: angle 0, iEndOffset 1, ptsFine 3, spnFine 300.
    EXPECT_EQ(be32(image, 412 + 3 * 4), (1u << 28) | (3u << 17) | 300u);

    EXPECT_EQ(be32(image, 612), 0u);  // empty ClipMark

    // ExtensionData and its CLEX block
    EXPECT_EQ(be32(image, 616), 90u);
    // Counts from the start of ExtensionData: 616 + 24 = 640, where the CLEX text stands. The same
    // start appears again at 632, followed by the block's length, 640 + 70 = 710, the end of the
    // image.
    EXPECT_EQ(be32(image, 620), 24u);
    EXPECT_EQ(image[627], 1);
    EXPECT_EQ(be16(image, 628), 0x1000u);
    EXPECT_EQ(be16(image, 630), 0x0100u);
    EXPECT_EQ(be32(image, 632), 24u);
    EXPECT_EQ(be32(image, 636), 70u);
    EXPECT_EQ(textAt(image, 640, 4), "CLEX");
    // Addresses in the block count from its first letter: Q is at 640 + 48 = 688. The zeros at 656
    // and 660 mean that a 2D clip has no R and no S; the 3D test finds their addresses in the same
    // two places.
    EXPECT_EQ(be32(image, 648), 48u);
    EXPECT_EQ(be32(image, 656), 0u);
    EXPECT_EQ(be32(image, 660), 0u);
    EXPECT_EQ(be32(image, 680), 4u);  // P
    EXPECT_EQ(be32(image, 684), 0x0108A000u);
    EXPECT_EQ(be32(image, 688), 18u);  // Q
    EXPECT_EQ(be16(image, 696), 0x1011u);
    // Length 11, coding type, then the width code 1, the profile 100 and, after a zero, the level
    // 40 from makeClip's extension record. 696 + 2 + 1 + 11 = 710 closes the image.
    EXPECT_EQ((Bytes{image.begin() + 698, image.begin() + 703}), (Bytes{11, 0x1B, 1, 100, 0}));
    EXPECT_EQ(image[703], 40);
}

// Checks the sums behind the addresses: a stream takes 24 bytes, a coarse entry 8 and a fine entry
// 4. Two streams with 10 and 50 entries would give 284 + 48 + 80 + 200 = 612, the ClipMark address
// of the layout test.
TEST(ClipInformationFile, AddressesFollowTheCounts)
{
    for (size_t streams : {1u, 9u}) {
        // The last pair holds the largest counts the writer accepts; RangeChecks shows that one
        // more of either is refused. Only addresses and the total size are compared here, not the
        // entries.
        for (auto [coarse, fine] : {std::pair<size_t, size_t>{1, 1}, {3, 700}, {24576, 180000}}) {
            ST_CLIP_INFORMATION_FILE clip = makeClip(coarse, fine);
            // Keeps the video stream, which makeClip puts first, and drops the audio, so the loop
            // below can start from one stream.
            clip.streams.resize(1);
            while (clip.streams.size() < streams) clip.streams.push_back(audioStream());
            const Bytes image = clipInformationFileImage(clip);
            const uint32_t n = static_cast<uint32_t>(streams), c = static_cast<uint32_t>(coarse),
                           f = static_cast<uint32_t>(fine);
            const std::string what = std::to_string(n) + " streams, " + std::to_string(c) + "/" + std::to_string(f);
            EXPECT_EQ(be32(image, 16), 260 + 24 * n) << what;
            EXPECT_EQ(be32(image, 20), 284 + 24 * n + 8 * c + 4 * f) << what;
            EXPECT_EQ(be32(image, 24), 288 + 24 * n + 8 * c + 4 * f) << what;
            // The last 94 bytes are ExtensionData, a 4-byte length and 90 bytes. Its size does not
            // depend on the three counts.
            EXPECT_EQ(image.size(), 288 + 24 * n + 8 * c + 4 * f + 94) << what;
        }
    }
}

TEST(ClipInformationFile, EpMapPidAndThreeDimensionalParts)
{
    ST_CLIP_INFORMATION_FILE named = makeClip();
    // A PID set in the record is written as it stands. Only with the 0 that entryPoints leaves by
    // default does the image show the video stream's 0x1011.
    named.epMap.pid.value = 0x1234;
    EXPECT_EQ(be16(clipInformationFileImage(named), 316), 0x1234u);

    const ST_CLIP_INFORMATION_FILE clip = make3dClip();
    const Bytes image = clipInformationFileImage(clip);
    // CLEX starts 24 bytes into ExtensionData, whose address is read from the header, so the
    // checks below hold wherever the earlier sections end.
    const size_t clex = be32(image, 24) + 24;
    ASSERT_EQ(textAt(image, clex, 4), "CLEX");
    EXPECT_EQ(be32(image, clex + 8), 48u);
    EXPECT_EQ(be32(image, clex + 12), 0u);
    // R follows P and Q: 40 + 8 + 22 = 70. With R's 40 bytes S then starts at 110.
    EXPECT_EQ(be32(image, clex + 16), 70u);
    EXPECT_EQ(be32(image, clex + 20), 110u);
    // R: the dependent view's coding block, padded to 40 bytes.
    const size_t r = clex + 70;
    EXPECT_EQ(be32(image, r), 36u);
    // PID 0x1012 and coding type 0x20 are expected although make3dClip sets neither on the stream;
    // it gives only format, rate and aspect.
    EXPECT_EQ(be16(image, r + 14), 0x1012u);
    EXPECT_EQ((Bytes{image.begin() + r + 16, image.begin() + r + 20}), (Bytes{21, 0x20, 0x63, 0x30}));
    // S: the dependent view's EP map under PID 0x1012.
    const size_t s = clex + 110;
    // 24 bytes of header, two coarse entries of 8 and five fine entries of 4 make 60 bytes; the
    // length leaves out its own 4. The fields sit as in the CPI section, the PID 8 bytes in and
    // the counts 10 bytes in.
    EXPECT_EQ(be32(image, s), 24u + 16 + 20 - 4);
    EXPECT_EQ(be16(image, s + 8), 0x1012u);
    EXPECT_EQ(epCounts(image, s + 10).coarse, 2u);
    EXPECT_EQ(epCounts(image, s + 10).fine, 5u);
    EXPECT_EQ(image.size(), clex + 110 + 60);
}

// Follows one PlayItem through each section of the playlist image. The lengths chain the addresses
// as in the clip file: 40 + 4 + 14 = 58, 58 + 4 + 88 = 150 and 150 + 4 + 16 = 170.
TEST(MoviePlayListFile, OneTwoDimensionalPlayItemLayout)
{
    ST_MOVIE_PLAY_LIST_FILE playList;
    addItem(playList, 0, makeClip());
    playList.playListMaker.timeZone.sign.set(1);
    playList.playListMaker.timeZone.hours.value = 5;
    playList.playListMaker.timeZone.halfHour.set(1);
    playList.playListMaker.recordingTime.assign(Bytes{0x20, 0x24, 0x05, 0x17, 0x10, 0x30, 0x59});
    const Bytes image = moviePlayListFileImage(playList);
    ASSERT_EQ(image.size(), 590u);
    EXPECT_EQ(textAt(image, 0, 8), "MPLS0100");
    EXPECT_EQ(be32(image, 8), 58u);
    EXPECT_EQ(be32(image, 12), 150u);
    EXPECT_EQ(be32(image, 16), 170u);

    EXPECT_EQ(be32(image, 40), 14u);  // AppInfoPlayList
    EXPECT_EQ(be16(image, 44), 1u);
    EXPECT_EQ(be32(image, 58), 88u);  // PlayList
    EXPECT_EQ(be16(image, 64), 1u);
    EXPECT_EQ(be16(image, 66), 0u);
    // PlayItem
    EXPECT_EQ(be16(image, 68), 80u);
    // Clip number 0 is written as five digits, with the four letters directly behind it.
    EXPECT_EQ(textAt(image, 70, 9), "00000M2TS");
    EXPECT_EQ(be16(image, 79), 1u);  // connection condition 1
    EXPECT_EQ(be32(image, 82), 30000u);
    EXPECT_EQ(be32(image, 86), 75000u);
    // The stream table ends together with its PlayItem: 104 + 46 = 150.
    EXPECT_EQ(be16(image, 102), 46u);  // stream table
    // Stream counts by kind. makeClip has one video and one audio stream and nothing else.
    EXPECT_EQ((Bytes{image.begin() + 106, image.begin() + 110}), (Bytes{1, 1, 0, 0}));
    // A stream takes 16 bytes: length 9 and 9 bytes with the PID, then length 5 and 5 bytes of
    // attributes. So video starts at 118 and 128, audio at 134 and 144. Unlike the clip file, no
    // aspect ratio is compared here.
    EXPECT_EQ((Bytes{image.begin() + 118, image.begin() + 122}), (Bytes{9, 1, 0x10, 0x11}));
    EXPECT_EQ((Bytes{image.begin() + 128, image.begin() + 131}), (Bytes{5, 0x1B, 0x63}));
    EXPECT_EQ((Bytes{image.begin() + 134, image.begin() + 138}), (Bytes{9, 1, 0x11, 0x00}));
    EXPECT_EQ((Bytes{image.begin() + 144, image.begin() + 150}), (Bytes{5, 0x81, 0x31, 'u', 'n', 'd'}));
    // PlayListMarkBlock
    EXPECT_EQ(be32(image, 150), 16u);
    EXPECT_EQ(be16(image, 154), 1u);
    EXPECT_EQ(be16(image, 156), 1u);
    // The mark that addItem makes: index 0 of the only PlayItem, and its in time of 30000 as the
    // mark time.
    EXPECT_EQ(be16(image, 158), 0u);
    EXPECT_EQ(be32(image, 160), 30000u);
    EXPECT_EQ(be16(image, 164), 0xFFFFu);
    // PLEX: P of 284 bytes with the time-zone byte and the time of writing
    const size_t plex = 170 + 24;
    EXPECT_EQ(textAt(image, plex, 4), "PLEX");
    EXPECT_EQ(be32(image, plex + 8), 324u);
    // No third or fourth block, as the playlist has no 3D tables; the 3D test reads the addresses
    // of R and S from the last two of these places.
    EXPECT_EQ(be32(image, plex + 12), 0u);
    EXPECT_EQ(be32(image, plex + 16), 0u);
    EXPECT_EQ(be32(image, plex + 20), 0u);
    const size_t p = plex + 40;
    EXPECT_EQ(be32(image, p), 280u);
    EXPECT_EQ(image[p + 14], 0x2B);  // 0, flag 0, sign 1, hours 5, half hour 1
    // The first four of the seven recording time bytes. All seven fill p + 15 to p + 21, so p + 22
    // is already the next field.
    EXPECT_EQ(be32(image, p + 15), 0x20240517u);
    EXPECT_EQ(image[p + 22], 0x00);
    EXPECT_EQ(image[p + 23], 0x91);
    EXPECT_EQ(image[p + 24], 0x00);
    // Q starts at 324 in the block, after P's 284 bytes at 40. Its length covers a 2-byte count
    // and one entry of 66 bytes: 194 + 324 + 4 + 68 = 590, the size of the image.
    EXPECT_EQ(be32(image, p + 284), 66u + 2);  // Q: one maker entry
}

// Measures the S block with one and with two graphics streams, because its size does not grow
// evenly from nothing: it is 24 bytes with one stream and 28 with two.
TEST(MoviePlayListFile, ThreeDimensionalStreamTables)
{
    for (size_t graphics : {1u, 2u}) {
        ST_CLIP_INFORMATION_FILE clip = makeClip();
        for (size_t i = 0; i < graphics; ++i) clip.streams.push_back(graphicsStream(static_cast<uint16_t>(0x1200 + i)));
        ST_MOVIE_PLAY_LIST_FILE playList;
        addItem(playList, 0, clip);
        SsStnTable table;
        SsStreamEntry entry;
        entry.pid.value = 0x1012;
        entry.videoFormat.set(6);
        entry.frameRate.set(3);
        entry.offsetCount.value = 0x2A;
        table.ssStreams.push_back(entry);
        // One offset for each graphics stream of the PlayItem, so table and item agree on the
        // count.
        for (size_t i = 0; i < graphics; ++i) table.pgOffsets.push_back(uimsbf<uint8_t>(8, static_cast<uint8_t>(i)));
        playList.ssTables.push_back({table});
        playList.ssMakers.push_back(playList.playListMaker);

        const Bytes image = moviePlayListFileImage(playList);
        const size_t plex = be32(image, 16) + 24;
        // The block's length stands 20 bytes into ExtensionData. S is the last part of the block,
        // so the length less the start of S is the size of S.
        const size_t plexSize = be32(image, be32(image, 16) + 20);
        const size_t sStart = be32(image, plex + 20);
        const size_t expected = graphics == 2 ? 28 : 24;
        EXPECT_EQ(be32(image, plex + 16), sStart - 32) << "R is 32 bytes";
        EXPECT_EQ(plexSize - sStart, expected) << graphics << " graphics streams";
        // This length has 2 bytes and leaves them out, so 24 bytes of table give 22.
        EXPECT_EQ(be16(image, plex + sStart), expected - 2);
        EXPECT_EQ(image[plex + sStart + 4 + 10 + 1], 0x20);  // dependent-view coding type
        // The count fills the low 6 bits of a 16-bit field: 0x2A is 42 and fits, so it is the
        // whole second byte.
        EXPECT_EQ(image[plex + sStart + 4 + 17], 0x2A);      // offset count under 10 reserved bits
    }
}

// Checks the index and the movie objects together, since the index names objects by number: first
// playback is object 0, title 1 is object 1 and the top menu is object 2. A change in the
// numbering of one file has to be made in the other.
TEST(IndexFiles, OnePlayList)
{
    const Bytes index = indexTableFileImage(makeIndex(1));
    ASSERT_EQ(index.size(), 526u);
    EXPECT_EQ(textAt(index, 0, 8), "INDX0100");
    EXPECT_EQ(be32(index, 8), 78u);
    EXPECT_EQ(be32(index, 12), 120u);
    EXPECT_EQ(be32(index, 40), 34u);
    EXPECT_EQ(index[44], 0x80);
    EXPECT_EQ(be32(index, 78), 38u);  // Indexes: 42 bytes
    EXPECT_EQ(index[82], 0x40);       // first playback: movie object
    EXPECT_EQ(index[86], 0x40);
    EXPECT_EQ(be16(index, 88), 0u);
    EXPECT_EQ(be16(index, 100), 2u);  // top menu
    EXPECT_EQ(be16(index, 106), 1u);  // one title
    EXPECT_EQ(index[108], 0x40);
    EXPECT_EQ(be16(index, 114), 1u);  // calling object 1
    const size_t idex = 120 + 24;
    EXPECT_EQ(textAt(index, idex, 4), "IDEX");
    EXPECT_EQ(be32(index, idex + 8), 354u);
    EXPECT_EQ(index[idex + 40 + 41], 0x06);  // PAL family, end flag
    EXPECT_EQ(be16(index, idex + 40 + 42), 0xFFFFu);
    // Q follows IDEX's 40-byte header and the 314 bytes of P. It holds 18 bytes and one 10-byte
    // playlist entry: 144 + 354 + 28 = 526.
    const size_t q = idex + 354;
    EXPECT_EQ(be32(index, q), 24u);
    EXPECT_EQ(be16(index, q + 16), 1u);
    EXPECT_EQ(textAt(index, q + 18, 5), "00000");
    EXPECT_EQ(index[q + 23], 1);

    const Bytes objects = movieObjectFileImage(3);
    // 50 bytes come before the objects, and each of the three has 4 bytes of its own and two
    // 12-byte commands: 50 + 3 * 28 = 134.
    ASSERT_EQ(objects.size(), 134u);
    EXPECT_EQ(textAt(objects, 0, 8), "MOBJ0100");
    EXPECT_EQ(be32(objects, 40), 90u);
    EXPECT_EQ(be16(objects, 48), 3u);
    // A command is a 4-byte code and two 4-byte operands; the title or playlist number is the
    // first operand.
    const Bytes jumpTitle1{0x21, 0x81, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const Bytes playPlayList0{0x22, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes stop{0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Cuts out one command. The sum is right only while all objects before it have two commands,
    // as they do with one playlist: object 1, command 1 is at 50 + 28 + 4 + 12 = 94. The parameter
    // "index" hides the image of the same name.
    auto command = [&](size_t object, size_t index) {
        const size_t at = 50 + object * 28 + 4 + index * 12;
        return Bytes(objects.begin() + static_cast<std::ptrdiff_t>(at),
                     objects.begin() + static_cast<std::ptrdiff_t>(at + 12));
    };
    for (size_t object = 0; object < 3; ++object) {
        EXPECT_EQ(be16(objects, 50 + object * 28), 0x8000u);
        EXPECT_EQ(be16(objects, 52 + object * 28), 2u);
        // First playback and top menu both jump to title 1, and only object 1, the title itself,
        // plays a playlist.
        EXPECT_EQ(command(object, 0), object == 1 ? playPlayList0 : jumpTitle1) << object;
        EXPECT_EQ(command(object, 1), stop) << object;
    }
}

// With two playlists a title that has a successor gets a third command, the jump to the next
// title. Object 1 is therefore 4 + 3 * 12 = 40 bytes long, object 2 starts at 78 + 40 = 118, and
// the last title only plays and stops.
TEST(IndexFiles, TwoPlayListsPlayOneAfterTheOther)
{
    const Bytes objects = movieObjectFileImage(4);
    ASSERT_EQ(objects.size(), 50u + 28 + 40 + 28 + 28);
    EXPECT_EQ(be16(objects, 78 + 2), 3u);  // object 1: play 0, jump to title 2, stop
    EXPECT_EQ(be32(objects, 78 + 4), 0x22800000u);
    EXPECT_EQ(be32(objects, 78 + 8), 0u);
    EXPECT_EQ(be32(objects, 78 + 16), 0x21810000u);
    EXPECT_EQ(be32(objects, 78 + 20), 2u);
    EXPECT_EQ(be16(objects, 118 + 2), 2u);  // object 2: play 1, stop
    EXPECT_EQ(be32(objects, 118 + 4), 0x22800000u);
    EXPECT_EQ(be32(objects, 118 + 8), 1u);
    EXPECT_EQ(be32(objects, 118 + 16), 0x00020000u);

    const Bytes index = indexTableFileImage(makeIndex(2));
    // The top menu object comes after the titles, so its number grows with them: 3 here, 2 with
    // one playlist.
    EXPECT_EQ(be16(index, 78 + 22), 3u);  // top menu object
    EXPECT_EQ(be16(index, 78 + 36), 1u);
    EXPECT_EQ(be16(index, 78 + 48), 2u);
}

TEST(IndexFiles, LargestCountsAndFlags)
{
    // 999 titles with first playback and top menu make 1001 objects. All titles but the last carry
    // the extra 12-byte jump, hence 998.
    EXPECT_EQ(movieObjectFileImage(1001).size(), 50u + 1001 * 28 + 998 * 12);
    EXPECT_EQ(indexTableFileImage(makeIndex(999)).size(), 40u + 38 + 30 + 12 * 999 + 24 + 40 + 314 + 18 + 10 * 999);
    ST_INDEX_TABLE_FILE noFamily = makeIndex(1);
    // Neither family set is accepted as long as the end flag is set, which makeIndex does;
    // RangeChecks clears both and expects an error.
    noFamily.makerInfo.familyPal.set(0);
    EXPECT_EQ(indexTableFileImage(noFamily).size(), 526u);
}

// Every range check of the writers, with the error code, source and line
// that the error log shows.
TEST(FolderFiles, RangeChecks)
{
    // One faulty record: "write" builds and writes it, the other fields say what the exception
    // must carry. Most rows leave "code" at its default.
    struct Case {
        const char* what;
        std::function<void()> write;
        const char* source;
        uint32_t line;
        uint32_t code = LkError::FieldOutOfRange;
    };
    // Wraps a change into a call that builds a fresh clip each time, so no case sees another's
    // change. It starts from the 3D clip so that the dependent view's stream and entry points are
    // there to be spoiled. "change" is captured by value because the returned call outlives this
    // one.
    auto clipWith = [](std::function<void(ST_CLIP_INFORMATION_FILE&)> change) {
        return [change] {
            ST_CLIP_INFORMATION_FILE clip = make3dClip();
            change(clip);
            clipInformationFileImage(clip);
        };
    };
    auto playListWith = [](std::function<void(ST_MOVIE_PLAY_LIST_FILE&)> change) {
        return [change] {
            ST_MOVIE_PLAY_LIST_FILE playList;
            ST_CLIP_INFORMATION_FILE clip = makeClip();
            // Gives the PlayItem a graphics stream, since some cases copy pgStreams[0].
            clip.streams.push_back(graphicsStream());
            addItem(playList, 0, clip);
            SsStnTable table;
            table.ssStreams.resize(1);
            table.ssStreams[0].pid.value = 0x1012;
            table.ssStreams[0].videoFormat.set(6);
            table.ssStreams[0].frameRate.set(3);
            playList.ssTables.push_back({table});
            change(playList);
            moviePlayListFileImage(playList);
        };
    };
    auto indexWith = [](std::function<void(ST_INDEX_TABLE_FILE&)> change) {
        return [change] {
            ST_INDEX_TABLE_FILE index = makeIndex(3);
            change(index);
            indexTableFileImage(index);
        };
    };
    // The reference in the return type is needed: without it the lambda would return a copy and
    // the change would never reach the record.
    auto video = [](ST_CLIP_INFORMATION_FILE& clip) -> StreamCodingInfo& { return clip.streams[0].codingInfo; };
    auto audio = [](ST_CLIP_INFORMATION_FILE& clip) -> StreamCodingInfo& { return clip.streams[1].codingInfo; };
    auto itemVideo = [](ST_MOVIE_PLAY_LIST_FILE& list) -> StreamAttributes& {
        return list.playItems[0].videoStreams[0].attributes;
    };
    auto itemAudio = [](ST_MOVIE_PLAY_LIST_FILE& list) -> StreamAttributes& {
        return list.playItems[0].audioStreams[0].attributes;
    };
    auto items = [](size_t count) {
        return [count](ST_MOVIE_PLAY_LIST_FILE& list) {
            const ST_CLIP_INFORMATION_FILE clip = makeClip();
            // Starts from an empty playlist, so the 3D table of playListWith is gone too. addItem
            // adds a mark and a maker entry with each item, so 901 items also exceed those limits;
            // the cases expect the item count to be reported first.
            list = {};
            for (size_t i = 0; i < count; ++i) addItem(list, static_cast<uint16_t>(i), clip);
        };
    };
    const char* cpi = "stclipinformationfile";
    const char* mpl = "stmovieplaylistfile";
    const char* idx = "stindextablefile";

    // The lambdas that capture by reference use the helpers above, which live until the end of the
    // test, so the calls stay valid in the loop below.
    const std::vector<Case> cases = {
        {"no stream", clipWith([](auto& c) { c.streams.clear(); }), cpi, 605},
        {"ten streams", clipWith([](auto& c) { c.streams.resize(10, audioStream()); }), cpi, 605},
        {"video format 0", clipWith([&](auto& c) { video(c).videoFormat.set(0); }), cpi, 516},
        {"video format 7", clipWith([&](auto& c) { video(c).videoFormat.set(7); }), cpi, 516},
        {"frame rate 5", clipWith([&](auto& c) { video(c).frameRate.set(5); }), cpi, 525},
        {"bad rate before bad aspect", clipWith([&](auto& c) {
             // Both fields are wrong, and the expected position is that of the rate check, which
             // pins the order of the two checks.
             video(c).frameRate.set(0);
             video(c).aspectRatio.set(1);
         }),
         cpi, 525},
        {"aspect ratio 1", clipWith([&](auto& c) { video(c).aspectRatio.set(1); }), cpi, 530},
        {"audio presentation 2", clipWith([&](auto& c) { audio(c).audioPresentation.set(2); }), cpi, 547},
        {"sampling frequency 2", clipWith([&](auto& c) { audio(c).samplingFrequency.set(2); }), cpi, 553},
        {"dependent view in streams", clipWith([&](auto& c) { video(c).codingType.set(0x20); }), cpi, 573},
        {"no coarse entry", clipWith([](auto& c) { c.epMap.coarse.clear(); }), cpi, 325},
        {"24577 coarse entries", clipWith([](auto& c) { c.epMap = entryPoints(24577, 24577); }), cpi, 325},
        {"no fine entry", clipWith([](auto& c) { c.epMap.fine.clear(); }), cpi, 330},
        {"180001 fine entries", clipWith([](auto& c) { c.epMap = entryPoints(1, 180001); }), cpi, 330},
        {"I-picture end offset 0", clipWith([](auto& c) { c.epMap.fine[7].iEndOffset.set(0); }), cpi, 253},
        {"dependent end offset 0", clipWith([](auto& c) { c.dependentEpMaps[0].fine[4].iEndOffset.set(0); }), cpi, 253},
        {"width code 0", clipWith([](auto& c) { c.extension.widthCode.value = 0; }), cpi, 204},
        {"width code 5", clipWith([](auto& c) { c.extension.widthCode.value = 5; }), cpi, 204},
        {"dependent format 3", clipWith([](auto& c) { c.mvcStreams[0].videoFormat.set(3); }), cpi, 135},
        {"dependent rate 2", clipWith([](auto& c) { c.mvcStreams[0].frameRate.set(2); }), cpi, 144},
        {"dependent aspect 2", clipWith([](auto& c) { c.mvcStreams[0].aspectRatio.set(2); }), cpi, 148},

        {"no PlayItem", playListWith(items(0)), mpl, 673},
        {"901 PlayItems", playListWith(items(901)), mpl, 673},
        {"901 marks", playListWith([](auto& l) { l.marks.resize(901); }), mpl, 480},
        {"mark at PlayItem 900", playListWith([&](auto& l) {
             items(900)(l);
             // Indexes run from 0 to 899 here, so the count itself is the first one out of range.
             l.marks[3].playItemIndex.value = 900;
         }),
         mpl, 458},
        {"mark past the last PlayItem", playListWith([](auto& l) { l.marks[0].playItemIndex.value = 1; }), mpl, 458},
        {"PlayItem without streams", playListWith([](auto& l) {
             PlayItem& item = l.playItems[0];
             // All three lists must go: the error is for an item with no stream at all, and
             // addItem leaves the interactive list empty.
             item.videoStreams.clear();
             item.audioStreams.clear();
             item.pgStreams.clear();
         }),
         mpl, 593},
        {"two video streams",
         playListWith([](auto& l) { l.playItems[0].videoStreams.resize(2, l.playItems[0].videoStreams[0]); }), mpl,
         601},
        {"five audio streams",
         playListWith([](auto& l) { l.playItems[0].audioStreams.resize(5, l.playItems[0].audioStreams[0]); }), mpl,
         601},
        {"three graphics streams",
         playListWith([](auto& l) { l.playItems[0].pgStreams.resize(3, l.playItems[0].pgStreams[0]); }), mpl, 601},
        {"three interactive streams",
         playListWith([](auto& l) { l.playItems[0].igStreams.resize(3, l.playItems[0].pgStreams[0]); }), mpl, 601},
        {"item video format 7", playListWith([&](auto& l) { itemVideo(l).videoFormat.set(7); }), mpl, 513},
        {"item frame rate 5", playListWith([&](auto& l) { itemVideo(l).frameRate.set(5); }), mpl, 522},
        {"item audio presentation 2", playListWith([&](auto& l) { itemAudio(l).audioPresentation.set(2); }), mpl, 535},
        {"item sampling frequency 3", playListWith([&](auto& l) { itemAudio(l).samplingFrequency.set(3); }), mpl, 541},
        {"item coding type 0x20", playListWith([&](auto& l) { itemVideo(l).codingType.set(0x20); }), mpl, 560},
        {"no maker entry", playListWith([](auto& l) { l.itemMakers.clear(); }), mpl, 309},
        {"901 maker entries", playListWith([](auto& l) { l.itemMakers.resize(901); }), mpl, 309},
        {"3D format 3", playListWith([](auto& l) { l.ssTables[0][0].ssStreams[0].videoFormat.set(3); }), mpl, 159},
        {"3D rate 2", playListWith([](auto& l) { l.ssTables[0][0].ssStreams[0].frameRate.set(2); }), mpl, 168},

        {"no title", indexWith([](auto& i) { i.titleCount.value = 0; }), idx, 257},
        {"1000 titles", indexWith([](auto& i) { i.titleCount.value = 1000; }), idx, 257},
        {"both families", indexWith([](auto& i) { i.makerInfo.familyNtsc.set(1); }), idx, 136},
        {"no family and no end flag", indexWith([](auto& i) {
             // Clearing the family alone would pass, so the end flag has to go as well.
             i.makerInfo.familyPal.set(0);
             i.makerInfo.endFlag.set(0);
         }),
         idx, 140},
        {"no playlist", indexWith([](auto& i) { i.playListCount.value = 0; }), idx, 97},
        {"1000 playlists", indexWith([](auto& i) { i.playListCount.value = 1000; }), idx, 97},

        {"two movie objects", [] { movieObjectFileImage(2); }, "stmovieobjectfile", 37},
        {"1002 movie objects", [] { movieObjectFileImage(1002); }, "stmovieobjectfile", 37},
    };
    // Only LkIOException is caught; an exception of another type would leave the loop and fail the
    // test without trying the remaining cases.
    for (const Case& c : cases) {
        try {
            c.write();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), c.code) << c.what;
            EXPECT_STREQ(error.getErrorFileName(), c.source) << c.what;
            EXPECT_EQ(error.getErrorLineNo(), c.line) << c.what;
        }
    }

    // The limits themselves pass.
    ST_CLIP_INFORMATION_FILE nine = makeClip();
    nine.streams.resize(9, audioStream());
    EXPECT_NO_THROW(clipInformationFileImage(nine));
    // playListWith returns a call that has not run yet; the second pair of parentheses runs it.
    EXPECT_NO_THROW(playListWith(items(900))());
    EXPECT_NO_THROW(indexWith([](auto& i) {
        i.titleCount.value = 999;
        i.playListCount.value = 999;
    })());
}

TEST(ClipRecord, RateCodeAndProgressive1080)
{
    ST_CLIP_INFORMATION_FILE clip;
    // Without an H.264 stream the rate code is 0, which belongs to no family.
    clip.streams = {audioStream(), graphicsStream()};
    EXPECT_EQ(clip.getVideoRateCode(), 0);
    EXPECT_FALSE(clip.isProgressive1080());
    EXPECT_EQ(frameRateFamily(clip.getVideoRateCode()), FAMILY_NONE);

    clip.streams.push_back(videoStream(6, 6));
    clip.streams.push_back(videoStream(4, 4));  // only the first H.264 stream counts
    EXPECT_EQ(clip.getVideoRateCode(), 6);
    EXPECT_TRUE(clip.isProgressive1080());
    // Index 2 is the first H.264 stream. Format 6 with rate 6 or 7 counts as progressive 1080; the
    // next two lines of data change the rate, then the format, and each alone turns the answer to
    // false.
    clip.streams[2] = videoStream(6, 7);
    EXPECT_TRUE(clip.isProgressive1080());
    clip.streams[2] = videoStream(6, 4);
    EXPECT_FALSE(clip.isProgressive1080());
    clip.streams[2] = videoStream(4, 6);
    EXPECT_FALSE(clip.isProgressive1080());

    // The position is the rate code: 1, 4 and 7 are NTSC, 3 and 6 are PAL, the rest have no
    // family.
    const FRAME_RATE_FAMILY families[] = {FAMILY_NONE, FAMILY_NTSC, FAMILY_NONE, FAMILY_PAL, FAMILY_NTSC,
                                          FAMILY_NONE, FAMILY_PAL,  FAMILY_NTSC, FAMILY_NONE};
    for (uint8_t code = 0; code < 9; ++code) EXPECT_EQ(frameRateFamily(code), families[code]) << int(code);

    const ST_CLIP_INFORMATION_FILE fresh;
    EXPECT_EQ(fresh.tsRecordingRate.width, 32u);
    EXPECT_EQ(fresh.presentationEndTime.width, 32u);
    EXPECT_EQ(fresh.formatIdentifier.view(), "");
    EXPECT_EQ(fresh.recordingDate, (std::array<uint8_t, 7>{}));
}

TEST(DatabaseFile, WritesPrivateFileAndReplacesOldContent)
{
    ScratchDir dir;
    writeDatabaseFile(dir.path().string(), "INDEX.BDM", Bytes(1000, 0xAB));
    // Shorter than the first content, so bytes left from the old file would show up in the
    // comparison.
    writeDatabaseFile(dir.path().string(), "INDEX.BDM", Bytes{1, 2, 3});
    std::ifstream in(dir.file("INDEX.BDM"), std::ios::binary);
    const Bytes content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(content, (Bytes{1, 2, 3}));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("INDEX.BDM").c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DatabaseFile, FailuresAreReported)
{
    ScratchDir dir;
    struct Case {
        const char* what;
        std::string folder, name;
        uint32_t code, line;
    };
    const std::string folder = dir.path().string();
    // The link's target does not exist, so a writer that followed the link would create it, which
    // the check after the loop would notice.
    std::filesystem::create_symlink(dir.file("target"), dir.file("link.CPI"));
    // On Linux /dev/full can be opened but refuses writes for lack of space, so this row reaches
    // the write step, while the next two fail earlier. In the last row folder, slash and name make
    // 260 characters.
    const std::vector<Case> cases = {
        {"disk full", "/dev", "full", LkError::DiskFull, 95},
        {"missing folder", dir.file("none"), "00000.CPI", LkError::FileNotFound, 94},
        {"symbolic link", folder, "link.CPI", LkError::CantResolveFilename, 94},
        {"name with a slash", folder, "../00000.CPI", LkError::PathCombineFailed, 88},
        {"empty name", folder, "", LkError::PathCombineFailed, 88},
        {"path of 260 characters", folder, std::string(259 - folder.size(), 'A'), LkError::PathCombineFailed, 88},
    };
    for (const Case& c : cases) {
        try {
            writeDatabaseFile(c.folder, c.name, Bytes(8192, 1));
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), c.code) << c.what;
            EXPECT_STREQ(error.getErrorFileName(), "databasecreate") << c.what;
            EXPECT_EQ(error.getErrorLineNo(), c.line) << c.what;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("target"))) << "written through a symbolic link";
    // One character less than the refused path: 259 in all still works.
    EXPECT_NO_THROW(writeDatabaseFile(folder, std::string(258 - folder.size(), 'A'), Bytes{1}));
}
