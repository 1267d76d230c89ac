// The developer tool's subcommands: each takes its arguments after the
// subcommand name and returns the process exit code.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct LkspCommand {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

// Subcommands that read the card directly.
extern const LkspCommand kInfoCommand;
extern const LkspCommand kReadCommand;
// The boot-record analysis of a card.
extern const LkspCommand kBootCommand;
// The FAT12/16/32 analysis of a card: level and found files, and the archive.
extern const LkspCommand kFatScanCommand;
// Restores found files of the FAT/exFAT analysis from the card.
extern const LkspCommand kRestoreCommand;
// Carves the camcorder streams of a card and restores them into a folder.
extern const LkspCommand kAvchdCommand;
// Rebuilds an AVCHD folder around saved stream files.
extern const LkspCommand kRebuildAvchdCommand;
// One whole rescue through the controller: list, save, rebuild, manifest.
extern const LkspCommand kRescueCommand;

class LkSectorStream;

// Opens `card` on `drive` for subcommand `command`; a folder, FIFO,
// character device or socket (50) or an empty image (21) is refused before
// it is opened, and a medium whose sector size is not the 512 bytes the
// analyses read (13), each with a line on standard error that says so.
void openCard(LkSectorStream& card, const char* command, const std::string& drive);
// The same on a card of its own.
std::shared_ptr<LkSectorStream> openCard(const char* command, const std::string& drive);

// Parses a whole unsigned decimal number; false when `text` is not one.
bool parseUnsigned(const std::string& text, unsigned long long& value);
