// The pages and the flow in the real main dialog, with a scripted controller:
// drive choice and estimate, the rescue run with its thumbnails, cancel and
// errors, the choice of files, the destination, saving and the result page.
#include "pagesfixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <sys/stat.h>

#include <sstream>

#include "pagestrings.h"
#include "tooltiplistctrl.h"

namespace fs = std::filesystem;

namespace {
std::string jpegBytes(Qt::GlobalColor color, int width = 160, int height = 120)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes.toStdString();
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string logText(const fs::path& folder)
{
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) text += readFile(entry.path());
    return text;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Types `text` as a keyboard would, one key per character.
void typeInto(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        const int key =
            c.unicode() < 0x80 ? static_cast<int>(c.toUpper().unicode()) : static_cast<int>(Qt::Key_unknown);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

QColor centreOf(const QIcon& icon)
{
    return icon.pixmap(kThumbnailWidth, kThumbnailHeight).toImage().pixelColor(30, 22);
}
}  // namespace

TEST(WizardDrives, PreselectionSkipsADriveThatIsNotReady)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    wizard.pages.page2->setMeasure([&](const std::string& drive) {
        if (drive == wizard.images[0]) return DriveCapacity{0, LkError::NotReady, "gone"};
        return DriveCapacity{2 << 20, 0, {}};
    });
    wizard.next();
    ASSERT_EQ(wizard.page(), 2);
    QTreeWidget* list = wizard.pages.page2->driveList();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(1), wizard.text(PageText::DriveNotReady));
    EXPECT_EQ(list->topLevelItem(1)->text(1), "2.000 MB");
    EXPECT_EQ(wizard.pages.page2->selectedDrive(), wizard.images[1]);
    EXPECT_TRUE(wizard.dialog->nextButton()->isEnabled());

    // The drive comes from the row's data, whatever its label says.
    list->topLevelItem(1)->setText(0, "X");
    wizard.next();
    ASSERT_EQ(wizard.page(), 3);
    EXPECT_EQ(wizard.dialog->state().drive, wizard.images[1]);
    EXPECT_EQ(wizard.dialog->state().driveSizeText, "2.000 MB");

    // Estimate: 2T while the AVCHD analysis is wanted, T when it is not.
    QLabel* estimate = wizard.pages.page3->estimateValue();
    const QString minutes = wizard.text(PageText::MinuteUnit), seconds = wizard.text(PageText::SecondUnit);
    EXPECT_EQ(estimate->text(), "04" + minutes + " 10" + seconds);
    wizard.pages.page3->notNeededBox()->click();
    EXPECT_EQ(estimate->text(), "02" + minutes + " 05" + seconds);
    wizard.pages.page3->notNeededBox()->click();
    EXPECT_EQ(estimate->text(), "04" + minutes + " 10" + seconds);
}

// What Next lets out ends that step only: the wizard stays where it was and
// the error log gets the error as it was thrown, with its code, file and
// line, or as an unknown error.
TEST(WizardDrives, AnErrorOutOfNextIsLoggedWithItsCodeAndPlace)
{
    const struct {
        const char* name;
        std::function<void()> fail;
        std::string code;
        std::string place;
    } cases[] = {
        {"an engine error", [] { throw LkIOException(LkError::NotReady, "drivesource", 9); },
         " ErrorCode : 21\r\n ErrorStr  : ", " ErrorPart : 1100\r\n ErrorFile : drivesource\r\n ErrorLine : 9\r\n"},
        {"any other error", [] { throw std::runtime_error("not an LkIOException"); }, " ErrorCode : 0\r\n",
         " ErrorPart : 1001\r\n ErrorFile : \r\n ErrorLine : 0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture wizard;
        ASSERT_TRUE(wizard.init());
        wizard.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
        wizard.next();
        ASSERT_EQ(wizard.page(), 2);
        wizard.pages.page2->setMeasure([&](const std::string&) -> DriveCapacity {
            c.fail();
            return {};
        });
        wizard.next();
        EXPECT_EQ(wizard.page(), 2);
        EXPECT_TRUE(wizard.dialog->isVisible());
        const std::string log = logText(wizard.logDir.path());
        EXPECT_EQ(occurrences(log, "--- Error Info ---"), 1u);
        EXPECT_NE(log.find(c.code), std::string::npos);
        EXPECT_NE(log.find(c.place), std::string::npos);
    }
}

// A failed estimate is logged, shows no box and leaves the field empty in
// both states of the box, also when an earlier estimate had been shown;
// the rescue can still be started.
TEST(WizardDrives, FailedEstimateLeavesTheFieldEmpty)
{
    PagesFixture wizard;
    wizard.addFiles({{"A.JPG", jpegBytes(Qt::red)}});
    ASSERT_TRUE(wizard.init());
    wizard.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
    wizard.next();
    wizard.next();
    ASSERT_EQ(wizard.page(), 3);
    QLabel* estimate = wizard.pages.page3->estimateValue();
    ASSERT_FALSE(estimate->text().isEmpty());

    wizard.dialog->backButton()->click();
    ASSERT_EQ(wizard.page(), 2);
    wizard.controller->estimateError = LkIOException(LkError::NotReady, "filerescuecontroller", 9);
    wizard.next();
    ASSERT_EQ(wizard.page(), 3);
    EXPECT_TRUE(wizard.boxes.shown.empty());
    EXPECT_NE(logText(wizard.logDir.path()).find(" ErrorPart : 1400"), std::string::npos);
    for (int click = 0; click < 2; ++click) {
        EXPECT_EQ(estimate->text(), "") << "box ticked: " << wizard.pages.page3->avchdNotNeeded();
        wizard.pages.page3->notNeededBox()->click();
    }

    wizard.next();
    EXPECT_EQ(wizard.page(), 5);
    EXPECT_EQ(wizard.controller->rescuedDrive, wizard.images[0]);
    EXPECT_TRUE(wizard.boxes.shown.empty());
}

TEST(WizardDrives, NoDriveListed)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    wizard.pages.page2->setDriveSource(DriveSource(wizard.scratch.path() / "nosys", "/dev", 0, {}));
    wizard.next();
    ASSERT_EQ(wizard.page(), 2);
    EXPECT_FALSE(wizard.pages.page2->noDriveText()->isHidden());
    EXPECT_FALSE(wizard.dialog->nextButton()->isEnabled());
    wizard.pages.page2->refreshButton()->click();
    EXPECT_FALSE(wizard.dialog->nextButton()->isEnabled());
}

TEST(WizardDrives, LowWorkFolderSpaceEndsOnTheResultPage)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    wizard.environment.free = kMinimumFreeBytes - 1;
    wizard.next();
    EXPECT_EQ(wizard.page(), 7);
    EXPECT_TRUE(wizard.shown(PageText::TempSpaceLow));
    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultIncomplete));
}

