// Every text of the pages and the About box fits the rectangle its control
// is given in dialog units, with the fonts the dialogs set: nothing is cut
// off, a wrapped text keeps all its lines, and a framed text stays inside
// its frame.
#include "pagesfixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QListView>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTreeWidget>

#include <sstream>

#include "aboutdlg.h"
#include "iconnames.h"
#include "wizardpage1.h"
#include "flowstate.h"
#include "pagestrings.h"
#include "tooltiplistctrl.h"

namespace {
// The class name comes from Qt's meta-object, so a subclass without Q_OBJECT is reported under its
// Qt base class.
std::string describe(const QWidget* control, const QString& text)
{
    std::ostringstream out;
    out << control->metaObject()->className() << " \"" << text.toStdString() << "\"";
    return out.str();
}

// The widest word of a wrapped text: a line cannot break inside it.
int widestWord(const QFontMetrics& metrics, const QString& text)
{
    // Blank text gives 0. Qt can also break a line after a hyphen, so for a hyphenated word this
    // measure is stricter than the drawing.
    int widest = 0;
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(word));
    return widest;
}

// Why the text of `control` does not fit its rectangle; empty when it fits.
std::string misfit(QWidget* control)
{
    // The control's type picks the rule. A type without a branch here gives an empty string and so
    // counts as fitting.
    std::ostringstream out;
    if (auto* label = qobject_cast<QLabel*>(control)) {
        const QString text = label->text();
        if (text.isEmpty()) return {};
        const QRect room = label->contentsRect();
        if (label->wordWrap()) {
            // heightForWidth takes the full width and answers with margins and frame included, so
            // it is compared with the label's full height and not with `room`.
            const int height = label->heightForWidth(label->width());
            if (height > label->height())
                out << describe(label, text) << " needs " << height << " px in height, has " << label->height();
            // A word too wide for the line does not add to the height, so the test above would
            // miss it. Both messages may end up in one result.
            if (widestWord(label->fontMetrics(), text) > room.width())
                out << describe(label, text) << " has a word wider than " << room.width() << " px";
        } else {
            // The size hint includes the margins, so its width is held against the whole label.
            // For the height, one line of the font must fit between the margins.
            const QSize needed = label->sizeHint();
            if (needed.width() > label->width() || label->fontMetrics().height() > room.height())
                out << describe(label, text) << " needs " << needed.width() << " x " << label->fontMetrics().height()
                    << " px, has " << room.width() << " x " << room.height();
        }
    } else if (auto* box = qobject_cast<QCheckBox*>(control)) {
        // A check box's size hint counts the box and the gap beside it as well as the text.
        const QSize needed = box->sizeHint();
        if (!box->text().isEmpty() && (needed.width() > box->width() || needed.height() > box->height()))
            out << describe(box, box->text()) << " needs " << needed.width() << " x " << needed.height() << " px, has "
                << box->width() << " x " << box->height();
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
        // Measured from the text, since a push button's size hint can include a minimum size set
        // by the style. With a text of 60 px and a margin of 4, the button must be at least 68 px
        // wide. An "&" that marks a shortcut is measured too, though it is not drawn.
        const QFontMetrics metrics = button->fontMetrics();
        const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        const int width = metrics.horizontalAdvance(button->text()) + 2 * margin;
        if (!button->text().isEmpty() && (width > button->width() || metrics.height() > button->height()))
            out << describe(button, button->text()) << " needs " << width << " px, has " << button->width();
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        // Only the title is measured here; what lies within the frame is checked by outsideFrame.
        const int width = group->fontMetrics().horizontalAdvance(group->title());
        if (width > group->width()) out << describe(group, group->title()) << " is wider than its frame";
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(control)) {
        const QFontMetrics metrics(edit->font());
        const QStringList lines = edit->toPlainText().split(QLatin1Char('\n'));
        // The document keeps its margin on both sides, hence twice. With a margin of 4 and three
        // lines spaced 15 px apart, the height needed is 3 * 15 + 8 = 53.
        const int margin = static_cast<int>(2 * edit->document()->documentMargin());
        int width = 0;
        for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
        const int height = static_cast<int>(lines.size()) * metrics.lineSpacing() + margin;
        // The viewport is the area left for text once the border and any visible scroll bar are
        // taken off.
        const QSize room = edit->viewport()->size();
        // A text with a scroll bar may be taller than its box; its lines may
        // not be wider.
        const bool scrolls = edit->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
        // Width is measured per line of the text itself, so a line that fits only by wrapping is
        // reported. Height counts only when the vertical scroll bar is switched off for good; a
        // bar shown on demand lets the text be taller.
        if (width + margin > room.width() || (!scrolls && height > room.height()))
            out << describe(edit, edit->toPlainText()) << " needs " << width + margin << " x " << height << " px, has "
                << room.width() << " x " << room.height();
    }
    return out.str();
}

