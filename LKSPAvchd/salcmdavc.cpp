#include "salcmdavc.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "lksprestore/archivefile.h"
#include "lksprestore/streamrestore.h"
#include "carvedsectors.h"
#include "chainjoin.h"
#include "chainlist.h"
#include "chainprocessing.h"
#include "continuity.h"
#include "freespacereader.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/outputfile.h"
#include "lkspavchd/spacebitmap.h"

namespace {
constexpr const char* kSource = "salcmdavc";
constexpr uint32_t kLineNoBitmap = 60;
constexpr uint32_t kLineNotOpen = 61;
constexpr uint32_t kLineSectorSize = 62;
constexpr uint32_t kLineArchiveCreate = 63;
constexpr uint32_t kLineArchiveClose = 64;
constexpr uint32_t kLineUnknownKey = 65;

constexpr uint64_t kProgressSectors = 4096;
constexpr uint32_t kScanDoneProgress = 90;
constexpr uint32_t kJoinsDoneProgress = 98;
constexpr uint32_t kFirstPacketOffsets[] = {0, 64, 128};
constexpr uint32_t kCarriedBytes = 2 * kSourcePacketSize;
// The archive is read back with 32-bit offsets: it stays below 4 GiB.
constexpr uint64_t kArchiveSizeLimit = 1ull << 32;
constexpr const char* kStreamExtension = ".MTS";
// The longest stretch of unreadable sectors a run is carried across: a bad
// area of a card, never a gap between two recordings.
constexpr uint64_t kMaxBridgedBytes = 4u << 20;

bool isSupportedSectorSize(uint32_t bytesPerSector)
{
    return bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048;
}
}  // namespace

CSalCmdAvc::CSalCmdAvc(LkSectorStream& card)
    : sectorStream_(card),
      bytesPerSector_(sectorStream_.getNumberOfBytesPerSector()),
      blockSectors_(isSupportedSectorSize(bytesPerSector_) ? kBlockBytes / bytesPerSector_ : 0),
      outputManager_(card, bytesPerSector_),
      tracker_(bytesPerSector_),
      splitSize_(ChainProcessor::kDefaultSplitSize)
{
}

CSalCmdAvc::~CSalCmdAvc() = default;

void CSalCmdAvc::setGeometry(uint32_t bytesPerSector)
{
    bytesPerSector_ = bytesPerSector;
    blockSectors_ = kBlockBytes / bytesPerSector;
    outputManager_.setBytesPerSector(bytesPerSector);
    tracker_.setBytesPerSector(bytesPerSector);
}

void CSalCmdAvc::updateProgress(uint64_t lba)
{
    progress_ = static_cast<uint32_t>(std::min<uint64_t>(lba, progressTotal_) * 100 / progressTotal_);
}

