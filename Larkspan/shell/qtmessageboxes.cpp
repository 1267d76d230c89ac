#include "qtmessageboxes.h"

#include <QMessageBox>
#include <QTimer>

QString displayText(const QString& text)
{
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

int QtMessageBoxes::show(QWidget* owner, const QString& caption, const QString& text, MessageButtons buttons,
                         MessageIcon icon)
{
    QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
    switch (icon) {
    case MessageIcon::None: qtIcon = QMessageBox::NoIcon; break;
    case MessageIcon::Stop: qtIcon = QMessageBox::Critical; break;
    case MessageIcon::Exclamation: qtIcon = QMessageBox::Warning; break;
    case MessageIcon::Question: qtIcon = QMessageBox::Question; break;
    }
    const QMessageBox::StandardButtons qtButtons =
        buttons == MessageButtons::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
    QMessageBox box(qtIcon, caption, displayText(text), qtButtons, owner);
    if (owner == nullptr) {
        // A box without owner is the program's only window (the start-up
        // messages): it is asked to the front once shown, for a window
        // manager may otherwise place it behind the window in use, where a
        // start that ends with it looks as if nothing happened.
        QTimer::singleShot(0, &box, [&box] {
            box.raise();
            box.activateWindow();
        });
    }
    const int pressed = box.exec();
    if (pressed == QMessageBox::Yes) {
        return kIdYes;
    }
    if (pressed == QMessageBox::No) {
        return kIdNo;
    }
    return kIdOk;
}
