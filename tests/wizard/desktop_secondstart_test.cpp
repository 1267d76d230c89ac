// A second start while the wizard runs, on a real desktop: the running wizard
// comes back from the task bar to the front, and the second start's box
// ("already running") goes over it as the active window.
#include "desktopfixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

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

TEST(DesktopSecondStart, BringsTheRunningWizardBackAndItsBoxInFrontAsTheActiveWindow)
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
