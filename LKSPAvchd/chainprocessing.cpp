#include "chainprocessing.h"

#include <algorithm>
#include <cstring>

#include "chainlist.h"
#include "continuity.h"
#include "lkspcommon/lksectorstream.h"
#include "outputmanager.h"

namespace {
// A stream writes its PAT and PMT several times a second; a chain that shows
// none this far into it is not searched to its end.
constexpr uint64_t kProgramTableSearchBytes = 64ull << 20;

bool startsIPicture(const uint8_t* packet)
{
    return classifyPacket(packet) == PKT_VIDEO && readPacketHeader(packet).payloadUnitStart &&
           getPictureType(packet) == 0;
}

// The frame-rate code of a chain end, from the nearest fragment that saw a
// program map: the last fragment of a chain may be too short to hold one.
int32_t chainFrameRate(const STREAM_SEGMENT* end)
{
    for (const STREAM_SEGMENT* fragment = end; fragment; fragment = prevInChain(fragment))
        if (fragment->frameRateCode != kNoValue) return fragment->frameRateCode;
    return kNoValue;
}
}  // namespace

ChainProcessor::ChainProcessor(FragmentList& list, LkSectorStream& stream, uint32_t bytesPerSector, uint64_t splitSize)
    : list_(list),
      bytesPerSector_(bytesPerSector),
      splitSize_(splitSize),
      cardSectors_(stream.available()),
      reader_(stream, bytesPerSector)
{
}

uint32_t ChainProcessor::expectedPictures(int32_t frameRateCode)
{
    switch (frameRateCode) {
    case 1:
    case 2: return 12;
    case 3: return 13;
    case 4: return 15;
    case 6: return 24;
    case 7: return 30;
    default: return 0;
    }
}

namespace {
// Whether a fragment of the chain from `first` to `end` has one of `bits`.
bool chainHas(const STREAM_SEGMENT* first, const STREAM_SEGMENT* end, uint8_t bits)
{
    for (const STREAM_SEGMENT* fragment = first;; fragment = fragment->next) {
        if (fragment->piece & bits) return true;
        if (fragment == end) return false;
    }
}
}  // namespace

void ChainProcessor::run()
{
    dropExcludedChains();
    markHeadlessChains();
    trimLastGop();
    dropIncompleteChains();
    orderByRecordingTime();
    splitLongChains();
}

void ChainProcessor::eraseChain(STREAM_SEGMENT* first)
{
    STREAM_SEGMENT* fragment = first;
    while (fragment) {
        STREAM_SEGMENT* const following = fragment->next;
        const bool last = fragment->chainEnd != 0;
        list_.erase(fragment);
        if (last) break;
        fragment = following;
    }
}

void ChainProcessor::dropExcludedChains()
{
    FragmentList temporary;
    STREAM_SEGMENT summary;
    for (STREAM_SEGMENT* chain = list_.head(); chain;) {
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const following = takeChain(list_, chain, temporary);
        summarizeChain(summary, temporary.head(), bytesPerSector_);
        if (summary.excluded == 1)
            temporary.clear();
        else
            putChain(list_, before, temporary);
        chain = following;
    }
}

void ChainProcessor::markHeadlessChains()
{
    for (STREAM_SEGMENT* chain = list_.head(); chain;) {
        if (chain->openingClass != PKT_PAT) chain->piece |= kPieceHeadless;
        chain = chainLast(chain)->next;
    }
}

void ChainProcessor::trimLastGop()
{
    for (STREAM_SEGMENT* chain = list_.head(); chain;) {
        STREAM_SEGMENT* const end = chainLast(chain);
        STREAM_SEGMENT* const following = end->next;
        trimChainEnd(end);
        chain = following;
    }
}

