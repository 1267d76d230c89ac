// The dependent view of a 3D clip (PID 0x1012): the walk of Mpeg4Avc with the
// rules of an MVC dependent view. Its pictures begin with a delimiter of NAL
// type 24, a subset sequence parameter set (type 15) after the delimiter
// makes a random access point, the anchor flag of the first slice extension
// (type 20) tells an anchor picture, and its user data ("OFMD", the 3D offset
// metadata) comes nested in an MVC scalable nesting SEI.
#pragma once

#include "lkspavchd/mpeg4avc.h"

class RbspBitReader;

class Mpeg4MvcDep : public Mpeg4Avc {
public:
    static constexpr uint16_t kPid = 0x1012;

    // Skips the header of an MVC scalable nesting message up to its nested
    // message; false when it is cut short or names more views than a stream
    // can have.
    static bool parseNestingHeader(RbspBitReader& reader);

protected:
    void handleUserData(std::span<const uint8_t> payload, ST_CLIP_INFORMATION_FILE& clip) override;
    bool completeNal(uint8_t type, std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip) override;
    bool handleViewNal(uint8_t type, ptrdiff_t codeBegin, size_t typeIndex, ST_CLIP_INFORMATION_FILE& clip) override;
    uint8_t delimiterType() const override { return NalType::kDependentDelimiter; }
    void beginPicture(uint8_t pictureTypeByte) override;
    bool startsRandomAccess(uint8_t type) const override { return type == NalType::kSubsetSps; }
    PictureKind entryPointKind() const override { return kPictureAnchor; }
    bool tracksOpenPictures() const override { return false; }
    bool gathersSei() const override { return !userDataDone_; }
    EpMap& entryPointMap(ST_CLIP_INFORMATION_FILE& clip) override;
    void resetView() override { sliceSeen_ = false; }
    // A picture of a single slice extension has no later start code in its
    // PES that would end the gathering: it is read when the picture ends.
    void closePicture(ST_CLIP_INFORMATION_FILE& clip) override;

private:
    // The scalable nesting message, then the user data nested in it.
    void dispatchNestedSei(std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip);

    // The current picture's first slice extension was examined.
    bool sliceSeen_ = false;
};
