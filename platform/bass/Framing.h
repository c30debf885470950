// Pure helpers: the frame headers of MPEG audio and ADTS, ID3 tags, and which
// of our containers a piece of a stream is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "StreamInfo.h"

namespace ksbass {

// One MPEG audio (layer I, II, III) or ADTS frame header.
struct FrameHeader {
    uint32_t size = 0;        // the whole frame, header included
    uint32_t headerBytes = 0; // 4 for MPEG audio, 7 or 9 for ADTS
    int sampleRate = 0;
    int channels = 0;         // 0: ADTS channel configuration 0 (told in the payload)
    int samples = 0;          // per channel
    uint32_t kbps = 0;        // MPEG audio: as the header says; ADTS: 0
    int layer = 0;            // MPEG audio: 1, 2 or 3; ADTS: 0
    // The fields every frame of one stream shares: a following header that
    // differs here is no header of the same stream (and likely none at all).
    uint32_t fixed = 0;
};

// Bytes a header of each kind needs.
constexpr size_t kMpegHeaderBytes = 4;
constexpr size_t kAdtsHeaderBytes = 7;

// The header at `p` (at least kMpegHeaderBytes / kAdtsHeaderBytes), or none
// when it is no valid header. Free-format MPEG audio (no bit rate) is none.
std::optional<FrameHeader> ParseMpegHeader(const uint8_t* p);
std::optional<FrameHeader> ParseAdtsHeader(const uint8_t* p);

// Bytes an ID3v2 tag at `p` (10 bytes of it) takes, footer included; 0 when there is none.
size_t Id3v2Size(const uint8_t* p, size_t n);

// Whether a layer III frame (all of it at `p`) is the Xing or Info frame an
// encoder puts first: a header of the stream in a frame of silence, no sound.
bool IsInfoFrame(const uint8_t* p, const FrameHeader& h);

// Which container the data is, as far as `n` bytes tell: Ogg when a page
// starts in it, MPEG audio or ADTS where two headers of one stream follow
// each other (a single header is too easily found in any data). When the data
// shows the container `hint` names, that wins over another also found.
// Unknown when none is seen. A leading ID3v2 tag must have been skipped.
Container Sniff(const uint8_t* data, size_t n, Container hint);

// The rate of an ADTS stream, measured from the sizes of its frames as its bytes
// come in (in any slices), before a decoder has read them: ADTS headers name no
// rate, and the first few frames of a stream say little of it. Over the first
// second of frames, each one confirmed by the header that follows it. Gives up
// (Done, rate 0) on data that holds no ADTS, after a bounded amount of it.
class AdtsRateProbe {
public:
    // true when Kbps() changed.
    bool Feed(const uint8_t* data, size_t len);
    uint32_t Kbps() const;        // 0 while no frame is confirmed
    double Seconds() const { return seconds_; }
    bool Done() const { return done_; }

private:
    std::vector<uint8_t> pending_;  // not yet framed: less than two frames
    uint64_t bytes_ = 0;            // of the frames measured
    double seconds_ = 0;
    uint32_t fixed_ = 0;            // the stream's fixed header fields, once a frame is measured
    uint64_t scanned_ = 0;          // bytes passed over without a frame
    bool done_ = false;
};

}  // namespace ksbass
