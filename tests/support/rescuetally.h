// What a rescue made of a card's recordings, told by content: every saved
// file is cut into 192-byte packets, and each packet is looked up among the
// packets of the recordings the card held (a packet that more than one
// recording holds, such as a program table or a null packet at the same
// stamp, tells nothing about which).
//
// A saved file that holds packets of no recording is none of the tally's
// business. Of the others:
//  - mixed: it holds packets that only one recording holds, of two or more;
//  - whole: it is one recording byte for byte (null packets up to a whole
//    6144-byte unit may follow);
//  - piece: it is one contiguous stretch of one recording's bytes, shorter
//    than the recording;
//  - gapped: anything else (a hole, zeros, other bytes, a seam of two
//    unrelated half-packets).
// A file is flagged when the rescue said it is incomplete. Per recording:
// exact when some file is it whole; saved apart when flagged pieces cover all
// its bytes; otherwise incomplete (some pieces) or lost (nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct SavedFile {
    std::string path;  // for messages
    std::vector<uint8_t> bytes;
    bool flagged = false;       // the rescue said it is incomplete
    bool listedAsClip = false;  // a clip of the rebuilt AVCHD folder
};

struct TallyRecording {
    std::string name;
    const std::vector<uint8_t>* bytes = nullptr;
    double ticksPerPicture = 0;  // 90 kHz
    int pictures = 0;
    int gopLength = 0;
};

struct RescueTally {
    size_t recordings = 0;
    // Per recording, one of:
    size_t exact = 0;
    size_t savedApart = 0;  // flagged pieces, all its bytes
    size_t incomplete = 0;  // clean pieces that leave bytes out
    size_t lost = 0;
    // Per saved file:
    size_t mixed = 0;
    size_t gapCalledWhole = 0;  // gapped, not flagged
    size_t gapFlagged = 0;      // gapped, flagged
    size_t cutCalledWhole = 0;  // a piece, not flagged
    size_t extraCopies = 0;     // whole copies past the first of a recording
    // The rebuilt folder, read with libbluray:
    bool folderOpens = true;         // false when there are clips but libbluray does not open it
    size_t clipsNotWhole = 0;        // clips whose stream is no recording whole
    size_t clipsTwice = 0;           // clips of a recording played before
    size_t clipsWrongLength = 0;     // clips whose length is off by more than a GOP
    std::vector<std::string> notes;  // one line per fault, naming the file
    // Per recording, in order: the byte ranges [from, to) that saved files
    // hold cleanly, whole copies and flagged pieces.
    std::vector<std::vector<std::pair<size_t, size_t>>> keptPieces;

    RescueTally& operator+=(const RescueTally& other);
    // Whether the rescue met the goal: every recording exact or saved apart,
    // and no fault.
    bool clean() const;
    // "recordings 6: exact 5, saved apart and flagged 0, incomplete 1, lost 0; files: mixed 0, ..."
    std::string summary() const;
};

// Tallies `saved` against the recordings.
RescueTally tallyRescue(const std::vector<TallyRecording>& recordings, const std::vector<SavedFile>& saved);

// The streams `lksp rescue CARD OUTDIR` left in `outdir` (every .MTS and
// .M2TS file its manifest lists, the rebuilt folder's clips among them),
// flagged from its record lines (`recordLines`, its standard output): a line
// flags its output file when its "zeroFilledSectors" is not 0 or it says
// "incomplete":true. A stream in the rebuilt folder's STREAM folder is a clip
// the rescue calls whole, so it is never flagged.
std::vector<SavedFile> readRescueOutput(const std::filesystem::path& outdir, const std::string& recordLines);

// Adds to `tally` what libbluray plays from outdir/PRIVATE/AVCHD: each clip
// must be a recording whole, once, as long as its source within one GOP.
void tallyRebuiltFolder(const std::filesystem::path& outdir, const std::vector<TallyRecording>& recordings,
                        RescueTally& tally);
