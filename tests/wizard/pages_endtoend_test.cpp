// The wizard end to end on the real engines: FAT card images made with
// mkfs.fat and mtools, named as on the command line, rescued through pages 2
// to 5 and saved on page 6; cancel on page 4 and during saving.
#include "pagescards.h"
#include "pagesfixture.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "faultsectordevice.h"
#include "lkspcommon/lksectorstream.h"
#include "pagestrings.h"
#include "runcommand.h"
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
    const std::shared_ptr<LkSectorStream> card = wizard->rescueController->card();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->getDrive(), cards_->images[0]) << "the rescue's card is open on the chosen drive";
    ASSERT_FALSE(wizard->page4Pauses.empty());
    EXPECT_EQ(wizard->page4Pauses.back().bar, 100) << "no camcorder stream: the rescue's bar stands full";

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
    EXPECT_EQ(wizard->pages.page6->progressBar()->value(), 100) << "no camcorder stream: the save's bar stands full";
    EXPECT_EQ(wizard->rescueController->card(), card);
    EXPECT_FALSE(card->IsOpen()) << "the result page closes the card";
}

TEST_F(WizardEndToEnd, CamcorderRecordingGetsItsFolderRebuilt)
{
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    chooseCard(*wizard, 1);
    wizard->next();
    ASSERT_EQ(wizard->page(), 5);
    ASSERT_FALSE(wizard->page4Pauses.empty());
    EXPECT_EQ(wizard->page4Pauses.back().bar, 100) << "the rescue's bar stands full";
    wizard->saveTo("Camcorder");
    ASSERT_EQ(wizard->page(), 7);
    EXPECT_EQ(wizard->pages.page6->progressBar()->value(), 100);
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

// Sets environment variables while it lives (the invoking user of sudo).
class EnvironmentFor {
public:
    explicit EnvironmentFor(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values))
    {
        for (const auto& [name, value] : values_) {
            if (const char* previous = std::getenv(name.c_str())) previous_[name] = previous;
            setenv(name.c_str(), value.c_str(), 1);
        }
        unsetenv("PKEXEC_UID");
    }
    ~EnvironmentFor()
    {
        for (const auto& [name, value] : values_) {
            const auto previous = previous_.find(name);
            if (previous == previous_.end())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), previous->second.c_str(), 1);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> values_;
    std::map<std::string, std::string> previous_;
};

// Started through sudo, the wizard runs as root; what it saves (the folders
// it makes, the files, the camcorder folder of the rebuild) belongs to the
// user who ran sudo, with that user's modes. The destination itself and the
// work folder are left as they were.
TEST_F(WizardEndToEnd, SavedFilesBelongToTheUserWhoStartedTheProgram)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    const EnvironmentFor sudo({{"SUDO_UID", "54321"}, {"SUDO_GID", "54322"}});
    const mode_t previousUmask = ::umask(022);
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    chooseCard(*wizard, 1);
    wizard->next();
    ASSERT_EQ(wizard->page(), 5);
    wizard->saveTo("Camcorder");
    ::umask(previousUmask);
    ASSERT_EQ(wizard->page(), 7);
    const fs::path saved = wizard->destination / "Camcorder";
    ASSERT_TRUE(fs::exists(saved / "0001" / "PRIVATE" / "AVCHD" / "BDMV" / "INDEX.BDM"));
    std::vector<fs::path> entries = {saved};
    for (const auto& entry : fs::recursive_directory_iterator(saved)) entries.push_back(entry.path());
    for (const fs::path& path : entries) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, 54321u) << path;
        EXPECT_EQ(status.st_gid, 54322u) << path;
        EXPECT_EQ(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0755u : 0644u) << path;
    }
    struct stat destination {};
    ASSERT_EQ(::stat(wizard->destination.c_str(), &destination), 0);
    EXPECT_EQ(destination.st_uid, 0u) << "the folder the user chose keeps its owner";
    struct stat work {};
    ASSERT_EQ(::stat((temp_.path() / "__Larkspan").c_str(), &work), 0);
    EXPECT_EQ(work.st_mode & 07777, 0700u) << "the work folder stays private";
}

// A card whose every write fails as on a write-protected card.
class WriteProtectedCard : public FaultSectorDevice {
public:
    using FaultSectorDevice::FaultSectorDevice;
    void writeAt(const uint8_t*, size_t, uint64_t) override
    {
        ++attempts;
        throw LkIOException(LkError::WriteProtect, "filesectordevice", 9);
    }
    std::atomic<int> attempts{0};
};

