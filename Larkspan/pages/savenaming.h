// The names found files are saved under inside the numbered folder: the
// row's name when it can be used, else (and for duplicates) an eight-digit
// counter; MPO pictures go to folders MPO/100, MPO/101, ... as DSC0nnnn.MPO,
// 3901 to a folder.
#pragma once

#include <filesystem>
#include <string>

class SaveNamer {
public:
    // `folder` is the numbered folder the files go to; `shownLength` the
    // length of its path as the user knows it (`folder` may name it through
    // its open descriptor), which the names' length is held to.
    SaveNamer(std::filesystem::path folder, bool avchdWanted, size_t shownLength);
    SaveNamer(std::filesystem::path folder, bool avchdWanted);

    // The path for the next file, whose row reads `rowName`. Names already
    // taken in the folder are never reused. Creates the MPO folder an MPO
    // picture goes to (handed to the user with the numbered folder).
    std::filesystem::path nextPath(const std::string& rowName);

    // MPO pictures named so far.
    int mpoCount() const { return mpoCount_; }

private:
    std::string counterName(const std::string& extension);

    std::filesystem::path folder_;
    size_t shownLength_;
    bool avchdWanted_;
    int counter_ = 1;
    int mpoCount_ = 0;
    std::filesystem::path mpoFolder_;
};