class WizardRescue : public ::testing::Test {
protected:
    WizardRescue()
    {
        wizard.addFiles({{"IMG_0001.JPG", jpegBytes(Qt::red)},
                         {"IMG_0002.JPG", jpegBytes(Qt::blue, 90, 160)},
                         {"NOTES.TXT", "some notes"},
                         {"00000.MTS", std::string(2000, 'G'), FOUND_AVCHD_STREAM},
                         {"IMG_0003.JPG", jpegBytes(Qt::green)},
                         {"BROKEN1.JPG", jpegBytes(Qt::black)},
                         {"IMG_0004.JPG", jpegBytes(Qt::yellow)},
                         {"BROKEN2.JPG", jpegBytes(Qt::black)},
                         {"SONG.MP3", "ID3"},
                         {"IMG_0005.JPG", jpegBytes(Qt::cyan)}});
        wizard.controller->failingRestores = {5, 7};
    }
    PagesFixture wizard;
};

TEST_F(WizardRescue, ListsFoundFilesWithThumbnailsAndWipesTheCopies)
{
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    EXPECT_EQ(wizard.controller->rescuedDrive, wizard.images[0]);
    EXPECT_EQ(wizard.controller->rescuedAvchd, 1);

    // Two images whose restore for the thumbnail fails are listed all the
    // same, ticked, with the icon of their type.
    CToolTipListCtrl* list = wizard.pages.page5->fileList();
    ASSERT_EQ(list->rowCount(), 10);
    EXPECT_EQ(list->itemText(0, 0), "IMG_0001.JPG");
    EXPECT_EQ(list->itemText(5, 0), "BROKEN1.JPG");
    EXPECT_EQ(list->itemText(7, 0), "BROKEN2.JPG");
    EXPECT_TRUE(list->isChecked(5));
    EXPECT_EQ(wizard.pages.page5->rows()[7].index, 7u);
    EXPECT_TRUE(wizard.pages.page4->foundLine()->text().endsWith(": 10"));
    EXPECT_EQ(wizard.pages.page4->progressBar()->value(), 100);
    EXPECT_FALSE(wizard.pages.page4->animation()->playing());

    // Thumbnails show the pictures; other kinds get their pictures too.
    const auto icon = [&](int row) { return list->model()->item(row, 0)->icon(); };
    EXPECT_GT(centreOf(icon(0)).red(), 200);
    EXPECT_LT(centreOf(icon(0)).blue(), 60);
    EXPECT_GT(centreOf(icon(1)).blue(), 200);
    EXPECT_EQ(icon(1).pixmap(60, 45).toImage().pixelColor(2, 22), QColor(Qt::white)) << "a tall picture is centred";
    EXPECT_FALSE(icon(2).isNull());
    EXPECT_FALSE(icon(3).isNull());
    EXPECT_FALSE(icon(5).isNull());
    EXPECT_NE(centreOf(icon(5)), QColor(Qt::black)) << "no picture from a broken copy";
    EXPECT_EQ(wizard.pages.page5->thumbnailCount(), 5);

    // Every copy restored for a thumbnail is gone, the failed ones too.
    EXPECT_EQ(wizard.controller->restoredPaths.size(), 7u);
    for (const std::string& path : wizard.controller->restoredPaths)
        EXPECT_EQ(fs::path(path).parent_path(), wizard.work) << path;
    EXPECT_TRUE(fs::is_empty(wizard.work));

    // All rows ticked: count, size and boxes.
    EXPECT_EQ(wizard.pages.page5->countLine()->text(), wizard.text(PageText::SelectedCountLabel) + " : 10");
    EXPECT_TRUE(wizard.pages.page5->selectAllBox()->isChecked());
    EXPECT_FALSE(wizard.pages.page5->selectAllBox()->isEnabled());
    wizard.pages.page5->selectNoneBox()->click();
    EXPECT_EQ(wizard.pages.page5->countLine()->text(), wizard.text(PageText::SelectedCountLabel) + " : 0");
    EXPECT_TRUE(wizard.pages.page5->sizeLine()->text().endsWith(":0KB"));
    EXPECT_FALSE(wizard.pages.page5->selectNoneBox()->isEnabled());
    EXPECT_TRUE(wizard.pages.page5->selectAllBox()->isEnabled());
    list->setChecked(1, true);
    EXPECT_EQ(wizard.pages.page5->countLine()->text(), wizard.text(PageText::SelectedCountLabel) + " : 1");
    EXPECT_TRUE(wizard.pages.page5->selectAllBox()->isEnabled());
    EXPECT_TRUE(wizard.pages.page5->selectNoneBox()->isEnabled());
}

