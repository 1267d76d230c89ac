// The video side of the clip analysis: the H.264 stream of the primary video
// (PID 0x1011) cut into NAL units across its transport packets. From it come
// the picture kinds and times, the entry points of the EP map, the values of
// the sequence parameter set and the camcorder's user data (recording date,
// closed captions). Mpeg4MvcDep (mpeg4mvcdep.h) applies the same walk to the
// dependent view of a 3D clip, with the rules of that view.
//
// One object serves one view of one file at a time; reset starts it afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lkspavchd/stclipinformationfile.h"

// A time that is not set (PTS values are 33-bit).
inline constexpr uint64_t kNoVideoTime = UINT64_MAX;

namespace NalType {
inline constexpr uint8_t kSliceNonIdr = 1;
inline constexpr uint8_t kSliceIdr = 5;
inline constexpr uint8_t kSei = 6;
inline constexpr uint8_t kSps = 7;
inline constexpr uint8_t kPps = 8;
inline constexpr uint8_t kDelimiter = 9;
inline constexpr uint8_t kSubsetSps = 15;
inline constexpr uint8_t kSliceExtension = 20;
inline constexpr uint8_t kDependentDelimiter = 24;
}  // namespace NalType

// What a picture is, from its access unit delimiter (0-2: primary_pic_type)
// or, in the dependent view, from its slice extension.
enum PictureKind : int32_t {
    kPictureI = 0,
    kPictureIP = 1,
    kPictureIPB = 2,
    kPictureOther = 3,   // unknown, or a non-anchor picture of the dependent view
    kPictureAnchor = 4,  // an anchor picture of the dependent view
};

// What the sequence parameter set says of the picture beyond its width,
// for a stream whose program map does not describe it (no HDMV
// registration). Zero where the parameter set does not say.
struct SequenceFacts {
    uint32_t height = 0;      // displayed lines of a frame (cropping applied)
    bool interlaced = false;  // frame_mbs_only_flag 0
    uint32_t width = 0;       // luma samples of a line
    uint32_t sarWidth = 0;    // sample aspect ratio, from the VUI
    uint32_t sarHeight = 0;
    uint32_t unitsInTick = 0;  // VUI timing: a frame lasts 2 x unitsInTick / timeScale
    uint32_t timeScale = 0;
};

class Mpeg4Avc {
public:
    // Gathered NAL bytes are kept up to this size: the parameter set, the
    // first user-data message and the slice extension header all lie far
    // before it, and a corrupt stream cannot grow the buffer without end.
    static constexpr size_t kMaxGatheredBytes = 8192;

    Mpeg4Avc() = default;
    virtual ~Mpeg4Avc() = default;

    // Every field to its start value.
    void reset();

    // Walks the NAL units of one 192-byte packet of this view's PID, the
    // `packetNumber`-th of the file (from 0). A PES-starting packet must
    // begin with an access unit delimiter. False fails the file.
    bool processVideoPacket(uint32_t packetNumber, const uint8_t* packet, size_t available, bool unitStart,
                            ST_CLIP_INFORMATION_FILE& clip);
    // The PTS of the picture whose PES starts next.
    void setPictureTime(uint64_t time) { pictureTime_ = time; }
    // Closes the current picture: its entry point, the first and last times.
    // Called at every PES start of the PID and once at the end of the file.
    void endPicture(ST_CLIP_INFORMATION_FILE& clip);

    // Reads a gathered sequence parameter set (its bytes after the NAL
    // header, emulation prevention removed) into the clip's extension
    // values; false when it is cut short or the picture is not 1920, 1440,
    // 1280 or 720 pixels wide.
    bool parseSps(std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip);

    bool closedCaptions() const { return closedCaptions_; }
    const SequenceFacts& sequenceFacts() const { return sequenceFacts_; }
    bool firstIsIdr() const { return firstIsIdr_; }
    uint64_t firstITime() const { return firstITime_; }
    uint64_t firstOpenTime() const { return firstOpenTime_; }
    uint64_t lastTime() const { return lastTime_; }
    // More entry points than a clip information file can hold were found.
    bool entryPointsOverflowed() const { return entryPointsOverflowed_; }

protected:
    // The first SEI message at `offset` of `rbsp`, handed to handleUserData
    // when it is unregistered user data.
    void dispatchSei(std::span<const uint8_t> rbsp, size_t offset, ST_CLIP_INFORMATION_FILE& clip);
    // The payload of an unregistered user-data message (identifier first).
    virtual void handleUserData(std::span<const uint8_t> payload, ST_CLIP_INFORMATION_FILE& clip);
    // A gathered NAL unit of type `type` is complete (emulation prevention
    // removed); false fails the file.
    virtual bool completeNal(uint8_t type, std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip);
    // A NAL unit type that the common walk does not handle; false fails the
    // file.
    virtual bool handleViewNal(uint8_t type, ptrdiff_t codeBegin, size_t typeIndex, ST_CLIP_INFORMATION_FILE& clip);

