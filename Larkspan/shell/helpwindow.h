// The help book (HTML pages beside the program) in the program's own window.
#pragma once

#include <QString>

#include <memory>

class QTextBrowser;

class HelpViewer {
public:
    virtual ~HelpViewer() = default;
    // Shows `context`: 0 the first page, 1000 the result page's topic. A
    // missing help book leaves the call without effect.
    virtual void show(int context) = 0;
};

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
    QString bookFolder_;
    std::unique_ptr<QTextBrowser> browser_;
};
