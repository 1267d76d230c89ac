/*
 * Packs FAT entries into two-bit kinds, 32 to a word, and stores a word only when it is neither
 * all free nor all links to the next cluster; those two cases take just a class. append fills
 * building_, closeWord files each finished word, and at finds a stored word or value by counting
 * the ones before it. Too many irregular values make append switch to whole entries or, if those
 * would pass the byte limit, drop the data and ignore further entries.
 */
#include "lkspfatrescue/fatentrytable.h"

#include <algorithm>

FatEntryTable::FatEntryTable(uint32_t count, uint32_t endMark, uint64_t wholeLimitBytes)
    : count_(count), endMark_(endMark), wholeLimitBytes_(wholeLimitBytes)
{
    // Rounds up, in 64 bits so that a count near the 32-bit maximum does not wrap: 100 entries
    // take 4 words.
    const uint64_t words = (uint64_t{count} + kEntriesPerWord - 1) / kEntriesPerWord;
    classes_.assign((words + kClassesPerWord - 1) / kClassesPerWord, 0);
    blocks_.assign((words + kWordsPerBlock - 1) / kWordsPerBlock, Block{});
}

// The mask keeps the low bit of each pair, so bits of neighbouring pairs never combine: binary
// 1110 holds the pairs 11 and 10 and counts as 1.
unsigned FatEntryTable::othersIn(uint64_t word)
{
    // Pairs with both bits set.
    return static_cast<unsigned>(__builtin_popcountll(word & word >> 1 & 0x5555555555555555u));
}

FatEntryTable::WordClass FatEntryTable::classOf(uint32_t word) const
{
    return static_cast<WordClass>(classes_[word / kClassesPerWord] >> (word % kClassesPerWord * 2) & 3);
}

uint64_t FatEntryTable::kindsOf(uint32_t word) const
{
    // The word still being filled has no class yet; unpack depends on reading it here.
    if (word >= closedWords_) return building_;
    switch (classOf(word)) {
    case kAllFree: return 0;
    case kAllNext: return kAllNextWord;
    default: break;
    }
    // The mixed words before it: those before its block, and those of its
    // block before it (the high bit of a class is set for a mixed word only).
    const unsigned position = word % kClassesPerWord * 2;
    // Works only while all words of a block have their classes in the same element of classes_.
    // With blockStart 0 and position 6, the mask below covers bits 0 to 5, three classes.
    const unsigned blockStart = position / (kWordsPerBlock * 2) * (kWordsPerBlock * 2);
    const uint64_t between =
        classes_[word / kClassesPerWord] & ((uint64_t{1} << position) - (uint64_t{1} << blockStart));
    const auto before = static_cast<uint32_t>(__builtin_popcountll(between & 0xAAAAAAAAAAAAAAAAu));
    return mixed_[blocks_[word / kWordsPerBlock].mixedBefore + before];
}

// The last word may be short. Its unused pairs stay 0, the free kind, so a short run of links is
// stored as a mixed word.
void FatEntryTable::closeWord()
{
    WordClass wordClass = kMixed;
    if (building_ == 0)
        wordClass = kAllFree;
    else if (building_ == kAllNextWord)
        wordClass = kAllNext;
    else
        mixed_.push_back(building_);
    classes_[closedWords_ / kClassesPerWord] |= uint64_t{wordClass} << (closedWords_ % kClassesPerWord * 2);
    building_ = 0;
    ++closedWords_;
}

void FatEntryTable::append(uint32_t value)
{
    if (size_ >= count_ || overLimit_) return;
    if (!packed_) {
        whole_.push_back(value);
        ++size_;
        return;
    }
    Kind kind = kOther;
    // Entry 5 holding 6 is kNext. The sum is widened so that it cannot wrap to 0.
    if (value == 0)
        kind = kFree;
    else if (value == uint64_t{size_} + 1)
        kind = kNext;
    else if (value == endMark_)
        kind = kEnd;
    constexpr uint32_t kEntriesPerBlock = kEntriesPerWord * kWordsPerBlock;
    // Taken before this entry is added, when each earlier word is closed, so both counts cover
    // exactly the blocks before this one.
    if (size_ % kEntriesPerBlock == 0)
        blocks_[size_ / kEntriesPerBlock] = {static_cast<uint32_t>(mixed_.size()),
                                             static_cast<uint32_t>(others_.size())};
    if (kind == kOther) {
        // A table of 80000 entries allows 10000 others, one of 4000 allows 1024.
        if (others_.size() >= std::max(count_ / 8, kMinOthers)) {
            if (uint64_t{count_} * sizeof(uint32_t) > wholeLimitBytes_) {
                overLimit_ = true;
                releasePacked();
                return;
            }
            // unpack clears packed_, so the repeated call stores the value whole and goes no
            // deeper.
            unpack();
            append(value);
            return;
        }
        others_.push_back(value);
    }
    building_ |= uint64_t{kind} << (size_ % kEntriesPerWord * 2);
    ++size_;
    if (size_ % kEntriesPerWord == 0 || size_ == count_) closeWord();
}

uint32_t FatEntryTable::at(uint32_t index) const
{
    if (!packed_) return whole_[index];
    const uint32_t word = index / kEntriesPerWord;
    const uint64_t kinds = kindsOf(word);
    const unsigned shift = index % kEntriesPerWord * 2;
    switch (kinds >> shift & 3) {
    case kFree: return 0;
    case kNext: return index + 1;
    case kEnd: return endMark_;
    default: break;
    }
    // The others before this entry: those before its block, those in the
    // words of its block before its own, those before it in its word.
    uint32_t before = blocks_[word / kWordsPerBlock].othersBefore;
    for (uint32_t w = word / kWordsPerBlock * kWordsPerBlock; w < word; ++w) before += othersIn(kindsOf(w));
    before += othersIn(kinds & ((uint64_t{1} << shift) - 1));
    return others_[before];
}

void FatEntryTable::unpack()
{
    whole_.reserve(count_);
    // at needs the packed data, so the flag and the release come after this loop.
    for (uint32_t i = 0; i < size_; ++i) whole_.push_back(at(i));
    packed_ = false;
    releasePacked();
}

void FatEntryTable::releasePacked()
{
    // Fresh containers give the memory back, which clear() need not do.
    classes_ = std::vector<uint64_t>();
    blocks_ = std::vector<Block>();
    mixed_ = std::deque<uint64_t>();
    others_ = std::deque<uint32_t>();
}
