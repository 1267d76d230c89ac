// The FAT rescue facade and its two worker procedures, driven with stand-in
// analysers over in-memory cards: which analyser the boot records choose,
// the codes that mean "nothing usable", errors stored and returned by the
// workers (also before any analyser exists), and cancel and polling from a
// second thread while a worker replaces the analyser. Then the real
// analysers through both workers, on a FAT card made with mkfs.fat and
// mtools and on a committed exFAT card.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lksprestore/archivefile.h"
#include "lkspcommon/boundedcopy.h"
#include "errorcodeof.h"
#include "exfatfixture.h"
#include "lkspfatrescue/fatrescue.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/lkspworker.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"
#include "testcard.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kUntouched = 0xBEEF;

// The calls an analyser of a facade without a folder gets when it only
// analyses: the folder and the archive limit come first, as the analysis may
// keep card data for the archive copy.
const std::vector<std::string> kAnalysedOnly = {"folder ", "limit 536870912 count 1", "analyse"};

// What a stand-in analyser does when it is run.
struct Script {
    E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;  // the analysis result unless cancelled
    std::function<void()> analysis;            // runs inside execute(0); may throw
    std::function<void()> archive;             // runs inside execute(1); may throw
    int workUntilCancelledInMode = -1;         // that execute grows the list and the progress until cancelled
    ClusterGeometry geometry;                  // published by the analysis when known
};

class StandInAnalyzer : public FATRescueInterface {
public:
    explicit StandInAnalyzer(Script script) : script_(std::move(script)) {}

    void setArchiveFileInfo(uint32_t limit, uint32_t count) override
    {
        record("limit " + std::to_string(limit) + " count " + std::to_string(count));
    }
    LKSPCriticalSection* getCriticalSection() override { return &criticalSection_; }
    E_RESCUE_LEVEL execute(int mode) override
    {
        record(mode == 1 ? "archive" : "analyse");
        cancelSeenAtStart_ = cancel_.load();
        if (mode == script_.workUntilCancelledInMode) workUntilCancelled();
        if (mode == 1) {
            if (script_.archive) script_.archive();
            return getRescueLevel();
        }
        if (script_.analysis) script_.analysis();
        if (script_.geometry.known()) publishClusterGeometry(script_.geometry);
        setRescueLevel(cancel_ ? RESCUE_LEVEL_NONE : script_.level);
        return getRescueLevel();
    }
    uint64_t convertClusterToLBA(uint32_t cluster) override { return 1000 + uint64_t{cluster}; }
    ArchiveFileInfoListPtr getArchiveFileVector() override { return list_; }
    void setTempFolder(const char* folder) override { record(std::string("folder ") + folder); }
    uint32_t getClusterBufferSize() override { return 4096; }
    uint32_t getSectorPerCluster() override { return 8; }
    std::shared_ptr<FATTableInfo> getSkipFATTableInfo() override { return skipTable_; }
    uint32_t getRescueProgress() override { return progress_; }
    void setCancel(int cancel) override { cancel_ = cancel; }
    int getCancel() override { return cancel_; }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(callsMutex_);
        return calls_;
    }
    int cancelSeenAtStart() const { return cancelSeenAtStart_; }

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(callsMutex_);
        calls_.push_back(call);
    }
    // Appends records under the analyser's lock and counts progress, as a
    // real analysis does while the controller polls.
    void workUntilCancelled()
    {
        while (!cancel_) {
            {
                CriticalSectionLock lock(criticalSection_);
                list_->push_back(std::make_shared<ARCHIVE_FILE_INFO>(FindNames{".DAT"}, 0, FOUND_FAT_LOST_CHAIN,
                                                                     ClusterPlace{}, std::make_shared<ClusterList>()));
                list_->back()->settle();
            }
            progress_ = std::min<uint32_t>(progress_ + 1, 99);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const Script script_;
    LKSPCriticalSection criticalSection_;
    const ArchiveFileInfoListPtr list_ = std::make_shared<ArchiveFileInfoList>();
    const std::shared_ptr<FATTableInfo> skipTable_ = std::make_shared<FATTableInfo>(nullptr, 0, 8, kSector);
    std::atomic<int> cancel_{0};
    std::atomic<int> cancelSeenAtStart_{-1};
    std::atomic<uint32_t> progress_{0};
    mutable std::mutex callsMutex_;
    std::vector<std::string> calls_;
};

// The factory handed to the facade: makes stand-ins by the script of each
// kind and remembers what it made (and the card each was to read), without
// keeping the analysers alive.
struct StandIns {
    std::map<FileSystemKind, Script> scripts;
    std::function<void()> whileMaking;  // runs as each analyser is made
    std::vector<FileSystemKind> kinds;
    std::vector<const LkSectorStream*> cards;
    std::vector<std::weak_ptr<StandInAnalyzer>> made;

    AnalyzerFactory factory()
    {
        return [this](const std::shared_ptr<LkSectorStream>& card, FileSystemKind kind,
                      const BootRecords& records) -> std::shared_ptr<FATRescueInterface> {
            EXPECT_TRUE(records.mbr);
            if (whileMaking) whileMaking();
            auto analyzer = std::make_shared<StandInAnalyzer>(scripts[kind]);
            kinds.push_back(kind);
            cards.push_back(card.get());
            made.push_back(analyzer);
            return analyzer;
        };
    }
    std::shared_ptr<StandInAnalyzer> last() const { return made.empty() ? nullptr : made.back().lock(); }
};

std::string toolOutput(const std::vector<std::string>& argv)
{
    std::string errors;
    const CommandResult result = runCommand(argv, &errors);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + errors);
    return result.output;
}

