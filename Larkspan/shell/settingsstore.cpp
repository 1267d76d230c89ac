#include "settingsstore.h"

#include "startupenvironment.h"

namespace {
const QString kOperatorMode = QStringLiteral("Operator Mode");
const QString kMenuDisplayMode = QStringLiteral("Menu Display Mode");
const QString kMenuPrevMode = QStringLiteral("Menu Prev Mode");
const QString kMenuListMode = QStringLiteral("Menu List Mode");
const QString kDispFolder = QStringLiteral("Disp Folder");
const QString kSavePath = QStringLiteral("Save Path");
const QString kSaveFolder = QStringLiteral("Save Folder");
const QString kTmpPath = QStringLiteral("Tmp Path");
const QString kHddMode = QStringLiteral("HDD Mode");
const QString kTimeMode = QStringLiteral("Time Mode");
const QString kAttentionDialog = QStringLiteral("Attention Dialog");

// The name under which `name`, a part of the destination, is kept. A
// destination belongs to the user who chose it: run through sudo or pkexec,
// the program keeps one per invoking user in the one store it has (root's),
// so that the next user is not offered the last one's folder.
QString destinationKey(const StartupEnvironment& environment, const QString& name)
{
    const std::optional<uid_t> user = environment.invokingUser();
    return user ? QStringLiteral("Users/%1/%2").arg(*user).arg(name) : name;
}

// A text setting: a non-empty stored text, else `fallback`, which is written.
QString readTextOrDefault(SettingsStore& store, const QString& name, const QString& fallback)
{
    std::optional<QString> stored = store.readString(name);
    if (stored && !stored->isEmpty()) {
        return *stored;
    }
    store.writeString(name, fallback);
    return cutSettingText(fallback);
}
}  // namespace

QString cutSettingText(const QString& text)
{
    // Counted in characters; a character outside the basic plane is two units.
    int units = 0;
    int characters = 0;
    while (units < text.size() && characters < kSettingTextMax) {
        units += text[units].isHighSurrogate() && units + 1 < text.size() ? 2 : 1;
        ++characters;
    }
    return text.left(units);
}

SettingsStore::SettingsStore()
    : settings_(std::make_unique<QSettings>(QString::fromLatin1(kSettingsOrganization),
                                            QString::fromLatin1(kSettingsApplication)))
{
}

SettingsStore::SettingsStore(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

std::optional<uint32_t> SettingsStore::readDword(const QString& name) const
{
    // Every read sees what is stored now, also what another copy wrote.
    settings_->sync();
    const QVariant value = settings_->value(name);
    if (!value.isValid()) {
        return std::nullopt;
    }
    bool ok = false;
    const uint32_t number = value.toUInt(&ok);
    return ok ? std::optional<uint32_t>(number) : std::nullopt;
}

void SettingsStore::writeDword(const QString& name, uint32_t value)
{
    settings_->setValue(name, value);
    settings_->sync();
}

std::optional<QString> SettingsStore::readString(const QString& name) const
{
    settings_->sync();
    const QVariant value = settings_->value(name);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return cutSettingText(value.toString());
}

void SettingsStore::writeString(const QString& name, const QString& text)
{
    settings_->setValue(name, cutSettingText(text));
    settings_->sync();
}

int SettingsStore::readSwitch(const QString& name, int defaultValue, bool writeDefault)
{
    std::optional<uint32_t> value = readDword(name);
    if (value) {
        return *value == 1 ? 1 : 0;
    }
    if (writeDefault) {
        writeDword(name, static_cast<uint32_t>(defaultValue));
    }
    return defaultValue;
}

bool SettingsStore::attentionDialogSuppressed() const
{
    std::optional<uint32_t> value = readDword(kAttentionDialog);
    return value && *value != 0;
}

void SettingsStore::suppressAttentionDialog() { writeDword(kAttentionDialog, 1); }

WizardSettings LoadSettings(SettingsStore& store, const StartupEnvironment& environment,
                            const std::function<void(int)>& onOperatorMode)
{
    WizardSettings settings;
    const QString documents = QString::fromStdString(environment.documentsPath());
    const QString defaultFolder = QStringLiteral("LKSP");

    settings.operatorMode = store.readSwitch(kOperatorMode, 0, true);
    onOperatorMode(settings.operatorMode);
    settings.menuDisplayMode = store.readSwitch(kMenuDisplayMode, 1, true);
    settings.menuPrevMode = store.readSwitch(kMenuPrevMode, 0, true);
    settings.menuListMode = store.readSwitch(kMenuListMode, 0, true);
    settings.dispFolder = store.readSwitch(kDispFolder, 1, true);
    settings.savePath = readTextOrDefault(store, destinationKey(environment, kSavePath), documents);
    settings.saveFolder = readTextOrDefault(store, destinationKey(environment, kSaveFolder), defaultFolder);
    settings.tmpPath = readTextOrDefault(store, kTmpPath, QString::fromStdString(environment.tempPath()));
    settings.hddMode = store.readSwitch(kHddMode, 0, false);
    settings.timeMode = store.readSwitch(kTimeMode, 0, false);
    // Without thumbnails the preview floats and the list is a report; the
    // stored choices stay as they are.
    if (settings.menuDisplayMode == 0) {
        settings.menuPrevMode = 1;
        settings.menuListMode = 1;
    }
    return settings;
}

void SaveSettings(SettingsStore& store, const StartupEnvironment& environment, const ChangedSettings& changed)
{
    store.writeString(destinationKey(environment, kSavePath), changed.savePath);
    store.writeString(destinationKey(environment, kSaveFolder), changed.saveFolder);
    store.writeDword(kMenuPrevMode, changed.previewUndocked ? 1 : 0);
    store.writeDword(kMenuListMode, changed.listView ? 1 : 0);
    store.writeDword(kDispFolder, changed.dispFolder ? 1 : 0);
}
