// Range checks on the values the database writers put into fixed-width
// fields: a value outside the set the format allows raises the writer's
// "field out of range" error, naming the writer's source and check line.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "lkspcommon/lkexception.h"

class FieldRangeCheck {
public:
    explicit constexpr FieldRangeCheck(const char* source) : source_(source) {}

    [[noreturn]] void fail(uint32_t line) const { throw LkIOException(LkError::FieldOutOfRange, source_, line); }

    static bool oneOf(uint8_t value, std::initializer_list<uint8_t> allowed)
    {
        for (uint8_t candidate : allowed)
            if (value == candidate) return true;
        return false;
    }

private:
    const char* source_;
};
