// The check of an ISO base media file's media data against its index: the
// movie box says where each video sample lies and how large it is, and an
// H.264 or H.265 sample is a chain of NAL units, each after its length, that
// ends exactly where the sample ends. A file whose clusters were taken as
// consecutive while the file lay in pieces holds other data where a later
// piece should be, and the chains break there; the top-level boxes alone do
// not show it when the movie box comes first and the media data runs to
// the end.
#pragma once

#include <cstdint>

#include "cardrange.h"

namespace IsoMedia {
// Whether the video samples that the movie box at `movieOffset` (the whole
// box, `movieSize` bytes) indexes hold whole chains of NAL units within the
// file's `fileEnd` bytes: every sample of a short track, of a long one 64
// spread over it and its last. True when nothing can be checked (no such
// track, a movie box too large to hold); false when a sample fails, lies
// outside the file, or the card cannot give it.
bool videoSamplesHold(CardRange& bytes, uint64_t movieOffset, uint64_t movieSize, uint64_t fileEnd);
}  // namespace IsoMedia
