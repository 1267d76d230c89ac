// The folder rebuild's selection, numbering and file steps, driven with clip
// records that a stand-in analyser hands out for small placeholder files:
// families, playlist limits, 3D clips the writers would refuse, cancel,
// moves that must not replace, paths that must not be cut, the time zone.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bdmvrecords.h"
#include "lkspavchd/databasecreate.h"
#include "databasefolder.h"
#include "lkspcommon/lkexception.h"
#include "localclock.h"
#include "scratchdir.h"
#include "streamprobe.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Hands out the record stored for a path; other paths are rejected.
class RecordAnalyser : public DatabaseElement {
public:
    // Stands in for the real analysis: the builder asks for a path and gets a copy of the stored
    // record, or false, which the rebuild takes as a rejected file.
    bool analyze(const std::string& path, ST_CLIP_INFORMATION_FILE& clip) override
    {
        // Counted before the lookup, so rejected files count too.
        ++calls;
        // Runs before the record is handed out, so a test can cancel the rebuild while a file is
        // still being analysed.
        if (onAnalyse) onAnalyse(path);
        const auto found = records.find(path);
        if (found == records.end()) return false;
        clip = found->second;
        // The records are built without a path, so it is filled in here for the later move of the
        // stream.
        clip.sourcePath = path;
        return true;
    }

    // Keyed by the exact string; another spelling of the same path finds nothing.
    std::map<std::string, ST_CLIP_INFORMATION_FILE> records;
    std::function<void(const std::string&)> onAnalyse;
    // A plain int: tests read it only after the rebuild has returned, and the threaded test does
    // not read it at all.
    int calls = 0;
};

// The BCD date of the `index`-th second after 2024-05-17 10:00:00.
std::array<uint8_t, 7> dateOf(unsigned index)
{
    // Puts two decimal digits into the two halves of a byte: 45 gives 4 << 4 | 5 = 0x45. The value
    // must stay below 100.
    auto bcd = [](unsigned v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); };
    // Index 3661 gives 11:01:01, so the last three bytes are 0x11, 0x01, 0x01. The day never
    // changes, so the index must stay below 50400, fourteen hours, for the hour to remain valid.
    return {0x20, 0x24, 0x05, 0x17, bcd(10 + index / 3600), bcd(index / 60 % 60), bcd(index % 60)};
}

// A 2D clip of width code `width` at frame-rate code `rate`.
ST_CLIP_INFORMATION_FILE clipRecord(uint8_t width, uint8_t rate, unsigned dateIndex, size_t coarse = 2, size_t fine = 4)
{
    // Everything a test does not vary is the same in all clips, so two records differ only in
    // width, rate, date and entry point counts, and whatever separates them in a rebuild comes
    // from one of these.
    ST_CLIP_INFORMATION_FILE clip;
    clip.tsRecordingRate.value = 3'000'000;
    clip.sourcePacketCount.value = 1000;
    clip.presentationStartTime.value = 30000;
    clip.presentationEndTime.value = 75000;
    clip.streams = {videoStream(4, rate, 3), audioStream()};
    clip.epMap = entryPoints(coarse, fine);
    clip.extension.widthCode.value = width;
    clip.extension.profileIdc.value = 100;
    clip.extension.levelIdc.value = 40;
    clip.recordingDate = dateOf(dateIndex);
    return clip;
}

// A 3D clip whose dependent view shares every entry point.
ST_CLIP_INFORMATION_FILE clip3d(unsigned dateIndex)
{
    // Starts from an acceptable 2D record with two coarse and six fine entry points, three fine
    // ones under each coarse one.
    ST_CLIP_INFORMATION_FILE clip = clipRecord(1, 3, dateIndex, 2, 6);
    clip.streams[0].codingInfo.videoFormat.set(6);
    MvcStream mvc;
    mvc.videoFormat.set(6);
    mvc.frameRate.set(3);
    mvc.aspectRatio.set(3);
    clip.mvcStreams.push_back(mvc);
    // A copy of the map, so a test can change the dependent view's entry points without touching
    // those of the clip itself.
    clip.dependentEpMaps.push_back(clip.epMap);
    clip.dependentEpMaps[0].pid.value = 0x1012;
    clip.ofmdValue = 5;
    return clip;
}

// A rebuild of placeholder files whose records a RecordAnalyser holds.
class Rebuild {
public:
    // The builder and the test share one analyser, which lets a test set hooks, add records and
    // look at the cancel flag around and during a run.
    Rebuild() : analyser_(std::make_shared<RecordAnalyser>()), builder_(analyser_) {}

    // A placeholder file in the saved folder with its record; the file
    // holds its name, so that moved files can be told apart.
    std::string add(const std::string& name, const ST_CLIP_INFORMATION_FILE& record)
    {
        const std::string path = saved(name);
        writeStreamFile(path, Bytes(name.begin(), name.end()));
        analyser_->records[path] = record;
        // The order of the calls is the save order that the rebuild is given.
        paths_.push_back(path);
        return path;
    }
    std::string saved(const std::string& name) const { return savedDir_.file(name); }
    fs::path bdmv() const { return dest_.path() / "PRIVATE" / "AVCHD" / "BDMV"; }
    std::string destination() const { return dest_.path().string(); }

