// Fixed-width integers decoded from a structure's bytes at fixed offsets.
// A structure is a fixed-size view of its bytes (std::span<const uint8_t, N>
// or std::array<uint8_t, N>); every field names its offset as a template
// argument, so the offset plus the field's width is checked against the
// structure's size when compiled and no decoder can read past its bytes.
// Fields are little-endian (fieldLE), big-endian (fieldBE) or in an order
// known only when the structure is read (field with a ByteOrder). Structures
// that are built rather than read (a rebuilt boot sector, a file written for
// a card) are written the same way through a MutableFieldView<N>
// (std::span<uint8_t, N> or std::array<uint8_t, N>): putFieldLE, putFieldBE
// and putField, with the same compile-time bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

enum class ByteOrder { Little, Big };

template <size_t Size>
using FieldView = std::span<const uint8_t, Size>;
template <size_t Size>
using MutableFieldView = std::span<uint8_t, Size>;

namespace FieldDetail {
template <size_t Size>
constexpr FieldView<Size> view(FieldView<Size> bytes)
{
    return bytes;
}

template <size_t Size>
constexpr FieldView<Size> view(MutableFieldView<Size> bytes)
{
    return FieldView<Size>(bytes);
}

template <size_t Size>
constexpr FieldView<Size> view(const std::array<uint8_t, Size>& bytes)
{
    return FieldView<Size>(bytes);
}

template <size_t Size>
constexpr MutableFieldView<Size> mutableView(MutableFieldView<Size> bytes)
{
    return bytes;
}

template <size_t Size>
constexpr MutableFieldView<Size> mutableView(std::array<uint8_t, Size>& bytes)
{
    return MutableFieldView<Size>(bytes);
}

template <typename T, size_t Offset, size_t Size>
constexpr void checkField()
{
    static_assert(std::is_integral_v<T>, "fields are integers");
    static_assert(Size != std::dynamic_extent, "a structure has a fixed size");
    static_assert(Offset + sizeof(T) <= Size, "field outside the structure");
}

// Bits 8I to 8I + 7 of the value come from byte I of the field (little-
// endian) or from byte sizeof(T) - 1 - I (big-endian). One expression of
// shifted bytes rather than a loop: the compiler then sees a single load
// (with a byte swap where the order is not the machine's), also inside the
// loops it vectorises, such as the decode of a whole FAT.
template <typename T, size_t Offset, size_t Size, size_t... I>
constexpr T decodeBytes(FieldView<Size> bytes, ByteOrder order, std::index_sequence<I...>)
{
    checkField<T, Offset, Size>();
    constexpr size_t kLast = sizeof(T) - 1;
    const uint64_t value = order == ByteOrder::Little ? ((uint64_t{bytes[Offset + I]} << (8 * I)) | ...)
                                                      : ((uint64_t{bytes[Offset + kLast - I]} << (8 * I)) | ...);
    return static_cast<T>(value);
}

template <typename T, size_t Offset, size_t Size>
constexpr T decode(FieldView<Size> bytes, ByteOrder order)
{
    return decodeBytes<T, Offset, Size>(bytes, order, std::make_index_sequence<sizeof(T)>());
}

template <typename T, size_t Offset, size_t Size>
constexpr void encode(MutableFieldView<Size> bytes, T value, ByteOrder order)
{
    checkField<T, Offset, Size>();
    // Through the unsigned type of the same width, so that a negative value
    // writes its two's-complement bytes and nothing is sign-extended.
    const auto bits = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    for (size_t i = 0; i < sizeof(T); ++i) {
        const size_t at = order == ByteOrder::Little ? Offset + i : Offset + sizeof(T) - 1 - i;
        bytes[at] = static_cast<uint8_t>(bits >> (8 * i));
    }
}
}  // namespace FieldDetail

// `Bytes` is a FieldView<N>, a MutableFieldView<N> or a std::array<uint8_t, N>.
template <typename T, size_t Offset, typename Bytes>
constexpr T field(const Bytes& bytes, ByteOrder order)
{
    const auto structure = FieldDetail::view(bytes);
    return FieldDetail::decode<T, Offset, std::remove_cvref_t<decltype(structure)>::extent>(structure, order);
}

template <typename T, size_t Offset, typename Bytes>
constexpr T fieldLE(const Bytes& bytes)
{
    return field<T, Offset>(bytes, ByteOrder::Little);
}

template <typename T, size_t Offset, typename Bytes>
constexpr T fieldBE(const Bytes& bytes)
{
    return field<T, Offset>(bytes, ByteOrder::Big);
}

// Writes `value` as the field of type `T` at `Offset`; every other byte of
// the structure stays as it was. `Bytes` is a MutableFieldView<N> or a
// std::array<uint8_t, N>.
template <typename T, size_t Offset, typename Bytes>
constexpr void putField(Bytes&& bytes, T value, ByteOrder order)
{
    const auto structure = FieldDetail::mutableView(bytes);
    FieldDetail::encode<T, Offset, std::remove_cvref_t<decltype(structure)>::extent>(structure, value, order);
}

template <typename T, size_t Offset, typename Bytes>
constexpr void putFieldLE(Bytes&& bytes, T value)
{
    putField<T, Offset>(bytes, value, ByteOrder::Little);
}

template <typename T, size_t Offset, typename Bytes>
constexpr void putFieldBE(Bytes&& bytes, T value)
{
    putField<T, Offset>(bytes, value, ByteOrder::Big);
}

// A copy of the `N` bytes at `Offset` (a name, a label, a reserved area),
// as `Element`s of one byte each; checked like the integer fields.
template <typename Element, size_t N, size_t Offset, typename Bytes>
constexpr std::array<Element, N> fieldBytes(const Bytes& bytes)
{
    static_assert(sizeof(Element) == 1, "one byte per element");
    const auto structure = FieldDetail::view(bytes);
    static_assert(Offset + N <= std::remove_cvref_t<decltype(structure)>::extent, "field outside the structure");
    std::array<Element, N> value{};
    for (size_t i = 0; i < N; ++i) value[i] = static_cast<Element>(structure[Offset + i]);
    return value;
}

// The structure of `Size` bytes at `at`; the caller has checked that they are there.
template <size_t Size>
constexpr FieldView<Size> viewAt(const uint8_t* at)
{
    return FieldView<Size>(at, Size);
}

template <size_t Size>
constexpr MutableFieldView<Size> viewAt(uint8_t* at)
{
    return MutableFieldView<Size>(at, Size);
}
