#include "Stream.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace ksbass {
namespace {

constexpr size_t kPcmFrames = 8192;       // about 190 ms at 44.1 kHz, several device periods
constexpr size_t kPrefillFrames = 2048;   // decoded ahead before Play: enough for the first periods
constexpr uint32_t kMaxKbps = 512;        // the ring is made for the highest rate we expect
constexpr uint32_t kDefaultKbps = 128;    // until the stream tells its rate
constexpr uint32_t kMinBufferBytes = 2048;
constexpr uint32_t kFormatProbeBytes = 16384;
constexpr uint32_t kMaxOpenBytes = 64 * 1024;
constexpr uint32_t kRebufferPercent = 75;  // what the player waits for before it plays
constexpr uint32_t kMaxBackoffMs = 10 * 60 * 1000;

bool HasScheme(const std::string& url, const char* scheme) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

uint32_t RingCapacity(uint32_t bufferMs) {
    return BufferBytes(kMaxKbps, bufferMs, kMinBufferBytes, 64u << 20);
}

}  // namespace

Stream::Stream(uint32_t handle, const StreamSettings& settings, Output& output, void (*wakeNotifier)())
    : handle_(handle),
      settings_(settings),
      output_(output),
      wakeNotifier_(wakeNotifier),
      ring_(RingCapacity(settings.bufferMs)),
      limit_(std::min<uint32_t>(BufferBytes(kDefaultKbps, settings.bufferMs, kMinBufferBytes, 64u << 20),
                                static_cast<uint32_t>(ring_.Capacity()))),
      voice_(kPcmFrames) {}

Stream::~Stream() { Shutdown(); }

void Stream::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    cv_.notify_all();
    pcmCv_.notify_all();
}

void Stream::Shutdown() {
    RequestStop();
    bool remove = false;
    {
        std::lock_guard lock(mutex_);
        std::swap(remove, voiceAdded_);
    }
    if (remove) output_.RemoveVoice(&voice_);
    // The decoder thread first: while reconnecting it replaces the transfer.
    if (decodeThread_.joinable()) decodeThread_.join();
    if (download_) download_->Stop();
}

int Stream::Open(const char* url, uint32_t flags, KSBASS_DOWNLOADPROC* proc, uint32_t user) {
    if (!url || !*url) return KSBASS_ERROR_FILEOPEN;
    url_ = url;
    if (!HasScheme(url_, "http://") && !HasScheme(url_, "https://")) return KSBASS_ERROR_FILEFORM;

    download_ = std::make_unique<Download>(
        Download::Options{url_, settings_.connectTimeoutMs, settings_.stallTimeoutMs}, *this, ring_, limit_);
    if (!download_->Start()) return KSBASS_ERROR_MEM;

    // Wait for the final response, handing its status line to the caller's
    // callback on this thread, outside the lock.
    const bool wantStatus = (flags & KSBASS_STREAM_STATUS) && proc;
    ResponseHeaders response;
    for (;;) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !statusLines_.empty() || response_ || connectionDone_; });
        if (!statusLines_.empty()) {
            std::string line = std::move(statusLines_.front());
            statusLines_.pop_front();
            lock.unlock();
            if (wantStatus) proc(line.c_str(), 0, user);
            continue;
        }
        if (stop_) return KSBASS_ERROR_CANCEL;
        if (response_) {
            response = *response_;
            break;
        }
        return downloadError_ == KSBASS_OK ? KSBASS_ERROR_FILEOPEN : downloadError_;
    }
    if (response.code < 200 || response.code >= 300) return KSBASS_ERROR_HTTP;

    if (response.HasIcyHeader()) {
        icyBlock_ = TagBlock(response.lines);
        hasIcyBlock_ = true;
    }
    std::vector<std::string> all{response.statusLine};
    all.insert(all.end(), response.lines.begin(), response.lines.end());
    httpBlock_ = TagBlock(all);

    const Container container = ContainerFromContentType(response.Value("content-type").value_or(""));
    decoder_ = std::make_unique<Decoder>(*this, output_.Rate());
    const Decoder::Result opened = decoder_->Open(container, kFormatProbeBytes, kMaxOpenBytes);
    if (opened.error != KSBASS_OK) {
        std::lock_guard lock(mutex_);
        if (stop_) return KSBASS_ERROR_CANCEL;
        // Data that ran out because the transfer failed is the transfer's fault.
        if (connectionDone_ && downloadError_ != KSBASS_OK) return downloadError_;
        return opened.error;
    }

    uint32_t kbps = LeadingNumber(response.Value("icy-br").value_or(""));
    if (kbps == 0) kbps = opened.bitrateKbps;
    if (kbps == 0) kbps = kDefaultKbps;
    limit_.store(std::min<uint32_t>(BufferBytes(kbps, settings_.bufferMs, kMinBufferBytes, 64u << 20),
                                    static_cast<uint32_t>(ring_.Capacity())));
    download_->ConsumerRead();  // the limit may have grown: a paused transfer can go on

    if (!opened.commentTitle.empty()) {
        std::lock_guard lock(mutex_);
        NewTextLocked(std::nullopt, opened.commentTitle);
    }

    decodeThread_ = std::jthread([this] { DecodeLoop(); });

    if (settings_.prebufPercent > 0) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] {
            return stop_ || connectionDone_ ||
                   uint64_t{ring_.Size()} * 100 >= uint64_t{limit_.load()} * settings_.prebufPercent;
        });
        if (stop_) return KSBASS_ERROR_CANCEL;
    }
    return KSBASS_OK;
}