    // May be called again. The paths pile up, so a second run is also given the files that the
    // first one moved away.
    void run() { builder_.create(paths_, destination()); }

    // The names in a folder of the rebuilt tree, sorted.
    std::vector<std::string> filesIn(const std::string& folder) const
    {
        // A missing folder gives an empty list just like an empty one, whereas iterating over it
        // would throw. An empty folder name lists BDMV itself.
        std::vector<std::string> names;
        if (!fs::exists(bdmv() / folder)) return names;
        for (const auto& entry : fs::directory_iterator(bdmv() / folder)) names.push_back(entry.path().filename());
        // Directory iteration has no defined order, and the callers compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The name of the saved file that became STREAM/`target`.
    std::string movedAs(const std::string& target) const
    {
        // A move keeps the content, and the content is the name the file was saved under.
        const Bytes content = readStreamFile((bdmv() / "STREAM" / target).string());
        return std::string(content.begin(), content.end());
    }

    RecordAnalyser& analyser() { return *analyser_; }
    DatabaseCreate& builder() { return builder_; }
    std::vector<std::string>& paths() { return paths_; }

private:
    ScratchDir savedDir_;
    ScratchDir dest_;
    // Must be declared before the builder: members are initialised in this order, and the builder
    // is constructed from the analyser.
    std::shared_ptr<RecordAnalyser> analyser_;
    DatabaseCreate builder_;
    std::vector<std::string> paths_;
};

std::vector<std::string> numberedNames(unsigned count, const char* extension)
{
    std::vector<std::string> names;
    for (unsigned n = 0; n < count; ++n) {
        // Even a ten-digit number with a three-letter extension fits: 10 + 1 + 3 + 1 = 15 of 16
        // bytes.
        char name[16];
        std::snprintf(name, sizeof name, "%05u.%s", n, extension);
        names.push_back(name);
    }
    return names;
}

TEST(DatabaseCreate, FamilyOfTheMajorityOrOfTheNewestClip)
{
    struct Case {
        const char* name;
        // Codes 3 and 6 form one family and 1, 4 and 7 the other, while 2 goes with either. In {1,
        // 4, 3, 6, 4, 3, 2} each family has three clips; the newest with a family is index 5, code
        // 3, so indices 2, 3 and 5 are numbered, and the 24 clip at index 6 with them.
        std::vector<uint8_t> rates;    // oldest first
        // The position in this list is also the expected stream number.
        std::vector<size_t> numbered;  // indices into rates, oldest first
    };
    const Case cases[] = {
        {"more 29.97 than 25", {4, 3, 4, 4, 3}, {0, 2, 3}},
        {"more 50 than 59.94", {6, 7, 6}, {0, 2}},
        // A tie: the newest clip with a family code decides; 24 has none.
        {"a tie, newest 25", {1, 4, 3, 6, 4, 3, 2}, {2, 3, 5, 6}},
        {"a tie, newest 23.976", {3, 6, 1, 4, 2}, {2, 3, 4}},
        {"only 24", {2, 2}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild rebuild;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.rates.size(); ++i) {
            names.push_back("clip" + std::to_string(i) + ".MTS");
            rebuild.add(names.back(), clipRecord(1, c.rates[i], static_cast<unsigned>(i)));
        }
        // With the paths handed over in reverse, the right numbers can only come from the
        // recording dates, not from the order of the paths.
        std::reverse(rebuild.paths().begin(), rebuild.paths().end());  // saved newest first
        rebuild.run();
        const std::vector<std::string> streams = rebuild.filesIn("STREAM");
        // Fatal on a mismatch, because the loop below indexes both lists by the same number.
        ASSERT_EQ(streams, numberedNames(static_cast<unsigned>(c.numbered.size()), "MTS"));
        for (size_t n = 0; n < c.numbered.size(); ++n) EXPECT_EQ(rebuild.movedAs(streams[n]), names[c.numbered[n]]);
        for (size_t i = 0; i < c.rates.size(); ++i) {
            // Being left out of the family must not cost the user a recording: such a file stays
            // where it was saved, and only numbered ones are gone from there.
            const bool numbered = std::find(c.numbered.begin(), c.numbered.end(), i) != c.numbered.end();
            EXPECT_EQ(fs::exists(rebuild.saved(names[i])), !numbered) << names[i];
        }
    }
}

TEST(DatabaseCreate, PlayListsHoldRunsOfLikeClipsWithinTheLimits)
{
    struct Clip {
        uint8_t width;
        // 12288 + 12289 = 24577 is one more than a playlist may hold, so two clips alike in all
        // else are split.
        size_t coarse;
    };
    struct Case {
        const char* name;
        std::vector<Clip> clips;  // oldest first
        // Only neighbours in date order are joined: widths 1, 2, 1 give three playlists, since the
        // third clip does not go back to the first one's.
        unsigned playLists;
    };
    // One clip more than the 900 a playlist takes.
    std::vector<Clip> many(901, Clip{1, 2});
    const Case cases[] = {
        {"like clips", {{1, 2}, {1, 2}, {1, 2}}, 1},
        {"a 1440 clip between two 1920 clips", {{1, 2}, {2, 2}, {1, 2}}, 3},
        {"coarse entry points adding up to 24577", {{1, 12288}, {1, 12289}}, 2},
        {"901 like clips", many, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild rebuild;
        // The coarse count is passed as the fine count too.
        for (size_t i = 0; i < c.clips.size(); ++i)
            rebuild.add("clip" + std::to_string(i) + ".MTS", clipRecord(c.clips[i].width, 4, static_cast<unsigned>(i),
                                                                        c.clips[i].coarse, c.clips[i].coarse));
        rebuild.run();
        EXPECT_EQ(rebuild.builder().getPlayListCount(), c.playLists);
        EXPECT_EQ(rebuild.filesIn("PLAYLIST"), numberedNames(c.playLists, "MPL"));
        // Clip information files follow the clips, not the playlists: one for each clip, however
        // they are grouped.
        EXPECT_EQ(rebuild.filesIn("CLIPINF"), numberedNames(static_cast<unsigned>(c.clips.size()), "CPI"));
        EXPECT_EQ(rebuild.filesIn(""),
                  (std::vector<std::string>{"CLIPINF", "INDEX.BDM", "MOVIEOBJ.BDM", "PLAYLIST", "STREAM"}));
        ASSERT_EQ(rebuild.filesIn("STREAM").size(), c.clips.size());
        EXPECT_EQ(rebuild.movedAs("00000.MTS"), "clip0.MTS") << "numbered from the oldest";
    }
}

TEST(DatabaseCreate, ClipsThePlayListLimitLeavesUnnumberedStaySaved)
{
    // Numbered from the oldest, these clips need one playlist more than
    // counted from the newest: 900 like clips fill a playlist whose last
    // clip still counts towards the next, so three clips that would share
    // one need three; then 996 single clips of alternating width.
    Rebuild rebuild;
    // Each pair is a width code and a number of entry points. These 899 clips and the next one
    // make the 900 that fill the first playlist.
    std::vector<std::pair<uint8_t, size_t>> clips(899, {1, 1});
    clips.push_back({1, 20000});
    // With the 20000 carried over, 3000 and 5000 make 28000, and 5000 and 20000 make 25000. Both
    // are above 24576, so these three clips take three playlists, and the total is 1 + 3 + 996 =
    // 1000, one above the 999 allowed.
    clips.insert(clips.end(), {{2, 3000}, {2, 5000}, {2, 20000}});
    // Widths 3 and 4 alternate, so no two neighbours are alike and each clip needs a playlist of
    // its own.
    for (int i = 0; i < 996; ++i) clips.push_back({static_cast<uint8_t>(3 + i % 2), 1});
    for (size_t i = 0; i < clips.size(); ++i)
        rebuild.add("clip" + std::to_string(i) + ".MTS",
                    clipRecord(clips[i].first, 4, static_cast<unsigned>(i), clips[i].second, clips[i].second));

    // Running out of playlists is no error; the rebuild finishes with the clips that did get a
    // number.
    ASSERT_NO_THROW(rebuild.run());
    EXPECT_EQ(rebuild.builder().getPlayListCount(), 999);
    EXPECT_EQ(rebuild.filesIn("PLAYLIST").size(), 999u);
    EXPECT_EQ(rebuild.filesIn("CLIPINF").size(), clips.size() - 1);
    EXPECT_EQ(rebuild.filesIn("STREAM").size(), clips.size() - 1);
    // The result list has to match what was written, so the clip without a number is dropped from
    // it as well.
    EXPECT_EQ(rebuild.builder().getClips().size(), clips.size() - 1);
    const std::string newest = "clip" + std::to_string(clips.size() - 1) + ".MTS";
    EXPECT_TRUE(fs::exists(rebuild.saved(newest))) << "the clip without a number stays saved";
    EXPECT_FALSE(fs::exists(rebuild.saved("clip0.MTS")));
    uint32_t analysed = 0, count = 0, output = 0;
    rebuild.builder().getProgress(analysed, count, output);
    // The dropped clip must not hold the progress below its end value.
    EXPECT_EQ(output, 100u);
}

TEST(DatabaseCreate, AtMost4000ClipsTheNewest)
{
    Rebuild rebuild;
    // Date index 4000 is 11:06:40, still on the same day, so the dates rise with the index
    // throughout.
    for (unsigned i = 0; i < 4001; ++i) rebuild.add("clip" + std::to_string(i) + ".MTS", clipRecord(1, 4, i, 1, 1));
    rebuild.run();
    EXPECT_EQ(rebuild.filesIn("STREAM").size(), 4000u);
    // 4000 like clips at 900 to a playlist: four full ones and a fifth with the remaining 400.
    EXPECT_EQ(rebuild.filesIn("PLAYLIST").size(), 5u);
    EXPECT_TRUE(fs::exists(rebuild.saved("clip0.MTS"))) << "the oldest is left out";
    EXPECT_EQ(rebuild.movedAs("00000.MTS"), "clip1.MTS");
}

TEST(DatabaseCreate, ThreeDimensionalClipsTheWritersWouldRefuseStaySaved)
{
    Rebuild rebuild;
    // Rate code 3 as in the 3D clips, so that the choice of a family leaves none of them out.
    rebuild.add("plain.MTS", clipRecord(1, 3, 0));
    rebuild.add("3d.MTS", clip3d(1));
    ST_CLIP_INFORMATION_FILE cut = clip3d(2);
    cut.dependentEpMaps[0].fine[2].ptsFine.value = 1999;  // the dependent view lacks the third entry point
    rebuild.add("3d-cut.MTS", cut);

    struct Bad {
        const char* name;
        // Spoils one property of an otherwise acceptable 3D clip, so each refusal has a single
        // cause.
        std::function<void(ST_CLIP_INFORMATION_FILE&)> spoil;
    };
    const Bad bad[] = {
        {"aspect-4-3.MTS", [](ST_CLIP_INFORMATION_FILE& c) { c.mvcStreams[0].aspectRatio.set(2); }},
        {"24fps.MTS", [](ST_CLIP_INFORMATION_FILE& c) { c.mvcStreams[0].frameRate.set(2); }},
        {"480i.MTS", [](ST_CLIP_INFORMATION_FILE& c) { c.mvcStreams[0].videoFormat.set(1); }},
        {"no-shared-entry-point.MTS",
         [](ST_CLIP_INFORMATION_FILE& c) {
             // Shifts every entry point of the dependent view, so already the first one has no
             // partner and a cut would leave nothing.
             for (EpFineEntry& entry : c.dependentEpMaps[0].fine) entry.ptsFine.value += 1000;
         }},
        {"two-videos.MTS", [](ST_CLIP_INFORMATION_FILE& c) { c.streams.push_back(c.streams[0]); }},
    };
    // The bad clips are the newest, and still the good ones must be numbered without gaps.
    for (unsigned i = 0; i < std::size(bad); ++i) {
        ST_CLIP_INFORMATION_FILE clip = clip3d(10 + i);
        bad[i].spoil(clip);
        rebuild.add(bad[i].name, clip);
    }

    // They have to be sorted out before the writers see them; an exception from a writer would end
    // the whole rebuild.
    ASSERT_NO_THROW(rebuild.run());
    EXPECT_EQ(rebuild.filesIn("STREAM"), numberedNames(3, "MTS"));
    EXPECT_EQ(rebuild.movedAs("00000.MTS"), "plain.MTS");
    EXPECT_EQ(rebuild.movedAs("00001.MTS"), "3d.MTS");
    EXPECT_EQ(rebuild.movedAs("00002.MTS"), "3d-cut.MTS");
    for (const Bad& b : bad) EXPECT_TRUE(fs::exists(rebuild.saved(b.name))) << b.name;
    // The 2D clip and the 3D clips go into playlists of their own.
    EXPECT_EQ(rebuild.filesIn("PLAYLIST"), numberedNames(2, "MPL"));
    // The list runs from the newest clip to the oldest, against the stream numbers: clips[0] is
    // 3d-cut.MTS, which became 00002.MTS, and clips[1] is 3d.MTS.
    const std::vector<ST_CLIP_INFORMATION_FILE>& clips = rebuild.builder().getClips();
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].epMap.fine.size(), 2u) << "cut before the entry point the dependent view lacks";
    // The second coarse entry starts at fine entry 3, beyond the cut after two, so it has to go
    // too.
    EXPECT_EQ(clips[0].epMap.coarse.size(), 1u);
    EXPECT_EQ(clips[1].epMap.fine.size(), 6u);
    EXPECT_EQ(clips[1].applicationType.toU8(), 1);
}

