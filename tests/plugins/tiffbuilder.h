// TIFF files built byte by byte: a header, data blocks and directories
// appended one after another, with values patched in once the block they
// point at is placed. Enough to build the shapes of camera raw files:
// chains, sub-IFDs, EXIF IFDs, maker notes with IFDs of their own, strips,
// tiles and JPEG previews, in either byte order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TiffBuilder {
public:
    using Bytes = std::vector<uint8_t>;
    enum Type : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kUndefined = 7 };

    struct Field {
        uint16_t tag = 0;
        uint16_t type = 0;
        uint32_t count = 0;
        Bytes value;                       // in the file's byte order
        std::optional<size_t> existingAt;  // the value already lies here in the file
    };

    // The header ("II*\0" or "MM\0*", first IFD 0 until setFirst), then
    // `afterHeader` (a raw format's own header fields).
    explicit TiffBuilder(bool bigEndian, const Bytes& afterHeader = {}) : big_(bigEndian)
    {
        bytes_ = bigEndian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 0} : Bytes{'I', 'I', 42, 0, 0, 0, 0, 0};
        bytes_.insert(bytes_.end(), afterHeader.begin(), afterHeader.end());
    }

    Field shorts(uint16_t tag, const std::vector<uint16_t>& values) const
    {
        Field field{tag, kShort, static_cast<uint32_t>(values.size()), {}, {}};
        for (const uint16_t value : values) append(field.value, value, 2);
        return field;
    }
    Field longs(uint16_t tag, const std::vector<uint32_t>& values) const
    {
        Field field{tag, kLong, static_cast<uint32_t>(values.size()), {}, {}};
        for (const uint32_t value : values) append(field.value, value, 4);
        return field;
    }
    static Field ascii(uint16_t tag, const std::string& text)
    {
        Bytes value(text.begin(), text.end());
        value.push_back(0);
        return {tag, kAscii, static_cast<uint32_t>(value.size()), value, {}};
    }
    static Field bytes(uint16_t tag, uint16_t type, const Bytes& value)
    {
        return {tag, type, static_cast<uint32_t>(value.size()), value, {}};
    }
    // A field whose `count` values of `type` already lie at `position`.
    static Field existing(uint16_t tag, uint16_t type, uint32_t count, size_t position)
    {
        return {tag, type, count, {}, position};
    }

    size_t append(const Bytes& data)
    {
        const size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return at;
    }

    // Appends a directory (entries in tag order, next IFD 0) and, after it,
    // the values that do not fit an entry; offsets count from `origin`.
    size_t directory(std::vector<Field> fields, size_t origin = 0)
    {
        std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
        const size_t at = bytes_.size();
        size_t valueAt = at + 2 + 12 * fields.size() + 4;
        append(bytes_, static_cast<uint32_t>(fields.size()), 2);
        Bytes values;
        for (const Field& field : fields) {
            append(bytes_, field.tag, 2);
            append(bytes_, field.type, 2);
            append(bytes_, field.count, 4);
            const size_t slot = bytes_.size();
            if (field.existingAt) {
                append(bytes_, static_cast<uint32_t>(*field.existingAt - origin), 4);
                valueOf_[{at, field.tag}] = *field.existingAt;
            } else if (field.value.size() <= 4) {
                Bytes inlineValue = field.value;
                inlineValue.resize(4, 0);
                bytes_.insert(bytes_.end(), inlineValue.begin(), inlineValue.end());
                valueOf_[{at, field.tag}] = slot;
            } else {
                append(bytes_, static_cast<uint32_t>(valueAt + values.size() - origin), 4);
                valueOf_[{at, field.tag}] = valueAt + values.size();
                values.insert(values.end(), field.value.begin(), field.value.end());
                if (values.size() % 2) values.push_back(0);
            }
        }
        nextOf_[at] = bytes_.size();
        append(bytes_, 0, 4);
        bytes_.insert(bytes_.end(), values.begin(), values.end());
        return at;
    }

    // Where the value of `tag` in the directory at `directoryAt` lies.
    size_t valueOf(size_t directoryAt, uint16_t tag) const { return valueOf_.at({directoryAt, tag}); }
    void put32(size_t at, uint32_t value)
    {
        Bytes encoded;
        append(encoded, value, 4);
        std::copy(encoded.begin(), encoded.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    void setFirst(uint32_t offset) { put32(4, offset); }
    void setNext(size_t directoryAt, uint32_t offset) { put32(nextOf_.at(directoryAt), offset); }

    const Bytes& bytes() const { return bytes_; }

private:
    void append(Bytes& out, uint32_t value, int width) const
    {
        for (int i = 0; i < width; ++i) {
            const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }

    bool big_;
    Bytes bytes_;
    std::map<std::pair<size_t, uint16_t>, size_t> valueOf_;
    std::map<size_t, size_t> nextOf_;
};
