#include "foundfilepreview.h"

#include <QApplication>
#include <QFile>
#include <QSlider>
#include <QThread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "errorpart.h"
#include "lkspcommon/lkexception.h"
#include "prevprogress.h"
#include "resourcetext.h"
#include "tempfilewipe.h"
#include "lkspcontroller/sessioncontroller.h"
#include "wizardpage.h"

namespace {

// Where a docked window sits, relative to the main window's top left corner.
constexpr QPoint kDockedOffset{579, 127};
// Pause after a background restore before the file is opened.
constexpr unsigned long kAfterRestorePauseMs = 500;

// The wait cursor for the lifetime of the guard.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// A new empty file "QV_" + six unique characters in `folder`, made only for
// us (mode 0600, never an existing file); "" when it cannot be made.
std::string MakePreviewTempFile(const std::string& folder)
{
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += "QV_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    return std::string(name.data());
}

}  // namespace

PreviewServices PreviewServices::fromHost(WizardHost& host)
{
    PreviewServices services;
    services.controller = &host.controller();
    services.texts = &host.texts();
    services.boxes = &host.messageBoxes();
    services.mainWindow = host.dialogWidget();
    services.errorLog = &host;
    services.showHelp = [&host] { host.ShowHelp(kHelpDefaultTopic); };
    return services;
}

FoundFilePreview::FoundFilePreview(PreviewServices services, ViewerFactory viewers)
    : services_(std::move(services)), viewers_(std::move(viewers))
{
    if (services_.errorLog == nullptr) throw std::invalid_argument("the preview needs the error log");
    window_ = MakeWindow(false);
    window_->hide();
}

FoundFilePreview::~FoundFilePreview() { DestroyWindow(); }

void FoundFilePreview::DestroyWindow()
{
    // A window that goes stops its pane; that is no news for the page.
    if (window_) window_->pane().setStateCallback(nullptr);
    delete window_.data();
    window_.clear();
}

CPreviewWindow* FoundFilePreview::MakeWindow(bool floating)
{
    auto* window = new CPreviewWindow(services_.mainWindow, floating, errorLog(), viewers_ ? viewers_() : nullptr);
    window->pane().setStateCallback([this](int stopped) { OnPreviewState(stopped); });
    window->setHelpHandler(services_.showHelp);
    QString noPicture;
    if (services_.texts != nullptr && services_.texts->LoadResString(kStrPreviewNoPicture, noPicture))
        window->pane().setNoPictureText(noPicture);
    return window;
}

void FoundFilePreview::ShowPreview(const std::optional<PreviewRow>& selected)
{
    if (!displayMode_) return;
    if (playing_) window_->pane().Stop();
    bool failed = false;
    const int kind = PrepareSelectedFile(selected, failed);
    if (failed) return;
    window_->ShowFile(QFile::decodeName(previewFile_.c_str()), previewName_, kind);
}

int FoundFilePreview::PrepareSelectedFile(const std::optional<PreviewRow>& selected, bool& failed)
{
    failed = false;
    if (!selected) return 0;
    if (selected->row == previewRow_ && !previewFile_.empty()) return selected->kind;

    const std::string path = PreviewSelected(*selected);
    previewRow_ = selected->row;
    if (path.empty()) {
        // The file shown before is wiped; the pane stays empty.
        window_->pane().Clear();
        previewFile_.clear();
        failed = true;
        return selected->kind;
    }
    previewFile_ = path;
    previewName_ = selected->name;
    if (!IsPlayingMode(selected->kind) && buttonCaption_) buttonCaption_(false);
    return selected->kind;
}

std::string FoundFilePreview::PreviewSelected(const PreviewRow& row)
{
    SessionController& controller = *services_.controller;
    // Players get a copy named by the controller (their type shows in the
    // name); pictures a private temporary file of our own.
    std::string path;
    if (!IsPlayingMode(row.kind)) {
        path = MakePreviewTempFile(controller.getArchiveFolder());
        if (path.empty()) return {};
    }
    WaitCursor wait;
    try {
        if (row.size > kPreviewForegroundLimit) {
            if (path.empty()) path = controller.getRestoreFileName(row.index);
            controller.restoreFile(row.index, path, 1);
            CPrevProgress progress(
                *services_.texts, [&controller] { return controller.getRestoreFileProgress(); }, services_.mainWindow,
                services_.showHelp);
            progress.Run();
            QThread::msleep(kAfterRestorePauseMs);
        } else {
            controller.restoreFile(row.index, path, 0);
        }
    } catch (const LkIOException& error) {
        // A half-written copy holds rescued data: it goes like every preview file.
        if (!path.empty()) WipeAndDelete(path);
        ReportRestoreError(error);
        return {};
    } catch (...) {
        // Passed on to the page's handler fence, which logs it.
        if (!path.empty()) WipeAndDelete(path);
        throw;
    }
    return path;
}

void FoundFilePreview::ReportRestoreError(const LkIOException& error)
{
    const uint32_t code = error.getErrorCode();
    if ((code == LkError::DiskFull || code == LkError::WriteFault) && services_.texts && services_.boxes) {
        QString title;
        QString text;
        if (services_.texts->LoadResString(kStrTitle, title) &&
            services_.texts->LoadResString(kStrPreviewDiskFull, text))
            services_.boxes->show(services_.mainWindow, title, text, MessageButtons::Ok, MessageIcon::Stop);
    }
    errorLog().WriteErrorLog(PART_PREVIEW, error);
}

void FoundFilePreview::StopPane() { window_->pane().Stop(); }

void FoundFilePreview::ClearPane()
{
    window_->pane().Clear();
    previewFile_.clear();
}

void FoundFilePreview::SetPreviewMode(int mode)
{
    previewMode_ = mode;
    if (!previewFile_.empty()) {
        window_->pane().Clear();
        previewFile_.clear();
    }
    if (layoutList_) layoutList_();
    ApplyPreviewMode();
}

void FoundFilePreview::ApplyPreviewMode()
{
    if (playing_) window_->pane().Stop();
    const int lastMode = window_->lastMode();
    // The old window's pane wipes whatever file it still holds as it goes.
    if (!window_->pane().filePath().isEmpty()) previewFile_.clear();
    DestroyWindow();
    window_ = MakeWindow(previewMode_ == 1);
    window_->setLastMode(lastMode);
    window_->pane().Stop();
    window_->seekSlider().setVisible(IsPlayingMode(lastMode));
    if (previewMode_ == 1) {
        window_->hide();
        if (operatorMode_) previewFile_.clear();
        if (services_.mainWindow != nullptr) services_.mainWindow->update();
    } else {
        PlaceDockedPreview();
        window_->show();
    }
}

void FoundFilePreview::PlaceDockedPreview()
{
    if (!window_ || previewMode_ != 0) return;
    const QPoint origin = services_.mainWindow != nullptr ? services_.mainWindow->frameGeometry().topLeft() : QPoint();
    window_->setGeometry(QRect(origin + kDockedOffset, kPreviewWindowSize));
}

void FoundFilePreview::HidePreview()
{
    window_->hide();
    if (operatorMode_) previewFile_.clear();
    if (services_.mainWindow != nullptr) services_.mainWindow->update();
}

void FoundFilePreview::OnPreviewState(int stopped)
{
    playing_ = stopped == 0;
    if (buttonCaption_) buttonCaption_(playing_);
}
