// The desktop tests run under an X server of their own with a window manager
// (desktopsession.h); where none can be started, the QApplication runs
// offscreen and every test skips. Listing the tests starts no server. The
// screen is 1920x1080, or the WIDTHxHEIGHT of LKSP_DESKTOP_SCREEN.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "desktopfixture.h"
#include "scratchdir.h"

DesktopSession* gDesktop = nullptr;

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::unique_ptr<DesktopSession> desktop;
    int width = 1920;
    int height = 1080;
    if (const char* screen = std::getenv("LKSP_DESKTOP_SCREEN"))
        if (std::sscanf(screen, "%dx%d", &width, &height) != 2) return 2;
    if (!listing) desktop = std::make_unique<DesktopSession>(width, height);
    gDesktop = desktop.get();
    qputenv("QT_QPA_PLATFORM", gDesktop && gDesktop->ready() ? "xcb" : "offscreen");
    // What Qt's dialogs keep of themselves (sizes, columns) goes to a folder
    // of this run, so that each run starts from Qt's own defaults.
    const ScratchDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
