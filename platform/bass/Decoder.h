// The decoding side of a stream: FFmpeg over the download ring, resampled to
// float stereo at the output rate.
//
// data path: ring -> AVIOContext (blocking, cancellable reads) -> demuxer ->
// decoder -> resampler -> PCM ring (-> output)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StreamInfo.h"

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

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
};

class Decoder {
public:
    struct Result {
        int error = 0;               // KSBASS_OK or the code for the caller
        uint32_t bitrateKbps = 0;    // as the codec or the first packets tell, 0 when unknown
        std::string formatName;      // "mp3", "aac", "ogg"
        std::string codecName;       // "mp3float", "aac", "vorbis", "opus"
        int sampleRate = 0;          // the stream's own rate
        std::string commentTitle;    // the Ogg comments' title, as metadata text
    };

    Decoder(DecoderHost& host, int outRate);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Opens the input and decodes the first frame, so that the format is known.
    // Reads at most about `maxOpenBytes` of input before it gives up.
    Result Open(Container container, uint32_t formatProbeBytes, uint32_t maxOpenBytes);

    // Decodes until the input ends, breaks for good or the stream is stopped.
    void Run();

    // Entries in the demuxer's index of the audio stream (kept to one or two).
    int IndexEntries() const;

private:
    static int ReadPacket(void* self, uint8_t* buf, int size);
    static int Interrupt(void* self);
    bool ConfigureResampler(const AVFrame* frame);
    // false when the stream is being stopped
    bool Emit(AVFrame* frame);
    bool Flush();
    void CheckComments();
    bool OpenCodec(int streamIndex);
    int DecodePacket(AVPacket* pkt);  // 1 frame out, 0 none, <0 fatal

    DecoderHost& host_;
    const int outRate_;
    // Owned by the thread that runs Open, then by the one that runs Run.
    AVIOContext* io_ = nullptr;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int stream_ = -1;
    bool ogg_ = false;
    std::string lastComment_;
    std::string rawArtist_, rawTitle_;  // the comments as the demuxer last had them
    // The resampler's input format, to see a change mid-stream (chained Ogg).
    int swrRate_ = 0, swrFormat_ = -1, swrChannels_ = 0;
    uint64_t swrLayout_ = 0;
    std::vector<float> out_;
    bool inputEnded_ = false;    // the host said the input has ended
    bool pendingFrame_ = false;  // frame_ holds the first decoded frame, not yet emitted
    int64_t pendingPos_ = -1;
};

}  // namespace ksbass