// A thumbnail that cannot be made costs its row the picture only: the find
// is listed, ticked, with its type icon, and why is logged as a failed
// restore for the preview. The work folder is left empty.
TEST_F(WizardRescue, FailedThumbnailCopiesKeepTheirFilesAndAreLogged)
{
    const struct {
        const char* name;
        std::function<void(ScriptedController&)> arrange;
        uint32_t code;
        size_t logged;  // reports of part 1200
    } cases[] = {
        {"the copy fails", [](ScriptedController&) {}, LkError::InvalidFunction, 2},
        {"the work folder is unknown",
         [](ScriptedController& c) { c.archiveFolderError = LkIOException(LkError::PathNotFound, "workfolder", 8); },
         LkError::PathNotFound, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture each;
        each.addFiles(wizard.controller->files);
        each.controller->failingRestores = wizard.controller->failingRestores;
        c.arrange(*each.controller);
        ASSERT_TRUE(each.init());
        each.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
        each.runToFoundFiles();
        ASSERT_EQ(each.page(), 5);
        CToolTipListCtrl* list = each.pages.page5->fileList();
        ASSERT_EQ(list->rowCount(), 10);
        EXPECT_EQ(list->itemText(5, 0), "BROKEN1.JPG");
        EXPECT_TRUE(list->isChecked(5));
        EXPECT_FALSE(list->model()->item(5, 0)->icon().isNull());
        EXPECT_TRUE(each.pages.page4->foundLine()->text().endsWith(": 10"));
        const std::string log = logText(each.logDir.path());
        EXPECT_EQ(occurrences(log, " ErrorPart : 1200\r\n"), c.logged);
        EXPECT_NE(log.find(" ErrorCode : " + std::to_string(c.code) + "\r\n"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(each.work));
    }
}

// A find whose record cannot be read is skipped and the run goes on; the
// error is logged as one of the poll, and the count leaves it out.
TEST_F(WizardRescue, AFindThatCannotBeReadIsSkippedAndLogged)
{
    wizard.controller->failingInfos = {2, 6};
    ASSERT_TRUE(wizard.init());
    wizard.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    CToolTipListCtrl* list = wizard.pages.page5->fileList();
    ASSERT_EQ(list->rowCount(), 8);
    EXPECT_EQ(list->itemText(2, 0), "00000.MTS");
    EXPECT_TRUE(wizard.pages.page4->foundLine()->text().endsWith(": 8"));
    EXPECT_EQ(wizard.pages.page4->progressBar()->value(), 100) << "the bar stands full";
    EXPECT_FALSE(wizard.shown(PageText::RescueError));
    const std::string log = logText(wizard.logDir.path());
    EXPECT_EQ(occurrences(log, " ErrorCode : 13\r\n ErrorStr  : "), 2u);
    EXPECT_EQ(occurrences(log, " ErrorPart : 1000\r\n ErrorFile : filerescuecontroller\r\n ErrorLine : 5\r\n"), 2u);
}

TEST_F(WizardRescue, WithoutDisplayModeNothingIsRestored)
{
    ASSERT_TRUE(wizard.init());
    wizard.dialog->settings().menuDisplayMode = 0;
    wizard.pages.page5->setModes(false, false);
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    EXPECT_TRUE(wizard.controller->restoredPaths.empty());
    EXPECT_EQ(wizard.pages.page5->fileList()->rowCount(), 10);
    EXPECT_TRUE(wizard.pages.page5->fileList()->model()->item(3, 0)->icon().isNull());
}

TEST_F(WizardRescue, CancelDuringTheRun)
{
    ASSERT_TRUE(wizard.init());
    wizard.controller->progressStep = 10;
    wizard.controller->onRescuePoll = [&](unsigned poll) {
        if (poll == 3) wizard.cancel();
    };
    wizard.runToFoundFiles();
    EXPECT_EQ(wizard.shownCount(PageText::RescueCancelled), 1);
    EXPECT_EQ(wizard.controller->cancels, 1);
    EXPECT_EQ(wizard.pages.page4->progressBar()->value(), 100);
    const int rows = wizard.pages.page5->fileList()->rowCount();
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 10);
    EXPECT_EQ(wizard.page(), 5);
}

// However the run ends, page 4's bar stands full for a moment before the
// next page shows: also when finds listed after the controller had finished
// could not be made entries, after a cancel, and when nothing was found. It
// never goes back.
TEST_F(WizardRescue, TheBarStandsFullWhenTheRunEnds)
{
    const struct {
        const char* name;
        std::function<void(PagesFixture&)> arrange;
        int page;
    } cases[] = {
        {"finds listed at the end that cannot be read",
         [](PagesFixture& each) {
             each.controller->failingInfos = {8, 9};
         },
         5},
        {"a cancel",
         [](PagesFixture& each) {
             each.controller->onRescuePoll = [&each](unsigned poll) {
                 if (poll == 1) each.cancel();
             };
         },
         5},
        {"nothing found", [](PagesFixture& each) { each.controller->files.clear(); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture each;
        each.addFiles(wizard.controller->files);
        c.arrange(each);
        ASSERT_TRUE(each.init());
        std::vector<int> bars;
        QObject::connect(each.pages.page4->progressBar(), &QProgressBar::valueChanged,
                         [&](int value) { bars.push_back(value); });
        each.runToFoundFiles();
        EXPECT_EQ(each.page(), c.page);
        ASSERT_FALSE(each.page4Pauses.empty());
        EXPECT_EQ(each.page4Pauses.back().bar, 100);
        EXPECT_GE(each.page4Pauses.back().ms, 200);
        EXPECT_TRUE(std::is_sorted(bars.begin(), bars.end())) << "the bar never goes back";
    }
}

// A rescue that an error or a cancel ends after it has listed finds: the
// finds are offered on page 5 (after an error, also those the controller had
// listed when it failed, and with the error told and logged), the bar stands
// full, and after they are saved the result page does not call the rescue
// whole.
TEST_F(WizardRescue, ARescueCutShortOffersItsFindsAndIsNotToldAsWhole)
{
    const struct {
        const char* name;
        std::function<void(PagesFixture&)> arrange;
        int rows;
        int errorBoxes;
    } cases[] = {
        {"a late error",
         [](PagesFixture& each) {
             each.controller->pollError = LkIOException(LkError::NotReady, "filerescuecontroller", 7);
             each.controller->pollErrorAfter = 60;
         },
         8, 1},
        {"a late cancel",
         [](PagesFixture& each) {
             each.controller->onRescuePoll = [&each](unsigned poll) {
                 if (poll == 3) each.cancel();
             };
         },
         6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture each;
        each.addFiles(wizard.controller->files);
        c.arrange(each);
        ASSERT_TRUE(each.init());
        each.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
        each.runToFoundFiles();
        ASSERT_EQ(each.page(), 5);
        EXPECT_EQ(each.pages.page5->fileList()->rowCount(), c.rows);
        EXPECT_EQ(each.shownCount(PageText::RescueError), c.errorBoxes);
        EXPECT_EQ(
            occurrences(logText(each.logDir.path()), " ErrorPart : 1000\r\n ErrorFile : filerescuecontroller\r\n"),
            static_cast<size_t>(c.errorBoxes));
        ASSERT_FALSE(each.page4Pauses.empty());
        EXPECT_EQ(each.page4Pauses.back().bar, 100) << "the bar stands full";

        each.saveTo("Rescued");
        ASSERT_EQ(each.page(), 7);
        EXPECT_EQ(each.filesIn(each.destination / "Rescued" / "0001").size(), static_cast<size_t>(c.rows));
        EXPECT_EQ(each.flow->state().resultKind, RESULT_RESCUE_CUT_SHORT);
        EXPECT_EQ(each.resultText(), each.text(PageText::ResultIncomplete));
        EXPECT_FALSE(each.pages.page7->openFolderBox()->isHidden());
        each.pages.page7->openFolderBox()->setChecked(true);
        each.cancel();
        EXPECT_EQ(each.opened.size(), 1u) << "the folder is opened as after any save";
    }
}

TEST(WizardRescueErrors, LoggedWithTheirPartAndReported)
{
    const struct {
        bool fromRescue;
        const char* part;
    } cases[] = {{true, " ErrorPart : 1002"}, {false, " ErrorPart : 1000"}};
    for (const auto& c : cases) {
        PagesFixture wizard;
        wizard.addFiles({{"A.JPG", jpegBytes(Qt::red)}});
        const LkIOException error(LkError::NotReady, "filerescuecontroller", 7);
        if (c.fromRescue)
            wizard.controller->rescueError = error;
        else
            wizard.controller->pollError = error;
        ASSERT_TRUE(wizard.init());
        wizard.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
        wizard.runToFoundFiles();
        EXPECT_EQ(wizard.page(), 7) << c.part;
        EXPECT_TRUE(wizard.shown(PageText::RescueError)) << c.part;
        EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultIncomplete));
        EXPECT_NE(logText(wizard.logDir.path()).find(c.part), std::string::npos) << c.part;
        EXPECT_FALSE(wizard.pages.page4->animation()->playing());
    }
}

TEST(WizardRescueErrors, NothingFound)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    EXPECT_EQ(wizard.page(), 7);
    EXPECT_FALSE(wizard.shown(PageText::RescueError));
    EXPECT_EQ(wizard.pages.page4->progressBar()->value(), 100);
    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultIncomplete));
    EXPECT_TRUE(wizard.pages.page7->openFolderBox()->isHidden());
}

