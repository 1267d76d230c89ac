// The AVCHD folder rebuilt around camcorder streams made by ffmpeg, read back
// with libbluray, an independent player library: one title per playlist,
// clips numbered from the oldest recording, every time, stream and entry
// point as ffprobe sees the streams, and every byte of the moved streams
// readable through the titles (but for the audio before a clip's first
// picture, which a player drops). Also the lksp command that runs the rebuild.
#include <gtest/gtest.h>
#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lkspavchd/avchdrescue.h"
#include "camcorderstream.h"
#include "lkspavchd/databasecreate.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "streamfixer.h"
#include "streamprobe.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
// A packet is a 4-byte arrival time header and a 188-byte transport packet, so the transport
// header starts at offset 4 and the PID lies in bytes 5 and 6.
constexpr size_t kPacket = 192;

// With these deleters unique_ptr releases libbluray's objects also when an ASSERT leaves the test
// early. unique_ptr does not call them for a null pointer.
struct BlurayCloser {
    void operator()(BLURAY* bd) const { bd_close(bd); }
};
struct ClpiFree {
    void operator()(CLPI_CL* clpi) const { bd_free_clpi(clpi); }
};
struct TitleInfoFree {
    void operator()(BLURAY_TITLE_INFO* info) const { bd_free_title_info(info); }
};

// The PTS of a PES-starting packet.
uint64_t pesPts(const uint8_t* p)
{
    // Bit 0x20 of byte 7 announces an adaptation field whose length is in byte 8; the payload
    // follows it. A field of 7 bytes puts the PES header at 16, no field at 8.
    const size_t pes = (p[7] & 0x20) ? 9u + p[8] : 8u;
    // The PTS follows the 9 fixed bytes of the PES header. Its presence flag is not looked at, so
    // the packet has to start a PES that carries one.
    const uint8_t* t = p + pes + 9;
    // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits between
    // them. The bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second.
    return (uint64_t((t[0] >> 1) & 7) << 30) | (uint64_t(t[1]) << 22) | (uint64_t(t[2] >> 1) << 15) |
           (uint64_t(t[3]) << 7) | (t[4] >> 1);
}

CamcorderStreamSpec specOf(int width, int height, bool interlaced, int fpsNum, int fpsDen)
{
    // Fields not set here keep their defaults; save() sets the date and arrival start later, in
    // the options for the stream fixer.
    CamcorderStreamSpec spec;
    spec.width = width;
    spec.height = height;
    spec.interlaced = interlaced;
    spec.fpsNum = fpsNum;
    spec.fpsDen = fpsDen;
    return spec;
}

// A saved stream: the camcorder stream of `spec` recorded at hh:mm on
// 17 May 2024.
struct SavedStream {
    std::string name;
    // Kept in memory because the rebuild moves the file away from where it was saved.
    Bytes bytes;
    // What the probe finds in the written file: the expected times and key frames that libbluray's
    // answers are compared with.
    ProbedStream probed;
};

// Encodes are shared by the whole suite, while saved_ and dest_ are new for each test, so one
// test's rebuild can't collide with another's. A test calls save() for its streams, runs a rebuild
// from saved_ into dest_ and reads the result below bdmv().
class AvchdRebuild : public ::testing::Test {
protected:
    // One encode per format, made when first needed; the streams of a
    // format differ in date and arrival times.
    static void SetUpTestSuite()
    {
        scratch_ = new ScratchDir;
        sources_ = new std::map<std::string, std::pair<CamcorderStreamSpec, Bytes>>;
    }
    static void TearDownTestSuite()
    {
        delete sources_;
        delete scratch_;
    }

    // The reference stays valid while further formats are added, because a std::map does not move
    // its elements. A format missing from the table makes at() throw.
    static const std::pair<CamcorderStreamSpec, Bytes>& source(const std::string& format)
    {
        const auto found = sources_->find(format);
        if (found != sources_->end()) return found->second;
        const std::map<std::string, CamcorderStreamSpec> formats = {
            {"1920i", specOf(1920, 1080, true, 30000, 1001)},
            {"1440i", specOf(1440, 1080, true, 30000, 1001)},
            {"720p", specOf(1280, 720, false, 60000, 1001)},
            {"1920i25", specOf(1920, 1080, true, 25, 1)},
        };
        const CamcorderStreamSpec& spec = formats.at(format);
        // The spec is stored beside the encode because save() derives the fixer options from it
        // again for each stream.
        return (*sources_)[format] = {spec, encodeCamcorderSource(spec, *scratch_)};
    }

