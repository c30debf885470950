// The ICY demuxer fed the way the transfer feeds it: a response body in reads of
// any size. Bytes 0-1 choose the interval (0: no metadata), byte 2 seeds the read
// sizes; the rest is the body. A plain one-pass reading of the same body is the
// reference for the audio, the changes and the latest text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IcyDemuxer.h"

namespace {

using ksbass::IcyDemuxer;

struct Reading {
    std::string audio;
    std::vector<IcyDemuxer::Change> changes;
    std::string latest;
    bool hasLatest = false;
};

Reading Reference(std::string_view body, std::uint32_t metaint) {
    Reading r;
    if (metaint == 0) {
        r.audio = std::string(body);
        return r;
    }
    std::size_t pos = 0;
    bool trusted = false;  // a block with text has passed
    while (pos < body.size()) {
        const std::string_view audio = body.substr(pos, metaint);
        r.audio += audio;
        pos += audio.size();
        if (pos >= body.size()) break;
        const std::size_t lengthAt = pos;
        const std::size_t length = static_cast<std::uint8_t>(body[pos++]) * std::size_t{16};
        if (!trusted) {
            // Before the first block with text, a control byte in front of the
            // first NUL (in what has come of the block) means no blocks at all.
            const std::string_view seen = body.substr(pos, length);
            const std::string_view text = seen.substr(0, seen.find('\0'));
            if (std::any_of(text.begin(), text.end(), [](char ch) {
                    const auto c = static_cast<unsigned char>(ch);
                    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
                })) {
                r.audio += body.substr(lengthAt);
                return r;
            }
        }
        if (body.size() - pos < length) break;  // the block is not complete yet
        std::string text(body.substr(pos, length));
        pos += length;
        text = text.substr(0, text.find('\0'));
        if (!text.empty()) trusted = true;
        if (!text.empty() && !(r.hasLatest && text == r.latest)) {
            r.latest = text;
            r.hasLatest = true;
            r.changes.push_back({r.audio.size(), text});
        }
    }
    return r;
}

bool Same(const IcyDemuxer::Change& a, const IcyDemuxer::Change& b) {
    return a.audioPos == b.audioPos && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Mostly short intervals, where blocks come thick; sometimes long ones.
    const std::uint32_t word = data[0] | (data[1] << 8);
    const std::uint32_t metaint = (word & 0x8000) ? word & 0x7FFF : word % 33;
    std::uint32_t state = data[2] * 2654435761u + 7;
    const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);

    IcyDemuxer demuxer(metaint);
    Reading got;
    std::size_t pos = 0;
    while (pos < body.size()) {
        state = state * 1103515245u + 12345u;
        std::size_t n = (state >> 30) == 0 ? (state >> 8) % 4097 : (state >> 16) % 24;
        n = std::min(n, body.size() - pos);
        // Exactly as much room as a read may fill, so that a write past it is caught.
        std::vector<std::uint8_t> in(body.begin() + static_cast<std::ptrdiff_t>(pos),
                                     body.begin() + static_cast<std::ptrdiff_t>(pos + n));
        in.reserve(1);  // a read of nothing still comes with a buffer
        std::vector<std::uint8_t> audio(n + IcyDemuxer::kMaxHeld);
        std::vector<IcyDemuxer::Change> changes;
        const std::size_t wrote = demuxer.Feed(in.data(), n, audio.data(), changes);
        if (wrote > n + IcyDemuxer::kMaxHeld) __builtin_trap();
        got.audio.append(reinterpret_cast<const char*>(audio.data()), wrote);
        got.changes.insert(got.changes.end(), changes.begin(), changes.end());
        pos += n;
    }

    const Reading want = Reference(body, metaint);
    if (got.audio != want.audio || demuxer.AudioBytes() != want.audio.size()) __builtin_trap();
    if (!std::equal(got.changes.begin(), got.changes.end(), want.changes.begin(), want.changes.end(), Same))
        __builtin_trap();
    if (demuxer.HasLatest() != want.hasLatest || demuxer.Latest() != want.latest) __builtin_trap();
    return 0;
}
