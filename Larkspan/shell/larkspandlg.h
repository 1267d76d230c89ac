// The wizard's main dialog: title and step pictures, the seven pages in a
// frame, Back/Next/Cancel, the menu bar, the keyboard rules, message boxes by
// string id, settings and the error log.
#pragma once

#include "basedialog.h"
#include "wizardpage.h"

#include <QHash>

#include <filesystem>
#include <memory>

class HelpViewer;
class QAction;
class QActionGroup;
class QLabel;
class QMenuBar;
class SettingsStore;

// What the dialog takes from the program around it.
struct LarkspanDlgServices {
    const ResourceText& texts;
    MessageBoxes& boxes;
    const StartupEnvironment& environment;
    SettingsStore& settings;
    HelpViewer& help;
    std::filesystem::path logFolder;  // the error log goes to its "Log" folder
};

class CLarkspanDlg : public CBaseDialog, public WizardHost {
    Q_OBJECT
public:
    CLarkspanDlg(const LarkspanDlgServices& services, std::unique_ptr<SessionController> controller,
                 WizardPartsFactory makeParts, QWidget* parent = nullptr);
    ~CLarkspanDlg() override;

    // Initialises the dialog; false when it must end at once (a missing
    // string, a page that failed).
    bool OnInitDialog();
    // Initialises and runs the dialog; its result, 0 when it ended at once.
    int run();

    // WizardHost
    SessionController& controller() override { return *controller_; }
    const ResourceText& texts() const override { return services_.texts; }
    MessageBoxes& messageBoxes() override { return services_.boxes; }
    const StartupEnvironment& environment() const override { return services_.environment; }
    WizardSettings& settings() override { return settings_; }
    WizardState& state() override { return state_; }
    QWidget* dialogWidget() override { return this; }
    QString title() const override { return title_; }
    int currentPage() const override { return currentPage_; }
    void setCurrentPage(int page) override { currentPage_ = page; }
    CWizardPage* page(int page) override;
    void ShowPage(int page) override;
    void ShowStepBanner(int page) override;
    QPushButton* backButton() override { return backButton_; }
    QPushButton* nextButton() override { return nextButton_; }
    QPushButton* cancelButton() override { return cancelButton_; }
    int MessageBoxById(int id) override;
    void ShowLoadError(int id) override;
    void PumpMessages() override;
    void EnableMenus(bool on) override;
    bool IsPreviewUndocked() const override;
    bool IsListView() const override;
    void ReleaseFileList() override;
    void WriteErrorLog(int part, const LkIOException& error) override;
    void WriteUnknownErrorLog() override;
    void SaveSettings(bool dispFolder) override;
    void ShowHelp(int context) override;
    void EndDialog(int result) override;

    void ApplyMenuDisplayMode(int mode);
    void OnBack();
    void ShowAbout();
    // The menu item of command `id` (1000 to 1005).
    QAction* menuAction(int id) const { return actions_.value(id); }
    QMenuBar* menuBar() { return menuBar_; }
    QLabel* titlePicture() { return titlePicture_; }
    QLabel* stepBanner() { return stepBanner_; }
    // The text of the step banner's picture now shown (5001 to 5007), for checks.
    int stepBannerId() const { return stepBannerId_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void reject() override;

private:
    bool BuildMenu();
    void LoadSettings();
    bool handleButtonKey(QPushButton* button, int key);
    void onCommand(int id);
    void OnNext();
    void OnExit();
    // Runs `action` so that no exception reaches the event loop; what it
    // throws goes to the error log (part 1100).
    template <typename Action>
    void guarded(Action&& action);

    LarkspanDlgServices services_;
    std::unique_ptr<SessionController> controller_;
    WizardPartsFactory makeParts_;
    std::unique_ptr<WizardFlow> flow_;
    std::array<CWizardPage*, kPageCount> pages_{};
    WizardSettings settings_;
    WizardState state_;
    QString title_;
    int currentPage_ = 0;
    int stepBannerId_ = 0;

    QMenuBar* menuBar_;
    QLabel* titlePicture_;
    QLabel* stepBanner_;
    QWidget* frame_;
    QPushButton* backButton_;
    QPushButton* nextButton_;
    QPushButton* cancelButton_;
    QHash<int, QAction*> actions_;
    QActionGroup* viewGroup_ = nullptr;
};