TEST_F(WizardRescue, StoppingWithoutSaving)
{
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    wizard.pages.page5->selectNoneBox()->click();
    wizard.boxes.answers[PageText::QuitWithoutSaving] = kIdNo;
    wizard.next();
    EXPECT_EQ(wizard.page(), 5);
    EXPECT_EQ(wizard.pages.page5->fileList()->rowCount(), 10);

    // Cancel on page 5, answered No, stays too.
    wizard.boxes.answers[PageText::StopWithoutSaving] = kIdNo;
    wizard.cancel();
    EXPECT_EQ(wizard.page(), 5);

    wizard.boxes.answers.clear();
    wizard.next();
    EXPECT_EQ(wizard.page(), 7);
    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultStopped));
    EXPECT_EQ(wizard.pages.page5->fileList()->rowCount(), 0) << "the list is released";
}

// Saving: the numbered folder, names, background copies, the camcorder
// folder step and the result page; the files hold their sources' bytes.
class WizardSave : public ::testing::Test {
protected:
    WizardSave()
    {
        wizard.addFiles({{"IMG_0001.JPG", jpegBytes(Qt::red)},
                         {"IMG_0001.JPG", jpegBytes(Qt::blue)},
                         {"MOVIE.MOV", std::string(3000, 'M'), FOUND_FAT_LIVE, 6 << 20},
                         {"00001.MTS", std::string(4000, 'T'), FOUND_AVCHD_STREAM},
                         {"3D.MPO", jpegBytes(Qt::green)},
                         {"NOTES.TXT", "notes"}});
    }
    std::vector<std::string> savedNames() { return wizard.filesIn(wizard.destination / "Rescued" / "0001"); }
    PagesFixture wizard;
};

TEST_F(WizardSave, SavesIntoANumberedFolderWithTheSourcesBytes)
{
    ASSERT_TRUE(wizard.init());
    fs::create_directories(wizard.destination / "Rescued");
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    // A renamed row is saved under its new name.
    wizard.pages.page5->fileList()->setItemText(5, 0, "holiday notes.txt");
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);

    const fs::path folder = wizard.destination / "Rescued" / "0001";
    EXPECT_EQ(savedNames(),
              (std::vector<std::string>{"00000001.JPG", "IMG_0001.JPG", "MOVIE.MOV", "MPO/100/DSC00100.MPO",
                                        "PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", "holiday notes.txt"}));
    const auto& files = wizard.controller->files;
    EXPECT_EQ(readFile(folder / "IMG_0001.JPG"), files[0].bytes);
    EXPECT_EQ(readFile(folder / "00000001.JPG"), files[1].bytes);
    EXPECT_EQ(readFile(folder / "MPO/100/DSC00100.MPO"), files[4].bytes);
    EXPECT_EQ(readFile(folder / "holiday notes.txt"), "notes");

    // Above 5 MiB the copy runs in the background and is polled to its end.
    EXPECT_EQ(wizard.controller->backgroundSaves, std::vector<int>{2});
    EXPECT_GE(wizard.controller->restoreProgressPolls, 4);
    // The poll pauses between reads instead of spinning.
    EXPECT_GE(std::count_if(wizard.sleeps.begin(), wizard.sleeps.end(), [](int ms) { return ms > 0 && ms < 50; }),
              wizard.controller->restoreProgressPolls - 1);
    // The stream is handed to the camcorder folder step and counted there.
    EXPECT_EQ(wizard.controller->avchdFolderResolved, folder.string());
    EXPECT_EQ(wizard.controller->avchdStreamsResolved, std::vector<std::string>{(folder / "00001.MTS").string()});

    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultCompleted));
    EXPECT_FALSE(wizard.pages.page7->hintText()->isHidden()) << "camcorder and 3D files were saved";
    EXPECT_FALSE(wizard.pages.page7->helpButton()->isHidden());
    EXPECT_EQ(wizard.pages.page6->progressBar()->value(), 100);
    EXPECT_EQ(wizard.pages.page6->countLine()->text(), wizard.text(PageText::SavedLabel) + " : 6 / 6");
    EXPECT_EQ(wizard.flow->state().destinationFolder, folder);

    // Finish with the box ticked opens the numbered folder.
    wizard.pages.page7->openFolderBox()->setChecked(true);
    wizard.cancel();
    EXPECT_EQ(wizard.opened, std::vector<QString>{QString::fromStdString(folder.string())});
}

// Finish with the box ticked where no file manager can be started: a box
// names the folder the files were saved in, and the wizard still ends.
TEST_F(WizardSave, WithoutAFileManagerABoxNamesTheSavedFolder)
{
    wizard.folderOpens = false;
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);
    wizard.boxes.shown.clear();
    wizard.boxes.shownTexts.clear();
    wizard.pages.page7->openFolderBox()->setChecked(true);
    wizard.cancel();
    const QString folder = QString::fromStdString((wizard.destination / "Rescued" / "0001").string());
    EXPECT_EQ(wizard.opened, std::vector<QString>{folder});
    ASSERT_EQ(wizard.boxes.shown, std::vector<int>{PageText::FolderNotShown});
    EXPECT_EQ(wizard.boxes.shownTexts[0], wizard.text(PageText::FolderNotShown) + "\n" + folder);
    EXPECT_FALSE(wizard.dialog->isVisible()) << "the wizard did not end";
}

