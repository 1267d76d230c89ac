#include "analyzerfactory.h"

#include "exfatrescue.h"
#include "stdfatrescue.h"

std::shared_ptr<FATRescueInterface> makeAnalyzer(FileSystemKind kind, const BootRecords& records)
{
    if (kind == FileSystemKind::ExFat) return std::make_shared<ExFATRescue>(records.mbr, records.bsr);
    return std::make_shared<StdFATRescue>(records.mbr, records.pbr);
}
