// The real main dialog with the real pages and flow, driven by a scripted
// controller: found files with their bytes, failures and cancels on cue.
#pragma once

#include "shellfakes.h"

#include "helpwindow.h"
#include "larkspandlg.h"
#include "larkspanflow.h"
#include "wizardpage2.h"
#include "wizardpage3.h"
#include "wizardpage4.h"
#include "wizardpage5.h"
#include "wizardpage6.h"
#include "wizardpage7.h"
#include "wizardparts.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

class FileRescueController;
#include <stdexcept>
#include <string>
#include <vector>

// One found file of the scripted rescue.
struct ScriptedFile {
    std::string name;
    std::string bytes;  // what saving or restoring writes
    uint32_t foundState = FOUND_FAT_LIVE;
    uint64_t size = 0;               // the record's size; the bytes' length when 0
    uint64_t zeroFilledSectors = 0;  // sectors the card could not give, saved as zeros
    bool cardCopyKept = false;       // operator mode left the card's copy (its sectors were not all read)
};

class ScriptedController : public FakeController {
public:
    explicit ScriptedController(std::filesystem::path workFolder) : workFolder_(std::move(workFolder)) {}

    std::vector<ScriptedFile> files;
    // Progress per step (each take of the events is one); files are
    // revealed as progress grows.
    uint32_t progressStep = 20;
    // Restores of these indices write part of the file, then fail.
    std::set<unsigned> failingRestores;
    // The records of these indices cannot be read.
    std::set<unsigned> failingInfos;
    // Thrown when the wizard asks for the work folder.
    std::optional<LkIOException> archiveFolderError;
    // Saves of these indices fail with the given error (0: not an LkIOException).
    std::map<unsigned, uint32_t> failingSaves;
    // Saves of these indices copy the file whole, then fail to zero the
    // card's copy (operator mode on a card that cannot be written).
    std::set<unsigned> unzeroableSaves;
    std::optional<LkIOException> rescueError;
    // Ends the rescue once its progress has passed `pollErrorAfter`.
    std::optional<LkIOException> pollError;
    uint32_t pollErrorAfter = 5;
    std::optional<LkIOException> estimateError;
    // The camcorder folder step fails when it starts or on its second poll,
    // with this code (0: not an LkIOException).
    enum class AvchdFault { None, OnStart, WhilePolling } avchdFault = AvchdFault::None;
    uint32_t avchdFaultCode = 0;
    // Like the real rebuild, the camcorder step moves the streams it takes
    // into PRIVATE/AVCHD/BDMV/STREAM; with this set it takes none.
    bool avchdPlacesNothing = false;
    // Called on every step of the rescue and every save (the test's "user").
    std::function<void(unsigned poll)> onRescuePoll;
    std::function<void(unsigned index)> onSave;
    std::function<void()> onAvchdPoll;

    // What the wizard asked for.
    std::string rescuedDrive;
    int rescuedAvchd = -1;
    int cancels = 0;
    std::vector<std::string> restoredPaths;
    std::vector<std::pair<unsigned, std::string>> saves;
    std::vector<int> backgroundSaves;
    std::string avchdFolder;
    std::vector<std::string> avchdStreams;
    // The folder and streams as they resolved when handed over (the save
    // names them through the descriptor of the folder it holds).
    std::string avchdFolderResolved;
    std::vector<std::string> avchdStreamsResolved;
    int avchdCancels = 0;
    int restoreProgressPolls = 0;