// The numbered folder swapped for a link to another folder while the files
// are saved: every file, the MPO folder and the camcorder folder still go
// into the folder the save made (now under its new name), none through the
// link; the folder is the user's at the end.
TEST_F(WizardSave, TheNumberedFolderSwappedForALinkMidSaveChangesNothing)
{
    ASSERT_TRUE(wizard.init());
    const fs::path rescued = wizard.destination / "Rescued";
    fs::create_directories(rescued);
    const fs::path target = wizard.destination / "elsewhere";
    fs::create_directories(target);
    wizard.controller->onSave = [&](unsigned index) {
        if (index != 1) return;
        fs::rename(rescued / "0001", rescued / "moved");
        fs::create_directory_symlink(target, rescued / "0001");
    };
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);
    EXPECT_EQ(wizard.filesIn(target), std::vector<std::string>{});
    EXPECT_EQ(wizard.filesIn(rescued / "moved"),
              (std::vector<std::string>{"00000001.JPG", "IMG_0001.JPG", "MOVIE.MOV", "MPO/100/DSC00100.MPO",
                                        "NOTES.TXT", "PRIVATE/AVCHD/BDMV/STREAM/00000.MTS"}));
    EXPECT_EQ(readFile(rescued / "moved" / "IMG_0001.JPG"), wizard.controller->files[0].bytes);
    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultCompleted));
}

TEST_F(WizardSave, ErrorsEndTheLoop)
{
    const struct {
        unsigned failingIndex;
        uint32_t code;  // 0: not an LkIOException
        int message;
        int result;
        int savedFiles;
    } cases[] = {
        {2, LkError::DiskFull, PageText::DestinationFull, RESULT_SAVE_PARTIAL, 2},
        {0, LkError::WriteFault, PageText::DestinationFull, RESULT_SAVE_FAILED, 0},
        {0, 0, PageText::SaveError, RESULT_SAVE_FAILED, 0},
        {1, LkError::AccessDenied, PageText::SaveError, RESULT_SAVE_PARTIAL, 1},
    };
    for (const auto& c : cases) {
        PagesFixture each;
        each.addFiles(wizard.controller->files);
        each.controller->failingSaves = {{c.failingIndex, c.code}};
        ASSERT_TRUE(each.init());
        each.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
        each.runToFoundFiles();
        each.saveTo("Rescued");
        ASSERT_EQ(each.page(), 7);
        EXPECT_EQ(each.shownCount(c.message), 1) << c.failingIndex << " " << c.code;
        EXPECT_EQ(each.flow->state().resultKind, c.result);
        EXPECT_EQ(each.resultText(), each.text(PageText::ResultCannotSaveAll));
        EXPECT_EQ(each.filesIn(each.destination / "Rescued" / "0001").size(), static_cast<size_t>(c.savedFiles));
        EXPECT_TRUE(each.controller->avchdFolder.empty()) << "no camcorder step after an error";
        EXPECT_NE(logText(each.logDir.path()).find(" ErrorPart : 1300"), std::string::npos);
    }
}

// A file saved with sectors the card could not give (saved as zeros) is kept
// and named in the error log; saving goes on and ends as a whole save.
TEST_F(WizardSave, AFileWithUnreadableSectorsIsKeptAndLogged)
{
    wizard.controller->files[5].zeroFilledSectors = 3;
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);
    const std::vector<std::string> saved = savedNames();
    EXPECT_NE(std::find(saved.begin(), saved.end(), "NOTES.TXT"), saved.end());
    const std::string log = logText(wizard.logDir.path());
    EXPECT_NE(log.find("NOTES.TXT: 3 unreadable sectors saved as zeros"), std::string::npos) << log;
    EXPECT_EQ(wizard.controller->saves.size(), wizard.controller->files.size()) << "saving stopped";
    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultCompleted));
}

// A find the rescue could not vouch for (a deleted file taken as consecutive
// clusters, state 5), saved with the others: the result page does not call
// the rescue whole, and still offers the folder.
TEST_F(WizardSave, AnUncertainFindSavedIsNotToldAsAWholeRescue)
{
    wizard.controller->files[5].foundState = FOUND_FAT_CONTIGUOUS;
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);
    EXPECT_EQ(wizard.flow->state().resultKind, RESULT_SAVED_UNCERTAIN);
    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultIncomplete));
    EXPECT_FALSE(wizard.pages.page7->openFolderBox()->isHidden());
    wizard.pages.page7->openFolderBox()->setChecked(true);
    wizard.cancel();
    EXPECT_EQ(wizard.opened.size(), 1u);
}

// The bar of a save that ran to its end stands full, whether or not the
// camcorder folder step had streams to place, and with the step not wanted.
TEST_F(WizardSave, TheBarStandsFullWhenTheSaveEnds)
{
    const struct {
        const char* name;
        bool withStream;
        bool avchdWanted;
    } cases[] = {
        {"a stream placed", true, true},
        {"no stream to place", false, true},
        {"the step not wanted", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture each;
        std::vector<ScriptedFile> files = wizard.controller->files;
        if (!c.withStream)
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [](const ScriptedFile& file) { return file.foundState == FOUND_AVCHD_STREAM; }),
                        files.end());
        each.addFiles(files);
        ASSERT_TRUE(each.init());
        each.next();
        each.next();
        ASSERT_EQ(each.page(), 3);
        if (!c.avchdWanted) each.pages.page3->notNeededBox()->click();
        each.next();
        ASSERT_EQ(each.page(), 5);
        each.saveTo("Rescued");
        ASSERT_EQ(each.page(), 7);
        EXPECT_EQ(each.pages.page6->progressBar()->value(), 100);
        const QString all = QString::number(files.size());
        EXPECT_EQ(each.pages.page6->countLine()->text(), each.text(PageText::SavedLabel) + " : " + all + " / " + all);
    }
}