void Stream::Play() {
    bool add = false;
    {
        std::lock_guard lock(mutex_);
        if (!playing_.exchange(true)) add = voiceAdded_ = true;
    }
    pcmCv_.notify_all();
    if (add) output_.AddVoice(&voice_);
    wakeNotifier_();
}

uint32_t Stream::FilePosition(uint32_t mode, int& error) {
    error = KSBASS_OK;
    switch (mode) {
    case KSBASS_FILEPOS_END:
        // A stream whose transfer has ended has nothing more to buffer.
        if (ended_.load()) {
            error = KSBASS_ERROR_NOTAVAIL;
            return KSBASS_FILEPOS_ERROR;
        }
        return limit_.load();
    case KSBASS_FILEPOS_DOWNLOAD: return static_cast<uint32_t>(ring_.TotalWritten());
    case KSBASS_FILEPOS_DECODE: return static_cast<uint32_t>(ring_.TotalRead());
    default: error = KSBASS_ERROR_ILLPARAM; return KSBASS_FILEPOS_ERROR;
    }
}

const char* Stream::Tags(uint32_t kind) {
    switch (kind) {
    case KSBASS_TAG_ICY: return hasIcyBlock_ ? icyBlock_.c_str() : nullptr;
    case KSBASS_TAG_HTTP: return httpBlock_.empty() ? nullptr : httpBlock_.c_str();
    case KSBASS_TAG_META: {
        std::lock_guard lock(mutex_);
        if (!hasText_) return nullptr;
        // Hand out a pointer that stays put: texts already returned are kept
        // (a few), so a reader on another thread is not left holding freed text.
        if (returnedTexts_.empty() || returnedTexts_.back() != nowPlaying_) {
            returnedTexts_.push_back(nowPlaying_);
            if (returnedTexts_.size() > 16) returnedTexts_.pop_front();
        }
        return returnedTexts_.back().c_str();
    }
    default: return nullptr;
    }
}

void Stream::AddSync(uint32_t sync, KSBASS_SYNCPROC* proc, uint32_t user) {
    std::lock_guard lock(mutex_);
    syncs_.push_back({sync, proc, user});
}

bool Stream::CollectDue(std::vector<SyncEvent>& out) {
    std::lock_guard lock(mutex_);
    for (SyncEvent& e : dueNow_) out.push_back(std::move(e));
    dueNow_.clear();
    if (playing_.load()) {
        const uint64_t played = voice_.pcm.TotalRead() / 2;
        while (!marks_.empty() && marks_.front().resolved && marks_.front().framePos <= played) {
            nowPlaying_ = std::move(marks_.front().text);
            marks_.pop_front();
            QueueSyncsLocked(nowPlaying_);
        }
        for (SyncEvent& e : dueNow_) out.push_back(std::move(e));
        dueNow_.clear();
    }
    return !marks_.empty();
}

void Stream::QueueSyncsLocked(const std::string& text) {
    for (const Sync& s : syncs_) dueNow_.push_back({s.proc, s.id, handle_, s.user, text});
}

