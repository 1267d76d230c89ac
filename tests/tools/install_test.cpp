// The installed program: `cmake --install` of this build into a new prefix,
// then lksp started from PREFIX/bin on test cards (its libraries and
// plug-ins found from the program folder it was installed into), and the
// desktop entry, launcher, icon and polkit action checked as installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mediafiles.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;

const std::string kDesktopEntry = "share/applications/com.brevanta.Larkspan.desktop";
const std::string kPolkitAction = "share/polkit-1/actions/com.brevanta.larkspan.policy";
const std::string kPolkitDtd = "/usr/share/polkit-1/policyconfig-1.dtd";

std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of `key=` in a desktop entry, or of `<annotate key="KEY">` in a
// polkit action: the text between `start` and `end` after the first `start`.
std::string between(const std::string& text, const std::string& start, const std::string& end)
{
    const size_t at = text.find(start);
    if (at == std::string::npos) return {};
    const size_t from = at + start.size();
    return text.substr(from, text.find(end, from) - from);
}

class InstalledProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string errors;
        const CommandResult result =
            runCommand({LKSP_CMAKE_COMMAND, "--install", LKSP_BUILD_DIR, "--prefix", prefix_.string()}, &errors);
        ASSERT_EQ(result.status, 0) << result.output << errors;
    }

    // lksp rescue IMAGE OUT from PREFIX/bin, with its own work folder; the
    // manifest's text, empty when the rescue failed.
    std::string rescue(const std::string& image, const std::string& name)
    {
        const fs::path temp = scratch_.path() / ("tmp-" + name);
        fs::create_directories(temp);
        const fs::path out = scratch_.path() / name;
        std::string errors;
        const CommandResult result = runCommand(
            {"env", "TMPDIR=" + temp.string(), (prefix_ / "bin/lksp").string(), "rescue", image, out.string()},
            &errors);
        EXPECT_EQ(result.status, 0) << errors;
        return readText(out / "manifest.txt");
    }

    ScratchDir scratch_;
    fs::path prefix_ = scratch_.path() / "prefix";
};

TEST_F(InstalledProgram, LkspRescuesFromTheInstalledFolder)
{
    // Through bin/ into the program folder, where libraries and plug-ins lie.
    const fs::path program = fs::canonical(prefix_ / "bin/lksp");
    EXPECT_NE(program.parent_path(), fs::canonical(binDir()));
    EXPECT_TRUE(fs::is_directory(program.parent_path() / "plugin"));

    // Live and deleted files, through the file-system analysis.
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.partitioning = CardPartitioning::Mbr;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
        .deleteFile("DCIM/100TEST/IMG_0002.JPG");
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const std::string cardManifest = rescue(card.image, "card");
    for (const char* path : {"DCIM/100TEST/IMG_0001.JPG", "DCIM/100TEST/IMG_0002.JPG"}) {
        EXPECT_NE(cardManifest.find(card.file(path).sha256), std::string::npos) << path << " not given back";
    }

    // A picture on an image without a file system, which only the installed
    // plug-ins find.
    const std::vector<uint8_t> picture = makeJpeg(scratch_, 320, 240, "picture.jpg");
    constexpr size_t kAt = 64 * 1024;
    std::vector<uint8_t> raw(kAt + picture.size() + 2 * kAt);
    std::copy(picture.begin(), picture.end(), raw.begin() + kAt);
    writeWholeFile(scratch_.file("raw.img"), raw);
    EXPECT_NE(rescue(scratch_.file("raw.img"), "raw").find(sha256Hex(picture)), std::string::npos)
        << "the picture was not given back";
}