    void rescue(const std::string& drive, int avchd) override
    {
        if (rescueError) throw *rescueError;
        rescuedDrive = drive;
        rescuedAvchd = avchd;
        progress_ = 5;
        polls_ = 0;
        posted_ = 0;
    }
    void cancel() override
    {
        ++cancels;
        progress_ = 100;
    }
    std::vector<RescueEvent> takeRescueEvents(std::chrono::milliseconds) override
    {
        if (onRescuePoll) onRescuePoll(polls_);
        ++polls_;
        if (pollError && progress_ > pollErrorAfter) {
            // Like the controller's last step, the failing one lists finds
            // it posts no event for.
            progress_ = std::min<uint32_t>(100, progress_ + progressStep);
            return {RescueEvent::failed(*pollError)};
        }
        if (progress_ < 100) progress_ = std::min<uint32_t>(100, progress_ + progressStep);
        std::vector<RescueEvent> events{RescueEvent::progress(progress_, 0)};
        const unsigned count = getNumberOfRescueFiles();
        for (; posted_ < count; ++posted_) events.push_back(RescueEvent::found(posted_, count));
        return events;
    }
    unsigned getNumberOfRescueFiles() const override
    {
        return static_cast<unsigned>(files.size() * std::min<uint32_t>(progress_, 100) / 100);
    }
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const override
    {
        if (index >= files.size()) return nullptr;
        if (failingInfos.count(index)) throw LkIOException(LkError::InvalidData, "filerescuecontroller", 5);
        const ScriptedFile& file = files[index];
        // The pages never read where a find lies on the card.
        auto info = std::make_shared<ARCHIVE_FILE_INFO>(
            FindNames{file.name}, file.size != 0 ? file.size : file.bytes.size(), file.foundState, SectorPlace{});
        info->noteZeroFilled(file.zeroFilledSectors);
        info->noteCardCopyKept(file.cardCopyKept);
        return info;
    }
    std::string getArchiveFolder() const override
    {
        if (archiveFolderError) throw *archiveFolderError;
        return workFolder_.string() + "/";
    }
    void restoreFile(unsigned index, std::string& path, int) override
    {
        // Players get a copy the controller names, in its work folder.
        if (path.empty()) path = (workFolder_ / ("QV_" + std::to_string(index) + "_" + files.at(index).name)).string();
        restoredPaths.push_back(path);
        write(path, files.at(index).bytes.substr(0, failingRestores.count(index) ? 10 : std::string::npos));
        if (failingRestores.count(index)) throw LkIOException(LkError::InvalidFunction, "archivefilecontrol", 1);
    }
    void saveFile(unsigned index, std::string& path, int background) override
    {
        copyComplete_ = false;
        if (onSave) onSave(index);
        if (const auto failing = failingSaves.find(index); failing != failingSaves.end()) {
            if (failing->second == 0) throw std::runtime_error("not an LkIOException");
            throw LkIOException(failing->second, "archivefilecontrol", 2);
        }
        saves.emplace_back(index, path);
        if (background) backgroundSaves.push_back(static_cast<int>(index)), pendingPolls_ = 3;
        write(path, files.at(index).bytes);
        // Like the controller's, a copy is root's and private until it is
        // handed to the user.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        zeroFails_ = unzeroableSaves.count(index) > 0;
        if (!background) endCopy();
    }
    uint32_t getRestoreFileProgress() override
    {
        ++restoreProgressPolls;
        if (pendingPolls_ > 0) return 100 - 30 * pendingPolls_--;
        endCopy();
        return 100;
    }
    int isSavedFileComplete() const override { return copyComplete_ ? 1 : 0; }
    int IsAvchdStreamFile(unsigned index, const std::string& name) const override
    {
        return files.at(index).foundState == FOUND_AVCHD_STREAM || std::filesystem::path(name).extension() == ".MTS";
    }
    void restoreAvchd(const std::string& folder, std::shared_ptr<std::vector<std::string>> streams) override
    {
        avchdFolder = folder;
        avchdStreams = *streams;
        std::error_code error;
        avchdFolderResolved = std::filesystem::canonical(folder, error).string();
        avchdStreamsResolved.clear();
        for (const std::string& stream : avchdStreams)
            avchdStreamsResolved.push_back(std::filesystem::canonical(stream, error).string());
        avchdStep_ = 0;
        if (avchdFault == AvchdFault::OnStart) throwAvchdFault();
    }
    void getRestoreAvchdProgress(uint32_t& analysed, uint32_t& count, uint32_t& output) override
    {
        if (onAvchdPoll) onAvchdPoll();
        if (avchdFault == AvchdFault::WhilePolling && avchdStep_ == 1) throwAvchdFault();
        avchdStep_ = std::min(avchdStep_ + 1, 4);
        analysed = std::min(100, avchdStep_ * 50);
        output = avchdStep_ >= 3 ? 100 : 0;
        if (avchdStep_ == 3 && avchdCancels == 0 && !avchdPlacesNothing) placeStreams();
        count = static_cast<uint32_t>(avchdStreams.size() * analysed / 100);
        if (avchdCancels > 0) analysed = output = 100;
    }
    void cancelRestoreAvchd() override { ++avchdCancels; }
    std::chrono::seconds getRescueTime(const std::string&) override
    {
        if (estimateError) throw *estimateError;
        return std::chrono::seconds{125};
    }

private:
    void placeStreams() const
    {
        const std::filesystem::path stream = std::filesystem::path(avchdFolder) / "PRIVATE/AVCHD/BDMV/STREAM";
        std::filesystem::create_directories(stream);
        for (size_t i = 0; i < avchdStreams.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%05zu.MTS", i);
            std::filesystem::rename(avchdStreams[i], stream / name);
        }
    }
    // The copy is whole; zeroing the card's copy may still fail.
    void endCopy()
    {
        copyComplete_ = true;
        if (!zeroFails_) return;
        zeroFails_ = false;
        throw LkIOException(LkError::WriteFault, "cardextents", 6);
    }
    void throwAvchdFault() const
    {
        if (avchdFaultCode == 0) throw std::runtime_error("not an LkIOException");
        throw LkIOException(avchdFaultCode, "filerescuecontroller", 4);
    }
    static void write(const std::string& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        if (!out) throw LkIOException(LkError::PathNotFound, "archivefilecontrol", 3);
        out << bytes;
    }