    // The time decides the clip's place in the order, and the name can matter too: a file saved as
    // 00003.MTS claims that clip number.
    SavedStream save(const std::string& name, const std::string& format, int hour, int minute, uint32_t atsStart = 0)
    {
        const auto& [spec, encoded] = source(format);
        // Date and arrival start are laid over the options of the format, so one encode serves for
        // any number of different recordings.
        StreamFixOptions options = fixOptionsFor(spec);
        options.recordingDate = RecordingDate{2024, 5, 17, hour, minute, 0};
        options.atsStart = atsStart;
        SavedStream stream{name, fixStream(encoded, options), {}};
        writeStreamFile(saved_.file(name), stream.bytes);
        stream.probed = probeStream(saved_.file(name));
        return stream;
    }

    fs::path bdmv() const { return dest_.path() / "PRIVATE" / "AVCHD" / "BDMV"; }
    std::vector<std::string> filesIn(const fs::path& folder) const
    {
        // Directory iteration has no fixed order, hence the sort; expected lists must be in byte
        // order. Subfolders are listed by name but not entered, and a folder that does not exist
        // throws.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static ScratchDir* scratch_;
    static std::map<std::string, std::pair<CamcorderStreamSpec, Bytes>>* sources_;
    ScratchDir saved_;
    ScratchDir dest_;
};
ScratchDir* AvchdRebuild::scratch_ = nullptr;
std::map<std::string, std::pair<CamcorderStreamSpec, Bytes>>* AvchdRebuild::sources_ = nullptr;

TEST_F(AvchdRebuild, LibblurayPlaysTheRebuiltFolder)
{
    // Oldest first: two like clips share playlist 0, then a 1440 clip, a
    // 1920 clip and a 720p clip each open a playlist. The 25 fps clip is
    // of the other frame-rate family, outnumbered; junk and a cut stream are
    // no clips.
    const std::vector<SavedStream> numbered = {
        save("a0900.MTS", "1920i", 9, 0),  save("a0930.MTS", "1920i", 9, 30, 5000),
        save("b1000.MTS", "1440i", 10, 0), save("a1030.MTS", "1920i", 10, 30, 9000),
        save("c1100.MTS", "720p", 11, 0),
    };
    // The inner numbers index `numbered` and are the clip numbers as well. Clip 3 has the format
    // of clips 0 and 1 but does not join them, because the 1440 clip comes between them in time.
    const std::vector<std::vector<size_t>> playLists = {{0, 1}, {2}, {3}, {4}};
    // At 08:00 this is the oldest stream, so it would take number 00000 if it were counted as a
    // clip.
    const SavedStream pal = save("d0800.MTS", "1920i25", 8, 0);
    // The length is a whole number of packets, so only the contents can give it away.
    Bytes junk(64 * kPacket);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7919 >> 3);
    writeStreamFile(saved_.file("junk.MTS"), junk);
    // Taking 100 bytes off leaves 92 bytes of the last packet. The rest equals clip 0, date
    // included, so the broken length alone sets it apart.
    Bytes cut = numbered[0].bytes;
    cut.erase(cut.end() - 100, cut.end());
    writeStreamFile(saved_.file("cut.MTS"), cut);

    // Neither the order of the paths nor that of the names matches the recording times, so the
    // clip numbers have to come from the streams themselves.
    const std::vector<std::string> saveOrder = {"a1030.MTS", "d0800.MTS", "junk.MTS",  "c1100.MTS",
                                                "cut.MTS",   "b1000.MTS", "a0930.MTS", "a0900.MTS"};
    std::vector<std::string> paths;
    for (const std::string& name : saveOrder) paths.push_back(saved_.file(name));
    DatabaseCreate builder;
    builder.create(paths, dest_.path().string());

    // The first and last values are percentages. The middle one counts the paths handed in, 8
    // here, including the three that do not become clips.
    uint32_t analysed = 0, count = 0, output = 0;
    builder.getProgress(analysed, count, output);
    EXPECT_EQ(analysed, 100u);
    EXPECT_EQ(count, saveOrder.size());
    EXPECT_EQ(output, 100u);

