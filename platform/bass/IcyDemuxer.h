// Separates a Shoutcast/Icecast response body into audio and metadata.
//
// With "icy-metaint: N" the server puts a metadata block after every N audio
// bytes: one length byte L, then L x 16 bytes of text padded with NULs (L = 0:
// nothing changed). The demuxer is a state machine fed arbitrary slices, so a
// block may be split anywhere between two network reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ksbass {

class IcyDemuxer {
public:
    struct Change {
        uint64_t audioPos;  // audio bytes that came before the block
        std::string text;   // the block's text, padding removed, bytes as received
    };

    // metaint 0: the body is all audio.
    explicit IcyDemuxer(uint32_t metaint) : metaint_(metaint), untilMeta_(metaint) {}

    // Feeds `len` bytes. Writes the audio among them to `audio` (room for `len`
    // bytes is enough) and returns how many it wrote. Appends one Change per
    // block whose text differs from the latest one; an empty or repeated block is
    // not a change.
    size_t Feed(const uint8_t* data, size_t len, uint8_t* audio, std::vector<Change>& changes);

    const std::string& Latest() const { return latest_; }
    bool HasLatest() const { return hasLatest_; }
    uint64_t AudioBytes() const { return audioPos_; }
    uint32_t Metaint() const { return metaint_; }

private:
    enum class State { Audio, Length, Text };

    void FinishBlock(std::vector<Change>& changes);

    const uint32_t metaint_;
    State state_ = State::Audio;
    uint32_t untilMeta_;      // audio bytes left before the next length byte
    size_t blockLeft_ = 0;    // text bytes left in the current block
    std::string block_;       // text of the current block so far
    std::string latest_;
    bool hasLatest_ = false;
    uint64_t audioPos_ = 0;
};

}  // namespace ksbass
