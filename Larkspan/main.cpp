// The wizard program: the start-up checks, then the main dialog with its
// seven pages and the rescue controller. Disk image files named on the command
// line are offered beside the removable drives.
//
//   Larkspan [IMAGE...]
#include "lkspcontroller/filerescuecontroller.h"
#include "helpwindow.h"
#include "larkspanapp.h"
#include "larkspandlg.h"
#include "linuxenvironment.h"
#include "lkspcommon/lkexception.h"
#include "qtmessageboxes.h"
#include "qttranslations.h"
#include "resourcelibrary.h"
#include "settingsstore.h"
#include "singleinstance.h"
#include "wizardparts.h"

#include <QApplication>

#include <filesystem>

namespace {
std::vector<std::string> imagesFromCommandLine(const QStringList& arguments)
{
    std::vector<std::string> images;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        std::error_code error;
        const std::filesystem::path image = std::filesystem::absolute(arguments[i].toStdString(), error);
        if (!error) {
            images.push_back(image.lexically_normal().string());
        }
    }
    return images;
}

// Runs the main dialog until it closes. A controller that cannot be built
// (no work folder) is reported, and the program ends.
void runWizard(const ResourceText& texts, QtMessageBoxes& boxes, const LinuxEnvironment& environment,
               SettingsStore& settings, HelpWindow& help, const std::vector<std::string>& images)
{
    std::unique_ptr<SessionController> controller;
    try {
        controller = std::make_unique<FileRescueController>();
    } catch (const LkIOException& error) {
        boxes.show(nullptr, QString::fromLatin1(kProgramCaption), QString::fromUtf8(error.toString()),
                   MessageButtons::Ok, MessageIcon::Stop);
        return;
    }
    const LarkspanDlgServices services{texts, boxes, environment, settings, help, std::filesystem::current_path()};
    CLarkspanDlg dialog(services, std::move(controller), MakeWizardPartsFactory(images));
    dialog.state().imageFiles = images;
    dialog.run();
}
}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    installQtTranslations(application);
    const std::vector<std::string> images = imagesFromCommandLine(QApplication::arguments());

    QtMessageBoxes boxes;
    LinuxEnvironment environment;
    SettingsStore settings;
    HelpWindow help(HelpWindow::bookBesideProgram());
    StartupServices services{
        [] { return std::unique_ptr<ResourceText>(ResourceLibrary::open(ResourceLibrary::besideProgram())); },
        [] { return lockProgramInstance(kInstanceLockName); },
        [] { showRunningProgram(kInstanceLockName); },
        environment,
        boxes,
        settings,
        [&help](const ResourceText& texts) { return runAttentionDialog(texts, help); },
        [&](const ResourceText& texts) {
            try {
                runWizard(texts, boxes, environment, settings, help, images);
            } catch (const std::exception& error) {
                qCritical("Larkspan: %s", error.what());
            }
        },
    };
    CLarkspanApp app(std::move(services));
    app.InitInstance();
    // The program's work ends with its dialogs; no event loop of its own runs.
    return 0;
}