bool CSalCmdAvc::scan(CSpaceBitmap* bitmap)
{
    if (!bitmap) throw LkIOException(LkError::InvalidParameter, kSource, kLineNoBitmap);
    if (!sectorStream_.IsOpen()) throw LkIOException(LkError::NotReady, kSource, kLineNotOpen);
    // A block must be a whole number of sectors, or the scan would never move on.
    const uint32_t bytesPerSector = sectorStream_.getNumberOfBytesPerSector();
    if (!isSupportedSectorSize(bytesPerSector)) throw LkIOException(LkError::InvalidData, kSource, kLineSectorSize);
    setGeometry(bytesPerSector);

    fragments_.clear();
    scanIndex_ = PredecessorIndex();
    chainIndex_.clear();
    // Sectors past the card are never read, whatever size the bitmap has.
    const uint64_t scanEnd = std::min(bitmap->bitCount(), sectorStream_.available());
    progressTotal_ = std::max<uint64_t>(1, scanEnd + scanEnd / 10);
    progress_ = 0;

    FreeSpaceReader reader(sectorStream_, *bitmap, scanEnd, bytesPerSector_, blockSectors_);
    uint64_t lba = 0;
    while (lba < scanEnd) {
        if (cancelled()) return false;
        std::unique_ptr<STREAM_SEGMENT> fragment;
        if (!findRunStart(reader, lba, fragment)) break;
        lba += blockSectors_;
        extendRun(reader, lba, *fragment);
        if (cancelled()) return false;
        placeFragment(fragment.release());
        updateProgress(lba);
        lba += blockSectors_;
    }
    if (cancelled()) return false;

    scanIndex_ = PredecessorIndex();
    // The scan takes the progress to about 90 %; the join passes move it on
    // to 98 and the chain processing to 99.
    progress_ = kScanDoneProgress;
    ChainJoiner joiner(fragments_, bytesPerSector_, cancel_, [this](double share) {
        progress_ = kScanDoneProgress + static_cast<uint32_t>(share * (kJoinsDoneProgress - kScanDoneProgress));
    });
    joiner.joinStrict();
    joiner.joinMedium();
    joiner.joinLoose();
    if (cancelled()) return false;
    progress_ = kJoinsDoneProgress + 1;
    ChainProcessor(fragments_, sectorStream_, bytesPerSector_, splitSize_).run();
    progress_ = 100;
    return true;
}

std::unique_ptr<STREAM_SEGMENT> CSalCmdAvc::parseBlock(const uint8_t* block, uint64_t lba, uint32_t first,
                                                       bool countPes, uint32_t blockBytes)
{
    if (first + kSourcePacketSize > blockBytes || classifyPacket(block + first) == PKT_NONE) return nullptr;
    std::unique_ptr<STREAM_SEGMENT> fragment(newFragment(lba, blockBytes, block + first));
    if (countPes) tracker_.countPesBytes(block + first, *fragment);
    fragment->leadingBytes = first;
    std::memcpy(fragment->leadingData, block, first);
    uint32_t offset = first + kSourcePacketSize;
    for (; offset + kSourcePacketSize <= blockBytes; offset += kSourcePacketSize) {
        const uint8_t* const packet = block + offset;
        if (classifyPacket(packet) == PKT_NONE) return nullptr;
        if (atsDifference(fragment->lastAts, packetAts(packet)) > kMaxAtsGap) return nullptr;
        if (packetContinues(*fragment, packet) == kBreaks) return nullptr;
        updateFragment(*fragment, packet);
        if (countPes) tracker_.countPesBytes(packet, *fragment);
    }
    fragment->trailingBytes = blockBytes - offset;
    if (fragment->trailingBytes > kPartialPacketCapacity) return nullptr;
    std::memcpy(fragment->trailingData, block + offset, fragment->trailingBytes);
    return fragment;
}

bool CSalCmdAvc::findRunStart(FreeSpaceReader& reader, uint64_t& lba, std::unique_ptr<STREAM_SEGMENT>& fragment)
{
    uint64_t progressStep = lba / kProgressSectors;
    while (true) {
        if (cancelled()) return false;
        tracker_.startRun();
        const uint8_t* const block = reader.readBlock(lba);
        if (!block) return false;
        if (lba / kProgressSectors != progressStep) {
            progressStep = lba / kProgressSectors;
            updateProgress(lba);
        }
        // The first packet of a run starts at offset 0, 64 or 128 of its
        // block: where packets fall in any sector of a 192-byte stream.
        for (uint32_t first : kFirstPacketOffsets) {
            if (classifyPacket(block + first) == PKT_NONE) continue;
            fragment = parseBlock(block, lba, first, true);
            break;
        }
        if (fragment) {
            tracker_.collectRecordingTime(block, nullptr, *fragment);
            tracker_.trackPictures(block, lba, nullptr, *fragment);
            return true;
        }
        ++lba;
    }
}