TEST(DatabaseCreate, AligningEntryPointsCutsAtTheFirstOneTheDependentViewLacks)
{
    ST_CLIP_INFORMATION_FILE clip = clip3d(0);
    // Three coarse entries with three fine ones each, so the cut falls inside a coarse entry and
    // not at its edge.
    clip.epMap = entryPoints(3, 9);
    clip.dependentEpMaps[0] = entryPoints(3, 9, 0x1012);
    // The dependent view now matches at fine entries 0 to 4 and differs first at 5. The entries
    // from 6 on match again but must be cut all the same.
    clip.dependentEpMaps[0].fine[5].ptsFine.value = 2000;
    const EpMap dependent = clip.dependentEpMaps[0];

    DatabaseCreate builder(std::make_shared<RecordAnalyser>());
    std::vector<int64_t> keys;
    ASSERT_TRUE(builder.collectEntryPointKeys(clip.epMap, keys));
    ASSERT_EQ(keys.size(), 9u);
    // A key joins both levels into one number that can be compared between maps: the fine value
    // counts from bit 9 and the coarse one from bit 19, here 4 * 512 + 524288 = 526336.
    EXPECT_EQ(keys[4], int64_t{(4 | (1 << 10)) << 9}) << "fine 4 lies under coarse entry 1";

    // A cancel before the keys are complete cuts nothing.
    ST_CLIP_INFORMATION_FILE cancelled = clip;
    builder.setCancel(1);
    EXPECT_FALSE(builder.collectEntryPointKeys(clip.epMap, keys));
    // Keys collected only in part would look like missing entry points, and the clip would be cut
    // for no reason.
    builder.alignMvcEntryPoints(cancelled);
    EXPECT_EQ(cancelled.epMap.fine.size(), 9u);
    EXPECT_EQ(cancelled.epMap.coarse.size(), 3u);

    // The flag stays set until it is cleared; without this the next call would cut nothing either.
    builder.setCancel(0);
    builder.alignMvcEntryPoints(clip);
    EXPECT_EQ(clip.epMap.fine.size(), 5u);
    // Coarse entry 1 covers fine 3 to 5 and keeps 3 and 4, so it stays though it has lost one.
    EXPECT_EQ(clip.epMap.coarse.size(), 2u) << "coarse entry 2 starts at fine 6";
    EXPECT_EQ(clip.dependentEpMaps[0].fine.size(), dependent.fine.size()) << "the dependent map stays";
}

