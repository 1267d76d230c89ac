// What the flow, the rescue run and the save step share during one run of
// the wizard, and the pages they drive.
#pragma once

#include <QString>

#include <filesystem>
#include <string>
#include <vector>

#include "wizardpage7.h"

class CWizardPage1;
class CWizardPage2;
class CWizardPage3;
class CWizardPage4;
class CWizardPage5;
class CWizardPage6;

struct WizardPages {
    CWizardPage1* page1 = nullptr;
    CWizardPage2* page2 = nullptr;
    CWizardPage3* page3 = nullptr;
    CWizardPage4* page4 = nullptr;
    CWizardPage5* page5 = nullptr;
    CWizardPage6* page6 = nullptr;
    CWizardPage7* page7 = nullptr;
};

struct FlowState {
    bool avchdWanted = true;
    bool rescueCancel = false;
    bool saveCancel = false;
    bool saving = false;
    // How the rescue ended: cut short by a cancel or an error (not every
    // find was listed), and whether an error ended it after it had listed
    // finds, which are still offered.
    bool rescueCutShort = false;
    bool rescueFailed = false;
    int resultKind = RESULT_NONE;
    // Saved files whose copy on the card was kept, not zeroed (operator
    // mode): it could not be zeroed, or the card could not give all of the
    // file's bytes.
    int cardCopiesKept = 0;
    int selectedCount = 0;
    QString estimateText;
    QString doubleEstimateText;
    // The checked destination (Save Path and Save Folder, resolved) and the
    // numbered folder the last save went to.
    std::filesystem::path destination;
    std::filesystem::path destinationFolder;
    // The camcorder streams of the last save that the camcorder folder did
    // not take (pieces of recordings among them), where they were saved.
    std::vector<std::string> streamsLeftOut;
};
