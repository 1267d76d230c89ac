/*
 * Checks how bit fields are packed into a growing buffer and how values, widths and lengths that
 * do not fit are refused. Fields are streamed into a DatabaseOutput one after the other, or
 * written at a given bit position, and the bytes are read back with getBuffer. Length fields nest:
 * reserveLength leaves room, closeLength fills in the bytes written since for the innermost open
 * one, and the buffer can be read only when none is open. Errors are compared literally by code,
 * source name and number.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lkspavchd/bslbf.h"
#include "lkspavchd/bslbfchar.h"
#include "lkspavchd/databaseoutput.h"
#include "lkspcommon/lkexception.h"

namespace {
using Bytes = std::vector<uint8_t>;

struct ExpectedError {
    uint32_t code;
    const char* source;
    uint32_t line;
};

// Runs the action and compares the error it throws. Failures here do not end the test, so the
// checks after it still run; an exception of another type is not caught and does end it.
void expectError(const std::function<void()>& action, ExpectedError expected, const std::string& what)
{
    try {
        action();
        ADD_FAILURE() << what << ": no exception";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), expected.code) << what;
        EXPECT_STREQ(error.getErrorFileName(), expected.source) << what;
        EXPECT_EQ(error.getErrorLineNo(), expected.line) << what;
    }
}
}  // namespace

TEST(BitWriter, FieldsPackMostSignificantBitFirst)
{
    DatabaseOutput out;
    // 101 followed by 00001 is 10100001, or 0xA1.
    out << bslbf<3>(5) << bslbf<5>(1);
    EXPECT_EQ(out.getBuffer(), Bytes{0xA1});

    DatabaseOutput ones;
    ones << uimsbf<uint16_t>(14, 0xFFFF);  // bits above the width are dropped
    EXPECT_EQ(ones.bitCount(), 14u);
    // The buffer is filled up to whole bytes with zero bits, while the bit count stays at 14.
    EXPECT_EQ(ones.getBuffer(), (Bytes{0xFF, 0xFC}));

    DatabaseOutput mixed;
    // The half byte in front shifts the 32-bit value across byte borders: 3, 12345678, F become 31
    // 23 45 67 8F. Three skipped zero bits, a 1 and 1010 then make 1A.
    mixed << uimsbf<uint8_t>(4, 0x3) << uimsbf<uint32_t>(32, 0x12345678) << uimsbf<uint8_t>(4, 0xF);
    mixed.skip(3);
    mixed << bslbf<1>(1);
    mixed.putBits(4, 0xA);
    EXPECT_EQ(mixed.getBuffer(), (Bytes{0x31, 0x23, 0x45, 0x67, 0x8F, 0x1A}));
}

TEST(BitWriter, CharacterFieldsWriteExactlyTheirLength)
{
    DatabaseOutput out;
    // Short text is filled up with zero bytes, and text of the full length has no terminator.
    out << bslbfchar<4>("HDMV") << bslbfchar<9>("") << bslbfchar<5>("M2");
    EXPECT_EQ(out.getBuffer(), (Bytes{'H', 'D', 'M', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'M', '2', 0, 0, 0}));

    bslbfchar<4> field("HDMV");
    expectError([&] { field.assign("HDMV5"); }, {LkError::BitfieldWidth, "bslbfchar", 49}, "five characters in four");
    expectError([] { bslbfchar<3>("four"); }, {LkError::BitfieldWidth, "bslbfchar", 49}, "constructor");
    EXPECT_EQ(field.view(), "HDMV") << "a refused assignment changed the field";
}

// A field written anywhere replaces exactly its own bits, also behind the
// current position, compared bit by bit with a plain reference.
TEST(BitWriter, FieldsAtAnyPositionKeepTheBitsAroundThem)
{
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t size = 1 + random() % 24;
        Bytes start(size);
        for (uint8_t& byte : start) byte = static_cast<uint8_t>(random());
        DatabaseOutput out;
        out.append(start);
        // Up to 70 bits, more than a 64-bit word holds.
        const uint32_t width = 1 + random() % 70;
        // Up to 15 bits behind the end, which leaves a gap that must read as zeros.
        const uint32_t position = random() % (size * 8 + 16);
        // At least one byte longer than the width needs, so there are always leading bits to
        // ignore.
        Bytes value(1 + (width + 7) / 8 + random() % 3);
        for (uint8_t& byte : value) byte = static_cast<uint8_t>(random());
        out.writeBits(position, width, value);

        std::vector<bool> expected(std::max<size_t>(size * 8, position + width));
        for (size_t bit = 0; bit < size * 8; ++bit) expected[bit] = (start[bit / 8] >> (7 - bit % 8)) & 1;
        const size_t valueBits = value.size() * 8;
        for (uint32_t i = 0; i < width; ++i) {
            // The field takes the last bits of the value: with three bytes and a width of 9, bits
            // 15 to 23.
            const size_t source = valueBits - width + i;
            expected[position + i] = (value[source / 8] >> (7 - source % 8)) & 1;
        }
        const Bytes written = out.getBuffer();
        ASSERT_EQ(written.size(), (expected.size() + 7) / 8) << "round " << round;
        ASSERT_EQ(out.bitCount(), expected.size()) << "round " << round;
        for (size_t bit = 0; bit < expected.size(); ++bit)
            ASSERT_EQ(((written[bit / 8] >> (7 - bit % 8)) & 1) != 0, expected[bit])
                << "round " << round << " bit " << bit << " position " << position << " width " << width;
    }
}

TEST(BitWriter, LengthFieldsCountTheBytesOfTheirBlock)
{
    DatabaseOutput out;
    // The length counts what follows the field and not the field itself, hence 5 and not 9.
    out.reserveLength(32);
    out.append(Bytes{1, 2, 3, 4, 5});
    out.closeLength();
    EXPECT_EQ(out.getBuffer(), (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5}));

    DatabaseOutput nested;
    nested.reserveLength(16);
    nested.putBits(8, 0xAA);
    nested.reserveLength(8);
    nested.append(Bytes{1, 2, 3});
    // Closes the inner field with 3. The outer one then counts 0xAA, the inner length byte, its
    // three bytes and 0xBB, which makes 6.
    nested.closeLength();
    nested.putBits(8, 0xBB);
    nested.closeLength();
    EXPECT_EQ(nested.getBuffer(), (Bytes{0, 6, 0xAA, 3, 1, 2, 3, 0xBB}));

    DatabaseOutput wide;
    wide.reserveLength(64);
    wide.putBits(16, 0);
    wide.closeLength();
    EXPECT_EQ(wide.getBuffer(), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
}

TEST(BitWriter, LengthFieldErrors)
{
    DatabaseOutput unaligned;
    unaligned.reserveLength(16);
    unaligned.putBits(3, 1);
    expectError([&] { unaligned.closeLength(); }, {LkError::LengthFieldUnaligned, "databaseoutput", 152}, "three bits");
    expectError([&] { unaligned.getBuffer(); }, {LkError::LengthFieldPending, "databaseoutput", 45},
                "the unaligned field stays open");
    // Five more bits complete the byte, and the field that failed to close before can now be
    // closed: 001 and 00000 make 0x20, with a length of 1.
    unaligned.putBits(5, 0);
    unaligned.closeLength();
    EXPECT_EQ(unaligned.getBuffer(), (Bytes{0, 1, 0x20}));

    DatabaseOutput none;
    expectError([&] { none.closeLength(); }, {LkError::LengthFieldNotOpen, "databaseoutput", 145}, "nothing open");

    // A length its field cannot hold would make the file lie about its layout.
    DatabaseOutput overflow;
    overflow.reserveLength(8);
    // The first length too large for eight bits, which end at 255.
    overflow.append(Bytes(256));
    expectError([&] { overflow.closeLength(); }, {LkError::BitfieldWidth, "databaseoutput", 158}, "256 in 8 bits");
    DatabaseOutput odd;
    expectError([&] { odd.reserveLength(12); }, {LkError::BitfieldWidth, "databaseoutput", 130}, "12-bit length");
}

TEST(BitWriter, FieldWidthsTheValueCannotFill)
{
    DatabaseOutput out;
    expectError([&] { out << uimsbf<uint8_t>(9, 1); }, {LkError::BitfieldWidth, "databaseoutput", 60}, "9 of 8 bits");
    expectError([&] { out << uimsbf<uint16_t>(0, 1); }, {LkError::BitfieldWidth, "databaseoutput", 60}, "width 0");
    expectError(
        [&] {
            out.writeBits(0, 17, Bytes{1, 2});
        },
        {LkError::BitfieldWidth, "databaseoutput", 60}, "17 bits from 2 bytes");
    // The width is checked before anything is written, so a refused field leaves no bits behind.
    EXPECT_EQ(out.bitCount(), 0u);
}

TEST(BitField, ValuesOutOfRange)
{
    expectError([] { bslbf<2> field(4); }, {LkError::BitfieldWidth, "bslbf", 76}, "4 in 2 bits");
    // The number 1 would fit, but a single byte cannot fill a field of 16 bits.
    expectError([] { bslbf<16> field(1); }, {LkError::BitfieldWidth, "bslbf", 70}, "one byte into 16 bits");
    bslbf<12> twelve;
    expectError([&] { twelve.assign(Bytes{1}); }, {LkError::BitfieldWidth, "bslbf", 88}, "one byte for two");
    // Twelve bits take exactly two bytes, of which the top four bits must be zero; 0x1000 sets the
    // lowest of those four.
    expectError([&] { twelve.assign(Bytes{0x10, 0}); }, {LkError::BitfieldWidth, "bslbf", 96}, "bit 12 set");
    expectError([&] { (void)twelve.toU8(); }, {LkError::BitfieldNotByte, "bslbf", 155}, "12 bits as a byte");

    twelve.assign(Bytes{0x0F, 0xFF});
    bslbf<12> copy;
    copy = twelve;
    DatabaseOutput out;
    // The twelve one bits and 0101 fill two bytes without a gap: FF F5.
    out << copy << bslbf<4>(0x5);
    EXPECT_EQ(out.getBuffer(), (Bytes{0xFF, 0xF5}));

    bslbf<7> seven(0x7F);
    EXPECT_EQ(seven.toU8(), 0x7F);
    bslbf<1> bit;
    expectError([&] { bit.set(2); }, {LkError::BitfieldWidth, "bslbf", 76}, "2 in one bit");
    EXPECT_EQ(bit.toU8(), 0) << "a refused value changed the field";
}
