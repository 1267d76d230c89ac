// The settings: defaults written on a clean start, what counts as on, and
// what leaving the result page writes back.
#include "shellfakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "userfolders.h"

namespace {
// Loads through a default FakeEnvironment. LoadSettings reports the operator mode through a
// callback as well as in its result, and a test that wants to check the callback passes a pointer;
// with null the reported value is dropped.
WizardSettings load(TestSettings& settings, int* operatorModeSeen = nullptr)
{
    FakeEnvironment environment;
    return LoadSettings(settings.store, environment, [&](int mode) {
        if (operatorModeSeen != nullptr) {
            *operatorModeSeen = mode;
        }
    });
}
}  // namespace

TEST(Settings, ACleanStartWritesExactlyTheListedDefaults)
{
    TestSettings settings;
    // The mode is never negative here, so if -1 were still there after the load, the callback did
    // not run.
    int operatorModeSeen = -1;
    const WizardSettings loaded = load(settings, &operatorModeSeen);

    QStringList keys = settings.keys();
    keys.sort();
    // The list is compared whole, so an extra key fails as much as a missing one. "HDD Mode" and
    // "Time Mode" are not in it: they load as 0 without being written. The keys are sorted first
    // because their order in the store does not matter.
    EXPECT_EQ(keys, QStringList({"Disp Folder", "Menu Display Mode", "Menu List Mode", "Menu Prev Mode",
                                 "Operator Mode", "Save Folder", "Save Path", "Tmp Path"}));
    EXPECT_EQ(settings.stored("Operator Mode").toInt(), 0);
    EXPECT_EQ(settings.stored("Menu Display Mode").toInt(), 1);
    EXPECT_EQ(settings.stored("Menu Prev Mode").toInt(), 0);
    EXPECT_EQ(settings.stored("Menu List Mode").toInt(), 0);
    EXPECT_EQ(settings.stored("Disp Folder").toInt(), 1);
    EXPECT_EQ(settings.stored("Save Path").toString(), QStringLiteral("/home/user/Documenten"));
    EXPECT_EQ(settings.stored("Save Folder").toString(), QStringLiteral("LKSP"));
    EXPECT_EQ(settings.stored("Tmp Path").toString(), QStringLiteral("/tmp/larkspan-test-temp"));

    EXPECT_EQ(operatorModeSeen, 0);
    EXPECT_EQ(loaded.operatorMode, 0);
    EXPECT_EQ(loaded.menuDisplayMode, 1);
    EXPECT_EQ(loaded.dispFolder, 1);
    EXPECT_EQ(loaded.hddMode, 0);
    EXPECT_EQ(loaded.timeMode, 0);
    EXPECT_EQ(loaded.saveFolder, QStringLiteral("LKSP"));
}

TEST(Settings, OnlyExactlyOneSwitchesAValueOn)
{
    struct Case {
        const char* name;
        QVariant stored;
        int operatorMode;
    };
    // The large value would be -1 as a signed number, and 2 is an ordinary nonzero one. Both must
    // read as off, so a plain test for nonzero is not enough.
    const Case cases[] = {{"one", 1, 1}, {"two", 2, 0}, {"zero", 0, 0}, {"large", 0xFFFFFFFFu, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSettings settings;
        settings.put("Operator Mode", c.stored);
        settings.put("HDD Mode", c.stored);
        settings.put("Time Mode", c.stored);
        int seen = -1;
        const WizardSettings loaded = load(settings, &seen);
        EXPECT_EQ(loaded.operatorMode, c.operatorMode);
        EXPECT_EQ(seen, c.operatorMode);
        EXPECT_EQ(loaded.hddMode, c.operatorMode);
        EXPECT_EQ(loaded.timeMode, c.operatorMode);
        // Reading 2 gives 0 in memory, yet the store still holds 2. Only a missing or unusable
        // value is replaced by its default.
        EXPECT_EQ(settings.stored("Operator Mode"), c.stored);  // a stored value is never rewritten
    }
}

TEST(Settings, AValueThatIsNotANumberTakesItsDefaultAndIsRewritten)
{
    TestSettings settings;
    // Text that does not parse as a number is treated like a missing value, unlike the 2 in the
    // test above: the default 1 is used and also stored.
    settings.put("Disp Folder", "yes");
    EXPECT_EQ(load(settings).dispFolder, 1);
    EXPECT_EQ(settings.stored("Disp Folder").toInt(), 1);
}

TEST(Settings, DisplayModeOffForcesFloatingPreviewAndReportViewInMemoryOnly)
{
    // A stored 2 counts as off just as 0 does, so both modes must give the same result.
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        TestSettings settings;
        settings.put("Menu Display Mode", mode);
        settings.put("Menu Prev Mode", 0);
        settings.put("Menu List Mode", 0);
        const WizardSettings loaded = load(settings);
        EXPECT_EQ(loaded.menuDisplayMode, 0);
        EXPECT_EQ(loaded.menuPrevMode, 1);
        EXPECT_EQ(loaded.menuListMode, 1);
        // The forced values must not reach the store. The user's own 0 stays there for both keys
        // and applies again once the display mode is back on.
        EXPECT_EQ(settings.stored("Menu Prev Mode").toInt(), 0);
        EXPECT_EQ(settings.stored("Menu List Mode").toInt(), 0);
    }
}