    std::filesystem::path workFolder_;
    uint32_t progress_ = 100;
    unsigned polls_ = 0;
    unsigned posted_ = 0;  // finds handed over as events
    int pendingPolls_ = 0;
    bool copyComplete_ = false;
    bool zeroFails_ = false;
    int avchdStep_ = 0;
};

class RecordingHelp : public HelpViewer {
public:
    void show(int context) override { shown.push_back(context); }
    std::vector<int> shown;
};

// Message boxes that answer by string: the answer for a box whose text
// begins with string `id`, Yes/OK otherwise; `during` runs while a box shows.
class ScriptedBoxes : public MessageBoxes {
public:
    explicit ScriptedBoxes(const ResourceText& texts) : texts_(texts) {}
    int show(QWidget*, const QString& caption, const QString& text, MessageButtons buttons, MessageIcon) override
    {
        const int id = idOf(text);
        shown.push_back(id);
        shownTexts.push_back(text);
        if (id == 0) otherBoxes.emplace_back(caption, text);
        if (const auto answer = answers.find(id); answer != answers.end()) return answer->second;
        return buttons == MessageButtons::YesNo ? kIdYes : kIdOk;
    }
    // The string the text begins with; the longest when several do.
    int idOf(const QString& text) const
    {
        int found = 0;
        qsizetype length = 0;
        for (int id = 10100; id <= 10299; ++id)
            if (const auto string = texts_.string(id); string && string->size() > length && text.startsWith(*string))
                found = id, length = string->size();
        return found;
    }
    std::vector<int> shown;
    std::vector<QString> shownTexts;
    // Caption and text of the boxes whose text is no string of ours.
    std::vector<std::pair<QString, QString>> otherBoxes;
    std::map<int, int> answers;

private:
    const ResourceText& texts_;
};

