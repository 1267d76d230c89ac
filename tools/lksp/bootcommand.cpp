// lksp boot DRIVE: what the boot-record analysis finds on the card, as
// "key: value" lines: the result (0 nothing usable, 1 FAT12/16/32, 2 exFAT),
// partition entry 1 of the master boot record image, and the geometry of the
// boot sector found. Offsets are sectors from the volume start.
#include <cstdio>
#include <memory>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "command.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// Opens the card, runs the boot-record analysis once and prints what it filled in. The result code
// picks the geometry printer: a FAT result reads pbr, an exFAT result reads bsr, and any other
// result ends after the partition lines. All values pass through this printer, widened to unsigned
// long long so that one format serves every field width and flags come out as 0 or 1.
void printValue(const char* key, unsigned long long value) { std::printf("%s: %llu\n", key, value); }

void printFatGeometry(const FatBootSector& boot)
{
    printValue("bytes per sector", boot.bytesPerSector);
    printValue("sectors per cluster", boot.sectorsPerCluster);
    printValue("reserved sectors", boot.reservedSectors);
    printValue("number of fats", boot.numberOfFATs);
    printValue("fat size", boot.fatSize());
    printValue("root entries", boot.rootEntries);
    // FAT12/16 keep the root directory in a fixed area sized by the root entry count; FAT32 has a
    // count of 0 and a root cluster instead. The cluster is therefore printed only when the count
    // is 0, and shown as 0 otherwise.
    printValue("root cluster", boot.rootEntries == 0 ? boot.rootCluster : 0);
    printValue("total sectors", boot.totalSectors());
    printValue("hidden sectors", boot.hiddenSectors);
    printValue("fat offset", boot.fatOffset());
    printValue("cluster heap offset", boot.clusterHeapOffset());
}

void printExFatGeometry(const BSRData& bsr)
{
    const ExFatBootSector boot = bsr.fields();
    printValue("boot sector lba", bsr.bootSectorLBA);
    // exFAT stores both sizes as exponents, 9 meaning 512 bytes, so they come from accessors.
    printValue("bytes per sector", boot.bytesPerSector());
    printValue("sectors per cluster", boot.sectorsPerCluster());
    printValue("number of fats", boot.numberOfFATs);
    printValue("fat size", boot.fatLength);
    printValue("root cluster", boot.firstClusterOfRootDirectory);
    printValue("total sectors", boot.volumeLength);
    printValue("hidden sectors", boot.partitionOffset);
    printValue("fat offset", boot.fatOffset);
    printValue("cluster heap offset", boot.clusterHeapOffset);
    printValue("cluster count", boot.clusterCount);
}

int boot(const std::vector<std::string>& args)
{
    if (args.size() != 1) return 64;
    const std::shared_ptr<LkSectorStream> card = openCard("boot", args[0]);
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
    BootRecordAnalysis analysis(*card);
    // A failure thrown here is not caught, unlike in fatscan: main turns it into the exit status
    // and no lines are printed.
    const uint32_t result = analysis.analyze(mbr, pbr, bsr);

    printValue("result", result);
    printValue("partition type", mbr->getPartitionType());
    printValue("start lba", mbr->getStartLBA());
    printValue("master boot record valid", mbr->valid);
    printValue("found by scan", mbr->foundByScan);
    if (result == BootRecordAnalysis::kFoundFAT) {
        // Either FAT flag is enough. With neither set, the output ends at "boot sector valid: 0".
        const bool valid = pbr->validFAT || pbr->validFAT32;
        printValue("boot sector valid", valid);
        if (valid) printFatGeometry(pbr->fields());
    } else if (result == BootRecordAnalysis::kFoundExFAT) {
        printValue("boot sector valid", bsr->valid);
        if (bsr->valid) printExFatGeometry(*bsr);
    }
    return 0;
}
}  // namespace

const LkspCommand kBootCommand{"boot", "DRIVE", boot};
