#include "resourcelibrary.h"

#include <QCoreApplication>

#include <dlfcn.h>

std::unique_ptr<ResourceLibrary> ResourceLibrary::open(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    auto strings = reinterpret_cast<StringFunction>(dlsym(handle, "LarkspanRsrcString"));
    auto pictures = reinterpret_cast<PictureFunction>(dlsym(handle, "LarkspanRsrcPicture"));
    if (strings == nullptr || pictures == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<ResourceLibrary>(new ResourceLibrary(handle, strings, pictures));
}

std::string ResourceLibrary::besideProgram()
{
    // The program's own folder, never the current one: the program runs as root.
    return (QCoreApplication::applicationDirPath() + QStringLiteral("/libLarkspanRsrc.so")).toStdString();
}

ResourceLibrary::ResourceLibrary(void* handle, StringFunction strings, PictureFunction pictures)
    : handle_(handle), strings_(strings), pictures_(pictures)
{
}

// The library stays loaded until the process ends: texts handed out may still
// be in use by windows that outlive this object.
ResourceLibrary::~ResourceLibrary() = default;

std::optional<QString> ResourceLibrary::string(int id) const
{
    const char* text = strings_(id);
    if (text == nullptr) {
        return std::nullopt;
    }
    return QString::fromUtf8(text);
}

QImage ResourceLibrary::picture(int id) const
{
    std::size_t size = 0;
    const unsigned char* data = pictures_(id, &size);
    if (data == nullptr || size == 0) {
        return QImage();
    }
    return QImage::fromData(data, static_cast<int>(size), "PNG");
}
