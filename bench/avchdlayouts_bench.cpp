// The AVCHD rescue over camcorder cards of random layout (camcordercard.h):
// per seed a card is made, `lksp rescue` runs over it, and what it saved is
// told against the recordings the card held (rescuetally.h). Prints a line
// per seed and the totals: recordings exact, saved apart and flagged,
// incomplete, lost; saved files mixed, with a gap called whole, with a gap
// flagged, cut and called whole; clips of the rebuilt folder that are no
// recording whole, played twice or of the wrong length; the same by kind of
// card (cluster size, holes, ending, PCR PID, format and rate, clock wrap);
// and the time.
//
//   build/bench/avchdlayouts_bench [--seeds N] [--first S] [--jobs J]
//                                  [--work DIR] [--lksp PATH] [--keep] [--notes]
//
// N seeds (100 unless given) from S (1), J cards at a time (2). The cards
// are made in WORK (a new temporary folder unless given) and removed after
// their rescue unless --keep. Encodes are kept in $LKSP_ENCODE_CACHE, else
// in WORK/encode-cache, so a second run over the same WORK encodes nothing.
// --notes prints what is wrong with each card's rescue, one line a fault.
// The exit status is 0 when every card came through clean, 1 otherwise.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camcordercard.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t seeds = 100;
    uint64_t first = 1;
    unsigned jobs = 2;
    fs::path work;
    std::string lksp = (fs::path(LKSP_BIN_DIR) / "lksp").string();
    bool keep = false;
    bool notes = false;
};

bool parseNumber(const char* text, uint64_t& value)
{
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && text[0] != '-';
}

// The kinds a card's tally counts towards in the breakdown.
std::vector<std::string> kindsOf(const CamcorderCardLayout& layout)
{
    const char* wraps[] = {"no wrap", "wrap mid-recording", "wrap at a seam"};
    return {std::to_string(layout.clusterKiB) + " KiB clusters",
            layout.holes == CamcorderCardLayout::Holes::Equal ? "equal holes" : "random holes",
            layout.ending == CamcorderCardLayout::Ending::Reformatted ? "reformatted" : "folder deleted",
            layout.clip.pcrOwnPid ? "PCR on 0x1001" : "PCR on video",
            layout.clip.name().substr(0, layout.clip.name().find("-g")),
            wraps[static_cast<int>(layout.wrap)]};
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        uint64_t number = 0;
        if (arg == "--seeds" && hasValue && parseNumber(argv[i + 1], options.seeds)) {
            ++i;
        } else if (arg == "--first" && hasValue && parseNumber(argv[i + 1], options.first)) {
            ++i;
        } else if (arg == "--jobs" && hasValue && parseNumber(argv[i + 1], number) && number > 0) {
            options.jobs = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--work" && hasValue) {
            options.work = argv[++i];
        } else if (arg == "--lksp" && hasValue) {
            options.lksp = argv[++i];
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--notes") {
            options.notes = true;
        } else {
            return false;
        }
    }
    return true;
}
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: avchdlayouts_bench [--seeds N] [--first S] [--jobs J] [--work DIR] [--lksp PATH] "
                     "[--keep] [--notes]\n");
        return 64;
    }
    bool temporaryWork = false;
    if (options.work.empty()) {
        std::string pattern = (fs::temp_directory_path() / "avchd-layouts-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return 2;
        options.work = pattern;
        temporaryWork = true;
    }
    fs::create_directories(options.work);
    const std::string cache = (options.work / "encode-cache").string();
    ::setenv("LKSP_ENCODE_CACHE", cache.c_str(), 0);

    std::vector<CamcorderCardLayout> layouts;
    for (uint64_t seed = options.first; seed < options.first + options.seeds; ++seed)
        layouts.push_back(drawCardLayout(seed));
    // Every recording encoded before the cards are made in parallel.
    const Clock::time_point encodeStart = Clock::now();
    try {
        for (const CamcorderCardLayout& layout : layouts)
            for (int n = 0; n < layout.recordings; ++n) {
                LayoutClipSpec clip = layout.clip;
                clip.picture += n;
                layoutRecording(clip);
            }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "avchdlayouts_bench: %s\n", error.what());
        return 2;
    }
    const double encodeSeconds = std::chrono::duration<double>(Clock::now() - encodeStart).count();

    std::mutex lock;
    RescueTally total;
    std::map<std::string, RescueTally> byKind;
    size_t cleanCards = 0, failedCards = 0;
    double cardSeconds = 0, rescueSeconds = 0;
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        for (size_t i = next++; i < layouts.size(); i = next++) {
            const CamcorderCardLayout& layout = layouts[i];
            const fs::path folder = options.work / ("seed-" + std::to_string(layout.seed));
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            fs::create_directories(folder);
            try {
                const Clock::time_point start = Clock::now();
                const CamcorderCard card = buildCamcorderCard(layout, (folder / "card.img").string());
                const double made = std::chrono::duration<double>(Clock::now() - start).count();
                const CardRescue rescue = rescueAndTally(card, options.lksp, folder);
                const std::lock_guard<std::mutex> guard(lock);
                total += rescue.tally;
                for (const std::string& kind : kindsOf(layout)) byKind[kind] += rescue.tally;
                cardSeconds += made;
                rescueSeconds += rescue.seconds;
                cleanCards += rescue.tally.clean() ? 1 : 0;
                std::printf("%s\n  %s; lksp %d in %.1f s%s\n", layout.describe().c_str(),
                            rescue.tally.summary().c_str(), rescue.status, rescue.seconds,
                            rescue.tally.clean() ? "" : "  FAULTS");
                if (options.notes)
                    for (const std::string& note : rescue.tally.notes) std::printf("    %s\n", note.c_str());
                std::fflush(stdout);
            } catch (const std::exception& error) {
                const std::lock_guard<std::mutex> guard(lock);
                ++failedCards;
                std::printf("%s\n  not run: %s\n", layout.describe().c_str(), error.what());
            }
            if (!options.keep) fs::remove_all(folder, ignored);
        }
    };
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < options.jobs; ++j) threads.emplace_back(worker);
    for (std::thread& thread : threads) thread.join();

    std::printf("\nby kind of card:\n");
    for (const auto& [kind, tally] : byKind)
        std::printf(
            "  %-22s %3zu recordings: exact %zu, apart %zu, incomplete %zu, lost %zu; mixed %zu, gap called "
            "whole %zu, cut called whole %zu\n",
            kind.c_str(), tally.recordings, tally.exact, tally.savedApart, tally.incomplete, tally.lost, tally.mixed,
            tally.gapCalledWhole, tally.cutCalledWhole);
    std::printf("\n%zu cards (%zu clean, %zu not run): %s\n", layouts.size(), cleanCards, failedCards,
                total.summary().c_str());
    std::printf("time: encode %.1f s, cards %.1f s, rescue %.1f s (summed over the jobs), all %.1f s\n", encodeSeconds,
                cardSeconds, rescueSeconds,
                encodeSeconds + std::chrono::duration<double>(Clock::now() - start).count());
    if (temporaryWork && !options.keep) {
        std::error_code ignored;
        fs::remove_all(options.work, ignored);
    }
    return cleanCards == layouts.size() ? 0 : 1;
}
