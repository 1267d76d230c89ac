// The camera-raw preview finder over the fuzz input taken as a whole file.
// Whatever the input, the finder must not read outside it, loop without end
// or hand back a preview that does not lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rawimagehelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemoryRawPreviewSource source(data, size);
    uint64_t offset = 0;
    uint32_t length = 0;
    if (FindRawPreview(source, offset, length)) {
        if (length == 0 || offset > size || length > size - offset) std::abort();
        if (ReadRawPreview(source).size() != length) std::abort();
    }
    return 0;
}
