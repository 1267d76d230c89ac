// Stand-ins for the preview tests: a media viewer driven by the test, the
// rescue controller restoring found files from memory, the string table, the
// message boxes and the error log.
#pragma once

#include <QString>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errorpart.h"
#include "handlerfence.h"
#include "lkspcommon/lkexception.h"
#include "mediaviewer.h"
#include "resourcetext.h"
#include "idlecontroller.h"

// Plays nothing; tells what it was asked and reports the end when told to.
class FakeMediaViewer : public MediaViewer {
public:
    struct Script {
        bool available = true;
        bool opens = true;  // OpenVideo / OpenAudio succeed
        double duration = 0.0;
        double position = 0.0;
        uint32_t seekFailure = 0;  // not 0: SetPosition throws this code
        QImage frame;              // the picture shown, null: none
    };
    // The test keeps a pointer to the script and the log; the pane owns the viewer.
    struct Log {
        std::vector<std::string> calls;
        std::vector<double> seeks;
    };

    FakeMediaViewer(Script& script, Log& log) : script_(script), log_(log) {}

    bool available() const override { return script_.available; }
    bool CreateGraph() override { return record("CreateGraph", true); }
    void ReleaseGraph() override { record("ReleaseGraph", true); }
    bool Stop() override { return record("Stop", true); }
    bool OpenVideo(QWidget*, const QString&) override { return record("OpenVideo", script_.opens); }
    bool OpenAudio(const QString&) override { return record("OpenAudio", script_.opens); }
    double GetCurrentPosition() override { return script_.position; }
    double GetDuration() override { return script_.duration; }
    bool SetPosition(double seconds) override
    {
        if (script_.seekFailure != 0) throw LkIOException(script_.seekFailure, "fakeviewer", 3);
        log_.seeks.push_back(seconds);
        script_.position = seconds;
        return true;
    }
    void PlaceVideo(const QRect&) override {}
    void HideVideo() override { log_.calls.emplace_back("HideVideo"); }
    bool HasShownFrame() const override { return !script_.frame.isNull(); }
    QImage LastFrame() override { return script_.frame; }

    void finish() { notifyEndOfStream(); }

private:
    bool record(const char* call, bool result)
    {
        log_.calls.emplace_back(call);
        return result;
    }

    Script& script_;
    Log& log_;
};

// Restores found file `index` by writing its bytes to the path, or throws the
// error set for it (after writing part of the file, as a failing copy does).
class FakeRestoreController : public IdleController {
public:
    struct Restore {
        unsigned index;
        std::string path;
        int background;
    };

    std::string archiveFolder;
    std::map<unsigned, std::string> content;
    std::map<unsigned, uint32_t> failures;
    std::vector<Restore> restores;
    std::vector<uint32_t> progress{100};  // reported by getRestoreFileProgress, last one repeated
    size_t progressPolls = 0;
    uint32_t progressFailure = 0;  // not 0: getRestoreFileProgress throws this code

    void restoreFile(unsigned index, std::string& path, int background) override
    {
        if (path.empty()) path = getRestoreFileName(index);
        restores.push_back({index, path, background});
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string& bytes = content[index];
        if (failures.count(index) != 0) {
            out << bytes.substr(0, bytes.size() / 2);
            throw LkIOException(failures[index], "faketest", 1);
        }
        out << bytes;
    }
    std::string getRestoreFileName(unsigned index) override
    {
        return archiveFolder + "/LKSPWORK" + std::to_string(index) + ".BIN";
    }
    uint32_t getRestoreFileProgress() override
    {
        if (progressFailure != 0) throw LkIOException(progressFailure, "faketest", 2);
        const uint32_t value = progress[std::min(progressPolls, progress.size() - 1)];
        ++progressPolls;
        return value;
    }
    std::string getArchiveFolder() const override { return archiveFolder; }
};

class FakeTexts : public ResourceText {
public:
    std::map<int, QString> strings{
        {10100, "Larkspan"},
        {10225, "Kan geen voorbeeld weergeven vanwege onvoldoende ruimte op de harde schijf."},
        {10230, "Sans"},
        {10231, "9"}};
    std::optional<QString> string(int id) const override
    {
        const auto it = strings.find(id);
        if (it == strings.end()) return std::nullopt;
        return it->second;
    }
    QImage picture(int) const override { return {}; }
};

class FakeBoxes : public MessageBoxes {
public:
    struct Shown {
        QString caption, text;
        MessageIcon icon;
    };
    std::vector<Shown> shown;
    int show(QWidget*, const QString& caption, const QString& text, MessageButtons, MessageIcon icon) override
    {
        shown.push_back({caption, text, icon});
        return kIdOk;
    }
};

// The error log as the part and code of each report; an unknown error is
// part 1001 with code 0, as the real log writes it.
class RecordingErrorLog : public ErrorLogWriter {
public:
    std::vector<std::pair<int, uint32_t>> entries;
    void WriteErrorLog(int part, const LkIOException& error) override
    {
        entries.emplace_back(part, error.getErrorCode());
    }
    void WriteUnknownErrorLog() override { entries.emplace_back(PART_RESCUE_UNKNOWN, 0u); }
};
