/*
 * Builds the PRIVATE/AVCHD/BDMV tree under a destination from a list of stream files. create()
 * wraps run(), which resets the results and then calls the stages in order: analyse the files,
 * sort them and drop the losing frame-rate family, make the folders, write the database files, and
 * move the streams in last. The stages share clips_ and the NTSC and PAL counts, so
 * sortAndSelect() relies on analyseFiles() having filled them. The cancel flag is polled between
 * stages and inside loops; run() then stops early without throwing.
 */
#include "lkspavchd/databasecreate.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <set>
#include <utility>

#include "databasefile.h"
#include "databasefolder.h"
#include "lkspcommon/lkexception.h"
#include "localclock.h"
#include "stmovieobjectfile.h"

using namespace databasecreate_error;

namespace {
constexpr size_t kMaxClips = 4000;

// Tells whether a path names a file not seen before. The same file named
// twice (also by another spelling) would be analysed twice and then moved
// twice, the second move failing after the folder files are written.
class FirstOccurrence {
public:
    // Remembers what it is asked about, so a second call for the same file gives false.
    bool operator()(const std::string& path)
    {
        struct stat status {};
        // A path that cannot be examined is compared by its text alone.
        if (::stat(path.c_str(), &status) != 0) return paths_.insert(path).second;
        // The device belongs in the key because inode numbers are unique only within one file
        // system.
        return files_.insert({status.st_dev, status.st_ino}).second;
    }

private:
    std::set<std::string> paths_;
    std::set<std::pair<dev_t, ino_t>> files_;
};
}  // namespace

DatabaseCreate::DatabaseCreate() : DatabaseCreate(std::make_shared<DatabaseElement>()) {}

// The analyser must not be null: setCancel() and analyseFiles() use it unchecked.
DatabaseCreate::DatabaseCreate(std::shared_ptr<DatabaseElement> analyser)
    : analyser_(std::move(analyser)), timeZone_(readTimeZone())
{
}

DatabaseCreate::~DatabaseCreate() = default;

void DatabaseCreate::setCancel(int cancel)
{
    // run() does not clear this flag, so a cancelled object does nothing more until it is set back
    // to 0. The analyser gets it too, so that it can stop in the middle of a file.
    cancel_ = cancel;
    analyser_->setCancel(cancel);
}

void DatabaseCreate::getProgress(uint32_t& analysePercent, uint32_t& analysedCount, uint32_t& outputPercent) const
{
    analysePercent = analysePercent_;
    analysedCount = analysedCount_;
    outputPercent = outputPercent_;
}

void DatabaseCreate::create(const std::vector<std::string>& paths, const std::string& destination)
{
    try {
        run(paths, destination);
    } catch (const LkIOException&) {
        throw;
    } catch (const std::bad_alloc&) {
        // This handler must precede the std::exception one, which would also catch bad_alloc and
        // report it as unexpected.
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineOutOfMemory);
    } catch (const std::exception&) {
        throw LkIOException(LkError::UnexpectedException, kSource, kLineUnexpected);
    }
}

void DatabaseCreate::run(const std::vector<std::string>& paths, const std::string& destination)
{
    if (cancel_) return;
    clips_.clear();
    ntscCount_ = 0;
    palCount_ = 0;
    playListCount_ = 0;
    analysePercent_ = 0;
    analysedCount_ = 0;
    outputPercent_ = 0;

    if (!analyseFiles(paths)) return;
    // An empty path list never enters the analysis loop, so the final value is set here.
    analysePercent_ = 100;
    if (cancel_ || clips_.empty()) return;

    const FRAME_RATE_FAMILY family = sortAndSelect();
    if (cancel_) return;
    makeDatabaseFolder(destination, "PRIVATE/AVCHD/BDMV/", bdmvFolder_);
    makeDatabaseFolder(destination, "PRIVATE/AVCHD/BDMV/CLIPINF/", clipInfoFolder_);
    makeDatabaseFolder(destination, "PRIVATE/AVCHD/BDMV/PLAYLIST/", playListFolder_);
    makeDatabaseFolder(destination, "PRIVATE/AVCHD/BDMV/STREAM/", streamFolder_);

    playListCount_ = writeClipsAndPlayLists();
    if (cancel_) return;
    // Clips that the playlist limit left without a number stay where they
    // were saved.
    std::erase_if(clips_, [](const ST_CLIP_INFORMATION_FILE& clip) { return clip.targetName.empty(); });
    // The argument is two more than the playlist count: 3 playlists give 5.
    writeDatabaseFile(bdmvFolder_, "MOVIEOBJ.BDM", movieObjectFileImage(static_cast<uint16_t>(playListCount_ + 2)));
    if (cancel_) return;
    writeIndex(playListCount_, family);
    if (cancel_) return;

    for (const ST_CLIP_INFORMATION_FILE& clip : clips_) {
        if (cancel_) break;
        moveStreamFile(clip.sourcePath, streamFolder_, clip.targetName);
    }
    outputPercent_ = 100;
}

