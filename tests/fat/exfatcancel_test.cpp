// Cancel and progress of the exFAT analysis from another thread: a cancel
// during the directory walk ends the analysis promptly with level 0 and no
// list; the controller's polls meanwhile never touch freed objects (these
// tests also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "exfatcard.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/sectordevice.h"

namespace {
using Clock = std::chrono::steady_clock;

// The card in memory, shared by the tests (never copied: these tests also
// run under ThreadSanitizer, where copies of a whole card are slow). A read
// that touches [hookFirst, hookEnd) runs the hook first, once; a read that
// touches the failing sector raises its code.
class HookedDevice : public SectorDevice {
public:
    explicit HookedDevice(std::shared_ptr<const std::vector<uint8_t>> image) : image_(std::move(image)) {}

    void onRead(uint64_t firstLba, uint64_t endLba, std::function<void()> hook)
    {
        hookFirst_ = firstLba;
        hookEnd_ = endLba;
        hook_ = std::move(hook);
    }
    void failSector(uint64_t lba, uint32_t code)
    {
        failingLba_ = lba;
        failureCode_ = code;
    }
    // Every read takes this long, as on a slow card, so that a cancel can
    // land in any phase of an analysis.
    void setReadDelay(std::chrono::microseconds delay) { readDelay_ = delay; }

    uint32_t sectorSize() const override { return kSector; }
    uint64_t sectorCount() const override { return image_->size() / kSector; }

    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override
    {
        std::this_thread::sleep_for(readDelay_);
        const uint64_t first = offset / kSector;
        const uint64_t end = (offset + length + kSector - 1) / kSector;
        if (hook_ && first < hookEnd_ && end > hookFirst_ && !fired_.exchange(true)) hook_();
        if (failureCode_ != 0 && failingLba_ >= first && failingLba_ < end)
            throw LkIOException(failureCode_, "exfatcancel_test", 1);
        length = static_cast<size_t>(
            std::min<uint64_t>(length, image_->size() - std::min<uint64_t>(offset, image_->size())));
        std::memcpy(buffer, image_->data() + offset, length);
        return length;
    }

    void writeAt(const uint8_t*, size_t, uint64_t) override { throw std::logic_error("the analysis never writes"); }

private:
    static constexpr uint32_t kSector = 512;
    std::shared_ptr<const std::vector<uint8_t>> image_;
    uint64_t hookFirst_ = 0;
    uint64_t hookEnd_ = 0;
    std::function<void()> hook_;
    std::atomic<bool> fired_{false};
    uint64_t failingLba_ = 0;
    uint32_t failureCode_ = 0;
    std::chrono::microseconds readDelay_{0};
};

struct Analyser {
    std::shared_ptr<LkSectorStream> card;
    std::shared_ptr<ExFATRescue> rescue;
    std::shared_ptr<HookedDevice> device;
};

// The card's bytes, read from the file once per card.
std::shared_ptr<const std::vector<uint8_t>> cardBytes(const ExfatFixture& card)
{
    static std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> loaded;
    auto found = loaded.find(card.image);
    if (found == loaded.end())
        found =
            loaded.emplace(card.image, std::make_shared<const std::vector<uint8_t>>(readImageBytes(card.image))).first;
    return found->second;
}

Analyser analyserOver(const ExfatFixture& card)
{
    Analyser made;
    made.device = std::make_shared<HookedDevice>(cardBytes(card));
    made.card = std::make_shared<LkSectorStream>();
    made.card->OpenDevice(made.device, "memory-card");
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
    BootRecordAnalysis(*made.card).analyze(mbr, pbr, bsr);
    made.rescue = std::make_shared<ExFATRescue>(made.card, mbr, bsr);
    return made;
}

uint32_t folderCluster(const ExfatFixture& card, const std::string& path)
{
    for (const ExfatFixtureFolder& folder : card.folders)
        if (folder.path == path) return folder.firstCluster;
    throw std::runtime_error("no folder " + path);
}

TEST(ExfatCancel, CancelDuringTheWalkGivesLevel0AndNoList)
{
    const ExfatFixture& card = sharedExfatFixture("exfat-default");
    Analyser made = analyserOver(card);
    // The cancel comes while the walk reads a subdirectory.
    const uint64_t dcim = card.geometry.clusterLba(folderCluster(card, "DCIM/100EXFAT"));
    ExFATRescue* rescue = made.rescue.get();
    made.device->onRead(dcim, dcim + card.geometry.sectorsPerCluster, [rescue] { rescue->setCancel(1); });

    EXPECT_EQ(made.rescue->analyzeRescueLevel(), RESCUE_LEVEL_NONE);
    EXPECT_EQ(made.rescue->getCancel(), 1);
    const ArchiveFileInfoListPtr list = made.rescue->getArchiveFileVector();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(ExfatCancel, MediumRemovedDuringTheWalkLeavesTheAnalyser)
{
    const ExfatFixture& card = sharedExfatFixture("exfat-default");
    Analyser made = analyserOver(card);
    const uint64_t dcim = card.geometry.clusterLba(folderCluster(card, "DCIM"));
    made.device->failSector(dcim, LkError::NotReady);
    try {
        made.rescue->analyzeRescueLevel();
        FAIL() << "the analysis went on without the card";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::NotReady);
    }
}

// The controller polls progress and the analyser's results while the worker
// analyses, and cancels at some moment: the worker ends soon after, with the
// level of a finished analysis or 0, and every poll sees whole objects.
TEST(ExfatCancel, PollsAndCancelFromAnotherThreadWhileAnalysing)
{
    const ExfatFixture& card = sharedExfatFixture("exfat-default");
    // Reads of 2 ms make an analysis of some 30 ms; the cancels land before,
    // during and after it.
    for (const int delay : {0, 1, 4, 8, 12, 16, 24, 60}) {
        SCOPED_TRACE(delay);
        Analyser made = analyserOver(card);
        made.device->setReadDelay(std::chrono::milliseconds(2));
        std::atomic<bool> done{false};
        E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;
        Clock::time_point finished;
        std::thread worker([&] {
            level = made.rescue->analyzeRescueLevel();
            finished = Clock::now();
            done = true;
        });
        const Clock::time_point start = Clock::now();
        Clock::time_point cancelled{};
        uint32_t lastProgress = 0;
        while (!done) {
            const uint32_t progress = made.rescue->getRescueProgress();
            EXPECT_LE(progress, 100u);
            lastProgress = std::max(lastProgress, progress);
            if (const auto table = made.rescue->getSkipFATTableInfo()) table->getFlaggedClusterCount();
            if (const auto list = made.rescue->getArchiveFileVector()) {
                CriticalSectionLock hold(*made.rescue->getCriticalSection());
                for (const ArchiveFileInfoPtr& record : *list) (void)record->size();
            }
            if (cancelled == Clock::time_point{} && Clock::now() - start >= std::chrono::milliseconds(delay)) {
                made.rescue->setCancel(1);
                cancelled = Clock::now();
            }
            std::this_thread::yield();
        }
        worker.join();
        EXPECT_TRUE(level == RESCUE_LEVEL_NONE || level == RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP);
        if (cancelled != Clock::time_point{} && finished > cancelled) {
            EXPECT_LT(finished - cancelled, std::chrono::milliseconds(500));
        }
        EXPECT_EQ(made.rescue->getRescueProgress(), 100u);
    }
}

}  // namespace
