// What a file-format plug-in and the restore see of the analysed card's
// cluster table: the cluster geometry and the number of table entries. The
// FAT rescue's snapshot of the table is one; the plug-in contract names only
// this, so that neither a plug-in nor the restore needs the FAT analysis.
#pragma once

#include <cstdint>

#include "lkspcommon/lkspexport.h"

class LKSP_RESTORE_EXPORT ClusterTable {
public:
    virtual ~ClusterTable();

    virtual uint32_t getSectorPerCluster() const = 0;
    // First sector of a cluster, by the cluster geometry's one rule (code 87
    // below cluster 2).
    virtual uint64_t convertClusterToLBA(uint32_t cluster) const = 0;
    // Entries of the table: clusters 0 up to this number - 1.
    virtual uint32_t getFATNumberOfIndex() const = 0;
};
