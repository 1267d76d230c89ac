/*
 * Builds the SIT section the shaped streams carry and computes the CRC that closes it. The order
 * inside selectionInformationSection matters: the length is filled in before the CRC is taken,
 * because the CRC covers it.
 */
#include "mpegsections.h"

#include <algorithm>

// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, initial value all ones,
// no reflection, no final inversion.
uint32_t sectionCrc(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

std::vector<uint8_t> selectionInformationSection(uint64_t bitsPerSecond)
{
    // The field is 22 bits wide, and the cap keeps a higher rate from spilling into the two
    // reserved bits above it. 17,000,000 bit/s becomes 42,500 units, 0xA604, stored as C0 A6 04.
    const uint32_t peakRate = static_cast<uint32_t>(std::min<uint64_t>(bitsPerSecond / 400, 0x3FFFFF));
    std::vector<uint8_t> section = {0x7F,
                                    0xF0,
                                    0x00,  // table_id, syntax and reserved bits, length (set below)
                                    0xFF,
                                    0xFF,  // reserved for future use
                                    0xC1,
                                    0x00,
                                    0x00,  // version 0, current; section 0 of 0
                                    0xF0,
                                    0x0A,  // transmission_info_loop_length 10
                                    0x63,
                                    0x08,  // partial_transport_stream_descriptor
                                    static_cast<uint8_t>(0xC0 | (peakRate >> 16)),
                                    static_cast<uint8_t>(peakRate >> 8),
                                    static_cast<uint8_t>(peakRate),
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0x00,
                                    0x01,
                                    0x80,
                                    0x00};  // service 1, running status 0, no descriptors
    // The length counts what follows its own field, including the CRC still to come: 24 bytes so
    // far give 24 - 3 + 4 = 25.
    section[2] = static_cast<uint8_t>(section.size() - 3 + 4);
    const uint32_t crc = sectionCrc(section.data(), section.size());
    // The CRC goes out most significant byte first, so running sectionCrc over the finished
    // section gives 0.
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<uint8_t>(crc >> shift));
    return section;
}
