// The wizard end to end on the real engines: FAT card images made with
// mkfs.fat and mtools, named as on the command line, rescued through pages 2
// to 5 and saved on page 6; cancel on page 4 and during saving.
#include "pagescards.h"
#include "pagesfixture.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <set>
#include <sstream>

#include "lksectorstream.h"
#include "pagestrings.h"
#include "tooltiplistctrl.h"

namespace fs = std::filesystem;

namespace {
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
}  // namespace

class WizardEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cards_ = new Cards(); }
    static void TearDownTestSuite()
    {
        delete cards_;
        cards_ = nullptr;
    }

    std::unique_ptr<PagesFixture> makeWizard() { return MakeRealWizard(cards_->images); }
    void chooseCard(PagesFixture& wizard, int row)
    {
        wizard.next();  // 1 -> 2
        ASSERT_EQ(wizard.page(), 2);
        QTreeWidget* list = wizard.pages.page2->driveList();
        ASSERT_EQ(list->topLevelItemCount(), 2);
        list->clearSelection();
        list->topLevelItem(row)->setSelected(true);
        wizard.next();  // 2 -> 3
        ASSERT_EQ(wizard.page(), 3);
    }
    static std::multiset<std::string> contentsIn(const fs::path& folder)
    {
        std::multiset<std::string> contents;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) contents.insert(readFile(entry.path()));
        return contents;
    }
    static std::string bytesOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

    static Cards* cards_;
    WorkFolderInScratch temp_;
};

Cards* WizardEndToEnd::cards_ = nullptr;

TEST_F(WizardEndToEnd, DeletedPhotosArriveWithThumbnailsAndAreSavedExactly)
{
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    chooseCard(*wizard, 0);
    wizard->next();  // the rescue
    ASSERT_EQ(wizard->page(), 5);

    CToolTipListCtrl* list = wizard->pages.page5->fileList();
    int redThumbnails = 0;
    for (int row = 0; row < list->rowCount(); ++row) {
        const QImage picture = list->model()->item(row, 0)->icon().pixmap(60, 45).toImage();
        const QColor centre = picture.pixelColor(30, 22);
        if (centre.red() > 180 && centre.green() < 90 && centre.blue() < 90) ++redThumbnails;
    }
    EXPECT_GE(redThumbnails, 1) << "the red photo's thumbnail";
    EXPECT_EQ(wizard->pages.page5->thumbnailCount(), list->rowCount());
    // No thumbnail copy stays beside the archive files.
    for (const std::string& name : wizard->filesIn(temp_.path() / "__Larkspan"))
        EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("TN_", 0), std::string::npos) << name;

    wizard->saveTo("Rescued");
    ASSERT_EQ(wizard->page(), 7);
    const std::multiset<std::string> saved = contentsIn(wizard->destination / "Rescued" / "0001");
    EXPECT_EQ(saved.count(bytesOf(cards_->photos[0])), 1u);
    EXPECT_EQ(saved.count(bytesOf(cards_->photos[1])), 1u);
    EXPECT_EQ(wizard->resultText(), wizard->text(PageText::ResultCompleted));
    EXPECT_FALSE(LkSectorStream::GetInstance().IsOpen()) << "the result page closes the card";
}

TEST_F(WizardEndToEnd, CamcorderRecordingGetsItsFolderRebuilt)
{
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    chooseCard(*wizard, 1);
    wizard->next();
    ASSERT_EQ(wizard->page(), 5);
    wizard->saveTo("Camcorder");
    ASSERT_EQ(wizard->page(), 7);
    const fs::path folder = wizard->destination / "Camcorder" / "0001";
    EXPECT_TRUE(fs::exists(folder / "PRIVATE" / "AVCHD" / "BDMV" / "INDEX.BDM"));
    bool streamInPlace = false;
    for (const auto& entry : fs::directory_iterator(folder / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM"))
        streamInPlace = streamInPlace || entry.path().extension() == ".MTS";
    EXPECT_TRUE(streamInPlace);
    EXPECT_EQ(contentsIn(folder).count(bytesOf(cards_->photos[2])), 1u);
    EXPECT_EQ(wizard->resultText(), wizard->text(PageText::ResultCompleted));
    EXPECT_FALSE(wizard->pages.page7->hintText()->isHidden());
}

TEST_F(WizardEndToEnd, CancelOnPage4)
{
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    chooseCard(*wizard, 1);
    // The user presses Cancel as soon as the run first looks at events.
    QTimer::singleShot(0, wizard->dialog.get(), [&] { wizard->cancel(); });
    wizard->next();
    EXPECT_EQ(wizard->shownCount(PageText::RescueCancelled), 1);
    EXPECT_EQ(wizard->page(), 7);
    EXPECT_EQ(wizard->resultText(), wizard->text(PageText::ResultIncomplete));
    EXPECT_FALSE(wizard->shown(PageText::RescueError));
}

TEST_F(WizardEndToEnd, CancelWhileSaving)
{
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    chooseCard(*wizard, 0);
    wizard->next();
    ASSERT_EQ(wizard->page(), 5);
    wizard->next();  // 5 -> 6
    wizard->pages.page6->savePathEdit()->setText(QString::fromStdString(wizard->destination.string()));
    wizard->pages.page6->saveFolderEdit()->setText("Stopped");
    QTimer::singleShot(0, wizard->dialog.get(), [&] { wizard->cancel(); });
    wizard->next();
    ASSERT_EQ(wizard->page(), 7);
    EXPECT_EQ(wizard->shownCount(PageText::SaveCancelled), 1);
    EXPECT_EQ(wizard->flow->state().resultKind, RESULT_SAVE_CANCELLED);
    EXPECT_EQ(wizard->resultText(), wizard->text(PageText::ResultStopped));
    EXPECT_EQ(wizard->filesIn(wizard->destination / "Stopped" / "0001").size(), 1u);
}