// Operator mode on a card that cannot be written: each photo is copied whole
// but its copy on the card cannot be zeroed. The copies are the user's like
// any saved file, they are counted, and the log and the result page tell
// that the card kept its copies; the card is as it was.
TEST_F(WizardEndToEnd, OperatorModeOnACardThatCannotBeWrittenSavesWholeCopies)
{
    const bool root = ::geteuid() == 0;
    std::optional<EnvironmentFor> sudo;
    if (root)
        sudo.emplace(std::vector<std::pair<std::string, std::string>>{{"SUDO_UID", "54321"}, {"SUDO_GID", "54322"}});
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    wizard->dialog->settings().operatorMode = 1;
    wizard->rescueController->setOperatorMode(1);
    const std::vector<uint8_t> image = FaultSectorDevice::loadImage(cards_->images[0]);
    auto device = std::make_shared<WriteProtectedCard>(image);
    auto card = std::make_shared<LkSectorStream>();
    card->OpenDevice(device, cards_->images[0]);
    wizard->rescueController->useCard(card);
    chooseCard(*wizard, 0);
    wizard->next();
    ASSERT_EQ(wizard->page(), 5);
    const int rows = wizard->pages.page5->fileList()->rowCount();
    ASSERT_GE(rows, 2);
    const mode_t previousUmask = ::umask(022);
    wizard->saveTo("Rescued");
    ::umask(previousUmask);
    ASSERT_EQ(wizard->page(), 7);

    EXPECT_GT(device->attempts.load(), 0) << "the save tried to zero the card";
    EXPECT_EQ(device->image(), image) << "the card kept every copy";
    EXPECT_TRUE(wizard->boxes.shown.empty()) << "no save error is told";
    const fs::path folder = wizard->destination / "Rescued" / "0001";
    const std::multiset<std::string> saved = contentsIn(folder);
    EXPECT_EQ(saved.count(bytesOf(cards_->photos[0])), 1u);
    EXPECT_EQ(saved.count(bytesOf(cards_->photos[1])), 1u);
    const QString all = QString::number(rows);
    EXPECT_EQ(wizard->pages.page6->countLine()->text(), wizard->text(PageText::SavedLabel) + " : " + all + " / " + all);
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat status {};
        ASSERT_EQ(::stat(entry.path().c_str(), &status), 0) << entry.path();
        EXPECT_EQ(status.st_mode & 07777, 0644u) << entry.path();
        if (root) {
            EXPECT_EQ(status.st_uid, 54321u) << entry.path();
        }
    }
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(wizard->logDir.path()))
        if (entry.is_regular_file()) log += readFile(entry.path());
    size_t told = 0;
    for (size_t at = log.find("the card's copy was kept"); at != std::string::npos;
         at = log.find("the card's copy was kept", at + 1))
        ++told;
    EXPECT_EQ(told, static_cast<size_t>(rows)) << log;
    EXPECT_EQ(wizard->resultText(),
              wizard->text(PageText::ResultCompleted) + "\n" + wizard->text(PageText::ResultCardCopiesKept).arg(rows));
}