// A text inside a frame keeps clear of the frame's lines and its title.
std::string outsideFrame(QGroupBox* frame, QWidget* inside)
{
    // Asks the style where the contents of the group box lie, with an option filled in by hand.
    // `inside` must have the same parent as `frame`, or the two rectangles compared below are in
    // different coordinates.
    QStyleOptionGroupBox option;
    option.initFrom(frame);
    // The title has to be in the option for the style to place the contents below it.
    option.text = frame->title();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    option.lineWidth = 1;
    const QRect contents =
        frame->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, frame);
    // The style answers in the frame's own coordinates; adding its position gives those of the
    // parent, in which `inside` is placed too. The 2 px taken off each side turn a contents area
    // of 100 x 40 into 96 x 36.
    const QRect room = contents.translated(frame->pos()).adjusted(2, 2, -2, -2);
    if (room.contains(inside->geometry())) return {};
    std::ostringstream out;
    // Reading the text as a property works for a control of any class; one without that property
    // is reported with an empty text.
    out << describe(inside, inside->property("text").toString()) << " touches its frame";
    return out.str();
}

// Every control shown on `dialog` whose text does not fit.
std::vector<std::string> misfits(QWidget* dialog)
{
    // An empty list means that everything fits. The tests compare with an empty list instead of
    // asking for its size, so a failure prints each message.
    std::vector<std::string> found;
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
        // isVisibleTo ignores whether `dialog` itself is on screen. A page the wizard has already
        // left can therefore still be measured, while controls hidden within it are passed over.
        if (!control->isVisibleTo(dialog)) continue;
        if (std::string why = misfit(control); !why.empty()) found.push_back(why);
        // The framed controls are siblings of the group box and not its children, so they are
        // found by position: a control belongs to the frame when its centre lies in it.
        if (auto* frame = qobject_cast<QGroupBox*>(control))
            for (QWidget* sibling : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (sibling != frame && sibling->isVisibleTo(dialog) &&
                    frame->geometry().contains(sibling->geometry().center()))
                    if (std::string why = outsideFrame(frame, sibling); !why.empty()) found.push_back(why);
    }
    return found;
}

using Misfits = std::vector<std::string>;

// A card of a user's: a long file name, a number of finds in four digits.
class TextFit : public ::testing::Test {
protected:
    TextFit()
    {
        // The files must be in the controller before the rescue runs. The second is marked as a
        // camcorder stream, which is what brings up the note on page 7.
        wizard.addFiles({{"DSC_0001.JPG", "not a picture"},
                         {"00001.MTS", std::string(4000, 'T'), FOUND_AVCHD_STREAM},
                         {"Verjaardag van oma in de tuin.MOV", std::string(300, 'M')}});
    }
    PagesFixture wizard;
};
}  // namespace