    // The rules that differ between the two views.
    virtual uint8_t delimiterType() const { return NalType::kDelimiter; }
    // The picture starts; `pictureTypeByte` is the byte after its delimiter.
    virtual void beginPicture(uint8_t pictureTypeByte);
    // Whether the first NAL unit after the delimiter makes the picture a
    // random access point.
    virtual bool startsRandomAccess(uint8_t type) const;
    virtual PictureKind entryPointKind() const { return kPictureI; }
    virtual bool tracksOpenPictures() const { return true; }
    // Whether an SEI NAL unit is gathered (it may carry user data).
    virtual bool gathersSei() const { return true; }
    virtual EpMap& entryPointMap(ST_CLIP_INFORMATION_FILE& clip) { return clip.epMap; }
    virtual void resetView() {}
    // The picture ends: a NAL unit still being gathered may decide its kind.
    virtual void closePicture(ST_CLIP_INFORMATION_FILE&) {}

    // Gathering of one NAL unit: `typeIndex` is the packet offset of its
    // header byte; the bytes after it are gathered.
    void startGathering(uint8_t type, size_t typeIndex);
    // Ends the gathering of `type` at a start code that begins at packet
    // offset `codeBegin` (below the payload start when it began in the
    // bytes carried from the previous packet) and completes the NAL unit.
    bool finishNal(uint8_t type, ptrdiff_t codeBegin, ST_CLIP_INFORMATION_FILE& clip);
    bool gathering(uint8_t type) const { return collecting_ && nalType_ == type; }
    // Completes the NAL unit being gathered with the bytes gathered so far.
    bool completeGathering(ST_CLIP_INFORMATION_FILE& clip);

    bool userDataDone_ = false;
    PictureKind pictureKind_ = kPictureOther;

private:
    bool handleNal(uint8_t type, ptrdiff_t codeBegin, size_t typeIndex, ST_CLIP_INFORMATION_FILE& clip);
    void appendNalBytes(size_t from, size_t to);
    void addEntryPoint(ST_CLIP_INFORMATION_FILE& clip);
    bool excludedBySplitUnits() const { return splitAccessUnits_ && !extraDelimiter_; }
    void resetPicture();

    // The payload bytes at the end of the previous packet of this PID, where
    // a start code may begin.
    uint8_t startCodeCarry_[3] = {};
    size_t carryLength_ = 0;
    bool spsParsed_ = false;
    SequenceFacts sequenceFacts_;
    bool closedCaptions_ = false;

    // The current picture.
    bool randomAccess_ = false;
    bool extraDelimiter_ = false;
    bool afterDelimiter_ = false;
    // The delimiter named no kind (primary_pic_type 7, "any slice type", as
    // many encoders write it): the first slice decides, and a sequence
    // parameter set right after the delimiter makes an I-picture a random
    // access point.
    bool kindFromSlice_ = false;
    bool spsAfterDelimiter_ = false;
    bool idrSeen_ = false;
    uint64_t pictureTime_ = kNoVideoTime;
    uint32_t firstPacket_ = 0;
    uint32_t lastPacket_ = 0;

    // The NAL unit being gathered.
    uint8_t nalType_ = 0;
    bool collecting_ = false;
    bool truncated_ = false;
    std::vector<uint8_t> nalBytes_;
    // Within processVideoPacket: the packet, and the offset from which its
    // bytes still have to be gathered.
    const uint8_t* packet_ = nullptr;
    size_t segmentStart_ = 0;

    // Results for the whole file.
    bool firstIsIdr_ = false;
    bool splitAccessUnits_ = false;
    bool entryPointsOverflowed_ = false;
    uint64_t firstITime_ = kNoVideoTime;
    uint64_t firstOpenTime_ = kNoVideoTime;
    uint64_t lastTime_ = kNoVideoTime;
};