LkIOException ioError(uint32_t code) { return LkIOException(code, "standin", 9); }

LKSP_ERR_DETAIL storedError(const FATRescue& fatRescue)
{
    LKSP_ERR_DETAIL detail;
    detail.errorCode = kUntouched;
    fatRescue.getErrDetail(detail);
    return detail;
}

uint32_t analysisWorker(const std::shared_ptr<FATRescue>& fatRescue)
{
    return FATRescueThread::analyzeRescueLevel(FATRescueThreadParam{fatRescue});
}

uint32_t archiveWorker(const std::shared_ptr<FATRescue>& fatRescue)
{
    return FATRescueThread::run(FATRescueThreadParam{fatRescue});
}

class FATRescueFacade : public ::testing::Test {
protected:
    std::shared_ptr<FaultSectorDevice> open(std::vector<uint8_t> image, uint32_t sectorSize = kSector)
    {
        auto device = std::make_shared<FaultSectorDevice>(std::move(image), sectorSize);
        card->OpenDevice(device, "memory:facade");
        return device;
    }
    std::shared_ptr<FaultSectorDevice> openBlankCard() { return open(std::vector<uint8_t>(4096 * kSector)); }
    std::shared_ptr<FaultSectorDevice> openFatCard()
    {
        if (fatCard_.empty()) {
            const std::string image = scratch.file("fat16.img");
            toolOutput({"mkfs.fat", "-C", "-F", "16", "-s", "1", image, "4096"});
            fatCard_ = FaultSectorDevice::loadImage(image);
        }
        return open(fatCard_);
    }
    std::shared_ptr<FaultSectorDevice> openExfatCard()
    {
        const std::string image = scratch.file("exfat.img");
        std::filesystem::remove(image);
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 4 << 20);
        toolOutput({"mkfs.exfat", image});
        return open(FaultSectorDevice::loadImage(image));
    }
    // A valid master boot record of type 5 and no boot sector: code 50.
    std::shared_ptr<FaultSectorDevice> openUnsupportedPartitionCard()
    {
        std::vector<uint8_t> image(20000 * kSector);
        image[PartitionEntry::kType] = PartitionType::Extended;
        image[PartitionEntry::kStartLBA] = 0x40;
        image[510] = 0x55;
        image[511] = 0xAA;
        return open(std::move(image));
    }

    std::shared_ptr<FATRescue> facade(StandIns& standIns, const char* folder = nullptr)
    {
        return std::make_shared<FATRescue>(card, "memory:facade", folder, standIns.factory());
    }

    const std::shared_ptr<LkSectorStream> card = std::make_shared<LkSectorStream>();
    ScratchDir scratch;

private:
    std::vector<uint8_t> fatCard_;
};
}  // namespace

// Before any analysis every question is answered with 0 or nothing and the
// archive worker does nothing; an error stored then is kept, not dropped.
TEST_F(FATRescueFacade, WithoutAnalyserEveryAnswerIsEmpty)
{
    StandIns standIns;
    const auto fatRescue = facade(standIns);
    EXPECT_EQ(fatRescue->getDrive(), "memory:facade");
    EXPECT_EQ(fatRescue->getArchiveFileVector(), nullptr);
    EXPECT_EQ(fatRescue->getCriticalSection(), nullptr);
    EXPECT_EQ(fatRescue->getSkipFATTableInfo(), nullptr);
    EXPECT_EQ(fatRescue->getClusterBufferSize(), 0u);
    EXPECT_EQ(fatRescue->convertClusterToLBA(5), 0u);
    EXPECT_EQ(fatRescue->getSectorPerCluster(), 0u);
    EXPECT_FALSE(fatRescue->clusterGeometry().known());
    EXPECT_EQ(fatRescue->getAvailableLastSector(), 0u);
    EXPECT_EQ(fatRescue->getRescueLevel(), 0u);
    EXPECT_EQ(fatRescue->getRescueProgress(), 0u);
    EXPECT_EQ(fatRescue->getCancel(), 0);
    EXPECT_EQ(storedError(*fatRescue).errorCode, kUntouched);
    EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
    EXPECT_TRUE(standIns.kinds.empty());

    EXPECT_EQ(analysisWorker(nullptr), LkWorker::kExitNormal);
    EXPECT_EQ(archiveWorker(nullptr), LkWorker::kExitNormal);

    fatRescue->setErrDetail(ioError(LkError::NotReady));
    EXPECT_EQ(storedError(*fatRescue).errorCode, LkError::NotReady);
    fatRescue->cleanup();
    EXPECT_EQ(storedError(*fatRescue).errorCode, kUntouched);

    fatRescue->setDriveLetter("/dev/sdz");
    EXPECT_EQ(fatRescue->getDrive(), "/dev/sdz");

    const FATRescue plain(card);
    EXPECT_EQ(plain.getDrive(), "");
    EXPECT_EQ(plain.getRescueLevel(), 0u);
}

