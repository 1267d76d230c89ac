// Single 192-byte source packets of a camcorder transport stream: a 4-byte
// header (two copy-permission bits and a 30-bit arrival time stamp, ATS, in
// 27 MHz ticks) followed by a 188-byte MPEG transport packet. The functions
// here hold no state; every read stays inside the 192 bytes of the packet,
// whatever lengths the packet claims.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transportpacket.h"

// ATS values count modulo 2^30.
inline constexpr uint32_t kAtsModulus = 1u << 30;
// A PTS or DTS that a packet does not carry.
inline constexpr uint64_t kNoTimeStamp = UINT64_MAX;

// The usable packet kinds of a camcorder stream, by PID; 0 is a packet the
// carver cannot use.
enum PACKET_CLASS : int {
    PKT_NONE = 0,
    PKT_PAT = 20,              // 0x0000
    PKT_PMT = 21,              // 0x0100
    PKT_SIT = 22,              // 0x001F
    PKT_PCR = 23,              // 0x1001
    PKT_VIDEO = 24,            // 0x1011
    PKT_VIDEO_DEPENDENT = 25,  // 0x1012
    PKT_AUDIO_0 = 26,          // 0x1100 .. 0x1103
    PKT_AUDIO_1 = 27,
    PKT_AUDIO_2 = 28,
    PKT_AUDIO_3 = 29,
    PKT_GRAPHICS_0 = 30,  // 0x1200, 0x1201
    PKT_GRAPHICS_1 = 31,
    PKT_INTERACTIVE_0 = 32,  // 0x1400, 0x1401
    PKT_INTERACTIVE_1 = 33,
    PKT_NULL = 34,  // 0x1FFF
    // 0x0011: the service description that muxers for broadcast and for
    // other recorders put between the camcorder PIDs; its counter is not kept.
    PKT_SDT = 35,
};

// Slots of the per-stream tables that a fragment keeps. PES state covers the
// first six, time stamps the first eight, continuity counters all eleven.
enum StreamSlot : int {
    kSlotVideo = 0,
    kSlotDependentVideo = 1,
    kSlotAudio0 = 2,  // .. kSlotAudio0 + 3
    kSlotGraphics0 = 6,
    kSlotGraphics1 = 7,
    kSlotPat = 8,
    kSlotPmt = 9,
    kSlotSit = 10,
};
inline constexpr int kPesSlots = 6;
inline constexpr int kStampSlots = 8;
inline constexpr int kCounterSlots = 11;

// The slot of a class in each table, or -1 when the table does not track it.
int pesSlot(PACKET_CLASS cls);
int stampSlot(PACKET_CLASS cls);
int counterSlot(PACKET_CLASS cls);

// Class of a packet from its first eight bytes: 0 when the copy-permission
// bits are set, the sync byte is missing, the packet is scrambled or the PID
// is not one of a camcorder stream.
PACKET_CLASS classifyPacket(const uint8_t* packet);
// The class of a partial packet of `bytes` bytes: 0 when it is too short to
// hold the header.
PACKET_CLASS classifyPartialPacket(const uint8_t* packet, uint32_t bytes);
PacketHeader readPacketHeader(const uint8_t* packet);

// Whether the packet carries a payload (adaptation_field_control 1 or 3). A
// packet without one keeps the continuity counter of its PID.
bool hasPayload(const uint8_t* packet);

// The arrival time stamp: the low 30 bits of bytes 0-3.
uint32_t packetAts(const uint8_t* packet);
// later - earlier modulo 2^30: a wrap from near 2^30 to a small value is a
// small step.
uint32_t atsDifference(uint32_t earlier, uint32_t later);

// The program clock reference of the packet's adaptation field, in 27 MHz
// ticks (base x 300 + extension); false when it carries none.
bool getPcr(const uint8_t* packet, uint64_t& pcr);

// Offset of the payload inside the source packet; kSourcePacketSize when the
// packet carries none (no payload flag, or an adaptation field that fills or
// overruns the packet).
size_t payloadOffset(const uint8_t* packet);
// Size of the PES header at the payload start of a PES-starting packet, as
// the camcorder writes it: 9 bytes, 14 with a PTS, 19 with PTS and DTS.
size_t pesHeaderSize(const uint8_t* packet);

// PTS (video, dependent video, audio and graphics) and DTS (video, dependent
// video and graphics) of a PES-starting packet, modulo 2^32; kNoTimeStamp
// when there is none.
uint64_t getPts(const uint8_t* packet);
uint64_t getDts(const uint8_t* packet);
// The stamp a fragment keeps for a packet: the DTS, else the PTS, for video
// and graphics; the PTS for audio.
uint64_t getDecodingStamp(const uint8_t* packet, PACKET_CLASS cls);

// Payload bytes of a video or audio packet that count towards its PES length
// (the start code, stream id and length field of a PES start not counted);
// -1 for other classes. Never negative for the classes it counts.
int32_t getPesPayloadBytes(const uint8_t* packet);
// PES_packet_length of a PES-starting packet; UINT32_MAX when the packet
// starts no PES or the field lies beyond the packet.
uint32_t getPesPacketLength(const uint8_t* packet);

// Picture type of the access unit a video packet starts: 0 I-picture, 1 and
// 2 P- and B-pictures, 3 unknown. The access unit delimiter's
// primary_pic_type decides when it is 0, 1 or 2; when it says 7 ("any slice
// type", as many encoders write it) or there is no delimiter, the NAL units
// that follow in the packet decide: an IDR slice or a sequence parameter set
// (sent before every random-access picture) is an I-picture, else the first
// slice's slice_type.
int getPictureType(const uint8_t* packet);
// The picture kind of a slice from the bytes after its NAL header
// (first_mb_in_slice, then slice_type): 0 for I and SI slices, 1 for P and
// SP, 2 for B, 3 when the header is cut short or malformed.
int sliceHeaderKind(const uint8_t* header, size_t size);

// Looks for the camcorder's recording-time user data (an unregistered
// user-data SEI whose identifier is followed by "MDPM"). Found: the offset of
// the first byte after "MDPM" and the bytes its payload still holds.
bool findMdpm(const uint8_t* packet, size_t& dataOffset, uint32_t& needed);
// The local recording time of gathered MDPM bytes as a time value; 0 when
// the date or time is missing or invalid.
int64_t parseMdpm(const uint8_t* data, size_t length);
// Whether a recording time is set: 0 and every value whose local year is
// 1970 or earlier (the zero time value lies in 1969 west of UTC) are unset.
bool isRecordingTimeSet(int64_t time);
