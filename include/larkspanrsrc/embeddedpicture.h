// A picture embedded as PNG data; tables of them end with an id of 0.
#pragma once

#include <cstddef>

struct EmbeddedPicture {
    int id;
    const unsigned char* data;
    std::size_t size;
};

// The entry of `id` in `table`; null when there is none.
inline const EmbeddedPicture* findEmbeddedPicture(const EmbeddedPicture* table, int id)
{
    for (; table->data != nullptr; ++table) {
        if (table->id == id) {
            return table;
        }
    }
    return nullptr;
}
