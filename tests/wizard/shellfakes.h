// Stand-ins for the shell's seams: the resource texts (the real library, with
// chosen strings taken away), message boxes, the machine and the controller.
#pragma once

#include "resourcelibrary.h"
#include "settingsstore.h"
#include "startupenvironment.h"
#include "lkspcontroller/sessioncontroller.h"

#include "idlecontroller.h"

#include "scratchdir.h"

#include <QSettings>

#include <functional>
#include <memory>
#include <set>
#include <vector>

// The real resource library, less the strings in `missing`.
class TestTexts : public ResourceText {
public:
    TestTexts() : library_(ResourceLibrary::open(LARKSPAN_RSRC_PATH)) {}
    bool loaded() const { return library_ != nullptr; }
    std::optional<QString> string(int id) const override
    {
        if (missing.count(id) != 0) {
            return std::nullopt;
        }
        return library_->string(id);
    }
    QImage picture(int id) const override { return library_->picture(id); }

    std::set<int> missing;

private:
    std::unique_ptr<ResourceLibrary> library_;
};

struct ShownBox {
    bool owned;
    QString caption;
    QString text;
    MessageButtons buttons;
    MessageIcon icon;
};

class RecordingBoxes : public MessageBoxes {
public:
    int show(QWidget* owner, const QString& caption, const QString& text, MessageButtons buttons,
             MessageIcon icon) override
    {
        shown.push_back({owner != nullptr, caption, text, buttons, icon});
        return answer;
    }
    std::vector<ShownBox> shown;
    int answer = kIdOk;
};

class FakeEnvironment : public StartupEnvironment {
public:
    bool isSupportedSystem() const override { return supported; }
    bool isAdministrator() const override { return administrator; }
    std::optional<uint64_t> freeBytes(const std::string& path) const override
    {
        askedPath = path;
        return free;
    }
    std::string tempPath() const override { return "/tmp/larkspan-test-temp"; }
    std::string documentsPath() const override { return documents; }
    std::optional<uid_t> invokingUser() const override { return user; }

    std::string documents = "/home/user/Documenten";
    std::optional<uid_t> user;
    bool supported = true;
    bool administrator = true;
    std::optional<uint64_t> free = kMinimumFreeBytes;
    mutable std::string askedPath;
};

// A controller that records the operator mode and answers the version list
// of the About box and the error log.
class FakeController : public IdleController {
public:
    void setOperatorMode(int mode) override { operatorMode = mode; }
    int getOperatorMode() const override { return operatorMode; }
    std::vector<ModuleVersion> moduleVersions() override
    {
        if (versionListFails) {
            throw LkIOException(LkError::NotEnoughMemory, "filerescuecontroller", 1212);
        }
        return modules;
    }

    int operatorMode = -1;
    bool versionListFails = false;
    std::vector<ModuleVersion> modules = {{"libLKSPCommon.so", "0.1.0"}, {"libLKSPController.so", "0.1.0"}};
};

// A settings store in a scratch folder of its own, and a second view on the
// same file to look at what was written.
class TestSettings {
public:
    TestSettings() : file_(QString::fromStdString(dir_.file("Larkspan.conf"))), store(open()) {}
    std::unique_ptr<QSettings> open() const { return std::make_unique<QSettings>(file_, QSettings::IniFormat); }
    // What the file holds now.
    QVariant stored(const QString& name) const { return open()->value(name); }
    QStringList keys() const { return open()->allKeys(); }
    void put(const QString& name, const QVariant& value) const
    {
        auto settings = open();
        settings->setValue(name, value);
    }
    void remove(const QString& name) const
    {
        auto settings = open();
        settings->remove(name);
    }

private:
    ScratchDir dir_;
    QString file_;

public:
    SettingsStore store;
};
