// The wizard's controller interface over the real FileRescueController.
#include "controlleradapter.h"
#include "lkspcontroller/filerescuecontroller.h"

#include "scratchdir.h"

#include <gtest/gtest.h>

TEST(ControllerAdapter, PassesTheRealControllersAnswersThrough)
{
    // Declared before the adapter, so the folder is still there when the adapter and the
    // controller it owns are destroyed: locals go in reverse order.
    ScratchDir noPlugins;
    FileRescueControllerAdapter adapter(std::make_unique<FileRescueController>(noPlugins.path()));

    const std::vector<ModuleVersion> modules = adapter.getDLLVersionList();
    // An ASSERT, because modules[0] is read next and a shorter list has to end the test here.
    ASSERT_GE(modules.size(), 4u);
    EXPECT_NE(modules[0].name.find("LKSPCommon"), std::string::npos);
    for (const ModuleVersion& module : modules) {
        EXPECT_FALSE(module.name.empty());
        EXPECT_LE(module.name.size(), 31u);
        EXPECT_LE(module.version.size(), 31u);
    }

    adapter.setOperatorMode(1);
    EXPECT_EQ(adapter.getOperatorMode(), 1);
    const std::string folder = adapter.getArchiveFolder();
    // back() on an empty string is undefined, so an empty folder name stops the test first.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(adapter.getNumberOfRescueFiles(), 0u);
    EXPECT_EQ(adapter.getArchiveFileInfo(0), nullptr);
    EXPECT_EQ(adapter.IsAvchdStreamFileExt("00001.mts"), 1);
    EXPECT_EQ(adapter.IsAvchdStreamFileExt("IMG_0001.JPG"), 0);
    try {
        adapter.getRestoreFileName(7);
        // Reached only if index 7 is accepted, with no rescue files present. An exception of
        // another type passes the catch below and gtest reports it as a failure.
        ADD_FAILURE() << "a bad index must be refused";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::InvalidParameter);
    }
    EXPECT_EQ(adapter.getRescueTime("/nonexistent/card.img"), 0);
}
