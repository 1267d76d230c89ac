// Takes the screenshots of the README: the wizard's first page, the About
// box and the attention dialog, with the real texts and pictures. Runs on any
// Qt platform: offscreen (the default) or a display such as Xvfb.
//
//   larkspan_shell_screenshots OUTPUT_FOLDER [SUFFIX]
#include "aboutdlg.h"
#include "lkspcontroller/filerescuecontroller.h"
#include "helpwindow.h"
#include "larkspandlg.h"
#include "linuxenvironment.h"
#include "messageopening.h"
#include "qtmessageboxes.h"
#include "resourcelibrary.h"
#include "settingsstore.h"
#include "wizardparts.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {
bool save(QWidget& window, const QString& folder, const QString& name, const QString& suffix)
{
    window.show();
    window.activateWindow();
    QTest::qWait(200);  // let the window manager place and paint it
    const QString file = folder + QLatin1Char('/') + name + suffix + QStringLiteral(".png");
    const bool saved = window.grab().save(file, "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(file));
    window.hide();
    return saved;
}
}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: larkspan_shell_screenshots OUTPUT_FOLDER [SUFFIX]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QDir().mkpath(folder);

    auto texts = ResourceLibrary::open(ResourceLibrary::besideProgram());
    if (!texts) {
        std::fprintf(stderr, "larkspan_shell_screenshots: no resource library beside the program\n");
        return 1;
    }
    // The user's own settings stay untouched.
    QTemporaryDir settingsFolder;
    SettingsStore settings(
        std::make_unique<QSettings>(settingsFolder.filePath(QStringLiteral("Larkspan.conf")), QSettings::IniFormat));
    QtMessageBoxes boxes;
    LinuxEnvironment environment;
    HelpWindow help(HelpWindow::bookBesideProgram());
    const LarkspanDlgServices services{*texts, boxes, environment, settings, help, settingsFolder.path().toStdString()};
    CLarkspanDlg dialog(services, std::make_unique<FileRescueController>(), MakeWizardPartsFactory({}));
    if (!dialog.OnInitDialog()) {
        std::fprintf(stderr, "larkspan_shell_screenshots: the main dialog did not initialise\n");
        return 1;
    }
    bool ok = save(dialog, folder, QStringLiteral("wizard-page1"), suffix);

    CAboutDlg about(dialog, QString(), 0, nullptr);
    ok = about.OnInitDialog() && save(about, folder, QStringLiteral("about-box"), suffix) && ok;

    CMessageOpening attention(*texts, help);
    ok = attention.OnInitDialog() && save(attention, folder, QStringLiteral("attention-dialog"), suffix) && ok;
    return ok ? 0 : 1;
}
