// An AVCHD folder written by our writers around streams that ffmpeg encodes,
// read back by libbluray, an independent reader of the format: every title,
// clip, time, stream and entry point must be what we wrote, and reading a
// title must return every byte of its streams.
#include <gtest/gtest.h>
#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bdmvrecords.h"
#include "databasefile.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "stmovieobjectfile.h"

namespace {
using Bytes = std::vector<uint8_t>;
// Size of one m2ts packet: a 4-byte prefix and a 188-byte transport packet. Byte positions divided
// by it give the source packet numbers that the clip records use.
constexpr size_t kPacketSize = 192;
constexpr size_t kAlignedUnit = 6144;  // 32 packets: players read whole units

// One I-picture as ffprobe reports it. encodeStream appends these in file order; clipRecord turns
// each into a fine entry point, and the read-back uses the first one as the place where a joined
// clip begins.
struct KeyFrame {
    uint64_t pts;  // 90 kHz
    // Index of the 192-byte packet where the picture starts, counted from the start of the stream.
    uint32_t packet;
};

// The first times start at the largest value and the last times at zero, so the first packet seen
// replaces both through min and max. A PID left at 0 means the stream was not found; the test
// asserts against that before it uses the records.
struct EncodedStream {
    Bytes data;
    std::vector<KeyFrame> keyFrames;
    uint64_t firstPts = UINT64_MAX;  // of the video
    uint64_t lastPts = 0;
    uint64_t firstAudioPts = UINT64_MAX;
    uint64_t lastAudioPts = 0;
    uint16_t videoPid = 0;
    uint16_t audioPid = 0;
};

// A file that can't be opened gives an empty vector, not an exception.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of `key=` in one line of ffprobe's compact output ("a=1|b=2").
std::string field(const std::string& line, const std::string& key)
{
    std::stringstream parts(line);
    std::string part;
    // The search is anchored at position 0 and includes the equals sign, so "pts" matches neither
    // "dts=" nor "pts_time=". In "codec_type=video|pts=3600|flags=K__" the key "pts" gives "3600".
    while (std::getline(parts, part, '|'))
        if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    // A missing key gives an empty string, which callers use to skip a line before they parse a
    // number.
    return {};
}

// A 1080p stream at 25 frames a second with AC-3 stereo, in 192-byte packets,
// with an I-picture every 13 frames; padded with null packets to whole
// aligned units as the stream restore pads. The audio starts a little after
// the video, as a camcorder's does: a player drops the audio before the
// clip's IN time, which would hide bytes from the read-back.
EncodedStream encodeStream(const ScratchDir& dir, const std::string& name, const std::string& pattern,
                           const std::string& timeOffset)
{
    EncodedStream stream;
    const std::string path = dir.file(name);
    std::string errors;
    // With no B-frames, pictures are stored in the order they are shown, so entry point times rise
    // with packet numbers. A fixed GOP of 13 and no scene cuts put I-pictures at frames 0 and 13
    // of the 25, giving the two key frames the test requires.
    const CommandResult encoded = runCommand({"ffmpeg",
                                              "-nostdin",
                                              "-hide_banner",
                                              "-loglevel",
                                              "error",
                                              "-y",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              pattern + "=size=1920x1080:rate=25",
                                              "-itsoffset",
                                              "0.02",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "sine=frequency=440:sample_rate=48000",
                                              "-t",
                                              "1",
                                              "-output_ts_offset",
                                              timeOffset,
                                              "-pix_fmt",
                                              "yuv420p",
                                              "-c:v",
                                              "libx264",
                                              "-x264-params",
                                              "aud=1:keyint=13:min-keyint=13:scenecut=0:bframes=0:threads=1",
                                              "-c:a",
                                              "ac3",
                                              "-threads",
                                              "1",
                                              "-f",
                                              "mpegts",
                                              "-mpegts_m2ts_mode",
                                              "1",
                                              path},
                                             &errors);
    EXPECT_EQ(encoded.status, 0) << errors;
    stream.data = readFile(path);
    // The padding below adds 192 bytes at a time, so it can land on a multiple of 6144 only from a
    // whole number of packets. For example, 1000 packets leave 8 over a multiple of 32, and 24
    // null packets bring the stream to 1024.
    EXPECT_EQ(stream.data.size() % kPacketSize, 0u);
    while (stream.data.size() % kAlignedUnit != 0) {
        // A zero prefix, the sync byte 0x47 and PID 0x1FFF, which the transport stream standard
        // reserves for null packets that demuxers discard; the rest stays 0xFF.
        const Bytes nullPacket = [] {
            Bytes packet(kPacketSize, 0xFF);
            const uint8_t header[] = {0, 0, 0, 0, 0x47, 0x1F, 0xFF, 0x10};
            std::copy(std::begin(header), std::end(header), packet.begin());
            return packet;
        }();
        stream.data.insert(stream.data.end(), nullPacket.begin(), nullPacket.end());
    }

    // ffprobe reads the file as encoded, while the padding exists only in stream.data. Because
    // padding is appended at the end, the positions reported here hold for both.
    const CommandResult packets = runCommand(
        {"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts,pos,flags", "-of", "compact=p=0", path},
        &errors);
    EXPECT_EQ(packets.status, 0) << errors;
    std::stringstream lines(packets.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (field(line, "pts").empty()) continue;
        const uint64_t pts = std::stoull(field(line, "pts"));
        // Everything that isn't audio is taken as video, which holds because the command above
        // maps one stream of each kind.
        if (field(line, "codec_type") == "audio") {
            stream.firstAudioPts = std::min(stream.firstAudioPts, pts);
            stream.lastAudioPts = std::max(stream.lastAudioPts, pts);
            continue;
        }
        stream.firstPts = std::min(stream.firstPts, pts);
        stream.lastPts = std::max(stream.lastPts, pts);
        // Dividing the byte position by 192 rounds down to the packet that contains it: position
        // 5764 gives packet 30, which starts at 5760.
        if (field(line, "flags").find('K') != std::string::npos)
            stream.keyFrames.push_back({pts, static_cast<uint32_t>(std::stoull(field(line, "pos")) / kPacketSize)});
    }

    const CommandResult streams = runCommand(
        {"ffprobe", "-v", "error", "-show_entries", "stream=id,codec_type", "-of", "compact=p=0", path}, &errors);
    std::stringstream streamLines(streams.output);
    while (std::getline(streamLines, line)) {
        if (field(line, "id").empty()) continue;
        // ffprobe prints the id in hexadecimal with a 0x prefix, which stoul accepts in base 16.
        const uint16_t pid = static_cast<uint16_t>(std::stoul(field(line, "id"), nullptr, 16));
        (field(line, "codec_type") == "video" ? stream.videoPid : stream.audioPid) = pid;
    }
    return stream;
}

// The clip record of a stream, filled by hand as the clip analysis would.
ST_CLIP_INFORMATION_FILE clipRecord(const EncodedStream& stream)
{
    ST_CLIP_INFORMATION_FILE clip = makeClip();
    // Video must stay at index 0 and audio at index 1, since the read-back compares by these
    // positions. The format, rate and aspect codes given here are the literals it expects.
    clip.streams = {videoStream(6, 3, 3), audioStream(stream.audioPid, 3, 1)};
    clip.streams[0].pid.value = stream.videoPid;
    clip.tsRecordingRate.value = 3'500'000;
    // Counts the null padding too, so it matches the stream file that is written.
    clip.sourcePacketCount.value = static_cast<uint32_t>(stream.data.size() / kPacketSize);
    // Clip times are in 45 kHz units, half the 90 kHz of the PTS; the test doubles them again
    // where libbluray reports 90 kHz.
    clip.presentationStartTime.value = static_cast<uint32_t>(stream.firstPts / 2);
    // lastPts is when the last frame begins, so one frame, 90000 / 25 = 3600 ticks, is added to
    // reach its end. With a first PTS of 126000 and 25 frames, the last is 212400; the clip runs
    // from 63000 to 108000, exactly one second.
    clip.presentationEndTime.value = static_cast<uint32_t>((stream.lastPts + 3600) / 2);
    // Starts from an empty map, so that refToFine counts only this stream's entries.
    clip.epMap = {};
    for (const KeyFrame& key : stream.keyFrames) {
        // The coarse time is PTS bits 19 to 32, and the fine time below is bits 9 to 19, so they
        // share bit 19. A PTS of 530000 gives coarse 1 and fine 1035, a resolution of 512 ticks.
        const uint16_t ptsCoarse = static_cast<uint16_t>((key.pts >> 19) & 0x3FFF);
        // A new coarse entry where the coarse time or the high packet bits change.
        if (clip.epMap.coarse.empty() || clip.epMap.coarse.back().ptsCoarse.value != ptsCoarse ||
            (clip.epMap.coarse.back().spnCoarse.value >> 17) != (key.packet >> 17)) {
            EpCoarseEntry coarse;
            // Index of the fine entry pushed just after this block, so the coarse entry has to be
            // added first. If the second key frame opens a new coarse entry, the two references
            // are 0 and 1.
            coarse.refToFine.value = static_cast<uint32_t>(clip.epMap.fine.size());
            coarse.ptsCoarse.value = ptsCoarse;
            // Holds the full packet number. Its bits from 17 up complete the fine entries that
            // follow, which keep only the low 17 bits; that is why a change in those high bits
            // also needs a new coarse entry.
            coarse.spnCoarse.value = key.packet;
            clip.epMap.coarse.push_back(coarse);
        }
        EpFineEntry fine;
        fine.iEndOffset.set(1);
        fine.ptsFine.value = static_cast<uint16_t>((key.pts >> 9) & 0x7FF);
        fine.spnFine.value = key.packet & 0x1FFFF;
        clip.epMap.fine.push_back(fine);
    }
    return clip;
}

// These deleters hand each libbluray object back to its own release function, also when an ASSERT
// leaves the test early. The handle is declared before the title and clip objects, so it is closed
// after them.
struct BlurayCloser {
    void operator()(BLURAY* bd) const { bd_close(bd); }
};
struct ClpiFree {
    void operator()(CLPI_CL* clpi) const { bd_free_clpi(clpi); }
};
struct TitleInfoFree {
    void operator()(BLURAY_TITLE_INFO* info) const { bd_free_title_info(info); }
};

// Encodes both streams once for the suite, because that runs ffmpeg and ffprobe. The tests share
// the results and should treat them as read-only.
class AvchdFolderReadBack : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory has to exist before encodeStream writes into it.
        dir_ = new ScratchDir;
        streams_ = new std::vector<EncodedStream>;
        streams_->push_back(encodeStream(*dir_, "a.m2ts", "testsrc", "0"));
        // Time stamps that cross a coarse entry-point boundary (2^19 ticks).
        streams_->push_back(encodeStream(*dir_, "b.m2ts", "testsrc2", "4.3"));
    }
    static void TearDownTestSuite()
    {
        delete streams_;
        delete dir_;
    }

    // Null until SetUpTestSuite runs, so nothing is encoded during static initialisation.
    static ScratchDir* dir_;
    static std::vector<EncodedStream>* streams_;
};
ScratchDir* AvchdFolderReadBack::dir_ = nullptr;
std::vector<EncodedStream>* AvchdFolderReadBack::streams_ = nullptr;
}  // namespace

