// The decoder fed any data, the way a stream's ring feeds it: byte 0 names the
// container the server claims, byte 1 seeds the read sizes; the rest is the
// stream. Opening either refuses the data or gives a rate; what plays is
// finite float stereo, and no more of it than the input's frames could hold.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Decoder.h"
#include "bass.h"

namespace {

using namespace ksbass;

class FuzzHost : public DecoderHost {
public:
    FuzzHost(const uint8_t* data, size_t size, uint32_t seed) : data_(data), size_(size), seed_(seed) {}
    int ReadInput(uint8_t* buf, int size) override {
        seed_ = seed_ * 1103515245 + 12345;
        const size_t want = 1 + (seed_ >> 16) % static_cast<uint32_t>(size);
        const size_t n = std::min(want, size_ - pos_);
        std::copy_n(data_ + pos_, n, buf);
        pos_ += n;
        return static_cast<int>(n);
    }
    bool StopRequested() override { return false; }
    uint64_t InputConsumed() override { return pos_; }
    void OnPacket(int64_t pos) override {
        if (pos < 0 || static_cast<uint64_t>(pos) > pos_) std::abort();  // a position not yet read
    }
    void OnCommentTitle(std::string) override {}
    bool DrainAtEnd() override { return true; }
    bool WritePcm(const float* pcm, size_t frames) override {
        for (size_t i = 0; i < frames * 2; ++i)
            if (!std::isfinite(pcm[i])) std::abort();
        frames_ += frames;
        return true;
    }
    size_t frames_ = 0;

private:
    const uint8_t* data_;
    size_t size_, pos_ = 0;
    uint32_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Container claimed[] = {Container::Unknown, Container::Mp3, Container::Adts, Container::Ogg};
    FuzzHost host(data + 2, size - 2, data[1]);
    Decoder decoder(host, 44100);
    const Decoder::Result r = decoder.Open(claimed[data[0] % 4], 16384, 65536);
    if (r.error != KSBASS_OK) {
        if (r.error != KSBASS_ERROR_FORMAT) std::abort();
        return 0;
    }
    if (r.sampleRate <= 0 || r.codecName.empty()) std::abort();
    decoder.Run();
    // The most sound per input byte: an Opus packet of a byte holds 120 ms at
    // 48 kHz (with Ogg's page around it, a few dozen bytes); 8 kHz MPEG-2.5 at
    // its highest sample count per byte is far less. Resampled to 44.1 kHz.
    if (host.frames_ > (size + 1) * 6000 + 44100) std::abort();
    return 0;
}
