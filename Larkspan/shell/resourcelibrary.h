// The resource library loaded from beside the program.
#pragma once

#include "resourcetext.h"

#include <memory>
#include <string>

class ResourceLibrary : public ResourceText {
public:
    // Loads the library at `path`; null when it cannot be loaded or lacks
    // its entry points.
    static std::unique_ptr<ResourceLibrary> open(const std::string& path);
    // The library's file beside the running program.
    static std::string besideProgram();
    ~ResourceLibrary() override;

    std::optional<QString> string(int id) const override;
    QImage picture(int id) const override;

private:
    using StringFunction = const char* (*)(int);
    using PictureFunction = const unsigned char* (*)(int, std::size_t*);
    ResourceLibrary(void* handle, StringFunction strings, PictureFunction pictures);

    void* handle_;
    StringFunction strings_;
    PictureFunction pictures_;
};
