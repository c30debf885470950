#include "Codecs.h"

#include <mpg123.h>
#include <neaacdec.h>
#include <ogg/ogg.h>
#include <opus/opus_multistream.h>
#include <speex/speex_resampler.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <strings.h>

#include "Framing.h"

namespace ksbass {
namespace {

// Where a channel of a codec's output plays.
enum class Role : uint8_t { Left, Right, Center, LeftSurround, RightSurround, BackCenter, Lfe, Other };

using Gains = std::vector<std::array<float, 2>>;  // per channel: into left, into right

// The stereo downmix of a layout: mono on both sides, the centre and the
// surrounds mixed in at -3 dB, the LFE and channels of no known place left out,
// and all scaled so that no side can sum above full scale.
Gains StereoMix(const Role* roles, int channels) {
    if (channels == 1) return {{1.0f, 1.0f}};
    constexpr float k = 0.70710678f;
    Gains g(static_cast<size_t>(channels));
    float left = 0, right = 0;
    for (int c = 0; c < channels; ++c) {
        switch (roles[c]) {
        case Role::Left: g[c] = {1, 0}; break;
        case Role::Right: g[c] = {0, 1}; break;
        case Role::Center: g[c] = {k, k}; break;
        case Role::LeftSurround: g[c] = {k, 0}; break;
        case Role::RightSurround: g[c] = {0, k}; break;
        case Role::BackCenter: g[c] = {k / 2, k / 2}; break;
        case Role::Lfe:
        case Role::Other: g[c] = {0, 0}; break;
        }
        left += g[c][0];
        right += g[c][1];
    }
    const float scale = std::max({left, right, 1.0f});
    for (auto& gain : g) gain = {gain[0] / scale, gain[1] / scale};
    return g;
}

// Of a layout we do not know, the first two channels as left and right.
Gains FirstTwoMix(int channels) {
    if (channels == 1) return StereoMix(nullptr, 1);
    std::vector<Role> roles(static_cast<size_t>(channels), Role::Other);
    roles[0] = Role::Left;
    roles[1] = Role::Right;
    return StereoMix(roles.data(), channels);
}

// The channel order of Vorbis, and of Opus with mapping family 1, for 1 to 8 channels.
Gains VorbisOrderMix(int channels) {
    using R = Role;
    static constexpr R kOrders[8][8] = {
        {R::Center},
        {R::Left, R::Right},
        {R::Left, R::Center, R::Right},
        {R::Left, R::Right, R::LeftSurround, R::RightSurround},
        {R::Left, R::Center, R::Right, R::LeftSurround, R::RightSurround},
        {R::Left, R::Center, R::Right, R::LeftSurround, R::RightSurround, R::Lfe},
        {R::Left, R::Center, R::Right, R::LeftSurround, R::RightSurround, R::BackCenter, R::Lfe},
        {R::Left, R::Center, R::Right, R::LeftSurround, R::RightSurround, R::LeftSurround, R::RightSurround, R::Lfe},
    };
    if (channels >= 1 && channels <= 8) return StereoMix(kOrders[channels - 1], channels);
    return FirstTwoMix(channels);
}

// Appends `frames` frames, sample (frame, channel) taken from `at`, mixed to stereo.
template <typename At>
void AppendStereo(const Gains& gains, size_t frames, At at, Sound& out) {
    const size_t from = out.stereo.size();
    out.stereo.resize(from + frames * 2);
    float* dst = out.stereo.data() + from;
    const int channels = static_cast<int>(gains.size());
    for (size_t i = 0; i < frames; ++i) {
        float l = 0, r = 0;
        for (int c = 0; c < channels; ++c) {
            const float s = at(i, c);
            l += s * gains[c][0];
            r += s * gains[c][1];
        }
        dst[2 * i] = l;
        dst[2 * i + 1] = r;
    }
    out.frames += frames;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

// ---- MPEG audio: libmpg123, fed one whole frame at a time ----

void CloseMpg123(mpg123_handle* h) { mpg123_delete(h); }

class MpegCodec final : public FrameCodec {
public:
    explicit MpegCodec(int layer) : layer_(layer) {}
    const char* Name() const override { return layer_ == 3 ? "mp3float" : layer_ == 2 ? "mp2float" : "mp1float"; }

    bool Decode(const uint8_t* frame, size_t size, Sound& out) override {
        if (!handle_ && !Start()) return false;
        if (mpg123_feed(handle_.get(), frame, size) != MPG123_OK) return false;
        for (;;) {
            off_t num = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int r = mpg123_decode_frame(handle_.get(), &num, &audio, &bytes);
            if (r == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channels = 0, encoding = 0;
                mpg123_getformat(handle_.get(), &rate, &channels, &encoding);
                rate_ = static_cast<int>(rate);
                channels_ = channels;
                gains_ = StereoMix(kRoles, channels);
                continue;
            }
            if (r == MPG123_NEED_MORE) return true;
            if (r != MPG123_OK) {
                // The decoder's state after an error is its own business: start again.
                handle_.reset();
                return false;
            }
            if (!audio || channels_ <= 0 || rate_ <= 0) continue;
            const auto* pcm = reinterpret_cast<const float*>(audio);
            const size_t frames = bytes / sizeof(float) / static_cast<size_t>(channels_);
            out.rate = rate_;
            AppendStereo(gains_, frames, [&](size_t i, int c) { return pcm[i * channels_ + c]; }, out);
        }
    }

private:
    static constexpr Role kRoles[2] = {Role::Left, Role::Right};

    bool Start() {
        int error = 0;
        handle_.reset(mpg123_new(nullptr, &error));
        if (!handle_) return false;
        mpg123_handle* h = handle_.get();
        // Whole frames come in, so the first one decodes at once (no read-ahead);
        // no gapless trimming, info frame or tags: the Decoder passes only sound.
        // Float out at the stream's own rate, whatever it is.
        if (mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD | MPG123_IGNORE_INFOFRAME |
                                              MPG123_SKIP_ID3V2, 0) != MPG123_OK ||
            mpg123_format_none(h) != MPG123_OK) {
            handle_.reset();
            return false;
        }
        const long* rates = nullptr;
        size_t count = 0;
        mpg123_rates(&rates, &count);
        for (size_t i = 0; i < count; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        if (mpg123_open_feed(h) != MPG123_OK) {
            handle_.reset();
            return false;
        }
        return true;
    }

    const int layer_;
    std::unique_ptr<mpg123_handle, Deleter<mpg123_handle, CloseMpg123>> handle_;
    int rate_ = 0, channels_ = 0;
    Gains gains_;
};

// ---- AAC in ADTS: faad2, fed whole ADTS frames ----

void CloseFaad(void* h) { NeAACDecClose(h); }

class AdtsCodec final : public FrameCodec {
public:
    const char* Name() const override { return "aac"; }

    bool Decode(const uint8_t* frame, size_t size, Sound& out) override {
        const auto header = ParseAdtsHeader(frame);
        if (!header) return false;
        // A new rate, profile or channel configuration is a new stream: a new decoder.
        if (!handle_ || header->fixed != fixed_) {
            if (!Start(frame, size)) return false;
            fixed_ = header->fixed;
        }
        NeAACDecFrameInfo info{};
        auto* pcm = static_cast<const float*>(NeAACDecDecode(handle_.get(), &info, const_cast<uint8_t*>(frame),
                                                             static_cast<unsigned long>(size)));
        if (info.error != 0 || !pcm) return false;  // damaged: faad goes on with the next frame
        if (info.channels == 0 || info.samples == 0) return true;  // its one frame of delay, at the start
        if (info.channels != channels_ || std::memcmp(info.channel_position, positions_, info.channels) != 0) {
            channels_ = info.channels;
            std::memcpy(positions_, info.channel_position, channels_);
            std::vector<Role> roles(channels_);
            for (int c = 0; c < channels_; ++c) roles[c] = RoleOf(positions_[c]);
            // Two channels are left and right, whatever faad calls them (parametric stereo).
            if (channels_ == 2) roles = {Role::Left, Role::Right};
            gains_ = StereoMix(roles.data(), channels_);
        }
        const size_t frames = info.samples / info.channels;
        out.rate = static_cast<int>(info.samplerate);
        AppendStereo(gains_, frames, [&](size_t i, int c) { return pcm[i * channels_ + c]; }, out);
        return true;
    }

private:
    static Role RoleOf(unsigned char position) {
        switch (position) {
        case FRONT_CHANNEL_LEFT: return Role::Left;
        case FRONT_CHANNEL_RIGHT: return Role::Right;
        case FRONT_CHANNEL_CENTER: return Role::Center;
        case SIDE_CHANNEL_LEFT:
        case BACK_CHANNEL_LEFT: return Role::LeftSurround;
        case SIDE_CHANNEL_RIGHT:
        case BACK_CHANNEL_RIGHT: return Role::RightSurround;
        case BACK_CHANNEL_CENTER: return Role::BackCenter;
        case LFE_CHANNEL: return Role::Lfe;
        default: return Role::Other;
        }
    }

    bool Start(const uint8_t* frame, size_t size) {
        handle_.reset(NeAACDecOpen());
        if (!handle_) return false;
        NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(handle_.get());
        config->outputFormat = FAAD_FMT_FLOAT;
        config->downMatrix = 1;  // 5.1 comes out as stereo already
        NeAACDecSetConfiguration(handle_.get(), config);
        unsigned long rate = 0;
        unsigned char channels = 0;
        if (NeAACDecInit(handle_.get(), const_cast<uint8_t*>(frame), static_cast<unsigned long>(size), &rate,
                         &channels) < 0) {
            handle_.reset();
            return false;
        }
        channels_ = 0;
        return true;
    }

    std::unique_ptr<void, Deleter<void, CloseFaad>> handle_;
    uint32_t fixed_ = 0;
    int channels_ = 0;
    unsigned char positions_[64] = {};
    Gains gains_;
};

// ---- Ogg links ----

// Where a link's sound ends: a link's last packet carries the granule position
// of its last sample, and the packet's decoded frames beyond it are padding.
class LinkEnd {
public:
    // The frames of a packet's `decoded` that belong to the sound.
    size_t Keep(const ogg_packet& p, size_t decoded) {
        size_t keep = decoded;
        if (p.e_o_s && p.granulepos >= 0) {
            const int64_t before = known_ ? position_ : decodedInLink_;
            keep = static_cast<size_t>(std::clamp<int64_t>(p.granulepos - before, 0, static_cast<int64_t>(decoded)));
        }
        decodedInLink_ += static_cast<int64_t>(decoded);
        if (p.granulepos >= 0) {
            position_ = p.granulepos;
            known_ = true;
        } else if (known_) {
            position_ += static_cast<int64_t>(decoded);
        }
        return keep;
    }

private:
    int64_t position_ = 0;       // granule position after the last packet, once a page told it
    bool known_ = false;
    int64_t decodedInLink_ = 0;  // from the link's start, for a link that is all one page
};

std::string CommentValue(vorbis_comment& vc, const char* key) {
    const char* v = vorbis_comment_query(&vc, key, 0);
    return v ? v : "";
}

class VorbisCodec final : public OggCodec {
public:
    VorbisCodec() {
        vorbis_info_init(&info_);
        vorbis_comment_init(&comment_);
    }
    ~VorbisCodec() override {
        if (started_) {
            vorbis_block_clear(&block_);
            vorbis_dsp_clear(&dsp_);
        }
        vorbis_comment_clear(&comment_);
        vorbis_info_clear(&info_);
    }
    VorbisCodec(const VorbisCodec&) = delete;
    VorbisCodec& operator=(const VorbisCodec&) = delete;

    const char* Name() const override { return "vorbis"; }
    bool WantsHeader() const override { return headers_ < 3; }

    bool Header(ogg_packet& p) override {
        if (vorbis_synthesis_headerin(&info_, &comment_, &p) != 0) return false;
        if (++headers_ < 3) return true;
        if (vorbis_synthesis_init(&dsp_, &info_) != 0) return false;
        if (vorbis_block_init(&dsp_, &block_) != 0) {
            vorbis_dsp_clear(&dsp_);
            return false;
        }
        started_ = true;
        artist_ = CommentValue(comment_, "ARTIST");
        title_ = CommentValue(comment_, "TITLE");
        gains_ = VorbisOrderMix(info_.channels);
        return true;
    }

    const std::string& Artist() const override { return artist_; }
    const std::string& Title() const override { return title_; }
    int Rate() const override { return static_cast<int>(info_.rate); }
    uint32_t NominalKbps() const override {
        return info_.bitrate_nominal > 0 ? static_cast<uint32_t>((info_.bitrate_nominal + 500) / 1000) : 0;
    }

    void Decode(ogg_packet& p, Sound& out) override {
        if (!started_) return;
        // A damaged packet gives nothing; the next one decodes again.
        if (vorbis_synthesis(&block_, &p) != 0 || vorbis_synthesis_blockin(&dsp_, &block_) != 0) {
            end_.Keep(p, 0);
            return;
        }
        // All the packet completes comes out in one piece.
        float** pcm = nullptr;
        const int n = std::max(vorbis_synthesis_pcmout(&dsp_, &pcm), 0);
        const size_t keep = end_.Keep(p, static_cast<size_t>(n));
        out.rate = Rate();
        if (keep > 0) AppendStereo(gains_, keep, [&](size_t i, int c) { return pcm[c][i]; }, out);
        if (n > 0) vorbis_synthesis_read(&dsp_, n);
    }

private:
    vorbis_info info_;
    vorbis_comment comment_;
    vorbis_dsp_state dsp_{};
    vorbis_block block_{};
    bool started_ = false;
    int headers_ = 1;  // the first came to NewOggCodec
    std::string artist_, title_;
    Gains gains_;
    LinkEnd end_;
    friend std::unique_ptr<OggCodec> NewVorbis(ogg_packet& first);
};

std::unique_ptr<OggCodec> NewVorbis(ogg_packet& first) {
    auto codec = std::make_unique<VorbisCodec>();
    if (vorbis_synthesis_headerin(&codec->info_, &codec->comment_, &first) != 0) return nullptr;
    return codec;
}

uint32_t Le32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void CloseOpus(OpusMSDecoder* d) { opus_multistream_decoder_destroy(d); }

class OpusCodec final : public OggCodec {
public:
    // OpusHead: the channels, the samples to skip at the start, the gain and the channel mapping.
    bool Start(const ogg_packet& head) {
        const unsigned char* p = head.packet;
        const size_t n = static_cast<size_t>(head.bytes);
        if (n < 19 || std::memcmp(p, "OpusHead", 8) != 0 || (p[8] >> 4) != 0) return false;
        channels_ = p[9];
        preSkip_ = p[10] | (p[11] << 8);
        const int gain = static_cast<int16_t>(p[16] | (p[17] << 8));
        const int family = p[18];
        int streams = 1, coupled = channels_ > 1 ? 1 : 0;
        unsigned char mapping[255] = {0, 1};
        if (channels_ == 0) return false;
        if (family == 0) {
            if (channels_ > 2) return false;
        } else {
            if (n < 21u + channels_) return false;
            streams = p[19];
            coupled = p[20];
            std::memcpy(mapping, p + 21, channels_);
        }
        int error = 0;
        decoder_.reset(opus_multistream_decoder_create(48000, channels_, streams, coupled, mapping, &error));
        if (!decoder_ || error != OPUS_OK) return false;
        opus_multistream_decoder_ctl(decoder_.get(), OPUS_SET_GAIN(gain));
        // Families other than 0 and 1 place their channels nowhere we know: the first two play.
        gains_ = family <= 1 ? VorbisOrderMix(channels_) : FirstTwoMix(channels_);
        pcm_.resize(size_t{kMaxFrames} * channels_);
        return true;
    }

    const char* Name() const override { return "opus"; }
    bool WantsHeader() const override { return !tagsSeen_; }

    // OpusTags: a vendor string, then "KEY=value" comments.
    bool Header(ogg_packet& tags) override {
        const unsigned char* p = tags.packet;
        const size_t n = static_cast<size_t>(tags.bytes);
        if (n < 16 || std::memcmp(p, "OpusTags", 8) != 0) return false;
        tagsSeen_ = true;
        size_t at = 8;
        auto take = [&](size_t bytes) { return n - at >= bytes; };
        const uint32_t vendor = Le32(p + at);
        at += 4;
        if (!take(vendor) || !take(size_t{vendor} + 4)) return true;
        at += vendor;
        uint32_t count = Le32(p + at);
        at += 4;
        while (count-- > 0 && take(4)) {
            const uint32_t len = Le32(p + at);
            at += 4;
            if (!take(len)) break;
            const std::string_view comment(reinterpret_cast<const char*>(p + at), len);
            at += len;
            const size_t eq = comment.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string key(comment.substr(0, eq));
            std::string* into = strcasecmp(key.c_str(), "ARTIST") == 0 ? &artist_
                                : strcasecmp(key.c_str(), "TITLE") == 0 ? &title_
                                                                         : nullptr;
            if (into && into->empty()) *into = std::string(comment.substr(eq + 1));
        }
        return true;
    }

    const std::string& Artist() const override { return artist_; }
    const std::string& Title() const override { return title_; }
    int Rate() const override { return 48000; }
    uint32_t NominalKbps() const override { return kbps_; }

    void Decode(ogg_packet& p, Sound& out) override {
        const int n = opus_multistream_decode_float(decoder_.get(), p.packet, static_cast<opus_int32>(p.bytes),
                                                    pcm_.data(), kMaxFrames, 0);
        if (n <= 0) {
            end_.Keep(p, 0);
            return;  // damaged: nothing of it is played
        }
        // Opus tells no bit rate: the first packet's size says it, near enough.
        if (kbps_ == 0) kbps_ = static_cast<uint32_t>((int64_t{p.bytes} * 8 * 48000 / n + 500) / 1000);
        size_t keep = end_.Keep(p, static_cast<size_t>(n));
        size_t from = 0;
        if (preSkip_ > 0) {
            from = std::min<size_t>(static_cast<size_t>(preSkip_), keep);
            preSkip_ -= static_cast<int>(from);
        }
        out.rate = 48000;
        const float* pcm = pcm_.data() + from * channels_;
        AppendStereo(gains_, keep - from, [&](size_t i, int c) { return pcm[i * channels_ + c]; }, out);
    }

private:
    static constexpr int kMaxFrames = 5760;  // 120 ms at 48 kHz, the longest packet
    std::unique_ptr<OpusMSDecoder, Deleter<OpusMSDecoder, CloseOpus>> decoder_;
    int channels_ = 0, preSkip_ = 0;
    bool tagsSeen_ = false;
    uint32_t kbps_ = 0;
    std::string artist_, title_;
    std::vector<float> pcm_;
    Gains gains_;
    LinkEnd end_;
};

void DestroySpeex(SpeexResamplerState* s) { speex_resampler_destroy(s); }

}  // namespace

std::unique_ptr<FrameCodec> NewMpegCodec(int layer) { return std::make_unique<MpegCodec>(layer); }
std::unique_ptr<FrameCodec> NewAdtsCodec() { return std::make_unique<AdtsCodec>(); }

std::unique_ptr<OggCodec> NewOggCodec(ogg_packet& first) {
    if (!first.b_o_s) return nullptr;
    if (first.bytes >= 7 && std::memcmp(first.packet, "\x01vorbis", 7) == 0) return NewVorbis(first);
    if (first.bytes >= 8 && std::memcmp(first.packet, "OpusHead", 8) == 0) {
        auto codec = std::make_unique<OpusCodec>();
        if (!codec->Start(first)) return nullptr;
        return codec;
    }
    return nullptr;
}

Resampler::Resampler(int inRate, int outRate) : inRate_(inRate), outRate_(outRate) {
    if (inRate == outRate || inRate <= 0) return;
    int error = 0;
    // "Desktop" quality: a tenth of a core's per cent at 48 kHz stereo, clean well above the tones we play.
    state_ = speex_resampler_init(2, static_cast<spx_uint32_t>(inRate), static_cast<spx_uint32_t>(outRate),
                                  SPEEX_RESAMPLER_QUALITY_DESKTOP, &error);
    // The first output is the first input, not the filter's half length of zeros before it.
    if (state_) speex_resampler_skip_zeros(state_);
}

Resampler::~Resampler() {
    if (state_) DestroySpeex(state_);
}

size_t Resampler::Process(const float* stereo, size_t frames, std::vector<float>& out) {
    in_ += frames;
    if (!state_) {
        out.insert(out.end(), stereo, stereo + frames * 2);
        out_ += frames;
        return frames;
    }
    size_t produced = 0;
    while (frames > 0) {
        const size_t room = frames * static_cast<size_t>(outRate_) / static_cast<size_t>(inRate_) + 64;
        const size_t from = out.size();
        out.resize(from + room * 2);
        spx_uint32_t inLen = static_cast<spx_uint32_t>(frames), outLen = static_cast<spx_uint32_t>(room);
        speex_resampler_process_interleaved_float(state_, stereo, &inLen, out.data() + from, &outLen);
        out.resize(from + size_t{outLen} * 2);
        stereo += size_t{inLen} * 2;
        frames -= inLen;
        produced += outLen;
        if (inLen == 0 && outLen == 0) break;
    }
    out_ += produced;
    return produced;
}

size_t Resampler::Flush(std::vector<float>& out) {
    if (!state_) return 0;
    const uint64_t due = (in_ * static_cast<uint64_t>(outRate_) + static_cast<uint64_t>(inRate_) / 2) /
                         static_cast<uint64_t>(inRate_);
    if (due <= out_) return 0;
    const size_t want = static_cast<size_t>(due - out_), from = out.size();
    const std::vector<float> zeros(static_cast<size_t>(std::max(speex_resampler_get_input_latency(state_), 1)) * 2 * 2);
    size_t got = 0;
    for (int round = 0; round < 8 && got < want; ++round) {
        const size_t room = want - got + 64, at = out.size();
        out.resize(at + room * 2);
        spx_uint32_t inLen = static_cast<spx_uint32_t>(zeros.size() / 2), outLen = static_cast<spx_uint32_t>(room);
        speex_resampler_process_interleaved_float(state_, zeros.data(), &inLen, out.data() + at, &outLen);
        out.resize(at + size_t{outLen} * 2);
        got += outLen;
    }
    got = std::min(got, want);
    out.resize(from + got * 2);
    out_ += got;
    return got;
}

}  // namespace ksbass
