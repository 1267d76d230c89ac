// The step pictures of the resource library.
#include "larkspanrsrc/embeddedpicture.h"
#include "larkspanrsrc/larkspanrsrc.h"

extern const EmbeddedPicture kResourcePictures[];

// An unknown id gives null and a size of 0; `size` may be null when the caller does not need the
// length.
const unsigned char* LarkspanRsrcPicture(int id, std::size_t* size)
{
    const EmbeddedPicture* picture = findEmbeddedPicture(kResourcePictures, id);
    if (size != nullptr) {
        *size = picture != nullptr ? picture->size : 0;
    }
    return picture != nullptr ? picture->data : nullptr;
}
