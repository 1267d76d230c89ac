// The preview of the found-file list: restoring the selected file (in the
// foreground or behind the progress dialog), reuse, failures, and the
// docked and floating window.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QTest>
#include <QWidget>

#include <sys/stat.h>

#include <filesystem>

#include "errorpart.h"
#include "foundfilepreview.h"
#include "previewfakes.h"
#include "previewtestfiles.h"
#include "prevprogress.h"
#include "scratchdir.h"

namespace {

// Drives the preview with a real main window and real files in a scratch folder, while the
// controller, viewer, texts, message boxes and error log are fakes. A test puts bytes or failures
// into the fakes, calls ShowPreview with a row, then reads back what the fakes recorded and which
// files are on disk. gtest builds a new fixture for each test, so records start empty; tests that
// loop over cases reset them themselves.
class PreviewFlowTest : public ::testing::Test {
protected:
    PreviewFlowTest()
    {
        // The fake controller builds its file names from this folder, so its LKSPWORK files land
        // in the scratch directory.
        controller.archiveFolder = dir.path().string();
        mainWindow.setGeometry(50, 60, 800, 500);
        PreviewServices services;
        services.controller = &controller;
        services.texts = &texts;
        services.boxes = &boxes;
        services.mainWindow = &mainWindow;
        services.errorLog = &errorLog;
        // The viewer holds references to script and log, so a test can change the script after
        // this point and still steer a viewer already made.
        preview = std::make_unique<FoundFilePreview>(services,
                                                     [this] { return std::make_unique<FakeMediaViewer>(script, log); });
        preview->setButtonCaption([this](bool stop) { captions.push_back(stop); });
    }

    // The size is only what the list claims and need not match the bytes in controller.content; it
    // decides between foreground and background restoring.
    PreviewRow row(int rowNumber, unsigned index, uint64_t size, int kind, const char* name)
    {
        PreviewRow r;
        r.row = rowNumber;
        r.index = index;
        r.size = size;
        r.kind = kind;
        r.name = name;
        return r;
    }