bool CSalCmdAvc::blockContinuesRun(const STREAM_SEGMENT& run, const STREAM_SEGMENT& block) const
{
    uint32_t step = 0;
    if (!seamAtsStep(run, block, step) || step > kMaxAtsGap) return false;
    if (testProgramClock(run, block) == kBreaks) return false;
    switch (testContinuityCounters(run, block)) {
    case kContinues: return true;
    case kCannotTell:
        // Without a counter to compare (a block of null packets), the gap
        // and the block's own steps must keep the run's spacing: a packet at
        // a camcorder's bit rate, the run's even spacing or whole multiples
        // of it (empty slots), or steps within the range an unevenly spaced
        // run has shown.
        if (std::find(std::begin(kPacketAtsSteps), std::end(kPacketAtsSteps), step) != std::end(kPacketAtsSteps))
            return true;
        return continuesRunSpacing(run, step) && block.minAtsStep != kNone32 &&
               continuesRunSpacing(run, block.minAtsStep) && continuesRunSpacing(run, block.maxAtsStep);
    default: return false;
    }
}

void CSalCmdAvc::extendRun(FreeSpaceReader& reader, uint64_t& lba, STREAM_SEGMENT& run)
{
    while (!cancelled()) {
        // A short block at the end of the bitmap extends nothing.
        const uint8_t* const block = reader.readBlockAt(lba);
        if (!block) break;
        const uint32_t first = run.trailingBytes != 0 ? kSourcePacketSize - run.trailingBytes : 0;
        std::unique_ptr<STREAM_SEGMENT> part = parseBlock(block, lba, first, false);
        if (!part || !blockContinuesRun(run, *part)) {
            if (bridgeUnreadable(reader, lba, run)) continue;
            // A recording stored in clusters smaller than a block may end
            // inside one; its last sectors belong to the run all the same.
            std::unique_ptr<STREAM_SEGMENT> end = parseRunEnd(block, lba, first, run);
            if (end) absorbBlock(block, lba, run, *end);
            break;
        }
        absorbBlock(block, lba, run, *part);
        if ((lba + blockSectors_) / kProgressSectors != lba / kProgressSectors) updateProgress(lba);
        lba += blockSectors_;
    }
    // The scan looks at the block that ended the run again.
    lba -= blockSectors_;
    tracker_.completePesState(run);
}

std::unique_ptr<STREAM_SEGMENT> CSalCmdAvc::parseRunEnd(const uint8_t* block, uint64_t lba, uint32_t first,
                                                        const STREAM_SEGMENT& run)
{
    for (uint32_t sectors = blockSectors_ - 1; sectors > 0; --sectors) {
        std::unique_ptr<STREAM_SEGMENT> part = parseBlock(block, lba, first, false, sectors * bytesPerSector_);
        if (part && blockContinuesRun(run, *part)) return part;
    }
    return nullptr;
}

void CSalCmdAvc::absorbBlock(const uint8_t* block, uint64_t lba, STREAM_SEGMENT& run, STREAM_SEGMENT& part)
{
    tracker_.trackPictures(block, lba, &run, part);
    tracker_.collectRecordingTime(block, &run, part);
    uint8_t boundary[kSourcePacketSize];
    if (assembleBoundaryPacket(run, part, boundary)) tracker_.countPesBytes(boundary, run);
    forEachWholePacket(block, part, [&](const uint8_t* packet, uint32_t) { tracker_.countPesBytes(packet, run); });
    mergeFragment(run, part, bytesPerSector_);
}

void CSalCmdAvc::placeFragment(STREAM_SEGMENT* fragment)
{
    // The fragment that this one continues strictly; when several do, the
    // one the evidence singles out, or none.
    const std::vector<STREAM_SEGMENT*> candidates = scanIndex_.packetStepCandidates(fragments_, *fragment);
    SeamChoice choice;
    for (STREAM_SEGMENT* candidate : candidates)
        if (continuesStrict(candidate, fragment) == kContinues)
            choice.offer(candidate, seamEvidence(*candidate, *fragment));
    STREAM_SEGMENT* const predecessor = choice.chosen();
    scanIndex_.add(fragment);
    if (!predecessor) {
        fragments_.append(fragment);
        fragment->chainEnd = 1;
        return;
    }
    STREAM_SEGMENT* const successor = predecessor->next;
    fragments_.insertAfter(predecessor, fragment);
    predecessor->chainEnd = 0;
    fragment->chainEnd = !successor || continuesStrict(fragment, successor) != kContinues ? 1 : 0;
}

