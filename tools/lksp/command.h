// The developer tool's subcommands: each takes its arguments after the
// subcommand name and returns the process exit code.
#pragma once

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
// Carves the camcorder streams of a card and restores them into a folder.
extern const LkspCommand kAvchdCommand;
// Rebuilds an AVCHD folder around saved stream files.
extern const LkspCommand kRebuildAvchdCommand;

// Parses a whole unsigned decimal number; false when `text` is not one.
bool parseUnsigned(const std::string& text, unsigned long long& value);
