// Texts and pictures by id from the resource library, and the message boxes
// that show them. Both sit behind small interfaces so that tests replace them.
#pragma once

#include <QImage>
#include <QString>

#include <optional>

class QWidget;

// The string table (10100-10241) and the step pictures (5001-5007) of the
// resource library.
class ResourceText {
public:
    virtual ~ResourceText() = default;

    // The text of `id`; nothing when the library has no such string.
    virtual std::optional<QString> string(int id) const = 0;
    // The picture of `id`; a null image when the library has none.
    virtual QImage picture(int id) const = 0;

    // Loads string `id` into `out`; false (and `out` unchanged) when missing.
    bool LoadResString(int id, QString& out) const;
};

enum class MessageButtons { Ok, YesNo };
enum class MessageIcon { None, Stop, Exclamation, Question };

// Results of a message box. kNoBox: no box was shown (a string was missing),
// which callers treat as neither Yes nor No.
inline constexpr int kNoBox = 0;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Shows one message box and returns the button pressed (kIdOk, kIdYes,
// kIdNo). `owner` may be null: a box shown before any window exists.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual int show(QWidget* owner, const QString& caption, const QString& text, MessageButtons buttons,
                     MessageIcon icon) = 0;
};

// The caption of every box of the program once a window exists: string 10100.
inline constexpr int kStrTitle = 10100;
// The caption of boxes shown before the main dialog exists.
inline constexpr const char* kProgramCaption = "Larkspan";
