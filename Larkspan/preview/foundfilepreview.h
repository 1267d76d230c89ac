// The preview of the found-file list (page 5): restores the selected found
// file into a temporary file, shows it in the preview window, and keeps the
// window docked or floating as the View menu says. The page owns one of these
// and forwards its Preview button, double-clicks and mode changes to it.
#pragma once

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mediaviewer.h"
#include "previewwindow.h"

class ErrorLogWriter;
class LkIOException;
class MessageBoxes;
class ResourceText;
class SessionController;
class WizardHost;

// What the preview needs of the wizard.
struct PreviewServices {
    SessionController* controller = nullptr;
    const ResourceText* texts = nullptr;
    MessageBoxes* boxes = nullptr;
    // The main dialog: owner of the windows and what a docked window follows.
    QWidget* mainWindow = nullptr;
    // Where failed restores and what the preview's handlers let out are
    // reported; required, and it outlives the preview.
    ErrorLogWriter* errorLog = nullptr;
    std::function<void()> showHelp;

    static PreviewServices fromHost(WizardHost& host);
};

// The row of the list to preview.
struct PreviewRow {
    int row = -1;
    unsigned index = 0;  // the found file's index in the controller's list
    uint64_t size = 0;   // its size in bytes
    int kind = 0;        // its FileKind
    QString name;        // the row's name (column 0)
};

// Files larger than this are restored in the background behind a progress dialog.
inline constexpr uint64_t kPreviewForegroundLimit = 0x500000;
// Message shown when the disk is too full for the preview copy.
inline constexpr int kStrPreviewDiskFull = 10225;
// What a video pane says when it has no picture to show.
inline constexpr int kStrPreviewNoPicture = 10241;

class FoundFilePreview {
public:
    using ViewerFactory = std::function<std::unique_ptr<MediaViewer>()>;

    // `viewers` makes the media viewer of each preview window (null: Qt
    // Multimedia). Throws std::invalid_argument without an error log.
    explicit FoundFilePreview(PreviewServices services, ViewerFactory viewers = {});
    ~FoundFilePreview();
    FoundFilePreview(const FoundFilePreview&) = delete;
    FoundFilePreview& operator=(const FoundFilePreview&) = delete;

    // Settings copied by the page: operator mode keeps the file when the
    // window hides; display mode 0 turns the preview off.
    void setOperatorMode(bool on) { operatorMode_ = on; }
    void setDisplayMode(bool on) { displayMode_ = on; }
    // The page's Preview button: `stop` true shows "Stoppen", false "Voorbeeld".
    void setButtonCaption(std::function<void(bool stop)> caption) { buttonCaption_ = std::move(caption); }
    // The page's list layout, run between a mode change and the new window.
    void setLayoutList(std::function<void()> layout) { layoutList_ = std::move(layout); }

    // Preview of the selected row (none selected: the pane shows nothing).
    void ShowPreview(const std::optional<PreviewRow>& selected);
    // The Preview button while playing, and the pane stopped by the page.
    void StopPane();
    // Forgets and wipes the previewed file (leaving page 5, ending the program).
    void ClearPane();
    // View menu: 1 floating window, 0 docked.
    void SetPreviewMode(int mode);
    void ApplyPreviewMode();
    // A docked window follows the main window.
    void PlaceDockedPreview();
    void HidePreview();
    // The pane reports playback: 1 stopped, 0 started.
    void OnPreviewState(int stopped);

    // Restores the row's found file for the preview; its path, "" on failure.
    std::string PreviewSelected(const PreviewRow& row);

    bool playing() const { return playing_; }
    const std::string& previewFile() const { return previewFile_; }
    CPreviewWindow& window() { return *window_; }

private:
    // Restores (or reuses) the selected row's file; its kind. `failed` is set
    // when the restore failed.
    int PrepareSelectedFile(const std::optional<PreviewRow>& selected, bool& failed);
    CPreviewWindow* MakeWindow(bool floating);
    // Destroys the window, unless its owner, the main window, did already.
    void DestroyWindow();
    void ReportRestoreError(const LkIOException& error);
    ErrorLogWriter& errorLog() { return *services_.errorLog; }

    PreviewServices services_;
    ViewerFactory viewers_;
    QPointer<CPreviewWindow> window_;
    int previewMode_ = 0;
    bool operatorMode_ = false;
    bool displayMode_ = true;
    bool playing_ = false;
    std::string previewFile_;
    QString previewName_;
    int previewRow_ = -1;
    std::function<void(bool)> buttonCaption_;
    std::function<void()> layoutList_;
};
