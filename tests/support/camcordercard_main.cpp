// lksp-camcordercard: a camcorder card of random layout (camcordercard.h),
// for trying the AVCHD rescue on it by hand.
//   lksp-camcordercard --seed N --out DIR [--describe]
// writes DIR/card.img (sparse) and DIR/truth/ (each recording as it lies on
// the card and truth.txt, see writeGroundTruth); --describe only prints the
// layout of the seed. Encodes are kept in $LKSP_ENCODE_CACHE when it is set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "camcordercard.h"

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
    std::fprintf(stderr, "usage: lksp-camcordercard --seed N (--out DIR | --describe)\n");
    return 64;
}
}  // namespace

int main(int argc, char** argv)
{
    uint64_t seed = 0;
    bool haveSeed = false, describeOnly = false;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc && parseNumber(argv[i + 1], seed)) {
            haveSeed = true;
            ++i;
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--describe") {
            describeOnly = true;
        } else {
            return usage();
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
