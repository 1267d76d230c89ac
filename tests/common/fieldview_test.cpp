// Fields decoded and written at fixed offsets in either byte order. Offsets
// past a structure's size do not compile, so only the values are tested here.
#include <gtest/gtest.h>

#include <array>

#include "lkspcommon/fieldview.h"

namespace {

// The bytes all differ, so a wrong offset or order changes the value read. Nine bytes leave room
// for a 64-bit field at offset 1 that ends exactly on the last one.
constexpr std::array<uint8_t, 9> kBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};

// The template arguments are the field's type and its byte offset. The extra parentheses keep the
// comma between them from splitting the macro's arguments.
TEST(FieldView, ReadsEachWidthInEitherOrder)
{
    EXPECT_EQ((fieldLE<uint8_t, 8>(kBytes)), 0xFFu);
    EXPECT_EQ((fieldLE<uint16_t, 0>(kBytes)), 0x0201u);
    EXPECT_EQ((fieldBE<uint16_t, 0>(kBytes)), 0x0102u);
    // Offset 1 is not aligned for a 32-bit value: bytes 02 03 04 05 give 0x05040302 read lowest
    // first and 0x02030405 read highest first.
    EXPECT_EQ((fieldLE<uint32_t, 1>(kBytes)), 0x05040302u);
    EXPECT_EQ((fieldBE<uint32_t, 1>(kBytes)), 0x02030405u);
    EXPECT_EQ((fieldLE<uint64_t, 1>(kBytes)), 0xFF08070605040302u) << "the last byte of the structure";
    EXPECT_EQ((fieldBE<uint64_t, 0>(kBytes)), 0x0102030405060708u);
    // The order passed as an argument must give the same value as the function that has it in its
    // name.
    EXPECT_EQ((field<uint32_t, 4>(kBytes, ByteOrder::Little)), (fieldLE<uint32_t, 4>(kBytes)));
    EXPECT_EQ((field<uint32_t, 4>(kBytes, ByteOrder::Big)), (fieldBE<uint32_t, 4>(kBytes)));
}

