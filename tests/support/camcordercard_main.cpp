// lksp-camcordercard: a camcorder card of random layout (camcordercard.h),
// or the seam cases (seamcases.h), for trying the AVCHD rescue on them by
// hand.
//   lksp-camcordercard --seed N --out DIR [--describe]
//   lksp-camcordercard --seam-cases --out DIR
// The first writes DIR/card.img (sparse) and DIR/truth/ (each recording as
// it lies on the card and truth.txt, see writeGroundTruth); --describe only
// prints the layout of the seed. The second writes per case DIR/NAME.img and
// DIR/NAME/recordingN.MTS (NAME the case's name, blanks as '-', no commas).
// Encodes are kept in $LKSP_ENCODE_CACHE when it is set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "camcordercard.h"
#include "seamcases.h"

namespace {
bool parseNumber(const char* text, uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

int usage()
{
    std::fprintf(stderr,
                 "usage: lksp-camcordercard --seed N (--out DIR | --describe)\n"
                 "       lksp-camcordercard --seam-cases --out DIR\n");
    return 64;
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

int writeSeamCases(const std::filesystem::path& out)
{
    for (const SeamCase& seamCase : seamCases()) {
        std::string name;
        for (const char c : seamCase.name)
            if (c != ',') name += c == ' ' ? '-' : c;
        std::filesystem::create_directories(out / name);
        writeSeamImage(seamCase, (out / (name + ".img")).string());
        for (size_t r = 0; r < seamCase.recordings.size(); ++r)
            writeBytes(out / name / ("recording" + std::to_string(r) + ".MTS"), seamCase.recordings[r]);
        std::printf("%s: %zu recordings in %zu pieces\n", name.c_str(), seamCase.recordings.size(),
                    seamCase.pieces.size());
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    uint64_t seed = 0;
    bool haveSeed = false, describeOnly = false, seam = false;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc && parseNumber(argv[i + 1], seed)) {
            haveSeed = true;
            ++i;
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--seam-cases") {
            seam = true;
        } else if (arg == "--describe") {
            describeOnly = true;
        } else {
            return usage();
        }
    }
    if (seam) {
        if (out.empty() || haveSeed) return usage();
        try {
            return writeSeamCases(out);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "lksp-camcordercard: %s\n", error.what());
            return 1;
        }
    }
    if (!haveSeed || (out.empty() && !describeOnly)) return usage();
    const CamcorderCardLayout layout = drawCardLayout(seed);
    std::printf("%s\n", layout.describe().c_str());
    if (describeOnly) return 0;
    try {
        std::filesystem::create_directories(out);
        const CamcorderCard card = buildCamcorderCard(layout, (std::filesystem::path(out) / "card.img").string());
        writeGroundTruth(card, (std::filesystem::path(out) / "truth").string());
        std::printf(
            "%zu recordings in %zu pieces, %zu of at most 4 clusters\n", card.recordings.size(),
            [&] {
                size_t pieces = 0;
                for (const CardRecording& recording : card.recordings) pieces += recording.pieces();
                return pieces;
            }(),
            card.piecesUpTo(4));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lksp-camcordercard: %s\n", error.what());
        return 1;
    }
    return 0;
}
