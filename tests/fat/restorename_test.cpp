// The names found files are restored under when the caller gives no path:
// card text in, one safe file name of the archive folder out. Also what a
// new record holds, names included.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lksprestore/archivefilecontrol.h"
#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kFolder = "/work/__Larkspan/";

struct NameCase {
    std::string stored;
    std::optional<std::string> restored;  // empty: refused with `code`
    uint32_t code = 0;
};

void PrintTo(const NameCase& row, std::ostream* out) { *out << '"' << row.stored << '"'; }

const NameCase kNames[] = {
    {"IMG_0001.JPG", "IMG_0001.JPG"},
    {"README", "README"},
    {"README   ", "README"},
    {"NAME  .JPG", "NAME  .JPG"},  // a name with both parts stays as stored
    {".MTS", "LKSPWORK.MTS"},
    {"", "LKSPWORK.BIN"},
    {"   .JPG  ", "LKSPWORK.JPG"},
    {".", "LKSPWORK."},
    // Our archives share the folder: a restore must never replace one.
    {"fat0001.bin", "~fat0001.bin"},
    {"FILE0001.BIN", "~FILE0001.BIN"},
    {"Avchd0001.Bin", "~Avchd0001.Bin"},
    {"FAT0001.BIN  ", "~FAT0001.BIN"},
    {"FAT0002.BIN", "FAT0002.BIN"},
    // Card text that tries to leave the folder keeps only its last part.
    {"../x.jpg", "x.jpg"},
    {"a/b.jpg", "b.jpg"},
    {"../../../etc/cron.d/job", "job"},
    {"/etc/passwd", "passwd"},
    {"..\\..\\evil.exe", "evil.exe"},
    {"DCIM/", "LKSPWORK.BIN"},
    {"...", "..."},
    {"..", std::nullopt, LkError::InvalidParameter},
    {"x/..", std::nullopt, LkError::InvalidParameter},
    {std::string(200, 'n'), std::string(200, 'n')},
    {std::string(252, 'n') + ".jpg", std::nullopt, LkError::FilenameTooLong},
};

class RestoreName : public ::testing::TestWithParam<NameCase> {};

// A find listed under `shortName`; only its name matters here.
ArchiveFileInfoPtr recordNamed(const std::string& shortName)
{
    return std::make_shared<ARCHIVE_FILE_INFO>(FindNames{shortName}, 0, FOUND_FAT_LIVE, SectorPlace{});
}
}  // namespace

TEST_P(RestoreName, IsOneSafeFileNameOfTheArchiveFolder)
{
    const NameCase& row = GetParam();
    ArchiveFileControl control;
    control.setTempFolder(kFolder);
    control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{recordNamed(row.stored)}));
    if (row.restored) {
        EXPECT_EQ(control.getRestoreFileName(0), kFolder + *row.restored);
    } else {
        try {
            control.getRestoreFileName(0);
            ADD_FAILURE() << "accepted";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), row.code);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RestoreName, ::testing::ValuesIn(kNames));

TEST(RestoreNamePath, APathThatWouldBeCutIsRefused)
{
    ArchiveFileControl control;
    control.setArchiveFileList(
        std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{recordNamed(std::string(200, 'n') + ".jpg")}));

    // The folder gets a separator before the 204-character name.
    const std::string fits(ArchiveFileControl::kMaxBuiltPath - 205, 'f');
    control.setTempFolder(fits.c_str());
    EXPECT_EQ(control.getRestoreFileName(0).size(), ArchiveFileControl::kMaxBuiltPath);
    control.setTempFolder((fits + "f").c_str());
    try {
        control.getRestoreFileName(0);
        ADD_FAILURE() << "a path of " << ArchiveFileControl::kMaxBuiltPath + 1 << " characters was accepted";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::FilenameTooLong);
    }
}

TEST(RestoreNamePath, NoListOrAnIndexPastItIsRefused)
{
    ArchiveFileControl control;
    EXPECT_THROW(control.getRestoreFileName(0), LkIOException);
    control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(1, recordNamed("")));
    EXPECT_NO_THROW(control.getRestoreFileName(0));
    EXPECT_THROW(control.getRestoreFileName(1), LkIOException);
}

TEST(ArchiveFileInfo, NewRecordIsUnsettledAndNotArchived)
{
    const ARCHIVE_FILE_INFO record({".JPG"}, 0, FOUND_BY_SIGNATURE, SectorPlace{5, 0});
    EXPECT_STREQ(record.archiveName(), "");
    EXPECT_STREQ(record.shortName(), ".JPG");
    EXPECT_STREQ(record.longName(), "");
    EXPECT_EQ(record.size(), 0u);
    EXPECT_EQ(record.kind(), RESTORE_SECTOR);
    EXPECT_EQ(record.howFound(), FOUND_BY_SIGNATURE);
    EXPECT_FALSE(record.clusters());
    EXPECT_FALSE(record.isHidden());
    EXPECT_FALSE(record.isSettled());
    EXPECT_EQ(record.zeroFilled(), 0u);
    EXPECT_FALSE(record.keptCardCopy());
    EXPECT_FALSE(record.archivedCopy());
    EXPECT_FALSE(record.pluginPlace());
    EXPECT_FALSE(record.streamPlace());
}

TEST(BoundedCopy, RecordNameFieldsHoldTheirCapacityLessOne)
{
    const std::string name(1000, 'n');
    const ARCHIVE_FILE_INFO record({name}, 0, FOUND_FAT_LIVE, SectorPlace{});
    EXPECT_EQ(std::string_view(record.shortName()).size(), ARCHIVE_FILE_INFO::kNameSize - 1);
}