TEST(FieldView, SignedFieldsKeepTheirSign)
{
    // Read lowest first, all four bytes are 0xFFFFFFFE, which is -2. The last two are 0xFFFF, -1
    // in 16 bits, and the first alone is 0xFE, -2 in 8 bits.
    constexpr std::array<uint8_t, 4> kMinusTwo{0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ((fieldLE<int32_t, 0>(kMinusTwo)), -2);
    EXPECT_EQ((fieldBE<int16_t, 2>(kMinusTwo)), -1);
    EXPECT_EQ((fieldLE<int8_t, 0>(kMinusTwo)), -2);
}

TEST(FieldView, DecodesWhenCompiledAndThroughAView)
{
    // Fails the build rather than the test if the read can't be done at compile time.
    static_assert(fieldBE<uint16_t, 6>(kBytes) == 0x0708);
    // Offsets in a view count from the view's start: offset 0 is the byte 05 here, and offset 2
    // reaches 07 08.
    const uint8_t* start = kBytes.data() + 4;
    EXPECT_EQ((fieldLE<uint32_t, 0>(viewAt<4>(start))), 0x08070605u);
    EXPECT_EQ((fieldBE<uint16_t, 2>(FieldView<4>(start, 4))), 0x0708u);
}

TEST(FieldView, CopiesByteFieldsAsTheirElements)
{
    // Here the arguments are type, count and then offset: two bytes from offset 6.
    static_assert(fieldBytes<uint8_t, 2, 6>(kBytes) == std::array<uint8_t, 2>{0x07, 0x08});
    constexpr std::array<uint8_t, 6> kLabel{'x', 'F', 'A', 'T', '1', '2'};
    // Five characters from offset 1 skip the x and end exactly at the sixth byte, the last the
    // view covers.
    EXPECT_EQ((fieldBytes<char, 5, 1>(FieldView<6>(kLabel))), (std::array<char, 5>{'F', 'A', 'T', '1', '2'}));
}

// A written field holds exactly its own bytes: the table puts each width in
// either order into a structure of 0xAA bytes and checks every byte, so a
// byte written at the wrong place or one too many shows.
TEST(FieldView, WritesEachWidthInEitherOrderAndNothingAround)
{
    using Bytes = std::array<uint8_t, 10>;
    // The filler occurs in none of the values written, so an untouched byte can't pass for a
    // written one.
    constexpr uint8_t k = 0xAA;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*write)(Bytes&);
        Bytes expected;
    };
    const Case cases[] = {
        {"u8", [](Bytes& b) { putFieldLE<uint8_t, 9>(b, 0x12); }, {k, k, k, k, k, k, k, k, k, 0x12}},
        {"u16 LE", [](Bytes& b) { putFieldLE<uint16_t, 1>(b, 0x1234); }, {k, 0x34, 0x12, k, k, k, k, k, k, k}},
        {"u16 BE", [](Bytes& b) { putFieldBE<uint16_t, 1>(b, 0x1234); }, {k, 0x12, 0x34, k, k, k, k, k, k, k}},
        {"u32 LE", [](Bytes& b) { putFieldLE<uint32_t, 3>(b, 0x01020304); }, {k, k, k, 4, 3, 2, 1, k, k, k}},
        {"u32 BE", [](Bytes& b) { putFieldBE<uint32_t, 3>(b, 0x01020304); }, {k, k, k, 1, 2, 3, 4, k, k, k}},
        {"u64 LE at the end",
         [](Bytes& b) { putFieldLE<uint64_t, 2>(b, 0x0102030405060708); },
         {k, k, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"u64 BE at the start",
         [](Bytes& b) { putFieldBE<uint64_t, 0>(b, 0x0102030405060708); },
         {1, 2, 3, 4, 5, 6, 7, 8, k, k}},
        {"negative i16 LE", [](Bytes& b) { putFieldLE<int16_t, 0>(b, -2); }, {0xFE, 0xFF, k, k, k, k, k, k, k, k}},
        {"negative i32 BE",
         [](Bytes& b) { putFieldBE<int32_t, 6>(b, -2); },
         {k, k, k, k, k, k, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"order chosen at run time",
         [](Bytes& b) {
             // The same value goes in twice, side by side: 0x0102 becomes 2, 1 lowest first and 1,
             // 2 highest first.
             putField<uint16_t, 0>(b, 0x0102, ByteOrder::Little);
             putField<uint16_t, 2>(b, 0x0102, ByteOrder::Big);
         },
         {2, 1, 1, 2, k, k, k, k, k, k}},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        // Filled afresh for each case, so no byte written by an earlier case can hide a missing
        // one.
        bytes.fill(k);
        c.write(bytes);
        EXPECT_EQ(bytes, c.expected) << c.name;
    }
}

TEST(FieldView, WrittenFieldsReadBackThroughAViewIntoLargerStorage)
{
    // A structure inside a larger buffer, as a boot sector inside a run of
    // sectors: written and read through views at its start.
    std::array<uint8_t, 12> storage{};
    // The structure takes storage bytes 4 to 11, up to the buffer's very end, leaving four zero
    // bytes in front to show a write that ignores the view's start.
    uint8_t* start = storage.data() + 4;
    putFieldLE<uint32_t, 0>(viewAt<8>(start), 0xDEADBEEF);
    // Offset 6 in the view is storage byte 10, so this field fills the last two bytes of the
    // buffer.
    putFieldBE<uint16_t, 6>(MutableFieldView<8>(start, 8), 0xCAFE);
    EXPECT_EQ((fieldLE<uint32_t, 0>(viewAt<8>(start))), 0xDEADBEEFu) << "a mutable view reads too";
    // The cast makes viewAt start from a pointer to const, so reading through that is covered as
    // well.
    EXPECT_EQ((fieldBE<uint16_t, 6>(viewAt<8>(static_cast<const uint8_t*>(start)))), 0xCAFEu);
    EXPECT_EQ((fieldLE<uint32_t, 0>(storage)), 0u) << "nothing before the structure";
    // Storage bytes 8 and 9 are the structure's offsets 4 and 5, between the 32-bit field and the
    // 16-bit one.
    EXPECT_EQ((fieldLE<uint16_t, 8>(storage)), 0u) << "the gap inside it";
}

TEST(FieldView, WritesWhenCompiled)
{
    // Being constexpr, the array must be built by the compiler, so the write itself has to work in
    // a constant expression.
    constexpr std::array<uint8_t, 4> kBuilt = [] {
        std::array<uint8_t, 4> bytes{};
        putFieldBE<uint32_t, 0>(bytes, 0x11223344);
        return bytes;
    }();
    static_assert(kBuilt == std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44});
    // Reading lowest first what was written highest first turns the value round, which shows that
    // the two orders really differ.
    static_assert(fieldLE<uint32_t, 0>(kBuilt) == 0x44332211);
}

}  // namespace
