// Real files of every kind the wizard knows, made at test time: ffmpeg
// encodes test patterns and tones (JPEG, PNG, GIF, BMP, ICO, TIFF, MP4 with
// its media data first, MOV with its movie box first, AVI, MPEG program
// stream, WAV, MP3); the MIDI file is written by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scratchdir.h"

struct MediaFile {
    std::string extension;  // upper case, without dot: "JPG", "MP4", ...
    std::vector<uint8_t> bytes;
};

// One file of each kind (and a second, larger MP4), in a fixed order. Throws std::runtime_error with
// ffmpeg's messages when ffmpeg fails.
std::vector<MediaFile> makeMediaFiles(const ScratchDir& scratch);

// A JPEG picture of about `width` x `height` (noise makes it large enough to
// spread over many clusters).
std::vector<uint8_t> makeJpeg(const ScratchDir& scratch, int width, int height, const std::string& name);

// A two-track standard MIDI file with a short tune.
std::vector<uint8_t> makeMidiFile();

std::vector<uint8_t> readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
