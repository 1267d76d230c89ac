// The one place that makes a file-system analyser by kind.
#pragma once

#include <functional>
#include <memory>

#include "bootrecordanalysis.h"
#include "fatrescueinterface.h"
#include "lkspexport.h"

enum class FileSystemKind { Fat, ExFat };

// The records a boot-record analysis filled in; the analyser it chooses keeps
// them for its lifetime.
struct BootRecords {
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
};

using AnalyzerFactory =
    std::function<std::shared_ptr<FATRescueInterface>(FileSystemKind kind, const BootRecords& records)>;

// A FAT12/16/32 analyser over the master boot record and the FAT boot sector,
// or an exFAT analyser over the master boot record and the exFAT boot sector.
LKSP_FAT_EXPORT std::shared_ptr<FATRescueInterface> makeAnalyzer(FileSystemKind kind,
                                                                 const BootRecords& records);
