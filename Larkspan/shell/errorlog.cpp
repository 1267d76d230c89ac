#include "errorlog.h"

#include "lkspcommon/fileio.h"
#include "lkspcommon/lkdrive.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/savedfileowner.h"
#include "lkspcommon/utf8text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace {
// A line and its break fit a buffer of 260 bytes with its terminating zero.
constexpr std::size_t kLineMax = 259;

class ReportWriter {
public:
    void line(const std::string& content)
    {
        text_ += content.substr(0, utf8PrefixLength(content, kLineMax - 1)) + "\n";
    }
    void gap() { text_ += "\n\n"; }
    void end() { text_ += "\n"; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::string formatTime(const std::tm& now, const char* format)
{
    std::array<char, 64> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &now);
    return std::string(buffer.data(), length);
}

// Appends `text` to `row`, padded with spaces to `width` bytes. The row is
// built front to back: prepending to a temporary makes GCC 12 report a
// false -Wrestrict overlap at -O3.
void appendPadded(std::string& row, const std::string& text, std::size_t width)
{
    row += text;
    if (text.size() < width) {
        row.append(width - text.size(), ' ');
    }
}

}  // namespace

std::string formatErrorReport(const ErrorReport& report, const LkIOException& error, const std::tm& now)
{
    ReportWriter out;
    out.line(report.title);
    out.gap();
    out.line("--- Date ---");
    out.line(" Time : " + formatTime(now, "%Y/%m/%d %H:%M:%S"));
    out.gap();
    out.line("--- System Info ---");
    out.line(" OS : " + report.osName);
    out.gap();
    out.line("--- Application Info ---");
    out.line(" " + report.programName + "   : " + report.programVersion);
    for (const ModuleVersion& module : report.modules) {
        std::string row = " ";
        appendPadded(row, module.name, 18);
        out.line(row + " : " + module.version);
    }
    out.gap();
    out.line("--- Drive Info ---");
    const bool chosen = !report.drive.empty();
    out.line(" Drive      : " + (chosen ? report.drive : std::string("Unknown")));
    out.line(" Drive Size : " + (chosen ? report.driveSizeText : std::string("Unknown")));
    out.gap();
    out.line("--- Error Info ---");
    // The code is written as a signed number: 0xE0000001 is -536870911.
    out.line(" ErrorCode : " + std::to_string(static_cast<int32_t>(error.getErrorCode())));
    out.line(" ErrorStr  : " + std::string(error.toString()));
    if (report.operatorMode) {
        out.line(" ErrorPart : " + std::to_string(report.part));
        out.line(" ErrorFile : " + std::string(error.getErrorFileName()));
        out.line(" ErrorLine : " + std::to_string(static_cast<int32_t>(error.getErrorLineNo())));
    }
    out.end();
    return out.text();
}

std::string errorLogFileName(const std::tm& now) { return "LKSP_" + formatTime(now, "%Y%m%d%H%M%S") + ".log"; }

bool appendErrorLog(const std::filesystem::path& folder, const std::tm& now, const std::string& reportText)
{
    const std::filesystem::path logFolder = folder / "Log";
    std::error_code ignored;
    const bool made = std::filesystem::create_directories(logFolder, ignored);
    const std::filesystem::path file = logFolder / errorLogFileName(now);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    std::string bytes;
    bytes.reserve(reportText.size() + reportText.size() / 8);
    for (char c : reportText) {
        if (c == '\n') {
            bytes += '\r';
        }
        bytes += c;
    }
    const bool written =
        writeAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).done == bytes.size();
    const bool closed = ::close(fd) == 0;
    // The log lies in the user's folder: it goes to the user who started the
    // program, as saved files do, so that the user can read and remove it.
    // A folder that was there already is left as it is.
    const SavedFileOwner owner = SavedFileOwner::forDestination(folder);
    if (made) owner.handOver(logFolder);
    owner.handOver(file);
    return closed && written;
}

std::string systemNameForLog()
{
    try {
        LkSystemVersionInfo version;
        if (version.getVersion() == OS_LINUX) {
            return "Linux " + version.getRelease() + " ";
        }
    } catch (...) {
        // Part of writing a report: an unknown system leaves the name empty,
        // since the error log has nowhere to report its own failures.
    }
    return std::string();
}
