// The resource library: the wizard's Dutch texts (string table 10100-10239,
// UTF-8) and its step pictures 5001-5007 (PNG). Data only.
#pragma once

#include <cstddef>

#define LARKSPAN_RSRC_EXPORT extern "C" __attribute__((visibility("default")))

// The text of string `id`, UTF-8 and terminated; null when there is none.
LARKSPAN_RSRC_EXPORT const char* LarkspanRsrcString(int id);
// The PNG bytes of picture `id` and their count in `size`; null (size 0)
// when there is none.
LARKSPAN_RSRC_EXPORT const unsigned char* LarkspanRsrcPicture(int id, std::size_t* size);
