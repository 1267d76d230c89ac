// The start-up checks: their order, their messages, the attention dialog and
// the single running copy.
#include "shellfakes.h"

#include "larkspanapp.h"
#include "messageopening.h"
#include "colorcontrols.h"
#include "helpwindow.h"
#include "singleinstance.h"
#include "linuxenvironment.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Stands in for the help viewer that CMessageOpening's constructor takes: a request for help is
// only noted, so no window opens during a test.
class NoHelp : public HelpViewer {
public:
    void show(int context) override { shown.push_back(context); }
    std::vector<int> shown;
};

// One start-up on a played machine.
struct Startup {
    // The fields are the arrangement and are set before run(); the counters only go up, so each
    // case makes a fresh Startup.
    FakeEnvironment environment;
    RecordingBoxes boxes;
    TestSettings settings;
    bool resourcesLoad = true;
    // Counts only while lockName is empty; with a name set, the real lock decides.
    bool otherCopyRunning = false;
    std::set<int> missingTexts;
    AttentionOutcome attention;
    int attentionShown = 0;
    int wizardRuns = 0;
    std::string lockName;
    // Boxes shown when the running copy was asked to the front; -1: never asked.
    int boxesWhenRunningCopyAsked = -1;

    // Plays one whole start-up through CLarkspanApp. The callbacks capture this object, so the app
    // reads the arranged fields and leaves its traces in the counters, in boxes and in the
    // settings file, where the test looks afterwards.
    StartupEnd run()
    {
        StartupServices services{
            [this]() -> std::unique_ptr<ResourceText> {
                // A null result plays a resource library that cannot be loaded.
                if (!resourcesLoad) {
                    return nullptr;
                }
                auto texts = std::make_unique<TestTexts>();
                // Copied when the app loads its texts, so a change to missingTexts after that has
                // no effect on this run.
                texts->missing = missingTexts;
                return texts;
            },
            [this]() -> std::unique_ptr<SingleInstanceLock> {
                // With a name, a real lock is tried and the result depends on whether another
                // process holds it. Without one, a null pointer plays the refusal and no second
                // process is needed.
                if (!lockName.empty()) {
                    return SingleInstanceLock::acquire(lockName);
                }
                return otherCopyRunning ? nullptr : SingleInstanceLock::acquire(uniqueLockName());
            },
            [this] {
                // The count of boxes is stored rather than a flag, so a test can tell the order: 0
                // means the running copy was asked before a message appeared. The starting -1 also
                // exposes a second ask.
                EXPECT_EQ(boxesWhenRunningCopyAsked, -1) << "asked twice";
                boxesWhenRunningCopyAsked = static_cast<int>(boxes.shown.size());
            },
            environment,
            boxes,
            settings.store,
            [this](const ResourceText&) {
                ++attentionShown;
                return attention;
            },
            [this](const ResourceText&) { ++wizardRuns; },
        };
        CLarkspanApp app(services);
        return app.InitInstance();
    }

    // The process id keeps test programs running side by side from refusing each other. Tests that
    // need a lock of their own add a suffix.
    static std::string uniqueLockName() { return "LARKSPAN-test-" + std::to_string(::getpid()); }
};

const QString kCaption = QStringLiteral("Larkspan");
}  // namespace

