// The wizard's window on a real desktop: the window manager offers no
// maximize for it (its size is fixed), and a second start of the program
// brings it back from the task bar to the front, with the second start's box
// ("already running") over it as the active window.
#include "desktopfixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <QWindow>

#include "larkspanapp.h"
#include "singleinstance.h"

namespace {

// The active window as the window manager has it, and the process it
// belongs to; 0 when there is none.
struct ActiveWindow {
    unsigned long id = 0;
    long pid = 0;
};

ActiveWindow activeWindow()
{
    std::string errors;
    const CommandResult active = runCommand({"xdotool", "getactivewindow"}, &errors);
    if (active.status != 0) return {};
    ActiveWindow window;
    window.id = std::strtoul(active.output.c_str(), nullptr, 10);
    const CommandResult pid = runCommand({"xdotool", "getwindowpid", std::to_string(window.id)}, &errors);
    if (pid.status == 0) window.pid = std::strtol(pid.output.c_str(), nullptr, 10);
    return window;
}

std::string windowName(unsigned long window)
{
    std::string errors;
    const CommandResult name = runCommand({"xdotool", "getwindowname", std::to_string(window)}, &errors);
    return name.status == 0 ? name.output.substr(0, name.output.find('\n')) : std::string();
}

// One property of `window`, as xprop prints it.
std::string property(unsigned long window, const char* name)
{
    std::string errors;
    return runCommand({"xprop", "-id", std::to_string(window), name}, &errors).output;
}

// The functions and decorations the window asks the window manager for
// (_MOTIF_WM_HINTS: flags, functions, decorations, ...); nothing when it
// sets none.
std::optional<std::pair<unsigned long, unsigned long>> motifHints(unsigned long window)
{
    const std::string text = property(window, "_MOTIF_WM_HINTS");
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(equals + 1));
    std::string flags, functions, decorations;
    if (!std::getline(fields, flags, ',') || !std::getline(fields, functions, ',') ||
        !std::getline(fields, decorations, ','))
        return std::nullopt;
    return std::make_pair(std::strtoul(functions.c_str(), nullptr, 0), std::strtoul(decorations.c_str(), nullptr, 0));
}

// The wizard has a fixed size: it asks for no maximize button or function
// (the Motif hints window managers read for the buttons they draw), and the
// window manager allows it none.
TEST(DesktopWizardWindow, AsksForNoMaximize)
{
    SKIP_WITHOUT_DESKTOP();
    constexpr unsigned long kAll = 0x01;
    constexpr unsigned long kMaximizeFunction = 0x10;
    constexpr unsigned long kMaximizeDecoration = 0x40;
    DesktopWizard wizard(QStringLiteral(LARKSPAN_HELP_DIR));
    wizard.run([&] {
        const unsigned long window = wizard.dialog.winId();
        const auto hints = motifHints(window);
        ASSERT_TRUE(hints.has_value()) << "no Motif hints: the window manager offers every button";
        EXPECT_EQ(hints->first & (kAll | kMaximizeFunction), 0u) << "maximize is asked for";
        EXPECT_EQ(hints->second & (kAll | kMaximizeDecoration), 0u) << "a maximize button is asked for";
        const std::string actions = property(window, "_NET_WM_ALLOWED_ACTIONS");
        EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
        EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
    });
}

TEST(DesktopWizardWindow, BringsTheRunningWizardBackAndItsBoxInFrontAsTheActiveWindow)
{
    SKIP_WITHOUT_DESKTOP();
    // The running copy holds the lock under a name of the test's own.
    const std::string name = "LARKSPAN-desktop-" + std::to_string(::getpid());
    const std::unique_ptr<SingleInstanceLock> lock = lockProgramInstance(name);
    ASSERT_NE(lock, nullptr);
    DesktopWizard wizard(QStringLiteral(LARKSPAN_HELP_DIR));
    wizard.run([&] {
        CLarkspanDlg& dialog = wizard.dialog;
        QWindow& wizardWindow = *dialog.windowHandle();
        // The user has put the wizard away in the task bar.
        ASSERT_TRUE(xdotool({"windowminimize", std::to_string(dialog.winId())}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !wizardWindow.isExposed(); }, 5000)) << "the wizard stayed shown";

        const pid_t second = startProcess({SECOND_START_PATH, name});
        ASSERT_GT(second, 0);
        ActiveWindow box;
        const bool boxActive = QTest::qWaitFor(
            [&] {
                box = activeWindow();
                return box.pid == second;
            },
            20000);
        EXPECT_TRUE(boxActive) << "no window of the second start became the active window";
        EXPECT_TRUE(QTest::qWaitFor([&] { return wizardWindow.isExposed(); }, 5000))
            << "the running wizard stayed in the task bar";
        if (boxActive) {
            EXPECT_EQ(windowName(box.id), "Larkspan");
            EXPECT_GT(stackingPosition(box.id), stackingPosition(dialog.winId())) << "the box is behind the wizard";
            // Enter closes the box, and the second start ends.
            xdotool({"key", "--window", std::to_string(box.id), "Return"});
        }
        EXPECT_EQ(endProcess(second, 10000), static_cast<int>(StartupEnd::AlreadyRunning));
        EXPECT_TRUE(dialog.isVisible());
    });
}

}  // namespace