TEST_F(InstalledProgram, DesktopEntryStartsTheWizardThroughPolkit)
{
    if (!LKSP_WIZARD_BUILT) GTEST_SKIP() << "the wizard is not part of this build";
    const fs::path entry = prefix_ / kDesktopEntry;
    ASSERT_TRUE(fs::is_regular_file(entry));
    const bool validator = haveTool("desktop-file-validate");
    if (validator) {
        std::string errors;
        const CommandResult result = runCommand({"desktop-file-validate", entry.string()}, &errors);
        EXPECT_EQ(result.status, 0) << result.output << errors;
        EXPECT_EQ(result.output + errors, "");
    }

    // The entry starts the installed launcher, which asks pkexec for the
    // wizard that the polkit action names, and the theme holds its icon.
    const std::string desktop = readText(entry);
    const fs::path launcher = between(desktop, "\nExec=", "\n");
    EXPECT_EQ(launcher, prefix_ / "bin/larkspan");
    EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::others_exec, fs::perms::others_exec);
    const std::string icon = between(desktop, "\nIcon=", "\n");
    EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/icons/hicolor/48x48/apps" / (icon + ".png"))) << icon;

    const std::string action = readText(prefix_ / kPolkitAction);
    const fs::path wizard = between(action, "<annotate key=\"org.freedesktop.policykit.exec.path\">", "<");
    EXPECT_TRUE(fs::is_regular_file(wizard)) << wizard;
    EXPECT_EQ(fs::canonical(wizard).parent_path(), fs::canonical(prefix_ / "bin/lksp").parent_path());
    EXPECT_NE(readText(launcher).find("program='" + wizard.string() + "'"), std::string::npos);
    if (haveTool("xmllint")) {
        // Valid where polkit's document type is installed, else well-formed.
        std::vector<std::string> argv = {"xmllint", "--noout", "--nonet"};
        if (fs::exists(kPolkitDtd)) argv.insert(argv.end(), {"--dtdvalid", kPolkitDtd});
        argv.push_back((prefix_ / kPolkitAction).string());
        std::string errors;
        EXPECT_EQ(runCommand(argv, &errors).status, 0) << errors;
    }
    if (!validator) GTEST_SKIP() << "desktop-file-validate is not installed: the entry was not validated";
}

// The launcher, the entry and the action hold the wizard's path unquoted: a
// prefix that would need quoting is refused with a message, not written.
TEST_F(InstalledProgram, PrefixThatNeedsQuotingIsRefused)
{
    if (!LKSP_WIZARD_BUILT) GTEST_SKIP() << "the wizard is not part of this build";
    const fs::path prefix = scratch_.path() / "two words";
    std::string errors;
    const CommandResult result =
        runCommand({LKSP_CMAKE_COMMAND, "--install", LKSP_BUILD_DIR, "--prefix", prefix.string()}, &errors);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(errors.find("cannot be installed under a path with spaces"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(prefix / kDesktopEntry));
    EXPECT_FALSE(fs::exists(prefix / "bin/larkspan"));
}

// The launcher run by a user (a stand-in `id` says uid 1000): it hands the
// wizard and every argument to pkexec (a stand-in that prints what it got),
// names the default X authority file that root would not find, and says so
// when there is no pkexec.
TEST_F(InstalledProgram, LauncherHandsTheWizardToPkexec)
{
    if (!LKSP_WIZARD_BUILT) GTEST_SKIP() << "the wizard is not part of this build";
    const fs::path tools = scratch_.path() / "tools";
    const fs::path home = scratch_.path() / "home";
    fs::create_directories(tools);
    fs::create_directories(home);
    std::ofstream(tools / "id") << "#!/bin/sh\necho 1000\n";
    std::ofstream(home / ".Xauthority") << "cookie";
    fs::permissions(tools / "id", fs::perms::owner_all);
    const std::string wizard = (prefix_ / LKSP_INSTALL_PROGRAM_DIR / "Larkspan").string();
    const std::string launcher = (prefix_ / "bin/larkspan").string();
    const std::string args = "card one.img\n--second\n";

    struct Case {
        const char* name;
        bool pkexec;
        std::vector<std::string> environment;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"default authority file",
         true,
         {"DISPLAY=:5"},
         0,
         "XAUTHORITY=" + (home / ".Xauthority").string() + "\n" + wizard + "\n" + args},
        {"authority file named",
         true,
         {"DISPLAY=:5", "XAUTHORITY=/run/user/1000/xauth"},
         0,
         "XAUTHORITY=/run/user/1000/xauth\n" + wizard + "\n" + args},
        {"no display", true, {}, 0, "XAUTHORITY=\n" + wizard + "\n" + args},
        {"no pkexec", false, {"DISPLAY=:5"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(tools / "pkexec");
        if (c.pkexec) {
            std::ofstream(tools / "pkexec") << "#!/bin/sh\necho \"XAUTHORITY=$XAUTHORITY\"\nprintf '%s\\n' \"$@\"\n";
            fs::permissions(tools / "pkexec", fs::perms::owner_all);
        }
        std::vector<std::string> argv = {"env", "-i", "PATH=" + tools.string(), "HOME=" + home.string()};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
        argv.insert(argv.end(), {"/bin/sh", launcher, "card one.img", "--second"});
        std::string errors;
        const CommandResult result = runCommand(argv, &errors);
        EXPECT_EQ(result.status, c.status) << errors;
        EXPECT_EQ(result.output, c.output);
        if (!c.pkexec) {
            EXPECT_NE(errors.find("pkexec"), std::string::npos) << errors;
        }
    }
}
}  // namespace