// In operator mode, a file copied whole whose copy on the card could not be
// zeroed is saved like any other (handed to the user, counted) and the log
// tells that the card's copy was kept; saving goes on. Files copied at once
// and in the background alike. The result page tells how many saved files
// the card still holds, with a file the card could not give whole.
TEST_F(WizardSave, AWholeCopyWhoseCardCopyCouldNotBeZeroedIsSaved)
{
    wizard.controller->unzeroableSaves = {2, 5};  // MOVIE.MOV in the background, NOTES.TXT at once
    wizard.controller->files[0].zeroFilledSectors = 1;
    wizard.controller->files[0].cardCopyKept = true;
    ASSERT_TRUE(wizard.init());
    wizard.dialog->settings().operatorMode = 1;
    wizard.runToFoundFiles();
    const mode_t previousUmask = ::umask(022);
    wizard.saveTo("Rescued");
    ::umask(previousUmask);
    ASSERT_EQ(wizard.page(), 7);
    EXPECT_TRUE(wizard.boxes.shown.empty()) << "no save error is told";
    EXPECT_EQ(wizard.controller->saves.size(), wizard.controller->files.size()) << "saving went on";
    const fs::path folder = wizard.destination / "Rescued" / "0001";
    for (const char* name : {"MOVIE.MOV", "NOTES.TXT"}) {
        struct stat status {};
        ASSERT_EQ(::stat((folder / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0644u) << name << " is the user's like any saved file";
    }
    EXPECT_EQ(wizard.pages.page6->countLine()->text(), wizard.text(PageText::SavedLabel) + " : 6 / 6");
    EXPECT_EQ(wizard.resultText(),
              wizard.text(PageText::ResultCompleted) + "\n" + wizard.text(PageText::ResultCardCopiesKept).arg(3));
    EXPECT_FALSE(wizard.controller->avchdFolder.empty()) << "the camcorder folder step follows";
    const std::string log = logText(wizard.logDir.path());
    EXPECT_EQ(occurrences(log, "saved whole; the card's copy was kept"), 2u) << log;
    EXPECT_NE(log.find("MOVIE.MOV: saved whole; the card's copy was kept"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, " ErrorCode : 29\r\n"), 2u) << "the zeroing's own error";
}

// A failure of the camcorder folder step, when it starts or while it is
// polled: its own message for a full or failing destination, the general one
// otherwise; the files already saved stay, and the result page says that the
// recordings were saved but not placed in a folder players recognise.
TEST_F(WizardSave, CamcorderStepErrors)
{
    using Fault = ScriptedController::AvchdFault;
    const struct {
        Fault fault;
        uint32_t code;  // 0: not an LkIOException
        int message;
    } cases[] = {
        {Fault::OnStart, LkError::DiskFull, PageText::AvchdDestinationFull},
        {Fault::WhilePolling, LkError::WriteFault, PageText::AvchdDestinationFull},
        {Fault::WhilePolling, LkError::AccessDenied, PageText::SaveError},
        {Fault::OnStart, 0, PageText::SaveError},
    };
    for (const auto& c : cases) {
        PagesFixture each;
        each.addFiles(wizard.controller->files);
        each.controller->avchdFault = c.fault;
        each.controller->avchdFaultCode = c.code;
        ASSERT_TRUE(each.init());
        each.dialog->settings().operatorMode = 1;  // the log names the part in operator mode
        each.runToFoundFiles();
        each.saveTo("Rescued");
        const std::string label = std::to_string(static_cast<int>(c.fault)) + " " + std::to_string(c.code);
        ASSERT_EQ(each.page(), 7) << label;
        EXPECT_EQ(each.boxes.shown, std::vector<int>{c.message}) << label;
        EXPECT_EQ(each.flow->state().resultKind, RESULT_STREAMS_NOT_PLACED) << label;
        EXPECT_EQ(each.resultText(), each.text(PageText::ResultStreamsNotPlaced)) << label;
        EXPECT_FALSE(each.pages.page7->hintText()->isHidden()) << label << ": the 3D note still applies";
        EXPECT_EQ(each.controller->avchdCancels, 0) << label;
        EXPECT_EQ(each.filesIn(each.destination / "Rescued" / "0001").size(), 6u) << label;
        EXPECT_NE(logText(each.logDir.path()).find(" ErrorPart : 1300"), std::string::npos) << label;
    }
}

// A camcorder step that ends without error but takes none of the streams:
// they stay loose in the numbered folder, and the result page says so instead
// of "complete" with the note on the camcorder folder. The note stays only
// for the 3D pictures; leaving the page may still open the folder.
TEST_F(WizardSave, CamcorderStepThatPlacedNothing)
{
    for (const bool withMpo : {true, false}) {
        PagesFixture each;
        std::vector<ScriptedFile> files = wizard.controller->files;
        if (!withMpo)
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [](const ScriptedFile& file) { return file.name == "3D.MPO"; }),
                        files.end());
        each.addFiles(files);
        each.controller->avchdPlacesNothing = true;
        ASSERT_TRUE(each.init());
        each.runToFoundFiles();
        each.saveTo("Rescued");
        ASSERT_EQ(each.page(), 7) << withMpo;
        const fs::path folder = each.destination / "Rescued" / "0001";
        EXPECT_TRUE(fs::exists(folder / "00001.MTS")) << "the recording is saved, loose";
        EXPECT_TRUE(each.boxes.shown.empty()) << withMpo;
        EXPECT_EQ(each.flow->state().resultKind, RESULT_STREAMS_NOT_PLACED) << withMpo;
        EXPECT_EQ(each.resultText(), each.text(PageText::ResultStreamsNotPlaced)) << withMpo;
        EXPECT_EQ(each.pages.page7->hintText()->isHidden(), !withMpo) << withMpo;
        EXPECT_EQ(each.pages.page7->helpButton()->isHidden(), !withMpo) << withMpo;
        EXPECT_FALSE(each.pages.page7->openFolderBox()->isHidden()) << withMpo;
    }
}

// With the time setting on, a box tells the time taken after the rescue
// (also one that failed, before its error) and after saving.
TEST_F(WizardSave, TimeModeTellsTheTimeTaken)
{
    const QRegularExpression timeTaken("^00日 00時 00分 0[0-9]秒$");
    const auto expectTimeBoxes = [&](const PagesFixture& each, size_t count, const char* when) {
        ASSERT_EQ(each.boxes.otherBoxes.size(), count) << when;
        for (const auto& [caption, text] : each.boxes.otherBoxes) {
            EXPECT_EQ(caption, QString::fromUtf8("処理時間")) << when;
            EXPECT_TRUE(timeTaken.match(text).hasMatch()) << when << " " << text.toStdString();
        }
    };
    for (const int timeMode : {0, 1}) {
        PagesFixture each;
        each.addFiles(wizard.controller->files);
        ASSERT_TRUE(each.init());
        each.dialog->settings().timeMode = timeMode;
        each.runToFoundFiles();
        ASSERT_EQ(each.page(), 5);
        expectTimeBoxes(each, timeMode, "after the rescue");
        each.saveTo("Rescued");
        ASSERT_EQ(each.page(), 7);
        expectTimeBoxes(each, 2 * timeMode, "after saving");
    }

    PagesFixture failing;
    failing.addFiles(wizard.controller->files);
    failing.controller->rescueError = LkIOException(LkError::NotReady, "filerescuecontroller", 7);
    ASSERT_TRUE(failing.init());
    failing.dialog->settings().timeMode = 1;
    failing.runToFoundFiles();
    EXPECT_EQ(failing.page(), 7);
    EXPECT_EQ(failing.boxes.shown, (std::vector<int>{0, PageText::RescueError}));
    expectTimeBoxes(failing, 1, "after a failed rescue");
}

