// The checks of the destination on page 6, in the order the user meets them.
// Each refusal names the string the user is shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "lkspcommon/storagefacts.h"

// `text` without trailing '/' (a lone "/" stays).
std::string WithoutTrailingSeparators(std::string text);

struct DestinationRequest {
    std::string savePathText;    // Save Path as shown in its field
    std::string saveFolderText;  // Save Folder as typed
    std::string rescuedDrive;    // the drive being rescued (device or image path)
    bool avchdWanted = true;
    uint64_t bytesNeeded = 0;  // total size of the ticked files
};

struct DestinationVerdict {
    int messageId = 0;                  // string to show; 0 when nothing is to be shown
    bool declined = false;              // the user chose not to create Save Path
    std::string savePath;               // the field texts without trailing separators,
    std::string saveFolder;             // kept as settings even when a check fails
    std::filesystem::path destination;  // resolved Save Path / Save Folder
    std::string qualified;              // the qualified destination named by string 10237

    bool passed() const { return messageId == 0 && !declined; }
};

class DestinationChecker {
public:
    // Asks whether the missing Save Path is to be created; true for yes.
    using ConfirmCreate = std::function<bool(const std::string& savePath)>;

    DestinationChecker(const StorageFacts& facts, ConfirmCreate confirmCreate);

    // Runs the checks; the first that fails ends them. Save Path may be
    // created (after the user agreed); the write test leaves the destination
    // folder behind, nothing inside it.
    DestinationVerdict check(const DestinationRequest& request) const;

private:
    const StorageFacts& facts_;
    ConfirmCreate confirmCreate_;
};
