/*
 * Separates audio from the metadata blocks woven into a stream and reports changed titles. Feed is
 * a state machine going from audio to length byte to text and back, and its place is kept between
 * calls, so a piece may end anywhere. Until one block has proved to be text, StillText checks the
 * bytes; if they fail, the stream is passed through as plain audio from then on.
 */
#include "IcyDemuxer.h"

#include <algorithm>
#include <cstring>

namespace ksbass {

// `audio` needs room beyond `len`: giving up also returns the length byte and text held from
// earlier calls. Changes are appended, not cleared.
size_t IcyDemuxer::Feed(const uint8_t* data, size_t len, uint8_t* audio,
                        std::vector<Change>& changes) {
    size_t out = 0;
    // curl may hand over an empty piece, before the caller's buffer exists.
    if (len == 0) return 0;
    if (metaint_ == 0 || gaveUp_) {
        std::memcpy(audio, data, len);
        audioPos_ += len;
        return len;
    }
    size_t i = 0;
    while (i < len) {
        switch (state_) {
        case State::Audio: {
            // With 16000 bytes until the block, a piece of 20000 yields 16000 of audio, a length
            // byte of 2, 32 bytes of text and 3967 more of audio.
            const size_t n = std::min<size_t>(untilMeta_, len - i);
            std::memcpy(audio + out, data + i, n);
            out += n;
            i += n;
            audioPos_ += n;
            untilMeta_ -= static_cast<uint32_t>(n);
            if (untilMeta_ == 0) state_ = State::Length;
            break;
        }
        case State::Length:
            lengthByte_ = data[i];
            // The length counts units of 16 bytes, so a block is at most 4080; 0 means no block,
            // and audio resumes at once.
            blockLeft_ = size_t{data[i++]} * 16;
            block_.clear();
            padding_ = false;
            if (blockLeft_ == 0) {
                state_ = State::Audio;
                untilMeta_ = metaint_;
            } else {
                state_ = State::Text;
            }
            break;
        case State::Text: {
            const size_t n = std::min(blockLeft_, len - i);
            if (!trusted_ && !StillText(data + i, n)) {
                // No block at all: what was taken for one is audio, and so is the rest.
                gaveUp_ = true;
                // The held bytes go out first, in the order they came, so the audio has no gap.
                audio[out++] = lengthByte_;
                std::memcpy(audio + out, block_.data(), block_.size());
                out += block_.size();
                std::memcpy(audio + out, data + i, len - i);
                out += len - i;
                audioPos_ += 1 + block_.size() + (len - i);
                block_.clear();
                return out;
            }
            block_.append(reinterpret_cast<const char*>(data + i), n);
            i += n;
            blockLeft_ -= n;
            if (blockLeft_ == 0) {
                FinishBlock(changes);
                state_ = State::Audio;
                untilMeta_ = metaint_;
            }
            break;
        }
        }
    }
    return out;
}

// Once a NUL is seen the rest of the block passes unchecked, also in later pieces. Bytes from 0x80
// up count as text.
bool IcyDemuxer::StillText(const uint8_t* data, size_t n) {
    for (size_t k = 0; k < n && !padding_; ++k) {
        const uint8_t c = data[k];
        if (c == 0) padding_ = true;
        else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

void IcyDemuxer::FinishBlock(std::vector<Change>& changes) {
    // The text ends at the first NUL; the rest is padding.
    const size_t end = block_.find('\0');
    if (end != std::string::npos) block_.resize(end);
    // A block with no text neither clears the title nor earns trust.
    if (block_.empty()) return;
    trusted_ = true;  // a whole block of text: the server does send blocks
    if (hasLatest_ && block_ == latest_) return;
    latest_ = block_;
    hasLatest_ = true;
    // The position counts audio bytes alone, so it marks where in the audio the title begins.
    changes.push_back({audioPos_, latest_});
}

}  // namespace ksbass