TEST_F(WizardSave, CancelDuringTheCopies)
{
    ASSERT_TRUE(wizard.init());
    wizard.controller->onSave = [&](unsigned index) {
        if (index == 1) wizard.cancel();
    };
    wizard.runToFoundFiles();
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);
    EXPECT_EQ(wizard.shownCount(PageText::SaveCancelled), 1);
    EXPECT_EQ(wizard.flow->state().resultKind, RESULT_SAVE_CANCELLED);
    EXPECT_EQ(wizard.resultText(), wizard.text(PageText::ResultStopped));
    EXPECT_EQ(savedNames(), (std::vector<std::string>{"00000001.JPG", "IMG_0001.JPG"}));
    EXPECT_TRUE(wizard.controller->avchdFolder.empty());
}

TEST_F(WizardSave, CancelDuringTheCamcorderStep)
{
    ASSERT_TRUE(wizard.init());
    wizard.controller->onAvchdPoll = [&] {
        if (wizard.dialog->cancelButton()->isEnabled()) wizard.cancel();
    };
    wizard.runToFoundFiles();
    wizard.saveTo("Rescued");
    ASSERT_EQ(wizard.page(), 7);
    EXPECT_EQ(wizard.controller->avchdCancels, 1);
    EXPECT_EQ(wizard.shownCount(PageText::SaveCancelled), 1);
    EXPECT_EQ(wizard.flow->state().resultKind, RESULT_SAVE_CANCELLED);
}

TEST_F(WizardSave, RefusedDestinationStaysOnPage6)
{
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    const struct {
        std::string folder;
        int message;
    } cases[] = {{"", PageText::NoSaveFolder}, {"../escape", PageText::CannotSaveInFolder}};
    for (const auto& c : cases) {
        wizard.boxes.shown.clear();
        if (wizard.page() == 5) wizard.next();
        wizard.pages.page6->savePathEdit()->setText(QString::fromStdString(wizard.destination.string() + "/"));
        wizard.pages.page6->saveFolderEdit()->setText(QString::fromStdString(c.folder));
        wizard.next();
        EXPECT_EQ(wizard.page(), 6) << c.folder;
        EXPECT_EQ(wizard.boxes.shown, std::vector<int>{c.message}) << c.folder;
        EXPECT_EQ(wizard.dialog->settings().savePath.toStdString(), wizard.destination.string());
        EXPECT_EQ(wizard.dialog->settings().saveFolder.toStdString(), c.folder);
    }
    EXPECT_TRUE(wizard.filesIn(wizard.destination).empty());
}

TEST(WizardPages, ResultPageByKind)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    const struct {
        int kind, saved, hint;
        int text;
        bool boxShown, hintShown;
    } cases[] = {
        {RESULT_NONE, 0, 0, PageText::ResultIncomplete, false, false},
        {RESULT_COMPLETED, 3, 0, PageText::ResultCompleted, true, false},
        {RESULT_STOPPED, 0, 0, PageText::ResultStopped, false, false},
        {RESULT_SAVE_FAILED, 0, 1, PageText::ResultCannotSaveAll, true, true},
        {RESULT_SAVE_PARTIAL, 2, 0, PageText::ResultCannotSaveAll, true, false},
        {RESULT_SAVE_CANCELLED, 1, 1, PageText::ResultStopped, true, true},
        {RESULT_STREAMS_NOT_PLACED, 2, 0, PageText::ResultStreamsNotPlaced, true, false},
        {RESULT_RESCUE_CUT_SHORT, 2, 0, PageText::ResultIncomplete, true, false},
        {42, 0, 0, PageText::ResultIncomplete, false, false},
    };
    CWizardPage7& page = *wizard.pages.page7;
    for (const auto& c : cases) {
        page.ShowResult(c.kind, c.saved, 1, c.hint);
        EXPECT_EQ(page.resultText()->text(), wizard.text(c.text)) << c.kind;
        EXPECT_EQ(!page.openFolderBox()->isHidden(), c.boxShown) << c.kind;
        EXPECT_EQ(!page.hintText()->isHidden(), c.hintShown) << c.kind;
        EXPECT_EQ(!page.helpButton()->isHidden(), c.hintShown) << c.kind;
        EXPECT_TRUE(page.openFolderBox()->isChecked());
    }
    wizard.dialog->setCurrentPage(7);
    wizard.dialog->ShowPage(7);
    page.ShowResult(RESULT_COMPLETED, 1, 0, 1);
    page.helpButton()->click();
    EXPECT_EQ(wizard.help.shown, std::vector<int>{kHelpResultTopic});
}

TEST(WizardPages, SaveProgressAndElapsedLines)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    CWizardPage6& page6 = *wizard.pages.page6;
    page6.BeginSave(4);
    page6.ShowSaveProgress(1, 25);
    const QString line = page6.countLine()->text();
    EXPECT_EQ(line, wizard.text(PageText::SavedLabel) + " : 1 / 4");
    page6.countLine()->setText("marker");
    page6.ShowSaveProgress(1, 30);  // same count: only the bar moves
    EXPECT_EQ(page6.progressBar()->value(), 30);
    EXPECT_EQ(page6.countLine()->text(), "marker");

    CWizardPage4& page4 = *wizard.pages.page4;
    const QString minutes = wizard.text(PageText::MinuteUnit), seconds = wizard.text(PageText::SecondUnit);
    const QString elapsed = wizard.text(PageText::ElapsedLabel);
    EXPECT_EQ(page4.elapsedLine()->text(), elapsed + " : 00" + minutes + " 00" + seconds);
    static int64_t now = 1000;
    page4.setClock([] { return now; });
    page4.StartRun("x");
    now += 90 * 60 + 5;
    page4.ShowFoundCount(3);
    EXPECT_EQ(page4.elapsedLine()->text(), elapsed + " : 90" + minutes + " 05" + seconds);
    EXPECT_EQ(page4.foundLine()->text(), wizard.text(PageText::FoundLabel) + " : 3");
}

TEST(WizardPages, RenameRefusalsShowTheirMessages)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    CWizardPage5& page = *wizard.pages.page5;
    EXPECT_FALSE(page.CheckRename("a<b.jpg"));
    EXPECT_FALSE(page.CheckRename(QString::fromUtf8("tab\there.jpg")));
    EXPECT_FALSE(page.CheckRename(QString::fromUtf8("photo\u202Egpj.exe")));
    EXPECT_FALSE(page.CheckRename(QString(128, 'x')));
    EXPECT_FALSE(page.CheckRename(""));
    EXPECT_TRUE(page.CheckRename("holiday.jpg"));
    EXPECT_EQ(wizard.boxes.shown, (std::vector<int>{10222, 10228, 10228, 10229}));
}