TEST(Startup, ChecksRunInOrderAndTheFirstFailureEndsWithItsMessage)
{
    struct Case {
        const char* name;
        std::function<void(Startup&)> arrange;
        StartupEnd end;
        const char* message;  // null: no box
        MessageIcon icon;
    };
    // The first four cases break two things at once, the expected one and one belonging to a later
    // check, so the end value proves the order. With no resources and another copy running, for
    // example, only ResourceMissing may come out.
    const Case cases[] = {
        {"resource library missing",
         [](Startup& s) {
             s.resourcesLoad = false;
             s.otherCopyRunning = true;
         },
         StartupEnd::ResourceMissing, "Error : Load ResourceDll", MessageIcon::Exclamation},
        {"another copy running",
         [](Startup& s) {
             s.otherCopyRunning = true;
             s.environment.supported = false;
         },
         StartupEnd::AlreadyRunning, "Het programma (Larkspan) is al gestart.", MessageIcon::Exclamation},
        {"unsupported system",
         [](Startup& s) {
             s.environment.supported = false;
             s.environment.administrator = false;
         },
         StartupEnd::UnsupportedSystem, "Deze software is niet beschikbaar voor dit besturingssysteem.",
         MessageIcon::Stop},
        {"not an administrator",
         [](Startup& s) {
             s.environment.administrator = false;
             s.environment.free = 0;
         },
         StartupEnd::NotAdministrator, "Access is denied.", MessageIcon::Exclamation},
        {"one byte under 256 MiB", [](Startup& s) { s.environment.free = kMinimumFreeBytes - 1; },
         StartupEnd::LowDiskSpace, "Het programma wordt afgesloten vanwege onvoldoende ruimte op de harde schijf.",
         MessageIcon::Stop},
        {"free space unknown", [](Startup& s) { s.environment.free = std::nullopt; }, StartupEnd::FreeSpaceUnknown,
         nullptr, MessageIcon::None},
        {"low space, message missing",
         [](Startup& s) {
             s.environment.free = 0;
             // 10226 is the low-space message. Without it the box is left out, but the program
             // must still end for the same reason.
             s.missingTexts = {10226};
         },
         StartupEnd::LowDiskSpace, nullptr, MessageIcon::None},
        {"exactly 256 MiB", [](Startup& s) { s.environment.free = kMinimumFreeBytes; }, StartupEnd::WizardClosed,
         nullptr, MessageIcon::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Startup startup;
        c.arrange(startup);
        EXPECT_EQ(startup.run(), c.end);
        if (c.message == nullptr) {
            EXPECT_TRUE(startup.boxes.shown.empty());
        } else {
            // An ASSERT, because shown[0] is read next. It leaves the whole test, so the cases
            // after a failing one are not tried.
            ASSERT_EQ(startup.boxes.shown.size(), 1u);
            const ShownBox& box = startup.boxes.shown[0];
            EXPECT_EQ(box.text.toStdString(), c.message);
            EXPECT_EQ(box.caption, kCaption);
            EXPECT_FALSE(box.owned);
            EXPECT_EQ(box.icon, c.icon);
            EXPECT_EQ(box.buttons, MessageButtons::Ok);
        }
        // Every early end must stop before the wizard; only WizardClosed means that it ran, and
        // then exactly once.
        EXPECT_EQ(startup.wizardRuns, c.end == StartupEnd::WizardClosed ? 1 : 0);
    }
}

TEST(Startup, FreeSpaceIsAskedOfTheTemporaryFolder)
{
    Startup startup;
    startup.run();
    // The fake's tempPath() returns this same string while documentsPath() returns another, so a
    // match shows which folder was measured.
    EXPECT_EQ(startup.environment.askedPath, "/tmp/larkspan-test-temp");
}

TEST(Startup, AttentionDialogFollowsTheStoredSetting)
{
    // An empty optional means that the key is not in the file, before the run in stored and after
    // it in afterwards.
    struct Case {
        const char* name;
        std::optional<int> stored;
        bool ticked;
        bool shown;
        std::optional<int> afterwards;
    };
    // Absent and 0 show the dialog, 1 and 2 skip it. Only a tick writes, and it writes 1; without
    // one an absent key stays absent and a 0 stays 0, and a skipped dialog leaves the 2 as it was.
    const Case cases[] = {
        {"absent, not ticked", std::nullopt, false, true, std::nullopt},
        {"absent, ticked", std::nullopt, true, true, 1},
        {"zero, ticked", 0, true, true, 1},
        {"zero, not ticked", 0, false, true, 0},
        {"two skips it", 2, false, false, 2},
        {"one skips it", 1, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Startup startup;
        // Has to be in the file before run() starts. The absent cases write nothing, as a default
        // value would hide the difference they test.
        if (c.stored) {
            startup.settings.put(QStringLiteral("Attention Dialog"), *c.stored);
        }
        startup.attention.dontShowAgain = c.ticked;
        EXPECT_EQ(startup.run(), StartupEnd::WizardClosed);
        EXPECT_EQ(startup.attentionShown, c.shown ? 1 : 0);
        // Read back through a new view of the file. An invalid QVariant also converts to 0, so
        // absence is checked with isValid() and not by number.
        const QVariant stored = startup.settings.stored(QStringLiteral("Attention Dialog"));
        if (c.afterwards) {
            EXPECT_EQ(stored.toInt(), *c.afterwards);
        } else {
            EXPECT_FALSE(stored.isValid());
        }
    }
}

TEST(Startup, AttentionDialogWithoutItsTextsEndsTheProgramAfterItCloses)
{
    Startup startup;
    // The dialog is still shown once and closed; its outcome then ends the program before the
    // wizard.
    startup.attention.textsLoaded = false;
    EXPECT_EQ(startup.run(), StartupEnd::AttentionTextsMissing);
    EXPECT_EQ(startup.attentionShown, 1);
    EXPECT_EQ(startup.wizardRuns, 0);
}

TEST(AttentionDialog, ShowsItsTextsAndReportsTheBoxOnlyWhenOkIsPressed)
{
    TestTexts texts;
    NoHelp help;
    CMessageOpening dialog(texts, help);
    ASSERT_TRUE(dialog.OnInitDialog());
    EXPECT_EQ(dialog.intro()->text().toStdString(),
              "\"Larkspan\" helpt u bij het herstellen van foto's en andere bestanden op geheugenmedia.");
    EXPECT_EQ(dialog.caution()->text(), QStringLiteral("Voorzichtig"));
    EXPECT_EQ(dialog.caution()->textColor(), kColorRed);
    EXPECT_EQ(dialog.dontShowBox()->text(), QStringLiteral("Deze melding niet meer weergeven."));
    const QString body = dialog.body()->text();
    EXPECT_TRUE(body.startsWith(QStringLiteral("Deze software kan niet altijd")));
    // The gaps are checked exactly: a blank line, a single space and another blank line stand
    // between paragraphs, and the same run plus one more space closes the text.
    EXPECT_TRUE(body.contains(QStringLiteral("\n\n \n\nBrevanta aanvaardt geen aansprakelijkheid")));
    EXPECT_TRUE(body.endsWith(QStringLiteral("deze software.\n\n \n\n ")));

    // Ticked and OK: reported.
    dialog.dontShowBox()->setChecked(true);
    // Queued before exec(), which blocks: the click is delivered once the dialog's own event loop
    // runs.
    QTimer::singleShot(0, dialog.okButton(), &QPushButton::click);
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(dialog.dontShowAgain());
}

TEST(AttentionDialog, ClosingItAnotherWayWritesNothing)
{
    TestTexts texts;
    NoHelp help;
    CMessageOpening dialog(texts, help);
    ASSERT_TRUE(dialog.OnInitDialog());
    // The tick is set as in the test above, so the way of closing is the only difference: a
    // rejected dialog reports false although its box is ticked.
    dialog.dontShowBox()->setChecked(true);
    QTimer::singleShot(0, &dialog, &QDialog::reject);
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_FALSE(dialog.dontShowAgain());
}

TEST(AttentionDialog, AMissingLabelStopsTheLabelsAndOnlyTheBodyFailsIt)
{
    // A missing label string leaves it and the labels after it empty; the
    // body, its colours and the dialog are still made.
    const struct {
        // The labels are filled in the order box, intro, caution, and the first missing string
        // stops the rest. With 10128 gone, the box has its text while intro and caution stay
        // empty.
        int missing;
        bool box, intro, caution;
    } labels[] = {{10134, false, false, false}, {10128, true, false, false}, {10135, true, true, false}};
    for (const auto& c : labels) {
        SCOPED_TRACE(c.missing);
        TestTexts texts;
        texts.missing = {c.missing};
        NoHelp help;
        CMessageOpening dialog(texts, help);
        EXPECT_TRUE(dialog.OnInitDialog());
        EXPECT_EQ(!dialog.dontShowBox()->text().isEmpty(), c.box);
        EXPECT_EQ(!dialog.intro()->text().isEmpty(), c.intro);
        EXPECT_EQ(!dialog.caution()->text().isEmpty(), c.caution);
        EXPECT_TRUE(dialog.body()->text().startsWith(QStringLiteral("Deze software kan niet altijd")));
        EXPECT_EQ(dialog.caution()->textColor(), kColorRed);
    }
    // The body needs all five strings. One missing leaves it empty rather than partly filled, and
    // OnInitDialog() returns false.
    for (int id : {10129, 10130, 10131, 10132, 10133}) {
        SCOPED_TRACE(id);
        TestTexts texts;
        texts.missing = {id};
        NoHelp help;
        CMessageOpening dialog(texts, help);
        EXPECT_FALSE(dialog.OnInitDialog());
        EXPECT_TRUE(dialog.body()->text().isEmpty());
    }
}

TEST(SingleInstance, ASecondProcessIsRefusedUntilTheFirstDies)
{
    const std::string name = Startup::uniqueLockName() + "-two";
    // Carries one byte from the child to the parent once the child has tried the lock. Without it
    // the second start could run before the lock is taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        // The first copy: holds the lock until it is killed.
        auto lock = SingleInstanceLock::acquire(name);
        // A refusal is reported too, so the parent fails on the state check instead of waiting for
        // a byte that never comes.
        const char state = lock ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        // The child must never return into the test runner, and pause() comes back after a handled
        // signal, hence the loop.
        for (;;) {
            ::pause();
        }
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(state, 'y');

    // A second start while the first runs asks it to the front, then shows
    // 10200 and ends.
    {
        Startup second;
        second.lockName = name;
        EXPECT_EQ(second.run(), StartupEnd::AlreadyRunning);
        // Zero boxes at that moment: the ask came before the message.
        EXPECT_EQ(second.boxesWhenRunningCopyAsked, 0);
        ASSERT_EQ(second.boxes.shown.size(), 1u);
        EXPECT_EQ(second.boxes.shown[0].text, QStringLiteral("Het programma (Larkspan) is al gestart."));
        EXPECT_EQ(second.wizardRuns, 0);
    }

    // The first copy dies without cleaning up; a new start must work.
    ::kill(first, SIGKILL);
    int status = 0;
    // kill() only sends the signal. Waiting here makes sure that the first process has ended
    // before the third start tries the lock, and also reaps it.
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    Startup third;
    third.lockName = name;
    EXPECT_EQ(third.run(), StartupEnd::WizardClosed);
    EXPECT_EQ(third.wizardRuns, 1);
    // Still -1: a lock left by a killed process must not look like a running copy.
    EXPECT_EQ(third.boxesWhenRunningCopyAsked, -1);
}

// A later start asks the holder of the lock to come to the front: the holder
// does so on its Qt thread and answers, and the asker waits for that answer.
// With no holder, or a holder that does not answer, the ask gives up.
TEST(SingleInstance, TheHolderComesToTheFrontWhenALaterStartAsks)
{
    const std::string name = Startup::uniqueLockName() + "-ask";
    EXPECT_FALSE(SingleInstanceLock::askHolderToShow(name, std::chrono::milliseconds(2000))) << "no holder answered";

    auto lock = SingleInstanceLock::acquire(name);
    ASSERT_NE(lock, nullptr);
    // The holder answers on the Qt thread, which is this test's own thread, so the ask runs on
    // another one while qWaitFor() keeps events moving. Asking directly would block the very loop
    // that has to answer.
    const auto ask = [&name](std::chrono::milliseconds wait) {
        // -1 while the ask is under way, then 0 for given up or 1 for answered. It is atomic
        // because the asker writes it while this thread polls it.
        std::atomic<int> answered = -1;
        std::thread asker([&] { answered = SingleInstanceLock::askHolderToShow(name, wait) ? 1 : 0; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered >= 0; }, 10000));
        // The thread holds references to locals of this lambda, so it must end before they do.
        asker.join();
        return answered == 1;
    };
    // Held, but not yet answering (the program still starting): the ask
    // waits its time and gives up.
    EXPECT_FALSE(ask(std::chrono::milliseconds(300)));

    int shown = 0;
    lock->answerAsks([&] { ++shown; });
    EXPECT_TRUE(ask(std::chrono::milliseconds(5000)));
    EXPECT_TRUE(ask(std::chrono::milliseconds(5000)));
    // The ask that gave up after 300 ms was not lost: it is served once answerAsks() is in place,
    // so the count is 1 + 2 = 3.
    EXPECT_EQ(shown, 3) << "the waiting ask and the two later ones";
}

TEST(SingleInstance, TheLockIsFreedWhenItsHolderEnds)
{
    const std::string name = Startup::uniqueLockName() + "-free";
    {
        auto held = SingleInstanceLock::acquire(name);
        ASSERT_NE(held, nullptr);
        // The lock also refuses a second taker inside the same process, not only one from another
        // process.
        EXPECT_EQ(SingleInstanceLock::acquire(name), nullptr);
    }
    // Leaving the block destroyed the holder, and that alone must free the name.
    EXPECT_NE(SingleInstanceLock::acquire(name), nullptr);
}

TEST(LinuxEnvironment, AnswersForThisMachine)
{
    LinuxEnvironment machine;
    EXPECT_TRUE(machine.isSupportedSystem());
    // Compared with the effective user id, so the test holds both for root and for an ordinary
    // user.
    EXPECT_EQ(machine.isAdministrator(), ::geteuid() == 0);
    ScratchDir dir;
    const std::optional<uint64_t> free = machine.freeBytes(dir.path().string());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    // A folder that cannot be measured gives no value rather than 0, the difference on which the
    // start-up's FreeSpaceUnknown and LowDiskSpace ends rest.
    EXPECT_FALSE(machine.freeBytes("/nonexistent/folder").has_value());
    EXPECT_FALSE(machine.tempPath().empty());
}