TEST(Settings, ADeletedListModeStartsInThumbnailsAndIsWrittenAsZero)
{
    TestSettings settings;
    // This first load fills the store with its defaults, among them display mode 1. Without that
    // mode on, the list mode would be forced to 1 and the test would say nothing about the
    // default.
    load(settings);
    settings.put("Menu Prev Mode", 1);
    settings.remove("Menu List Mode");
    const WizardSettings loaded = load(settings);
    EXPECT_EQ(loaded.menuPrevMode, 1);
    // The floating preview does not pull the list mode along: with "Menu Prev Mode" at 1 the
    // missing key still becomes 0.
    EXPECT_EQ(loaded.menuListMode, 0);
    EXPECT_EQ(settings.stored("Menu List Mode").toInt(), 0);
}

TEST(Settings, EmptyTextsAreReplacedByTheirDefaultsAndStoredTextsKept)
{
    TestSettings settings;
    // An empty text counts as not set, so the default replaces it both in the result and in the
    // store.
    settings.put("Save Folder", "");
    settings.put("Save Path", "/media/backup");
    const WizardSettings loaded = load(settings);
    EXPECT_EQ(loaded.saveFolder, QStringLiteral("LKSP"));
    EXPECT_EQ(settings.stored("Save Folder").toString(), QStringLiteral("LKSP"));
    EXPECT_EQ(loaded.savePath, QStringLiteral("/media/backup"));
}

TEST(Settings, TextsAreKeptTo259CharactersWithoutSplittingACharacter)
{
    TestSettings settings;
    const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E");  // one character, two UTF-16 units
    // The limit counts characters, not UTF-16 units. The 258 letters and one clef make 259
    // characters in 260 units, so the first clef is kept whole and the second is dropped. Cutting
    // at 259 units would leave half a surrogate pair.
    settings.put("Save Path", QString(258, QLatin1Char('a')) + clef + clef);
    const WizardSettings loaded = load(settings);
    EXPECT_EQ(loaded.savePath, QString(258, QLatin1Char('a')) + clef);

    // Writing has the same limit as loading: of 300 letters 259 are stored.
    settings.store.writeString("Save Folder", QString(300, QLatin1Char('b')));
    EXPECT_EQ(settings.stored("Save Folder").toString().size(), 259);
}

TEST(Settings, LeavingTheResultPageWritesTheFiveChangeableValues)
{
    TestSettings settings;
    // Display mode 0 is stored up front so that the last check can tell whether SaveSettings
    // touches it.
    settings.put("Menu Display Mode", 0);
    load(settings);
    ChangedSettings changed;
    changed.savePath = "/media/usb";
    changed.saveFolder = "Vakantie";
    // The three flags are stored as numbers, true as 1 and false as 0. Each is set here to the
    // opposite of what a clean start writes, so a value that was not saved is noticed.
    changed.previewUndocked = true;
    changed.listView = true;
    changed.dispFolder = false;
    SaveSettings(settings.store, FakeEnvironment(), changed);
    EXPECT_EQ(settings.stored("Save Path").toString(), QStringLiteral("/media/usb"));
    EXPECT_EQ(settings.stored("Save Folder").toString(), QStringLiteral("Vakantie"));
    EXPECT_EQ(settings.stored("Menu Prev Mode").toInt(), 1);
    EXPECT_EQ(settings.stored("Menu List Mode").toInt(), 1);
    EXPECT_EQ(settings.stored("Disp Folder").toInt(), 0);
    EXPECT_EQ(settings.stored("Menu Display Mode").toInt(), 0);  // never written back
}

