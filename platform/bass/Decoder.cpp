#include "Decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bass.h"

namespace ksbass {
namespace {

// Small, so that opening and decoding ahead before Play take little of the
// download buffer: what the player measures as the fill is then nearly all
// the audio in hand.
constexpr size_t kReadBytes = 1024;
// What tells MP3, ADTS and Ogg apart when the server named one of them: a few
// frames, read anyway before the first sound.
constexpr size_t kSniffBytes = 2048;
// A header and what follows it, to look for an ID3v2 tag.
constexpr size_t kTagHeaderBytes = 10;

}  // namespace

Decoder::Decoder(DecoderHost& host, int outRate) : host_(host), outRate_(outRate) { ogg_sync_init(&oggSync_); }

Decoder::~Decoder() {
    if (haveStream_) ogg_stream_clear(&oggStream_);
    ogg_sync_clear(&oggSync_);
}

bool Decoder::MayRead() {
    if (inputEnded_ || stopped_) return false;
    if (host_.InputConsumed() >= readLimit_) {
        overLimit_ = true;
        return false;
    }
    return true;
}

bool Decoder::Fill() {
    if (!MayRead()) return false;
    // What was framed goes; the buffer holds no more than a frame or two.
    if (inAt_ > 0 && inAt_ * 2 >= in_.size()) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inAt_));
        inAt_ = 0;
    }
    const size_t from = in_.size();
    in_.resize(from + kReadBytes);
    const int n = host_.ReadInput(in_.data() + from, static_cast<int>(kReadBytes));
    in_.resize(from + static_cast<size_t>(std::max(n, 0)));
    if (n < 0) stopped_ = true;
    if (n == 0) inputEnded_ = true;
    return n > 0;
}

bool Decoder::FillOgg() {
    if (!MayRead()) return false;
    char* buffer = ogg_sync_buffer(&oggSync_, static_cast<long>(kReadBytes));
    if (!buffer) return false;
    const int n = host_.ReadInput(reinterpret_cast<uint8_t*>(buffer), static_cast<int>(kReadBytes));
    if (n < 0) stopped_ = true;
    if (n == 0) inputEnded_ = true;
    if (n <= 0) return false;
    ogg_sync_wrote(&oggSync_, n);
    return true;
}

void Decoder::Consume(size_t n) {
    inAt_ += n;
    inPos_ += static_cast<int64_t>(n);
    if (inAt_ == in_.size()) {
        in_.clear();
        inAt_ = 0;
    }
}

bool Decoder::SkipId3v2(size_t bytes) {
    // A tag may be far larger than a frame (cover art): it goes by as it comes in.
    for (;;) {
        const size_t n = std::min(bytes, Available());
        Consume(n);
        bytes -= n;
        if (bytes == 0) return true;
        if (!Fill()) return false;
    }
}

