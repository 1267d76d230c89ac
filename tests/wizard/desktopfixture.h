// The wizard on the test's desktop (desktopsession.h): the real pages, help
// window and message boxes over a controller that finds nothing, driven with
// real X input (xdotool) while its dialog runs modally, as the program runs it.
#pragma once

#include "desktopsession.h"

#include <gtest/gtest.h>
#include "shellfakes.h"

#include "helpwindow.h"
#include "larkspandlg.h"
#include "qtmessageboxes.h"
#include "runcommand.h"
#include "wizardparts.h"

#include <QPoint>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

extern DesktopSession* gDesktop;

#define SKIP_WITHOUT_DESKTOP()                                                                  \
    do {                                                                                        \
        if (gDesktop == nullptr || !gDesktop->ready())                                          \
            GTEST_SKIP() << "no desktop: " << (gDesktop ? gDesktop->problem() : std::string()); \
    } while (0)

// Real input through the X server: it reaches the windows as a user's does,
// through the window manager and Qt's blocking of windows behind modal ones.
inline bool xdotool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string errors;
    return runCommand(argv, &errors).status == 0;
}
// The X server's input focus is on `window` (the keys typed go there).
inline bool hasXFocus(const QWidget& window)
{
    std::string errors;
    const CommandResult focus = runCommand({"xdotool", "getwindowfocus"}, &errors);
    return focus.status == 0 && std::strtoul(focus.output.c_str(), nullptr, 10) == window.winId();
}
// Types `keys` into `window` once it has the X input focus.
inline bool pressKeys(const QWidget& window, const std::string& keys)
{
    return QTest::qWaitFor([&] { return hasXFocus(window); }, 5000) && xdotool({"key", "--clearmodifiers", keys});
}
// Clicks `widget` at `point` of its own; the place is taken relative to its
// window as the X server has it, not as Qt last heard of it.
inline bool clickAt(const QWidget& widget, QPoint point)
{
    const QWidget& window = *widget.window();
    const QPoint inWindow = widget.mapTo(&window, point);
    return xdotool({"mousemove", "--window", std::to_string(window.winId()), std::to_string(inWindow.x()),
                    std::to_string(inWindow.y())}) &&
           xdotool({"click", "1"});
}

class DesktopWizard {
public:
    explicit DesktopWizard(const QString& helpFolder)
        : help(helpFolder),
          dialog(LarkspanDlgServices{texts, boxes, environment, settings.store, help, logDir.path()},
                 std::make_unique<FakeController>(), MakeWizardPartsFactory({}))
    {
    }

    // Runs the dialog modally, as the program does; `script` runs inside its
    // loop once it is shown and active, and ends it when it returns.
    void run(const std::function<void()>& script)
    {
        ASSERT_TRUE(dialog.OnInitDialog());
        QTimer::singleShot(0, &dialog, [&] {
            if (QTest::qWaitForWindowActive(&dialog, 10000)) {
                active = true;
                script();
            }
            dialog.done(0);
        });
        dialog.exec();
        EXPECT_TRUE(active) << "the wizard never became the active window";
    }

    TestTexts texts;
    QtMessageBoxes boxes;
    FakeEnvironment environment;
    TestSettings settings;
    ScratchDir logDir;
    HelpWindow help;
    CLarkspanDlg dialog;
    bool active = false;
};