TEST(DatabaseCreate, EqualDatesAreNumberedInSaveOrderAndDuplicatesTakenOnce)
{
    Rebuild rebuild;
    ST_CLIP_INFORMATION_FILE undated = clipRecord(1, 4, 0);
    // An all-zero date sorts before any real one, so the undated clips get the first numbers.
    undated.recordingDate = {};
    // Enough of them that an unstable sort would mix them up.
    std::vector<std::string> names = {"c.MTS", "a.MTS", "d.MTS", "b.MTS", "e.MTS"};
    // The numbers run downwards, so sorting by name instead of keeping the save order would show.
    for (int i = 40; i > 0; --i) names.push_back(std::string("z").append(std::to_string(i)).append(".MTS"));
    for (const std::string& name : names) rebuild.add(name, undated);
    rebuild.add("dated.MTS", clipRecord(1, 4, 0));
    // The same file named again, once by another spelling.
    rebuild.paths().push_back(rebuild.saved("a.MTS"));
    // The analyser holds no record under this spelling, but it would count the call if the builder
    // did not see that the file is d.MTS.
    rebuild.paths().push_back(rebuild.saved("sub/../d.MTS"));
    // A path through "sub/.." only resolves while the folder sub exists.
    fs::create_directory(rebuild.saved("sub"));

    ASSERT_NO_THROW(rebuild.run());
    const unsigned files = static_cast<unsigned>(names.size() + 1);
    EXPECT_EQ(rebuild.analyser().calls, static_cast<int>(files)) << "each file analysed once";
    const std::vector<std::string> streams = numberedNames(files, "MTS");
    ASSERT_EQ(rebuild.filesIn("STREAM"), streams);
    for (size_t n = 0; n < names.size(); ++n) EXPECT_EQ(rebuild.movedAs(streams[n]), names[n]);
    EXPECT_EQ(rebuild.movedAs(streams.back()), "dated.MTS");
    uint32_t analysed = 0, count = 0, output = 0;
    rebuild.builder().getProgress(analysed, count, output);
    EXPECT_EQ(analysed, 100u);
    // 46 files and two repeats make 48. Were the repeats not counted, the progress would end at 46
    // * 100 / 48 = 95.
    EXPECT_EQ(count, files + 2) << "every path given counts";
    EXPECT_EQ(output, 100u);
}

