// The base of the file-format plug-ins: it turns each record the host hands
// over into the card range the candidate may span (the sectors up to the
// range's end, or the candidate clusters in list order), lets the plug-in
// measure the file there, and writes the find back into the record. A
// plug-in supplies only its header check and its measure.
//
// Every find is stored on the card as it is, so the host restores it by
// sectors or clusters; the restore slots are never asked for and refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cardrange.h"
#include "lksprestore/filerescueplugininterface.h"

// What a measure found at the start of a range.
struct FoundFile {
    uint64_t size = 0;           // bytes, never more than the range holds
    const char* extension = "";  // without dot, at most three characters
};

class FormatPlugin : public FileRescuePluginInterface {
public:
    // 1 when every record now describes a found file. A record that holds
    // no file, a card that fails under a read, or a cancel gives 0.
    int analyzeFileFormat(FileFormatInfoList& finds) final;
    int analyzeFileFormatCluster(FileFormatClusterInfoList& finds) final;
    void cancel() override { setCancelFlag(1); }

    int restoreFileFormat(uint64_t, uint64_t, uint64_t, const char*, uint64_t) override { return 0; }
    int restoreFileFormatCluster(const ClusterTable*, uint64_t, uint64_t, const std::vector<uint32_t>*, const char*,
                                 uint64_t) override
    {
        return 0;
    }

protected:
    // The first bytes of the range, at most one sector of them, for the
    // header checks; empty when the card cannot give them.
    static std::vector<uint8_t> headOf(CardRange& range);

    // The file of the plug-in's formats that starts at byte 0 of `range`:
    // its size (at most range.size()) and extension, or nothing.
    virtual std::optional<FoundFile> measure(CardRange& range) = 0;

private:
    template <class List>
    int describeAll(const List& finds);
    bool describe(LK_FILE_FORMAT_INFO& find);
    bool describe(LK_FILE_FORMAT_CLUSTER_INFO& find);
    std::optional<FoundFile> measureRuns(std::vector<SectorRun> runs, uint32_t sectorSize, uint64_t byteOffset);
};
