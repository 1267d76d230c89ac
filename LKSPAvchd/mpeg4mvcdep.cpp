/*
 * Walks the NAL units of a dependent MVC view to collect the kind of each picture and a value from
 * nested SEI user data. handleViewNal ends the NAL being gathered whenever a slice extension
 * arrives, and completeNal then reads the finished bytes. An SEI goes through dispatchNestedSei,
 * which strips the nesting wrapper before handing on the inner messages. sliceSeen_ links the
 * steps: beginPicture clears it, and once a slice header has been read no further slice of that
 * picture is gathered.
 */
#include "lkspavchd/mpeg4mvcdep.h"

#include <algorithm>
#include <cstring>

#include "rbspbitreader.h"

namespace {
constexpr uint64_t kMvcScalableNesting = 37;
constexpr int64_t kMaxViewIndex = 1023;  // view counts are 10-bit
constexpr size_t kOffsetMetadataSize = 30;
constexpr size_t kOffsetCountByte = 26;

// A sum-of-bytes value of an SEI message header (each 0xFF adds 255).
bool readSeiValue(std::span<const uint8_t> rbsp, size_t& at, uint64_t& value)
{
    // Bytes FF 05 give 255 + 5 = 260. Running out of data before a byte other than FF fails, so a
    // cut header is not taken for a value.
    value = 0;
    while (at < rbsp.size() && rbsp[at] == 0xFF) {
        value += 255;
        ++at;
    }
    if (at >= rbsp.size()) return false;
    value += rbsp[at++];
    return true;
}

bool skipViewIds(RbspBitReader& reader)
{
    // The coded number is one less than the count, so 0 still means one 10-bit id to skip. The
    // upper bound keeps damaged data from driving a long loop.
    const int64_t lastIndex = reader.readUe();
    if (lastIndex < 0 || lastIndex > kMaxViewIndex) return false;
    for (int64_t i = 0; i <= lastIndex; ++i)
        if (reader.readBits(10) < 0) return false;
    return true;
}
}  // namespace

bool Mpeg4MvcDep::parseNestingHeader(RbspBitReader& reader)
{
    bool operationPoint = false;
    if (!reader.readFlag(operationPoint)) return false;
    if (!operationPoint) {
        bool allViewComponents = false;
        if (!reader.readFlag(allViewComponents)) return false;
        if (!allViewComponents && !skipViewIds(reader)) return false;
    } else {
        if (!skipViewIds(reader) || reader.readBits(3) < 0) return false;  // view ids, temporal id
    }
    // The nested messages start on a byte boundary, so the caller can take bytePosition() as their
    // offset.
    reader.alignToByte();
    return true;
}

void Mpeg4MvcDep::dispatchNestedSei(std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip)
{
    size_t at = 0;
    uint64_t type = 0;
    uint64_t size = 0;
    if (!readSeiValue(rbsp, at, type) || type != kMvcScalableNesting || !readSeiValue(rbsp, at, size)) return;
    // The declared size is cut to the bytes present. The span keeps the start of rbsp, so offsets
    // counted from there stay valid in it.
    const std::span<const uint8_t> message =
        rbsp.first(at + static_cast<size_t>(std::min<uint64_t>(size, rbsp.size() - at)));
    RbspBitReader reader(message, at);
    if (!parseNestingHeader(reader)) return;
    dispatchSei(message, reader.bytePosition(), clip);
}

void Mpeg4MvcDep::handleUserData(std::span<const uint8_t> payload, ST_CLIP_INFORMATION_FILE& clip)
{
    // The length check comes first because the tag at 16 and the byte at 26 are read without
    // further tests. The first match wins and later ones are ignored.
    if (userDataDone_ || payload.size() < kOffsetMetadataSize || std::memcmp(payload.data() + 16, "OFMD", 4) != 0)
        return;
    clip.ofmdValue = payload[kOffsetCountByte] & 0x3F;
    userDataDone_ = true;
}

bool Mpeg4MvcDep::completeNal(uint8_t type, std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip)
{
    if (type == NalType::kSei) {
        dispatchNestedSei(rbsp, clip);
        return true;
    }
    if (type == NalType::kSliceExtension) {
        // nal_unit_header_mvc_extension: svc_extension_flag 0, then the
        // anchor_pic_flag in bit 2 of the third byte.
        if (rbsp.size() >= 3 && rbsp[0] < 0x80) {
            pictureKind_ = (rbsp[2] & 0x04) ? kPictureAnchor : kPictureOther;
            sliceSeen_ = true;
        }
        // A header that is too short or has the top bit set also counts as handled, but leaves
        // sliceSeen_ false, so the next slice can still supply the picture kind.
        return true;
    }
    return Mpeg4Avc::completeNal(type, rbsp, clip);
}

bool Mpeg4MvcDep::handleViewNal(uint8_t type, ptrdiff_t codeBegin, size_t typeIndex, ST_CLIP_INFORMATION_FILE& clip)
{
    if (type != NalType::kSliceExtension) return true;
    const uint8_t gathered = gathering(NalType::kSei) ? NalType::kSei : NalType::kSliceExtension;
    if (!finishNal(gathered, codeBegin, clip)) return false;
    // Tested after finishNal, because finishing a slice can set the flag.
    if (!sliceSeen_) startGathering(NalType::kSliceExtension, typeIndex);
    return true;
}

void Mpeg4MvcDep::closePicture(ST_CLIP_INFORMATION_FILE& clip)
{
    if (gathering(NalType::kSliceExtension)) completeGathering(clip);
}

void Mpeg4MvcDep::beginPicture(uint8_t) { sliceSeen_ = false; }

EpMap& Mpeg4MvcDep::entryPointMap(ST_CLIP_INFORMATION_FILE& clip)
{
    if (clip.dependentEpMaps.empty()) {
        clip.dependentEpMaps.emplace_back();
        // The pid is set only when the map is created; later calls return the same first entry.
        clip.dependentEpMaps.back().pid.value = kPid;
    }
    return clip.dependentEpMaps.front();
}
