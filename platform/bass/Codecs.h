// The codecs behind the Decoder, each over its Debian library: MPEG audio
// (libmpg123), AAC (faad2), Vorbis (libvorbis), Opus (libopus). Each turns
// one frame or Ogg packet into float stereo at the stream's own rate; the
// Resampler (speexdsp) brings that to the output rate.
//
// All of them belong to the thread that runs the Decoder (Open, then Run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ogg/ogg.h>  // its types are unnamed structs: no forward declaring them

struct SpeexResamplerState_;

namespace ksbass {

// What one frame or packet decoded to: float stereo, interleaved.
struct Sound {
    std::vector<float> stereo;
    size_t frames = 0;
    int rate = 0;
};

// A frame-based codec: one whole frame in, its sound out.
class FrameCodec {
public:
    virtual ~FrameCodec() = default;
    virtual const char* Name() const = 0;
    // Decodes the frame into `out` (which may come out empty: the codec's own
    // delay, a frame of silence it skips). False when the frame was damaged and
    // dropped, or the codec could not start on it.
    virtual bool Decode(const uint8_t* frame, size_t size, Sound& out) = 0;
};

// MPEG audio layer I, II or III: fed whole frames, with their headers.
std::unique_ptr<FrameCodec> NewMpegCodec(int layer);
// AAC in ADTS: fed whole ADTS frames, with their headers.
std::unique_ptr<FrameCodec> NewAdtsCodec();

// The codec of one link of an Ogg stream: its header packets, then audio.
class OggCodec {
public:
    virtual ~OggCodec() = default;
    virtual const char* Name() const = 0;
    // The header packets after the first one: true while more are expected.
    // False with Failed() when the headers are broken.
    virtual bool WantsHeader() const = 0;
    virtual bool Header(ogg_packet& packet) = 0;
    // The link's comments, once the headers are in.
    virtual const std::string& Artist() const = 0;
    virtual const std::string& Title() const = 0;
    virtual int Rate() const = 0;
    // The rate the stream says it was made for, 0 when it says none.
    virtual uint32_t NominalKbps() const = 0;
    // Decodes an audio packet; a damaged one leaves `out` empty. The link's
    // last packet (e_o_s) ends the sound where its granule position says.
    virtual void Decode(ogg_packet& packet, Sound& out) = 0;
};

// The codec whose first (b_o_s) packet this is, or none when we know no such
// codec or the packet is broken.
std::unique_ptr<OggCodec> NewOggCodec(ogg_packet& first);

// Sample rate conversion of float stereo to one output rate (speexdsp: a small
// library that needs nothing beyond libc, where libsoxr brings OpenMP's runtime
// along; its "desktop" quality is clean for music). The input rate
// is fixed for the converter's life. Passes the sound through untouched when
// the two rates are equal. Counts what went in and out, so that Flush gives
// exactly the output the input calls for: what comes out lines up with what
// went in, without the filter's delay at the start or the end.
class Resampler {
public:
    Resampler(int inRate, int outRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    bool Ok() const { return inRate_ == outRate_ || state_; }
    int InRate() const { return inRate_; }
    // Appends the converted sound to `out` (interleaved stereo); returns the frames appended.
    size_t Process(const float* stereo, size_t frames, std::vector<float>& out);
    // Appends what the filter still holds.
    size_t Flush(std::vector<float>& out);

private:
    const int inRate_, outRate_;
    SpeexResamplerState_* state_ = nullptr;
    uint64_t in_ = 0, out_ = 0;  // frames so far
};

}  // namespace ksbass
