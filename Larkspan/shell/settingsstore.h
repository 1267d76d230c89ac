// The program's settings store: QSettings("Brevanta Corporation", "Larkspan"),
// with the reading and writing rules of the wizard's settings.
#pragma once

#include "wizardsettings.h"

#include <QSettings>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class StartupEnvironment;

inline constexpr const char* kSettingsOrganization = "Brevanta Corporation";
inline constexpr const char* kSettingsApplication = "Larkspan";
// Setting texts are kept to this many characters.
inline constexpr int kSettingTextMax = 259;

class SettingsStore {
public:
    SettingsStore();
    // A store over `settings` (tests give one in a folder of their own).
    explicit SettingsStore(std::unique_ptr<QSettings> settings);

    // A whole number; nothing when absent or not a number.
    std::optional<uint32_t> readDword(const QString& name) const;
    void writeDword(const QString& name, uint32_t value);
    // A text of at most 259 characters; nothing when absent.
    std::optional<QString> readString(const QString& name) const;
    void writeString(const QString& name, const QString& text);

    // A value that is on only when it is exactly 1. When it cannot be read,
    // `defaultValue` is taken, and written when `writeDefault`.
    int readSwitch(const QString& name, int defaultValue, bool writeDefault);

    // "Attention Dialog": any value but 0 skips the attention dialog.
    bool attentionDialogSuppressed() const;
    void suppressAttentionDialog();

private:
    std::unique_ptr<QSettings> settings_;
};

// Reads every setting of the wizard in its order, writing the defaults of the
// absent ones. `onOperatorMode` receives the operator mode as soon as it is
// read, before any other setting. The destination (save path and folder
// name) of a program started through sudo or pkexec is the invoking user's
// own, kept apart from every other user's.
WizardSettings LoadSettings(SettingsStore& store, const StartupEnvironment& environment,
                            const std::function<void(int)>& onOperatorMode);

// What the user can change on the result page and in the View menu.
struct ChangedSettings {
    QString savePath;
    QString saveFolder;
    bool previewUndocked = false;
    bool listView = false;
    bool dispFolder = false;
};
void SaveSettings(SettingsStore& store, const StartupEnvironment& environment, const ChangedSettings& changed);

// `text` cut to the setting length, never inside a character.
QString cutSettingText(const QString& text);