TEST(DatabaseCreate, CancelStopsTheRebuildWhereItIs)
{
    // Set while the second file is analysed: nothing is written or moved.
    {
        Rebuild rebuild;
        for (unsigned i = 0; i < 3; ++i) rebuild.add("clip" + std::to_string(i) + ".MTS", clipRecord(1, 4, i));
        // The cancel comes from inside the analysis of the second file, which still gets its
        // record; the builder has to notice the flag before it asks for the third.
        rebuild.analyser().onAnalyse = [&rebuild](const std::string& path) {
            if (path == rebuild.saved("clip1.MTS")) rebuild.builder().setCancel(1);
        };
        // A cancelled rebuild returns normally and throws nothing.
        rebuild.run();
        EXPECT_EQ(rebuild.analyser().calls, 2);
        EXPECT_FALSE(fs::exists(rebuild.bdmv()));
        for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(rebuild.saved("clip" + std::to_string(i) + ".MTS")));
        uint32_t analysed = 0, count = 0, output = 0;
        rebuild.builder().getProgress(analysed, count, output);
        EXPECT_EQ(count, 2u);
        // Two of three files, rounded down: 200 / 3 = 66.
        EXPECT_EQ(analysed, 66u);
        EXPECT_EQ(output, 0u);
        EXPECT_EQ(rebuild.analyser().getCancel(), 1) << "passed on to the analyser";
    }
    // Set before create: nothing happens and the last results stay.
    {
        Rebuild rebuild;
        rebuild.add("clip0.MTS", clipRecord(1, 4, 0));
        rebuild.run();
        ASSERT_EQ(rebuild.builder().getClips().size(), 1u);
        rebuild.add("clip1.MTS", clipRecord(1, 4, 1));
        // The flag outlasts the call that sets it: create does not clear it, or this second run
        // would go ahead.
        rebuild.builder().setCancel(1);
        rebuild.run();
        // The one call is from the first run.
        EXPECT_EQ(rebuild.analyser().calls, 1);
        EXPECT_EQ(rebuild.builder().getClips().size(), 1u);
        uint32_t analysed = 0, count = 0, output = 0;
        rebuild.builder().getProgress(analysed, count, output);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(output, 100u);
        EXPECT_TRUE(fs::exists(rebuild.saved("clip1.MTS")));
    }
}