void CSalCmdAvc::addCarved(CarvedSectors& carved, const STREAM_SEGMENT& fragment) const
{
    carved.add(fragment.startLba, (fragment.byteCount + bytesPerSector_ - 1) / bytesPerSector_);
}

bool CSalCmdAvc::makeArchiveList(const ResultSink& append, CarvedSectors& carved, StreamRestore& owner)
{
    chainIndex_.clear();
    if (fragments_.empty()) return true;
    const std::string archiveName = ArchiveFile::name(ArchiveFile::kAvchdPattern);
    OutputFile archive;
    const bool archiveWanted = operatorMode_ == 0;
    bool archiving = archiveWanted;
    if (archiveWanted) {
        const std::string path = (std::filesystem::path(archiveFolder_) / archiveName).string();
        const uint32_t created = archive.create(path);
        if (created != LkError::None) throw LkIOException(created, kSource, kLineArchiveCreate);
    }

    uint32_t number = 0;
    // The chain being gathered: its first fragment, its stream bytes and the
    // sectors of it the card could not give.
    const STREAM_SEGMENT* chainFirst = nullptr;
    uint64_t chainBytes = 0;
    uint64_t unreadable = 0;
    bool piece = false;
    for (const STREAM_SEGMENT* fragment = fragments_.head(); fragment; fragment = fragment->next) {
        if (cancelled()) return false;
        if (startsChain(fragment)) {
            const uint64_t leading = std::min<uint64_t>(fragment->leadingBytes, fragment->byteCount);
            chainBytes = fragment->byteCount - leading;
            unreadable = 0;
            piece = false;
            chainFirst = fragment;
            chainIndex_[fragment->startLba] = number++;
        } else {
            chainBytes += fragment->byteCount;
        }
        if (fragment->carried && fragment->patPacket && fragment->pmtPacket) chainBytes += kCarriedBytes;
        piece = piece || fragment->piece != 0;
        addCarved(carved, *fragment);
        // Sectors of the stream the card could not give are copied as zeros.
        for (const auto& [from, to] : sectorStream_.unreadableSectors(
                 fragment->startLba, (fragment->byteCount + bytesPerSector_ - 1) / bytesPerSector_))
            unreadable += to - from;
        if (!fragment->chainEnd && fragment->next) continue;

        chainBytes -= chainBytes % kSourcePacketSize;
        std::optional<ArchivedChain> archived;
        if (archiving) archived = archiveChain(archive, chainFirst, chainBytes, archiving);
        std::optional<ArchivedCopy> copy;
        if (archived) copy = archived->copy;
        auto record = std::make_shared<ARCHIVE_FILE_INFO>(
            FindNames{kStreamExtension}, archived ? archived->size : chainBytes, FOUND_AVCHD_STREAM,
            StreamPlace{&owner, chainFirst->startLba}, nullptr, std::move(copy));
        // A sector that failed only during the copy is flagged too.
        record->noteZeroFilled(std::max(unreadable, archived ? archived->zeroFilled : 0));
        if (piece) record->noteIncomplete();
        record->settle();
        append(record);
    }
    if (archiveWanted) {
        // A close that fails can mean lost archive data, unless archiving
        // had already been given up.
        const uint32_t closed = archive.close();
        if (closed != LkError::None && !archive.failed()) throw LkIOException(closed, kSource, kLineArchiveClose);
    }
    return true;
}

