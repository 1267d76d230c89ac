// Finish on the result page with the box that shows the folder ticked, on a
// desktop whose launcher of a file manager cannot be started (none in PATH):
// the wizard tells, in a box, the folder the files were saved in.
#include "desktopfixture.h"
#include "pagesfixture.h"

#include <gtest/gtest.h>

#include <QCheckBox>

#include <cstdlib>
#include <optional>
#include <string>

#include "pagestrings.h"
#include "scratchdir.h"

namespace {

// An environment variable set (or unset) for a scope, then restored.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST(DesktopResultPage, WithoutAFileManagerABoxNamesTheSavedFolder)
{
    SKIP_WITHOUT_DESKTOP();
    PagesFixture wizard;
    wizard.addFiles({{"NOTES.TXT", "notes"}});
    ASSERT_TRUE(wizard.init());
    // The desktop's own opener, with nothing it could start.
    wizard.flow->setFolderOpener(openInFileManager);
    ScratchDir noPrograms;
    const ScopedVariable path("PATH", noPrograms.path().c_str());
    const ScopedVariable browser("BROWSER", nullptr);
    const ScopedVariable defaultBrowser("DEFAULT_BROWSER", nullptr);

    wizard.runToFoundFiles();
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);
    wizard.boxes.shown.clear();
    wizard.boxes.shownTexts.clear();
    wizard.pages.page7->openFolderBox()->setChecked(true);
    wizard.cancel();
    const QString folder = QString::fromStdString((wizard.destination / "Rescued" / "0001").string());
    ASSERT_EQ(wizard.boxes.shown, std::vector<int>{PageText::FolderNotShown}) << "no box, or another one";
    EXPECT_TRUE(wizard.boxes.shownTexts[0].endsWith(QLatin1Char('\n') + folder)) << "the box does not name the folder";
}

}  // namespace
