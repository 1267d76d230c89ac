// Small raw card images (no file system: all of the card is free space) that
// each hold one situation where camcorder recordings lie in pieces, for the
// carver's own tests. The recordings are those of layoutrecording.h (1080i
// 29.97 at 17 Mbit/s, GOPs of 15 and a last one of 7, PCR on PID 0x1001),
// cut at 4 KiB cluster boundaries and laid between clusters of noise the way
// a file system scatters them. The pieces and the recordings are known, so a
// test can check that every recording comes back whole, or in pieces that
// say so, and that nothing of two recordings ends up in one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layoutrecording.h"

struct SeamCase {
    struct Piece {
        size_t recording;
        size_t from, length;  // bytes of the recording
        uint64_t offset;      // where the piece lies on the image, a whole cluster
    };

    std::string name;
    uint32_t clusterBytes = 4096;
    std::vector<LayoutClipSpec> clips;
    std::vector<std::vector<uint8_t>> recordings;  // as on the image
    std::vector<Piece> pieces;                     // in image order
    size_t headLost = 0;                           // bytes at the start of recording 0 the image does not hold
    std::vector<uint8_t> image;
};

// One recording in three pieces, the middle one a single cluster wholly
// inside the first I-picture (no PES header, only video packets), lying on
// the image before the other two.
SeamCase oneClusterInsideAnIPicture();

// Three recordings of the same settings and the same starting stamps, cut at
// the same places into pieces of 1 to 24 clusters; the pieces lie round-robin
// (the n-th piece of each recording, then the next), back to back, so that
// every seam meets a piece of another recording that starts with the same
// stamps where the right one would.
SeamCase clipsAlikeRoundRobin();

// One recording whose arrival clock wraps exactly at the first packet of its
// second piece; that piece lies on the image before the first.
SeamCase clockWrapAtSeam();

// One recording whose first 40 % (a whole number of clusters, no multiple of
// 6144 bytes) is gone, overwritten; the rest, which ends with a short last
// GOP, lies between noise, so that the stream's end is followed by another
// file's data and the piece's length is no whole number of aligned units.
SeamCase headLostShortLastGop();

// Every case above.
std::vector<SeamCase> seamCases();

// The packets of `stream` of PID 0x1011 that start a picture
// (payload unit start): their indices. The I-pictures are those whose
// adaptation field sets the random-access flag.
struct PictureStart {
    size_t packet;
    bool intra;
};
std::vector<PictureStart> pictureStarts(const std::vector<uint8_t>& stream);

// Writes `image` to `path`.
void writeSeamImage(const SeamCase& seamCase, const std::string& path);
