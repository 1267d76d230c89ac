// Camcorder cards of random layout, drawn from a seed: FAT32 cards (mkfs.fat
// and mtools, clusters of 4 or 32 KiB, the volume at sector 0 or in an MBR
// partition at sector 8192) on which photos were taken, some deleted, and
// four to six recordings of one camcorder format (layoutrecording.h: the
// same settings and the same starting stamps, other pictures) written into
// the holes, so that many of their pieces are one to a few clusters long and
// lie inside one I-picture and the recordings lie between each other's
// pieces. Then the STREAM folder is deleted, or the card formatted again.
// One recording of some cards has its arrival clock wrap in its middle or
// exactly at one of its seams on the card.
//
// The same seed gives the same layout and the same image on any machine: the
// draws use std::mt19937_64's sequence with plain arithmetic on it, mtools
// allocates deterministically and every encode runs on one thread.
//
// How the holes are made: mtools gives a file the first free clusters once
// the FAT32 next-free hint is cleared (testcard.h), so each recording is
// preceded by deleting photos picked at random until their clusters make up
// about as much as the recording needs, and fills their holes in card order
// (and runs on behind the last used cluster when they are too few).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "layoutrecording.h"
#include "rescuetally.h"
#include "testcard.h"

struct CamcorderCardLayout {
    enum class Holes { Random, Equal };
    enum class Ending { FolderDeleted, Reformatted };
    enum class Wrap { None, Middle, AtSeam };

    uint64_t seed = 1;
    uint32_t clusterKiB = 4;   // 4 or 32
    bool partitioned = false;  // MBR partition of type 0x0C at sector 8192
    Holes holes = Holes::Random;
    Ending ending = Ending::FolderDeleted;
    LayoutClipSpec clip;  // every recording's settings; its `picture` is the first recording's
    int recordings = 4;
    Wrap wrap = Wrap::None;
    int wrapRecording = 0;

    // One line naming every choice, for messages.
    std::string describe() const;
};

// The layout of seed `seed`.
CamcorderCardLayout drawCardLayout(uint64_t seed);

struct CardRecording {
    std::string path;  // on the card, under the (deleted) STREAM folder
    LayoutClipSpec clip;
    std::vector<uint8_t> bytes;  // as on the card (with a wrapped clock where the layout says)
    std::string sha256;
    std::vector<uint32_t> clusters;  // in file order
    size_t wrapPacket = 0;           // the packet whose stamp follows the wrap; 0 when none

    size_t pieces() const { return clusterRuns(clusters).size(); }
};

struct CamcorderCard {
    std::string image;
    CamcorderCardLayout layout;
    CardGeometry geometry;
    std::vector<CardRecording> recordings;

    // Pieces of the recordings that are at most `clusters` clusters long.
    size_t piecesUpTo(uint32_t clusters) const;
};

// Builds the card of `layout` in `image` (replaced when it exists). Throws
// std::runtime_error when a tool fails or a recording is not intact on the
// finished card.
CamcorderCard buildCamcorderCard(const CamcorderCardLayout& layout, const std::string& image);

// Writes what a card holds into `folder` (made when missing): each recording
// as NAME.MTS, and truth.txt, one line per recording: "SHA256 SIZE PIECES
// WRAPPACKET NAME.MTS CLIP", after a first line with the layout.
void writeGroundTruth(const CamcorderCard& card, const std::string& folder);

// The recordings of `card` as the tally of rescuetally.h takes them.
std::vector<TallyRecording> tallyRecordingsOf(const CamcorderCard& card);

struct CardRescue {
    int status = -1;          // lksp's exit status
    std::string recordLines;  // its standard output
    std::string errors;       // its standard error
    double seconds = 0;       // wall time of the whole run
    RescueTally tally;
};

// Runs `lksp rescue CARD OUTDIR` (outdir must not exist yet; temporary files
// under `work`) and tallies what it saved and the rebuilt folder.
CardRescue rescueAndTally(const CamcorderCard& card, const std::string& lksp, const std::filesystem::path& work);