void ChainProcessor::trimChainEnd(STREAM_SEGMENT* end)
{
    // A piece followed by a gap keeps all of its bytes: the rest of its
    // group lies in the piece saved after it.
    if (end->piece & kPieceGap) return;
    // Pictures of the last group: from the nearest fragment that saw an I-picture.
    uint64_t pictures = 0;
    for (const STREAM_SEGMENT* fragment = end; fragment; fragment = prevInChain(fragment)) {
        pictures += fragment->picturesInGop;
        if (fragment->gopLba != kNoLba) break;
    }
    // The last video PES is complete when the fragment where it started has
    // received all of its length, counting what later fragments carried.
    uint64_t carriedOn = 0;
    const STREAM_SEGMENT* started = end;
    while (started && started->pesLength[kSlotVideo] == kNone32) {
        if (started->leadingPesBytes[kSlotVideo] != kNone32) carriedOn += started->leadingPesBytes[kSlotVideo];
        started = prevInChain(started);
    }
    // A PES of unbounded length (0) ends where the next one starts: whether
    // the last one is whole only the end of the stream can tell.
    bool pesComplete = false;
    if (started) {
        const uint32_t length = started->pesLength[kSlotVideo];
        const uint32_t received = started->lastPesBytes[kSlotVideo];
        pesComplete = length == 0 || (received != kNone32 && length == received + carriedOn);
    }
    // The last group is kept when the stream ends here, whatever its length
    // (a recording's last group is seldom full); otherwise only when it is
    // as long as the longest earlier group of the chain, or, in a chain of
    // one group, as the camcorder's group at its frame rate.
    if (pesComplete) {
        STREAM_SEGMENT summary;
        summarizeChain(summary, chainFirst(end), bytesPerSector_);
        if (endsStream(end)) return;
        if (summary.longestGop != 0 ? pictures >= summary.longestGop
                                    : pictures == expectedPictures(chainFrameRate(end)))
            return;
    }

    // Cut the chain right before the packet of its last I-picture.
    while (end->gopLba == kNoLba) {
        STREAM_SEGMENT* const previous = prevInChain(end);
        list_.erase(end);
        if (!previous) return;
        previous->chainEnd = 1;
        end = previous;
    }
    end->byteCount = (end->gopLba - end->startLba) * bytesPerSector_ + end->gopOffset;
    end->trailingBytes = 0;  // the chain now ends on a packet boundary
    end->gopLba = end->prevGopLba;
    end->gopOffset = end->prevGopOffset == kNone32 ? 0 : end->prevGopOffset;
    end->prevGopLba = kNoLba;
    end->prevGopOffset = kNone32;
    // A chain whose only I-picture was its first packet keeps no data at all.
    if (startsChain(end) && end->byteCount <= end->leadingBytes) {
        list_.erase(end);
        return;
    }
    end->piece |= kPieceCut;
}

bool ChainProcessor::endsStream(const STREAM_SEGMENT* end)
{
    if (end->trailingBytes != 0 || end->byteCount < end->leadingBytes) return false;
    uint8_t packet[kSourcePacketSize];
    // Null packets that pad the stream to a whole aligned unit. A chain that
    // lost its head (it does not open with the program tables a recording
    // starts with) cannot count the unit from its length: the padding alone
    // tells.
    const uint64_t length = chainBytes(end);
    const bool aligned = length % OutputManager::kAlignedUnit == 0 ||
                         chainFirst(const_cast<STREAM_SEGMENT*>(end))->openingClass != PKT_PAT;
    if (aligned && end->byteCount >= end->leadingBytes + kSourcePacketSize &&
        reader_.read(*end, end->byteCount - kSourcePacketSize, kSourcePacketSize, packet, true) &&
        classifyPacket(packet) == PKT_NULL)
        return true;
    // What lies behind the last packet on the card: its end, space never
    // written (or erased), or the start of the next recording.
    if (end->byteCount % bytesPerSector_ != 0) return false;
    const uint64_t nextSector = end->startLba + end->byteCount / bytesPerSector_;
    if (nextSector >= cardSectors_) return true;
    if (!reader_.read(*end, end->byteCount, kSourcePacketSize, packet, false)) return false;
    const bool zeros = std::all_of(packet, packet + kSourcePacketSize, [](uint8_t byte) { return byte == 0x00; });
    const bool erased = std::all_of(packet, packet + kSourcePacketSize, [](uint8_t byte) { return byte == 0xFF; });
    const PACKET_CLASS next = classifyPacket(packet);
    return zeros || erased || next == PKT_PAT || next == PKT_PMT;
}

uint64_t ChainProcessor::chainBytes(const STREAM_SEGMENT* end) const
{
    STREAM_SEGMENT* const first = chainFirst(const_cast<STREAM_SEGMENT*>(end));
    uint64_t bytes = 0;
    for (const STREAM_SEGMENT* fragment = first;; fragment = fragment->next) {
        bytes += fragment->byteCount;
        if (fragment == end) break;
    }
    return bytes - std::min<uint64_t>(first->leadingBytes, first->byteCount);
}