// The archive worker hands folder, limit and count to the analyser, then
// writes; the getters answer for the analyser.
TEST_F(FATRescueFacade, RunHandsTheSettingsToTheAnalyserInOrder)
{
    openFatCard();
    StandIns standIns;
    standIns.scripts[FileSystemKind::Fat].level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
    const auto fatRescue = facade(standIns, "/work/folder/");
    ASSERT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
    const auto analyzer = standIns.last();
    ASSERT_TRUE(analyzer);

    EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
    fatRescue->setArchiveFileInfo(1000, 1);
    EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
    const std::vector<std::string> expected = {
        "folder /work/folder/", "limit 536870912 count 1", "analyse",
        "folder /work/folder/", "limit 536870912 count 1", "archive",
        "folder /work/folder/", "limit 1000 count 1",      "archive",
    };
    EXPECT_EQ(analyzer->calls(), expected);

    EXPECT_EQ(fatRescue->getRescueLevel(), RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    EXPECT_EQ(fatRescue->getArchiveFileVector(), analyzer->getArchiveFileVector());
    EXPECT_EQ(fatRescue->getSkipFATTableInfo(), analyzer->getSkipFATTableInfo());
    EXPECT_EQ(fatRescue->getCriticalSection().get(), analyzer->getCriticalSection());
    EXPECT_EQ(fatRescue->getClusterBufferSize(), 4096u);
    EXPECT_EQ(fatRescue->getSectorPerCluster(), 8u);
    EXPECT_EQ(fatRescue->convertClusterToLBA(5), 1005u);
}

// A folder that would have to be cut is refused.
TEST_F(FATRescueFacade, OverlongArchiveFolderIsRefused)
{
    StandIns standIns;
    const std::string longest(FATRescue::kMaxFolderLength, 'a');
    const std::string tooLong = longest + "/";
    EXPECT_EQ(codeOf([&] { FATRescue(card, "d", longest.c_str(), standIns.factory()); }), 0u);
    EXPECT_EQ(codeOf([&] { FATRescue(card, "d", tooLong.c_str(), standIns.factory()); }), LkError::FilenameTooLong);
}

// FAT and exFAT boot sectors pick their analyser; a card without either is
// tried with the FAT analyser first and with the exFAT analyser when that
// finds nothing, whose level then stands.
TEST_F(FATRescueFacade, BootRecordsChooseTheAnalyser)
{
    using Kinds = std::vector<FileSystemKind>;
    struct Case {
        const char* name;
        std::function<void()> openCard;
        E_RESCUE_LEVEL fatLevel;
        Kinds kinds;
        E_RESCUE_LEVEL level;
    };
    const Case cases[] = {
        {"FAT boot sector",
         [&] { openFatCard(); },
         RESCUE_LEVEL_FAT_TABLE_ENTRIES,
         {FileSystemKind::Fat},
         RESCUE_LEVEL_FAT_TABLE_ENTRIES},
        {"exFAT boot sector",
         [&] { openExfatCard(); },
         RESCUE_LEVEL_FAT_TABLE_ENTRIES,
         {FileSystemKind::ExFat},
         RESCUE_LEVEL_EXFAT_BITMAP},
        {"blank, FAT finds something",
         [&] { openBlankCard(); },
         RESCUE_LEVEL_FAT_BOOT_ENTRIES,
         {FileSystemKind::Fat},
         RESCUE_LEVEL_FAT_BOOT_ENTRIES},
        {"blank, FAT finds nothing",
         [&] { openBlankCard(); },
         RESCUE_LEVEL_NONE,
         {FileSystemKind::Fat, FileSystemKind::ExFat},
         RESCUE_LEVEL_EXFAT_BITMAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.openCard();
        StandIns standIns;
        standIns.scripts[FileSystemKind::Fat].level = c.fatLevel;
        standIns.scripts[FileSystemKind::ExFat].level = RESCUE_LEVEL_EXFAT_BITMAP;
        const auto fatRescue = facade(standIns);
        EXPECT_EQ(fatRescue->analyzeRescueLevel(), c.level);
        EXPECT_EQ(standIns.kinds, c.kinds);
        // Every analyser reads the card the facade was given.
        EXPECT_EQ(standIns.cards, std::vector<const LkSectorStream*>(c.kinds.size(), card.get()));
        EXPECT_EQ(fatRescue->getRescueLevel(), c.level);
        EXPECT_EQ(storedError(*fatRescue).errorCode, 0u);
        // Only the chosen analyser is still alive.
        EXPECT_EQ(std::count_if(standIns.made.begin(), standIns.made.end(), [](const auto& a) { return !a.expired(); }),
                  1);
    }
}

// The later steps place clusters where the analysis found the volume: the
// geometry the last analyser that found one published. An analyser that
// finds no volume leaves the one before it in force, the analyser's release
// keeps it, and a new analysis starts without one.
TEST_F(FATRescueFacade, ClusterGeometryIsTheLastOneAnAnalyserPublished)
{
    const ClusterGeometry fatVolume{600, 8};
    const ClusterGeometry exfatVolume{2048, 64};
    struct Case {
        const char* name;
        E_RESCUE_LEVEL fatLevel;
        ClusterGeometry fatGeometry;
        ClusterGeometry exfatGeometry;
        ClusterGeometry expected;
    };
    const Case cases[] = {
        {"FAT finds files", RESCUE_LEVEL_FAT_TABLE_ENTRIES, fatVolume, exfatVolume, fatVolume},
        {"FAT finds a volume without files, exFAT none", RESCUE_LEVEL_NONE, fatVolume, {}, fatVolume},
        {"both find a volume", RESCUE_LEVEL_NONE, fatVolume, exfatVolume, exfatVolume},
        {"only exFAT finds a volume", RESCUE_LEVEL_NONE, {}, exfatVolume, exfatVolume},
        {"neither finds a volume", RESCUE_LEVEL_NONE, {}, {}, {}},
    };
    const auto same = [](const ClusterGeometry& a, const ClusterGeometry& b) {
        return a.clusterHeapLBA == b.clusterHeapLBA && a.sectorsPerCluster == b.sectorsPerCluster;
    };
    openBlankCard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIns standIns;
        standIns.scripts[FileSystemKind::Fat] = Script{c.fatLevel, {}, {}, -1, c.fatGeometry};
        standIns.scripts[FileSystemKind::ExFat].geometry = c.exfatGeometry;
        const auto fatRescue = facade(standIns);
        fatRescue->analyzeRescueLevel();
        EXPECT_TRUE(same(fatRescue->clusterGeometry(), c.expected));
        fatRescue->cleanup();
        EXPECT_TRUE(same(fatRescue->clusterGeometry(), c.expected)) << "after the analyser's release";

        standIns.scripts.clear();
        fatRescue->analyzeRescueLevel();
        EXPECT_FALSE(fatRescue->clusterGeometry().known()) << "kept into the next analysis";
    }
}

// Unsupported partition type (50), wrong sector size (13) and a failed read
// (1) give level 0 with no stored error; an analyser made before stays, and
// the archive worker then does nothing.
TEST_F(FATRescueFacade, NothingUsableCodesGiveLevelZeroWithoutStoredError)
{
    struct Case {
        const char* name;
        std::function<void()> openCard;
        uint32_t analyserThrows;  // 0: the boot-record analysis ends it
    };
    const Case cases[] = {
        {"unsupported partition type", [&] { openUnsupportedPartitionCard(); }, 0},
        {"4 KiB sectors", [&] { open(std::vector<uint8_t>(1024 * 4096), 4096); }, 0},
        {"analyser: failed read", [&] { openFatCard(); }, LkError::InvalidFunction},
        {"analyser: sector size or FAT type", [&] { openFatCard(); }, LkError::InvalidData},
        {"analyser: unsupported type", [&] { openFatCard(); }, LkError::NotSupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.openCard();
        StandIns standIns;
        Script& fat = standIns.scripts[FileSystemKind::Fat];
        fat.level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
        if (c.analyserThrows) fat.analysis = [code = c.analyserThrows] { throw ioError(code); };
        const auto fatRescue = facade(standIns);
        EXPECT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_EQ(fatRescue->getRescueLevel(), 0u);
        EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
        if (!c.analyserThrows) {
            EXPECT_TRUE(standIns.kinds.empty());
            EXPECT_EQ(storedError(*fatRescue).errorCode, kUntouched);
            continue;
        }
        ASSERT_TRUE(standIns.last());
        EXPECT_EQ(standIns.last()->calls(), kAnalysedOnly);
        EXPECT_NE(fatRescue->getArchiveFileVector(), nullptr);
        EXPECT_EQ(storedError(*fatRescue).errorCode, 0u);
    }
}

// Whatever ends a worker is stored and becomes its exit value; nothing
// leaves the thread. A failed analysis leaves no level for the archive
// worker, even on a facade that was analysed successfully before.
TEST_F(FATRescueFacade, WorkerErrorsAreStoredAndReturned)
{
    struct Case {
        const char* name;
        std::function<void()> failure;
        uint32_t code;
        const char* file;
    };
    const Case cases[] = {
        {"LkIOException", [] { throw ioError(LkError::AccessDenied); }, LkError::AccessDenied, "standin"},
        {"medium removed", [] { throw ioError(LkError::NotReady); }, LkError::NotReady, "standin"},
        {"allocation failure", [] { throw std::bad_alloc(); }, LkError::NotEnoughMemory, "fatrescue"},
        {"other exception", [] { throw std::runtime_error("x"); }, LkError::UnexpectedException, "fatrescue"},
        {"non-exception type", [] { throw 7; }, LkError::UnexpectedException, "fatrescue"},
    };
    openFatCard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("analysis worker");
            StandIns standIns;
            Script& fat = standIns.scripts[FileSystemKind::Fat];
            fat.level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
            const auto fatRescue = facade(standIns);
            ASSERT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
            fat.analysis = c.failure;
            EXPECT_EQ(analysisWorker(fatRescue), c.code);
            const LKSP_ERR_DETAIL detail = storedError(*fatRescue);
            EXPECT_EQ(detail.errorCode, c.code);
            EXPECT_STREQ(detail.errorFileName, c.file);
            EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
            EXPECT_EQ(standIns.last()->calls(), kAnalysedOnly);
        }
        {
            SCOPED_TRACE("archive worker");
            StandIns standIns;
            Script& fat = standIns.scripts[FileSystemKind::Fat];
            fat.level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
            fat.archive = c.failure;
            const auto fatRescue = facade(standIns);
            ASSERT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
            EXPECT_EQ(archiveWorker(fatRescue), c.code);
            const LKSP_ERR_DETAIL detail = storedError(*fatRescue);
            EXPECT_EQ(detail.errorCode, c.code);
            EXPECT_STREQ(detail.errorFileName, c.file);
        }
    }
}

