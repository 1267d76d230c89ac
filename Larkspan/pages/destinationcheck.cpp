/*
 * Turns the typed Save Path and Save Folder into one resolved destination and decides whether
 * rescued files may go there. The checks run from text to storage to disk, and the first refusal
 * returns the verdict as filled so far. Checks that touch nothing come first, so a destination on
 * unsuitable storage is turned down before a folder is created.
 */
#include "destinationcheck.h"

#include <system_error>

#include "destinationfolders.h"
#include "pagestrings.h"

namespace fs = std::filesystem;

namespace {
// "." and ".." would let the typed text climb out of the folder it names;
// they are refused rather than resolved.
bool hasDotParts(const std::string& text)
{
    for (const fs::path& part : fs::path(text))
        if (part == "." || part == "..") return true;
    return false;
}

// The destination with every existing level resolved (symbolic links
// included), so that the checks see where the files would really go.
fs::path resolved(const fs::path& path)
{
    std::error_code error;
    // Levels that do not exist yet are kept as names behind the resolved part. If resolving fails,
    // the path is only tidied as text and its links stay unfollowed.
    fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
    return error ? fs::absolute(path, error).lexically_normal() : result;
}
}  // namespace

std::string WithoutTrailingSeparators(std::string text)
{
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

DestinationChecker::DestinationChecker(const StorageFacts& facts, ConfirmCreate confirmCreate)
    : facts_(facts), confirmCreate_(std::move(confirmCreate))
{
}

DestinationVerdict DestinationChecker::check(const DestinationRequest& request) const
{
    // The trimmed texts are stored before the first check, so even an early refusal carries them.
    DestinationVerdict verdict;
    verdict.savePath = WithoutTrailingSeparators(request.savePathText);
    verdict.saveFolder = WithoutTrailingSeparators(request.saveFolderText);
    const auto refuse = [&](int id) {
        verdict.messageId = id;
        return verdict;
    };
    if (verdict.savePath.empty()) return refuse(PageText::NoSavePath);
    if (verdict.saveFolder.empty()) return refuse(PageText::NoSaveFolder);
    if (hasDotParts(verdict.savePath)) return refuse(PageText::CannotCreateFolder);
    if (hasDotParts(verdict.saveFolder)) return refuse(PageText::CannotSaveInFolder);

    const fs::path savePath = resolved(verdict.savePath);
    // A leading "/" in Save Folder would replace Save Path when joined: "/mnt/a" with "/b" has to
    // give "/mnt/a/b", not "/b".
    verdict.destination = resolved(savePath / fs::path(verdict.saveFolder).relative_path());
    switch (judgeDestination(facts_, verdict.destination, request.rescuedDrive)) {
    case DestinationStorage::OnRescuedDrive: return refuse(PageText::SameDrive);
    case DestinationStorage::RemoteOrOptical: return refuse(PageText::RemoteOrOptical);
    case DestinationStorage::Usable: break;
    }

    if (!PathExists(savePath)) {
        if (!confirmCreate_(verdict.savePath)) {
            verdict.declined = true;
            return verdict;
        }
        if (!CreateDirectoryTree(savePath)) return refuse(PageText::CannotCreateFolder);
    }
    const auto free = StorageFacts::freeBytes(savePath);
    // An unknown amount of free space counts as too little; exactly the needed amount passes.
    if (!free || *free < request.bytesNeeded) return refuse(PageText::NotEnoughSpace);
    if (NextFolderNumber(verdict.destination) >= kNoFreeFolderNumber) return refuse(PageText::CannotSaveInFolder);

    // The typed text is held to the limit as typed, then the resolved
    // destination to the qualified limit.
    const std::string typed = verdict.savePath + "/" + verdict.saveFolder;
    // Text over the limit skips the write test, so no destination folder is made for it.
    const WriteTestResult result =
        typed.size() > kMaxDestinationText
            ? WriteTestResult::PathTooLong
            : CheckDestinationWritable(verdict.destination.string(), request.avchdWanted, verdict.qualified);
    if (result == WriteTestResult::PathTooLong) {
        // Set here because the skipped write test has not filled it.
        verdict.qualified = verdict.destination.string();
        return refuse(PageText::DestinationTooLong);
    }
    if (result == WriteTestResult::CannotWrite) return refuse(PageText::CannotSaveInFolder);
    return verdict;
}
