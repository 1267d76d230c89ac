// The names found files are saved under inside the numbered folder: the
// row's name when it can be used, else (and for duplicates) an eight-digit
// counter that no row to be saved is named; MPO pictures go to folders
// MPO/100, MPO/101, ... as DSC0nnnn.MPO, 3901 to a folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

class SaveNamer {
public:
    // `folder` is the numbered folder the files go to; `shownLength` the
    // length of its path as the user knows it (`folder` may name it through
    // its open descriptor), which the names' length is held to.
    SaveNamer(std::filesystem::path folder, bool avchdWanted, size_t shownLength);
    SaveNamer(std::filesystem::path folder, bool avchdWanted);

    // Names of rows still to come: a counter name never takes one, so each
    // of those rows is saved under the name it is listed with.
    void reserve(const std::vector<std::string>& rowNames);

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
    std::set<std::string> reserved_;  // upper-cased
    int counter_ = 1;
    int mpoCount_ = 0;
    std::filesystem::path mpoFolder_;
};
