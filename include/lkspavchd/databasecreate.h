// The AVCHD folder rebuild: turns saved stream files into an AVCHD folder
// ("PRIVATE/AVCHD/BDMV/" under a destination) that players and camcorders
// accept. Every file is analysed into a clip record; the clips of one
// frame-rate family are ordered by recording date and numbered from the
// oldest; one clip information file per clip, one playlist per group of like
// clips, the movie objects and the index are written; then each numbered
// stream file is moved into the STREAM folder under its number.
//
// create runs on a worker; cancel and the progress values may be read and
// written from another thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lkspavchd/databaseelement.h"
#include "lkspcommon/lkspexport.h"
#include "lkspavchd/makerinfo.h"
#include "lkspavchd/stclipinformationfile.h"
#include "lkspavchd/stmovieplaylistfile.h"

namespace databasecreate_error {
inline constexpr const char* kSource = "databasecreate";
inline constexpr uint32_t kLineOutOfMemory = 60;  // memory ran out during the rebuild
inline constexpr uint32_t kLineUnexpected = 61;   // any other failure of the standard library
}  // namespace databasecreate_error

class LKSP_AVCHD_EXPORT DatabaseCreate {
public:
    // With the clip analyser of the system. Reads the computer's time zone;
    // an LkIOException from that leaves the constructor.
    DatabaseCreate();
    // With another analyser (any DatabaseElement).
    explicit DatabaseCreate(std::shared_ptr<DatabaseElement> analyser);
    ~DatabaseCreate();
    DatabaseCreate(const DatabaseCreate&) = delete;
    DatabaseCreate& operator=(const DatabaseCreate&) = delete;

    // The whole rebuild of the stream files `paths` (a file named twice is
    // taken once) under `destination`. Returns at once while a cancel is
    // set. Every failure is an LkIOException (memory: 8); what was written
    // or moved before it stays.
    void create(const std::vector<std::string>& paths, const std::string& destination);

    // 1 = stop; passed on to the analyser. Never cleared by create.
    void setCancel(int cancel);
    int getCancel() const { return cancel_; }
    // Share of the input analysed (0-100), files analysed so far (accepted
    // or not) and progress of the output (0-100).
    void getProgress(uint32_t& analysePercent, uint32_t& analysedCount, uint32_t& outputPercent) const;

    // After create: the clips of the folder, newest first, each with its
    // target name in the STREAM folder; the number of playlists written.
    const std::vector<ST_CLIP_INFORMATION_FILE>& getClips() const { return clips_; }
    uint16_t getPlayListCount() const { return playListCount_; }

    // Cuts the primary EP map of a 3D clip back to the entry points that
    // the dependent view shares (the first one it lacks and all after it go).
    // A cancel before the key lists are complete cuts nothing.
    void alignMvcEntryPoints(ST_CLIP_INFORMATION_FILE& clip) const;
    // The comparison keys of an EP map's fine entries, one per fine entry in
    // order; false when a cancel stopped the collection.
    bool collectEntryPointKeys(const EpMap& map, std::vector<int64_t>& keys) const;

private:
    void run(const std::vector<std::string>& paths, const std::string& destination);
    // Analyses every file and keeps the clips; false when a cancel stopped it.
    bool analyseFiles(const std::vector<std::string>& paths);
    // The values the writers need (application type, format and extension
    // identifiers, the aligned 3D entry points).
    void prepareForWriting(ST_CLIP_INFORMATION_FILE& clip) const;
    // A dry run of the clip information and playlist writers on a copy of
    // the clip: a clip they would refuse must not stop the rebuild half-way.
    bool isWritable(const ST_CLIP_INFORMATION_FILE& clip) const;
    FRAME_RATE_FAMILY sortAndSelect();
    uint16_t writeClipsAndPlayLists();
    size_t admitClips();
    void addPlayItem(uint16_t clipNumber, const ST_CLIP_INFORMATION_FILE& clip,
                     ST_MOVIE_PLAY_LIST_FILE& playList) const;
    void writePlayList(ST_MOVIE_PLAY_LIST_FILE& playList, uint16_t number) const;
    void writeIndex(uint16_t playListCount, FRAME_RATE_FAMILY family) const;

    std::atomic<int> cancel_{0};
    std::shared_ptr<DatabaseElement> analyser_;
    std::vector<ST_CLIP_INFORMATION_FILE> clips_;
    uint32_t ntscCount_ = 0;
    uint32_t palCount_ = 0;
    std::string clipInfoFolder_;
    std::string playListFolder_;
    std::string streamFolder_;
    std::string bdmvFolder_;
    TimeZoneInfo timeZone_;
    uint16_t playListCount_ = 0;
    std::atomic<uint32_t> analysePercent_{0};
    std::atomic<uint32_t> analysedCount_{0};
    std::atomic<uint32_t> outputPercent_{0};
};