Decoder::Next Decoder::NextFrame(Unit& unit) {
    const bool adts = container_ == Container::Adts;
    const size_t headerBytes = adts ? kAdtsHeaderBytes : kMpegHeaderBytes;
    auto parse = [adts](const uint8_t* p) { return adts ? ParseAdtsHeader(p) : ParseMpegHeader(p); };
    for (;;) {
        if (stopped_ || host_.StopRequested()) return Next::Stop;
        while (Available() < kTagHeaderBytes && Fill()) {
        }
        if (stopped_) return Next::Stop;
        if (Available() < headerBytes) return Next::End;
        const uint8_t* p = in_.data() + inAt_;
        // Tags come before the first frame, and again wherever a source started
        // a new file (an encoder restarted for a new title).
        if (const size_t tag = Id3v2Size(p, Available())) {
            if (!SkipId3v2(tag)) return stopped_ ? Next::Stop : Next::End;
            continue;
        }
        const auto h = parse(p);
        if (!h || (synced_ && h->fixed != fixed_)) {
            // Not where the last frame said the next one begins: look for a
            // header byte by byte, and trust one only with another after it.
            synced_ = false;
            Consume(1);
            continue;
        }
        const size_t need = h->size + headerBytes;
        while (Available() < need && Fill()) {
        }
        if (stopped_) return Next::Stop;
        if (Available() < h->size) return Next::End;  // cut short by the input's end
        p = in_.data() + inAt_;
        const bool last = Available() < need;
        if (last && !synced_) return Next::End;  // a lone header, nothing to confirm it
        if (!last) {
            const uint8_t* q = p + h->size;
            const auto next = parse(q);
            const bool followed = (next && next->fixed == h->fixed) || std::memcmp(q, "ID3", 3) == 0 ||
                                  std::memcmp(q, "TAG", 3) == 0;  // ID3v2, or the ID3v1 tag of a file's end
            if (!followed) {
                // Garbage after it: this was no frame, or one cut short (damaged, dropped).
                synced_ = false;
                Consume(1);
                continue;
            }
        }
        synced_ = true;
        fixed_ = h->fixed;
        unit.pos = inPos_;
        unit.last = last;
        unit.sound.stereo.clear();
        unit.sound.frames = 0;
        if (!adts && IsInfoFrame(p, *h)) {
            Consume(h->size);
            continue;
        }
        unit.kbps = adts ? double(h->size) * 8 * h->sampleRate / h->samples / 1000 : h->kbps;
        unit.measured = adts;
        // Another rate, layer or channel configuration is another stream (a source
        // that started again with other settings): a codec of its own, from scratch.
        if (!frameCodec_ || h->fixed != codecFixed_) {
            frameCodec_ = adts ? NewAdtsCodec() : NewMpegCodec(h->layer);
            codecFixed_ = h->fixed;
        }
        const bool decoded = frameCodec_->Decode(p, h->size, unit.sound);
        Consume(h->size);
        if (decoded) return Next::Unit;
        // A damaged frame is dropped; the stream goes on with the next one.
    }
}

bool Decoder::StartLink(ogg_page& page, int64_t pos) {
    // A link's first page holds its first packet and nothing else.
    ogg_stream_state probe;
    if (ogg_stream_init(&probe, ogg_page_serialno(&page)) != 0) return true;
    ogg_packet first;
    std::unique_ptr<OggCodec> codec;
    if (ogg_stream_pagein(&probe, &page) == 0 && ogg_stream_packetout(&probe, &first) == 1)
        codec = NewOggCodec(first);
    ogg_stream_clear(&probe);
    // Another logical stream beside the audio, or a codec we do not know: passed over.
    if (!codec) return true;
    // The new link may differ in rate: the old one's sound ends first, whole.
    if (!Flush()) return false;
    resampler_.reset();
    if (haveStream_) ogg_stream_clear(&oggStream_);
    haveStream_ = ogg_stream_init(&oggStream_, ogg_page_serialno(&page)) == 0;
    if (!haveStream_) return true;
    ogg_stream_pagein(&oggStream_, &page);
    ogg_packet skip;
    ogg_stream_packetout(&oggStream_, &skip);  // the first packet, which the codec has had
    oggCodec_ = std::move(codec);
    pagePos_ = pos;
    if (!oggCodec_->WantsHeader()) AnnounceLink();
    return true;
}

void Decoder::AnnounceLink() {
    std::string text = TitleFromComments(oggCodec_->Artist(), oggCodec_->Title());
    if (!running_) {
        lastComment_ = std::move(text);  // the first link's: Open's result
        return;
    }
    if (text.empty() || text == lastComment_) return;
    lastComment_ = text;
    host_.OnCommentTitle(std::move(text));
}