// A camcorder stream that the folder rebuild cannot take (a plain transport
// stream with 188-byte packets, as ffmpeg writes one): it is saved, loose,
// and the result page says the recordings were saved but could not be placed
// in a folder players recognise, without the note on copying that folder.
TEST_F(WizardEndToEnd, StreamTheRebuildCannotTakeIsSavedAndTheResultSaysSo)
{
    ScratchDir scratch;
    const std::string clip = scratch.file("clip.ts");
    std::string errors;
    ASSERT_EQ(
        runCommand({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-threads", "1", "-f", "mpegts", clip},
                   &errors)
            .status,
        0)
        << errors;
    const std::string bytes = readFile(clip);
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 32u << 20;
    spec.writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    const std::string image = buildTestCard(spec, scratch.file("loose.img")).image;

    auto wizard = MakeRealWizard({image});
    ASSERT_TRUE(wizard);
    wizard->next();  // 1 -> 2
    ASSERT_EQ(wizard->pages.page2->driveList()->topLevelItemCount(), 1);
    wizard->pages.page2->driveList()->topLevelItem(0)->setSelected(true);
    wizard->next();  // 2 -> 3
    wizard->next();  // the rescue
    ASSERT_EQ(wizard->page(), 5);
    wizard->saveTo("Loose");
    ASSERT_EQ(wizard->page(), 7);
    const fs::path folder = wizard->destination / "Loose" / "0001";
    EXPECT_FALSE(fs::exists(folder / "PRIVATE")) << "the rebuild made nothing";
    EXPECT_EQ(contentsIn(folder).count(bytes), 1u) << "the recording is saved";
    EXPECT_TRUE(wizard->boxes.shown.empty());
    EXPECT_EQ(wizard->flow->state().resultKind, RESULT_STREAMS_NOT_PLACED);
    EXPECT_EQ(wizard->resultText(), wizard->text(PageText::ResultStreamsNotPlaced));
    EXPECT_TRUE(wizard->pages.page7->hintText()->isHidden());
    EXPECT_FALSE(wizard->pages.page7->openFolderBox()->isHidden());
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

// Cancel pressed as the first photo is listed: the photos listed so far are
// offered, and saving them does not call the rescue whole.
TEST_F(WizardEndToEnd, ALateCancelKeepsTheListedPhotosAndIsNotToldAsWhole)
{
    auto wizard = makeWizard();
    ASSERT_TRUE(wizard);
    chooseCard(*wizard, 0);
    bool pressed = false;
    QObject::connect(wizard->pages.page5->fileList()->model(), &QAbstractItemModel::rowsInserted, wizard->dialog.get(),
                     [&] {
                         if (pressed || wizard->page() != 4) return;
                         pressed = true;
                         wizard->cancel();
                     });
    wizard->next();
    ASSERT_EQ(wizard->page(), 5);
    EXPECT_EQ(wizard->shownCount(PageText::RescueCancelled), 1);
    const int rows = wizard->pages.page5->fileList()->rowCount();
    EXPECT_EQ(rows, 1) << "the rescue stopped before the next find";
    ASSERT_FALSE(wizard->page4Pauses.empty());
    EXPECT_EQ(wizard->page4Pauses.back().bar, 100);

    wizard->saveTo("Rescued");
    ASSERT_EQ(wizard->page(), 7);
    EXPECT_EQ(wizard->filesIn(wizard->destination / "Rescued" / "0001").size(), static_cast<size_t>(rows));
    EXPECT_EQ(wizard->flow->state().resultKind, RESULT_RESCUE_CUT_SHORT);
    EXPECT_EQ(wizard->resultText(), wizard->text(PageText::ResultIncomplete));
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

// Camcorder recordings whose directory entries are gone are found by carving
// alone and have no name; a deleted one keeps a damaged name; a whole one
// its clip name. With the camcorder folder rebuilt, each is listed under the
// clip number it is saved as, and the folder holds it under that number,
// though the recording dates run against those numbers.
TEST(WizardCarvedStreams, ListedUnderTheNameTheyAreSavedAs)
{
    WorkFolderInScratch temp;
    ScratchDir scratch;
    std::vector<std::vector<uint8_t>> streams;
    for (int hour : {9, 11, 13, 15}) {
        CamcorderStreamSpec spec;
        spec.recordingDate = RecordingDate{2024, 5, 17, hour, 0, 0};
        streams.push_back(makeCamcorderStream(spec, scratch));
    }
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 32u << 20;
    spec.writeFileBytes("PRIVATE/00001.MTS", streams[0])
        .writeFileBytes("PRIVATE/00002.MTS", streams[1])
        .writeFileBytes("MEDIA/00009.MTS", streams[2])
        .writeFileBytes("MEDIA/00007.MTS", streams[3])
        .deleteFile("PRIVATE/00001.MTS")
        .deleteFile("PRIVATE/00002.MTS")
        .deleteFile("MEDIA/00009.MTS");
    const std::string image = scratch.file("carved.img");
    const CardManifest card = buildTestCard(spec, image);
    {
        // The folder's only entries: zeroed, the folder ends before them.
        std::fstream bytes(image, std::ios::in | std::ios::out | std::ios::binary);
        for (const char* path : {"PRIVATE/00001.MTS", "PRIVATE/00002.MTS"}) {
            bytes.seekp(static_cast<std::streamoff>(card.file(path).entryOffset));
            bytes.write(std::string(32, '\0').data(), 32);
        }
    }

    auto wizard = MakeRealWizard({image});
    ASSERT_TRUE(wizard);
    wizard->next();  // 1 -> 2
    wizard->pages.page2->driveList()->topLevelItem(0)->setSelected(true);
    wizard->next();  // 2 -> 3
    ASSERT_EQ(wizard->page(), 3);
    wizard->next();  // the rescue
    ASSERT_EQ(wizard->page(), 5);
    CToolTipListCtrl* list = wizard->pages.page5->fileList();
    std::vector<std::string> rows;
    for (int row = 0; row < list->rowCount(); ++row) rows.push_back(list->itemText(row, 0).toStdString());
    // The newest recording, whose entry is whole, keeps its clip name; the
    // others are numbered in the list's order (their entry gone or damaged).
    ASSERT_EQ(rows, (std::vector<std::string>{"00007.MTS", "00000.MTS", "00001.MTS", "00002.MTS"}));
    // What each row holds, read as the preview reads it.
    std::vector<std::string> held;
    for (const FILE_ROW_INFO& row : wizard->pages.page5->rows()) {
        std::string copy = scratch.file("row" + std::to_string(row.index));
        wizard->rescueController->restoreFile(row.index, copy, 0);
        held.push_back(readFile(copy));
    }
    ASSERT_TRUE(held[0] == std::string(streams[3].begin(), streams[3].end()));

    wizard->saveTo("Camcorder");
    ASSERT_EQ(wizard->page(), 7);
    const fs::path stream = wizard->destination / "Camcorder" / "0001" / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM";
    std::vector<std::string> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(wizard->filesIn(stream), sorted);
    for (size_t n = 0; n < rows.size(); ++n)
        EXPECT_TRUE(readFile(stream / rows[n]) == held[n]) << rows[n] << " holds the recording listed under that name";
}
