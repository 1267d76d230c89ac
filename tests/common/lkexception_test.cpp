/*
 * Checks the error types that carry a code, a source file name and a line from where a failure
 * arises to where it is reported, and the small helpers around them. An error can be stored in a
 * plain detail record and rebuilt from it later, and both forms keep their texts in fields of
 * fixed size, so much of the testing is about cutting and termination. The remaining tests pin
 * tables and names that other code depends on: system error numbers, uncertain find states,
 * archive file names and the shortening of UTF-8 text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lksprestore/archivefile.h"
#include "lksprestore/archivefileinfo.h"
#include "lkspcommon/boundedcopy.h"
#include "lkspcommon/lkexception.h"

TEST(LkIOException, CarriesCodeFileLineAndTextAndSurvivesCopy)
{
    const LkIOException error(13, "fatdata", 412);
    const LkIOException copy = error;
    EXPECT_EQ(copy.getErrorCode(), 13u);
    EXPECT_STREQ(copy.getErrorFileName(), "fatdata");
    EXPECT_EQ(copy.getErrorLineNo(), 412u);
    EXPECT_STREQ(copy.toString(), lkErrorMessage(13));

    // An error made without arguments has an empty file name, not a null one, so it can be printed
    // without a check.
    const LkIOException empty;
    EXPECT_EQ(empty.getErrorCode(), 0u);
    EXPECT_STREQ(empty.getErrorFileName(), "");
    EXPECT_EQ(empty.getErrorLineNo(), 0u);
}

TEST(LkIOException, OverlongFileNameIsCutInsideTheField)
{
    const std::string longName(600, 'f');
    const LkIOException error(2, longName.c_str(), 1);
    // The last byte of the field is kept for the terminator, so the longest name is one shorter
    // than the field.
    EXPECT_EQ(std::string(error.getErrorFileName()).size(), LkException::kFileNameSize - 1);
}

TEST(ErrDetail, StoresAndRaisesTheSameError)
{
    LKSP_ERR_DETAIL detail;
    EXPECT_EQ(detail.errorCode, 0u);
    storeErrDetail(detail, LkIOException(21, "exfatrescue", 77));
    // raiseFromDetail returns the rebuilt exception and does not throw it; the caller decides
    // whether to.
    const LkIOException raised = raiseFromDetail(detail);
    EXPECT_EQ(raised.getErrorCode(), 21u);
    EXPECT_STREQ(raised.getErrorFileName(), "exfatrescue");
    EXPECT_EQ(raised.getErrorLineNo(), 77u);
    EXPECT_STREQ(raised.toString(), lkErrorMessage(21));
}

TEST(ErrDetail, UnterminatedStoredFieldsAreReadWithinTheirBounds)
{
    LKSP_ERR_DETAIL detail;
    // Both arrays are filled to their last byte, leaving no terminator. A plain string copy would
    // run on into whatever follows them.
    std::fill(std::begin(detail.errorText), std::end(detail.errorText), 'x');
    std::fill(std::begin(detail.errorFileName), std::end(detail.errorFileName), 'y');
    detail.errorCode = 1;
    const LkIOException raised = raiseFromDetail(detail);
    // The text comes from the stored field, not from the message table for code 1, and loses its
    // last character to the terminator.
    EXPECT_EQ(std::string(raised.toString()), std::string(LkException::kTextSize - 1, 'x'));
    EXPECT_EQ(std::string(raised.getErrorFileName()), std::string(LkException::kFileNameSize - 1, 'y'));
}

TEST(ErrnoTable, MapsTheCodesCallersBranchOn)
{
    struct Case {
        int err;
        bool reading;
        uint32_t code;
    };
    // The direction matters for EIO: the same number becomes 1 when reading and 29 when writing.
    const Case cases[] = {
        {ENOENT, true, 2},    {EACCES, false, 5},   {EPERM, false, 5},     {ENOMEM, true, 8},
        {ENODEV, true, 21},   {ENXIO, true, 21},    {ENOMEDIUM, true, 21}, {EINVAL, true, 87},
        {ENOSPC, false, 112}, {EDQUOT, false, 112}, {EIO, true, 1},        {EIO, false, 29},
    };
    for (const Case& c : cases) EXPECT_EQ(lkErrorFromErrno(c.err, c.reading), c.code) << "errno " << c.err;
}

TEST(ArchiveFileInfo, UncertainFindsAreTheLostAndGuessedStates)
{
    // Goes well past the highest uncertain state, so the neighbours 4, 107 and 114 and larger
    // values are checked to be certain.
    for (uint32_t state = 0; state < 300; ++state) {
        const bool expected = state == 3 || state == 5 || state == 6 || (state >= 108 && state <= 113);
        EXPECT_EQ(isUncertainFind(state), expected) << state;
    }
}

TEST(ArchiveFile, NamesCarryTheNumber)
{
    EXPECT_EQ(ArchiveFile::name(ArchiveFile::kAvchdPattern), "AVCHD0001.BIN");
    EXPECT_EQ(ArchiveFile::name(ArchiveFile::kFatPattern), "FAT0001.BIN");
    EXPECT_EQ(ArchiveFile::name(ArchiveFile::kSignaturePattern), "FILE0001.BIN");
}

TEST(BoundedCopy, CutsOnWholeUtf8CharactersAndTerminates)
{
    // The capacity includes the terminator. With 3 bytes there is room for 2: after "a" one byte
    // is left, the yen sign needs two, and so the result is "a".
    struct Case {
        std::string text;
        size_t capacity;
        std::string expected;
    };
    const std::string yen = "\xC2\xA5";            // 2 bytes
    const std::string kanji = "\xE5\x86\x99";      // 3 bytes
    const std::string emoji = "\xF0\x9F\x93\xB7";  // 4 bytes
    // One case a line, with its reason.
    // clang-format off
    const Case cases[] = {
        {"photo.jpg", 20, "photo.jpg"},
        {"photo.jpg", 6, "photo"},
        {"ab" + kanji, 5, "ab"},          // 4 bytes of room: the kanji would not fit whole
        {"ab" + kanji, 6, "ab" + kanji},
        {"a" + yen + "b", 3, "a"},
        {emoji + emoji, 8, emoji},
        {"", 1, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        char buffer[16];
        // The filler makes a missing terminator visible, as the string read back would run on into
        // the '#' characters.
        std::fill(std::begin(buffer), std::end(buffer), '#');
        copyBounded(buffer, c.capacity, c.text);
        EXPECT_EQ(std::string(buffer), c.expected) << "capacity " << c.capacity;
    }
}