Decoder::Next Decoder::NextPacket(Unit& unit) {
    for (;;) {
        if (stopped_ || host_.StopRequested()) return Next::Stop;
        if (haveStream_ && oggCodec_) {
            ogg_packet packet;
            const int got = ogg_stream_packetout(&oggStream_, &packet);
            if (got < 0) continue;  // a page was lost: on with what follows
            if (got > 0) {
                if (oggCodec_->WantsHeader()) {
                    if (!oggCodec_->Header(packet)) oggCodec_.reset();  // a broken link: wait for the next
                    else if (!oggCodec_->WantsHeader()) AnnounceLink();
                    continue;
                }
                unit.pos = pagePos_;
                unit.last = false;
                unit.sound.stereo.clear();
                unit.sound.frames = 0;
                oggCodec_->Decode(packet, unit.sound);
                unit.kbps = oggCodec_->NominalKbps();
                return Next::Unit;
            }
        }
        ogg_page page;
        const long seek = ogg_sync_pageseek(&oggSync_, &page);
        if (seek < 0) {
            oggPos_ += -seek;  // bytes that were no page
            continue;
        }
        if (seek == 0) {
            if (!FillOgg()) return stopped_ ? Next::Stop : Next::End;
            continue;
        }
        const int64_t at = oggPos_;
        oggPos_ += seek;
        if (ogg_page_bos(&page)) {
            if (!StartLink(page, at)) return Next::Stop;
        } else if (haveStream_ && oggCodec_ && ogg_page_serialno(&page) == oggStream_.serialno) {
            // (A link whose headers were broken takes no pages: they would pile up unread.)
            pagePos_ = at;
            ogg_stream_pagein(&oggStream_, &page);
        }
    }
}

Decoder::Next Decoder::NextUnit(Unit& unit) {
    const Next next = ogg_ ? NextPacket(unit) : NextFrame(unit);
    if (next == Next::Unit && unit.kbps > 0) MeasureRate(unit.kbps, unit.measured);
    return next;
}

void Decoder::MeasureRate(double kbps, bool measured) {
    // About a second of frames; an ADTS frame's own size says little on its own.
    constexpr int kUnits = 48;
    if (rateUnits_ >= kUnits) return;
    if (rateUnits_ == 0) firstRate_ = kbps;
    if (measured || kbps != firstRate_) rateExact_ = false;
    rateSum_ += kbps;
    ++rateUnits_;
    host_.OnBitrate(static_cast<uint32_t>(std::lround(rateSum_ / rateUnits_)), rateExact_);
}

Decoder::Result Decoder::Open(Container container, uint32_t formatProbeBytes, uint32_t maxOpenBytes) {
    Result result;
    result.error = KSBASS_ERROR_FORMAT;
    readLimit_ = maxOpenBytes;
    auto cancelled = [&] { return stopped_ || host_.StopRequested(); };

    // A tag before the first frame is no part of what tells the format.
    for (;;) {
        while (Available() < kTagHeaderBytes && Fill()) {
        }
        const size_t tag = Id3v2Size(in_.data() + inAt_, Available());
        if (tag == 0 || !SkipId3v2(tag)) break;
    }
    // Servers label streams wrongly (audio/aacp on MP3, audio/mpeg on AAC):
    // when the data itself is another of the containers we know, the data
    // wins. What was read for this stays in the buffer; nothing is lost.
    const size_t window = container == Container::Unknown ? std::max<size_t>(formatProbeBytes, kSniffBytes) : kSniffBytes;
    Container found = Container::Unknown;
    for (;;) {
        const bool full = Available() >= kSniffBytes || inputEnded_ || overLimit_;
        if (full) found = Sniff(in_.data() + inAt_, Available(), container);
        if (found != Container::Unknown || Available() >= window || !Fill()) break;
    }
    if (cancelled()) return result.error = KSBASS_ERROR_CANCEL, result;
    if (found == Container::Unknown) found = Sniff(in_.data() + inAt_, Available(), container);
    // Data that shows nothing yet (a stream that starts with garbage) is what the server says it is.
    if (found == Container::Unknown) found = container;
    if (found == Container::Unknown) return result;
    container_ = found;
    ogg_ = found == Container::Ogg;
    result.formatName = ogg_ ? "ogg" : found == Container::Adts ? "aac" : "mp3";
    if (ogg_) {
        // libogg frames the pages from here on, the bytes read so far first.
        const size_t n = Available();
        char* buffer = ogg_sync_buffer(&oggSync_, static_cast<long>(std::max<size_t>(n, 1)));
        if (!buffer) return result.error = KSBASS_ERROR_MEM, result;
        std::memcpy(buffer, in_.data() + inAt_, n);
        ogg_sync_wrote(&oggSync_, static_cast<long>(n));
        oggPos_ = inPos_;
        in_.clear();
        in_.shrink_to_fit();
        inAt_ = 0;
    }

    // The first frame with sound tells the rate. A stream that starts inside a
    // frame (Icecast hands out MP3 and AAC from anywhere) begins at the next
    // frame that another one confirms, within the bound on what opening may read.
    double kbpsSum = 0;
    int kbpsCount = 0;
    for (;;) {
        const Next next = NextUnit(pending_);
        if (next == Next::Stop || cancelled()) return result.error = KSBASS_ERROR_CANCEL, result;
        if (next == Next::End) return result;
        if (pending_.kbps > 0) kbpsSum += pending_.kbps, ++kbpsCount;
        if (pending_.sound.frames > 0) break;
    }
    havePending_ = true;
    readLimit_ = UINT64_MAX;
    result.codecName = ogg_ ? oggCodec_->Name() : frameCodec_->Name();
    result.sampleRate = pending_.sound.rate;
    if (kbpsCount > 0) result.bitrateKbps = static_cast<uint32_t>(std::lround(kbpsSum / kbpsCount));
    result.commentTitle = lastComment_;
    result.error = KSBASS_OK;
    return result;
}

