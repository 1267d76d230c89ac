// Shared controls: the font cache, the dialog font from the resources,
// coloured labels, the tooltip list and the help window.
#include "shellfakes.h"

#include "basedialog.h"
#include "colorcontrols.h"
#include "dialogunits.h"
#include "helpwindow.h"
#include "qttranslations.h"
#include "tooltiplistctrl.h"
#include "wizardpage.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTranslator>
#include <QListView>
#include <QTextBrowser>
#include <QTreeView>

// fontCount() shows what is shared: two labels at 12 points leave one font, 13 and 11 points make
// it three, and normal weight at 11 points adds a fourth although a bold 11 exists already. Size
// and weight together therefore pick the font.
TEST(FontCache, SharesOneFontPerSizeAndWeight)
{
    QWidget dialog;
    QLabel a(&dialog), b(&dialog), c(&dialog), d(&dialog);
    CPrivateFontEx cache;
    cache.setFaceName(QStringLiteral("MS Sans Serif"));
    EXPECT_TRUE(cache.SetBoldFont(&a, 12));
    EXPECT_TRUE(cache.SetBoldFont(&b, 12));
    EXPECT_EQ(cache.fontCount(), 1u);
    EXPECT_EQ(a.font(), b.font());
    EXPECT_TRUE(cache.SetBoldFont(&c, 13));
    EXPECT_TRUE(cache.SetBoldFont(&d, 11));
    EXPECT_EQ(cache.fontCount(), 3u);
    EXPECT_EQ(c.font().pixelSize(), 17);  // 13 points on a 96 dpi screen
    // 11 * 96 / 72 is 14.67 and gives 15, while 13 points come to 17.33 and give 17: pixel sizes
    // are rounded to the nearest, not cut off.
    EXPECT_EQ(d.font().pixelSize(), 15);
    EXPECT_TRUE(c.font().bold());
    // Normal weight is a font of its own, fixed pitch.
    EXPECT_TRUE(cache.SetNormalFont(&d, 11));
    EXPECT_EQ(cache.fontCount(), 4u);
    EXPECT_FALSE(d.font().bold());
    EXPECT_TRUE(d.font().fixedPitch());
    // A null widget is refused with false, not dereferenced.
    EXPECT_FALSE(cache.SetBoldFont(nullptr, 12));
}

