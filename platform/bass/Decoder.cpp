#include "Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>

#include "Guard.h"
#include "bass.h"

namespace ksbass {
namespace {

// Small, so that opening and decoding ahead before Play take little of the
// download buffer: what the player measures as the fill is then nearly all
// the audio in hand.
constexpr int kIoBufferSize = 1024;

const char* DemuxerName(Container c) {
    switch (c) {
    case Container::Mp3: return "mp3";
    case Container::Adts: return "aac";
    case Container::Ogg: return "ogg";
    case Container::Unknown: break;
    }
    return nullptr;
}

std::string DictValue(const AVDictionary* dict, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
    return e && e->value ? e->value : "";
}

}  // namespace

Decoder::Decoder(DecoderHost& host, int outRate) : host_(host), outRate_(outRate) {}

Decoder::~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    swr_free(&swr_);
    avcodec_free_context(&codec_);
    if (fmt_) avformat_close_input(&fmt_);  // leaves our AVIOContext alone (custom IO)
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

// FFmpeg's read and interrupt callbacks. A failure inside ends the input (AVERROR_EXIT)
// or interrupts the blocking call.
int Decoder::ReadPacket(void* self, uint8_t* buf, int size) {
    return Guarded(int{AVERROR_EXIT}, [&] {
        auto* decoder = static_cast<Decoder*>(self);
        const int n = decoder->host_.ReadInput(buf, size);
        if (n > 0) return n;
        if (n == 0) decoder->inputEnded_ = true;
        return n == 0 ? int{AVERROR_EOF} : int{AVERROR_EXIT};
    });
}

int Decoder::IndexEntries() const {
    if (!fmt_ || stream_ < 0) return 0;
    return avformat_index_get_entries_count(fmt_->streams[stream_]);
}

int Decoder::Interrupt(void* self) {
    return Guarded(1, [&] { return static_cast<Decoder*>(self)->host_.StopRequested() ? 1 : 0; });
}

bool Decoder::OpenCodec(int streamIndex) {
    avcodec_free_context(&codec_);
    const AVStream* st = fmt_->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return false;
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_) return false;
    if (avcodec_parameters_to_context(codec_, st->codecpar) < 0) return false;
    codec_->pkt_timebase = st->time_base;
    if (avcodec_open2(codec_, codec, nullptr) < 0) return false;
    stream_ = streamIndex;
    return true;
}

namespace {
constexpr unsigned kSniffBytes = 2048;
}  // namespace

