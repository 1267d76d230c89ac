// The cards the controller tests rescue: FAT cards made with mkfs.fat and
// mtools holding live and deleted files (some of the test format), and a card
// without a file system holding test-format files at known sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faultsectordevice.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"
#include "testcard.h"

inline constexpr const char* kCardDrive = "controller-card";

struct FatCardCase {
    int fatType;
    uint64_t sizeBytes;
};

// A card the test opened, as a tool opens one and hands it to the
// controller (useCard), with the memory device behind it for fault
// injection and read counts.
struct OpenedCard {
    std::shared_ptr<LkSectorStream> card;
    std::shared_ptr<FaultSectorDevice> device;
};

// A card open on a memory device holding `bytes`, named `drive`.
OpenedCard openCardBytes(std::vector<uint8_t> bytes, const std::string& drive = kCardDrive);
// The same with the bytes of an image file.
OpenedCard openCardImage(const std::string& image, const std::string& drive = kCardDrive);

// A FAT card with live files, deleted files (one of them a ".MTS" name that
// holds no stream, one of the test format) and a file big enough to be
// saved in the background.
CardManifest buildControllerCard(const FatCardCase& card, const ScratchDir& scratch, uint64_t bigFileSize = 0);

// The sha256 of every file that a rescue must give back: live files and
// deleted files whose clusters still hold them; without AVCHD rescue, no
// file named ".MTS" (such a find is not offered).
std::vector<std::string> expectedShas(const CardManifest& card, int avchd);

// A card of `sectors` zero sectors with test-format files at the given
// sectors; `expected` receives the sha256 of each file as it must be saved
// (a scrambled file is saved unscrambled, by its plug-in).
std::vector<uint8_t> buildCardWithoutFileSystem(uint64_t sectors, std::vector<std::string>& expected);

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed);
// A plain test-format file of `payload` random bytes.
std::vector<uint8_t> testFormatFile(size_t payload, uint32_t seed);