std::optional<CSalCmdAvc::ArchivedChain> CSalCmdAvc::archiveChain(OutputFile& archive, const STREAM_SEGMENT* first,
                                                                  uint64_t size, bool& archiving)
{
    // The chain goes in only when it fits with its padding.
    const uint64_t offset = archive.position();
    const uint64_t padded = OutputManager::paddedSize(size);
    if (offset + padded >= kArchiveSizeLimit || offset + padded > archiveLimit_) return std::nullopt;
    bool complete = false;
    const LkSectorStream::ZeroFillCount zeros(sectorStream_);
    try {
        complete = outputManager_.writeChain(archive, first, size, 0);
    } catch (const LkIOException& error) {
        // The work folder is full (or failing): the remaining chains stay on
        // the card, restored from there like this one.
        if (archive.failed()) {
            archiving = false;
            return std::nullopt;
        }
        if (isMediumGone(error.getErrorCode())) throw;
        return std::nullopt;  // a sector of this chain cannot be read: it stays on the card
    }
    if (!complete) return std::nullopt;
    return ArchivedChain{ArchivedCopy{ArchiveFile::name(ArchiveFile::kAvchdPattern), offset}, outputManager_.written(),
                         zeros.sectors()};
}

bool CSalCmdAvc::restoreStream(uint64_t key, const std::string& path, uint64_t size, int wipe)
{
    const auto chain = chainIndex_.find(key);
    if (chain == chainIndex_.end()) throw LkIOException(LkError::InvalidParameter, kSource, kLineUnknownKey);
    return outputManager_.restoreChain(OutputManager::findChain(fragments_, chain->second), path, size, wipe);
}

bool CSalCmdAvc::bridgeUnreadable(FreeSpaceReader& reader, uint64_t& lba, STREAM_SEGMENT& run)
{
    if (sectorStream_.unreadableSectors(lba, blockSectors_).empty() || run.lastAts == kNone32) return false;
    // The first block after the unreadable ones (reading a block makes its
    // unreadable sectors known).
    uint64_t resume = lba + blockSectors_;
    const uint8_t* block = nullptr;
    for (;;) {
        if ((resume - lba) * bytesPerSector_ > kMaxBridgedBytes) return false;
        block = reader.readBlockAt(resume);
        if (!block) return false;
        if (sectorStream_.unreadableSectors(resume, blockSectors_).empty()) break;
        resume += blockSectors_;
    }
    // Its first whole packet lies where the run's packet grid puts it.
    const uint64_t gapBytes = (resume - lba) * bytesPerSector_;
    const uint64_t nextPacket = (kSourcePacketSize - run.trailingBytes % kSourcePacketSize) % kSourcePacketSize;
    const auto first =
        static_cast<uint32_t>((nextPacket + kSourcePacketSize - gapBytes % kSourcePacketSize) % kSourcePacketSize);
    std::unique_ptr<STREAM_SEGMENT> part = parseBlock(block, resume, first, false);
    if (!part || part->firstAts == kNone32) return false;
    // The lost packets took at least half the run's smallest step each, and
    // the gap is no longer than the longest pause a run may hold.
    const uint32_t step = atsDifference(run.lastAts, part->firstAts);
    const uint64_t lostPackets = gapBytes / kSourcePacketSize;
    if (step == 0 || step > kMaxAtsGap) return false;
    if (run.minAtsStep != kNone32 && step < lostPackets * (run.minAtsStep / 2)) return false;
    // The unreadable blocks become the run's (their sectors are copied as
    // zeros and flagged); the packet split by the gap, the step across it and
    // the continuity counters before it (the lost packets moved them on)
    // belong to neither side.
    run.byteCount = (resume - run.startLba) * bytesPerSector_;
    run.trailingBytes = 0;
    run.lastAts = kNone32;
    for (CounterPair& counters : run.counters) counters.last = kNoValue;
    std::fill(std::begin(run.lastPacketDigest), std::end(run.lastPacketDigest), kNone32);
    run.lastCounterRepeated = 0;
    absorbBlock(block, resume, run, *part);
    lba = resume + blockSectors_;
    return true;
}
