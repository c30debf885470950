#include "Download.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "Guard.h"
#include "bass.h"

namespace ksbass {
namespace {

constexpr int kMaxRedirects = 10;
// The system's store as a folder of hashed certificates (Debian's ca-certificates).
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

int ErrorFromCurl(CURLcode code) {
    switch (code) {
    case CURLE_OK: return KSBASS_OK;
    case CURLE_OPERATION_TIMEDOUT: return KSBASS_ERROR_TIMEOUT;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return KSBASS_ERROR_FILEFORM;
    // The connection was made, but the server is not who the address says.
    case CURLE_PEER_FAILED_VERIFICATION: return KSBASS_ERROR_CERT;
    // Also CURLE_OUT_OF_MEMORY: curl reports an oversized header block so.
    default: return KSBASS_ERROR_FILEOPEN;
    }
}

int StatusCode(const std::string& statusLine) {
    // "HTTP/1.1 200 OK", "ICY 200 OK": the number after the first blank.
    const size_t blank = statusLine.find(' ');
    if (blank == std::string::npos) return 0;
    return static_cast<int>(LeadingNumber(std::string_view(statusLine).substr(blank + 1)));
}

}  // namespace

Download::Download(Options options, DownloadListener& listener, SpscRing<uint8_t>& ring,
                   const std::atomic<uint32_t>& limit)
    : options_(std::move(options)), listener_(listener), ring_(ring), limit_(limit) {}

Download::~Download() {
    Stop();
    if (multi_ && easy_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (headerList_) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
}

bool Download::Start() {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    easy_ = easy;
    multi_ = multi;
    if (!easy || !multi) return false;

    curl_easy_setopt(easy, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
    // A name look-up still under way when the transfer is cleaned up is left to
    // finish by itself (its thread is detached) instead of joined: the system's
    // resolver may take its timeout times its attempts (30 s and more) on a name
    // server that does not answer, and no one is to wait for that.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // A stall is counted by Run alone, from the moment the connection is made:
    // no byte of headers or body for the stall time, a pause of ours aside.
    // Not curl's low-speed limit: its speed is an average over seconds, it
    // sees a stall after a burst late, and a transfer we paused for a while can
    // be aborted by it the moment it goes on.
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Download::ConnectedCallback);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Kestrune/1.1");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // https: the peer's certificate and name are verified (curl's default, made
    // explicit); the system's store (Debian's ca-certificates) is what it trusts.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) {
        // Added to the store, which curl keeps reading from its folder.
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, kSystemCaPath);
    }

    static curl_slist* aliases = curl_slist_append(nullptr, "ICY");
    curl_easy_setopt(easy, CURLOPT_HTTP200ALIASES, aliases);
    headerList_ = curl_slist_append(nullptr, "Icy-MetaData: 1");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headerList_));

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Download::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Download::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    openDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.connectTimeoutMs);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return true;
}

void Download::Stop() {
    if (!thread_.joinable()) return;
    stopRequested_.store(true);
    thread_.request_stop();
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
}

void Download::ConsumerRead() {
    if (staged_.load(std::memory_order_acquire) && RingRoom() >= ResumeRoom(limit_.load()))
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

size_t Download::RingRoom() const {
    const size_t limit = std::min<size_t>(limit_.load(std::memory_order_relaxed), ring_.Capacity());
    const size_t size = ring_.Size();
    return size >= limit ? 0 : limit - size;
}

// A failure inside either callback returns 0, which aborts the transfer.
size_t Download::WriteCallback(char* data, size_t size, size_t count, void* self) {
    return Guarded(size_t{0}, [&] {
        return static_cast<Download*>(self)->OnBody(reinterpret_cast<const uint8_t*>(data), size * count);
    });
}

int Download::ConnectedCallback(void* self, char*, char*, int, int) {
    return Guarded(int{CURL_PREREQFUNC_ABORT}, [&] {
        auto* download = static_cast<Download*>(self);
        download->connected_ = true;
        download->lastData_ = std::chrono::steady_clock::now();
        return int{CURL_PREREQFUNC_OK};
    });
}

size_t Download::HeaderCallback(char* data, size_t size, size_t count, void* self) {
    return Guarded(size_t{0}, [&] { return static_cast<Download*>(self)->OnHeaderLine(data, size * count); });
}

size_t Download::OnHeaderLine(const char* data, size_t len) {
    if (stopRequested_.load(std::memory_order_relaxed)) return 0;
    lastData_ = std::chrono::steady_clock::now();
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

    if (line.rfind("HTTP/", 0) == 0 || line.rfind("ICY ", 0) == 0) {
        current_ = ResponseHeaders{};
        current_.statusLine = line;
        current_.code = StatusCode(line);
        return len;
    }
    if (!line.empty()) {
        current_.lines.push_back(std::move(line));
        return len;
    }

    // The end of one response's header block.
    const int code = current_.code;
    if (code >= 100 && code < 200) return len;  // an interim response; the real one follows
    if (code >= 300 && code < 400 && current_.Value("location") && redirects_ < kMaxRedirects) {
        ++redirects_;  // curl follows it
        redirectChain_.push_back(std::to_string(code) + " " + *current_.Value("location"));
        return len;
    }
    final_ = true;
    lastData_ = std::chrono::steady_clock::now();
    const uint32_t metaint = LeadingNumber(current_.Value("icy-metaint").value_or(""));
    icy_ = std::make_unique<IcyDemuxer>(metaint);
    current_.redirects = redirectChain_;
    char* effective = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_EFFECTIVE_URL, &effective);
    current_.url = effective ? effective : options_.url;
    listener_.OnResponse(current_);
    if (code < 200 || code >= 300) {
        httpError_ = true;
        return 0;
    }
    return len;
}

