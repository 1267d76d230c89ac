/*
 * Fills a dialog's font settings and control texts from string resources looked up by number.
 * SetupFont reads the face and size strings, turns the size into a number with leadingDecimal and
 * passes the face to the font cache; SetItemTextFromId puts one string on one control. Both report
 * a missing string by returning false.
 */
#include "basedialog.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

CBaseDialog::CBaseDialog(const ResourceText& texts, QWidget* parent) : QDialog(parent), texts_(texts) {}

int leadingDecimal(const QString& text)
{
    int pos = 0;
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    long long value = 0;
    while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
        value = value * 10 + (text[pos].unicode() - u'0');
        // Tested after each digit, so value * 10 + 9 cannot overflow long long, and the negated
        // limit still fits an int.
        if (value > 0x7FFFFFFFLL) {
            value = 0x7FFFFFFFLL;  // clamp: a size string is never this large
        }
        ++pos;
    }
    return static_cast<int>(negative ? -value : value);
}

bool CBaseDialog::SetupFont()
{
    QString face;
    if (!texts_.LoadResString(kStrFaceName, face)) {
        return false;
    }
    faceName_ = face;
    QString size;
    if (!texts_.LoadResString(kStrPointSize, size)) {
        return false;
    }
    // A size text such as " 11pt" gives 11; one without a leading number gives 0 and still counts
    // as loaded.
    pointSize_ = leadingDecimal(size);
    fontCache_.setFaceName(faceName_);
    return true;
}

bool CBaseDialog::SetItemTextFromId(QWidget* control, int id)
{
    QString text;
    if (!texts_.LoadResString(id, text)) {
        return false;
    }
    if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        group->setTitle(text);
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
        line->setText(text);
    } else if (auto* edit = qobject_cast<QTextEdit*>(control)) {
        edit->setPlainText(text);
    } else if (control != nullptr) {
        // Widgets of other kinds, such as a dialog, take the string as their window title.
        control->setWindowTitle(text);
    }
    return true;
}