    // Exactly the folder files, the moved streams byte for byte, the others
    // where they were.
    EXPECT_EQ(filesIn(bdmv()),
              (std::vector<std::string>{"CLIPINF", "INDEX.BDM", "MOVIEOBJ.BDM", "PLAYLIST", "STREAM"}));
    EXPECT_EQ(filesIn(bdmv() / "CLIPINF"),
              (std::vector<std::string>{"00000.CPI", "00001.CPI", "00002.CPI", "00003.CPI", "00004.CPI"}));
    EXPECT_EQ(filesIn(bdmv() / "PLAYLIST"),
              (std::vector<std::string>{"00000.MPL", "00001.MPL", "00002.MPL", "00003.MPL"}));
    ASSERT_EQ(filesIn(bdmv() / "STREAM"),
              (std::vector<std::string>{"00000.MTS", "00001.MTS", "00002.MTS", "00003.MTS", "00004.MTS"}));
    for (size_t n = 0; n < numbered.size(); ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%05zu.MTS", n);
        // EXPECT_TRUE on the comparison keeps a failure from printing whole streams.
        EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / name).string()) == numbered[n].bytes) << name;
        EXPECT_FALSE(fs::exists(saved_.file(numbered[n].name))) << numbered[n].name;
    }
    EXPECT_TRUE(readStreamFile(saved_.file("d0800.MTS")) == pal.bytes);
    EXPECT_TRUE(readStreamFile(saved_.file("junk.MTS")) == junk);
    EXPECT_TRUE(readStreamFile(saved_.file("cut.MTS")) == cut);

    // libbluray wants the folder that holds BDMV, not BDMV itself. `bd` is declared before the
    // title and clip objects, so it is closed after they are freed.
    const std::unique_ptr<BLURAY, BlurayCloser> bd(bd_open((dest_.path() / "PRIVATE" / "AVCHD").c_str(), nullptr));
    ASSERT_TRUE(bd) << "libbluray does not open the folder";
    // The disc info belongs to `bd` and must not be freed.
    const BLURAY_DISC_INFO* disc = bd_get_disc_info(bd.get());
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->num_titles, playLists.size());
    // This call builds the title list that bd_get_title_info reads, so it has to come first.
    // TITLES_ALL and a minimum length of 0 keep duplicates and short titles from being filtered
    // out.
    ASSERT_EQ(bd_get_titles(bd.get(), TITLES_ALL, 0), playLists.size()) << "one title per playlist";

    for (uint32_t title = 0; title < playLists.size(); ++title) {
        const std::unique_ptr<BLURAY_TITLE_INFO, TitleInfoFree> info(bd_get_title_info(bd.get(), title, 0));
        ASSERT_TRUE(info);
        // Titles need not come in playlist order, so the expected clips are looked up by playlist
        // number; this check guards that lookup.
        ASSERT_LT(info->playlist, playLists.size());
        const std::vector<size_t>& clipNumbers = playLists[info->playlist];
        ASSERT_EQ(info->clip_count, clipNumbers.size()) << "playlist " << info->playlist;
        // bd_get_clpi, bd_get_title_size and bd_read work on the selected title.
        ASSERT_EQ(bd_select_title(bd.get(), title), 1);

        // Both grow clip by clip: `droppable` gets one entry for each packet in `expectedBytes`,
        // so packet k has the same index in both.
        Bytes expectedBytes;
        std::vector<bool> droppable;  // per packet: audio of a PES before the clip's IN time
        for (uint32_t item = 0; item < info->clip_count; ++item) {
            const size_t number = clipNumbers[item];
            const SavedStream& stream = numbered[number];
            const CamcorderStreamSpec& spec = source(number == 2 ? "1440i" : number == 4 ? "720p" : "1920i").first;
            const uint8_t rate = frameRateCode(spec.fpsNum, spec.fpsDen);
            // The length of a frame on the 90 kHz clock: 90000 * 1001 / 30000 = 3003 and 90000 *
            // 1001 / 60000 = 1501.5, cut to 1501.
            const uint64_t frame = rate == 7 ? 1501 : 3003;
            const BLURAY_CLIP_INFO& read = info->clips[item];
            SCOPED_TRACE(stream.name);
            char clipId[32];
            std::snprintf(clipId, sizeof clipId, "%05zu", number);
            EXPECT_STREQ(read.clip_id, clipId);
            // Playlists keep times on a 45 kHz clock and libbluray doubles them, so an odd PTS
            // loses its last bit: 90001 is stored as 45000 and read as 90000.
            EXPECT_EQ(read.in_time, stream.probed.firstVideoPts / 2 * 2);
            // The OUT time is the end of the last picture, not its start. The frame is added
            // before the halving: 180001 + 3003 gives 183004, while rounding each part first would
            // give 183002.
            EXPECT_EQ(read.out_time, (stream.probed.lastVideoPts + frame) / 2 * 2);
            ASSERT_EQ(read.video_stream_count, 1);
            EXPECT_EQ(read.video_streams[0].pid, 0x1011);
            EXPECT_EQ(read.video_streams[0].coding_type, 0x1B);
            // The format tells 720p from 1080i only; the 1440 and 1920 clips both read as 4.
            EXPECT_EQ(read.video_streams[0].format, spec.height == 720 ? 5 : 4);
            EXPECT_EQ(read.video_streams[0].rate, rate);
            ASSERT_EQ(read.audio_stream_count, 1);
            EXPECT_EQ(read.audio_streams[0].pid, 0x1100);
            EXPECT_EQ(read.audio_streams[0].coding_type, 0x81);
            EXPECT_EQ(read.audio_streams[0].format, 3);
            EXPECT_EQ(read.audio_streams[0].rate, 1);

            // The clip info is a copy that the caller frees; `item` counts within the selected
            // title, not over all clips.
            const std::unique_ptr<CLPI_CL, ClpiFree> clpi(bd_get_clpi(bd.get(), item));
            ASSERT_TRUE(clpi);
            EXPECT_EQ(clpi->clip.application_type, 1);
            // The rate counts the 188 transport bytes of a packet, without the arrival header: 188
            // * 27000000 / 1692 = 3000000 bytes per second.
            EXPECT_EQ(clpi->clip.ts_recording_rate, 3'000'000u) << "packets 1692 ticks apart";
            EXPECT_EQ(clpi->clip.num_source_packets, stream.bytes.size() / kPacket);
            EXPECT_STREQ(clpi->clip.ts_type_info.format_id, "HDMV");
            ASSERT_EQ(clpi->program.num_prog, 1);
            ASSERT_EQ(clpi->program.progs[0].num_streams, 2);
            EXPECT_EQ(clpi->program.progs[0].streams[0].aspect, 3);
            // Only the video PID has an entry point map; the audio has none.
            ASSERT_EQ(clpi->cpi.num_stream_pid, 1);
            const CLPI_EP_MAP_ENTRY& map = clpi->cpi.entry[0];
            EXPECT_EQ(map.pid, 0x1011);
            ASSERT_EQ(map.num_ep_fine, static_cast<int>(stream.probed.keyFrames.size()));
            // The checks of coarse[0] after the loop need at least one coarse entry.
            ASSERT_GE(map.num_ep_coarse, 1);
            for (int i = 0; i < map.num_ep_fine; ++i) {
                const ProbedKeyFrame& key = stream.probed.keyFrames[static_cast<size_t>(i)];
                // A fine entry holds 11 bits of the PTS from bit 9 up and the low 17 bits of the
                // packet number. A key frame with PTS 900000 at packet 140000 gives 1757 and 8928.
                EXPECT_EQ(map.fine[i].pts_ep, (key.pts >> 9) & 0x7FF) << "key frame " << i;
                EXPECT_EQ(map.fine[i].spn_ep, static_cast<int>(key.packet & 0x1FFFF)) << "key frame " << i;
            }
            // A coarse entry holds the full packet number and the PTS from bit 19 up, so a PTS of
            // 900000 gives 1. Bit 19 is in both the coarse and the fine part.
            EXPECT_EQ(map.coarse[0].spn_ep, stream.probed.keyFrames[0].packet);
            EXPECT_EQ(map.coarse[0].pts_ep, (stream.probed.keyFrames[0].pts >> 19) & 0x3FFF);

            // The first clip is read from its start, a following one from the
            // entry point of its IN time.
            const size_t start = item == 0 ? 0 : stream.probed.keyFrames.front().packet * kPacket;
            expectedBytes.insert(expectedBytes.end(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                 stream.bytes.end());
            // Until the first audio PES starts, the maximum keeps audio packets from counting as
            // droppable. It is set anew for each clip, so no PTS carries over from the clip
            // before.
            uint64_t audioPts = UINT64_MAX;
            for (size_t at = start; at < stream.bytes.size(); at += kPacket) {
                const uint8_t* p = stream.bytes.data() + at;
                const bool audio = (((p[5] & 0x1F) << 8) | p[6]) == 0x1100;
                // Only the packet that starts a PES carries its PTS; the packets that continue it
                // are judged by the same value.
                if (audio && (p[5] & 0x40)) audioPts = pesPts(p);
                // Video and table packets get an entry too, always false, or the index would no
                // longer match the packets.
                droppable.push_back(audio && audioPts < read.in_time);
            }
        }
        EXPECT_EQ(bd_get_title_size(bd.get()), expectedBytes.size()) << "playlist " << info->playlist;
        Bytes readBytes;
        // Four aligned units of 6144 bytes, 32 packets each.
        std::vector<unsigned char> buffer(6144 * 4);
        // Both the end of the title (0) and a read error (negative) end the loop; an error shows
        // up as a short size in the check that follows.
        for (int got; (got = bd_read(bd.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0;)
            readBytes.insert(readBytes.end(), buffer.begin(), buffer.begin() + got);
        ASSERT_EQ(readBytes.size(), expectedBytes.size()) << "playlist " << info->playlist;
        for (size_t k = 0; k < expectedBytes.size() / kPacket; ++k) {
            const auto expected = expectedBytes.begin() + static_cast<std::ptrdiff_t>(k * kPacket);
            const auto read = readBytes.begin() + static_cast<std::ptrdiff_t>(k * kPacket);
            if (std::equal(expected, expected + kPacket, read)) continue;
            // The player turns audio that starts before the IN time into
            // null packets; nothing else may differ.
            Bytes nulled(expected, expected + kPacket);
            // Setting all 13 PID bits gives 0x1FFF, the PID of null packets. The three flag bits
            // above them stay, so 0x51 0x00 becomes 0x5F 0xFF, and the rest of the packet must be
            // unchanged.
            nulled[5] |= 0x1F;
            nulled[6] = 0xFF;
            EXPECT_TRUE(droppable[k] && std::equal(nulled.begin(), nulled.end(), read))
                << "playlist " << info->playlist << " packet " << k << " read otherwise";
        }
    }
}

// The rescue facade runs the same rebuild, reports its progress and keeps
// the error of a failed one.
TEST_F(AvchdRebuild, RescueFacadeRebuildsAndStoresItsError)
{
    const SavedStream first = save("first.MTS", "1920i", 9, 0);
    AvchdRescue rescue(std::make_shared<LkSectorStream>());  // the rebuild reads no card
    rescue.setRestoreFolderPath(dest_.path().string());
    rescue.restoreAvchd({saved_.file("first.MTS")});
    uint32_t analysed = 0, count = 0, output = 0;
    rescue.getRestoreAvchdProgress(analysed, count, output);
    EXPECT_EQ(analysed, 100u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(output, 100u);
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00000.MTS").string()) == first.bytes);
    // Code 0 stands for no error, so the 0 here shows that the code checked after the second run
    // comes from that run.
    EXPECT_EQ(rescue.getErrDetail()->errorCode, 0u);

    save("second.MTS", "1920i", 8, 0);  // would be 00000.MTS, which is taken
    // The error is stored and also thrown on to the caller.
    EXPECT_THROW(rescue.restoreAvchd({saved_.file("second.MTS")}), LkIOException);
    EXPECT_EQ(rescue.getErrDetail()->errorCode, LkError::FileExists);
    // The error names the part of the program that failed, not the path of the file that was in
    // the way.
    EXPECT_STREQ(rescue.getErrDetail()->errorFileName, "databasecreate");
    // The failed rebuild leaves the stream where it was saved, so it can be tried again.
    EXPECT_TRUE(fs::exists(saved_.file("second.MTS")));
}

// A stream saved under a clip number (as the wizard lists camcorder streams)
// keeps it, so the clip carries the name it was listed with; of two claims
// the older keeps the number; the others take the lowest numbers left,
// oldest first.
TEST_F(AvchdRebuild, StreamsSavedUnderAClipNumberKeepIt)
{
    // By date alone this stream would come last and get number 3; its name keeps it at 0.
    const SavedStream newest = save("00000.MTS", "1920i", 12, 0);
    const SavedStream later = save("00003.MTS", "1920i", 11, 0, 5000);
    // The name differs from the one before only in the case of its extension, so both claim number
    // 3. The scratch folder must be on a case-sensitive file system, or this save would overwrite
    // the other.
    const SavedStream claimant = save("00003.mts", "1920i", 10, 30, 7000);
    const SavedStream oldest = save("plain.MTS", "1920i", 9, 0, 9000);
    AvchdRescue rescue(std::make_shared<LkSectorStream>());
    rescue.setRestoreFolderPath(dest_.path().string());
    rescue.restoreAvchd(
        {saved_.file("00000.MTS"), saved_.file("00003.MTS"), saved_.file("00003.mts"), saved_.file("plain.MTS")});
    EXPECT_EQ(rescue.getErrDetail()->errorCode, 0u);
    ASSERT_EQ(filesIn(bdmv() / "STREAM"),
              (std::vector<std::string>{"00000.MTS", "00001.MTS", "00002.MTS", "00003.MTS"}));
    EXPECT_EQ(filesIn(bdmv() / "CLIPINF"),
              (std::vector<std::string>{"00000.CPI", "00001.CPI", "00002.CPI", "00003.CPI"}));
    // 00000 stays with its claimant, and 00003 goes to the 10:30 stream, which is older than its
    // 11:00 rival. Numbers 1 and 2 are left: the 09:00 stream takes 1 and the loser of the claim
    // takes 2.
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00000.MTS").string()) == newest.bytes);
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00001.MTS").string()) == oldest.bytes);
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00002.MTS").string()) == later.bytes);
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00003.MTS").string()) == claimant.bytes);
}

TEST_F(AvchdRebuild, LkspRebuildAvchdCommand)
{
    const SavedStream later = save("later.MTS", "1920i", 12, 0);
    const SavedStream earlier = save("earlier.MTS", "1920i", 11, 0, 7000);
    // Every byte is 0x47, the sync byte, so a check for sync bytes alone would take these ten
    // packets for a stream.
    writeStreamFile(saved_.file("junk.MTS"), Bytes(10 * kPacket, 0x47));
    const std::string lksp = (binDir() / "lksp").string();
    const std::string dest = dest_.path().string();

    std::string errors;
    // The later stream is named first and the junk stands between the two; the junk is passed over
    // without failing the run.
    const CommandResult result = runCommand(
        {lksp, "rebuild-avchd", dest, saved_.file("later.MTS"), saved_.file("junk.MTS"), saved_.file("earlier.MTS")},
        &errors);
    ASSERT_EQ(result.status, 0) << errors;
    // One line per clip in clip order, with the new name and the path it came from, then the
    // number of playlists: both clips have the same format and share one.
    EXPECT_EQ(result.output, "00000.MTS " + saved_.file("earlier.MTS") + "\n00001.MTS " + saved_.file("later.MTS") +
                                 "\n1 playlists\n");
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00000.MTS").string()) == earlier.bytes);
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00001.MTS").string()) == later.bytes);
    EXPECT_TRUE(fs::exists(saved_.file("junk.MTS")));

    // A second run finds 00000.MTS taken: nothing of the first folder is
    // touched, and the error code is the exit status.
    const Bytes clipInfo = readStreamFile((bdmv() / "CLIPINF" / "00000.CPI").string());
    // Numbering starts at 0 again in each run and does not go on after the clips already in the
    // folder, which is why this stream runs into 00000.MTS.
    const SavedStream again = save("again.MTS", "1920i", 10, 0);
    EXPECT_EQ(runCommand({lksp, "rebuild-avchd", dest, saved_.file("again.MTS")}, &errors).status, 80);
    EXPECT_NE(errors.find("databasecreate"), std::string::npos) << errors;
    EXPECT_TRUE(fs::exists(saved_.file("again.MTS")));
    EXPECT_TRUE(readStreamFile((bdmv() / "STREAM" / "00000.MTS").string()) == earlier.bytes);
    EXPECT_TRUE(readStreamFile((bdmv() / "CLIPINF" / "00000.CPI").string()) == clipInfo);
    // A destination without any stream gives the status 64 and not that of a failed rebuild.
    EXPECT_EQ(runCommand({lksp, "rebuild-avchd", dest}, &errors).status, 64);
}
}  // namespace
