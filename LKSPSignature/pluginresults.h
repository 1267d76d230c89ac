// Checks of what a plug-in hands back. A plug-in's answer is not trusted
// further than the card and the FAT snapshot reach: a cluster outside the
// table or a file running past the last sector would make the carving read
// where nothing of the file can be.
#pragma once

#include <cstdint>
#include <string>

#include "lksprestore/archivefileinfo.h"
#include "lksprestore/filerescueplugininterface.h"

class FATTableInfo;

// "." followed by the plug-in's extension, read no further than its field
// even when the plug-in left it unterminated.
std::string extensionName(const char (&extension)[4]);

// True when every cluster of a non-empty list lies in the FAT snapshot's
// table and on the medium, whose last sector is `lastLBA`.
bool clustersReadable(const ClusterList& clusters, const FATTableInfo& table, uint64_t lastLBA);

// Cuts a find without file system to the medium: a start past the last
// sector `lastLBA` (or a first byte past its end) rejects the find; a size
// or end past it is cut back to it. False when the find is rejected.
bool clampToMedium(LK_FILE_FORMAT_INFO& find, uint64_t lastLBA, uint32_t bytesPerSector);

// The bytes a cluster chain holds for a file that starts `skipBytes` into
// its first cluster: `fileSize` cut to what `clusterCount` clusters of
// `clusterBytes` hold, so that no record claims more than its chain.
uint64_t clampToChain(uint64_t fileSize, uint64_t clusterCount, uint64_t skipBytes, uint64_t clusterBytes);
