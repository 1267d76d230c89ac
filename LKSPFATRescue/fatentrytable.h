// The entries of one FAT copy, built entry by entry in card order and never
// changed afterwards.
//
// Most entries of a card's FAT are free (0), link to the next cluster
// (index + 1) or end a chain with the type's usual end mark: those take two
// bits each, and the others (links of fragmented files, other marks) are
// kept in a list, found through a count of the others before each 256
// entries and the kinds of the entries before it in those 256. A FAT with many others (damaged, or not a FAT at all) keeps every
// entry whole instead, so that a table never takes much more than four bytes
// an entry nor looks entries up slowly.
#pragma once

#include <cstdint>
#include <vector>

class FatEntryTable {
public:
    // A table for `count` entries; `endMark` is the end mark kept in two bits.
    FatEntryTable(uint32_t count, uint32_t endMark);

    // Appends the next entry; at most `count` of them.
    void append(uint32_t value);

    uint32_t size() const { return size_; }
    // The entry at `index` (below size()).
    uint32_t at(uint32_t index) const;
    // Every entry, when the table keeps them whole; null when it is packed.
    const uint32_t* wholeEntries() const { return packed_ ? nullptr : whole_.data(); }

    // While at most this many entries, or an eighth of them, are others,
    // the table stays packed.
    static constexpr uint32_t kMinOthers = 1024;

private:
    enum Kind : unsigned { kFree = 0, kNext = 1, kEnd = 2, kOther = 3 };
    // Words of kinds per count of others: a count per word would cost as
    // much as half the kinds.
    static constexpr uint32_t kWordsPerCount = 8;
    static constexpr uint32_t kEntriesPerWord = 32;
    // The others among the entries of a word of kinds.
    static unsigned othersIn(uint64_t word);
    void unpack();

    uint32_t count_;
    uint32_t endMark_;
    uint32_t size_ = 0;
    bool packed_ = true;
    std::vector<uint64_t> kinds_;         // two bits per entry: entry i in word i / 32
    std::vector<uint32_t> othersBefore_;  // per kWordsPerCount words of kinds: the others before them
    std::vector<uint32_t> others_;        // the entries of kind kOther, in entry order
    std::vector<uint32_t> whole_;         // every entry, once the table is no longer packed
};
