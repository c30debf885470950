// Separates a Shoutcast/Icecast response body into audio and metadata.
//
// With "icy-metaint: N" the server puts a metadata block after every N audio
// bytes: one length byte L, then L x 16 bytes of text padded with NULs (L = 0:
// nothing changed). The demuxer is a state machine fed arbitrary slices, so a
// block may be split anywhere between two network reads.
//
// Some servers announce an interval and then send no blocks at all. Until the
// first block with text has passed, a block whose text holds a control byte
// (audio, not text) ends the demuxing: that block's bytes and everything after
// them are audio.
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

    // The most bytes a Feed may write beyond its `len`: a block held back until it
    // turned out to be audio, with its length byte.
    static constexpr size_t kMaxHeld = 255 * 16 + 1;

    // Feeds `len` bytes. Writes the audio among them to `audio` (room for `len` +
    // kMaxHeld bytes is enough) and returns how many it wrote. Appends one Change per
    // block whose text differs from the latest one; an empty or repeated block is
    // not a change.
    size_t Feed(const uint8_t* data, size_t len, uint8_t* audio, std::vector<Change>& changes);

    const std::string& Latest() const { return latest_; }
    bool HasLatest() const { return hasLatest_; }
    uint64_t AudioBytes() const { return audioPos_; }
    uint32_t Metaint() const { return metaint_; }
    // The announced blocks never came: the body is all audio from here on.
    bool GaveUp() const { return gaveUp_; }

private:
    enum class State { Audio, Length, Text };

    void FinishBlock(std::vector<Change>& changes);
    // Before the first block with text: whether these new bytes of the current
    // block are still text (up to its first NUL, no control bytes).
    bool StillText(const uint8_t* data, size_t n);

    const uint32_t metaint_;
    State state_ = State::Audio;
    uint32_t untilMeta_;      // audio bytes left before the next length byte
    size_t blockLeft_ = 0;    // text bytes left in the current block
    std::string block_;       // text of the current block so far
    std::string latest_;
    bool hasLatest_ = false;
    uint64_t audioPos_ = 0;
    uint8_t lengthByte_ = 0;  // of the current block
    bool padding_ = false;    // the current block's text has ended (a NUL came)
    bool trusted_ = false;    // a block with text has passed: blocks are real
    bool gaveUp_ = false;
};

}  // namespace ksbass