TEST(DatabaseCreate, ProgressAndCancelAcrossThreads)
{
    // The rebuild runs on a worker while this thread polls the progress and
    // then cancels; the worker cannot pass file 150 before the cancel.
    Rebuild rebuild;
    for (unsigned i = 0; i < 300; ++i) rebuild.add("clip" + std::to_string(i) + ".MTS", clipRecord(1, 4, i));
    // The 151st file, since the names count from 0.
    const std::string waitAt = rebuild.saved("clip150.MTS");
    RecordAnalyser& analyser = rebuild.analyser();
    // Holds the worker at that file until the cancel reaches the analyser. If the builder did not
    // pass it on, the worker would spin for ever and the join below would hang. The hook is set
    // before the thread starts, as it is not guarded.
    analyser.onAnalyse = [&analyser, waitAt](const std::string& path) {
        while (path == waitAt && !analyser.getCancel()) std::this_thread::yield();
    };
    std::thread worker([&rebuild] { rebuild.run(); });
    uint32_t analysed = 0, count = 0, output = 0;
    uint32_t lastCount = 0;
    // Comes to an end by itself, because the worker gets through 150 files before it has to wait.
    do {
        rebuild.builder().getProgress(analysed, count, output);
        EXPECT_GE(count, lastCount) << "the count only rises";
        EXPECT_LE(analysed, 100u);
        lastCount = count;
        std::this_thread::yield();
    } while (count < 100);
    rebuild.builder().setCancel(1);
    // The final figures are read after the join, when the worker can no longer change them.
    worker.join();
    rebuild.builder().getProgress(analysed, count, output);
    EXPECT_GE(count, 100u);
    // At most the 150 files before the waiting one and that file itself, which is counted once its
    // analysis returns.
    EXPECT_LE(count, 151u) << "stopped by the cancel, not by the end of the files";
    EXPECT_EQ(analysed, count * 100 / 300);
    EXPECT_EQ(output, 0u);
    EXPECT_FALSE(fs::exists(rebuild.bdmv()));
}

