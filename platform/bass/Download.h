// The network side of a stream: one HTTP(S) transfer on its own thread.
//
// data path: socket -> curl -> IcyDemuxer -> ring (-> decoder)
//
// The ring never grows. When it is full the rest of the chunk waits in a small
// staging buffer and the transfer is paused; the consumer wakes the transfer
// thread (Download::ConsumerRead) once it has made room. No thread is killed:
// Stop() wakes the transfer's poll and the thread leaves at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Framing.h"
#include "IcyDemuxer.h"
#include "SpscRing.h"
#include "StreamInfo.h"

namespace ksbass {

// What the transfer reports. Every call comes on the transfer thread and must
// not block for long; none of them may call back into the Download.
class DownloadListener {
public:
    virtual ~DownloadListener() = default;
    // The final response's header block is complete (after redirects); also for an error status.
    virtual void OnResponse(const ResponseHeaders& headers) = 0;
    // A metadata block whose text differs from the previous one.
    virtual void OnMetaChange(uint64_t audioPos, std::string text) = 0;
    // Audio bytes were put into the ring.
    virtual void OnData() = 0;
    // The transfer has ended: KSBASS_OK when the server closed the stream, else an error code.
    virtual void OnFinished(int error) = 0;
    // The rate the ADTS frames so far measure, kbit/s (a new figure as more come in).
    virtual void OnFrameRate(uint32_t /*kbps*/) {}
};

class Download {
public:
    struct Options {
        std::string url;
        uint32_t connectTimeoutMs = 10000;
        uint32_t stallTimeoutMs = 10000;
        // https: a PEM file of authorities to trust besides the system's store
        // (empty: the system's store alone). Certificates are always verified.
        std::string caFile;
    };

    // `ring` takes the audio; the transfer fills it up to `limit` bytes.
    Download(Options options, DownloadListener& listener, SpscRing<uint8_t>& ring,
             const std::atomic<uint32_t>& limit);
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // false when curl could not be set up.
    bool Start();
    // Cancels the transfer and joins its thread. Any thread except the transfer's.
    void Stop();
    // Consumer side, after it read from the ring: resumes a paused transfer once there is room.
    void ConsumerRead();

private:
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static int ConnectedCallback(void* self, char* peerIp, char* localIp, int peerPort, int localPort);
    size_t OnBody(const uint8_t* data, size_t len);
    size_t OnHeaderLine(const char* data, size_t len);
    void Run(std::stop_token stop);
    // The transfer itself, until it ends or is stopped: KSBASS_OK or why it ended.
    int Transfer(const std::stop_token& stop);
    bool FlushStaging();
    size_t RingRoom() const;

    // Immutable after construction.
    const Options options_;
    DownloadListener& listener_;
    SpscRing<uint8_t>& ring_;
    const std::atomic<uint32_t>& limit_;
    void* easy_ = nullptr;   // CURL*
    void* headerList_ = nullptr;  // curl_slist*
    void* multi_ = nullptr;  // CURLM*, curl_multi_wakeup is safe from any thread

    // Transfer thread only.
    ResponseHeaders current_;
    int redirects_ = 0;
    std::vector<std::string> redirectChain_;  // "code Location" of each redirect followed
    bool final_ = false;
    bool httpError_ = false;
    std::unique_ptr<IcyDemuxer> icy_;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> staging_;
    std::vector<IcyDemuxer::Change> changes_;
    AdtsRateProbe rateProbe_;  // the audio's first second, measured as it comes
    // When the connection was made, or the server last sent bytes (headers or
    // body), or the transfer last went on after a pause of ours: a stall is
    // counted from here, to the stall time.
    bool connected_ = false;
    std::chrono::steady_clock::time_point lastData_;
    // Set by Start: the final response's headers must have come by then.
    std::chrono::steady_clock::time_point openDeadline_;

    // Shared: set by the transfer thread, read by the consumer to decide whether to wake it.
    std::atomic<bool> paused_{false};
    std::atomic<bool> staged_{false};  // audio waits in staging_ for room in the ring
    std::atomic<bool> stopRequested_{false};

    std::jthread thread_;
};

}  // namespace ksbass
