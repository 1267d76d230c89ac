// Clusters that the FAT analysis reads anyway, kept for the archive copy.
//
// The analysis' search for lost directories reads nearly every cluster of
// the card, the files of the directory tree among them; the archive copy of
// the found files would then read those clusters from the card a second
// time. Before the search the analyser names the clusters it expects the
// copy to want (the files of the directories walked so far, in the order the
// copy takes them, up to the archive limit); as the search reads them, their
// bytes go to a capture file in the work folder, and the copy takes what it
// finds there instead of reading the card. What is not held is read from the
// card as before, so a wrong guess costs only a read.
//
// The file holds found data: it is created anew (mode 0600, O_EXCL,
// O_NOFOLLOW) and overwritten before it is removed, when the capture is
// destroyed. A failed write ends the capturing; what was held stays usable.
// One mutex guards everything: the analysis worker adds, the rescue worker
// takes, the controller asks the size.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "handlemanager.h"

class ClusterCapture {
public:
    // Consecutive clusters [first, first + count).
    struct Run {
        uint32_t first = 0;
        uint32_t count = 0;
    };

    // The capture file's bare name in the work folder.
    static constexpr const char* kFileName = "FATHELD.BIN";

    // `folder`: the work folder; `clusterBytes`: bytes per cluster;
    // `byteLimit`: the most bytes the file may hold.
    ClusterCapture(std::string folder, uint32_t clusterBytes, uint64_t byteLimit);
    ~ClusterCapture();
    ClusterCapture(const ClusterCapture&) = delete;
    ClusterCapture& operator=(const ClusterCapture&) = delete;

    // The clusters worth keeping (any order, overlaps allowed).
    void want(std::vector<Run> runs);
    // `count` consecutive clusters from `first`, as read from the card: the
    // wanted ones among them are kept while the limit allows.
    void offer(uint32_t first, uint32_t count, const uint8_t* data);
    // Copies the held clusters at the front of the `count` clusters from
    // `first` into `buffer` (room for them all) and returns how many they
    // are: `count` when all are held, 0 when `first` is not.
    uint32_t take(uint32_t first, uint32_t count, uint8_t* buffer);
    // Bytes the capture file holds.
    uint64_t heldBytes() const;

private:
    struct Held {
        uint32_t count;
        uint64_t offset;  // in the capture file
    };

    bool openFile();
    void keep(uint32_t first, uint32_t count, const uint8_t* data);
    void wipe();

    const std::string path_;
    const uint32_t clusterBytes_;
    const uint64_t byteLimit_;
    mutable std::mutex mutex_;
    std::vector<Run> wanted_;              // sorted, merged
    std::map<uint32_t, Held> held_;        // by first cluster, no overlaps
    HandleManager file_;
    uint64_t size_ = 0;
    bool failed_ = false;                  // a write failed: nothing more is kept
};
