/*
 * Opens the folder with libbluray, asks for its unfiltered title list and flattens the clips of
 * those titles into one list, in title order and then play order.
 */
#include "blurayclips.h"

#include <libbluray/bluray.h>

#include <memory>

namespace {
// Closing deleters let the early returns below release the library's handles; each title's info is
// freed before the disc handle.
struct BlurayCloser {
    void operator()(BLURAY* bd) const { bd_close(bd); }
};
struct TitleInfoFree {
    void operator()(BLURAY_TITLE_INFO* info) const { bd_free_title_info(info); }
};
}  // namespace

std::optional<std::vector<PlayedClip>> playedClips(const std::filesystem::path& avchd)
{
    const std::unique_ptr<BLURAY, BlurayCloser> bd(bd_open(avchd.c_str(), nullptr));
    if (!bd) return std::nullopt;
    std::vector<PlayedClip> clips;
    const uint32_t titles = bd_get_titles(bd.get(), TITLES_ALL, 0);
    for (uint32_t title = 0; title < titles; ++title) {
        const std::unique_ptr<BLURAY_TITLE_INFO, TitleInfoFree> info(bd_get_title_info(bd.get(), title, 0));
        // One unreadable title voids the whole result, so a caller never compares against a
        // partial list.
        if (!info) return std::nullopt;
        for (uint32_t item = 0; item < info->clip_count; ++item) {
            const BLURAY_CLIP_INFO& clip = info->clips[item];
            PlayedClip played;
            // The id is taken as exactly five characters, without a terminator.
            played.clipId.assign(clip.clip_id, 5);
            played.duration = clip.out_time - clip.in_time;
            for (uint8_t n = 0; n < clip.video_stream_count; ++n) {
                played.videoFormats.push_back(clip.video_streams[n].format);
                played.videoRates.push_back(clip.video_streams[n].rate);
            }
            for (uint8_t n = 0; n < clip.audio_stream_count; ++n)
                played.audioFormats.push_back(clip.audio_streams[n].format);
            clips.push_back(played);
        }
    }
    return clips;
}
