#include "Stream.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

namespace ksbass {
namespace {

constexpr size_t kPcmFrames = 32768;      // about 740 ms at 44.1 kHz: more than the output asks for at once
constexpr size_t kPrefillFrames = 2048;   // decoded ahead before Play: enough for the first periods
constexpr uint32_t kMaxKbps = 512;        // the ring is made for the highest rate we expect
constexpr uint32_t kDefaultKbps = 128;    // until the stream tells its rate
constexpr uint32_t kMinBufferBytes = 2048;
constexpr uint32_t kFormatProbeBytes = 16384;
constexpr uint32_t kMaxOpenBytes = 64 * 1024;
constexpr uint32_t kRebufferPercent = 75;  // what the player waits for before it plays

bool HasScheme(const std::string& url, const char* scheme) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

constexpr uint32_t kMaxBufferBytes = 64u << 20;

// The download buffer for a stream of `kbps`: `bufferMs` of it, within the bounds.
uint32_t BufferFor(uint32_t kbps, uint32_t bufferMs) {
    return BufferBytes(kbps, bufferMs, kMinBufferBytes, kMaxBufferBytes);
}

// The ring holds the buffer of the highest bit rate; a stream uses LimitFor of it.
uint32_t RingCapacity(uint32_t bufferMs) { return BufferFor(kMaxKbps, bufferMs); }

// Whether the address names this machine (a loopback host).
bool OnThisMachine(const std::string& url) {
    const size_t from = url.find("://");
    if (from == std::string::npos) return false;
    std::string host = url.substr(from + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (host.rfind("[::1]", 0) == 0) return true;
    host = host.substr(0, host.find(':'));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host == "localhost" || host.rfind("127.", 0) == 0;
}

// A socket that hears of the system's link, address and route changes, on the
// network of the calling thread; -1 when there is none to be had.
int OpenNetworkWatch() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Stream::Stream(uint32_t handle, const StreamSettings& settings, Output& output, void (*wakeNotifier)())
    : handle_(handle),
      settings_(settings),
      output_(output),
      wakeNotifier_(wakeNotifier),
      ring_(RingCapacity(settings.bufferMs)),
      limit_(LimitFor(kDefaultKbps)),
      voice_(kPcmFrames),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stream::~Stream() {
    Shutdown();
    if (netlinkFd_ >= 0) close(netlinkFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

uint32_t Stream::LimitFor(uint32_t kbps) const {
    return std::min<uint32_t>(BufferFor(kbps, settings_.bufferMs), static_cast<uint32_t>(ring_.Capacity()));
}

void Stream::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    cv_.notify_all();
    pcmCv_.notify_all();
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
}

void Stream::LeaveMix() {
    // stop_ is set: from here on no Play puts the voice (back) into the mix.
    std::lock_guard lock(voiceMutex_);
    if (voiceAdded_) output_.RemoveVoice(&voice_);
    voiceAdded_ = false;
}

void Stream::Shutdown() {
    RequestStop();
    LeaveMix();
    // The decoder thread first: while reconnecting it replaces the transfer.
    if (decodeThread_.joinable()) decodeThread_.join();
    if (download_) download_->Stop();
}

int Stream::Open(const char* url, uint32_t flags, KSBASS_DOWNLOADPROC* proc, uint32_t user) {
    if (!url || !*url) return KSBASS_ERROR_FILEOPEN;
    url_ = url;
    if (!HasScheme(url_, "http://") && !HasScheme(url_, "https://")) return KSBASS_ERROR_FILEFORM;

    // Opened here, on the creating thread: the network it watches is the caller's.
    // A station on this machine itself gains nothing from a link's return: its
    // stream watches none (nor does it try early when another program's link, a
    // test's or a container's, comes and goes).
    if (!OnThisMachine(url_)) netlinkFd_ = OpenNetworkWatch();

    // The status line goes to the caller's callback on this thread, outside the lock.
    ResponseHeaders response;
    Decoder::Result opened;
    const int error = ConnectOnce((flags & KSBASS_STREAM_STATUS) ? proc : nullptr, user, response, opened, decoder_);
    if (error != KSBASS_OK) return error;

    if (response.HasIcyHeader()) {
        // The player compares names as they are and takes the value from just past
        // the colon: it gets them as HTTP means them. Kind 3 keeps the lines as sent.
        std::vector<std::string> icy;
        for (const std::string& line : response.lines) icy.push_back(IcyTagLine(line));
        icyBlock_ = TagBlock(icy);
        hasIcyBlock_ = true;
    }
    std::vector<std::string> all{response.statusLine};
    all.insert(all.end(), response.lines.begin(), response.lines.end());
    httpBlock_ = TagBlock(all);
    std::vector<std::string> where;
    for (const std::string& r : response.redirects) where.push_back("redirect:" + r);
    where.push_back("url:" + response.url);
    locationBlock_ = TagBlock(where);

    uint32_t kbps = LeadingNumber(response.Value("icy-br").value_or(""));
    if (kbps == 0) kbps = opened.bitrateKbps;
    if (kbps == 0) kbps = kDefaultKbps;
    limit_.store(LimitFor(kbps));
    download_->ConsumerRead();  // the limit may have grown: a paused transfer can go on

    if (!opened.commentTitle.empty()) {
        std::lock_guard lock(mutex_);
        NewTextLocked(std::nullopt, opened.commentTitle);
    }

    // The format was probed on this thread; from here on the decoder thread reads the ring.
    ring_.ReleaseConsumer();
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

int Stream::ConnectOnce(KSBASS_DOWNLOADPROC* statusProc, uint32_t user, ResponseHeaders& response,
                        Decoder::Result& opened, std::unique_ptr<Decoder>& decoder) {
    download_ = NewDownload();
    if (!download_->Start()) return KSBASS_ERROR_MEM;

    // The final response; each status line on the way is handed on outside the lock.
    for (;;) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !statusLines_.empty() || response_ || connectionDone_; });
        if (!statusLines_.empty()) {
            std::string line = std::move(statusLines_.front());
            statusLines_.pop_front();
            lock.unlock();
            if (statusProc) statusProc(line.c_str(), 0, user);
            continue;
        }
        if (stop_) return KSBASS_ERROR_CANCEL;
        if (response_) {
            response = *response_;
            break;
        }
        return downloadError_ == KSBASS_OK ? KSBASS_ERROR_FILEOPEN : downloadError_;
    }
    // An error status ends the transfer by itself.
    if (response.code < 200 || response.code >= 300) return KSBASS_ERROR_HTTP;

    const Container container = ContainerFromContentType(response.Value("content-type").value_or(""));
    decoder = std::make_unique<Decoder>(*this, output_.Rate());
    opened = decoder->Open(container, kFormatProbeBytes, kMaxOpenBytes);
    if (opened.error != KSBASS_OK) {
        std::lock_guard lock(mutex_);
        if (stop_) return KSBASS_ERROR_CANCEL;
        // Data that ran out because the transfer failed is the transfer's fault.
        if (connectionDone_ && downloadError_ != KSBASS_OK) return downloadError_;
        return opened.error;
    }
    return KSBASS_OK;
}

std::unique_ptr<Download> Stream::NewDownload() {
    Download::Options options{url_, settings_.connectTimeoutMs, settings_.stallTimeoutMs, settings_.caFile};
    return std::make_unique<Download>(std::move(options), *this, ring_, limit_);
}

void Stream::Play() {
    {
        std::lock_guard lock(mutex_);
        playing_.store(true);
    }
    pcmCv_.notify_all();
    {
        // Joining the mix is one step with the check, so a Shutdown on another
        // thread (the stream freed while the caller still held it) comes wholly
        // before it, and the voice stays out, or wholly after it, and takes it out.
        std::lock_guard lock(voiceMutex_);
        if (!voiceAdded_ && !stop_.load()) {
            output_.AddVoice(&voice_);
            voiceAdded_ = true;
        }
    }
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
    case KSBASS_TAG_LOCATION: return locationBlock_.empty() ? nullptr : locationBlock_.c_str();
    case KSBASS_TAG_BITRATE: {
        // A header's own figure (MP3, Ogg), else the measure over the most frames:
        // the transfer's of ADTS (up to a second, ahead of the decoder), else the decoder's.
        const uint32_t decoded = decoderKbps_.load(), frames = framesKbps_.load();
        const uint32_t kbps = decoded && decoderExact_.load() ? decoded : NominalKbps(frames ? frames : decoded);
        if (kbps == 0) return nullptr;
        std::lock_guard lock(mutex_);
        bitrateText_ = std::to_string(kbps);
        return bitrateText_.c_str();
    }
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

void Stream::AddSync(uint32_t sync, uint32_t type, KSBASS_SYNCPROC* proc, uint32_t user) {
    bool late = false;
    {
        std::lock_guard lock(mutex_);
        syncs_.push_back({sync, type, proc, user});
        // Set after the end: it is due at once.
        late = type == KSBASS_SYNC_END && endedForGood_;
        if (late) dueNow_.push_back({proc, sync, handle_, user, ""});
    }
    if (late) wakeNotifier_();
}

void Stream::EndedForGood() {
    {
        std::lock_guard lock(mutex_);
        endedForGood_ = true;
        for (const Sync& s : syncs_)
            if (s.type == KSBASS_SYNC_END) dueNow_.push_back({s.proc, s.id, handle_, s.user, ""});
    }
    wakeNotifier_();
}

bool Stream::CollectDue(std::vector<SyncEvent>& out) {
    std::lock_guard lock(mutex_);
    for (SyncEvent& e : dueNow_) out.push_back(std::move(e));
    dueNow_.clear();
    if (playing_.load()) {
        const uint64_t played = voice_.Played();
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
    for (const Sync& s : syncs_)
        if (s.type == KSBASS_SYNC_META) dueNow_.push_back({s.proc, s.id, handle_, s.user, text});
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
    if (kbps) limit_.store(LimitFor(kbps));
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

void Stream::OnBitrate(uint32_t kbps, bool exact) {
    decoderExact_.store(exact);
    decoderKbps_.store(kbps);
}

void Stream::OnFrameRate(uint32_t kbps) { framesKbps_.store(kbps); }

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
        // The output takes from the ring without telling anyone, so look again
        // after a seventh of the ring's length (743 ms): few wake-ups, and the
        // ring never runs low.
        std::unique_lock lock(mutex_);
        if (stop_) return false;
        pcmCv_.wait_for(lock, std::chrono::milliseconds(playing_.load() ? 100 : 10));
        if (stop_) return false;
    }
    return !stop_.load();
}

void Stream::DecodeLoop() {
    pthread_setname_np(pthread_self(), "ks-decode");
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
    // Only a stream that played has ended in anyone's hearing.
    if (playing_.load()) EndedForGood();
}

bool Stream::Reconnect() {
    // Tries go on for the reconnect time from the drop that began this run of
    // failures (a good connection in between starts a new one).
    if (failedTries_ == 0) dropped_ = std::chrono::steady_clock::now();
    const auto budget = std::chrono::milliseconds(settings_.reconnectTimeMs);
    for (;;) {
        if (failedTries_ >= settings_.reconnectTries) return false;
        const auto elapsed = std::chrono::steady_clock::now() - dropped_;
        if (elapsed >= budget) return false;
        uint32_t wait = BackoffMs(settings_.reconnectDelayMs, failedTries_, settings_.reconnectMaxDelayMs);
        // The last try falls at the end of the time, not after it.
        // Rounded up: a try cut short of the end by a rounding would be one too many.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(budget - elapsed).count();
        wait = static_cast<uint32_t>(std::min<int64_t>(wait, left));
        if (!WaitBeforeTry(wait)) return false;
        // Counted as failed until the connection has shown it works.
        ++failedTries_;
        if (ConnectAgain()) break;
        if (stop_.load()) return false;
    }
    reconnects_.fetch_add(1);
    // A connection that fills the buffer is a good one again: when it drops,
    // it gets every try again.
    if (Rebuffer()) {
        failedTries_ = 0;
        // What the network did until now is no news for the next drop.
        NetworkCameBack();
        downLinks_.clear();
    }
    return !stop_.load();
}

bool Stream::WaitBeforeTry(uint32_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stop_.load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        // Without the eventfd a stop is looked for every 50 ms.
        const int timeout = static_cast<int>(wakeFd_ >= 0 ? left.count() : std::min<int64_t>(left.count(), 50));
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {netlinkFd_, POLLIN, 0}};
        const int n = poll(fds, 2, timeout);
        if (stop_.load()) return false;
        // The network is back: a try now beats waiting out the rest.
        if (n > 0 && (fds[1].revents & (POLLIN | POLLERR)) && NetworkCameBack()) return true;
    }
}

bool Stream::NetworkCameBack() {
    if (netlinkFd_ < 0) return false;
    bool back = false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        const ssize_t got = recv(netlinkFd_, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == ENOBUFS) {  // more changes than the queue holds: something came and went
                back = true;
                continue;
            }
            if (errno == EINTR) continue;
            return back;
        }
        if (got == 0) return back;
        size_t len = static_cast<size_t>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            switch (h->nlmsg_type) {
            case RTM_NEWLINK: {
                // A link that went down (not one just made: its change mask is
                // all ones) and is up again. Other links coming and going (a
                // container's, a test's) are no news for this stream.
                // Read from the flags themselves, not from the change mask: a
                // carrier that goes or comes back (a cable, the peer, a Wi-Fi's
                // association) comes with a mask of 0, the link set up all along;
                // IFF_RUNNING follows it (and IFF_LOWER_UP, the carrier alone).
                const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
                const unsigned flags = info->ifi_flags;
                const bool running = (flags & IFF_UP) && (flags & IFF_RUNNING);
                if (flags & IFF_LOOPBACK) break;
                if (!running && info->ifi_change != ~0u)
                    downLinks_.insert(info->ifi_index);
                else if (running && downLinks_.erase(info->ifi_index))
                    back = true;
                break;
            }
            case RTM_NEWROUTE: {
                // A new default route: a tunnel or a new network.
                const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
                if (route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN) back = true;
                break;
            }
            default: break;
            }
        }
    }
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
    ResponseHeaders response;
    Decoder::Result opened;
    std::unique_ptr<Decoder> decoder;
    if (ConnectOnce(nullptr, 0, response, opened, decoder) != KSBASS_OK) {
        if (download_) download_->Stop();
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