// The archive worker knows no "nothing usable" codes: a failed read while
// archiving is an error like any other.
TEST_F(FATRescueFacade, ArchiveWorkerStoresAFailedRead)
{
    openFatCard();
    StandIns standIns;
    Script& fat = standIns.scripts[FileSystemKind::Fat];
    fat.level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
    fat.archive = [] { throw ioError(LkError::InvalidFunction); };
    const auto fatRescue = facade(standIns);
    ASSERT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
    EXPECT_EQ(archiveWorker(fatRescue), LkError::InvalidFunction);
    EXPECT_EQ(storedError(*fatRescue).errorCode, LkError::InvalidFunction);
}

// A card that is gone while the boot records are read ends the analysis with
// its code, stored where the controller's poll finds it; no analyser is made
// as if the card were blank. The next analysis starts clean.
TEST_F(FATRescueFacade, RemovedCardBeforeAnyAnalyserIsStored)
{
    struct Case {
        const char* name;
        std::function<void(FaultSectorDevice&)> fault;
        uint32_t code;
    };
    const Case cases[] = {
        {"sector 0 not ready", [](FaultSectorDevice& d) { d.failSector(0, LkError::NotReady); }, LkError::NotReady},
        {"sector 0 not found", [](FaultSectorDevice& d) { d.failSector(0, LkError::FileNotFound); },
         LkError::FileNotFound},
        {"removed at once", [](FaultSectorDevice& d) { d.removeAfterReads(0); }, LkError::NotReady},
        {"removed during the search", [](FaultSectorDevice& d) { d.removeAfterReads(1); }, LkError::NotReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault(*openBlankCard());
        StandIns standIns;
        standIns.scripts[FileSystemKind::Fat].level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
        const auto fatRescue = facade(standIns);
        EXPECT_EQ(analysisWorker(fatRescue), c.code);
        EXPECT_TRUE(standIns.kinds.empty());
        EXPECT_EQ(fatRescue->getRescueLevel(), 0u);
        const LKSP_ERR_DETAIL detail = storedError(*fatRescue);
        EXPECT_EQ(detail.errorCode, c.code);
        EXPECT_STREQ(detail.errorFileName, "faultsectordevice");
        EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);

        openBlankCard();
        EXPECT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_EQ(storedError(*fatRescue).errorCode, 0u);
        EXPECT_EQ(fatRescue->getRescueLevel(), RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    }
}

// A cancel that comes while the analyser is being made, or before the first
// analysis has started, is not lost. One left from an earlier analysis is
// cleared when the next starts, and by cleanup.
TEST_F(FATRescueFacade, CancelBeforeTheAnalyserExistsReachesIt)
{
    openFatCard();
    {
        SCOPED_TRACE("while the analyser is made");
        StandIns standIns;
        standIns.scripts[FileSystemKind::Fat].level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
        const auto fatRescue = facade(standIns);
        standIns.whileMaking = [&] { fatRescue->cancel(); };
        EXPECT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        ASSERT_TRUE(standIns.last());
        EXPECT_EQ(standIns.last()->cancelSeenAtStart(), 1);
        EXPECT_EQ(fatRescue->getRescueLevel(), 0u);
        EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_EQ(standIns.last()->calls(), kAnalysedOnly);
    }
    {
        SCOPED_TRACE("before the first analysis");
        StandIns standIns;
        standIns.scripts[FileSystemKind::Fat].level = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
        const auto fatRescue = facade(standIns);
        fatRescue->cancel();
        EXPECT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_TRUE(standIns.kinds.empty());
        EXPECT_EQ(fatRescue->getArchiveFileVector(), nullptr);
        EXPECT_EQ(fatRescue->getCancel(), 1);

        SCOPED_TRACE("left from the earlier analysis");
        EXPECT_EQ(fatRescue->analyzeRescueLevel(), RESCUE_LEVEL_FAT_TABLE_ENTRIES);
        EXPECT_EQ(fatRescue->getCancel(), 0);
        fatRescue->cancel();
        EXPECT_EQ(standIns.last()->getCancel(), 1);
        fatRescue->cleanup();
        EXPECT_EQ(fatRescue->getCancel(), 0);
        EXPECT_EQ(fatRescue->getArchiveFileVector(), nullptr);
    }
}

// The controller's thread polls and cancels while the analysis worker runs
// the FAT analyser and then replaces it with the exFAT analyser. A lock it
// took keeps its analyser alive after the replacement.
TEST_F(FATRescueFacade, ConcurrentPollingAndCancelWhileTheAnalyserIsReplaced)
{
    openBlankCard();
    StandIns standIns;
    standIns.scripts[FileSystemKind::Fat] = Script{RESCUE_LEVEL_FAT_TABLE_ENTRIES, {}, {}, 0, {}};
    standIns.scripts[FileSystemKind::ExFat].level = RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP;
    auto fatRescue = facade(standIns);

    LkWorker worker;
    ASSERT_EQ(worker.start([fatRescue] { return analysisWorker(fatRescue); }), 0u);

    std::shared_ptr<LKSPCriticalSection> firstLock;
    ArchiveFileInfoListPtr firstList;
    size_t settled = 0;  // the most settled records one poll saw
    auto poll = [&] {
        EXPECT_LE(fatRescue->getRescueProgress(), 100u);
        fatRescue->getRescueLevel();
        fatRescue->getSkipFATTableInfo();
        fatRescue->getCancel();
        const std::shared_ptr<LKSPCriticalSection> lock = fatRescue->getCriticalSection();
        const ArchiveFileInfoListPtr list = fatRescue->getArchiveFileVector();
        if (!lock || !list) return;
        CriticalSectionLock held(*lock);
        settled = std::max<size_t>(
            settled, std::count_if(list->begin(), list->end(), [](const auto& r) { return r->isSettled(); }));
        if (!firstLock) {
            firstLock = lock;
            firstList = list;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (fatRescue->getRescueProgress() < 20 && std::chrono::steady_clock::now() < deadline) poll();
    ASSERT_GE(fatRescue->getRescueProgress(), 20u);
    fatRescue->cancel();
    while (worker.isRunning() && std::chrono::steady_clock::now() < deadline) poll();
    ASSERT_TRUE(worker.wait(kWaitMs));

    EXPECT_EQ(worker.exitValue(), LkWorker::kExitNormal);
    EXPECT_GE(settled, 20u);
    EXPECT_EQ(standIns.kinds, (std::vector<FileSystemKind>{FileSystemKind::Fat, FileSystemKind::ExFat}));
    ASSERT_TRUE(standIns.last());
    EXPECT_EQ(standIns.last()->cancelSeenAtStart(), 1);
    EXPECT_EQ(fatRescue->getRescueLevel(), 0u);

    ASSERT_TRUE(firstLock);
    EXPECT_NE(fatRescue->getCriticalSection(), firstLock);
    EXPECT_FALSE(standIns.made.front().expired());
    {
        CriticalSectionLock held(*firstLock);
        EXPECT_GE(firstList->size(), 20u);
    }
    firstLock.reset();
    EXPECT_TRUE(standIns.made.front().expired());
}

// A cancel from the controller's thread stops a running archive worker,
// which has its own share of the facade after the controller let go.
TEST_F(FATRescueFacade, ConcurrentCancelStopsTheArchiveWorker)
{
    openFatCard();
    StandIns standIns;
    standIns.scripts[FileSystemKind::Fat] = Script{RESCUE_LEVEL_FAT_TABLE_ENTRIES, {}, {}, 1, {}};
    auto fatRescue = facade(standIns);
    ASSERT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);

    LkWorker worker;
    ASSERT_EQ(worker.start([param = FATRescueThreadParam{fatRescue}] { return FATRescueThread::run(param); }), 0u);
    const std::weak_ptr<FATRescue> watched = fatRescue;
    const std::shared_ptr<LKSPCriticalSection> lock = fatRescue->getCriticalSection();
    const ArchiveFileInfoListPtr list = fatRescue->getArchiveFileVector();
    fatRescue.reset();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    size_t seen = 0;
    while (seen < 20 && std::chrono::steady_clock::now() < deadline) {
        CriticalSectionLock held(*lock);
        seen = list->size();
    }
    ASSERT_GE(seen, 20u);
    ASSERT_FALSE(watched.expired());
    watched.lock()->cancel();
    ASSERT_TRUE(worker.wait(kWaitMs));
    EXPECT_EQ(worker.exitValue(), LkWorker::kExitNormal);
    EXPECT_TRUE(watched.expired());
}

namespace {
struct ExpectedFile {
    std::string path;
    uint32_t firstCluster = 0;
    std::string sha256;
};

std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The archived record of the find that starts at `firstCluster`, or null.
ArchiveFileInfoPtr archivedRecord(const ArchiveFileInfoList& records, uint32_t firstCluster)
{
    for (const ArchiveFileInfoPtr& record : records) {
        if (record->kind() == RESTORE_ARCHIVE_FILE && record->clusters() && !record->clusters()->empty() &&
            record->clusters()->front() == firstCluster)
            return record;
    }
    return nullptr;
}

std::shared_ptr<LkSectorStream> openCard(const std::string& image)
{
    auto card = std::make_shared<LkSectorStream>();
    card->OpenDrive(image);
    return card;
}

std::shared_ptr<LkSectorStream> openCard(std::shared_ptr<SectorDevice> device, const std::string& name)
{
    auto card = std::make_shared<LkSectorStream>();
    card->OpenDevice(std::move(device), name);
    return card;
}

class FATRescueRealCards : public ::testing::Test {
protected:
    // Runs both workers of a facade made as the controller makes it, over the
    // card in `image`; the analysis must publish the card's cluster geometry,
    // and every expected file must come out of the archive with its exact
    // bytes.
    void rescue(const std::string& image, E_RESCUE_LEVEL level, const ClusterGeometry& geometry,
                const std::vector<ExpectedFile>& files)
    {
        const std::string folder = work.path().string() + "/";
        const auto fatRescue = std::make_shared<FATRescue>(openCard(image), image, folder.c_str());
        ASSERT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_EQ(fatRescue->getRescueLevel(), level);
        EXPECT_EQ(fatRescue->clusterGeometry().clusterHeapLBA, geometry.clusterHeapLBA);
        EXPECT_EQ(fatRescue->clusterGeometry().sectorsPerCluster, geometry.sectorsPerCluster);
        ASSERT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_EQ(storedError(*fatRescue).errorCode, 0u);

        const std::vector<uint8_t> archive = fileBytes(folder + ArchiveFile::name(ArchiveFile::kFatPattern));
        const std::shared_ptr<LKSPCriticalSection> lock = fatRescue->getCriticalSection();
        const ArchiveFileInfoListPtr list = fatRescue->getArchiveFileVector();
        ASSERT_TRUE(lock && list);
        CriticalSectionLock held(*lock);
        for (const ExpectedFile& file : files) {
            SCOPED_TRACE(file.path);
            const ArchiveFileInfoPtr record = archivedRecord(*list, file.firstCluster);
            ASSERT_TRUE(record);
            const uint64_t offset = record->archivedCopy().value().offset;
            ASSERT_LE(offset + record->size(), archive.size());
            EXPECT_EQ(sha256Hex(archive.data() + offset, record->size()), file.sha256);
        }
    }

    ScratchDir work;
};
}  // namespace

TEST_F(FATRescueRealCards, FatCardIsAnalysedAndArchivedThroughTheFacade)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 32u << 20;
    spec.writeFile("README.TXT", 1000)
        .writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
        .deleteFile("DCIM/100TEST/IMG_0002.JPG");
    const CardManifest card = buildTestCard(spec, work.file("fat16.img"));
    std::vector<ExpectedFile> files;
    for (const CardFile& file : card.files)
        if (!file.deleted) files.push_back({file.path, file.clusters.front(), file.sha256});
    rescue(card.image, RESCUE_LEVEL_FAT_TABLE_ENTRIES, {card.geometry.firstDataSector, card.geometry.sectorsPerCluster},
           files);
}

TEST_F(FATRescueRealCards, ExfatCardIsAnalysedAndArchivedThroughTheFacade)
{
    const ExfatFixture card = loadExfatFixture("exfat-default", work);
    std::vector<ExpectedFile> files;
    for (const ExfatFixtureFile& file : card.files)
        if (!file.deleted && file.size > 0) files.push_back({file.path, file.firstCluster, file.sha256});
    ASSERT_FALSE(files.empty());
    rescue(card.image, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP,
           {card.geometry.heapLba, card.geometry.sectorsPerCluster}, files);
}

// The finds the archive writing hands on, in order.
class HandedFinds : public FindSink {
public:
    std::vector<ArchiveFileInfoPtr> finds;
    void settled(const ArchiveFileInfoPtr& find) override { finds.push_back(find); }
};

// A camcorder stream the FAT analysis finds is archived and handed on only
// when an AVCHD rescue follows, which can offer it whole; otherwise it is
// hidden before the archive writing, so it takes no room in the archive.
TEST_F(FATRescueRealCards, StreamFilesAreArchivedOnlyWhenListed)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 32u << 20;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 20000)
        .writeFile("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", 61440)
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 9000);
    const CardManifest card = buildTestCard(spec, work.file("fat16.img"));
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "stream files listed" : "stream files not listed");
        const std::string folder = (work.path() / (listed ? "listed" : "hidden")).string() + "/";
        std::filesystem::create_directories(folder);
        const auto fatRescue = std::make_shared<FATRescue>(openCard(card.image), card.image, folder.c_str());
        const auto handed = std::make_shared<HandedFinds>();
        fatRescue->setFindSink(handed);
        fatRescue->setStreamFilesListed(listed);
        ASSERT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        ASSERT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);

        const ArchiveFileInfoListPtr list = fatRescue->getArchiveFileVector();
        ASSERT_TRUE(list);
        std::vector<ArchiveFileInfoPtr> settled;
        uint64_t archivedBytes = 0;
        for (const ArchiveFileInfoPtr& record : *list) {
            const bool stream = isStreamFileName(record->shortName());
            if (stream) {
                EXPECT_EQ(record->isHidden(), !listed);
            }
            if (!record->isSettled()) continue;
            settled.push_back(record);
            if (record->archivedCopy()) archivedBytes += record->size();
        }
        EXPECT_EQ(handed->finds, settled) << "every settled find is handed on once, in list order";
        const bool streamHanded = std::any_of(handed->finds.begin(), handed->finds.end(),
                                              [](const auto& record) { return isStreamFileName(record->shortName()); });
        EXPECT_EQ(streamHanded, listed);
        EXPECT_EQ(std::filesystem::file_size(folder + ArchiveFile::name(ArchiveFile::kFatPattern)), archivedBytes);
        EXPECT_EQ(archivedBytes, listed ? 20000u + 61440u + 9000u : 20000u + 9000u);
    }
}

