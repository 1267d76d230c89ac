/*
 * Builds a file image as one MSB-first bit string: buffer_ holds the bytes and bitCount_ the
 * number of bits so far. The stream operators, putBits, putText and append end in writeBits at the
 * current end, and skip moves that end over zero bits. A length field is reserved before its
 * contents and filled afterwards: reserveLength stacks its place, closeLength writes the byte
 * count there, so nested fields close innermost first. getBuffer copies the image out once no
 * length is open.
 */
#include "lkspavchd/databaseoutput.h"

#include <algorithm>
#include <cstring>

#include "lkspcommon/fieldview.h"
#include "lkspcommon/lkexception.h"

using namespace databaseoutput_error;

namespace {
[[noreturn]] void fail(uint32_t code, uint32_t line) { throw LkIOException(code, kSource, line); }

// Eight bits of the MSB-first bit string `source` from bit `offset` on; bits
// before the start or past the end read as 0.
uint8_t bitsAt(std::span<const uint8_t> source, int64_t offset)
{
    // Rounds down below zero too, so that the shift stays 0 to 7: offset -3 gives byte -1 and
    // shift 5, and the result is three 0 bits followed by the top five bits of source[0].
    const int64_t byte = offset >= 0 ? offset / 8 : -((-offset + 7) / 8);
    const unsigned shift = static_cast<unsigned>(offset - byte * 8);
    auto at = [&](int64_t index) -> unsigned {
        return index >= 0 && index < static_cast<int64_t>(source.size()) ? source[static_cast<size_t>(index)] : 0u;
    };
    const unsigned pair = (at(byte) << 8) | at(byte + 1);
    return static_cast<uint8_t>((pair << shift) >> 8);
}

// The value as sizeof(T) big-endian bytes.
template <typename T>
std::array<uint8_t, sizeof(T)> bigEndian(T value)
{
    std::array<uint8_t, sizeof(T)> bytes{};
    putFieldBE<T, 0>(bytes, value);
    return bytes;
}
}  // namespace

// Keeps bitCount_ as a high-water mark: a write inside the existing bits, as closeLength makes,
// leaves the end where it is. New bytes come in as 0, which skip relies on.
void DatabaseOutput::growTo(uint64_t bits)
{
    if (bits > UINT32_MAX) fail(LkError::BitfieldWidth, kLineTooLarge);
    const size_t bytes = static_cast<size_t>((bits + 7) / 8);
    if (buffer_.size() < bytes) buffer_.resize(bytes, 0);
    if (bits > bitCount_) bitCount_ = static_cast<uint32_t>(bits);
}

void DatabaseOutput::writeBits(uint32_t position, uint32_t width, std::span<const uint8_t> bytes)
{
    const size_t valueBytes = (static_cast<size_t>(width) + 7) / 8;
    // A width beyond the value's type is refused here: 9 bits need two bytes, and a uint8_t
    // supplies one.
    if (width == 0 || bytes.size() < valueBytes) fail(LkError::BitfieldWidth, kLineFieldWidth);
    const uint64_t end = static_cast<uint64_t>(position) + width;
    growTo(end);

    // The field is the low `width` bits of the value's last valueBytes bytes.
    const std::span<const uint8_t> value = bytes.last(valueBytes);
    if (position % 8 == 0 && width % 8 == 0) {
        std::memcpy(buffer_.data() + position / 8, value.data(), valueBytes);
        return;
    }
    const int64_t lead = static_cast<int64_t>(valueBytes * 8 - width);  // bits of the value above the field
    for (uint64_t byte = position / 8; byte <= (end - 1) / 8; ++byte) {
        const uint64_t first = std::max<uint64_t>(position, byte * 8);
        const uint64_t last = std::min<uint64_t>(end, byte * 8 + 8);
        // The mask keeps the neighbours in a shared byte. Position 3, width 4, value 0x0A: lead is
        // 4, the mask 0x1E, bitsAt from bit 1 gives 0x14, and 1010 lands in bits 3 to 6.
        const uint8_t mask = static_cast<uint8_t>((0xFFu >> (first - byte * 8)) & (0xFFu << (byte * 8 + 8 - last)));
        const uint8_t bits = bitsAt(value, lead + static_cast<int64_t>(byte * 8) - position);
        uint8_t& target = buffer_[static_cast<size_t>(byte)];
        target = static_cast<uint8_t>((target & ~mask) | (bits & mask));
    }
}

DatabaseOutput& DatabaseOutput::operator<<(const uimsbf<uint8_t>& field)
{
    writeBits(bitCount_, field.width, bigEndian(field.value));
    return *this;
}

DatabaseOutput& DatabaseOutput::operator<<(const uimsbf<uint16_t>& field)
{
    writeBits(bitCount_, field.width, bigEndian(field.value));
    return *this;
}

DatabaseOutput& DatabaseOutput::operator<<(const uimsbf<uint32_t>& field)
{
    writeBits(bitCount_, field.width, bigEndian(field.value));
    return *this;
}

void DatabaseOutput::putBits(uint32_t width, uint64_t value)
{
    if (width > 64) fail(LkError::BitfieldWidth, kLineFieldWidth);
    writeBits(bitCount_, width, bigEndian(value));
}

void DatabaseOutput::putText(std::string_view text)
{
    append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void DatabaseOutput::skip(uint32_t bits) { growTo(static_cast<uint64_t>(bitCount_) + bits); }

void DatabaseOutput::append(std::span<const uint8_t> block)
{
    if (block.empty()) return;
    // Checked before the cast below: 2^29 bytes are 2^32 bits, which would wrap to 0 as uint32_t.
    if (block.size() > (UINT32_MAX - bitCount_) / 8) fail(LkError::BitfieldWidth, kLineTooLarge);
    writeBits(bitCount_, static_cast<uint32_t>(block.size() * 8), block);
}

void DatabaseOutput::reserveLength(uint32_t width)
{
    if (width != 8 && width != 16 && width != 32 && width != 64) fail(LkError::BitfieldWidth, kLineLengthWidth);
    const uint32_t position = bitCount_;
    skip(width);
    openLengths_.push_back({position, width});
}

void DatabaseOutput::closeLength()
{
    if (openLengths_.empty()) fail(LkError::LengthFieldNotOpen, kLineNotOpen);
    const OpenLength field = openLengths_.back();
    // Counts from the end of the field: a 32-bit field at bit 0 followed by ten bytes gives 112 -
    // 0 - 32 = 80 bits, so length 10.
    const uint32_t span = bitCount_ - field.position - field.width;
    if (span % 8 != 0) fail(LkError::LengthFieldUnaligned, kLineUnaligned);
    const uint64_t length = span / 8;
    // A length that its field cannot hold would make the file lie about
    // its own layout; refuse it rather than keep the low bits.
    if (field.width < 64 && (length >> field.width) != 0) fail(LkError::BitfieldWidth, kLineLengthValue);
    // Popped after the checks, so a refused length stays open and getBuffer still refuses the
    // image.
    openLengths_.pop_back();
    writeBits(field.position, field.width, bigEndian(length));
}

std::vector<uint8_t> DatabaseOutput::getBuffer() const
{
    if (!openLengths_.empty()) fail(LkError::LengthFieldPending, kLinePending);
    return buffer_;
}
