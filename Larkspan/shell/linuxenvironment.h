// The start-up facts of the machine the program runs on.
#pragma once

#include "startupenvironment.h"

class LinuxEnvironment : public StartupEnvironment {
public:
    bool isSupportedSystem() const override;
    bool isAdministrator() const override;
    std::optional<uint64_t> freeBytes(const std::string& path) const override;
    std::string tempPath() const override;
    std::string documentsPath() const override;
    std::optional<uid_t> invokingUser() const override;
};
