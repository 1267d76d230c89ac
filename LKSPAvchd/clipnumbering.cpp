// The numbering part of the folder rebuild: clips numbered from the oldest
// (a stream saved under a clip number keeps it), their clip information
// files, the playlists of like clips, the index.
#include <sys/stat.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "lkspavchd/databasecreate.h"
#include "databasefile.h"
#include "databasefolder.h"
#include "lkspcommon/lkexception.h"
#include "localclock.h"
#include "stindextablefile.h"

namespace {
constexpr uint64_t kMaxPlayListCoarse = 24576;
constexpr uint64_t kMaxPlayListFine = 180000;
constexpr size_t kMaxPlayItems = 900;
constexpr uint16_t kMaxPlayLists = 999;
constexpr uint32_t kPercentBeforeFiles = 90;  // the output share of the clip and playlist files

constexpr uint16_t kPidPrimaryVideo = 0x1011;
constexpr uint16_t kPidDependentVideo = 0x1012;

// Clips share a playlist only when they agree in all three.
struct ClipKey {
    uint8_t widthCode = 0;
    uint8_t rateCode = 0;
    bool is3d = false;
    friend bool operator==(const ClipKey&, const ClipKey&) = default;
};

ClipKey keyOf(const ST_CLIP_INFORMATION_FILE& clip)
{
    return {clip.extension.widthCode.value, clip.getVideoRateCode(), !clip.mvcStreams.empty()};
}

// Entry points that a clip adds to its playlist.
struct EntryCounts {
    uint64_t coarse = 0;
    uint64_t fine = 0;
};

EntryCounts countsOf(const ST_CLIP_INFORMATION_FILE& clip)
{
    EntryCounts counts{clip.epMap.coarse.size(), clip.epMap.fine.size()};
    if (!clip.mvcStreams.empty() && !clip.dependentEpMaps.empty()) {
        counts.coarse += clip.dependentEpMaps.front().coarse.size();
        counts.fine += clip.dependentEpMaps.front().fine.size();
    }
    return counts;
}

bool exceedsPlayList(const EntryCounts& running)
{
    return running.coarse > kMaxPlayListCoarse || running.fine > kMaxPlayListFine;
}

std::string numberedName(unsigned number, const char* extension)
{
    char name[16];
    std::snprintf(name, sizeof name, "%05u.%s", number, extension);
    return name;
}

// The clip number a stream file is saved under ("00042.MTS" is clip 42),
// none for any other name.
std::optional<uint16_t> savedClipNumber(const std::string& path)
{
    const std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
    constexpr size_t kDigits = 5;
    if (name.size() != kDigits + 4 || strcasecmp(std::string(name.substr(kDigits)).c_str(), ".MTS") != 0)
        return std::nullopt;
    unsigned number = 0;
    for (char c : name.substr(0, kDigits)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > std::numeric_limits<uint16_t>::max()) return std::nullopt;
    return static_cast<uint16_t>(number);
}

// The numbers of `clips` (newest first). A stream saved under a clip number
// keeps it, so that the clip carries the name it was listed and saved with;
// when two claim one number the older keeps it. The others take the lowest
// numbers left, oldest first.
std::vector<uint16_t> clipNumbers(const std::vector<ST_CLIP_INFORMATION_FILE>& clips)
{
    std::vector<std::optional<uint16_t>> kept(clips.size());
    std::set<uint16_t> taken;
    for (size_t i = clips.size(); i-- > 0;) {
        const std::optional<uint16_t> number = savedClipNumber(clips[i].sourcePath);
        if (number && taken.insert(*number).second) kept[i] = number;
    }
    std::vector<uint16_t> numbers(clips.size());
    uint16_t next = 0;
    for (size_t i = clips.size(); i-- > 0;) {
        if (!kept[i]) {
            while (taken.contains(next)) ++next;
            kept[i] = next;
            taken.insert(next);
        }
        numbers[i] = *kept[i];
    }
    return numbers;
}

StnEntry stnEntryOf(const StreamEntry& stream)
{
    StnEntry entry;
    entry.pid = stream.pid;
    entry.attributes.codingType = stream.codingInfo.codingType;
    return entry;
}
}  // namespace

size_t DatabaseCreate::admitClips()
{
    // Newest first: how many of the newest clips fit into the playlists.
    EntryCounts running;
    size_t items = 0;
    uint16_t playLists = 0;
    size_t admitted = 0;
    ClipKey previous;
    for (size_t i = 0; i < clips_.size(); ++i) {
        if (cancel_) return 0;
        const EntryCounts counts = countsOf(clips_[i]);
        running.coarse += counts.coarse;
        running.fine += counts.fine;
        const ClipKey key = keyOf(clips_[i]);
        if (i > 0 && (key != previous || exceedsPlayList(running))) {
            ++playLists;
            items = 0;
            running = counts;
            if (playLists == kMaxPlayLists) break;
        }
        previous = key;
        ++admitted;
        if (++items == kMaxPlayItems) {
            ++playLists;
            items = 0;
            running = counts;
            if (playLists == kMaxPlayLists) break;
        }
    }
    return admitted;
}