bool Decoder::Emit(const Sound& sound) {
    if (sound.frames == 0) return true;
    if (!resampler_ || resampler_->InRate() != sound.rate) {
        // A new rate (a new link of a chained Ogg stream, HE-AAC found in the
        // data): what the old converter holds goes first.
        if (!Flush()) return false;
        resampler_ = std::make_unique<Resampler>(sound.rate, outRate_);
    }
    if (!resampler_->Ok()) return !host_.StopRequested();  // an unplayable rate: skipped
    // Joined in the middle, an MP3 stream's first frames hold bits that began in
    // frames sent before it (the bit reservoir): the codec gives exact silence for
    // them, two frames (52 ms) as a rule, which would only delay the first sound.
    // Exact silence at the very start of a connection, up to 100 ms of it, is
    // passed over; anything else, and everything after it, plays as it comes.
    size_t skip = 0;
    if (!begun_) {
        if (leadingBudget_ < 0) leadingBudget_ = sound.rate / 10;
        const float* s = sound.stereo.data();
        const size_t most = std::min(sound.frames, static_cast<size_t>(leadingBudget_));
        while (skip < most && s[skip * 2] == 0.0f && s[skip * 2 + 1] == 0.0f) ++skip;
        leadingBudget_ -= static_cast<int>(skip);
        if (skip < sound.frames) begun_ = true;
    }
    if (skip == sound.frames) return true;
    out_.clear();
    const size_t n = resampler_->Process(sound.stereo.data() + skip * 2, sound.frames - skip, out_);
    return n == 0 || host_.WritePcm(out_.data(), n);
}

bool Decoder::Flush() {
    if (!resampler_) return true;
    out_.clear();
    const size_t n = resampler_->Flush(out_);
    return n == 0 || host_.WritePcm(out_.data(), n);
}

void Decoder::Run() {
    running_ = true;
    readLimit_ = UINT64_MAX;
    overLimit_ = false;
    // The input's end lets a last frame through that no header after it
    // confirms: held back until then, like the codecs' own last output. After a
    // stall that is sound from before a silence, and DrainAtEnd drops it.
    if (havePending_) {
        havePending_ = false;
        if (pending_.last && !host_.DrainAtEnd()) return;
        host_.OnPacket(pending_.pos);
        if (!Emit(pending_.sound)) return;
    }
    Unit unit;
    while (NextUnit(unit) == Next::Unit) {
        if (unit.last && !host_.DrainAtEnd()) return;
        if (unit.sound.frames == 0) continue;
        host_.OnPacket(unit.pos);
        if (!Emit(unit.sound)) return;
    }
    if (host_.StopRequested() || !host_.DrainAtEnd()) return;
    Flush();  // the input has ended: what the converter holds
}

}  // namespace ksbass