// Through sudo or pkexec the destination one user chose is offered to that
// user only: the next user starts at that user's own documents folder, and
// each gets back the folder chosen last time. Run for itself, the program
// keeps the one destination of its own user.
TEST(Settings, TheDestinationIsKeptPerInvokingUser)
{
    TestSettings settings;
    FakeEnvironment anna;
    anna.user = 1001;
    anna.documents = "/home/anna/Documenten";
    FakeEnvironment bert;
    bert.user = 1002;
    bert.documents = "/home/bert/Documents";
    // No user is set here, so this environment stands for the program run for itself, without an
    // invoking user.
    FakeEnvironment root;
    root.documents = "/root/Documents";
    // Loading also stores defaults for missing values, so each call may write to the shared store.
    // The order of the calls below is therefore part of the test.
    const auto offered = [&](const FakeEnvironment& environment) {
        const WizardSettings loaded = LoadSettings(settings.store, environment, [](int) {});
        return std::make_pair(loaded.savePath, loaded.saveFolder);
    };
    // The other fields of ChangedSettings keep their initial values; only the destination matters
    // here.
    const auto choose = [&](const FakeEnvironment& environment, const QString& path, const QString& folder) {
        ChangedSettings changed;
        changed.savePath = path;
        changed.saveFolder = folder;
        SaveSettings(settings.store, environment, changed);
    };

    EXPECT_EQ(offered(anna), std::make_pair(QStringLiteral("/home/anna/Documenten"), QStringLiteral("LKSP")));
    choose(anna, "/home/anna/Foto's", "Kaart");
    // This comes after anna's choice on purpose: bert must get his own documents folder and the
    // default "LKSP", not her path or her "Kaart".
    EXPECT_EQ(offered(bert), std::make_pair(QStringLiteral("/home/bert/Documents"), QStringLiteral("LKSP")));
    choose(bert, "/media/bert/usb", "Terug");
    EXPECT_EQ(offered(anna), std::make_pair(QStringLiteral("/home/anna/Foto's"), QStringLiteral("Kaart")));
    EXPECT_EQ(offered(bert), std::make_pair(QStringLiteral("/media/bert/usb"), QStringLiteral("Terug")));
    // Root still gets its own default after both users have chosen, so their destinations were not
    // stored where root's is read.
    EXPECT_EQ(offered(root), std::make_pair(QStringLiteral("/root/Documents"), QStringLiteral("LKSP")));
    choose(root, "/srv/kaarten", "LKSP");
    // Root's choice goes under the plain "Save Path" key, the one used in the other tests, and the
    // next line shows that anna's folder is unchanged by it.
    EXPECT_EQ(settings.stored("Save Path").toString(), QStringLiteral("/srv/kaarten"));
    EXPECT_EQ(offered(anna).first, QStringLiteral("/home/anna/Foto's"));
}

// The folders named in a user-dirs file: "$HOME/..." and absolute paths, the
// last line of a key counts, and a key set to the home itself is not set.
TEST(UserFolders, UserDirsLinesNameTheFolders)
{
    const std::filesystem::path home = "/home/anna";
    struct Case {
        const char* text;
        std::optional<std::filesystem::path> documents;
    };
    // The rejected lines each break one rule. "$HOMEWORK" begins with the letters of $HOME but has
    // no slash after them, a relative path has no known base, a missing closing quote spoils the
    // value, and XDG_DOCUMENTS_DIRS is a different key although it starts with the same name.
    // "$HOME" with or without the slash is the home itself.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documenten\"\n", home / "Documenten"},
        {"# comment\nXDG_PICTURES_DIR=\"$HOME/Foto's\"\nXDG_DOCUMENTS_DIR=\"/data/anna/docs\"\n", "/data/anna/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home / "b"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", std::nullopt},
        {"XDG_DOCUMENTS_DIRS=\"$HOME/x\"\n", std::nullopt},
        {"", std::nullopt},
    };
    // An empty optional means the key names no usable folder. The home is passed in as a
    // parameter, so the result does not depend on who runs the test.
    for (const Case& c : cases) EXPECT_EQ(userDirFromText(c.text, "XDG_DOCUMENTS_DIR", home), c.documents) << c.text;
}
