#include "helpwindow.h"

#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <optional>

namespace {
constexpr int kResultTopic = 1000;
constexpr int kWidth = 640;
constexpr int kHeight = 520;
// Narrower than this, help does not go beside its owner: the owner moves
// aside first, and where even that leaves too little room, help is left
// where the window manager puts it.
constexpr int kMinWidthBeside = 400;
constexpr int kGap = 8;

// The window help is asked from: the modal one in front (the wizard, or a
// dialog over it), else the active one.
QWidget* windowInFront(const QWidget* help)
{
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr) owner = QApplication::activeWindow();
    if (owner == nullptr || owner == help) return nullptr;
    return owner->window();
}
}  // namespace

HelpWindow::HelpWindow(const QString& bookFolder) : bookFolder_(bookFolder) {}

HelpWindow::~HelpWindow() = default;

QString HelpWindow::bookBesideProgram() { return QCoreApplication::applicationDirPath() + QStringLiteral("/help"); }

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
    const bool firstShow = !browser_;
    if (!browser_) {
        browser_ = std::make_unique<QTextBrowser>();
        // A dialog-type window: the window manager keeps it in front of the
        // window it belongs to. Its own frame has every button a window has.
        browser_->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                 Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
        browser_->setObjectName(QStringLiteral("helpWindow"));
        browser_->setOpenLinks(true);
        browser_->resize(kWidth, kHeight);
        QObject::connect(browser_.get(), &QTextBrowser::sourceChanged, browser_.get(),
                         [browser = browser_.get()] { browser->setWindowTitle(browser->documentTitle()); });
    }
    browser_->setSearchPaths({bookFolder_});
    browser_->setSource(QUrl::fromLocalFile(page));
    browser_->setWindowTitle(browser_->documentTitle());
    QWidget* owner = windowInFront(browser_.get());
    const std::optional<QPoint> beside =
        firstShow || !browser_->isVisible() ? placeBeside(owner) : std::optional<QPoint>();
    belongTo(owner);
    browser_->show();
    // A window manager may put a new dialog-type window where it sees fit;
    // asked again once the window is there, it moves it.
    if (beside) browser_->move(*beside);
    browser_->raise();
    browser_->activateWindow();
}

void HelpWindow::belongTo(QWidget* owner)
{
    browser_->winId();  // the native window, to name its owner
    QWindow* window = browser_->windowHandle();
    if (window == nullptr) return;
    QWindow* ownerWindow = owner != nullptr ? owner->windowHandle() : nullptr;
    if (ownerWindow != owner_.data()) {
        if (owner_) QObject::disconnect(owner_.data(), &QObject::destroyed, browser_.get(), nullptr);
        owner_ = ownerWindow;
        // A dialog over the wizard (the About box) goes before the help
        // window: help passes to the modal window left, which would block it
        // otherwise.
        if (ownerWindow != nullptr)
            QObject::connect(ownerWindow, &QObject::destroyed, browser_.get(), [this] {
                owner_ = nullptr;
                belongTo(windowInFront(browser_.get()));
            });
    }
    // Help belongs to the window it was asked from only where that window
    // would otherwise block it (a modal dialog over the wizard, which keeps
    // it in front then). The wizard blocks no other window, so help asked
    // from it is a window of its own: beside the wizard, and behind it when
    // the user clicks the wizard.
    const bool blocks = owner != nullptr && owner->windowModality() == Qt::ApplicationModal;
    window->setTransientParent(blocks ? ownerWindow : nullptr);
}

std::optional<QPoint> HelpWindow::placeBeside(QWidget* owner)
{
    if (owner == nullptr) return std::nullopt;
    const QScreen* screen = owner->screen();
    if (screen == nullptr) return std::nullopt;
    const QRect room = screen->availableGeometry();
    // The help window's frame is taken to be as wide as the owner's (one
    // window manager draws both); the place is that of the frame.
    const QMargins frame(owner->geometry().left() - owner->frameGeometry().left(),
                         owner->geometry().top() - owner->frameGeometry().top(),
                         owner->frameGeometry().right() - owner->geometry().right(),
                         owner->frameGeometry().bottom() - owner->geometry().bottom());
    const int frameWidth = frame.left() + frame.right();
    QRect beside = owner->frameGeometry();
    const auto roomRight = [&] { return room.right() - beside.right() - kGap - frameWidth; };
    const auto roomLeft = [&] { return beside.left() - room.left() - kGap - frameWidth; };
    if (std::max(roomRight(), roomLeft()) < kMinWidthBeside) {
        // No room on either side: the owner moves to the screen's edge that
        // has more room, so that help fits beside it and covers none of its
        // buttons.
        const int left = roomRight() >= roomLeft() ? room.left() : room.right() + 1 - beside.width();
        if (room.width() - beside.width() - kGap - frameWidth < kMinWidthBeside) return std::nullopt;
        beside.moveLeft(left);
        owner->move(beside.topLeft());
    }
    const int right = roomRight();
    const int width = std::min(kWidth, std::max(right, roomLeft()));
    const int height = std::min(kHeight, room.height() - frame.top() - frame.bottom());
    const int x = right >= roomLeft() ? beside.right() + 1 + kGap : beside.left() - kGap - frameWidth - width;
    const int y = std::clamp(beside.top(), room.top(), room.bottom() + 1 - height - frame.top() - frame.bottom());
    browser_->resize(width, height);
    browser_->move(x, y);
    return QPoint(x, y);
}
