// The entries of one FAT copy, built entry by entry in card order and never
// changed afterwards.
//
// Most entries of a card's FAT are free (0), link to the next cluster
// (index + 1) or end a chain with the type's usual end mark: those take two
// bits each, and the others (links of fragmented files, other marks) are
// kept in a list, found through a count of the others before each block of
// 512 entries and the kinds of the entries before it in its block. Most
// words of 32 entries are all free (an empty stretch) or all links to the
// next (the middle of a file): such a word is kept as its class alone, and
// only the mixed words hold their kinds, so that the table of a large card
// takes a small fraction of a bit an entry. A FAT with many others (damaged,
// or not a FAT at all) keeps every entry whole instead, so that a table never
// takes much more than four bytes an entry nor looks entries up slowly; and
// where even that passes the memory the table may take, it gives up.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

class FatEntryTable {
public:
    // A table for `count` entries; `endMark` is the end mark kept in two
    // bits. Kept whole, the entries may take at most `wholeLimitBytes`.
    FatEntryTable(uint32_t count, uint32_t endMark, uint64_t wholeLimitBytes = UINT64_MAX);

    // Appends the next entry; at most `count` of them.
    void append(uint32_t value);

    uint32_t size() const { return size_; }
    // The entry at `index` (below size()).
    uint32_t at(uint32_t index) const;
    // Every entry, when the table keeps them whole; null when it is packed.
    const uint32_t* wholeEntries() const { return packed_ ? nullptr : whole_.data(); }
    // Whether the table gave up: its entries would have had to be kept whole
    // past its limit. It then holds nothing, takes no more entries and must
    // not be read.
    bool overLimit() const { return overLimit_; }

    // While at most this many entries, or an eighth of them, are others,
    // the table stays packed.
    static constexpr uint32_t kMinOthers = 1024;

private:
    enum Kind : unsigned { kFree = 0, kNext = 1, kEnd = 2, kOther = 3 };
    // What a word of 32 entries' kinds holds.
    enum WordClass : unsigned { kAllFree = 0, kAllNext = 1, kMixed = 2 };
    static constexpr uint32_t kEntriesPerWord = 32;
    static constexpr uint64_t kAllNextWord = 0x5555555555555555u;
    // Words per block: a block records the mixed words and the others
    // before it. Two blocks share a word of classes.
    static constexpr uint32_t kWordsPerBlock = 16;
    static constexpr uint32_t kClassesPerWord = 32;
    struct Block {
        uint32_t mixedBefore = 0;
        uint32_t othersBefore = 0;
    };

    // The others among the entries of a word of kinds.
    static unsigned othersIn(uint64_t word);
    WordClass classOf(uint32_t word) const;
    // The kinds of word `word` (below closedWords_, or the one being built).
    uint64_t kindsOf(uint32_t word) const;
    // Files the word being built: its class, and its kinds when mixed.
    void closeWord();
    void unpack();
    void releasePacked();

    uint32_t count_;
    uint32_t endMark_;
    uint64_t wholeLimitBytes_;
    uint32_t size_ = 0;
    bool packed_ = true;
    bool overLimit_ = false;
    std::vector<uint64_t> classes_;  // two bits per word of kinds: word w in classes_[w / 32]
    std::vector<Block> blocks_;      // per kWordsPerBlock words of kinds
    std::deque<uint64_t> mixed_;     // the kinds of the mixed words, in order; grows without copies
    uint64_t building_ = 0;          // the kinds of the word being appended
    uint32_t closedWords_ = 0;
    std::deque<uint32_t> others_;  // the entries of kind kOther, in entry order
    std::vector<uint32_t> whole_;  // every entry, once the table is no longer packed
};
