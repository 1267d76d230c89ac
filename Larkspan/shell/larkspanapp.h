// The program's start-up: the resource library, one running copy, a
// supported system, administrator rights, free space for the work folder,
// the attention dialog, then the wizard.
#pragma once

#include "resourcetext.h"

#include <functional>
#include <memory>
#include <string>

class HelpViewer;
class SettingsStore;
class SingleInstanceLock;
class StartupEnvironment;

// How the start-up ended.
enum class StartupEnd {
    ResourceMissing,
    AlreadyRunning,
    UnsupportedSystem,
    NotAdministrator,
    LowDiskSpace,
    FreeSpaceUnknown,
    AttentionTextsMissing,
    WizardClosed,
};

// What the attention dialog reported.
struct AttentionOutcome {
    bool textsLoaded = true;     // false: the program ends once it has closed
    bool dontShowAgain = false;  // box 1314 ticked as OK was pressed
};

struct StartupServices {
    // Loads the resource library; null when it cannot be loaded.
    std::function<std::unique_ptr<ResourceText>()> loadResources;
    // Takes the single-instance lock; null when another copy holds it.
    std::function<std::unique_ptr<SingleInstanceLock>()> lockInstance;
    // Asks the copy that holds the lock to bring its windows to the front.
    std::function<void()> showRunningCopy;
    const StartupEnvironment& environment;
    MessageBoxes& boxes;
    SettingsStore& settings;
    // Runs the attention dialog.
    std::function<AttentionOutcome(const ResourceText&)> runAttention;
    // Runs the wizard's main dialog until it closes.
    std::function<void(const ResourceText&)> runWizard;
};

class CLarkspanApp {
public:
    explicit CLarkspanApp(StartupServices services);
    ~CLarkspanApp();

    // The start-up sequence; the first failing step ends it.
    StartupEnd InitInstance();

    // Shows string `id` in a box without owner, caption "Larkspan" and the
    // stop icon; nothing when the string is missing.
    void ShowAppMessage(int id);

private:
    StartupServices services_;
    std::unique_ptr<ResourceText> resources_;
    std::unique_ptr<SingleInstanceLock> instanceLock_;
};

// The attention dialog on the screen.
AttentionOutcome runAttentionDialog(const ResourceText& texts, HelpViewer& help);

// The program's single-instance lock `name`; null when another copy holds
// it. Held, it answers every later start by bringing the program to the
// front (bringProgramToFront).
std::unique_ptr<SingleInstanceLock> lockProgramInstance(const std::string& name);
// Asks the copy that holds `name` to come to the front, and waits a little
// for it to have done so.
void showRunningProgram(const std::string& name);

// Brings the running program to the user: its windows out of the task bar,
// the one in front (a modal dialog over the wizard, else the wizard) raised
// and active. Returns once the window manager has been asked, so that a
// window shown after it goes in front.
void bringProgramToFront();