uint16_t DatabaseCreate::writeClipsAndPlayLists()
{
    if (cancel_) return 0;
    const size_t admitted = admitClips();
    if (cancel_) return 0;
    clips_.resize(admitted);
    const std::vector<uint16_t> numbers = clipNumbers(clips_);
    // A STREAM folder that already holds one of the numbers belongs to an
    // earlier rebuild: its clip information and playlists must not be
    // overwritten before the move of that stream would fail.
    for (uint16_t number : numbers) {
        struct stat status {};
        if (::lstat((streamFolder_ + numberedName(number, "MTS")).c_str(), &status) == 0)
            throw LkIOException(LkError::FileExists, databasefolder_error::kSource, databasefolder_error::kLineMove);
    }

    // Oldest first: clip information files and playlists.
    uint16_t clipNumber = 0;  // clips written
    uint16_t playListNumber = 0;
    EntryCounts running;
    auto playList = std::make_shared<ST_MOVIE_PLAY_LIST_FILE>();
    ClipKey previous;
    // Writes the current playlist and starts the next; false when that was
    // the last playlist there may be.
    auto nextPlayList = [&](const EntryCounts& counts) {
        writePlayList(*playList, playListNumber);
        playList = std::make_shared<ST_MOVIE_PLAY_LIST_FILE>();
        ++playListNumber;
        running = counts;
        if (playListNumber < kMaxPlayLists) return true;
        outputPercent_ = kPercentBeforeFiles;
        return false;
    };
    for (size_t i = clips_.size(); i-- > 0;) {
        if (cancel_) return 0;
        ST_CLIP_INFORMATION_FILE& clip = clips_[i];
        const EntryCounts counts = countsOf(clip);
        running.coarse += counts.coarse;
        running.fine += counts.fine;
        const ClipKey key = keyOf(clip);
        if (i + 1 < clips_.size() && (key != previous || exceedsPlayList(running)) && !playList->playItems.empty() &&
            !nextPlayList(counts))
            return playListNumber;
        previous = key;

        prepareForWriting(clip);
        writeDatabaseFile(clipInfoFolder_, numberedName(numbers[i], "CPI"), clipInformationFileImage(clip));
        clip.targetName = numberedName(numbers[i], "MTS");
        addPlayItem(numbers[i], clip, *playList);
        ++clipNumber;
        if (playList->playItems.size() == kMaxPlayItems && !nextPlayList(counts)) return playListNumber;
        outputPercent_ = static_cast<uint32_t>(clipNumber * kPercentBeforeFiles / admitted);
    }
    if (!playList->playItems.empty()) writePlayList(*playList, playListNumber++);
    return playListNumber;
}

void DatabaseCreate::addPlayItem(uint16_t clipNumber, const ST_CLIP_INFORMATION_FILE& clip,
                                 ST_MOVIE_PLAY_LIST_FILE& playList) const
{
    PlayItem item;
    item.clipNumber = clipNumber;
    item.inTime = clip.presentationStartTime;
    item.outTime = clip.presentationEndTime;
    for (const StreamEntry& stream : clip.streams) {
        if (cancel_) return;
        StnEntry entry = stnEntryOf(stream);
        const uint16_t pid = stream.pid.value;
        if (pid == kPidPrimaryVideo) {
            entry.attributes.videoFormat = stream.codingInfo.videoFormat;
            entry.attributes.frameRate = stream.codingInfo.frameRate;
            item.videoStreams.push_back(entry);
            ++item.videoCount.value;
        } else if (pid >= 0x1100 && pid <= 0x1103) {
            entry.attributes.audioPresentation = stream.codingInfo.audioPresentation;
            entry.attributes.samplingFrequency = stream.codingInfo.samplingFrequency;
            item.audioStreams.push_back(entry);
            ++item.audioCount.value;
        } else if (pid == 0x1200 || pid == 0x1201) {
            item.pgStreams.push_back(entry);
            ++item.pgCount.value;
        } else if (pid == 0x1400 || pid == 0x1401) {
            item.igStreams.push_back(entry);
            ++item.igCount.value;
        }
    }
    playList.playItems.push_back(item);

    PlayListMark mark;
    mark.playItemIndex.value = static_cast<uint16_t>(playList.playItems.size() - 1);
    mark.markTime = item.inTime;
    playList.marks.push_back(mark);

    MakerInfo maker;
    maker.timeZone = timeZone_;
    maker.recordingTime.assign(clip.recordingDate);
    playList.itemMakers.push_back(maker);
    playList.extensionId.value = clip.isProgressive1080() ? 0x0110 : 0x0100;

    if (clip.mvcStreams.empty()) return;
    if (playList.ssTables.empty()) playList.ssTables.emplace_back();
    const uint8_t offsets = static_cast<uint8_t>(clip.ofmdValue & 0xFF);
    SsStreamEntry dependent;
    dependent.pid.value = kPidDependentVideo;
    dependent.videoFormat = clip.mvcStreams.front().videoFormat;
    dependent.frameRate = clip.mvcStreams.front().frameRate;
    dependent.offsetCount = uimsbf<uint8_t>(6, offsets);
    SsStnTable table;
    table.ssStreams.push_back(dependent);
    for (const StnEntry& graphics : item.pgStreams)
        table.pgOffsets.emplace_back(8, offsets != 0 ? static_cast<uint8_t>(graphics.pid.value & 1) : uint8_t{0xFF});
    playList.ssTables.front().push_back(table);
}

