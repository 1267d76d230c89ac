// What Next and Cancel do on each of the seven pages: the free-space check of
// the work folder, the choice of drive and the time estimate, the rescue and
// what follows it, the choice of files, the destination checks, saving, and
// the ways to the result page and out of the program.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

#include "flowstate.h"
#include "lkspcommon/storagefacts.h"
#include "wizardpage.h"

// Opens `folder` in the desktop's file manager; false when the desktop has
// no launcher that could be started.
bool openInFileManager(const QString& folder);

class LarkspanFlow : public WizardFlow {
public:
    // Opens a folder in the file manager; false when none could be started.
    using FolderOpener = std::function<bool(const QString& folder)>;

    LarkspanFlow(WizardHost& host, const WizardPages& pages);

    void OnNext() override;
    void OnExit() override;

    // Seams for tests: the pause of the polling loops, the file manager, the
    // mount table and sysfs the destination checks read.
    void setSleep(std::function<void(int ms)> sleepMs) { sleepMs_ = std::move(sleepMs); }
    void setFolderOpener(FolderOpener opener) { openFolder_ = std::move(opener); }
    void setStorageFacts(StorageFacts facts) { storage_ = std::move(facts); }

    const FlowState& state() const { return state_; }

    // Page 2 lists the drives again; Next is enabled when one is listed.
    void RefreshDrives();

private:
    void NextFromIntroduction();
    void NextFromDrives();
    void NextFromStart();
    void NextFromFoundFiles();
    void NextFromDestination();
    bool CheckTempSpace();
    void EstimateRescueTime();
    void ShowTimeSpent(int64_t since);
    void ShowResultPage(int resultKind, int saved = 0, int hint = 0);
    void OpenDestinationFolder();
    void GoTo(int page);

    WizardHost& host_;
    WizardPages pages_;
    FlowState state_;
    std::function<void(int)> sleepMs_;
    FolderOpener openFolder_;
    StorageFacts storage_;
};
