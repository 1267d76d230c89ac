/*
 * Builds the seven pages and the flow that drives them, in a factory that the main dialog calls
 * with its host and frame.
 */
#include "wizardparts.h"

#include "larkspanflow.h"
#include "wizardpage1.h"
#include "wizardpage2.h"
#include "wizardpage3.h"
#include "wizardpage4.h"
#include "wizardpage5.h"
#include "wizardpage6.h"
#include "wizardpage7.h"

WizardPartsFactory MakeWizardPartsFactory(std::vector<std::string> images, WizardPartsCustomiser customise)
{
    // Both arguments are captured by value, so the factory can run after this function has
    // returned.
    return [images, customise](WizardHost& host, QWidget* frame) {
        WizardPages pages;
        pages.page1 = new CWizardPage1(host, frame);
        pages.page2 = new CWizardPage2(host, DriveSource(images), frame);
        pages.page3 = new CWizardPage3(host, frame);
        pages.page4 = new CWizardPage4(host, frame);
        pages.page5 = new CWizardPage5(host, frame);
        pages.page6 = new CWizardPage6(host, frame);
        pages.page7 = new CWizardPage7(host, frame);
        WizardParts parts;
        parts.pages = {pages.page1, pages.page2, pages.page3, pages.page4, pages.page5, pages.page6, pages.page7};
        auto flow = std::make_unique<LarkspanFlow>(host, pages);
        // This has to come before the move below, which leaves flow null; an empty customiser is
        // skipped because calling it would throw.
        if (customise) customise(pages, *flow);
        parts.flow = std::move(flow);
        return parts;
    };
}