// Walks the wizard once from page 1 to page 7 and measures each page after the step that fills in
// its texts. The page numbers are asserted, since measuring after a step that failed would tell
// nothing.
TEST_F(TextFit, EveryPageAsTheRunFillsIt)
{
    ASSERT_TRUE(wizard.init());
    EXPECT_EQ(misfits(wizard.pages.page1), Misfits{});
    wizard.next();
    ASSERT_EQ(wizard.page(), 2);
    EXPECT_EQ(misfits(wizard.pages.page2), Misfits{});
    // The drive column shows each drive's whole label.
    QTreeWidget* drives = wizard.pages.page2->driveList();
    for (int row = 0; row < drives->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = drives->topLevelItem(row);
        // The cell holds the icon beside the text, with 12 px added for the space around them. A
        // text of 150 px with an icon of 16 px needs a column of 178 px.
        const int needed = drives->fontMetrics().horizontalAdvance(item->text(0)) + drives->iconSize().width() + 12;
        EXPECT_LE(needed, drives->header()->sectionSize(0)) << item->text(0).toStdString();
        EXPECT_LE(drives->header()->sectionSize(0) + drives->header()->sectionSize(1), drives->viewport()->width())
            << "the information column stays in sight";
    }
    wizard.next();
    ASSERT_EQ(wizard.page(), 3);
    EXPECT_EQ(misfits(wizard.pages.page3), Misfits{});

    // The whole rescue runs within this click, so page 4 has come and gone when it returns. Page 4
    // is measured afterwards, with a count of five digits put in by hand because the fixture finds
    // only three files.
    wizard.next();
    ASSERT_EQ(wizard.page(), 5);
    wizard.pages.page4->ShowFoundCount(12345);
    EXPECT_EQ(misfits(wizard.pages.page4), Misfits{});
    EXPECT_EQ(misfits(wizard.pages.page5), Misfits{});

    wizard.next();
    ASSERT_EQ(wizard.page(), 6);
    wizard.pages.page6->savePathEdit()->setText(QString::fromStdString(wizard.destination.string()));
    wizard.pages.page6->saveFolderEdit()->setText(QStringLiteral("Rescued"));
    wizard.next();
    ASSERT_EQ(wizard.page(), 7);
    // Measured after the save, so page 6 has the texts the save left on it.
    EXPECT_EQ(misfits(wizard.pages.page6), Misfits{});
    EXPECT_TRUE(wizard.pages.page7->hintText()->isVisibleTo(wizard.pages.page7)) << "the camcorder note shows";
    EXPECT_EQ(misfits(wizard.pages.page7), Misfits{});
}

TEST_F(TextFit, EveryResultAndTheSaveCountAtTheirLongest)
{
    ASSERT_TRUE(wizard.init());
    // Runs through the result codes from the first to the last, both included, without a rescue or
    // a save. A result code added after RESULT_SAVE_CANCELLED needs a new upper bound here.
    for (int kind = RESULT_NONE; kind <= RESULT_SAVE_CANCELLED; ++kind) {
        SCOPED_TRACE(kind);
        wizard.pages.page7->ShowResult(kind, 1, 1, 1);
        EXPECT_EQ(misfits(wizard.pages.page7), Misfits{});
        // Measured a second time because this call adds to what the result already shows.
        wizard.pages.page7->ShowCardCopiesKept(99999);
        EXPECT_EQ(misfits(wizard.pages.page7), Misfits{}) << "with the card's copies kept";
    }
    wizard.pages.page6->ShowSaveProgress(99999, 50);
    // Shown by hand, as misfits passes over hidden controls.
    wizard.pages.page6->warningLine()->show();
    EXPECT_EQ(misfits(wizard.pages.page6), Misfits{});
}

TEST_F(TextFit, TheAboutBoxInOperatorModeWithAVersionLine)
{
    ASSERT_TRUE(wizard.init());
    CAboutDlg about(*wizard.dialog, QStringLiteral("DirectX 9.0c"), 1, nullptr);
    ASSERT_TRUE(about.OnInitDialog());
    about.show();
    // Lets pending layout and show events take effect, so the controls have their final sizes when
    // they are measured.
    QApplication::processEvents();
    EXPECT_EQ(misfits(&about), Misfits{});
}

