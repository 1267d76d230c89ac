// How a plug-in's verdict on a FAT find changes the find's grade.
//
// A plug-in that recognises the data in a find's clusters either confirms
// the find (it sees a file of the same size there) or sees another file in
// them. A confirmed find rises in place; otherwise a new record with the
// plug-in's view joins the list and, for most grades, replaces the find.
#pragma once

#include <cstdint>

#include "lksprestore/archivefileinfo.h"

struct FindGrade {
    uint32_t foundState = FOUND_CONFIRMED;
    // The plug-in's "." + extension name replaces the find's name always
    // (true) or only when the find has none (false).
    bool extensionNameAlways = false;
    // The find itself is hidden (a replacement only).
    bool hidesFind = true;
};

// Finds that are not shown to the plug-ins: live files, and exFAT finds the
// allocation bitmap alone vouches for.
constexpr bool isCheckedByPlugins(uint32_t foundState)
{
    return foundState != FOUND_FAT_LIVE && foundState != FOUND_EXFAT_FAT_BITMAP &&
           foundState != FOUND_EXFAT_BITMAP_CLUSTER;
}

// FAT finds whose clusters the analysis took as consecutive from the first.
constexpr bool isTakenAsConsecutive(uint32_t foundState)
{
    return foundState == FOUND_FAT_CONTIGUOUS || foundState == FOUND_FAT_SCANNED;
}

// The grade of a find whose size the plug-in confirms.
constexpr FindGrade confirmedGrade(uint32_t foundState)
{
    switch (foundState) {
    case FOUND_FAT_LOST_CHAIN: return {FOUND_CONFIRMED, true, false};
    case FOUND_EXFAT_BITMAP_NO_FAT: return {FOUND_EXFAT_CONFIRMED, false, false};
    case FOUND_EXFAT_FAT: return {FOUND_EXFAT_CONFIRMED + 1, false, false};
    case FOUND_EXFAT_NO_FAT: return {FOUND_EXFAT_CONFIRMED + 2, false, false};
    case FOUND_EXFAT_LOST_CHAIN: return {FOUND_EXFAT_CONFIRMED + 3, true, false};
    case FOUND_EXFAT_LOST_CHAIN_NO_BITMAP: return {FOUND_EXFAT_CONFIRMED + 4, true, false};
    default: return {FOUND_CONFIRMED, false, false};
    }
}

// The grade of the new record when the plug-in sees a file of another size
// in a find's clusters. Outside operator mode a plain FAT find stays and the
// new record is only a signature find beside it.
constexpr FindGrade replacementGrade(uint32_t foundState, bool operatorMode)
{
    switch (foundState) {
    case FOUND_FAT_LOST_CHAIN:
    case FOUND_EXFAT_BITMAP_NO_FAT:
    case FOUND_EXFAT_FAT:
    case FOUND_EXFAT_NO_FAT:
    case FOUND_EXFAT_LOST_CHAIN:
    case FOUND_EXFAT_LOST_CHAIN_NO_BITMAP: {
        FindGrade grade = confirmedGrade(foundState);
        grade.hidesFind = true;
        return grade;
    }
    default:
        if (operatorMode) return {FOUND_CONFIRMED, false, true};
        return {FOUND_BY_SIGNATURE, true, false};
    }
}
