// Where the raw-preview finder reads its bytes: a file, or memory in tests
// and the fuzz target. Reads are exact: a short read counts as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RawPreviewSource {
public:
    virtual ~RawPreviewSource() = default;
    // Total length in bytes.
    virtual uint64_t size() const = 0;
    // Reads exactly `length` bytes at `offset`; false when they are not all there.
    virtual bool readAt(uint64_t offset, void* buffer, size_t length) = 0;
};

// An open file, read with pread. `isOpen()` is false when the path could not
// be opened as a regular file.
class FileRawPreviewSource : public RawPreviewSource {
public:
    explicit FileRawPreviewSource(const std::string& path);
    ~FileRawPreviewSource() override;
    FileRawPreviewSource(const FileRawPreviewSource&) = delete;
    FileRawPreviewSource& operator=(const FileRawPreviewSource&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t offset, void* buffer, size_t length) override;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Bytes held by the caller; they must outlive the source.
class MemoryRawPreviewSource : public RawPreviewSource {
public:
    MemoryRawPreviewSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint64_t size() const override { return size_; }
    bool readAt(uint64_t offset, void* buffer, size_t length) override;

private:
    const uint8_t* data_;
    size_t size_;
};