void DatabaseCreate::writePlayList(ST_MOVIE_PLAY_LIST_FILE& playList, uint16_t number) const
{
    // The playlist carries the time it was written, its items their clips'
    // recording dates.
    playList.playListMaker.timeZone = timeZone_;
    playList.playListMaker.recordingTime.assign(currentTimeBcd());
    if (!playList.ssTables.empty()) playList.ssMakers.push_back(playList.playListMaker);
    writeDatabaseFile(playListFolder_, numberedName(number, "MPL"), moviePlayListFileImage(playList));
}

bool DatabaseCreate::collectEntryPointKeys(const EpMap& map, std::vector<int64_t>& keys) const
{
    keys.clear();
    keys.reserve(map.fine.size());
    size_t coarse = 0;
    for (size_t fine = 0; fine < map.fine.size(); ++fine) {
        if (cancel_) return false;
        // The coarse entry that fine entry belongs to: the last one whose
        // first fine entry is at or before it.
        while (coarse + 1 < map.coarse.size() && map.coarse[coarse + 1].refToFine.value <= fine) ++coarse;
        const uint32_t ptsCoarse = map.coarse.empty() ? 0 : map.coarse[coarse].ptsCoarse.value;
        const uint32_t key = (map.fine[fine].ptsFine.value | (ptsCoarse << 10)) << 9;
        keys.push_back(static_cast<int32_t>(key));
    }
    return true;
}

void DatabaseCreate::alignMvcEntryPoints(ST_CLIP_INFORMATION_FILE& clip) const
{
    if (clip.dependentEpMaps.empty()) return;
    std::vector<int64_t> primary;
    std::vector<int64_t> dependent;
    // Keys cut short by a cancel would look like missing entry points.
    if (!collectEntryPointKeys(clip.epMap, primary) || !collectEntryPointKeys(clip.dependentEpMaps.front(), dependent))
        return;
    auto search = dependent.begin();
    for (size_t i = 0; i < primary.size(); ++i) {
        if (cancel_) return;
        const auto found = std::find(search, dependent.end(), primary[i]);
        if (found != dependent.end()) {
            search = found;
            continue;
        }
        EpMap& map = clip.epMap;
        map.fine.resize(i);
        const auto firstCut = std::find_if(map.coarse.begin(), map.coarse.end(),
                                           [i](const EpCoarseEntry& entry) { return entry.refToFine.value >= i; });
        map.coarse.erase(firstCut, map.coarse.end());
        return;
    }
}

void DatabaseCreate::writeIndex(uint16_t playListCount, FRAME_RATE_FAMILY family) const
{
    ST_INDEX_TABLE_FILE index;
    index.topMenuObject.value = static_cast<uint16_t>(playListCount + 1);
    index.titleCount.value = playListCount;
    index.playListCount.value = playListCount;
    IndexMakerInfo& maker = index.makerInfo;
    maker.endFlag.set(1);
    maker.familyNtsc.set(family == FAMILY_NTSC ? 1 : 0);
    maker.familyPal.set(family == FAMILY_PAL ? 1 : 0);
    maker.timeZone = timeZone_;
    maker.recordingTime.assign(currentTimeBcd());
    const bool any3d = std::any_of(clips_.begin(), clips_.end(),
                                   [](const ST_CLIP_INFORMATION_FILE& clip) { return !clip.mvcStreams.empty(); });
    if (any3d) {
        // The oldest clip opens playlist 00000.
        maker.firstPlayList3d.set(clips_.back().mvcStreams.empty() ? 0 : 1);
        maker.contains3d.set(1);
        maker.format3d.set(4);
        if (family == FAMILY_PAL) maker.rate3d.set(3);
        if (family == FAMILY_NTSC) maker.rate3d.set(4);
    }
    writeDatabaseFile(bdmvFolder_, "INDEX.BDM", indexTableFileImage(index));
}