// The dialog, its pages and the flow, on a machine of the test's own: a
// work folder, card images as the drives, a destination folder.
class PagesFixture {
public:
    // The scripted controller and two empty card images as the drives.
    PagesFixture() : PagesFixture({}, nullptr) {}
    // `controller` null: the scripted one; `cards` empty: two empty images.
    PagesFixture(std::vector<std::string> cards, std::unique_ptr<SessionController> realController)
        : work(scratch.path() / "work"), destination(scratch.path() / "dest"), images(std::move(cards)), boxes(texts)
    {
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(destination);
        std::ofstream(scratch.path() / "mountinfo");
        if (images.empty())
            for (const char* name : {"cardA.img", "cardB.img"}) {
                const std::string image = scratch.file(name);
                std::ofstream(image) << std::string(64 * 1024, '\0');
                images.push_back(image);
            }
        if (!realController) {
            auto scripted = std::make_unique<ScriptedController>(work);
            controller = scripted.get();
            realController = std::move(scripted);
        }
        dialog = std::make_unique<CLarkspanDlg>(
            LarkspanDlgServices{texts, boxes, environment, settings.store, help, logDir.path()},
            std::move(realController),
            MakeWizardPartsFactory(images, [this](const WizardPages& made, LarkspanFlow& madeFlow) {
                pages = made;
                flow = &madeFlow;
                madeFlow.setSleep([this](int ms) { notePause(ms); });
                madeFlow.setFolderOpener([this](const QString& folder) {
                    opened.push_back(folder);
                    return folderOpens;
                });
                madeFlow.setStorageFacts(StorageFacts(scratch.path() / "mountinfo", scratch.path() / "sys"));
                made.page2->setDriveSource(DriveSource(scratch.path() / "nosys", scratch.path() / "dev", 0, images));
                made.page6->setFolderPicker([this](QWidget*, const QString&, const QString& start) {
                    pickerStart = start;
                    return pickedFolder;
                });
            }));
    }

    bool init()
    {
        if (!dialog->OnInitDialog()) return false;
        dialog->show();
        return true;
    }

    // Found files: images with real picture bytes, others with text.
    void addFiles(const std::vector<ScriptedFile>& files)
    {
        for (const ScriptedFile& file : files) controller->files.push_back(file);
    }

    void next() { dialog->nextButton()->click(); }
    void cancel() { dialog->cancelButton()->click(); }
    int page() const { return dialog->currentPage(); }

    // From page 1 through the rescue to page 5 (or wherever it ends).
    void runToFoundFiles()
    {
        next();  // 1 -> 2
        next();  // 2 -> 3
        next();  // 3 -> rescue -> 5
    }
    // Page 5 -> 6 with the destination, then save.
    void saveTo(const std::string& folderName)
    {
        next();  // 5 -> 6
        pages.page6->savePathEdit()->setText(QString::fromStdString(destination.string()));
        pages.page6->saveFolderEdit()->setText(QString::fromStdString(folderName));
        next();  // checks, save, page 7
    }
    std::vector<std::string> filesIn(const std::filesystem::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Notes a pause of the flow, and page 4's bar when page 4 shows.
    void notePause(int ms)
    {
        sleeps.push_back(ms);
        if (page() == 4) page4Pauses.push_back({ms, pages.page4->progressBar()->value()});
    }
    bool shown(int id) const { return std::count(boxes.shown.begin(), boxes.shown.end(), id) > 0; }
    int shownCount(int id) const { return static_cast<int>(std::count(boxes.shown.begin(), boxes.shown.end(), id)); }
    QString resultText() const { return pages.page7->resultText()->text(); }
    QString text(int id) const { return texts.string(id).value_or(QString()); }

    ScratchDir scratch;
    std::filesystem::path work;
    std::filesystem::path destination;
    std::vector<std::string> images;
    TestTexts texts;
    ScriptedBoxes boxes;
    FakeEnvironment environment;
    TestSettings settings;
    RecordingHelp help;
    ScratchDir logDir;
    ScriptedController* controller = nullptr;
    // The real controller behind the wizard, when MakeRealWizard made one.
    FileRescueController* rescueController = nullptr;
    WizardPages pages;
    LarkspanFlow* flow = nullptr;
    std::vector<QString> opened;
    bool folderOpens = true;  // what the file manager does with them
    std::vector<int> sleeps;  // the pauses the flow asked for, in ms
    struct BarPause {
        int ms;
        int bar;
    };
    std::vector<BarPause> page4Pauses;  // those taken on page 4, with its bar
    QString pickedFolder;
    QString pickerStart;  // where the last folder dialog was to open
    std::unique_ptr<CLarkspanDlg> dialog;
};
