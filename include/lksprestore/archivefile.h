// Names of the archive files in which the engines park found data during a
// rescue. An archive holds the data of found files back to back, with no
// header, no index and no gap; each record names its archive and offset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ArchiveFile {
inline constexpr const char* kAvchdPattern = "AVCHD%04d.BIN";
inline constexpr const char* kFatPattern = "FAT%04d.BIN";
inline constexpr const char* kSignaturePattern = "FILE%04d.BIN";
// Card data kept in the work folder for a later step (see KeptCardData): the
// files the FAT archive copy will take; the stream data the AVCHD carver and
// the data after header hits the signature engine's carving will read.
inline constexpr const char* kFatKeptName = "FATHELD.BIN";
inline constexpr const char* kStreamKeptName = "CARDHELD.BIN";
// Every engine writes one archive, number 1.
inline constexpr int kNumber = 1;
// No archive may hold a record of this size or more.
inline constexpr uint64_t kRecordLimit = 1ull << 32;

// The bare name of an archive from its pattern and number.
inline std::string name(const char* pattern, int number = kNumber)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, pattern, number);
    return buffer;
}
}  // namespace ArchiveFile