TEST(DatabaseCreate, NothingIsCreatedWhenNoFileIsAccepted)
{
    Rebuild rebuild;
    writeStreamFile(rebuild.saved("junk.MTS"), Bytes(192, 0x47));
    // Replaces the list without storing records: one file exists but is rejected, the other does
    // not exist at all.
    rebuild.paths() = {rebuild.saved("junk.MTS"), rebuild.saved("missing.MTS")};
    rebuild.run();
    EXPECT_FALSE(fs::exists(rebuild.bdmv().parent_path().parent_path())) << "not even PRIVATE";
    uint32_t analysed = 0, count = 0, output = 0;
    rebuild.builder().getProgress(analysed, count, output);
    // Rejected files count as analysed, so the first percentage is complete while the output never
    // begins.
    EXPECT_EQ(analysed, 100u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(output, 0u);
}

TEST(DatabaseCreate, AClashWithAnExistingStreamKeepsBothFiles)
{
    Rebuild rebuild;
    const std::string path = rebuild.add("clip0.MTS", clipRecord(1, 4, 0));
    // Puts a stream of an earlier tree where the first number of this rebuild has to go.
    fs::create_directories(rebuild.bdmv() / "STREAM");
    const std::string existing = (rebuild.bdmv() / "STREAM" / "00000.MTS").string();
    writeStreamFile(existing, Bytes{'o', 'l', 'd'});
    try {
        rebuild.run();
        FAIL() << "the move onto an existing stream succeeded";
    } catch (const LkIOException& error) {
        // Code, source name and number are compared literally. A direct call of moveStreamFile
        // further down expects the same number 119, so both tests depend on it.
        EXPECT_EQ(error.getErrorCode(), LkError::FileExists);
        EXPECT_STREQ(error.getErrorFileName(), "databasecreate");
        EXPECT_EQ(error.getErrorLineNo(), 119u);
    }
    // Comparing the contents shows that neither file was overwritten, emptied or swapped for the
    // other.
    EXPECT_EQ(readStreamFile(existing), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(readStreamFile(path), (Bytes{'c', 'l', 'i', 'p', '0', '.', 'M', 'T', 'S'}));
    EXPECT_EQ(rebuild.filesIn("CLIPINF"), std::vector<std::string>{}) << "the folder of that stream is left alone";
    EXPECT_EQ(rebuild.filesIn("PLAYLIST"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(rebuild.bdmv() / "INDEX.BDM"));
}

TEST(DatabaseCreate, PathsThatWouldBeTooLongAreRefused)
{
    Rebuild rebuild;
    rebuild.add("clip0.MTS", clipRecord(1, 4, 0));
    // "PRIVATE/AVCHD/BDMV/PLAYLIST/" makes this one reach 260 characters.
    std::string destination = rebuild.destination() + "/";
    // Fills the destination up to 259 - 28 = 231 characters; a separator and the 28 of the
    // playlist folder make 260. CLIPINF comes to 259 and STREAM to 258, so only one of the three
    // folders is too long. The scratch path itself must not exceed 231 characters, or the unsigned
    // subtraction wraps.
    destination += std::string(259 - destination.size() - std::string("PRIVATE/AVCHD/BDMV/PLAYLIST/").size(), 'd');
    try {
        // Called directly because run() would use the scratch folder as it is.
        rebuild.builder().create(rebuild.paths(), destination);
        FAIL() << "a path of 260 characters was taken";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::PathCombineFailed);
        EXPECT_EQ(error.getErrorLineNo(), 133u);
    }
    EXPECT_FALSE(fs::exists(fs::path(destination) / "PRIVATE" / "AVCHD" / "BDMV" / "CLIPINF" / "00000.CPI"))
        << "nothing is written before the folders are all there";
}

// A folder on another file system than the scratch folder, when there is one.
class OtherFileSystem {
public:
    OtherFileSystem()
    {
        // mkdtemp writes the name it chose over the six X characters, so the string has to be
        // writable.
        std::string pattern = "/dev/shm/lksp-test-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~OtherFileSystem()
    {
        // The overload with an error code does not throw, which a destructor must not do.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // Empty when the folder could not be made; a test has to check this before using it.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A small file system of its own (needs root; empty path when it cannot be
// mounted).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& size)
    {
        const std::string point = dir_.file("mnt");
        fs::create_directory(point);
        // The path is set only after a successful mount, so the destructor unmounts nothing that
        // was not mounted here.
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) path_ = point;
    }
    ~SmallFileSystem()
    {
        // Detaches even if a file is still open. This body runs before dir_ is destroyed, so the
        // scratch folder is removed with the mount already gone.
        if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    }
    const std::string& path() const { return path_; }

private:
    ScratchDir dir_;
    std::string path_;
};

TEST(DatabaseCreate, AFullDiskIsAnError)
{
    struct Case {
        const char* name;
        size_t entryPoints;  // of the clip: its clip information file's size
        size_t streamBytes;  // of the saved stream, moved onto the small disk
        // Tells the two failures apart: both report a full disk, but from different steps.
        uint32_t line;
    };
    const Case cases[] = {
        {"the clip information file", 20000, 1000, 95},
        {"the stream copied across", 10, 400 * 1024, 119},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh disk for each case, so nothing left by the first uses up space in the second.
        SmallFileSystem disk("128k");
        if (disk.path().empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
        ScratchDir saved;
        const std::string source = saved.file("clip.MTS");
        writeStreamFile(source, Bytes(c.streamBytes, 0x47));
        auto analyser = std::make_shared<RecordAnalyser>();
        analyser->records[source] = clipRecord(1, 4, 0, c.entryPoints, c.entryPoints);
        DatabaseCreate builder(analyser);
        try {
            // Source and target lie on different file systems, so the stream cannot be renamed and
            // has to be copied. 400 * 1024 = 409600 bytes do not fit on a disk of 131072.
            builder.create({source}, disk.path());
            FAIL() << "the rebuild took a full disk for success";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), LkError::DiskFull);
            EXPECT_EQ(error.getErrorLineNo(), c.line);
        }
        // The source may only be removed once the copy is complete, or a full disk would lose the
        // recording.
        EXPECT_EQ(fs::file_size(source), c.streamBytes) << "the saved stream stays whole";
        EXPECT_FALSE(fs::exists(fs::path(disk.path()) / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM" / "00000.MTS"))
            << "no partial copy is left";
    }
}

TEST(StreamMove, NeverReplacesAndCopiesAcrossFileSystems)
{
    ScratchDir dir;
    OtherFileSystem other;
    struct stat here {
    }, there{};
    // Two folders can still lie on one file system; only different device numbers make sure that
    // the second round has to copy.
    if (other.path().empty() || ::stat(dir.path().c_str(), &here) != 0 || ::stat(other.path().c_str(), &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system";
    // 3145745 bytes: several megabytes with an odd 17 at the end, so a copy made in blocks has to
    // handle a last one that is not full.
    const Bytes content(3 * 1024 * 1024 + 17, 0x5A);
    // The first round moves within one file system, the second from the other one; both must
    // behave alike.
    for (const std::string& from : {dir.path().string(), other.path()}) {
        SCOPED_TRACE("from " + from);
        const std::string source = from + "/saved.MTS";
        writeStreamFile(source, content);
        moveStreamFile(source, dir.path().string(), "00000.MTS");
        EXPECT_FALSE(fs::exists(source));
        EXPECT_EQ(readStreamFile(dir.file("00000.MTS")), content);

        writeStreamFile(source, Bytes{1, 2, 3});
        try {
            // The trailing slash must make no difference to which file is found to exist.
            moveStreamFile(source, dir.path().string() + "/", "00000.MTS");
            FAIL() << "an existing file was replaced";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), LkError::FileExists);
            EXPECT_EQ(error.getErrorLineNo(), 119u);
        }
        EXPECT_EQ(readStreamFile(dir.file("00000.MTS")), content);
        EXPECT_EQ(readStreamFile(source), (Bytes{1, 2, 3}));
        // Clears both names, or the next round's first move would meet the file left by this one.
        fs::remove(source);
        fs::remove(dir.file("00000.MTS"));
    }
    EXPECT_THROW(moveStreamFile(dir.file("gone.MTS"), dir.path().string(), "00001.MTS"), LkIOException);
    EXPECT_THROW(moveStreamFile(dir.file("a"), dir.path().string(), ""), LkIOException);
    EXPECT_THROW(moveStreamFile(dir.file("a"), dir.path().string(), "../00001.MTS"), LkIOException);
}

TEST(DatabaseFolder, CreatesTheTreeAndRefusesLinksInIt)
{
    ScratchDir dir;
    std::string folder;
    // Neither "new" nor "dest" exists yet, so the folders of the destination itself are made as
    // well.
    makeDatabaseFolder(dir.file("new/dest"), "PRIVATE/AVCHD/BDMV/STREAM/", folder);
    EXPECT_EQ(folder, dir.file("new/dest") + "/PRIVATE/AVCHD/BDMV/STREAM/");
    EXPECT_TRUE(fs::is_directory(folder));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The slash already there must not be doubled in the resulting path.
    makeDatabaseFolder(dir.file("new/dest") + "/", "PRIVATE/AVCHD/BDMV/STREAM/", folder);
    EXPECT_EQ(folder, dir.file("new/dest") + "/PRIVATE/AVCHD/BDMV/STREAM/") << "an existing tree is taken";

    // A link inside the tree would send the files elsewhere.
    fs::create_directories(dir.file("elsewhere"));
    fs::create_directories(dir.file("linked/PRIVATE"));
    // The link sits in the middle of the tree and leads to a real folder, so a check that merely
    // asks for a directory would accept it.
    fs::create_directory_symlink(dir.file("elsewhere"), dir.file("linked/PRIVATE/AVCHD"));
    EXPECT_THROW(makeDatabaseFolder(dir.file("linked"), "PRIVATE/AVCHD/BDMV/", folder), LkIOException);
    EXPECT_FALSE(fs::exists(dir.file("elsewhere/BDMV")));
    writeStreamFile(dir.file("file"), Bytes{1});
    // A plain file in place of the destination is refused too, with a number of its own.
    try {
        makeDatabaseFolder(dir.file("file"), "PRIVATE/", folder);
        FAIL();
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorLineNo(), 137u);
    }
}

TEST(LocalClock, TimeZoneFromTheSystemsBaseOffset)
{
    struct Case {
        const char* tz;
        // The sign is 1 west of Greenwich and for UTC itself, 0 to the east. TZ strings count the
        // other way round, so JST-9 is nine hours ahead and gives 0. The half hour is a flag, not
        // minutes: IST-5:30 gives 5 and 1.
        uint8_t sign, hours, halfHour;
    };
    const Case cases[] = {
        {"UTC0", 1, 0, 0},
        {"JST-9", 0, 9, 0},
        {"EST5", 1, 5, 0},
        {"IST-5:30", 0, 5, 1},
        {"NST3:30", 1, 3, 1},
        // Daylight saving is left out whatever the date.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0, 1, 0},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 0, 10, 0},
    };
    const char* saved = std::getenv("TZ");
    // Copied at once, since setenv may invalidate the string; after that the pointer only tells
    // whether TZ was set.
    const std::string savedTz = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ::setenv("TZ", c.tz, 1);
        // The zone has to be read anew on each call; a value kept from the first case would fail
        // the others.
        const TimeZoneInfo zone = readTimeZone();
        EXPECT_EQ(zone.flag.toU8(), 0);
        EXPECT_EQ(zone.sign.toU8(), c.sign);
        EXPECT_EQ(zone.hours.value, c.hours);
        EXPECT_EQ(zone.halfHour.toU8(), c.halfHour);
    }
    // Puts the variable back for later tests in the same process, and removes it if it was not
    // set, because an empty TZ is not the same as none.
    if (saved)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    const std::array<uint8_t, 7> now = currentTimeBcd();
    // Each byte holds two decimal digits, so neither half may exceed 9.
    for (uint8_t byte : now) EXPECT_TRUE((byte >> 4) <= 9 && (byte & 0x0F) <= 9) << "BCD digits";
    EXPECT_EQ(now[0], 0x20) << "this century";
}
}  // namespace
