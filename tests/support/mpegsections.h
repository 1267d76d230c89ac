// MPEG-2 transport stream sections the test streams are shaped with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, initial value all ones,
// no reflection, no final inversion.
uint32_t sectionCrc(const uint8_t* data, size_t length);

// The SIT section (table 0x7F, with its CRC) a camcorder sends behind its PMT:
// a partial transport stream descriptor with the peak rate `bitsPerSecond`
// (in units of 400 bit/s, at most 0x3FFFFF; smoothing rate and buffer
// undefined) and one service entry for program 1 without descriptors.
std::vector<uint8_t> selectionInformationSection(uint64_t bitsPerSecond);
