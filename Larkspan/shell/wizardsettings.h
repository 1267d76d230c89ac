// The settings the main dialog reads at start and writes back when the user
// leaves the result page.
#pragma once

#include <QString>

struct WizardSettings {
    int operatorMode = 0;
    int menuDisplayMode = 1;
    int menuPrevMode = 0;
    int menuListMode = 0;
    int dispFolder = 0;
    int hddMode = 0;
    int timeMode = 0;
    QString savePath;
    QString saveFolder;
    QString tmpPath;
};