Decoder::Result Decoder::Open(Container container, uint32_t formatProbeBytes, uint32_t maxOpenBytes) {
    Result result;
    result.error = KSBASS_ERROR_FORMAT;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return result.error = KSBASS_ERROR_MEM, result;
    io_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &Decoder::ReadPacket, nullptr, nullptr);
    if (!io_) {
        av_free(buffer);
        return result.error = KSBASS_ERROR_MEM, result;
    }
    io_->seekable = 0;
    fmt_ = avformat_alloc_context();
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!fmt_ || !frame_ || !packet_) return result.error = KSBASS_ERROR_MEM, result;
    fmt_->pb = io_;
    // A live stream is never sought: the index of frame positions the MP3 and
    // ADTS demuxers keep (up to a megabyte per stream, option "indexmem") would
    // only grow. Kept to an entry or two.
    fmt_->max_index_size = 1;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt_->interrupt_callback.callback = &Decoder::Interrupt;
    fmt_->interrupt_callback.opaque = this;

    const char* demuxer = DemuxerName(container);
    const AVInputFormat* in = demuxer ? av_find_input_format(demuxer) : nullptr;
    if (in) {
        // Servers label streams wrongly (audio/aacp on MP3, audio/mpeg on AAC):
        // when the data itself is another of the containers we know, the data
        // wins. The probe's bytes stay in the reader's buffer; nothing is lost.
        // A few frames tell the three apart (MP3 and ADTS differ in the layer
        // bits of every header, Ogg begins "OggS"), and reading no further than
        // that costs the start of playback nothing it would not wait for anyway.
        const AVInputFormat* sniffed = nullptr;
        if (av_probe_input_buffer2(io_, &sniffed, "", nullptr, 0, kSniffBytes) >= 0 && sniffed &&
            sniffed != in) {
            for (Container other : {Container::Mp3, Container::Adts, Container::Ogg})
                if (std::string(sniffed->name) == DemuxerName(other)) in = sniffed;
        }
        if (host_.StopRequested()) return result.error = KSBASS_ERROR_CANCEL, result;
    }
    AVDictionary* opts = nullptr;
    // Bounds how much data format detection may look at; opening must cost little.
    av_dict_set_int(&opts, "formatprobesize", formatProbeBytes, 0);
    const int opened = avformat_open_input(&fmt_, "", in, &opts);
    av_dict_free(&opts);
    if (opened < 0) {
        // avformat_open_input frees the context on failure.
        fmt_ = nullptr;
        if (host_.StopRequested()) result.error = KSBASS_ERROR_CANCEL;
        return result;
    }
    ogg_ = std::string(fmt_->iformat->name) == "ogg";
    result.formatName = fmt_->iformat->name;

    // The audio stream is picked by its type; the demuxer may know of no stream
    // until the first packets (ADTS), so look again while reading.
    int64_t firstPos = -1;
    bool haveFrame = false;
    while (!haveFrame) {
        if (stream_ < 0) {
            // Not av_find_best_stream: it passes over a stream whose rate and
            // channels the demuxer has not read yet, as with raw ADTS.
            for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
                if (fmt_->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
                if (!OpenCodec(static_cast<int>(i))) return result;
                break;
            }
        }
        if (host_.InputConsumed() > maxOpenBytes) return result;
        const int got = av_read_frame(fmt_, packet_);
        if (got == AVERROR(EAGAIN)) continue;
        if (got < 0) {
            if (host_.StopRequested()) result.error = KSBASS_ERROR_CANCEL;
            return result;
        }
        if (packet_->stream_index != stream_) {
            av_packet_unref(packet_);
            continue;
        }
        firstPos = packet_->pos >= 0 ? packet_->pos : 0;
        const int packetBytes = packet_->size;
        const int decoded = DecodePacket(packet_);
        // A stream that starts inside a frame (Icecast hands out AAC from anywhere)
        // can make the first packets undecodable: they are skipped, within the
        // bound on what opening may read.
        if (decoded < 0) continue;
        if (decoded > 0) {
            haveFrame = true;
            const AVStream* st = fmt_->streams[stream_];
            int64_t bitrate = st->codecpar->bit_rate > 0 ? st->codecpar->bit_rate : codec_->bit_rate;
            if (bitrate <= 0 && frame_->sample_rate > 0 && frame_->nb_samples > 0)
                bitrate = int64_t{packetBytes} * 8 * frame_->sample_rate / frame_->nb_samples;
            result.bitrateKbps = static_cast<uint32_t>(std::clamp<int64_t>((bitrate + 500) / 1000, 0, 100000));
            result.sampleRate = frame_->sample_rate;
        }
    }
    result.codecName = codec_->codec->name;
    pendingFrame_ = true;
    pendingPos_ = firstPos;
    if (ogg_) {
        const AVStream* st = fmt_->streams[stream_];
        std::string artist = DictValue(st->metadata, "ARTIST"), title = DictValue(st->metadata, "TITLE");
        if (artist.empty() && title.empty()) {
            artist = DictValue(fmt_->metadata, "ARTIST");
            title = DictValue(fmt_->metadata, "TITLE");
        }
        rawArtist_ = artist;
        rawTitle_ = title;
        lastComment_ = TitleFromComments(artist, title);
        result.commentTitle = lastComment_;
        fmt_->streams[stream_]->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
    }
    result.error = KSBASS_OK;
    return result;
}

int Decoder::DecodePacket(AVPacket* pkt) {
    const int sent = avcodec_send_packet(codec_, pkt);
    av_packet_unref(pkt);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        // A damaged packet is dropped; the stream goes on with the next one.
        return sent == AVERROR_INVALIDDATA || sent == AVERROR(EINVAL) ? 0 : sent;
    }
    const int got = avcodec_receive_frame(codec_, frame_);
    if (got == 0) return 1;
    if (got == AVERROR(EAGAIN) || got == AVERROR_INVALIDDATA) return 0;
    return got == AVERROR_EOF ? 0 : got;
}

bool Decoder::ConfigureResampler(const AVFrame* frame) {
    const uint64_t layout = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    if (swr_ && frame->sample_rate == swrRate_ && frame->format == swrFormat_ &&
        frame->ch_layout.nb_channels == swrChannels_ && layout == swrLayout_)
        return true;
    // The format changed (a new link of a chained Ogg stream): hand on what the
    // old resampler still holds, then build a new one.
    if (swr_ && !Flush()) return false;
    swr_free(&swr_);
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout in{};  // av_channel_layout_copy frees what the target held: start empty
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&in, &frame->ch_layout) < 0)
        return false;
    const int made = swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_FLT, outRate_, &in,
                                         static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (made < 0 || swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
    }
    swrRate_ = frame->sample_rate;
    swrFormat_ = frame->format;
    swrChannels_ = frame->ch_layout.nb_channels;
    swrLayout_ = layout;
    return true;
}

