/*
 * Makes a uniquely named temporary folder and deletes it on destruction.
 */
#include "scratchdir.h"

#include <cstdlib>
#include <stdexcept>

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lksp-test-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so `pattern` is the folder's path
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path sourceDir() { return LKSP_SOURCE_DIR; }

std::filesystem::path binDir() { return LKSP_BIN_DIR; }
