// The contract between the main dialog and its seven pages: what the dialog
// offers the pages and the flow (WizardHost), what it calls on a page
// (CWizardPage), and what it hands to the flow (WizardFlow: Next and Cancel).
// The pages and the flow are made outside the shell by a WizardPartsFactory.
#pragma once

#include "basedialog.h"
#include "errorpart.h"
#include "handlerfence.h"
#include "lkspcommon/lkexception.h"
#include "wizardsettings.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CWizardPage;
class MessageBoxes;
class QPushButton;
class HelpViewer;
class StartupEnvironment;
class SessionController;

inline constexpr int kPageCount = 7;

// Menu commands of the main dialog.
inline constexpr int kCmdExit = 1000;
inline constexpr int kCmdHelpContents = 1001;
inline constexpr int kCmdAbout = 1002;
inline constexpr int kCmdUndockPreview = 1003;
inline constexpr int kCmdThumbnailView = 1004;
inline constexpr int kCmdReportView = 1005;

// Help contexts: the first page of the help book, and the result page's topic.
inline constexpr int kHelpDefaultTopic = 0;
inline constexpr int kHelpResultTopic = 1000;

// The state of one wizard run that the dialog keeps for the pages and the flow.
struct WizardState {
    std::string drive;                    // the drive chosen on page 2; empty until chosen
    QString driveSizeText;                // its capacity text, for the error log
    std::vector<std::string> imageFiles;  // disk images named on the command line
};

// What the main dialog offers the pages and the flow, its error log among it.
class WizardHost : public ErrorLogWriter {
public:
    virtual ~WizardHost() = default;

    virtual SessionController& controller() = 0;
    virtual const ResourceText& texts() const = 0;
    virtual MessageBoxes& messageBoxes() = 0;
    virtual const StartupEnvironment& environment() const = 0;
    virtual WizardSettings& settings() = 0;
    virtual WizardState& state() = 0;
    // The dialog itself, as the owner of boxes and child dialogs.
    virtual QWidget* dialogWidget() = 0;
    // The caption of every message box: string 10100 once the dialog is up.
    virtual QString title() const = 0;

    virtual int currentPage() const = 0;
    virtual void setCurrentPage(int page) = 0;
    virtual CWizardPage* page(int page) = 0;
    // Shows `page` with its button captions, states and focus.
    virtual void ShowPage(int page) = 0;
    // Shows step picture 5000 + `page` (pages 1 to 7).
    virtual void ShowStepBanner(int page) = 0;
    virtual QPushButton* backButton() = 0;
    virtual QPushButton* nextButton() = 0;
    virtual QPushButton* cancelButton() = 0;

    // Shows string `id` with the buttons and icon of its kind; the button
    // pressed, or kNoBox when the string is missing or `id` has no box.
    virtual int MessageBoxById(int id) = 0;
    // The report of a missing resource string.
    virtual void ShowLoadError(int id) = 0;
    // Handles every waiting event (long polling loops call it).
    virtual void PumpMessages() = 0;
    // Enables or greys the menu items (greyed while a rescue or save runs).
    virtual void EnableMenus(bool on) = 0;
    virtual bool IsPreviewUndocked() const = 0;
    virtual bool IsListView() const = 0;
    // Frees the found-file list of pages 2 and 5 (each page's ReleaseFileList).
    virtual void ReleaseFileList() = 0;

    // Writes the settings the result page and the View menu change;
    // `dispFolder` is the state of the result page's box 1281.
    virtual void SaveSettings(bool dispFolder) = 0;
    // Opens the help window: kHelpDefaultTopic or kHelpResultTopic.
    virtual void ShowHelp(int context) = 0;
    // Ends the dialog (and with it the program).
    virtual void EndDialog(int result) = 0;
};

// A page of the wizard. Pages are children of the dialog's frame; the dialog
// places, shows and hides them and calls the hooks below.
class CWizardPage : public CBaseDialog {
    Q_OBJECT
public:
    CWizardPage(WizardHost& host, int pageNumber, QWidget* parent);

    int pageNumber() const { return pageNumber_; }
    WizardHost& host() { return host_; }

    // Creates the controls and loads the texts; false ends the dialog at once.
    virtual bool InitPage() = 0;
    // Where Tab from Cancel goes on this page (page 2's drive list, page 6's
    // Browse button, page 7's box 1281); null: the dialog's own rule.
    virtual QWidget* tabTargetFromCancel() { return nullptr; }
    // Back returned to this page from the next one.
    virtual void OnBackInto() {}
    // View menu changes while this page shows.
    virtual void PreviewModeChanged(bool /*undocked*/) {}
    virtual void ListModeChanged(bool /*reportView*/) {}
    // The dialog moved (a docked window follows it).
    virtual void DialogMoved() {}
    // A modal box of the dialog (the About box) opens (false) or closes (true).
    virtual void SetPreviewWindowEnabled(bool /*enabled*/) {}
    // Frees what the page holds of the found-file list.
    virtual void ReleaseFileList() {}

protected:
    // A slot for `action` that lets no exception out into the event loop;
    // what it throws goes to the error log (part 1100).
    template <typename F>
    auto Guarded(F action)
    {
        return [this, action](auto&&...) { runLogged(host(), PART_PAGE_HANDLER, action); };
    }

private:
    WizardHost& host_;
    int pageNumber_;
};

// What happens on Next and on Cancel (also File > Exit and closing the window).
class WizardFlow {
public:
    virtual ~WizardFlow() = default;
    virtual void OnNext() = 0;
    virtual void OnExit() = 0;
};

struct WizardParts {
    std::array<CWizardPage*, kPageCount> pages{};  // pages 1 to 7, children of the frame
    std::unique_ptr<WizardFlow> flow;
};

// Makes the pages (as children of `frame`) and the flow for a dialog.
using WizardPartsFactory = std::function<WizardParts(WizardHost& host, QWidget* frame)>;
