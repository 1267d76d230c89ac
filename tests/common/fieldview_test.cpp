// Fields decoded at fixed offsets in either byte order. Offsets past a
// structure's size do not compile, so only the values are tested here.
#include <gtest/gtest.h>

#include <array>

#include "fieldview.h"

namespace {

constexpr std::array<uint8_t, 9> kBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};

TEST(FieldView, ReadsEachWidthInEitherOrder)
{
    EXPECT_EQ((fieldLE<uint8_t, 8>(kBytes)), 0xFFu);
    EXPECT_EQ((fieldLE<uint16_t, 0>(kBytes)), 0x0201u);
    EXPECT_EQ((fieldBE<uint16_t, 0>(kBytes)), 0x0102u);
    EXPECT_EQ((fieldLE<uint32_t, 1>(kBytes)), 0x05040302u);
    EXPECT_EQ((fieldBE<uint32_t, 1>(kBytes)), 0x02030405u);
    EXPECT_EQ((fieldLE<uint64_t, 1>(kBytes)), 0xFF08070605040302u) << "the last byte of the structure";
    EXPECT_EQ((fieldBE<uint64_t, 0>(kBytes)), 0x0102030405060708u);
    EXPECT_EQ((field<uint32_t, 4>(kBytes, ByteOrder::Little)), (fieldLE<uint32_t, 4>(kBytes)));
    EXPECT_EQ((field<uint32_t, 4>(kBytes, ByteOrder::Big)), (fieldBE<uint32_t, 4>(kBytes)));
}

TEST(FieldView, SignedFieldsKeepTheirSign)
{
    constexpr std::array<uint8_t, 4> kMinusTwo{0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ((fieldLE<int32_t, 0>(kMinusTwo)), -2);
    EXPECT_EQ((fieldBE<int16_t, 2>(kMinusTwo)), -1);
    EXPECT_EQ((fieldLE<int8_t, 0>(kMinusTwo)), -2);
}

TEST(FieldView, DecodesWhenCompiledAndThroughAView)
{
    static_assert(fieldBE<uint16_t, 6>(kBytes) == 0x0708);
    const uint8_t* start = kBytes.data() + 4;
    EXPECT_EQ((fieldLE<uint32_t, 0>(viewAt<4>(start))), 0x08070605u);
    EXPECT_EQ((fieldBE<uint16_t, 2>(FieldView<4>(start, 4))), 0x0708u);
}

TEST(FieldView, CopiesByteFieldsAsTheirElements)
{
    static_assert(fieldBytes<uint8_t, 2, 6>(kBytes) == std::array<uint8_t, 2>{0x07, 0x08});
    constexpr std::array<uint8_t, 6> kLabel{'x', 'F', 'A', 'T', '1', '2'};
    EXPECT_EQ((fieldBytes<char, 5, 1>(FieldView<6>(kLabel))), (std::array<char, 5>{'F', 'A', 'T', '1', '2'}));
}

}  // namespace
