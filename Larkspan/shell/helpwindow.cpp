#include "helpwindow.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>

namespace {
constexpr int kResultTopic = 1000;
}

HelpWindow::HelpWindow(const QString& bookFolder) : bookFolder_(bookFolder) {}

HelpWindow::~HelpWindow() = default;

QString HelpWindow::bookBesideProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/help");
}

QString HelpWindow::pageOf(int context)
{
    return context == kResultTopic ? QStringLiteral("resultaat.html") : QStringLiteral("index.html");
}

void HelpWindow::show(int context)
{
    const QString page = bookFolder_ + QLatin1Char('/') + pageOf(context);
    if (!QFileInfo(page).isFile()) {
        return;
    }
    if (!browser_) {
        // A window of its own, like the system's help viewer: it has no owner.
        browser_ = std::make_unique<QTextBrowser>();
        browser_->setOpenLinks(true);
        browser_->resize(640, 520);
    }
    browser_->setSearchPaths({bookFolder_});
    browser_->setSource(QUrl::fromLocalFile(page));
    browser_->setWindowTitle(browser_->documentTitle());
    browser_->show();
    browser_->raise();
}