bool Decoder::Emit(AVFrame* frame) {
    if (!ConfigureResampler(frame)) {
        av_frame_unref(frame);
        return !host_.StopRequested();  // an unplayable frame is skipped
    }
    const int room = swr_get_out_samples(swr_, frame->nb_samples);
    if (room <= 0) {
        av_frame_unref(frame);
        return true;
    }
    out_.resize(static_cast<size_t>(room) * 2);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out_.data());
    const int n = swr_convert(swr_, &dst, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    av_frame_unref(frame);
    if (n <= 0) return true;
    return host_.WritePcm(out_.data(), static_cast<size_t>(n));
}

bool Decoder::Flush() {
    if (!swr_) return true;
    const int room = swr_get_out_samples(swr_, 0);
    if (room <= 0) return true;
    out_.resize(static_cast<size_t>(room) * 2);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out_.data());
    const int n = swr_convert(swr_, &dst, room, nullptr, 0);
    return n <= 0 || host_.WritePcm(out_.data(), static_cast<size_t>(n));
}

void Decoder::CheckComments() {
    if (!ogg_ || stream_ < 0) return;
    // New comments come with a new link of a chained stream; the demuxer does
    // not always flag them, so the title is looked at with every packet.
    AVStream* st = fmt_->streams[stream_];
    st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
    std::string artist = DictValue(st->metadata, "ARTIST"), title = DictValue(st->metadata, "TITLE");
    if (artist == rawArtist_ && title == rawTitle_) return;
    // With some codecs (Opus) the demuxer adds a new link's comments to the old
    // ones, joined by ";": the new value is what follows the old one.
    auto newPart = [](const std::string& now, const std::string& before) {
        if (!before.empty() && now.size() > before.size() + 1 && now.compare(0, before.size(), before) == 0 &&
            now[before.size()] == ';')
            return now.substr(before.size() + 1);
        return now;
    };
    const std::string artistPart = newPart(artist, rawArtist_), titlePart = newPart(title, rawTitle_);
    rawArtist_ = std::move(artist);
    rawTitle_ = std::move(title);
    std::string text = TitleFromComments(artistPart, titlePart);
    if (text.empty() || text == lastComment_) return;
    lastComment_ = text;
    host_.OnCommentTitle(std::move(text));
}

void Decoder::Run() {
    if (pendingFrame_) {
        pendingFrame_ = false;
        host_.OnPacket(pendingPos_);
        if (!Emit(frame_)) return;
    }
    while (!host_.StopRequested()) {
        const int got = av_read_frame(fmt_, packet_);
        if (got == AVERROR(EAGAIN)) continue;
        if (got < 0) break;  // the end of the input, or a stop
        // The demuxer hands out what it held back for the input's end (the last
        // MP3 frame waits for the next frame's header). After a stall that is
        // sound from before a silence: dropped like the decoder's last frames.
        if (inputEnded_ && !host_.DrainAtEnd()) {
            av_packet_unref(packet_);
            break;
        }
        if (packet_->stream_index != stream_) {
            const AVStream* other = fmt_->streams[packet_->stream_index];
            // A chained Ogg stream may start a link as a new stream of another codec.
            if (ogg_ && other->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && OpenCodec(packet_->stream_index)) {
                lastComment_.clear();
            } else {
                av_packet_unref(packet_);
                continue;
            }
        }
        CheckComments();
        host_.OnPacket(packet_->pos >= 0 ? packet_->pos : static_cast<int64_t>(host_.InputConsumed()));
        int sent;
        while ((sent = avcodec_send_packet(codec_, packet_)) == AVERROR(EAGAIN)) {
            // The decoder still holds output: take it first, then the packet fits.
            if (avcodec_receive_frame(codec_, frame_) != 0) break;
            if (!Emit(frame_)) {
                av_packet_unref(packet_);
                return;
            }
        }
        av_packet_unref(packet_);
        if (sent < 0 && sent != AVERROR(EAGAIN)) continue;  // a damaged packet is dropped
        while (avcodec_receive_frame(codec_, frame_) == 0)
            if (!Emit(frame_)) return;
    }
    if (host_.StopRequested() || !host_.DrainAtEnd()) return;
    // The input has ended: drain the decoder and the resampler.
    if (avcodec_send_packet(codec_, nullptr) == 0)
        while (avcodec_receive_frame(codec_, frame_) == 0)
            if (!Emit(frame_)) return;
    Flush();
}

}  // namespace ksbass
