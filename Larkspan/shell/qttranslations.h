// Qt's own texts (the standard buttons of message boxes, the folder dialog)
// in the language of the program's texts, Dutch, from Qt's translations that
// the system ships.
#pragma once

class QCoreApplication;

// Installs the Dutch translation of Qt's texts into `application`; false when
// the system has none (Qt's texts then stay English).
bool installQtTranslations(QCoreApplication& application);