// Writes a complete folder from the encoded streams, then compares libbluray's view of it with the
// records it was written from, and finally reads every title through to its end.
TEST_F(AvchdFolderReadBack, LibblurayReadsTitlesClipsStreamsAndEntryPoints)
{
    // A failed EXPECT in encodeStream doesn't stop the suite, so what the rest relies on is
    // asserted here first.
    ASSERT_EQ(streams_->size(), 2u);
    for (const EncodedStream& stream : *streams_) {
        ASSERT_GE(stream.keyFrames.size(), 2u);
        ASSERT_NE(stream.videoPid, 0);
        ASSERT_NE(stream.audioPid, 0);
        ASSERT_GE(stream.firstAudioPts, stream.firstPts) << "the encoder put audio before the video";
        // The same 3600 ticks as in the clip's OUT time, so no audio begins after the clip ends.
        ASSERT_LE(stream.lastAudioPts, stream.lastPts + 3600) << "the encoder put audio after the video";
    }
    // Clip 0 is stream a, clip 1 stream b, clip 2 stream a again; playlist 0
    // plays clip 0, playlist 1 clips 1 and 2.
    const std::vector<const EncodedStream*> clipStreams = {&(*streams_)[0], &(*streams_)[1], &(*streams_)[0]};
    // The numbers index both clipStreams and clips, and also become the five-digit file names.
    const std::vector<std::vector<uint16_t>> playListClips = {{0}, {1, 2}};

    ScratchDir dest;
    const std::filesystem::path bdmv = dest.path() / "PRIVATE" / "AVCHD" / "BDMV";
    for (const char* folder : {"CLIPINF", "PLAYLIST", "STREAM"}) std::filesystem::create_directories(bdmv / folder);

    // Kept for the whole test: the playlists are built from these records, and the read-back
    // compares against them.
    std::vector<ST_CLIP_INFORMATION_FILE> clips;
    for (size_t number = 0; number < clipStreams.size(); ++number) {
        clips.push_back(clipRecord(*clipStreams[number]));
        if (number == 1) {
            // A boundary comes every 2^19 / 90000, about 5.83 seconds. The two I-pictures of
            // stream b, 0.52 seconds apart, must lie on either side of one, or the multi-entry
            // coarse map goes untested.
            ASSERT_EQ(clips.back().epMap.coarse.size(), 2u) << "stream b crosses one coarse boundary";
        }
        char name[32];
        std::snprintf(name, sizeof name, "%05zu", number);
        writeDatabaseFile((bdmv / "CLIPINF").string(), std::string(name) + ".CPI",
                          clipInformationFileImage(clips.back()));
        writeDatabaseFile((bdmv / "STREAM").string(), std::string(name) + ".MTS", clipStreams[number]->data);
    }
    for (size_t number = 0; number < playListClips.size(); ++number) {
        ST_MOVIE_PLAY_LIST_FILE playList;
        for (uint16_t clip : playListClips[number]) addItem(playList, clip, clips[clip]);
        char name[32];
        std::snprintf(name, sizeof name, "%05zu.MPL", number);
        writeDatabaseFile((bdmv / "PLAYLIST").string(), name, moviePlayListFileImage(playList));
    }
    writeDatabaseFile(bdmv.string(), "MOVIEOBJ.BDM",
                      movieObjectFileImage(static_cast<uint16_t>(playListClips.size() + 2)));
    writeDatabaseFile(bdmv.string(), "INDEX.BDM",
                      indexTableFileImage(makeIndex(static_cast<uint16_t>(playListClips.size()))));

    // libbluray takes the folder that contains BDMV, not BDMV itself.
    const std::unique_ptr<BLURAY, BlurayCloser> bd(bd_open((dest.path() / "PRIVATE" / "AVCHD").c_str(), nullptr));
    ASSERT_TRUE(bd) << "libbluray does not open the folder";
    const BLURAY_DISC_INFO* disc = bd_get_disc_info(bd.get());
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->num_titles, playListClips.size()) << "titles of the index";
    EXPECT_TRUE(disc->first_play_supported);
    EXPECT_TRUE(disc->top_menu_supported);
    // This call builds the title list that the title numbers below refer to, so it comes before
    // them. A minimum length of 0 keeps these titles of a second or two from being filtered out.
    ASSERT_EQ(bd_get_titles(bd.get(), TITLES_ALL, 0), playListClips.size()) << "one title per playlist";

    for (uint32_t title = 0; title < playListClips.size(); ++title) {
        const std::unique_ptr<BLURAY_TITLE_INFO, TitleInfoFree> info(bd_get_title_info(bd.get(), title, 0));
        ASSERT_TRUE(info);
        // libbluray decides the order of titles, so the expected clips are looked up by playlist
        // number, not by title index. The bound is checked before it is used as an index.
        ASSERT_LT(info->playlist, playListClips.size());
        const std::vector<uint16_t>& clipNumbers = playListClips[info->playlist];
        ASSERT_EQ(info->clip_count, clipNumbers.size()) << "playlist " << info->playlist;
        EXPECT_EQ(info->mark_count, clipNumbers.size());
        // bd_get_clpi, bd_get_title_size and bd_read below all act on the selected title.
        ASSERT_EQ(bd_select_title(bd.get(), title), 1);

        Bytes expectedBytes;
        for (uint32_t item = 0; item < info->clip_count; ++item) {
            const uint16_t number = clipNumbers[item];
            const ST_CLIP_INFORMATION_FILE& clip = clips[number];
            const BLURAY_CLIP_INFO& read = info->clips[item];
            const std::string where = "playlist " + std::to_string(info->playlist) + " item " + std::to_string(item);
            char clipId[8];
            std::snprintf(clipId, sizeof clipId, "%05u", number);
            EXPECT_STREQ(read.clip_id, clipId) << where;
            // The 64-bit factor keeps the doubling from overflowing 32 bits.
            EXPECT_EQ(read.in_time, 2ull * clip.presentationStartTime.value) << where;
            EXPECT_EQ(read.out_time, 2ull * clip.presentationEndTime.value) << where;
            ASSERT_EQ(read.video_stream_count, 1) << where;
            EXPECT_EQ(read.video_streams[0].pid, clip.streams[0].pid.value) << where;
            // 0x1B is the stream type of H.264 video, and 0x81 below that of AC-3 audio.
            EXPECT_EQ(read.video_streams[0].coding_type, 0x1B) << where;
            EXPECT_EQ(read.video_streams[0].format, 6) << where;
            EXPECT_EQ(read.video_streams[0].rate, 3) << where;
            ASSERT_EQ(read.audio_stream_count, 1) << where;
            EXPECT_EQ(read.audio_streams[0].pid, clip.streams[1].pid.value) << where;
            EXPECT_EQ(read.audio_streams[0].coding_type, 0x81) << where;
            EXPECT_EQ(read.audio_streams[0].format, 3) << where;
            EXPECT_EQ(read.audio_streams[0].rate, 1) << where;
            EXPECT_STREQ(reinterpret_cast<const char*>(read.audio_streams[0].lang), "und") << where;

            const std::unique_ptr<CLPI_CL, ClpiFree> clpi(bd_get_clpi(bd.get(), item));
            ASSERT_TRUE(clpi) << where;
            EXPECT_EQ(clpi->clip.application_type, 1) << where;
            EXPECT_EQ(clpi->clip.ts_recording_rate, clip.tsRecordingRate.value) << where;
            EXPECT_EQ(clpi->clip.num_source_packets, clip.sourcePacketCount.value) << where;
            EXPECT_STREQ(clpi->clip.ts_type_info.format_id, "HDMV") << where;
            ASSERT_EQ(clpi->sequence.num_atc_seq, 1) << where;
            ASSERT_EQ(clpi->sequence.atc_seq[0].num_stc_seq, 1) << where;
            // The clip file's own times come back in 45 kHz units, so they are compared without
            // doubling, unlike in_time and out_time.
            EXPECT_EQ(clpi->sequence.atc_seq[0].stc_seq[0].presentation_start_time, clip.presentationStartTime.value);
            EXPECT_EQ(clpi->sequence.atc_seq[0].stc_seq[0].presentation_end_time, clip.presentationEndTime.value);
            ASSERT_EQ(clpi->program.num_prog, 1) << where;
            ASSERT_EQ(clpi->program.progs[0].num_streams, 2) << where;
            EXPECT_EQ(clpi->program.progs[0].streams[0].aspect, 3) << where;
            EXPECT_EQ(clpi->program.progs[0].streams[1].pid, clip.streams[1].pid.value) << where;

            ASSERT_EQ(clpi->cpi.num_stream_pid, 1) << where;
            const CLPI_EP_MAP_ENTRY& map = clpi->cpi.entry[0];
            EXPECT_EQ(map.pid, 0x1011) << where;
            // Both counts are asserted first so that the loops below stay within libbluray's
            // arrays.
            ASSERT_EQ(map.num_ep_coarse, static_cast<int>(clip.epMap.coarse.size())) << where;
            ASSERT_EQ(map.num_ep_fine, static_cast<int>(clip.epMap.fine.size())) << where;
            for (size_t i = 0; i < clip.epMap.coarse.size(); ++i) {
                EXPECT_EQ(map.coarse[i].ref_ep_fine_id, static_cast<int>(clip.epMap.coarse[i].refToFine.value));
                EXPECT_EQ(map.coarse[i].pts_ep, clip.epMap.coarse[i].ptsCoarse.value);
                EXPECT_EQ(map.coarse[i].spn_ep, clip.epMap.coarse[i].spnCoarse.value);
            }
            for (size_t i = 0; i < clip.epMap.fine.size(); ++i) {
                EXPECT_EQ(map.fine[i].is_angle_change_point, 0);
                EXPECT_EQ(map.fine[i].i_end_position_offset, 1);
                EXPECT_EQ(map.fine[i].pts_ep, clip.epMap.fine[i].ptsFine.value) << where << " fine " << i;
                EXPECT_EQ(map.fine[i].spn_ep, static_cast<int>(clip.epMap.fine[i].spnFine.value)) << where;
            }
            // The first clip is read from its start; a clip joined without a
            // seamless connection (connection condition 1) from the entry
            // point of its IN time.
            const size_t start = item == 0 ? 0 : clipStreams[number]->keyFrames.front().packet * kPacketSize;
            // Playlist 1 therefore expects all of stream b, then stream a from its first I-picture
            // on, without the packets ahead of it. The null padding at the end of each stream is
            // part of the expected bytes.
            expectedBytes.insert(expectedBytes.end(),
                                 clipStreams[number]->data.begin() + static_cast<std::ptrdiff_t>(start),
                                 clipStreams[number]->data.end());
        }

        EXPECT_EQ(bd_get_title_size(bd.get()), expectedBytes.size()) << "playlist " << info->playlist;
        Bytes readBytes;
        std::vector<unsigned char> buffer(kAlignedUnit * 4);
        // bd_read may return less than the buffer holds, so only the bytes received are appended.
        // Zero at the end and a negative error both stop the loop; a read cut short then shows up
        // in the size check.
        for (int got; (got = bd_read(bd.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0;)
            readBytes.insert(readBytes.end(), buffer.begin(), buffer.begin() + got);
        // Size and content are checked separately, and the content as a plain bool, so that a
        // mismatch doesn't print the vectors.
        EXPECT_EQ(readBytes.size(), expectedBytes.size()) << "playlist " << info->playlist;
        EXPECT_TRUE(readBytes == expectedBytes) << "playlist " << info->playlist << " read other bytes";
    }
}