void Stream::NewTextLocked(std::optional<uint64_t> bytePos, std::string text) {
    if (!hasText_) {
        // The first text of a stream describes what it plays from its start.
        hasText_ = true;
        nowPlaying_ = std::move(text);
        QueueSyncsLocked(nowPlaying_);
        if (!dueNow_.empty()) wakeNotifier_();
        return;
    }
    // The same text again is no change: a new connection starts with the
    // title that was playing when the old one dropped.
    if (text == (marks_.empty() ? nowPlaying_ : marks_.back().text)) return;
    if (bytePos) marks_.push_back({*bytePos, false, 0, std::move(text)});
    else marks_.push_back({0, true, voice_.pcm.TotalWritten() / 2, std::move(text)});
    wakeNotifier_();
}

void Stream::OnResponse(const ResponseHeaders& headers) {
    uint32_t kbps = LeadingNumber(headers.Value("icy-br").value_or(""));
    if (kbps) limit_.store(std::min<uint32_t>(BufferBytes(kbps, settings_.bufferMs, kMinBufferBytes, 64u << 20),
                                              static_cast<uint32_t>(ring_.Capacity())));
    {
        std::lock_guard lock(mutex_);
        statusLines_.push_back(headers.statusLine);
        response_ = headers;
    }
    cv_.notify_all();
}

void Stream::OnMetaChange(uint64_t audioPos, std::string text) {
    std::lock_guard lock(mutex_);
    uint64_t pos = connectionBase_ + audioPos;
    // The first block a reconnection gets tells what the server has been
    // sending since it joined, which is where its sound starts.
    if (firstTextOfConnection_) pos = connectionBase_;
    firstTextOfConnection_ = false;
    NewTextLocked(pos, std::move(text));
}

void Stream::OnData() {
    { std::lock_guard lock(mutex_); }  // pairs with the waits' predicate checks
    cv_.notify_all();
}

void Stream::OnFinished(int error) {
    {
        std::lock_guard lock(mutex_);
        downloadError_ = error;
        connectionDone_.store(true);
        // Only a stream that plays reconnects; one that is still being opened
        // or buffered fails, or ends, as it did before.
        reconnect_ = playing_.load() && !stop_.load() && settings_.reconnectTries > 0;
        if (!reconnect_) ended_.store(true);
    }
    cv_.notify_all();
}

int Stream::ReadInput(uint8_t* buf, int size) {
    for (;;) {
        const size_t n = ring_.Read(buf, static_cast<size_t>(size));
        if (n > 0) {
            download_->ConsumerRead();
            return static_cast<int>(n);
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || ring_.Size() > 0 || connectionDone_; });
        if (stop_) return -1;
        if (ring_.Size() == 0 && connectionDone_) return 0;
    }
}

bool Stream::StopRequested() { return stop_.load(); }

// The decoder counts its input from its own start, which is the connection's.
uint64_t Stream::InputConsumed() { return ring_.TotalRead() - connectionBase_; }

void Stream::OnPacket(int64_t inputPos) {
    bool resolved = false;
    {
        std::lock_guard lock(mutex_);
        const uint64_t frame = voice_.pcm.TotalWritten() / 2;
        const uint64_t at = connectionBase_ + static_cast<uint64_t>(std::max<int64_t>(inputPos, 0));
        for (Mark& m : marks_) {
            if (m.resolved) continue;
            if (inputPos < 0 || m.bytePos > at) break;
            m.resolved = true;
            m.framePos = frame;
            resolved = true;
        }
    }
    if (resolved) wakeNotifier_();
}

void Stream::OnCommentTitle(std::string text) {
    std::lock_guard lock(mutex_);
    NewTextLocked(std::nullopt, std::move(text));
}

bool Stream::DrainAtEnd() {
    std::lock_guard lock(mutex_);
    return downloadError_ == KSBASS_OK;
}

