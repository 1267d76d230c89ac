// The help book (HTML pages beside the program) in the program's own window.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QTextBrowser;
class QWidget;
class QWindow;

class HelpViewer {
public:
    virtual ~HelpViewer() = default;
    // Shows `context`: 0 the first page, 1000 the result page's topic. A
    // missing help book leaves the call without effect.
    virtual void show(int context) = 0;
};

// A help window as the desktop has them: it opens in front of the window it
// was asked from, beside it where the screen has room, and stays usable while
// that window (the modal wizard, or a dialog over it) is open: it belongs to
// that window, so the modal window does not block it and the window manager
// keeps it in front. When that window goes, it passes to the modal window
// that is left.
class HelpWindow : public HelpViewer {
public:
    // `bookFolder`: the folder of the help book's pages.
    explicit HelpWindow(const QString& bookFolder);
    ~HelpWindow() override;
    void show(int context) override;

    // The help book beside the running program.
    static QString bookBesideProgram();
    // The page of `context`, relative to the book's folder.
    static QString pageOf(int context);
    QTextBrowser* browser() { return browser_.get(); }

private:
    void belongTo(QWidget* owner);
    // Sizes and moves the window beside `owner` where the screen has room;
    // the place, or none when it is left to the window manager.
    std::optional<QPoint> placeBeside(const QWidget* owner);

    QString bookFolder_;
    std::unique_ptr<QTextBrowser> browser_;
    QPointer<QWindow> owner_;
};
