// The error code an action raises, for tests that expect a code.
#pragma once

#include <cstdint>
#include <functional>

#include "lkspcommon/lkexception.h"

// The code of the LkIOException `action` raises; 0 when it raises none.
inline uint32_t codeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const LkIOException& error) {
        return error.getErrorCode();
    }
    return 0;
}
