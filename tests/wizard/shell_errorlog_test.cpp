// The error log: the report byte for byte, its file and its folder.
#include "shellfakes.h"

#include "errorlog.h"
#include "errorpart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {
// std::tm counts years from 1900 and months from 0, so at(2026, 1, 31, 23, 59, 58) stores tm_year
// 126 and tm_mon 0. The value is never normalised, so the weekday, day of the year and
// daylight-saving fields stay zero.
std::tm at(int year, int month, int day, int hour, int minute, int second)
{
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

// Each test takes this report and changes only the field it is about, so the expected texts below
// depend on these exact values.
ErrorReport sampleReport(bool operatorMode)
{
    ErrorReport report;
    report.title = "Larkspan";
    // The space at the end is part of the expected output: the OS line in the golden text ends
    // with it, so trimming the name would fail the byte comparison.
    report.osName = "Linux 6.1.0-18-amd64 ";
    report.programName = "Larkspan";
    report.programVersion = "0.1.0";
    report.modules = {{"libLKSPCommon.so", "0.1.0"}, {"jpeg.so", "0.1.0"}};
    report.drive = "/dev/sdb";
    report.driveSizeText = "1.9 GB";
    report.operatorMode = operatorMode;
    report.part = PART_SAVE;
    return report;
}

// Binary mode keeps the line breaks as they are on disk, which the \r\n comparisons rely on. A
// file that cannot be opened gives an empty string, so a missing log shows up as a mismatch.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The file has \r\n breaks while the formatted text has plain \n, so the conversion belongs to
// appendErrorLog. The module names share one column: 16 characters plus 3 spaces and 7 plus 12
// both put the colon after 19, while the program's own line has its own spacing.
const std::string kGoldenOff =
    "Larkspan\r\n"
    "\r\n\r\n"
    "--- Date ---\r\n"
    " Time : 2026/01/31 23:59:58\r\n"
    "\r\n\r\n"
    "--- System Info ---\r\n"
    " OS : Linux 6.1.0-18-amd64 \r\n"
    "\r\n\r\n"
    "--- Application Info ---\r\n"
    " Larkspan   : 0.1.0\r\n"
    " libLKSPCommon.so   : 0.1.0\r\n"
    " jpeg.so            : 0.1.0\r\n"
    "\r\n\r\n"
    "--- Drive Info ---\r\n"
    " Drive      : /dev/sdb\r\n"
    " Drive Size : 1.9 GB\r\n"
    "\r\n\r\n"
    "--- Error Info ---\r\n"
    " ErrorCode : 112\r\n"
    " ErrorStr  : There is not enough space on the disk.\r\n"
    "\r\n";

// These lines appear only in operator mode. The part is PART_SAVE printed as a number; file and
// line are the ones given to the exception.
const std::string kOperatorLines =
    " ErrorPart : 1300\r\n"
    " ErrorFile : archivefilecontrol\r\n"
    " ErrorLine : 812\r\n";
}  // namespace

TEST(ErrorLog, WritesTheReportByteForByteWithAndWithoutOperatorMode)
{
    const LkIOException error(LkError::DiskFull, "archivefilecontrol", 812);
    const std::tm now = at(2026, 1, 31, 23, 59, 58);
    for (bool operatorMode : {false, true}) {
        SCOPED_TRACE(operatorMode);
        // A new folder for each pass is needed because both passes use the same time and so the
        // same file name; in a shared folder the second report would be appended to the first.
        ScratchDir dir;
        ASSERT_TRUE(appendErrorLog(dir.path(), now, formatErrorReport(sampleReport(operatorMode), error, now)));
        std::string golden = kGoldenOff;
        if (operatorMode) {
            // The golden text ends in \r\n\r\n. Inserting two bytes before the end puts the
            // operator lines after ErrorStr and keeps the closing blank line last.
            golden.insert(golden.size() - 2, kOperatorLines);
        }
        EXPECT_EQ(readFile(dir.path() / "Log" / "LKSP_20260131235958.log"), golden);
    }
}

TEST(ErrorLog, NoDriveChosenSaysUnknownTwice)
{
    ErrorReport report = sampleReport(false);
    report.drive.clear();
    // With no drive, a size left over from an earlier choice must not be printed; this text would
    // show it.
    report.driveSizeText = "stale";
    const std::string text = formatErrorReport(report, LkIOException(), at(2026, 1, 1, 0, 0, 0));
    EXPECT_NE(text.find(" Drive      : Unknown\n Drive Size : Unknown\n"), std::string::npos);
}