    // Members are destroyed in reverse order: preview goes first, while the fakes, callback
    // targets and main window it points to still exist, and the scratch folder goes last. Keep dir
    // at the top and preview at the bottom.
    ScratchDir dir;
    QWidget mainWindow;
    FakeRestoreController controller;
    FakeTexts texts;
    FakeBoxes boxes;
    FakeMediaViewer::Script script;
    FakeMediaViewer::Log log;
    RecordingErrorLog errorLog;
    // One entry for each caption change: true while something plays, false when stopped.
    std::vector<bool> captions;
    std::unique_ptr<FoundFilePreview> preview;
};

TEST_F(PreviewFlowTest, PictureIsRestoredIntoAPrivateQvFileAndShown)
{
    controller.content[3] = encodedPicture(40, 30, Qt::red, "PNG");
    preview->ShowPreview(row(0, 3, 1000, 2, "rood.png"));

    ASSERT_EQ(controller.restores.size(), 1u);
    const std::string path = controller.restores[0].path;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // name starts with QV_.
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("QV_", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Opening an existing file with trunc keeps its mode, so a file created as 0600 before the
    // restore stays 0600 when the fake writes to it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(controller.restores[0].background, 0);
    EXPECT_EQ(preview->previewFile(), path);
    EXPECT_EQ(preview->window().pane().mode(), kModeImage);
    EXPECT_EQ(captions, std::vector<bool>{false});

    preview->ShowPreview(row(0, 3, 1000, 2, "rood.png"));
    EXPECT_EQ(controller.restores.size(), 1u) << "the same row twice is restored once";
}

// Playback shows "Stoppen" on the page's button; the button, hiding the
// window and a mode change each stop it.
TEST_F(PreviewFlowTest, PlayersGetTheControllersFileNameAndStopWithTheWindow)
{
    mainWindow.show();
    preview->SetPreviewMode(0);
    // The bytes need not be a video: the fake viewer reports success from script.opens without
    // reading the file.
    controller.content[4] = "junk";
    preview->ShowPreview(row(1, 4, 1000, 5, "clip.mp4"));
    ASSERT_EQ(controller.restores.size(), 1u);
    // For players the name is the controller's own, here LKSPWORK4.BIN in the archive folder, not
    // a QV_ name.
    EXPECT_EQ(controller.restores[0].path, controller.getRestoreFileName(4));
    EXPECT_TRUE(preview->playing());
    EXPECT_EQ(captions.back(), true);

    preview->StopPane();
    EXPECT_FALSE(preview->playing());
    EXPECT_EQ(captions.back(), false);

    // Stopping keeps the restored file, so playing the row again adds no second restore.
    preview->ShowPreview(row(1, 4, 1000, 5, "clip.mp4"));
    ASSERT_TRUE(preview->playing());
    EXPECT_EQ(controller.restores.size(), 1u);
    preview->HidePreview();
    EXPECT_FALSE(preview->playing()) << "hiding the window stops playback";

    preview->ApplyPreviewMode();
    preview->ShowPreview(row(1, 4, 1000, 5, "clip.mp4"));
    ASSERT_TRUE(preview->playing());
    preview->SetPreviewMode(1);
    EXPECT_FALSE(preview->playing()) << "a mode change stops playback";
    EXPECT_FALSE(std::filesystem::exists(controller.getRestoreFileName(4)));
}

// Over 5 MiB the restore runs in the background behind the progress dialog.
TEST_F(PreviewFlowTest, LargeFilesAreRestoredBehindTheProgressDialog)
{
    struct Case {
        // The limit itself still counts as foreground; one byte more goes to the background.
        uint64_t size;
        int background;
    } cases[] = {{kPreviewForegroundLimit, 0}, {kPreviewForegroundLimit + 1, 1}};
    unsigned index = 10;
    for (const Case& c : cases) {
        controller.content[index] = "data";
        controller.progressPolls = 0;
        controller.progress = {30, 70, 100};
        // The index doubles as the row number, so the second case is a new row and cannot reuse
        // the first one's file.
        preview->ShowPreview(row(static_cast<int>(index), index, c.size, 2, "groot.jpg"));
        ASSERT_EQ(controller.restores.back().index, index);
        EXPECT_EQ(controller.restores.back().background, c.background) << c.size;
        // In the background 30, 70 and 100 are read, three polls, and 100 ends the wait. In the
        // foreground progress is not asked for at all.
        EXPECT_EQ(controller.progressPolls, c.background ? 3u : 0u) << c.size;
        ++index;
    }
}

// A failed restore wipes what it wrote, wipes the file shown before, shows
// the disk-full message where it applies, logs, and is tried again next time.
TEST_F(PreviewFlowTest, FailedRestoreLeavesNothingBehind)
{
    struct Case {
        uint32_t code;
        bool message;
    } cases[] = {{LkError::DiskFull, true}, {LkError::WriteFault, true}, {LkError::InvalidFunction, false}};
    for (const Case& c : cases) {
        controller.content[1] = encodedPicture(10, 10, Qt::red, "PNG");
        // The fake writes half of this, 2500 bytes, before it throws, so there really is a partial
        // file to wipe.
        controller.content[2] = std::string(5000, 'r');
        controller.failures = {{2, c.code}};
        boxes.shown.clear();
        errorLog.entries.clear();
        controller.restores.clear();

        preview->ShowPreview(row(0, 1, 100, 2, "eerste.png"));
        // Copied now, because the failure below empties previewFile().
        const std::string first = preview->previewFile();
        ASSERT_TRUE(std::filesystem::exists(first));

        preview->ShowPreview(row(1, 2, 5000, 2, "tweede.jpg"));
        ASSERT_EQ(controller.restores.size(), 2u);
        EXPECT_FALSE(std::filesystem::exists(controller.restores[1].path))
            << "partial copy left behind, code " << c.code;
        EXPECT_FALSE(std::filesystem::exists(first)) << "previous preview left behind";
        EXPECT_TRUE(preview->previewFile().empty());
        EXPECT_EQ(preview->window().pane().mode(), kModeNothing);
        EXPECT_EQ(errorLog.entries, (std::vector<std::pair<int, uint32_t>>{{PART_PREVIEW, c.code}}));
        ASSERT_EQ(boxes.shown.size(), c.message ? 1u : 0u) << c.code;
        if (c.message) {
            EXPECT_EQ(boxes.shown[0].caption, "Larkspan");
            EXPECT_EQ(boxes.shown[0].text, texts.strings[10225]);
            EXPECT_EQ(boxes.shown[0].icon, MessageIcon::Stop);
        }

        controller.failures.clear();
        // Unlike a row restored successfully, a failed one is not remembered as shown, so the same
        // row gives a third restore.
        preview->ShowPreview(row(1, 2, 5000, 2, "tweede.jpg"));
        EXPECT_EQ(controller.restores.size(), 3u) << "the failed row is tried again";
        preview->ClearPane();
    }
}

TEST_F(PreviewFlowTest, FailureDuringTheBackgroundRestoreWipesItsFile)
{
    controller.content[7] = std::string(100, 'v');
    // Here restoreFile succeeds and writes all 100 bytes; the error comes from the first progress
    // poll, while the dialog is waiting.
    controller.progressFailure = LkError::DiskFull;
    preview->ShowPreview(row(0, 7, kPreviewForegroundLimit + 10, 3, "film.avi"));
    ASSERT_EQ(controller.restores.size(), 1u);
    EXPECT_EQ(controller.restores[0].path, controller.getRestoreFileName(7));
    EXPECT_FALSE(std::filesystem::exists(controller.restores[0].path));
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(errorLog.entries, (std::vector<std::pair<int, uint32_t>>{{PART_PREVIEW, LkError::DiskFull}}));
    EXPECT_FALSE(preview->playing());
}

TEST(PrevProgressTest, RunsUntilOneHundredAndPassesErrorsOn)
{
    FakeTexts texts;
    std::vector<uint32_t> values{5, 60, 100};
    size_t polls = 0;
    // The clamp repeats 100 if the dialog polls too often, while polls keeps counting, so the
    // check for 3 catches a poll after the end.
    CPrevProgress done(texts, [&] { return values[std::min(polls++, values.size() - 1)]; });
    EXPECT_EQ(done.Run(), QDialog::Accepted);
    EXPECT_EQ(polls, 3u);
    EXPECT_EQ(done.bar().value(), 100);

    // The return type must be spelled out: a lambda that only throws is deduced as void and would
    // not fit a callback returning uint32_t.
    CPrevProgress failing(texts, []() -> uint32_t { throw LkIOException(LkError::DiskFull, "faketest", 3); });
    try {
        failing.Run();
        ADD_FAILURE() << "the error was swallowed";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::DiskFull);
    }
    // No value was ever read, so the bar stays at 0, and the dialog must be closed even though Run
    // was left by an exception.
    EXPECT_EQ(failing.bar().value(), 0);
    EXPECT_FALSE(failing.isVisible());
}

TEST_F(PreviewFlowTest, DockedWindowSitsOverTheMainWindowAndFloatingOneHides)
{
    mainWindow.show();
    preview->SetPreviewMode(0);
    EXPECT_FALSE(preview->window().floating());
    EXPECT_TRUE(preview->window().isVisible());
    // Measured from the frame, title bar included: with the frame's corner at (50, 60) the docked
    // window sits at (629, 187).
    EXPECT_EQ(preview->window().geometry(),
              QRect(mainWindow.frameGeometry().topLeft() + QPoint(579, 127), QSize(196, 191)));

    controller.content[1] = encodedPicture(10, 10, Qt::red, "PNG");
    preview->ShowPreview(row(0, 1, 100, 2, "a.png"));
    const std::string shown = preview->previewFile();
    ASSERT_TRUE(std::filesystem::exists(shown));

    bool laidOut = false;
    // Set after the first mode change, so laidOut can only come from the switch to floating.
    preview->setLayoutList([&] { laidOut = true; });
    preview->SetPreviewMode(1);
    EXPECT_TRUE(laidOut);
    EXPECT_FALSE(std::filesystem::exists(shown)) << "a mode change wipes the previewed file";
    EXPECT_TRUE(preview->previewFile().empty());
    EXPECT_TRUE(preview->window().floating());
    EXPECT_FALSE(preview->window().isVisible());

    preview->ShowPreview(row(0, 1, 100, 2, "a.png"));
    EXPECT_TRUE(preview->window().isVisible()) << "a floating window opens with its first file";
    EXPECT_EQ(preview->window().size(), QSize(196, 191));
}

TEST_F(PreviewFlowTest, HidingInOperatorModeKeepsTheFile)
{
    controller.content[1] = encodedPicture(10, 10, Qt::red, "PNG");
    preview->setOperatorMode(true);
    preview->ShowPreview(row(0, 1, 100, 2, "a.png"));
    // Hiding clears previewFile(), so the path is saved first to check that the file itself stays
    // on disk.
    const std::string shown = preview->previewFile();
    preview->HidePreview();
    EXPECT_TRUE(preview->previewFile().empty());
    EXPECT_TRUE(std::filesystem::exists(shown));
}

TEST_F(PreviewFlowTest, DisplayModeOffPreviewsNothing)
{
    controller.content[1] = "x";
    preview->setDisplayMode(false);
    preview->ShowPreview(row(0, 1, 100, 2, "a.png"));
    // The row is dropped before any restore, so the content, which is no picture, is never read.
    EXPECT_TRUE(controller.restores.empty());
}

}  // namespace
