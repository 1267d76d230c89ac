// The one place that makes a file-system analyser by kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/fatrescueinterface.h"
#include "lkspcommon/lkspexport.h"

enum class FileSystemKind { Fat, ExFat };

// The records a boot-record analysis filled in; the analyser it chooses keeps
// them for its lifetime.
struct BootRecords {
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
};

// The analysers to run for what BootRecordAnalysis::analyze found, in order;
// each after the first runs only when the one before gives level 0. With no
// file system recognised the FAT analyser has its try first, then the exFAT
// analyser searches for a volume. Any other value raises code 50.
LKSP_FAT_EXPORT std::vector<FileSystemKind> analyzersToRun(uint32_t found);

// Codes that mean "no file system this rescue can use" rather than a failure:
// unsupported partition type, wrong sector size or FAT type, a failed read.
LKSP_FAT_EXPORT bool meansNothingUsable(uint32_t code);

using AnalyzerFactory = std::function<std::shared_ptr<FATRescueInterface>(
    const std::shared_ptr<LkSectorStream>& card, FileSystemKind kind, const BootRecords& records)>;

// A FAT12/16/32 analyser over the master boot record and the FAT boot sector,
// or an exFAT analyser over the master boot record and the exFAT boot sector,
// reading `card`.
LKSP_FAT_EXPORT std::shared_ptr<FATRescueInterface> makeAnalyzer(const std::shared_ptr<LkSectorStream>& card,
                                                                 FileSystemKind kind, const BootRecords& records);
