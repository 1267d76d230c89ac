/*
 * Turns the result of a boot-record analysis into the list of file-system kinds to try, and builds
 * the analyser for one kind from the card and its records. It also sorts out which error codes
 * mean that nothing usable was found.
 */
#include "lkspfatrescue/analyzerfactory.h"

#include "lkspfatrescue/exfatrescue.h"
#include "lkspcommon/lkexception.h"
#include "lkspfatrescue/stdfatrescue.h"

namespace {
constexpr const char* kSource = "analyzerfactory";
constexpr uint32_t kLineUnknownBootResult = 20;
}  // namespace

std::vector<FileSystemKind> analyzersToRun(uint32_t found)
{
    switch (found) {
    case BootRecordAnalysis::kFoundFAT: return {FileSystemKind::Fat};
    case BootRecordAnalysis::kFoundExFAT: return {FileSystemKind::ExFat};
    // With no boot record to decide by, both kinds are listed, FAT first.
    case BootRecordAnalysis::kNothingUsable: return {FileSystemKind::Fat, FileSystemKind::ExFat};
    // An unknown result raises an error instead of giving an empty list, which would look like
    // nothing to run.
    default: throw LkIOException(LkError::NotSupported, kSource, kLineUnknownBootResult);
    }
}

bool meansNothingUsable(uint32_t code)
{
    return code == LkError::NotSupported || code == LkError::InvalidData || code == LkError::InvalidFunction;
}

std::shared_ptr<FATRescueInterface> makeAnalyzer(const std::shared_ptr<LkSectorStream>& card, FileSystemKind kind,
                                                 const BootRecords& records)
{
    // Each analyser gets the master boot record and only its own kind of boot sector.
    if (kind == FileSystemKind::ExFat) return std::make_shared<ExFATRescue>(card, records.mbr, records.bsr);
    return std::make_shared<StdFATRescue>(card, records.mbr, records.pbr);
}
