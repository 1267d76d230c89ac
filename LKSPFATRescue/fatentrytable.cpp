#include "fatentrytable.h"

#include <algorithm>

FatEntryTable::FatEntryTable(uint32_t count, uint32_t endMark)
    : count_(count),
      endMark_(endMark),
      kinds_((uint64_t{count} + kEntriesPerWord - 1) / kEntriesPerWord, 0),
      othersBefore_((uint64_t{count} + kEntriesPerWord * kWordsPerCount - 1) / (kEntriesPerWord * kWordsPerCount), 0)
{
}

unsigned FatEntryTable::othersIn(uint64_t word)
{
    // Pairs with both bits set.
    return static_cast<unsigned>(__builtin_popcountll(word & word >> 1 & 0x5555555555555555u));
}

void FatEntryTable::append(uint32_t value)
{
    if (size_ >= count_) return;
    if (!packed_) {
        whole_.push_back(value);
        ++size_;
        return;
    }
    Kind kind = kOther;
    if (value == 0)
        kind = kFree;
    else if (value == uint64_t{size_} + 1)
        kind = kNext;
    else if (value == endMark_)
        kind = kEnd;
    constexpr uint32_t kEntriesPerCount = kEntriesPerWord * kWordsPerCount;
    if (size_ % kEntriesPerCount == 0) othersBefore_[size_ / kEntriesPerCount] = static_cast<uint32_t>(others_.size());
    if (kind == kOther) {
        if (others_.size() >= std::max(count_ / 8, kMinOthers)) {
            unpack();
            append(value);
            return;
        }
        others_.push_back(value);
    }
    kinds_[size_ / kEntriesPerWord] |= uint64_t{kind} << (size_ % kEntriesPerWord * 2);
    ++size_;
}

uint32_t FatEntryTable::at(uint32_t index) const
{
    if (!packed_) return whole_[index];
    const uint32_t wordIndex = index / kEntriesPerWord;
    const uint64_t word = kinds_[wordIndex];
    const unsigned shift = index % kEntriesPerWord * 2;
    switch (word >> shift & 3) {
    case kFree: return 0;
    case kNext: return index + 1;
    case kEnd: return endMark_;
    default: break;
    }
    // The others before this entry: those counted before its group of words,
    // those in the words of the group before its own, those before it in its word.
    uint32_t before = othersBefore_[wordIndex / kWordsPerCount];
    for (uint32_t w = wordIndex / kWordsPerCount * kWordsPerCount; w < wordIndex; ++w) before += othersIn(kinds_[w]);
    before += othersIn(word & ((uint64_t{1} << shift) - 1));
    return others_[before];
}

void FatEntryTable::unpack()
{
    whole_.reserve(count_);
    for (uint32_t i = 0; i < size_; ++i) whole_.push_back(at(i));
    packed_ = false;
    kinds_ = std::vector<uint64_t>();
    othersBefore_ = std::vector<uint32_t>();
    others_ = std::vector<uint32_t>();
}