size_t Download::OnBody(const uint8_t* data, size_t len) {
    if (stopRequested_.load(std::memory_order_relaxed)) return 0;
    if (!final_ || !icy_) return len;  // a body we do not want (never expected)
    if (len > 0) lastData_ = std::chrono::steady_clock::now();
    if (scratch_.size() < len + IcyDemuxer::kMaxHeld) scratch_.resize(len + IcyDemuxer::kMaxHeld);
    changes_.clear();
    const size_t audio = icy_->Feed(data, len, scratch_.data(), changes_);
    for (IcyDemuxer::Change& c : changes_) listener_.OnMetaChange(c.audioPos, std::move(c.text));
    if (!rateProbe_.Done() && rateProbe_.Feed(scratch_.data(), audio)) listener_.OnFrameRate(rateProbe_.Kbps());

    size_t put = 0;
    if (staging_.empty()) put = ring_.Write(scratch_.data(), std::min(audio, RingRoom()));
    if (put < audio) staging_.insert(staging_.end(), scratch_.begin() + static_cast<ptrdiff_t>(put),
                                     scratch_.begin() + static_cast<ptrdiff_t>(audio));
    staged_.store(!staging_.empty(), std::memory_order_release);
    if (put) listener_.OnData();
    // Until the first metadata block has come the transfer reads on into the
    // staging buffer (at most one interval and a block): the title then is
    // known when the player asks, although the buffer is shorter than the interval.
    const bool wantFirstTitle = icy_->Metaint() > 0 && !icy_->GaveUp() && !icy_->HasLatest() &&
                                staging_.size() < size_t{icy_->Metaint()} + 4096 + 16;
    if (!staging_.empty() && !wantFirstTitle && !paused_.load(std::memory_order_relaxed)) {
        // The chunk is taken; no more until the consumer has made room.
        paused_.store(true, std::memory_order_release);
        curl_easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_RECV);
    }
    return len;
}

bool Download::FlushStaging() {
    if (staging_.empty()) return true;
    const size_t put = ring_.Write(staging_.data(), std::min(staging_.size(), RingRoom()));
    if (put) {
        staging_.erase(staging_.begin(), staging_.begin() + static_cast<ptrdiff_t>(put));
        listener_.OnData();
    }
    staged_.store(!staging_.empty(), std::memory_order_release);
    return staging_.empty();
}

void Download::Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "ks-download");
    // This thread is the ring's producer until it ends; a reconnect's download follows.
    struct ProducerDone {
        SpscRing<uint8_t>& ring;
        ~ProducerDone() { ring.ReleaseProducer(); }
    } producerDone{ring_};
    // Nothing escapes the thread: a transfer that fails inside (out of memory)
    // ends like one that failed on the network.
    const int result = Guarded(int{KSBASS_ERROR_MEM}, [&] { return Transfer(stop); });
    Guarded(0, [&] { return listener_.OnFinished(stop.stop_requested() ? KSBASS_ERROR_CANCEL : result), 0; });
}

int Download::Transfer(const std::stop_token& stop) {
    CURLM* multi = static_cast<CURLM*>(multi_);
    CURL* easy = static_cast<CURL*>(easy_);
    int result = KSBASS_OK;
    bool done = false;
    while (!stop.stop_requested()) {
        if (!staging_.empty() && RingRoom() >= std::min<size_t>(staging_.size(), ResumeRoom(limit_.load())))
            FlushStaging();
        if (paused_.load(std::memory_order_relaxed) && staging_.empty() && !done) {
            paused_.store(false, std::memory_order_release);
            lastData_ = std::chrono::steady_clock::now();
            curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver data here, on this thread
        }
        if (done) {
            // The server has closed; hand on what is still staged, then stop.
            if (FlushStaging()) break;
        } else {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                done = true;
                const CURLcode code = msg->data.result;
                if (httpError_) result = KSBASS_ERROR_HTTP;
                else result = ErrorFromCurl(code);
            }
            if (done) continue;
        }
        int waitMs = staged_.load() || done ? 50 : 1000;
        if (!done && !final_) {
            // The connection and the final response's headers have a deadline of
            // their own, which a server that trickles cannot move.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                openDeadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                done = true;
                result = KSBASS_ERROR_TIMEOUT;
                continue;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, left.count() + 1));
        }
        if (!done && connected_ && !httpError_ && !paused_.load(std::memory_order_relaxed)) {
            // The stall clock runs: wake when it would run out, not a poll later.
            const auto stall = std::chrono::milliseconds(std::max<uint32_t>(options_.stallTimeoutMs, 1));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                lastData_ + stall - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                done = true;
                result = KSBASS_ERROR_TIMEOUT;
                continue;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, left.count() + 1));
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    return result;
}

}  // namespace ksbass