void ChainProcessor::dropIncompleteChains()
{
    // No I-picture seen: nothing of the chain can be decoded.
    for (STREAM_SEGMENT* chain = list_.head(); chain;) {
        STREAM_SEGMENT* const end = chainLast(chain);
        STREAM_SEGMENT* const following = end->next;
        bool hasIPicture = false;
        for (const STREAM_SEGMENT* fragment = chain;; fragment = fragment->next) {
            hasIPicture = hasIPicture || fragment->gopLba != kNoLba;
            if (fragment == end) break;
        }
        // A piece between gaps of a recording is saved as it is.
        if (!hasIPicture && !chainHas(chain, end, kPieceGap)) eraseChain(chain);
        chain = following;
    }
    // Video without any audio is not a camcorder recording.
    FragmentList temporary;
    STREAM_SEGMENT summary;
    for (STREAM_SEGMENT* chain = list_.head(); chain;) {
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const following = takeChain(list_, chain, temporary);
        summarizeChain(summary, temporary.head(), bytesPerSector_);
        bool hasAudio = false;
        for (int slot = kSlotAudio0; slot < kSlotAudio0 + 4; ++slot)
            hasAudio = hasAudio || summary.counters[slot].first != kNoValue;
        if (summary.counters[kSlotVideo].first != kNoValue && !hasAudio && !(summary.piece & kPieceGap))
            temporary.clear();
        else
            putChain(list_, before, temporary);
        chain = following;
    }
}

void ChainProcessor::orderByRecordingTime()
{
    FragmentList ordered;
    FragmentList temporary;
    STREAM_SEGMENT summary;
    while (STREAM_SEGMENT* chain = list_.head()) {
        takeChain(list_, chain, temporary);
        summarizeChain(summary, temporary.head(), bytesPerSector_);
        putChain(ordered, findTimeSlot(ordered, summary, bytesPerSector_), temporary);
    }
    list_ = std::move(ordered);
}

void ChainProcessor::splitLongChains()
{
    FragmentList temporary;
    STREAM_SEGMENT summary;
    for (STREAM_SEGMENT* chain = list_.head(); chain;) {
        summarizeChain(summary, chain, bytesPerSector_);
        if (summary.byteCount < splitSize_) {
            chain = chainLast(chain)->next;
            continue;
        }
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const following = takeChain(list_, chain, temporary);
        splitChain(temporary);
        putChain(list_, before, temporary);
        chain = following;
    }
}

void ChainProcessor::splitChain(FragmentList& chain)
{
    ProgramTables tables;
    STREAM_SEGMENT* partFirst = chain.head();
    STREAM_SEGMENT* fragment = partFirst;
    uint64_t sum = 0;
    while (fragment) {
        const uint64_t skipped =
            fragment->carried ? std::min<uint64_t>(fragment->leadingBytes, fragment->byteCount) : 0;
        const uint64_t length = fragment->byteCount - skipped;
        if (sum + length < splitSize_) {
            sum += length;
            fragment = fragment->next;
            continue;
        }
        // The part reaches the size limit inside this fragment: the I-picture
        // before the sector of the mark ends it.
        const uint64_t mark = splitSize_ - sum + skipped;
        const uint64_t markSector = mark / bytesPerSector_;
        SplitPoint point;
        if (!findIPictureBefore(partFirst, fragment, markSector * bytesPerSector_, point)) return;
        if (!tables.searched) findPatPmt(chain, tables);

        STREAM_SEGMENT* const cut = point.fragment;
        auto* part = new STREAM_SEGMENT();
        part->startLba = point.lba;
        part->byteCount = cut->byteCount - (point.lba - cut->startLba) * bytesPerSector_;
        part->leadingBytes = point.offset;
        part->trailingBytes = cut->trailingBytes;
        std::memcpy(part->trailingData, cut->trailingData, sizeof part->trailingData);
        part->carried = 1;
        if (tables.pat) part->patPacket = std::make_unique<PacketCopy>(*tables.pat);
        if (tables.pmt) part->pmtPacket = std::make_unique<PacketCopy>(*tables.pmt);
        part->chainEnd = cut->chainEnd;
        cut->byteCount = (point.lba - cut->startLba) * bytesPerSector_ + point.offset;
        cut->trailingBytes = 0;
        cut->chainEnd = 1;
        chain.insertAfter(cut, part);

        partFirst = fragment = part;
        sum = 0;
    }
}

