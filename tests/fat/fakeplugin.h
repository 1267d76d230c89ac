// A plug-in object for tests that need to steer what a plug-in does: it
// records the arguments of its restore calls and behaves as told, and it
// opens the base class's protected flags to the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lksprestore/filerescueplugininterface.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkexception.h"

class FakePlugin : public FileRescuePluginInterface {
public:
    enum class Restore {
        WritesWhole,  // writes fileSize bytes of kFill, answers 1
        WritesShort,  // writes one byte less, answers 1
        AnswersZero,  // writes fileSize bytes, answers 0
        Throws,       // writes nothing, throws code 1 (a failed card read)
    };
    static constexpr uint8_t kFill = 0xA5;

    struct Call {
        bool byClusters = false;
        const ClusterTable* fatTableInfo = nullptr;
        uint64_t lba = 0;
        uint64_t byteOffset = 0;
        uint64_t endLBA = 0;
        std::vector<uint32_t> clusters;
        std::string path;
        uint64_t fileSize = 0;
    };

    explicit FakePlugin(Restore restore = Restore::WritesWhole) : restore_(restore) {}

    int checkFileHeader(const uint8_t*, uint32_t) override { return 0; }
    int analyzeFileFormat(FileFormatInfoList&) override { return 0; }
    int analyzeFileFormatCluster(FileFormatClusterInfoList&) override { return 0; }
    void cancel() override { setCancelFlag(1); }

    int restoreFileFormat(uint64_t startLBA, uint64_t byteOffset, uint64_t endLBA, const char* outputPath,
                          uint64_t fileSize) override
    {
        calls.push_back({false, nullptr, startLBA, byteOffset, endLBA, {}, outputPath, fileSize});
        return act(outputPath, fileSize);
    }

    int restoreFileFormatCluster(const ClusterTable* fatTableInfo, uint64_t lba, uint64_t byteOffset,
                                 const std::vector<uint32_t>* clusters, const char* outputPath,
                                 uint64_t fileSize) override
    {
        calls.push_back({true, fatTableInfo, lba, byteOffset, 0, clusters ? *clusters : std::vector<uint32_t>{},
                         outputPath, fileSize});
        return act(outputPath, fileSize);
    }

    int cancelFlag() const { return getCancelFlag(); }
    int runningFileEnd() const { return getRunningFileEnd(); }
    const std::string& drive() const { return getDrive(); }
    std::shared_ptr<LkSectorStream> card() const { return getCard(); }

    std::vector<Call> calls;

private:
    int act(const char* outputPath, uint64_t fileSize)
    {
        if (restore_ == Restore::Throws) throw LkIOException(LkError::InvalidFunction, "fakeplugin", 1);
        const uint64_t length = restore_ == Restore::WritesShort ? fileSize - 1 : fileSize;
        HandleManager file(::open(outputPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const std::vector<uint8_t> bytes(length, kFill);
        if (file.get() < 0 || ::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return 0;
        return restore_ == Restore::AnswersZero ? 0 : 1;
    }

    Restore restore_;
};