// A card with neither file system: both analysers are tried, level 0, no error.
TEST_F(FATRescueRealCards, BlankCardGivesLevelZeroWithoutError)
{
    const std::string image = work.file("blank.img");
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 8u << 20);
    const auto fatRescue = std::make_shared<FATRescue>(openCard(image), image, nullptr);
    EXPECT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
    EXPECT_EQ(fatRescue->getRescueLevel(), 0u);
    EXPECT_EQ(storedError(*fatRescue).errorCode, 0u);
    EXPECT_EQ(archiveWorker(fatRescue), LkWorker::kExitNormal);
}

// The controller's thread polls the real analysers through the facade and
// cancels while the analysis worker runs: the worker ends within the
// controller's 5 seconds, with the full level or level 0, and no error.
TEST_F(FATRescueRealCards, ConcurrentPollingAndCancelOfTheRealAnalysis)
{
    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = 64u << 20;
    for (int i = 1; i <= 20; ++i) spec.writeFile("DCIM/100TEST/IMG_" + std::to_string(1000 + i) + ".JPG", 20000);
    const CardManifest fatCard = buildTestCard(spec, work.file("fat32.img"));
    const ExfatFixture exfatCard = loadExfatFixture("exfat-default", work);
    struct Case {
        std::string image;
        E_RESCUE_LEVEL level;
    };
    const Case cases[] = {{fatCard.image, RESCUE_LEVEL_FAT_TABLE_ENTRIES},
                          {exfatCard.image, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP}};
    for (const Case& c : cases) {
        for (int pollsBeforeCancel : {0, 1, 5, 50}) {
            SCOPED_TRACE(c.image + ", cancel after " + std::to_string(pollsBeforeCancel) + " polls");
            const auto fatRescue = std::make_shared<FATRescue>(openCard(c.image), c.image, nullptr);
            LkWorker worker;
            ASSERT_EQ(worker.start([fatRescue] { return analysisWorker(fatRescue); }), 0u);
            for (int poll = 0; worker.isRunning(); ++poll) {
                EXPECT_LE(fatRescue->getRescueProgress(), 100u);
                fatRescue->getSkipFATTableInfo();
                const std::shared_ptr<LKSPCriticalSection> lock = fatRescue->getCriticalSection();
                const ArchiveFileInfoListPtr list = fatRescue->getArchiveFileVector();
                if (lock && list) {
                    CriticalSectionLock held(*lock);
                    for (const ArchiveFileInfoPtr& record : *list) (void)record->isSettled();
                }
                if (poll == pollsBeforeCancel) fatRescue->cancel();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(worker.wait(5000));
            EXPECT_EQ(worker.exitValue(), LkWorker::kExitNormal);
            const uint32_t stored = storedError(*fatRescue).errorCode;
            EXPECT_TRUE(stored == 0 || stored == kUntouched) << stored;
            const uint32_t level = fatRescue->getRescueLevel();
            EXPECT_TRUE(level == 0 || level == c.level) << level;
        }
    }
}

// An unreadable master boot record or boot sector is damage, not absence:
// the analysis goes on to the backup boot sector and a search that reaches
// the usual partition starts, and the card's files are found by name.
TEST_F(FATRescueRealCards, AnUnreadableBootRecordIsPassedOver)
{
    struct Case {
        const char* name;
        int fatType;
        CardPartitioning partitioning;
        bool failPartitionBootSector;  // else sector 0
    };
    const Case cases[] = {
        {"FAT16 partition, sector 0", 16, CardPartitioning::Mbr, false},
        {"FAT32 partition, sector 0", 32, CardPartitioning::Mbr, false},
        {"FAT32 partition, its boot sector", 32, CardPartitioning::Mbr, true},
        {"FAT16 partition, its boot sector", 16, CardPartitioning::Mbr, true},
        {"FAT32 volume at sector 0", 32, CardPartitioning::None, false},
        {"FAT16 volume with a partition table in its boot sector", 16, CardPartitioning::WholeDiskMbr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.partitioning = c.partitioning;
        if (c.partitioning == CardPartitioning::Mbr) spec.partitionType = c.fatType == 32 ? 0x0C : 0x06;
        spec.sizeBytes = c.fatType == 32 ? 68u << 20 : 32u << 20;
        spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000).writeFile("NOTES.TXT", 1000);
        const CardManifest card = buildTestCard(spec, work.file("card.img"));
        auto device = std::make_shared<FaultSectorDevice>(FaultSectorDevice::loadImage(card.image));
        device->failSector(c.failPartitionBootSector ? card.geometry.partitionStart : 0, LkError::InvalidFunction);
        const auto fatRescue =
            std::make_shared<FATRescue>(openCard(device, "bad-boot-record"), "bad-boot-record", nullptr);
        EXPECT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_NE(fatRescue->getRescueLevel(), 0u) << "nothing usable";
        std::set<std::string> names;
        if (const ArchiveFileInfoListPtr list = fatRescue->getArchiveFileVector())
            for (const ArchiveFileInfoPtr& record : *list) names.insert(record->shortName());
        EXPECT_TRUE(names.count("IMG_0001.JPG")) << "the names were lost";
        EXPECT_TRUE(names.count("NOTES.TXT")) << "the names were lost";
    }
}

// The same for exFAT: the main boot sector cannot be read, on a volume at
// sector 0 and on one in a partition; the backup boot region gives the
// volume, at its own start.
TEST_F(FATRescueRealCards, AnUnreadableExfatBootSectorIsPassedOver)
{
    const ExfatFixture card = loadExfatFixture("exfat-default", work);
    const std::vector<uint8_t> volume = FaultSectorDevice::loadImage(card.image);
    constexpr uint32_t kStart = 2048;
    std::vector<uint8_t> partitioned(size_t{kStart} * 512, 0);
    partitioned.insert(partitioned.end(), volume.begin(), volume.end());
    uint8_t* entry = partitioned.data() + 446;
    entry[4] = 0x07;
    const uint32_t sectors = static_cast<uint32_t>(volume.size() / 512);
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<uint8_t>(kStart >> (8 * i));
        entry[12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
    }
    partitioned[510] = 0x55;
    partitioned[511] = 0xAA;
    for (const uint32_t start : {0u, kStart}) {
        SCOPED_TRACE(start);
        auto device = std::make_shared<FaultSectorDevice>(start == 0 ? volume : partitioned);
        device->failSector(start, LkError::InvalidFunction);
        const auto fatRescue =
            std::make_shared<FATRescue>(openCard(device, "bad-exfat-boot-sector"), "bad-exfat-boot-sector", nullptr);
        EXPECT_EQ(analysisWorker(fatRescue), LkWorker::kExitNormal);
        EXPECT_EQ(fatRescue->getRescueLevel(), RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP);
        std::set<uint32_t> firstClusters;
        if (const ArchiveFileInfoListPtr list = fatRescue->getArchiveFileVector())
            for (const ArchiveFileInfoPtr& record : *list)
                if (record->clusters() && !record->clusters()->empty())
                    firstClusters.insert(record->clusters()->front());
        for (const ExfatFixtureFile& file : card.files)
            if (!file.deleted && file.size > 0) {
                EXPECT_TRUE(firstClusters.count(file.firstCluster)) << file.path;
            }
    }
}