bool ChainProcessor::findIPictureBefore(STREAM_SEGMENT* partFirst, STREAM_SEGMENT* fragment, uint64_t endOffset,
                                        SplitPoint& point)
{
    // The fragment of the mark first, then each earlier fragment of the part.
    // Nothing at or before the part's first packet qualifies: a split there
    // would leave an empty part under the same key as the next one.
    if (findIPictureIn(fragment, fragment == partFirst, endOffset, point)) return true;
    if (fragment == partFirst) return false;
    for (STREAM_SEGMENT* earlier = fragment->prev; earlier; earlier = earlier->prev) {
        if (findIPictureIn(earlier, earlier == partFirst, UINT64_MAX, point)) return true;
        if (earlier == partFirst) break;
    }
    return false;
}

bool ChainProcessor::findIPictureIn(STREAM_SEGMENT* fragment, bool partStart, uint64_t endOffset, SplitPoint& point)
{
    // Packets of a fragment start at its leading bytes, one every 192 bytes;
    // the last one may run on into the leading bytes of the next fragment.
    const uint64_t first = fragment->leadingBytes;
    if (fragment->byteCount <= first) return false;
    const uint64_t limit = std::min(endOffset, fragment->byteCount);
    if (limit <= first) return false;
    // A new part must start in a later sector than the part it is cut from.
    const uint64_t lowest = partStart ? bytesPerSector_ : first;
    const STREAM_SEGMENT* const neighbour = fragment->next;
    uint8_t packet[kSourcePacketSize];
    for (uint64_t index = (limit - 1 - first) / kSourcePacketSize + 1; index-- > 0;) {
        const uint64_t offset = first + index * kSourcePacketSize;
        if (offset < lowest) break;
        const uint64_t inFragment = std::min<uint64_t>(kSourcePacketSize, fragment->byteCount - offset);
        if (inFragment < kSourcePacketSize) {
            const uint64_t rest = kSourcePacketSize - inFragment;
            if (!neighbour || neighbour->leadingBytes != rest || rest > kPartialPacketCapacity) continue;
            std::memcpy(packet + inFragment, neighbour->leadingData, rest);
        }
        if (!reader_.read(*fragment, offset, static_cast<uint32_t>(inFragment), packet, true)) continue;
        if (!startsIPicture(packet)) continue;
        point.fragment = fragment;
        point.lba = fragment->startLba + offset / bytesPerSector_;
        point.offset = static_cast<uint32_t>(offset % bytesPerSector_);
        return true;
    }
    return false;
}

void ChainProcessor::findPatPmt(const FragmentList& chain, ProgramTables& tables)
{
    tables.searched = true;
    uint8_t packet[kSourcePacketSize];
    uint32_t filled = 0;
    uint64_t searched = 0;
    for (const STREAM_SEGMENT* fragment = chain.head(); fragment; fragment = fragment->next) {
        // The chain's bytes in order: its first fragment (and a split part)
        // from its first whole packet, every other fragment whole.
        uint64_t offset = fragment == chain.head() || fragment->carried ? fragment->leadingBytes : 0;
        while (offset < fragment->byteCount) {
            if (searched >= kProgramTableSearchBytes) return;
            const uint32_t take =
                static_cast<uint32_t>(std::min<uint64_t>(kSourcePacketSize - filled, fragment->byteCount - offset));
            if (!reader_.read(*fragment, offset, take, packet + filled, false)) return;
            filled += take;
            offset += take;
            searched += take;
            if (filled < kSourcePacketSize) continue;
            filled = 0;
            const PACKET_CLASS cls = classifyPacket(packet);
            std::unique_ptr<PacketCopy>& copy = cls == PKT_PAT ? tables.pat : tables.pmt;
            if ((cls == PKT_PAT || cls == PKT_PMT) && !copy) {
                copy = std::make_unique<PacketCopy>();
                std::memcpy(copy->data(), packet, kSourcePacketSize);
            }
            if (tables.pat && tables.pmt) return;
        }
    }
}
