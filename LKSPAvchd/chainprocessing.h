// The last steps of a scan, after the join passes: chains that are not
// camcorder recordings or cannot be played are dropped, each chain is cut
// after its last complete group of pictures, the chains are ordered by
// recording time and long chains are split at I-pictures.
#pragma once

#include <cstdint>

#include "fragmentreader.h"
#include "streamsegment.h"

class LkSectorStream;

class ChainProcessor {
public:
    // Parts of a split chain stay below this size: the largest file a
    // camcorder writes on a FAT32 card.
    static constexpr uint64_t kDefaultSplitSize = 1ull << 31;

    ChainProcessor(FragmentList& list, LkSectorStream& stream, uint32_t bytesPerSector, uint64_t splitSize);

    void run();

    // Pictures of a complete group of pictures by frame-rate code; 0 when
    // the code is unknown.
    static uint32_t expectedPictures(int32_t frameRateCode);

private:
    struct SplitPoint {
        STREAM_SEGMENT* fragment = nullptr;
        uint64_t lba = 0;
        uint32_t offset = 0;
    };
    struct ProgramTables {
        bool searched = false;
        std::unique_ptr<PacketCopy> pat;
        std::unique_ptr<PacketCopy> pmt;
    };

    void dropExcludedChains();
    // Marks each chain that does not open with a PAT packet as a piece.
    void markHeadlessChains();
    void trimLastGop();
    void trimChainEnd(STREAM_SEGMENT* end);
    // Whether the stream ends with the chain's last packet: null packets pad
    // it to a whole aligned unit, or the card behind it ends, was never
    // written, or holds the next recording's program tables.
    bool endsStream(const STREAM_SEGMENT* end);
    // The stream bytes of the chain that ends at `end`, from its first whole packet.
    uint64_t chainBytes(const STREAM_SEGMENT* end) const;
    void dropIncompleteChains();
    void orderByRecordingTime();
    void splitLongChains();
    void splitChain(FragmentList& chain);
    bool findIPictureBefore(STREAM_SEGMENT* partFirst, STREAM_SEGMENT* fragment, uint64_t endOffset, SplitPoint& point);
    bool findIPictureIn(STREAM_SEGMENT* fragment, bool partStart, uint64_t endOffset, SplitPoint& point);
    void findPatPmt(const FragmentList& chain, ProgramTables& tables);
    void eraseChain(STREAM_SEGMENT* first);

    FragmentList& list_;
    const uint32_t bytesPerSector_;
    const uint64_t splitSize_;
    const uint64_t cardSectors_;
    FragmentReader reader_;
};
