// The decoding side of a stream: our own framing over the download ring, a
// codec per format (Codecs.h), resampled to float stereo at the output rate.
//
// data path: ring -> input buffer -> frames (MPEG audio, ADTS: headers parsed
// here) or Ogg pages and packets (libogg) -> codec -> stereo -> resampler ->
// PCM ring (-> output)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Codecs.h"
#include "Framing.h"
#include "StreamInfo.h"

namespace ksbass {

// What the decoder needs from its stream. Called on whichever thread runs
// Open or Run (one at a time).
class DecoderHost {
public:
    virtual ~DecoderHost() = default;
    // Blocks until some input is there. Returns the bytes read, 0 at the end
    // of the input, or -1 when the stream is being stopped.
    virtual int ReadInput(uint8_t* buf, int size) = 0;
    virtual bool StopRequested() = 0;
    // Input bytes the decoder has taken from the ring so far.
    virtual uint64_t InputConsumed() = 0;
    // The next output comes from the packet that starts at this input byte.
    virtual void OnPacket(int64_t inputPos) = 0;
    // The stream's own comments gave a new metadata text (Ogg), for the next output.
    virtual void OnCommentTitle(std::string text) = 0;
    // The input has ended: whether the decoder's last frames still belong to
    // the sound (the server closed) or would come after a silence (a stall, a
    // broken connection) and are better dropped.
    virtual bool DrainAtEnd() = 0;
    // Blocks until the frames are taken; false when the stream is being stopped.
    virtual bool WritePcm(const float* interleaved, size_t frames) = 0;
    // The stream's own bit rate as read so far (kbit/s): `exact` when every frame's
    // header (MP3) or the link's identification header (Ogg) named this rate, else
    // an average of what the frames measure (ADTS, MP3 of varying rate).
    virtual void OnBitrate(uint32_t /*kbps*/, bool /*exact*/) {}
};

class Decoder {
public:
    struct Result {
        int error = 0;               // KSBASS_OK or the code for the caller
        uint32_t bitrateKbps = 0;    // as the codec or the first packets tell, 0 when unknown
        std::string formatName;      // "mp3", "aac", "ogg"
        std::string codecName;       // "mp3float" (or "mp2float", "mp1float"), "aac", "vorbis", "opus"
        int sampleRate = 0;          // the stream's own rate
        std::string commentTitle;    // the Ogg comments' title, as metadata text
    };

    Decoder(DecoderHost& host, int outRate);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Opens the input and decodes the first frame, so that the format is known.
    // With no container named, detection looks at no more than `formatProbeBytes`;
    // reads at most about `maxOpenBytes` of input before it gives up.
    Result Open(Container container, uint32_t formatProbeBytes, uint32_t maxOpenBytes);

    // Decodes until the input ends, breaks for good or the stream is stopped.
    void Run();

private:
    // One frame or packet the codec decoded: its sound, and where it began in the input.
    struct Unit {
        int64_t pos = -1;
        bool last = false;  // the input ended right after it: held back data, see DrainAtEnd
        double kbps = 0;    // as its header or the link tells, 0 when unknown
        bool measured = false;  // kbps is the frame's size over its length (ADTS), not a header's figure
        Sound sound;
    };
    enum class Next { Unit, End, Stop };

    // Reads more input into in_ (FillOgg: into libogg's buffer); false at the end
    // of the input, a stop (stopped_) or when Open has read all it may (overLimit_).
    bool Fill();
    bool FillOgg();
    bool MayRead();
    size_t Available() const { return in_.size() - inAt_; }
    void Consume(size_t n);
    // Skips an ID3v2 tag at the input's front; false when the input ended inside it.
    bool SkipId3v2(size_t bytes);
    // The next frame of MPEG audio or ADTS, decoded into `unit`.
    Next NextFrame(Unit& unit);
    // The next Ogg audio packet, decoded into `unit`; a new link's headers on the way.
    Next NextPacket(Unit& unit);
    Next NextUnit(Unit& unit);
    // Adds a unit's rate to what is told to the host, over the first second or so.
    void MeasureRate(double kbps, bool measured);
    // A link's first page: a new codec when it is one we know.
    bool StartLink(ogg_page& page, int64_t pos);
    // The link's comments are all in: its title, for Open's result or for the host.
    void AnnounceLink();
    // false when the stream is being stopped
    bool Emit(const Sound& sound);
    bool Flush();

    DecoderHost& host_;
    const int outRate_;
    // Owned by the thread that runs Open, then by the one that runs Run.
    Container container_ = Container::Unknown;
    bool ogg_ = false;
    bool inputEnded_ = false;  // the host said the input has ended
    bool stopped_ = false;     // the host said the stream is being stopped
    bool running_ = false;     // in Run: comments go to the host
    uint64_t readLimit_ = UINT64_MAX;  // input Open may read (then no limit)
    bool overLimit_ = false;
    // MPEG audio and ADTS: the input not yet framed, in_[inAt_...], and the
    // input position of in_[inAt_]. Never more than a frame or two.
    std::vector<uint8_t> in_;
    size_t inAt_ = 0;
    int64_t inPos_ = 0;
    bool synced_ = false;     // the last frame was followed by a header of the same stream
    uint32_t fixed_ = 0;      // that stream's fixed header fields
    std::unique_ptr<FrameCodec> frameCodec_;
    uint32_t codecFixed_ = 0;  // the fixed header fields of the stream frameCodec_ decodes
    // Ogg: libogg's page sync and the current link's packets.
    ogg_sync_state oggSync_{};
    ogg_stream_state oggStream_{};
    bool haveStream_ = false;     // oggStream_ is set up, for a link's serial
    int64_t oggPos_ = 0;          // input position of the next byte ogg sync has not framed
    int64_t pagePos_ = 0;         // where the page now giving packets began
    std::unique_ptr<OggCodec> oggCodec_;
    std::string lastComment_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> out_;
    bool begun_ = false;         // sound other than the leading exact silence has gone out
    int leadingBudget_ = -1;     // frames of leading silence still to pass over (-1: not yet known)
    Unit pending_;               // Open's first decoded unit, for Run to play first
    bool havePending_ = false;
    // The rate over the stream's first units, as told to the host.
    double rateSum_ = 0;
    int rateUnits_ = 0;
    bool rateExact_ = true;      // every unit so far named the same rate in a header
    double firstRate_ = 0;
};

}  // namespace ksbass
