// Records of the AVCHD folder files as the rebuild fills them, for the
// writer tests, and readers of the big-endian fields of a written image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lkspavchd/stclipinformationfile.h"
#include "stindextablefile.h"
#include "lkspavchd/stmovieplaylistfile.h"

// Takes the bytes from the highest down, so 10 11 gives 0x1011. at() throws on an offset past the
// end instead of reading on. The result has 32 bits, so "bytes" may be at most 4.
inline uint32_t readBe(const std::vector<uint8_t>& image, size_t offset, size_t bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | image.at(offset + i);
    return value;
}
inline uint32_t be32(const std::vector<uint8_t>& image, size_t offset) { return readBe(image, offset, 4); }
inline uint16_t be16(const std::vector<uint8_t>& image, size_t offset)
{
    return static_cast<uint16_t>(readBe(image, offset, 2));
}
// Unlike readBe this does not check the range: offset + length must lie within the image.
inline std::string textAt(const std::vector<uint8_t>& image, size_t offset, size_t length)
{
    return std::string(image.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// The defaults pack into the bytes 0x63 and 0x30 of the layout test. The PID is fixed, so two
// video streams in one clip share it.
inline StreamEntry videoStream(uint8_t format = 6, uint8_t rate = 3, uint8_t aspect = 3)
{
    StreamEntry entry;
    entry.pid.value = 0x1011;
    entry.codingInfo.codingType.set(CodingType::kH264);
    entry.codingInfo.videoFormat.set(format);
    entry.codingInfo.frameRate.set(rate);
    entry.codingInfo.aspectRatio.set(aspect);
    return entry;
}

inline StreamEntry audioStream(uint16_t pid = 0x1100, uint8_t presentation = 3, uint8_t frequency = 1)
{
    StreamEntry entry;
    entry.pid.value = pid;
    entry.codingInfo.codingType.set(CodingType::kAc3);
    entry.codingInfo.audioPresentation.set(presentation);
    entry.codingInfo.samplingFrequency.set(frequency);
    return entry;
}

// Sets no coding fields beyond the type; addItem files such a stream under pgStreams.
inline StreamEntry graphicsStream(uint16_t pid = 0x1200)
{
    StreamEntry entry;
    entry.pid.value = pid;
    entry.codingInfo.codingType.set(CodingType::kPresentationGraphics);
    return entry;
}

// Entry points spread evenly: `fine` entries under `coarse` coarse entries.
inline EpMap entryPoints(size_t coarse, size_t fine, uint16_t pid = 0)
{
    EpMap map;
    map.pid.value = pid;
    for (size_t i = 0; i < coarse; ++i) {
        EpCoarseEntry entry;
        // Multiplies before dividing, so uneven counts still spread over the whole range: 3 coarse
        // over 700 fine entries refer to 0, 233 and 466.
        entry.refToFine.value = static_cast<uint32_t>(i * fine / coarse);
        entry.ptsCoarse.value = static_cast<uint16_t>(i);
        entry.spnCoarse.value = static_cast<uint32_t>(i * 0x20000);
        map.coarse.push_back(entry);
    }
    for (size_t i = 0; i < fine; ++i) {
        EpFineEntry entry;
        // The clip writer refuses an end offset of 0, so each entry needs a value.
        entry.iEndOffset.set(1);
        // Keeps the 11 bits the field has in the image; entry 2048 starts again at 0.
        entry.ptsFine.value = static_cast<uint16_t>(i & 0x7FF);
        entry.spnFine.value = static_cast<uint32_t>(i * 100);
        map.fine.push_back(entry);
    }
    return map;
}

// A 2D clip of 1920x1080 at 25 frames a second with AC-3 stereo.
inline ST_CLIP_INFORMATION_FILE makeClip(size_t coarse = 10, size_t fine = 50)
{
    ST_CLIP_INFORMATION_FILE clip;
    clip.applicationType.set(1);
    clip.tsRecordingRate.value = 2'400'000;
    clip.sourcePacketCount.value = 12345;
    clip.formatIdentifier.assign("HDMV");
    clip.presentationStartTime.value = 30000;
    clip.presentationEndTime.value = 75000;
    // The order matters: tests reach the video as streams[0] and the audio as streams[1].
    clip.streams = {videoStream(), audioStream()};
    // The map's PID stays 0, and the writer then puts in that of the video stream.
    clip.epMap = entryPoints(coarse, fine);
    clip.extension.extensionId.value = 0x0100;
    clip.extension.widthCode.value = 1;
    clip.extension.profileIdc.value = 100;
    clip.extension.levelIdc.value = 40;
    return clip;
}

// A 3D clip: makeClip plus the dependent view and its entry points.
inline ST_CLIP_INFORMATION_FILE make3dClip()
{
    ST_CLIP_INFORMATION_FILE clip = makeClip();
    MvcStream mvc;
    mvc.videoFormat.set(6);
    mvc.frameRate.set(3);
    mvc.aspectRatio.set(3);
    clip.mvcStreams.push_back(mvc);
    // Two coarse and five fine entries, unlike the main map's 10 and 50, so a test can tell the
    // two maps apart. The second coarse entry refers to fine entry 1 * 5 / 2 = 2.
    clip.dependentEpMaps.push_back(entryPoints(2, 5, 0x1012));
    return clip;
}

// Carries over PID, coding type and the video and audio fields, but not the aspect ratio. Both
// kinds are copied for every stream, whatever its type.
inline StnEntry stnEntry(const StreamEntry& stream)
{
    StnEntry entry;
    entry.pid = stream.pid;
    entry.attributes.codingType = stream.codingInfo.codingType;
    entry.attributes.videoFormat = stream.codingInfo.videoFormat;
    entry.attributes.frameRate = stream.codingInfo.frameRate;
    entry.attributes.audioPresentation = stream.codingInfo.audioPresentation;
    entry.attributes.samplingFrequency = stream.codingInfo.samplingFrequency;
    return entry;
}

// Appends one PlayItem (with its mark and maker entry) for `clip` as clip
// number `clipNumber`.
inline void addItem(ST_MOVIE_PLAY_LIST_FILE& playList, uint16_t clipNumber, const ST_CLIP_INFORMATION_FILE& clip)
{
    PlayItem item;
    item.clipNumber = clipNumber;
    item.inTime = clip.presentationStartTime;
    item.outTime = clip.presentationEndTime;
    for (const StreamEntry& stream : clip.streams) {
        // Sorts the streams by coding type; a type that is not H.264, AC-3 or LPCM ends up with
        // the graphics streams.
        const uint8_t type = stream.codingInfo.codingType.toU8();
        if (type == CodingType::kH264)
            item.videoStreams.push_back(stnEntry(stream));
        else if (type == CodingType::kAc3 || type == CodingType::kLpcm)
            item.audioStreams.push_back(stnEntry(stream));
        else
            item.pgStreams.push_back(stnEntry(stream));
    }
    playList.playItems.push_back(item);
    PlayListMark mark;
    // The item is already in the list, so its index is the size less 1: 0 for the first. Taken
    // before the push, it would be one too low and wrap for the first item.
    mark.playItemIndex.value = static_cast<uint16_t>(playList.playItems.size() - 1);
    mark.markTime = item.inTime;
    playList.marks.push_back(mark);
    MakerInfo maker;
    maker.recordingTime.assign(std::vector<uint8_t>(clip.recordingDate.begin(), clip.recordingDate.end()));
    // One maker entry for each item keeps the two lists equally long. 3D tables are not added
    // here; a test that needs them appends its own.
    playList.itemMakers.push_back(maker);
    playList.extensionId.value = 0x0100;
}

// Numbers the objects as the movie object file does: 0 for first playback, 1 to n for the titles,
// n + 1 for the top menu, so three playlists give 4. Just one family is set, because the writer
// refuses both together.
inline ST_INDEX_TABLE_FILE makeIndex(uint16_t playLists)
{
    ST_INDEX_TABLE_FILE index;
    index.topMenuObject.value = static_cast<uint16_t>(playLists + 1);
    index.titleCount.value = playLists;
    index.playListCount.value = playLists;
    index.makerInfo.endFlag.set(1);
    index.makerInfo.familyPal.set(1);
    return index;
}