TEST(IconViewNames, TwoLinesKeepTheStartAndTheEndOfAName)
{
    // The size is set in pixels, so it does not vary with the screen's resolution.
    QFont font;
    font.setPixelSize(12);
    const QFontMetrics metrics(font);
    const int width = 88;
    // Short names stay whole on one line.
    EXPECT_EQ(CellNameLines(metrics, QStringLiteral("DSC_0001.JPG"), width), QStringList{"DSC_0001.JPG"});
    // Longer ones break anywhere; past two lines the middle goes, so the
    // numbers that tell camera pictures apart stay in sight.
    const QStringList names = {
        QStringLiteral("IMG_20240512_101500123.JPG"), QStringLiteral("IMG_20240512_101500124.JPG"),
        QStringLiteral("Zomervakantie aan zee 2024 (1).JPG"), QStringLiteral("Zomervakantie aan zee 2024 (2).JPG")};
    // Each pair of names differs in a single digit near the end. Cutting off the ends would make
    // the two look alike, and the set would hold fewer than four entries.
    std::set<QString> shown;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QStringList lines = CellNameLines(metrics, name, width);
        // An assertion that stops the test, because both lines are read by index below.
        ASSERT_EQ(lines.size(), 2);
        for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), width);
        EXPECT_TRUE(name.startsWith(lines[0]));
        // The ellipsis (U+2026) that stands for the missing middle is removed before the
        // comparison. A name that fits whole has none, and the removal changes nothing.
        EXPECT_TRUE(name.endsWith(QString(lines[1]).remove(QChar(0x2026))));
        shown.insert(lines.join(QLatin1Char('\n')));
    }
    EXPECT_EQ(shown.size(), names.size()) << "every name looks different";
}

TEST(IconViewNames, TheSelectedRowShowsItsWholeName)
{
    PagesFixture wizard;
    const QString longName = QStringLiteral("Verjaardag van oma in de tuin, de hele familie erbij 2024 (12).JPG");
    // Two short names and a long one, so that rows 0 and 2 below try the overlay with both kinds.
    wizard.addFiles({{"DSC_0001.JPG", "x"}, {"DSC_0002.JPG", "x"}, {longName.toStdString(), "x"}});
    ASSERT_TRUE(wizard.init());
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    CToolTipListCtrl* list = wizard.pages.page5->fileList();
    // Mode 0 is the icon view and mode 1 the report view.
    wizard.pages.page5->SetListMode(0);
    QListView* view = list->iconView();
    // The overlay is a child of the viewport, so its geometry and the cell's visualRect are in the
    // same coordinates and can be compared directly.
    auto* overlay = view->viewport()->findChild<SelectedNameOverlay*>();
    ASSERT_NE(overlay, nullptr);
    for (int row : {0, 2}) {
        // The row is selected through the report view while the icon view is showing; the overlay
        // must follow that selection.
        list->reportView()->selectionModel()->select(list->model()->index(row, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QApplication::processEvents();
        ASSERT_TRUE(overlay->isVisible()) << row;
        EXPECT_EQ(overlay->text(), list->itemText(row, 0));
        const QRect cell = view->visualRect(list->model()->index(row, 0));
        // One pixel of slack, because the centre of a rectangle is rounded to whole pixels.
        EXPECT_NEAR(overlay->geometry().center().x(), cell.center().x(), 1) << "under its own picture";
        // Every line of the name lies inside the overlay.
        const QRect needed =
            QFontMetrics(overlay->font())
                .boundingRect(QRect(0, 0, overlay->width() - 4, 10000), Qt::TextWrapAnywhere, overlay->text());
        // The text is laid out again at the overlay's width less 4 px, in a rectangle 10000 px
        // high so that height is no limit. The height this takes must not exceed the overlay's
        // own.
        EXPECT_LE(needed.height(), overlay->height()) << row;
    }
    // The report view shows the names in its column; the overlay goes.
    wizard.pages.page5->SetListMode(1);
    QApplication::processEvents();
    // isVisible is also false when a parent is hidden, so it is enough that the icon view around
    // the overlay is no longer shown.
    EXPECT_FALSE(overlay->isVisible());
}