// SetupFont() takes the face from the texts and hands it on to the font cache. Before the call the
// cache holds its starting face, which is why the face is checked on both sides of it.
TEST(BaseDialog, ReadsFaceAndSizeFromTheResources)
{
    TestTexts texts;
    CBaseDialog dialog(texts);
    EXPECT_EQ(dialog.pointSize(), 12);
    EXPECT_EQ(dialog.fontCache().faceName(), QStringLiteral("ＭＳ Ｐゴシック"));
    ASSERT_TRUE(dialog.SetupFont());
    EXPECT_EQ(dialog.faceName(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(dialog.fontCache().faceName(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(dialog.pointSize(), 12);

    TestTexts noSize;
    // Without this string SetupFont() fails, and the cache keeps its starting face although the
    // dialog reports the new one. Dialog and cache can thus differ after a failure.
    noSize.missing = {10231};
    CBaseDialog without(noSize);
    EXPECT_FALSE(without.SetupFont());
    EXPECT_EQ(without.faceName(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(without.fontCache().faceName(), QStringLiteral("ＭＳ Ｐゴシック"));  // not copied

    QLabel label;
    EXPECT_TRUE(dialog.SetItemTextFromId(&label, 10113));
    EXPECT_EQ(label.text(), QStringLiteral("Annuleren"));
    // The result tells whether the text was found, not whether there was a label to put it on: a
    // null label with a known id still gives true.
    EXPECT_TRUE(dialog.SetItemTextFromId(nullptr, 10113));
    // An unknown id returns false and leaves the label's earlier text in place, as the next check
    // shows.
    EXPECT_FALSE(dialog.SetItemTextFromId(&label, 10101));
    EXPECT_EQ(label.text(), QStringLiteral("Annuleren"));
}

// Leading blanks are skipped, a minus sign counts, and reading ends at the first character that is
// no digit, so "11pt" gives 11. Text that does not start with a number gives 0, and a number too
// large for an int stops at 0x7FFFFFFF.
TEST(BaseDialog, PointSizeIsTheLeadingNumber)
{
    const std::pair<const char*, int> cases[] = {
        {"12", 12}, {"  9", 9}, {"11pt", 11}, {"pt11", 0}, {"", 0}, {"-3", -3}, {"99999999999", 0x7FFFFFFF}};
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(leadingDecimal(QString::fromLatin1(text)), value) << text;
    }
}

TEST(DialogUnits, ConvertWithFixedBaseUnits)
{
    EXPECT_EQ(kUnitsFont11.size(302, 178), QSize(604, 356));
    EXPECT_EQ(kUnitsFont8.rect(107, 187, 53, 18), QRect(161, 304, 80, 29));
    EXPECT_EQ(kUnitsFont9.x(271), 474);
    EXPECT_EQ(kUnitsFont9.y(222), 416);
}

TEST(ColorControls, StartInTheirColoursAndTakeNewOnes)
{
    CColorStatic label;
    EXPECT_EQ(label.textColor(), kColorWhite);
    EXPECT_EQ(label.backColor(), buttonFaceColor());
    label.setTextColor(kColorBlue);
    // The palette is checked as well as the getter, because Qt draws from the palette. A colour
    // that was only stored would not show.
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(0, 0, 255));
    CColorEdit edit;
    EXPECT_EQ(edit.textColor(), kColorBlack);
    EXPECT_EQ(edit.backColor(), kColorWhite);
    edit.setTextColor(kColorRed);
    EXPECT_EQ(edit.palette().color(QPalette::WindowText), QColor(255, 0, 0));
    // Qt fills a widget with its palette's background by itself only while this is on.
    EXPECT_TRUE(edit.autoFillBackground());
}

namespace {
// A found-file list of five rows with check boxes, tooltips in column 0.
struct FileList {
    // Row r is named IMG_r.JPG and has the text "r+1 KB" both in column 1 and as the tooltip of
    // column 0, so row 2 reads "3 KB". Tests recognise a row by that number after rows have moved.
    FileList()
    {
        list.resize(400, 300);
        list.setCheckBoxes(true);
        list.insertColumn(0, QStringLiteral("Bestandsnaam"), Qt::AlignLeft, 180);
        list.insertColumn(1, QStringLiteral("Grootte"), Qt::AlignRight, 90);
        QPixmap thumbnail(60, 45);
        thumbnail.fill(Qt::darkCyan);
        for (int row = 0; row < 5; ++row) {
            list.insertItem(row, QStringLiteral("IMG_%1.JPG").arg(row), QIcon(thumbnail));
            list.setItemText(row, 1, QStringLiteral("%1 KB").arg(row + 1));
            list.SetItemToolTipText(row, 0, QStringLiteral("%1 KB").arg(row + 1));
        }
        // The list has to be shown at its fixed size, because the tests below ask for cell
        // rectangles and hit points that depend on a laid out view.
        list.show();
    }
    CToolTipListCtrl list;
};
}  // namespace

// Tooltips hang on the key of row and column, not on the row itself. Deleting row 3 removes key
// 300 and leaves 400 alone, so the former row 4, now row 3, has no text under its new number while
// "5 KB" is still found under row 4.
TEST(ToolTipList, KeysAreRowTimesHundredPlusColumnAndDeletingARowKeepsLaterKeys)
{
    FileList f;
    // 3 * 100 + 0 gives "300".
    EXPECT_EQ(CToolTipListCtrl::toolTipKey(3, 0), QStringLiteral("300"));
    EXPECT_EQ(f.list.GetItemToolTipText(3, 0), QStringLiteral("4 KB"));
    EXPECT_EQ(f.list.GetItemToolTipText(3, 1), QString());
    ASSERT_TRUE(f.list.DeleteItem(3));
    EXPECT_EQ(f.list.rowCount(), 4);
    EXPECT_EQ(f.list.GetItemToolTipText(3, 0), QString());
    EXPECT_EQ(f.list.GetItemToolTipText(4, 0), QStringLiteral("5 KB"));
    // Only four rows are left, so row 9 is out of range and the call answers false.
    EXPECT_FALSE(f.list.DeleteItem(9));
    EXPECT_TRUE(f.list.DeleteAllItems());
    EXPECT_EQ(f.list.rowCount(), 0);
    EXPECT_EQ(f.list.GetItemToolTipText(0, 0), QString());
}

// The layout inside a cell depends on the style, so the test does not assume where the check box
// is. It tries points across the cell and asks hitTest() what lies under each of them.
TEST(ToolTipList, ShowsACellsTextOverItsIconOrLabelButNotOverItsCheckBox)
{
    FileList f;
    for (auto view : {CToolTipListCtrl::View::Icon, CToolTipListCtrl::View::Report}) {
        SCOPED_TRACE(view == CToolTipListCtrl::View::Icon ? "icon" : "report");
        f.list.setView(view);
        // The two branches have different types, and the conditional operator needs the common
        // base class.
        QAbstractItemView* shown = view == CToolTipListCtrl::View::Icon
                                       ? static_cast<QAbstractItemView*>(f.list.iconView())
                                       : static_cast<QAbstractItemView*>(f.list.reportView());
        EXPECT_EQ(f.list.currentView(), shown);
        const QRect cell = shown->visualRect(f.list.model()->index(2, 0));
        ASSERT_TRUE(cell.isValid());
        // Scan the cell: somewhere is the check box (no text), somewhere the icon or label.
        bool sawCheck = false;
        bool sawText = false;
        // Steps of two pixels are fine enough to meet both the check box and the icon or label,
        // with a quarter of the hit tests.
        for (int y = cell.top(); y <= cell.bottom(); y += 2) {
            for (int x = cell.left(); x <= cell.right(); x += 2) {
                const CToolTipListCtrl::Hit hit = f.list.hitTest(QPoint(x, y));
                // The cell's rectangle can contain points that belong to no row, so only hits on
                // row 2 count.
                if (hit.row != 2) {
                    continue;
                }
                const QString text = f.list.toolTipAt(QPoint(x, y));
                if (hit.flags == CToolTipListCtrl::kHitOnStateIcon) {
                    sawCheck = true;
                    EXPECT_TRUE(text.isEmpty());
                } else {
                    // One match is enough. Other points of the row may give a different answer
                    // without failing the test, while a text over the check box fails at once.
                    sawText = sawText || text == QStringLiteral("3 KB");
                }
            }
        }
        EXPECT_TRUE(sawCheck);
        EXPECT_TRUE(sawText);
    }
    // The list is 400 by 300 pixels, so this is its last pixel, far below the five rows.
    EXPECT_EQ(f.list.toolTipAt(QPoint(399, 299)), QString());  // empty space
}

TEST(ToolTipList, RowsKeepTheirCheckStateAcrossViews)
{
    FileList f;
    f.list.setChecked(1, true);
    // Row 1 was checked before the switch, so its state has to come from data that outlives the
    // change of view. Column 1 can still be read in the icon view too.
    f.list.setView(CToolTipListCtrl::View::Icon);
    EXPECT_TRUE(f.list.isChecked(1));
    EXPECT_FALSE(f.list.isChecked(0));
    EXPECT_EQ(f.list.itemText(1, 1), QStringLiteral("2 KB"));
}

TEST(HelpWindow, OpensTheFirstPageOrTheResultTopic)
{
    HelpWindow help(QStringLiteral(LARKSPAN_HELP_DIR));
    help.show(kHelpDefaultTopic);
    // The browser is dereferenced in the next line, so a null pointer must end the test here.
    ASSERT_NE(help.browser(), nullptr);
    EXPECT_TRUE(help.browser()->source().toLocalFile().endsWith(QStringLiteral("/index.html")));
    EXPECT_EQ(help.browser()->documentTitle(), QStringLiteral("Larkspan Help"));
    help.show(kHelpResultTopic);
    EXPECT_TRUE(help.browser()->source().toLocalFile().endsWith(QStringLiteral("/resultaat.html")));
    EXPECT_TRUE(help.browser()->toPlainText().contains(QStringLiteral("PRIVATE/AVCHD/BDMV")));

    HelpWindow missing(QStringLiteral("/nonexistent/help"));
    missing.show(kHelpDefaultTopic);
    // A folder that does not exist leaves browser() null even after show(), so callers have to
    // test the pointer.
    EXPECT_EQ(missing.browser(), nullptr);
}

// Qt's own texts speak Dutch like the program: the standard buttons of a
// question box and the folder dialog of Browse.
TEST(QtTranslations, StandardButtonsAndTheFolderDialogAreDutch)
{
    ASSERT_TRUE(installQtTranslations(*qApp)) << "Qt's Dutch translations are missing (qt6-translations-l10n)";
    QMessageBox box(QMessageBox::Question, QStringLiteral("Larkspan"), QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No);
    // The mnemonic mark is removed first, since its place in the word is up to the translation.
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("Ja"));
    EXPECT_EQ(box.button(QMessageBox::No)->text().remove(QLatin1Char('&')), QStringLiteral("Nee"));

    QFileDialog folders(nullptr, QStringLiteral("Geef een opslaglocatie op."), QStringLiteral("/"));
    // A native dialog has no Qt child widgets. Only Qt's own dialog lets findChildren() reach the
    // buttons and labels whose texts are collected below.
    folders.setOption(QFileDialog::DontUseNativeDialog);
    folders.setFileMode(QFileDialog::Directory);
    folders.setOption(QFileDialog::ShowDirsOnly);
    QStringList texts;
    for (const QAbstractButton* button : folders.findChildren<QAbstractButton*>()) texts << button->text();
    for (const QLabel* label : folders.findChildren<QLabel*>()) texts << label->text();
    // The button may carry its mnemonic or not, so both spellings are accepted. On failure all the
    // collected texts are printed.
    EXPECT_TRUE(texts.contains(QStringLiteral("&Kiezen")) || texts.contains(QStringLiteral("Kiezen")))
        << texts.join(QLatin1Char('|')).toStdString();
    // This is Qt's untranslated label. Finding it would mean that the dialog was built without the
    // translations.
    EXPECT_FALSE(texts.contains(QStringLiteral("Look in:"))) << texts.join(QLatin1Char('|')).toStdString();

    // The other tests of this program see Qt's texts as they were.
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
        // findChildren() returned a finished list, so deleting the translators does not disturb
        // the loop. Each one is taken out of the application before it is deleted.
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}
