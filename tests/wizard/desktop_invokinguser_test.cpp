// The wizard started through sudo from an ordinary account: run as root with
// SUDO_UID, SUDO_GID and SUDO_USER of a user made for the test, every folder
// it offers is that user's (page 6's destination, the folder dialog's start
// and side bar), the folder dialog deletes and renames nothing, and the error
// log it writes belongs to the user. Skipped unless the test runs as root.
#include "desktopfixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QListView>
#include <QLocale>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QTreeView>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "errorpart.h"
#include "lkspcommon/lkexception.h"
#include "linuxenvironment.h"
#include "scratchdir.h"
#include "settingsstore.h"
#include "wizardpage6.h"

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& path, const fs::path& folder)
{
    const std::string inner = fs::path(path).lexically_normal().string();
    const std::string outer = fs::path(folder).lexically_normal().string();
    return inner == outer || inner.rfind(outer + "/", 0) == 0;
}

// An ordinary user with a home of its own (a documents and a pictures folder
// named in Dutch by its user-dirs file), made for the test and removed again.
class TestUser {
public:
    explicit TestUser(const fs::path& homes, const std::string& suffix)
        : name_("lksptest" + std::to_string(::getpid()) + suffix), home_(homes / name_)
    {
        fs::create_directories(home_ / ".config");
        std::string errors;
        const CommandResult made = runCommand({"useradd", "--no-create-home", "--home-dir", home_.string(), "--shell",
                                               "/usr/sbin/nologin", "--user-group", name_},
                                              &errors);
        if (made.status != 0) {
            problem_ = "useradd failed: " + errors;
            return;
        }
        made_ = true;
        const passwd* entry = ::getpwnam(name_.c_str());
        if (entry == nullptr) {
            problem_ = "no password entry for " + name_;
            return;
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        fs::create_directories(documents() / "Vakantie");
        fs::create_directories(pictures());
        std::ofstream(home_ / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                            << "XDG_DESKTOP_DIR=\"$HOME/Bureaublad\"\n"
                                                            << "XDG_DOCUMENTS_DIR=\"$HOME/Documenten\"\n"
                                                            << "XDG_PICTURES_DIR=\"$HOME/Afbeeldingen\"\n";
        for (const fs::path& path : fs::recursive_directory_iterator(home_))
            if (::lchown(path.c_str(), uid_, gid_) != 0) problem_ = "cannot hand over " + path.string();
        if (::chown(home_.c_str(), uid_, gid_) != 0) problem_ = "cannot hand over " + home_.string();
    }
    ~TestUser()
    {
        if (made_) runCommand({"userdel", name_});
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    // Why the user could not be made; empty when it was.
    const std::string& problem() const { return problem_; }
    // The environment sudo gives a program it starts for this user.
    void startsThroughSudo() const
    {
        ::unsetenv("PKEXEC_UID");
        ::setenv("SUDO_UID", std::to_string(uid_).c_str(), 1);
        ::setenv("SUDO_GID", std::to_string(gid_).c_str(), 1);
        ::setenv("SUDO_USER", name_.c_str(), 1);
    }

    const fs::path& home() const { return home_; }
    fs::path documents() const { return home_ / "Documenten"; }
    fs::path pictures() const { return home_ / "Afbeeldingen"; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    fs::path home_;
    std::string problem_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

// The wizard started through sudo by a user made for the test.
class SudoUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (a user is made for the test)";
        user_ = std::make_unique<TestUser>(scratch_.path() / "home", "");
        if (!user_->problem().empty()) GTEST_SKIP() << user_->problem();
        user_->startsThroughSudo();
        home_ = user_->home();
        documents_ = user_->documents();
        pictures_ = user_->pictures();
        uid_ = user_->uid();
        gid_ = user_->gid();
    }

    void TearDown() override
    {
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
        ::unsetenv("SUDO_USER");
    }

    ScratchDir scratch_;
    std::unique_ptr<TestUser> user_;
    fs::path home_, documents_, pictures_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(SudoUser, TheDestinationDefaultIsTheUsersDocumentsFolder)
{
    const LinuxEnvironment environment;
    EXPECT_EQ(environment.documentsPath(), documents_.string());
    TestSettings settings;
    const WizardSettings loaded = LoadSettings(settings.store, environment, [](int) {});
    EXPECT_EQ(loaded.savePath.toStdString(), documents_.string());
}

// Two users start the wizard through sudo in turn, with the one settings
// store they share (root's): each is offered, on the destination page, the
// folder that user chose last time, or that user's own documents folder,
// never the other user's.
TEST_F(SudoUser, TwoUsersInTurnAreEachOfferedTheirOwnFolder)
{
    TestUser second(scratch_.path() / "home", "b");
    if (!second.problem().empty()) GTEST_SKIP() << second.problem();
    TestSettings settings;
    const LinuxEnvironment environment;
    // One start of the wizard: what it offers, and, when `choose` is given,
    // that folder taken and the result page left.
    const auto start = [&](const TestUser& user, const std::optional<fs::path>& choose) {
        user.startsThroughSudo();
        TestTexts texts;
        RecordingBoxes boxes;
        ScratchDir logDir;
        HelpWindow help(QStringLiteral(LARKSPAN_HELP_DIR));
        CLarkspanDlg dialog(LarkspanDlgServices{texts, boxes, environment, settings.store, help, logDir.path()},
                            std::make_unique<FakeController>(), MakeWizardPartsFactory({}));
        EXPECT_TRUE(dialog.OnInitDialog());
        const fs::path offered = dialog.settings().savePath.toStdString();
        if (choose) {
            dialog.settings().savePath = QString::fromStdString(choose->string());
            dialog.SaveSettings(true);
        }
        return offered;
    };
    const fs::path firstChoice = user_->documents() / "Vakantie";
    EXPECT_EQ(start(*user_, firstChoice), user_->documents());
    EXPECT_EQ(start(second, std::nullopt), second.documents()) << "the first user's folder was offered";
    EXPECT_EQ(start(second, second.pictures()), second.documents());
    EXPECT_EQ(start(*user_, std::nullopt), firstChoice);
    EXPECT_EQ(start(second, std::nullopt), second.pictures());
}

// The folder dialog of page 6, opened with Browse on the desktop: it starts
// at the folder in the destination field, its side bar holds the user's
// folders and none of root's, and neither its menu nor the Delete key
// deletes or renames a folder.
TEST_F(SudoUser, TheFolderDialogOpensInTheUsersFoldersAndDeletesNothing)
{
    SKIP_WITHOUT_DESKTOP();
    DesktopWizard wizard(QStringLiteral(LARKSPAN_HELP_DIR));
    const fs::path victim = documents_ / "Vakantie";
    wizard.run([&] {
        auto* page6 = qobject_cast<CWizardPage6*>(wizard.dialog.page(6));
        ASSERT_NE(page6, nullptr);
        page6->savePathEdit()->setText(QString::fromStdString(LinuxEnvironment().documentsPath()));
        bool inspected = false;
        QTimer::singleShot(0, page6, [&] {
            QFileDialog* dialog = nullptr;
            // Closed on every way out, a failed assertion's too.
            const std::unique_ptr<void, std::function<void(void*)>> closing(reinterpret_cast<void*>(1), [&](void*) {
                if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
                if (dialog != nullptr) dialog->reject();
            });
            const bool shown = QTest::qWaitFor(
                [&] { return (dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) != nullptr; },
                10000);
            if (!shown) return;
            inspected = true;
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialog, 5000));
            EXPECT_EQ(dialog->directory().absolutePath().toStdString(), documents_.string());
            EXPECT_TRUE(dialog->testOption(QFileDialog::ReadOnly));
            std::vector<fs::path> sideBar;
            for (const QUrl& url : dialog->sidebarUrls())
                if (!url.toLocalFile().isEmpty()) sideBar.push_back(url.toLocalFile().toStdString());
            EXPECT_FALSE(sideBar.empty());
            for (const fs::path& folder : sideBar) EXPECT_TRUE(within(folder, home_)) << folder;
            EXPECT_NE(std::find(sideBar.begin(), sideBar.end(), pictures_), sideBar.end());

            // The folder "Vakantie" in the dialog's list (or detail) view,
            // whichever it shows, selected.
            QAbstractItemView* list = nullptr;
            for (const QString& view : {QStringLiteral("listView"), QStringLiteral("treeView")})
                if (auto* found = dialog->findChild<QAbstractItemView*>(view); found && found->isVisible())
                    list = found;
            ASSERT_NE(list, nullptr);
            QModelIndex item;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    const QAbstractItemModel* model = list->model();
                    for (int row = 0; model && row < model->rowCount(list->rootIndex()); ++row) {
                        const QModelIndex at = model->index(row, 0, list->rootIndex());
                        if (at.data().toString() == QStringLiteral("Vakantie")) item = at;
                    }
                    return item.isValid();
                },
                5000));
            list->setCurrentIndex(item);
            const QRect place = list->visualRect(item);

            // In Dutch: a folder's type, and its date as the Dutch write it.
            EXPECT_EQ(item.siblingAtColumn(2).data().toString(), QStringLiteral("Map"));
            const QDateTime changed = QFileInfo(QString::fromStdString(victim.string())).lastModified();
            const QString date = QLocale(QLocale::Dutch, QLocale::Netherlands).toString(changed, QLocale::ShortFormat);
            EXPECT_EQ(item.siblingAtColumn(3).data().toString(), date);
            // The detail view has room for the whole date.
            auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
            ASSERT_NE(details, nullptr);
            EXPECT_GT(details->header()->sectionSize(3), details->fontMetrics().horizontalAdvance(date) + 8)
                << "the date is cut";
            // The side bar shows its names whole, even when its splitter is
            // pushed to the left as far as it goes.
            auto* places = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
            auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"));
            ASSERT_NE(places, nullptr);
            ASSERT_NE(splitter, nullptr);
            splitter->setSizes({1, splitter->width() - 1});
            for (int row = 0; row < places->model()->rowCount(); ++row) {
                const QModelIndex name = places->model()->index(row, 0);
                EXPECT_LE(places->sizeHintForIndex(name).width(), places->viewport()->width())
                    << name.data().toString().toStdString() << " is cut";
            }

            // Right-click: the menu's delete and rename are not to be had.
            // The menu runs a loop of its own, so it is looked at, and
            // closed, from a timer that runs in that loop.
            int fileActions = 0;
            bool menuSeen = false;
            QTimer menuWatch;
            QObject::connect(&menuWatch, &QTimer::timeout, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (menu == nullptr || menuSeen) return;
                menuSeen = true;
                for (QAction* action : menu->actions()) {
                    const QString name = action->objectName();

                    if (name != QStringLiteral("qt_delete_action") && name != QStringLiteral("qt_rename_action"))
                        continue;
                    ++fileActions;
                    EXPECT_FALSE(action->isEnabled() && action->isVisible()) << name.toStdString() << " is offered";
                }
                menu->close();
            });
            menuWatch.start(50);
            const QPoint at = list->viewport()->mapTo(dialog, place.center());
            ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(dialog->winId()), std::to_string(at.x()),
                                 std::to_string(at.y())}));
            ASSERT_TRUE(xdotool({"click", "3"}));
            EXPECT_TRUE(QTest::qWaitFor([&] { return menuSeen; }, 5000)) << "no context menu";
            EXPECT_GT(fileActions, 0) << "the menu is not the file menu it was taken for";

            // The Delete key on the selected folder; a question it might ask
            // (answered No) counts as an offer to delete.
            bool asked = false;
            QTimer boxWatch;
            QObject::connect(&boxWatch, &QTimer::timeout, [&] {
                QWidget* box = QApplication::activeModalWidget();
                if (box == nullptr || box == dialog) return;
                asked = true;
                box->close();
            });
            boxWatch.start(50);
            list->setFocus();
            ASSERT_TRUE(pressKeys(*dialog, "Delete"));
            QTest::qWait(1000);
            EXPECT_FALSE(asked) << "Delete asked to delete";
            EXPECT_TRUE(fs::is_directory(victim)) << "the folder was deleted";
        });
        page6->OnBrowse();
        EXPECT_TRUE(inspected) << "no folder dialog came up";
        EXPECT_EQ(page6->savePathEdit()->text().toStdString(), documents_.string());
    });
    EXPECT_TRUE(fs::is_directory(victim));
}

// An error written to the log while the wizard runs for the user: the Log
// folder it makes and the report in it are the user's.
TEST_F(SudoUser, TheErrorLogBelongsToTheUser)
{
    SKIP_WITHOUT_DESKTOP();
    DesktopWizard wizard(QStringLiteral(LARKSPAN_HELP_DIR));
    wizard.run([&] { wizard.dialog.WriteErrorLog(PART_RESCUE_POLL, LkIOException(21, "fatrescue", 120)); });
    const fs::path log = wizard.logDir.path() / "Log";
    struct stat folder {};
    ASSERT_EQ(::stat(log.c_str(), &folder), 0) << "no Log folder";
    EXPECT_EQ(folder.st_uid, uid_);
    EXPECT_EQ(folder.st_gid, gid_);
    int reports = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(log)) {
        struct stat file {};
        ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
        EXPECT_EQ(file.st_uid, uid_) << entry.path();
        EXPECT_EQ(file.st_gid, gid_) << entry.path();
        EXPECT_TRUE(file.st_mode & S_IRUSR);
        ++reports;
    }
    EXPECT_EQ(reports, 1);
}

}  // namespace