TEST(WizardRescueLimits, ImagesPastTheThousandthGetTheirTypeIcon)
{
    PagesFixture wizard;
    const std::string picture = jpegBytes(Qt::red, 16, 12);
    std::vector<ScriptedFile> files;
    for (int i = 0; i < 1001; ++i)
        files.push_back({std::string("P").append(std::to_string(i)).append(".JPG"), picture});
    wizard.addFiles(files);
    wizard.controller->progressStep = 50;
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    CToolTipListCtrl* list = wizard.pages.page5->fileList();
    ASSERT_EQ(list->rowCount(), 1001);
    // Only the first thousand are restored for thumbnails.
    EXPECT_EQ(wizard.controller->restoredPaths.size(), 1000u);
    EXPECT_GT(centreOf(list->model()->item(999, 0)->icon()).red(), 200);
    const QColor last = centreOf(list->model()->item(1000, 0)->icon());
    EXPECT_FALSE(last.red() > 200 && last.green() < 60) << "the 1001st image shows its type icon";
    EXPECT_FALSE(list->model()->item(1000, 0)->icon().isNull());
    EXPECT_TRUE(fs::is_empty(wizard.work));
}

TEST_F(WizardRescue, PreviewCopyIsWipedWhenLeavingThePage)
{
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    CToolTipListCtrl* list = wizard.pages.page5->fileList();
    list->reportView()->selectionModel()->select(list->model()->index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const size_t restoresBefore = wizard.controller->restoredPaths.size();
    wizard.pages.page5->previewButton()->click();
    ASSERT_EQ(wizard.controller->restoredPaths.size(), restoresBefore + 1);
    const fs::path previewed = wizard.controller->restoredPaths.back();
    EXPECT_TRUE(fs::exists(previewed));
    wizard.next();  // to page 6: the previewed copy goes
    EXPECT_EQ(wizard.page(), 6);
    EXPECT_FALSE(fs::exists(previewed));
    EXPECT_TRUE(wizard.pages.page5->preview()->window().isHidden()) << "page 5's preview window leaves with it";
}

// With the preview in a window of its own, the Preview button stays on the
// page, right of the widened list, and previews in that window; docked again,
// it is back under the docked preview.
TEST_F(WizardRescue, ThePreviewButtonStaysWhenThePreviewFloats)
{
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    CWizardPage5& page = *wizard.pages.page5;
    const QRect docked = page.previewButton()->geometry();
    wizard.dialog->menuAction(kCmdUndockPreview)->trigger();
    ASSERT_TRUE(wizard.dialog->IsPreviewUndocked());
    QPushButton& button = *page.previewButton();
    EXPECT_TRUE(button.isVisibleTo(&page)) << "the floating preview has no Preview button";
    EXPECT_FALSE(button.geometry().intersects(page.fileList()->geometry())) << "the button lies on the list";
    EXPECT_TRUE(page.rect().contains(button.geometry()));
    CToolTipListCtrl* list = page.fileList();
    list->reportView()->selectionModel()->select(list->model()->index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    button.click();
    EXPECT_TRUE(page.preview()->window().isVisible()) << "the button showed no floating preview";

    wizard.dialog->menuAction(kCmdUndockPreview)->trigger();
    ASSERT_FALSE(wizard.dialog->IsPreviewUndocked());
    EXPECT_EQ(page.previewButton()->geometry(), docked);
    EXPECT_TRUE(page.previewButton()->isVisibleTo(&page));
}

TEST_F(WizardRescue, EnterOnTheDriveListGoesOnAndEscapeDoesNothing)
{
    ASSERT_TRUE(wizard.init());
    wizard.next();
    ASSERT_EQ(wizard.page(), 2);
    QTest::keyClick(wizard.pages.page2->driveList(), Qt::Key_Escape);
    EXPECT_EQ(wizard.page(), 2);
    QTest::keyClick(wizard.pages.page2->driveList(), Qt::Key_Return);
    EXPECT_EQ(wizard.page(), 3);
}

TEST_F(WizardRescue, TheRenameBoxSwallowsForbiddenCharactersAndItsEnterPreviewsNothing)
{
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    CWizardPage5& page = *wizard.pages.page5;
    CToolTipListCtrl* list = page.fileList();
    for (const bool reportView : {false, true}) {
        SCOPED_TRACE(reportView ? "report view" : "icon view");
        page.SetListMode(reportView ? 1 : 0);
        const int row = reportView ? 1 : 0;
        list->reportView()->selectionModel()->select(list->model()->index(row, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QTest::keyClick(list->currentView(), Qt::Key_F2);
        auto* editor = list->currentView()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->clear();
        // Every character the mapped keys type is swallowed, however it is
        // typed; the characters around them are kept.
        typeInto(editor, QString::fromUtf8("a\\b/c:d*e?f\"g<h>i|j;k,l.m=2é.jpg"));
        EXPECT_EQ(editor->text(), QString::fromUtf8("abcdefghij;k,l.m=2é.jpg"));
        QTest::keyClick(editor, Qt::Key_Colon, Qt::ShiftModifier);
        QTest::keyClick(editor, Qt::Key_Asterisk, Qt::ShiftModifier);
        QTest::keyClick(editor, Qt::Key_Semicolon);
        EXPECT_EQ(editor->text(), QString::fromUtf8("abcdefghij;k,l.m=2é.jpg;"));

        // The Enter that ends the edit takes the name and previews nothing.
        const size_t restoresBefore = wizard.controller->restoredPaths.size();
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
        EXPECT_EQ(page.rowName(row), QString::fromUtf8("abcdefghij;k,l.m=2é.jpg;"));
        EXPECT_EQ(wizard.controller->restoredPaths.size(), restoresBefore);
        EXPECT_TRUE(wizard.boxes.shown.empty());

        // Enter on the list itself still previews.
        QTest::keyClick(list->currentView(), Qt::Key_Return);
        EXPECT_EQ(wizard.controller->restoredPaths.size(), restoresBefore + 1);
    }
}

// The folder dialog opens at the folder in the destination field, or at its
// nearest existing parent when that folder is not made yet.
TEST(WizardPages, FolderDialogOpensAtTheDestinationField)
{
    PagesFixture wizard;
    ASSERT_TRUE(wizard.init());
    CWizardPage6& page6 = *wizard.pages.page6;
    const std::filesystem::path chosen = wizard.destination / "Foto's";
    std::filesystem::create_directories(chosen);
    struct Case {
        std::filesystem::path field;
        std::filesystem::path start;
    };
    for (const Case& c : {Case{chosen, chosen}, Case{chosen / "nog niet" / "gemaakt", chosen},
                          Case{wizard.destination, wizard.destination}}) {
        page6.savePathEdit()->setText(QString::fromStdString(c.field.string()));
        wizard.pickedFolder.clear();
        page6.OnBrowse();
        EXPECT_EQ(wizard.pickerStart.toStdString(), c.start.string()) << c.field;
        EXPECT_EQ(page6.savePathEdit()->text().toStdString(), c.field.string()) << "a cancelled dialog keeps the field";
    }
}
