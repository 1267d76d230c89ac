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
// was asked from, beside it (the window moved aside where the screen has no
// room on either side), and stays usable while that window (the wizard, or a
// modal dialog over it) is open. Asked from the wizard it is a window of its
// own, which the wizard's buttons go in front of when the user clicks them;
// asked from a dialog over the wizard it belongs to that dialog, which would
// block it otherwise. When that dialog goes, it passes to the window that is
// left.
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
    // Sizes and moves the window beside `owner`, moving `owner` to a screen
    // edge where neither side has room; the place, or none when it is left
    // to the window manager (a screen too narrow for both).
    std::optional<QPoint> placeBeside(QWidget* owner);

    QString bookFolder_;
    std::unique_ptr<QTextBrowser> browser_;
    QPointer<QWindow> owner_;
};