TEST(ErrorLog, CodesAreSignedAndAnUnknownErrorHasCodeZero)
{
    const std::tm now = at(2026, 1, 1, 0, 0, 0);
    const std::string unexpected =
        formatErrorReport(sampleReport(true), LkIOException(LkError::UnexpectedException, "x", 1), now);
    // The code is printed as a signed 32-bit number: 0xE0000001 is 3758096385 unsigned, and minus
    // 4294967296 that gives -536870911.
    EXPECT_NE(unexpected.find(" ErrorCode : -536870911\n"), std::string::npos);
    ErrorReport unknown = sampleReport(true);
    unknown.part = PART_RESCUE_UNKNOWN;
    const std::string text = formatErrorReport(unknown, LkIOException(0, "", 0), now);
    EXPECT_NE(text.find(" ErrorCode : 0\n"), std::string::npos);
    EXPECT_NE(text.find(" ErrorPart : 1001\n ErrorFile : \n ErrorLine : 0\n"), std::string::npos);
}

TEST(ErrorLog, AnEmptySystemNameKeepsKeyAndSeparator)
{
    ErrorReport report = sampleReport(false);
    report.osName.clear();
    const std::string text = formatErrorReport(report, LkIOException(), at(2026, 1, 1, 0, 0, 0));
    EXPECT_NE(text.find("\n OS : \n"), std::string::npos);
}

TEST(ErrorLog, ALongLineIsCutOnAWholeCharacterAndKeepsItsBreak)
{
    ErrorReport report = sampleReport(false);
    // "/dev/" + 'é' (two bytes) repeated: the cut falls inside a character.
    report.drive = "/dev/" + [] {
        std::string name;
        for (int i = 0; i < 200; ++i) {
            name += "\xC3\xA9";
        }
        return name;
    }();
    const std::string text = formatErrorReport(report, LkIOException(), at(2026, 1, 1, 0, 0, 0));
    const std::size_t start = text.find(" Drive      : ");
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The limit of 259 bytes counts the line break, which leaves 258 for the text. After the 19
    // bytes of key and "/dev/" 239 remain, an odd number, so the last byte would be half a
    // character and is dropped.
    EXPECT_LE(line.size() + 1, 259u);
    EXPECT_EQ(line.size(), 257u);                                 // 14 + 5 + 119 whole characters of two bytes
    // Qt replaces a broken sequence while decoding, so a half character would not survive the
    // round trip unchanged.
    EXPECT_EQ(QString::fromStdString(line).toStdString(), line);  // valid UTF-8
    EXPECT_EQ(text.compare(end, 12, "\n Drive Size"), 0);         // the next line starts on its own
}

TEST(ErrorLog, TwoReportsInOneSecondShareAFileAndTheFolderIsMade)
{
    ScratchDir dir;
    const std::tm now = at(2026, 3, 4, 5, 6, 7);
    const std::string first = formatErrorReport(sampleReport(false), LkIOException(2, "a", 1), now);
    const std::string second = formatErrorReport(sampleReport(false), LkIOException(21, "b", 2), now);
    ASSERT_TRUE(appendErrorLog(dir.path(), now, first));
    ASSERT_TRUE(appendErrorLog(dir.path(), now, second));
    const std::string content = readFile(dir.path() / "Log" / errorLogFileName(now));
    EXPECT_EQ(errorLogFileName(now), "LKSP_20260304050607.log");
    // The \r\n is part of the search, since " ErrorCode : 2" alone would also match the line with
    // code 21.
    const std::size_t firstCode = content.find(" ErrorCode : 2\r\n");
    const std::size_t secondCode = content.find(" ErrorCode : 21\r\n");
    ASSERT_NE(firstCode, std::string::npos);
    ASSERT_NE(secondCode, std::string::npos);
    EXPECT_LT(firstCode, secondCode);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path() / "Log")->path().filename(), "LKSP_20260304050607.log");
}

TEST(ErrorLog, AFolderThatCannotBeMadeMeansNoReportAndNoThrow)
{
    ScratchDir dir;
    // The temporary stream closes at the end of this statement, so a plain file already holds the
    // name Log when the folder is to be made. An exception from the call below would fail the test
    // as well.
    std::ofstream(dir.file("Log")) << "a file where the folder should be";
    const std::tm now = at(2026, 3, 4, 5, 6, 7);
    EXPECT_FALSE(appendErrorLog(dir.path(), now, "x\n"));
}
