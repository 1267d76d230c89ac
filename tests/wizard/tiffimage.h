// Small TIFF-structured files laid out byte by byte for the raw-preview tests:
// a header, directories at chosen offsets, values and data where the test
// puts them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

struct TiffField {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // the value itself (one SHORT or LONG) or its file offset
};

inline TiffField shortField(uint16_t tag, uint16_t value) { return {tag, 3, 1, value}; }
inline TiffField longField(uint16_t tag, uint32_t value) { return {tag, 4, 1, value}; }
inline TiffField longsAt(uint16_t tag, uint32_t count, uint32_t offset) { return {tag, 4, count, offset}; }

class TiffImage {
public:
    explicit TiffImage(bool bigEndian, uint32_t firstIfd = 8) : big_(bigEndian)
    {
        bytes_.assign(8, 0);
        bytes_[0] = bytes_[1] = big_ ? 'M' : 'I';
        put16(2, 42);
        put32(4, firstIfd);
    }

    void put16(uint32_t at, uint16_t v)
    {
        grow(at + 2);
        bytes_[at + (big_ ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
        bytes_[at + (big_ ? 1 : 0)] = static_cast<uint8_t>(v);
    }

    void put32(uint32_t at, uint32_t v)
    {
        grow(at + 4);
        for (int i = 0; i < 4; ++i) bytes_[at + (big_ ? 3 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
    }

    // A directory at `at`: its entries in order, then the next-IFD offset.
    void ifd(uint32_t at, const std::vector<TiffField>& fields, uint32_t next = 0)
    {
        put16(at, static_cast<uint16_t>(fields.size()));
        uint32_t p = at + 2;
        for (const TiffField& f : fields) {
            put16(p, f.tag);
            put16(p + 2, f.type);
            put32(p + 4, f.count);
            if (f.type == 3 && f.count == 1)
                put16(p + 8, static_cast<uint16_t>(f.value));
            else
                put32(p + 8, f.value);
            p += 12;
        }
        put32(p, next);
    }

    // An ASCII entry's string with its terminating zero, stored at `at`.
    TiffField text(uint16_t tag, uint32_t at, const std::string& s)
    {
        grow(at + static_cast<uint32_t>(s.size()) + 1);
        std::copy(s.begin(), s.end(), bytes_.begin() + at);
        bytes_[at + s.size()] = 0;
        return {tag, 2, static_cast<uint32_t>(s.size() + 1), at};
    }

    // `length` bytes of `fill` at `at` (the image data of a directory).
    void data(uint32_t at, uint32_t length, uint8_t fill)
    {
        grow(at + length);
        std::fill(bytes_.begin() + at, bytes_.begin() + at + length, fill);
    }

    void append(const std::vector<uint8_t>& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void grow(uint32_t size)
    {
        if (bytes_.size() < size) bytes_.resize(size, 0);
    }

    bool big_;
    std::vector<uint8_t> bytes_;
};
