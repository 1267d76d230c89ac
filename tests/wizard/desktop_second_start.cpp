// A second start of the program for the desktop tests: the program's own
// start-up sequence, with the single-instance lock named on the command line
// (the test's running wizard holds it) and its message boxes on the screen.
// Exits with how the start-up ended (StartupEnd, as a number).
//
//   wizard_second_start LOCK_NAME
#include "larkspanapp.h"
#include "qtmessageboxes.h"
#include "resourcelibrary.h"
#include "shellfakes.h"
#include "singleinstance.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LOCK_NAME\n", argv[0]);
        return 100;
    }
    QApplication application(argc, argv);
    const std::string name = argv[1];
    QtMessageBoxes boxes;
    FakeEnvironment environment;
    TestSettings settings;
    StartupServices services{
        [] { return std::unique_ptr<ResourceText>(ResourceLibrary::open(LARKSPAN_RSRC_PATH)); },
        [&name] { return lockProgramInstance(name); },
        [&name] { showRunningProgram(name); },
        environment,
        boxes,
        settings.store,
        [](const ResourceText&) { return AttentionOutcome{}; },
        [](const ResourceText&) {},
    };
    CLarkspanApp app(std::move(services));
    return static_cast<int>(app.InitInstance());
}
