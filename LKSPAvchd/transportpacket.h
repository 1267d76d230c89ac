// The one decoder of transport packet headers in the AVCHD library: the
// 4-byte source packet header (copy-permission bits, arrival time stamp) and
// the transport packet behind it (header fields, adaptation field, where the
// payload starts). The carver and the clip analysis both read packets
// through it. Every read stays inside the 192 bytes of the source packet,
// whatever lengths the packet claims.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lkspcommon/fieldview.h"

inline constexpr size_t kSourcePacketSize = 192;
// The transport packet's 4-byte header ends here (offsets count from the
// source packet's first byte).
inline constexpr size_t kTransportHeaderEnd = 8;
inline constexpr uint8_t kTransportSyncByte = 0x47;

// The eight fields of the transport packet header.
struct PacketHeader {
    uint8_t syncByte = 0;
    uint8_t transportError = 0;
    uint8_t payloadUnitStart = 0;
    uint8_t priority = 0;
    uint16_t pid = 0;
    uint8_t scramblingControl = 0;
    uint8_t adaptationFieldControl = 0;
    uint8_t continuityCounter = 0;
};

struct TransportPacket {
    uint8_t copyPermission = 0;  // the top two bits of the source packet header
    uint32_t ats = 0;            // arrival time stamp, 30 bits
    PacketHeader header;
    // adaptation_field_control 2 or 3 and 1 or 3. A packet without payload
    // (adaptation field only, or the reserved value 0) keeps the continuity
    // counter of its PID.
    bool hasAdaptationField = false;
    bool hasPayload = false;
    uint8_t adaptationFieldLength = 0;  // 0 without an adaptation field
    // The adaptation field's length fits the packet (a payload after it, when
    // there is one, has at least one byte).
    bool adaptationFieldValid = true;
    bool hasPcr = false;  // the adaptation field carries a PCR
    // Offset of the payload in the source packet; kSourcePacketSize when the
    // packet carries none (no payload, or an adaptation field that fills or
    // overruns the packet).
    size_t payloadOffset = kSourcePacketSize;

    bool startsUnit() const { return header.payloadUnitStart != 0 && hasPayload; }
};

inline constexpr uint32_t kTransportAtsMask = (1u << 30) - 1;
inline constexpr uint8_t kTransportPcrFlag = 0x10;

// Single fields of the first eight bytes, for the hot paths that need one
// or two of them; decodeTransportHeader reads every field through these.
inline uint8_t transportCopyPermission(const uint8_t* p) { return static_cast<uint8_t>(p[0] >> 6); }
inline uint32_t transportAts(const uint8_t* p)
{
    return fieldBE<uint32_t, 0>(viewAt<kTransportHeaderEnd>(p)) & kTransportAtsMask;
}
inline uint8_t transportSyncByte(const uint8_t* p) { return p[4]; }
inline uint8_t transportPayloadUnitStart(const uint8_t* p) { return (p[5] >> 6) & 1; }
inline uint16_t transportPid(const uint8_t* p)
{
    return static_cast<uint16_t>(fieldBE<uint16_t, 5>(viewAt<kTransportHeaderEnd>(p)) & 0x1FFF);
}
inline uint8_t transportScramblingControl(const uint8_t* p) { return static_cast<uint8_t>(p[7] >> 6); }
inline uint8_t transportAdaptationFieldControl(const uint8_t* p) { return (p[7] >> 4) & 3; }
inline uint8_t transportContinuityCounter(const uint8_t* p) { return p[7] & 0x0F; }

// The 33-bit PTS or DTS of a PES header's five-byte field: 3, 15 and 15 bits,
// each followed by a marker bit.
inline uint64_t pesTimeStamp(const uint8_t* p)
{
    const FieldView<5> field = viewAt<5>(p);
    const uint64_t high = (fieldBE<uint8_t, 0>(field) >> 1) & 0x07u;
    const uint64_t middle = fieldBE<uint16_t, 1>(field) >> 1;
    const uint64_t low = fieldBE<uint16_t, 3>(field) >> 1;
    return high << 30 | middle << 15 | low;
}

// The fields of the first eight bytes only (nothing of the adaptation field;
// payloadOffset stays unset): enough for a partial packet of eight bytes.
// Inline, as the next one: the carver decodes every packet of the card.
inline TransportPacket decodeTransportHeader(const uint8_t* p)
{
    TransportPacket packet;
    packet.copyPermission = transportCopyPermission(p);
    packet.ats = transportAts(p);

    PacketHeader& header = packet.header;
    header.syncByte = transportSyncByte(p);
    header.transportError = p[5] >> 7;
    header.payloadUnitStart = transportPayloadUnitStart(p);
    header.priority = (p[5] >> 5) & 1;
    header.pid = transportPid(p);
    header.scramblingControl = transportScramblingControl(p);
    header.adaptationFieldControl = transportAdaptationFieldControl(p);
    header.continuityCounter = transportContinuityCounter(p);

    packet.hasAdaptationField = (header.adaptationFieldControl & 2) != 0;
    packet.hasPayload = (header.adaptationFieldControl & 1) != 0;
    return packet;
}

// The whole decode of a 192-byte source packet.
inline TransportPacket decodeTransportPacket(const uint8_t* p)
{
    TransportPacket packet = decodeTransportHeader(p);
    size_t payload = kTransportHeaderEnd;
    if (packet.hasAdaptationField) {
        packet.adaptationFieldLength = p[kTransportHeaderEnd];
        payload += 1u + packet.adaptationFieldLength;
        // 183 bytes at most, 182 when a payload follows.
        packet.adaptationFieldValid = payload <= kSourcePacketSize - (packet.hasPayload ? 1 : 0);
        packet.hasPcr = packet.adaptationFieldLength >= 7 && packet.adaptationFieldValid &&
                        (p[kTransportHeaderEnd + 1] & kTransportPcrFlag) != 0;
    }
    if (packet.hasPayload && payload < kSourcePacketSize) packet.payloadOffset = payload;
    return packet;
}