bool Stream::WritePcm(const float* interleaved, size_t frames) {
    while (frames > 0) {
        const size_t target = (playing_.load() ? kPcmFrames : kPrefillFrames) * 2;
        const size_t size = voice_.pcm.Size();
        const size_t room = size >= target ? 0 : std::min(target - size, voice_.pcm.Space());
        const size_t n = std::min(room / 2, frames);
        if (n > 0) {
            voice_.pcm.Write(interleaved, n * 2);
            interleaved += n * 2;
            frames -= n;
            // After a gap the sound counts again once a few periods are in hand.
            if (voice_.idle.load(std::memory_order_relaxed) && voice_.pcm.Size() >= kPrefillFrames * 2)
                voice_.idle.store(false, std::memory_order_relaxed);
            continue;
        }
        // The device callback takes from the ring without telling anyone, so look
        // again after a fifth of the ring's length (186 ms): few wake-ups, and
        // the ring never runs low.
        std::unique_lock lock(mutex_);
        if (stop_) return false;
        pcmCv_.wait_for(lock, std::chrono::milliseconds(playing_.load() ? 40 : 10));
        if (stop_) return false;
    }
    return !stop_.load();
}

void Stream::DecodeLoop() {
    // Nothing may escape the thread (out of memory, no thread for a new
    // transfer): such a stream ends like one whose tries are spent.
    try {
        for (;;) {
            decoder_->Run();
            if (stop_.load()) return;
            // A decoder that gives up on data it cannot read leaves this connection of no use.
            if (!connectionDone_.load()) download_->Stop();
            bool again = false;
            {
                std::lock_guard lock(mutex_);
                again = reconnect_;
            }
            if (!again) break;
            voice_.idle.store(true, std::memory_order_relaxed);
            if (!Reconnect()) break;
        }
    } catch (...) {
    }
    if (stop_.load()) return;
    // For good: silence from here on, and END tells the player there is no more.
    voice_.idle.store(true, std::memory_order_relaxed);
    ended_.store(true);
}

bool Stream::Reconnect() {
    for (;;) {
        if (failedTries_ >= settings_.reconnectTries) return false;
        const uint32_t wait = BackoffMs(settings_.reconnectDelayMs, failedTries_, kMaxBackoffMs);
        {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(wait), [&] { return stop_.load(); })) return false;
        }
        // Counted as failed until the connection has shown it works.
        ++failedTries_;
        if (ConnectAgain()) break;
        if (stop_.load()) return false;
    }
    reconnects_.fetch_add(1);
    // A connection that fills the buffer is a good one again: when it drops,
    // it gets every try again.
    if (Rebuffer()) failedTries_ = 0;
    return !stop_.load();
}

bool Stream::ConnectAgain() {
    // The transfer before has ended (or was stopped): join it, and drop what it
    // left that no decoder will read, so that the new connection starts the ring's
    // content and its positions line up with the new decoder's.
    download_.reset();
    uint8_t scrap[4096];
    while (ring_.Read(scrap, sizeof scrap) > 0) {
    }
    connectionBase_ = ring_.TotalRead();
    {
        std::lock_guard lock(mutex_);
        response_.reset();
        statusLines_.clear();  // no one is there to hear them
        downloadError_ = KSBASS_OK;
        reconnect_ = false;
        firstTextOfConnection_ = true;
        connectionDone_.store(false);
    }
    download_ = std::make_unique<Download>(
        Download::Options{url_, settings_.connectTimeoutMs, settings_.stallTimeoutMs}, *this, ring_, limit_);
    if (!download_->Start()) return false;

    ResponseHeaders response;
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || response_ || connectionDone_; });
        if (stop_ || !response_) return false;
        response = *response_;
    }
    // An error status ends the transfer by itself.
    if (response.code < 200 || response.code >= 300) return false;

    const Container container = ContainerFromContentType(response.Value("content-type").value_or(""));
    auto decoder = std::make_unique<Decoder>(*this, output_.Rate());
    const Decoder::Result opened = decoder->Open(container, kFormatProbeBytes, kMaxOpenBytes);
    if (opened.error != KSBASS_OK) {
        download_->Stop();
        return false;
    }
    decoder_ = std::move(decoder);
    if (!opened.commentTitle.empty()) {
        std::lock_guard lock(mutex_);
        NewTextLocked(std::nullopt, opened.commentTitle);
    }
    return true;
}

bool Stream::Rebuffer() {
    std::unique_lock lock(mutex_);
    auto filled = [&] { return uint64_t{ring_.Size()} * 100 >= uint64_t{limit_.load()} * kRebufferPercent; };
    cv_.wait(lock, [&] { return stop_ || connectionDone_ || filled(); });
    return !stop_ && filled();
}

}  // namespace ksbass
