// Makes the seven pages and the flow for the main dialog.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "flowstate.h"
#include "wizardpage.h"

class LarkspanFlow;

// Runs once the pages and the flow exist (tests replace their seams).
using WizardPartsCustomiser = std::function<void(const WizardPages& pages, LarkspanFlow& flow)>;

// `images`: disk image files named on the command line, offered on page 2
// beside the removable drives.
WizardPartsFactory MakeWizardPartsFactory(std::vector<std::string> images, WizardPartsCustomiser customise = {});
