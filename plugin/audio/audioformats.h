// The audio and video container formats of this plug-in: a check of the
// first sector of a file, and a walk that measures the file on the card.
// Each walk returns the size of the longest whole prefix it could verify
// within the reader's limit, or 0 when not even a file start is there.
#pragma once

#include <cstdint>
#include <optional>

#include "cardrange.h"

namespace LkAudio {

enum class AudioKind { Avi, Wav, Midi, Mp3 };

// The three-letter extension of a kind.
const char* extensionOf(AudioKind kind);

// The kind whose file starts at `sector` (RIFF first, then MIDI, then MP3).
std::optional<AudioKind> recognise(const uint8_t* sector, uint32_t length);

// The file's size in bytes, or 0.
uint64_t measure(AudioKind kind, CardRange& reader);

}  // namespace LkAudio
