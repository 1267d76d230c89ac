// The multi-picture index in the APP2 "MPF" segment of a multi-picture
// file's first picture: a TIFF header and IFD whose MP entries (tag 0xB002,
// 16 bytes each) give every picture's size and offset, counted from the
// header. Only the index tells where the later pictures lie.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class CardRange;

namespace Jpeg {

// Where an APP2 "MPF" segment's index lies in the range.
struct MpfSegment {
    uint64_t header = 0;  // the TIFF header after "MPF\0"
    uint64_t end = 0;     // one past the segment
};

// A picture after the first, as range positions.
struct MpPicture {
    uint64_t start = 0;
    uint64_t size = 0;
};

// The pictures after the first in file order; nothing when the index does
// not lie whole in its segment, or its entries are damaged (the first
// entry's offset not 0, a later one's 0, a size of 0).
std::optional<std::vector<MpPicture>> readMpIndex(CardRange& range, const MpfSegment& segment);

}  // namespace Jpeg
