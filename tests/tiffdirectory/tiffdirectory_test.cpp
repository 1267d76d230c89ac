// The TIFF directory reader: headers, entries and values in both byte
// orders, from structures laid out byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tiffdirectory.h"

namespace {

// Reads from the bytes, which must outlive the reader.
Tiff::ReadBytes readFrom(const std::vector<uint8_t>& bytes)
{
    // The vector is captured by reference, so bytes added to it later are seen too.
    return [&bytes](uint64_t at, uint8_t* out, size_t length) {
        // The position is tested first so that the subtraction cannot wrap; adding at and length
        // instead could overflow for a huge offset.
        if (at > bytes.size() || length > bytes.size() - at) return false;
        if (length > 0) std::memcpy(out, bytes.data() + at, length);
        return true;
    };
}

// Bytes of a structure in one byte order, written where the test puts them.
class Layout {
public:
    explicit Layout(ByteOrder order) : order_(order) {}

    // Writes the low `width` bytes of the value, at most 4, and grows the buffer with zeros where
    // needed. With width 2, 259 becomes 03 01 in little-endian order and 01 03 in big-endian
    // order.
    void put(size_t at, uint32_t value, size_t width)
    {
        if (bytes_.size() < at + width) bytes_.resize(at + width);
        for (size_t i = 0; i < width; ++i) {
            const size_t shift = 8 * (order_ == ByteOrder::Little ? i : width - 1 - i);
            bytes_[at + i] = static_cast<uint8_t>(value >> shift);
        }
    }
    // One directory entry at `at`: tag, type, count and the value field.
    void entry(size_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField)
    {
        put(at, tag, 2);
        put(at + 2, type, 2);
        put(at + 4, count, 4);
        put(at + 8, valueField, 4);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    ByteOrder order_;
    std::vector<uint8_t> bytes_;
};

TEST(TiffTypeSize, EveryTypeOfTheFormatHasItsWidth)
{
    // The numbers 0, 14 and 0xFFFF stand for types the reader does not know; they must give size 0
    // instead of a guess.
    const struct {
        uint16_t type;
        uint32_t size;
    } cases[] = {{0, 0},
                 {Tiff::kByte, 1},
                 {Tiff::kAscii, 1},
                 {Tiff::kShort, 2},
                 {Tiff::kLong, 4},
                 {Tiff::kRational, 8},
                 {Tiff::kSignedByte, 1},
                 {Tiff::kUndefined, 1},
                 {Tiff::kSignedShort, 2},
                 {Tiff::kSignedLong, 4},
                 {Tiff::kSignedRational, 8},
                 {Tiff::kFloat, 4},
                 {Tiff::kDouble, 8},
                 {Tiff::kIfd, 4},
                 {14, 0},
                 {0xFFFF, 0}};
    for (const auto& c : cases) EXPECT_EQ(Tiff::typeSize(c.type), c.size) << "type " << c.type;
}

TEST(TiffHeader, DecodesEitherOrderAndRefusesOtherBytes)
{
    const auto decode = [](std::array<uint8_t, Tiff::kHeaderSize> bytes) { return Tiff::decodeHeader(bytes); };
    // Both accepted headers hold the offset 0x2010, whose bytes differ, so a decoder that ignored
    // the order mark would return 0x1020 for one of them.
    const auto little = decode({'I', 'I', 42, 0, 0x10, 0x20, 0, 0});
    ASSERT_TRUE(little);
    EXPECT_EQ(little->order, ByteOrder::Little);
    EXPECT_EQ(little->firstIfd, 0x2010u);
    const auto big = decode({'M', 'M', 0, 42, 0, 0, 0x20, 0x10});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->order, ByteOrder::Big);
    EXPECT_EQ(big->firstIfd, 0x2010u);
    // Where the first directory lies is the caller's rule: 0 decodes.
    EXPECT_TRUE(decode({'I', 'I', 42, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(decode({'I', 'I', 0, 42, 8, 0, 0, 0})) << "magic in the other order";
    EXPECT_FALSE(decode({'I', 'M', 42, 0, 8, 0, 0, 0}));
    // The order mark says big-endian but the 42 is stored little-endian, the mirror of the first
    // refused case.
    EXPECT_FALSE(decode({'M', 'M', 42, 0, 0, 0, 0, 8}));
}

class TiffDirectoryOrder : public ::testing::TestWithParam<ByteOrder> {};

// A directory at 8 of a structure whose origin is at 4 in the source: a
// value in its entry, values outside it of types whose width puts them
// there even with a count of 1 (RATIONAL, DOUBLE), UNDEFINED bytes in and
// out of the entry.
TEST_P(TiffDirectoryOrder, DecodesEntriesAndPlacesTheirValues)
{
    constexpr uint64_t kOrigin = 4;
    // The directory starts at source byte 12, its entries follow at 14, 26, 38, 50, 62 and 74, and
    // the next-IFD field lies at 86.
    constexpr size_t kAt = kOrigin + 8;
    Layout layout(GetParam());
    layout.put(kAt, 6, 2);
    layout.entry(kAt + 2, 259, Tiff::kShort, 2, 0);
    // The two SHORTs are put separately because their order in the field is the same in both byte
    // orders. Written as one 32-bit number they would swap places in one of them.
    layout.put(kAt + 2 + 8, 6, 2);
    layout.put(kAt + 2 + 10, 7, 2);
    layout.entry(kAt + 14, 273, Tiff::kLong, 3, 100);
    layout.entry(kAt + 26, 282, Tiff::kRational, 1, 120);
    layout.entry(kAt + 38, 33434, Tiff::kDouble, 1, 128);
    layout.entry(kAt + 50, 36864, Tiff::kUndefined, 4, 0x30323230);
    layout.entry(kAt + 62, 37500, Tiff::kUndefined, 5, 136);
    layout.put(kAt + 74, 0x200, 4);
    for (uint32_t i = 0; i < 3; ++i) layout.put(kOrigin + 100 + 4 * i, 1000 + i, 4);
    // The reader gets positions in the source for directories but offsets from the origin for
    // values: offset 100 is source byte 104.
    const Tiff::DirectoryReader reader(readFrom(layout.bytes()), GetParam(), kOrigin);

    EXPECT_EQ(reader.entryCount(kAt), std::optional<uint16_t>(6));
    Tiff::Directory directory;
    ASSERT_TRUE(reader.readEntries(kAt, 6, directory));
    ASSERT_EQ(directory.entries.size(), 6u);
    // The end lies behind the count, six entries of 12 bytes and the next-IFD field: 12 + 2 + 72 +
    // 4 = 90.
    EXPECT_EQ(directory.end, kAt + 2 + 6 * 12 + 4);
    EXPECT_EQ(directory.nextIfd, 0x200u);

    const std::vector<Tiff::Entry>& e = directory.entries;
    EXPECT_EQ(e[0].tag, 259);
    EXPECT_EQ(e[0].count, 2u);
    EXPECT_TRUE(e[0].valueInEntry());
    EXPECT_EQ(e[0].valueAt, kAt + 2 + 8);
    EXPECT_EQ(reader.integers(e[0], 0, 2), (std::vector<uint32_t>{6, 7}));

    EXPECT_FALSE(e[1].valueInEntry());
    EXPECT_EQ(e[1].valueAt, kOrigin + 100) << "offsets count from the origin";
    // Asking for ten values of an entry that has three yields the three.
    EXPECT_EQ(reader.integers(e[1], 0, 10), (std::vector<uint32_t>{1000, 1001, 1002}));
    EXPECT_EQ(reader.integers(e[1], 2, 1), (std::vector<uint32_t>{1002}));
    // Starting just past the last value gives an empty list, which differs from the failure
    // reported below for a type that holds no integers.
    EXPECT_EQ(reader.integers(e[1], 3, 1), std::vector<uint32_t>{});

    EXPECT_FALSE(e[2].valueInEntry()) << "a RATIONAL takes 8 bytes";
    EXPECT_EQ(e[2].valueAt, kOrigin + 120);
    EXPECT_FALSE(reader.integers(e[2], 0, 1)) << "not an integer type";
    EXPECT_FALSE(e[3].valueInEntry()) << "a DOUBLE takes 8 bytes";
    EXPECT_EQ(e[3].valueBytes(), 8u);

    EXPECT_TRUE(e[4].valueInEntry());
    std::array<uint8_t, 4> version{};
    ASSERT_TRUE(reader.valueBytes(e[4], 0, version.data(), version.size()));
    // Compared with the raw inline bytes, not with a number, so the check holds in either byte
    // order.
    EXPECT_EQ(version, e[4].inlineValue);
    // Four bytes from position 1 would end at 5, one past the 4-byte value.
    EXPECT_FALSE(reader.valueBytes(e[4], 1, version.data(), version.size())) << "past the value";

    EXPECT_FALSE(e[5].valueInEntry());
    std::array<uint8_t, 5> note{};
    // The entry's offset 136 is source byte 140, while the last LONG ends the source at byte 116.
    EXPECT_FALSE(reader.valueBytes(e[5], 0, note.data(), note.size())) << "the value runs past the source";
}

TEST_P(TiffDirectoryOrder, ReadsNothingPastTheSource)
{
    Layout layout(GetParam());
    layout.put(8, 2, 2);
    layout.entry(10, 256, Tiff::kLong, 1, 640);
    layout.entry(22, 257, Tiff::kLong, 1, 480);
    layout.put(34, 0, 2);  // the next-IFD field cut after two of its four bytes
    const Tiff::DirectoryReader reader(readFrom(layout.bytes()), GetParam(), 0);

    Tiff::Directory directory;
    // The entries themselves are complete, ending at 34; the source ends at 36, so two missing
    // bytes of the next-IFD field must fail the whole read.
    EXPECT_FALSE(reader.readEntries(8, 2, directory));
    // The count would take bytes 35 and 36, and 35 is the last one there is.
    EXPECT_FALSE(reader.entryCount(35));
    EXPECT_EQ(reader.entryCount(8), std::optional<uint16_t>(2));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, TiffDirectoryOrder, ::testing::Values(ByteOrder::Little, ByteOrder::Big),
                         [](const auto& info) { return info.param == ByteOrder::Big ? "BigEndian" : "LittleEndian"; });

}  // namespace
