// Transport streams exactly as ffmpeg (or, on request, GStreamer's mpegtsmux
// in its m2ts mode) muxes them; by default ffmpeg in its 192-byte-packet mode
// at a constant mux rate (`-f mpegts -mpegts_m2ts_mode 1 -muxrate R`), with
// the PIDs of a camcorder (PMT 0x0100, H.264 video 0x1011, AC-3 audio
// 0x1100), as a recorder other than a camcorder writes them: PCR on the video
// PID in adaptation-field-only packets, PES lengths of 0 for video, access
// unit delimiters whose primary_pic_type is 7, an SDT, null packets wherever
// the mux rate leaves room, no recording times. Optionally the PMT's video
// entry gets the HDMV registration descriptor; nothing else is changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct MuxedStreamSpec {
    int width = 1920;
    int height = 1080;
    bool interlaced = true;
    int fpsNum = 25;
    int fpsDen = 1;
    int gopLength = 13;             // fixed closed GOPs of this many pictures
    int gops = 3;                   // the stream holds exactly gops x gopLength pictures
    uint32_t muxRate = 17000000;    // bit/s
    bool hdmvRegistration = false;  // the video entry's HDMV registration descriptor
    // x264's thread count. x264 places slices and reference decisions by its
    // thread count, so the bytes depend on it; pinning it keeps a stream the
    // same on every machine. 1 unless a test wants the multi-threaded layout.
    int encoderThreads = 1;
    // The last GOP's pictures; 0: as many as the others.
    int lastGopLength = 0;
    enum class Audio { Ac3Stereo, Ac3Surround, Lpcm };
    Audio audio = Audio::Ac3Stereo;
    // GStreamer's `mpegtsmux m2ts-mode=true` as it writes by default (no mux
    // rate: packets stamped as they come, no null packets but the padding
    // of the last aligned unit) instead of ffmpeg. Video and audio are
    // encoded by ffmpeg either way.
    bool gstreamer = false;
    // The SDT packets taken out, as a muxer that writes none leaves their
    // slots empty (ffmpeg writes one every half second); null packets pad
    // the stream to a whole aligned unit again.
    bool withoutServiceTables = false;
    // Another test picture (ffmpeg's testsrc instead of testsrc2): a second
    // recording with the same settings, timing and stamps but other bytes.
    bool otherPicture = false;

    // A short name for messages and file names ("1080i25-17M-hdmv"; "-2t"
    // follows when x264 ran with two threads, "-g10+4" other GOP lengths
    // than the camcorder's, then the audio, muxer and taken-out tables).
    std::string name() const;
};

// A stream as a recorder other than a camcorder muxes it: 1440 (1080 lines)
// or 1280 (720 lines) wide, no HDMV registration, two GOPs of `gopLength`
// pictures, the last one `lastGopLength` long.
MuxedStreamSpec otherRecorderStream(int height, bool interlaced, int fpsNum, int fpsDen, uint32_t muxRate,
                                    int gopLength, int lastGopLength);
// The real muxers' streams of both frame-rate families: ffmpeg at constant
// mux rates and GStreamer's m2ts mode, the camcorder's GOP lengths and
// others, each with a shorter last GOP, AC-3 in stereo and 5.1 and LPCM, and
// a stream whose SDT packets were taken out.
const std::vector<MuxedStreamSpec>& otherRecorderStreams();
// A 720p50 stream of two 25-picture GOPs at 24 Mbit/s: the progressive
// recording beside the default 1080i25 one.
MuxedStreamSpec progressiveMuxedStream();

// `length` bytes of `stream` from `from`: a piece of a stream as it may lie
// on a card.
struct StreamPiece {
    const std::vector<uint8_t>* stream;
    size_t from, length;
};
// The streams of `specs` in pieces, in order: the n-th in 1 + n % 5 pieces
// cut at boundaries of clusters of 2048 << (n % 3) bytes.
std::vector<StreamPiece> piecesAtClusterBoundaries(std::span<const MuxedStreamSpec> specs);

// The stream of `spec`, encoded once per spec and test run (later calls
// return the same bytes). Throws std::runtime_error when ffmpeg or
// gst-launch-1.0 fails.
const std::vector<uint8_t>& muxedStream(const MuxedStreamSpec& spec);
// The ffmpeg command that writes the stream of `spec` muxed by ffmpeg (before
// service tables are taken out or an HDMV registration is added) to `output`.
std::vector<std::string> muxedStreamCommand(const MuxedStreamSpec& spec, const std::string& output);

// Inserts the HDMV registration descriptor (video format and frame-rate code)
// as the first descriptor of the H.264 entry of every PMT packet, with a new
// CRC. Throws std::invalid_argument when a PMT does not fit one packet.
std::vector<uint8_t> addHdmvRegistration(const std::vector<uint8_t>& stream, uint8_t videoFormat,
                                         uint8_t frameRateCode);

// Whether `carved` is `source` followed by nothing but null packets up to a
// whole number of 6144-byte units (the padding a restored stream may get).
bool isSourceWithPadding(const std::vector<uint8_t>& carved, const std::vector<uint8_t>& source);
