/*
 * Recognises MPEG audio, ADTS, ID3v2 and Ogg in raw bytes and measures the bit rate of an ADTS
 * stream. The two header parsers turn a few bytes into a FrameHeader whose size says where the
 * next header should start. Sniff and AdtsRateProbe::Feed both rely on that: a header counts only
 * if another with the same fixed bits sits exactly at its end. The parsers take no length, so the
 * caller must first make sure enough bytes are there. Only the probe keeps state between calls,
 * carrying an unfinished tail from one slice to the next.
 */
#include "Framing.h"

#include <algorithm>
#include <cstring>

namespace ksbass {
namespace {

// kbit/s by [MPEG-1 or not][layer - 1][index]; index 0 is free format, 15 invalid.
constexpr uint16_t kMpegKbps[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int kMpegRates[3] = {44100, 48000, 32000};  // MPEG-1; halved for MPEG-2, quartered for 2.5
constexpr int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

std::optional<FrameHeader> ParseMpegHeader(const uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version = (p[1] >> 3) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layerBits = (p[1] >> 1) & 3;
    const int rateIndex = p[2] >> 4, sampleIndex = (p[2] >> 2) & 3;
    // These checks also keep the table look-ups in range: rate index 15 and sample index 3 lie
    // past the ends of their rows, and layer bits 0 would give a layer 4.
    if (version == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || sampleIndex == 3 || (p[3] & 3) == 2)
        return std::nullopt;
    const bool mpeg1 = version == 3;
    FrameHeader h;
    h.layer = 4 - layerBits;
    h.kbps = kMpegKbps[mpeg1 ? 0 : 1][h.layer - 1][rateIndex];
    h.sampleRate = kMpegRates[sampleIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    h.channels = (p[3] >> 6) == 3 ? 1 : 2;
    h.headerBytes = kMpegHeaderBytes;
    const uint32_t padding = (p[2] >> 1) & 1;
    const uint32_t bps = h.kbps * 1000;
    if (h.layer == 1) {
        h.samples = 384;
        h.size = (12 * bps / h.sampleRate + padding) * 4;
    } else {
        h.samples = h.layer == 3 && !mpeg1 ? 576 : 1152;
        // 1152 samples at 128 kbit/s and 44100 Hz give 144 * 128000 / 44100 = 417 bytes, or 418
        // with the padding bit set.
        h.size = (h.samples / 8) * bps / h.sampleRate + padding;
    }
    // Keeps version, layer and sample rate. Bit rate, padding and the CRC bit are masked out
    // because they may change from frame to frame, as in VBR streams.
    h.fixed = (uint32_t{p[1] & 0xFEu} << 8) | (p[2] & 0x0Cu);
    return h;
}

std::optional<FrameHeader> ParseAdtsHeader(const uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return std::nullopt;  // the sync word, layer 0
    const int sampleIndex = (p[2] >> 2) & 0xF;
    if (sampleIndex >= 13) return std::nullopt;
    FrameHeader h;
    h.headerBytes = (p[1] & 1) ? 7 : 9;  // protection_absent, else a CRC follows
    // The 13-bit length is spread over three bytes: 2 bits, 8 bits, then the top 3 bits.
    h.size = (uint32_t{p[3] & 3u} << 11) | (uint32_t{p[4]} << 3) | (p[5] >> 5);
    if (h.size <= h.headerBytes) return std::nullopt;
    h.sampleRate = kAdtsRates[sampleIndex];
    h.channels = ((p[2] & 1) << 2) | (p[3] >> 6);
    // The last two bits hold the number of 1024-sample blocks less one, so a frame has 1024 to
    // 4096 samples.
    h.samples = 1024 * ((p[6] & 3) + 1);
    // MPEG version, layer, profile, rate, channel configuration.
    h.fixed = (uint32_t{p[1] & 0x0Eu} << 16) | (uint32_t{p[2] & 0xFDu} << 8) | (p[3] & 0xC0u);
    return h;
}

size_t Id3v2Size(const uint8_t* p, size_t n) {
    if (n < 10 || std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    // Each size byte carries 7 bits: 0, 0, 2, 1 means 2 * 128 + 1 = 257, and 267 with the tag's
    // header. The result may exceed n, since only the first 10 bytes are looked at.
    const size_t body = (size_t{p[6]} << 21) | (size_t{p[7]} << 14) | (size_t{p[8]} << 7) | p[9];
    return 10 + body + ((p[5] & 0x10) ? 10 : 0);
}

bool IsInfoFrame(const uint8_t* p, const FrameHeader& h) {
    if (h.layer != 3) return false;
    const bool mpeg1 = ((p[1] >> 3) & 3) == 3, crc = (p[1] & 1) == 0;
    const size_t sideInfo = mpeg1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    // The tag follows the side information, whose length depends on version and channels: 4 + 32 =
    // 36 for MPEG-1 stereo without a CRC.
    const size_t at = kMpegHeaderBytes + (crc ? 2 : 0) + sideInfo;
    if (at + 4 <= h.size && (std::memcmp(p + at, "Xing", 4) == 0 || std::memcmp(p + at, "Info", 4) == 0)) return true;
    // Fraunhofer's VBRI header sits at a fixed place.
    return kMpegHeaderBytes + 32 + 4 <= h.size && std::memcmp(p + kMpegHeaderBytes + 32, "VBRI", 4) == 0;
}

Container Sniff(const uint8_t* data, size_t n, Container hint) {
    // The first place each container is seen at, n when never.
    size_t ogg = n, mpeg = n, adts = n;
    for (size_t i = 0; i + kAdtsHeaderBytes <= n; ++i) {
        const uint8_t* p = data + i;
        if (ogg == n && i + 5 <= n && std::memcmp(p, "OggS", 4) == 0 && p[4] == 0) ogg = i;
        if (p[0] != 0xFF) continue;
        if (mpeg == n) {
            // The following header must lie wholly within the data too, so a frame cut off by the
            // end of the buffer is not counted.
            if (auto h = ParseMpegHeader(p); h && i + h->size + kMpegHeaderBytes <= n) {
                auto next = ParseMpegHeader(p + h->size);
                if (next && next->fixed == h->fixed) mpeg = i;
            }
        }
        if (adts == n) {
            if (auto h = ParseAdtsHeader(p); h && i + h->size + kAdtsHeaderBytes <= n) {
                auto next = ParseAdtsHeader(p + h->size);
                if (next && next->fixed == h->fixed) adts = i;
            }
        }
    }
    const size_t at[] = {mpeg, adts, ogg};
    const Container kinds[] = {Container::Mp3, Container::Adts, Container::Ogg};
    Container found = Container::Unknown;
    size_t first = n;
    for (int k = 0; k < 3; ++k) {
        if (at[k] == n) continue;
        if (kinds[k] == hint) return hint;
        if (at[k] < first) first = at[k], found = kinds[k];
    }
    return found;
}

bool AdtsRateProbe::Feed(const uint8_t* data, size_t len) {
    constexpr double kSeconds = 1.0;
    constexpr uint64_t kGiveUpBytes = 256 * 1024;  // without a frame: no ADTS
    constexpr size_t kMaxFrame = 8192;             // 13 bits of frame length
    if (done_ || len == 0) return false;
    const uint32_t before = Kbps();
    pending_.insert(pending_.end(), data, data + len);
    size_t at = 0;
    while (at + 2 * kAdtsHeaderBytes <= pending_.size() && !done_) {
        const auto h = ParseAdtsHeader(pending_.data() + at);
        // Until a frame is measured any valid header may start the stream; afterwards only one
        // with the same fixed bits may continue it.
        if (!h || (seconds_ > 0 && h->fixed != fixed_)) {
            ++at;
            if (seconds_ == 0 && ++scanned_ >= kGiveUpBytes) done_ = true;
            continue;
        }
        // The bytes from here on stay in pending_, and the next Feed parses this header again.
        if (at + h->size + kAdtsHeaderBytes > pending_.size()) break;  // the next header is still to come
        const auto next = ParseAdtsHeader(pending_.data() + at + h->size);
        if (!next || next->fixed != h->fixed) {
            ++at;
            continue;
        }
        fixed_ = h->fixed;
        bytes_ += h->size;
        // At 44100 Hz a 1024-sample frame adds about 0.0232 s, so the 44th frame passes one second
        // and ends the measuring.
        seconds_ += double(h->samples) / h->sampleRate;
        at += h->size;
        if (seconds_ >= kSeconds) done_ = true;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(at, pending_.size())));
    // A header whose frame never completes cannot hold on to more than a frame or two.
    if (pending_.size() > 2 * kMaxFrame) pending_.erase(pending_.begin(), pending_.end() - kMaxFrame);
    if (done_) pending_ = {};
    // Compares whole kbit/s, so further frames that leave the rounded rate alone report no change.
    return Kbps() != before;
}

uint32_t AdtsRateProbe::Kbps() const {
    // Adding 0.5 rounds to nearest: 372-byte frames of 1024 samples at 44100 Hz come to 128.2,
    // reported as 128.
    return seconds_ > 0 ? static_cast<uint32_t>(double(bytes_) * 8 / seconds_ / 1000 + 0.5) : 0;
}

}  // namespace ksbass
