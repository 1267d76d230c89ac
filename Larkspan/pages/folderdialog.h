// The folder dialog of page 6: Qt's own, not the desktop's. The program runs
// as root, and only this one can be held to choosing a folder, without
// deleting or renaming anything on the way. It speaks Dutch throughout (its
// type column and dates too, whatever the system's language) and gives its
// side bar room for the folder names.
#pragma once

#include <QString>

class QWidget;
struct UserFolders;

// Asks for an existing folder, opening at `start`, with `folders` (home,
// documents, pictures) in the side bar after the whole machine; the chosen
// folder's full path, or "" when the user cancelled.
QString pickFolder(QWidget* owner, const QString& title, const QString& start, const UserFolders& folders);
