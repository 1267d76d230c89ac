// The real FileRescueController seen through the interface the wizard uses.
#include "lkspcontroller/filerescuecontroller.h"

#include "scratchdir.h"

#include <gtest/gtest.h>

TEST(WizardControllerInterface, PassesTheRealControllersAnswersThrough)
{
    ScratchDir noPlugins;
    FileRescueController real(noPlugins.path());
    // The reference and `real` are one object. Calls through the reference check what the wizard's
    // interface gives, while the stream extension test is called on the concrete class.
    SessionController& controller = real;

    const std::vector<ModuleVersion> modules = controller.moduleVersions();
    // Stops the test on a short list, because the first entry is read without a further check.
    ASSERT_GE(modules.size(), 4u);
    EXPECT_NE(modules[0].name.find("LKSPCommon"), std::string::npos);
    for (const ModuleVersion& module : modules) {
        EXPECT_FALSE(module.name.empty());
        EXPECT_LE(module.name.size(), 31u);
        EXPECT_LE(module.version.size(), 31u);
    }

    controller.setOperatorMode(1);
    EXPECT_EQ(controller.getOperatorMode(), 1);
    const std::string folder = controller.getArchiveFolder();
    // Guards the back() call below, which needs at least one character.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(controller.getNumberOfRescueFiles(), 0u);
    EXPECT_EQ(controller.getArchiveFileInfo(0), nullptr);
    EXPECT_EQ(real.IsAvchdStreamFileExt("00001.mts"), 1);
    EXPECT_EQ(real.IsAvchdStreamFileExt("IMG_0001.JPG"), 0);
    try {
        controller.getRestoreFileName(7);
        // Runs only when the call returns normally. It marks the test as failed without leaving
        // it, so the remaining checks still run.
        ADD_FAILURE() << "a bad index must be refused";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::InvalidParameter);
    }
    // The interface answers with a duration here, hence count(). A path that does not exist gives
    // zero and not an exception.
    EXPECT_EQ(controller.getRescueTime("/nonexistent/card.img").count(), 0);
    EXPECT_TRUE(controller.takeRescueEvents(std::chrono::milliseconds(0)).empty()) << "no rescue, no events";
}