bool DatabaseCreate::analyseFiles(const std::vector<std::string>& paths)
{
    FirstOccurrence firstOccurrence;
    for (const std::string& path : paths) {
        if (cancel_) return false;
        ST_CLIP_INFORMATION_FILE clip;
        // The order matters: a repeat is dropped before the costly analysis, and only an analysed
        // clip can be tried for writing. A file that fails any test is skipped without an error
        // but still counts as progress.
        if (firstOccurrence(path) && analyser_->analyze(path, clip) && isWritable(clip)) {
            const FRAME_RATE_FAMILY family = frameRateFamily(clip.getVideoRateCode());
            if (family == FAMILY_NTSC) ++ntscCount_;
            if (family == FAMILY_PAL) ++palCount_;
            clips_.push_back(std::move(clip));
        }
        ++analysedCount_;
        // Multiplied in 64 bits before dividing, so it cannot overflow: the third of 7 files gives
        // 300 / 7 = 42.
        analysePercent_ = static_cast<uint32_t>(uint64_t{analysedCount_.load()} * 100 / paths.size());
    }
    return true;
}

void DatabaseCreate::prepareForWriting(ST_CLIP_INFORMATION_FILE& clip) const
{
    const bool progressive1080 = clip.isProgressive1080();
    clip.applicationType.set(progressive1080 ? 10 : 1);
    clip.formatIdentifier.assign(progressive1080 ? "HDPR" : "HDMV");
    clip.extension.extensionId.value = progressive1080 ? 0x0110 : 0x0100;
    if (!clip.mvcStreams.empty()) alignMvcEntryPoints(clip);
}

// Builds both file images in memory and discards them, so a clip that cannot be encoded is left
// out during analysis instead of stopping the run once writing has begun. Exceptions other than
// LkIOException go on to create().
bool DatabaseCreate::isWritable(const ST_CLIP_INFORMATION_FILE& clip) const
{
    // prepareForWriting() changes the clip, so the trial works on a copy and the caller's clip
    // stays unprepared.
    ST_CLIP_INFORMATION_FILE trial = clip;
    try {
        prepareForWriting(trial);
        clipInformationFileImage(trial);
        ST_MOVIE_PLAY_LIST_FILE playList;
        addPlayItem(0, trial, playList);
        playList.playListMaker.timeZone = timeZone_;
        if (!playList.ssTables.empty()) playList.ssMakers.push_back(playList.playListMaker);
        moviePlayListFileImage(playList);
    } catch (const LkIOException&) {
        return false;
    }
    return true;
}

FRAME_RATE_FAMILY DatabaseCreate::sortAndSelect()
{
    // Newest first. Clips of equal dates (streams without a recording date
    // all have zeros) keep the order they were saved in once numbered from
    // the oldest: a stable sort oldest first, then turned round.
    std::stable_sort(clips_.begin(), clips_.end(),
                     [](const ST_CLIP_INFORMATION_FILE& a, const ST_CLIP_INFORMATION_FILE& b) {
                         return a.recordingDate < b.recordingDate;
                     });
    // With A and B of equal date saved before a newer C, the sort gives A, B, C and this gives C,
    // B, A.
    std::reverse(clips_.begin(), clips_.end());

    FRAME_RATE_FAMILY family = FAMILY_NONE;
    if (ntscCount_ == 0) {
        family = palCount_ > 0 ? FAMILY_PAL : FAMILY_NONE;
    } else if (palCount_ == 0) {
        family = FAMILY_NTSC;
    } else {
        if (ntscCount_ != palCount_) {
            family = ntscCount_ > palCount_ ? FAMILY_NTSC : FAMILY_PAL;
        } else {
            // A tie: the family of the newest clip that has one.
            for (const ST_CLIP_INFORMATION_FILE& clip : clips_) {
                // The value returned here is not used, as run() checks the flag before going on.
                if (cancel_) return FAMILY_NONE;
                family = frameRateFamily(clip.getVideoRateCode());
                if (family != FAMILY_NONE) break;
            }
        }
        // Clips of no family stay whichever family is chosen.
        const FRAME_RATE_FAMILY other = family == FAMILY_NTSC ? FAMILY_PAL : FAMILY_NTSC;
        // Both counts are above zero here, so family is NTSC or PAL and the other one is well
        // defined.
        std::erase_if(clips_, [other](const ST_CLIP_INFORMATION_FILE& clip) {
            return frameRateFamily(clip.getVideoRateCode()) == other;
        });
    }
    // Cutting after the sort and the family choice drops the oldest: of 4100 clips left, the
    // newest 4000 stay.
    if (clips_.size() > kMaxClips) clips_.resize(kMaxClips);
    return family;
}
