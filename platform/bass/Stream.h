// One network stream: its transfer, its decoder and its voice in the output.
//
// Threads around a stream:
//   - the creating thread runs Open (and the download callback) until the
//     format is known;
//   - the transfer thread (Download) fills the download ring;
//   - the decoder thread fills the voice's PCM ring, and once the stream plays
//     it also reconnects a connection that dropped or stalled: it waits out
//     the back-off, opens a new transfer to the same address and a new decoder
//     on its data (the new connection starts anywhere in the stream and, for
//     Ogg, with its own headers), while the voice plays silence;
//   - the output's thread plays the voice;
//   - the library's notifier thread collects metadata changes whose audio has
//     started to play (CollectDue) and calls the syncs with copies.
// No lock of a stream is ever held while user code runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Decoder.h"
#include "Download.h"
#include "Output.h"
#include "SpscRing.h"
#include "StreamInfo.h"
#include "bass.h"

namespace ksbass {

struct StreamSettings {
    uint32_t prebufPercent = 0;       // fill to wait for before Open returns
    uint32_t connectTimeoutMs = 10000;
    uint32_t stallTimeoutMs = 10000;
    uint32_t bufferMs = 600;          // the download buffer as a time span
    uint32_t reconnectTries = 5;      // 0: a playing stream that drops stays silent
    uint32_t reconnectDelayMs = 1000; // before the first try, doubled for each next
    std::string caFile;               // https: authorities trusted besides the system's store
    uint32_t reconnectTimeMs = 180000;    // how long a dropped stream keeps trying, from the drop
    uint32_t reconnectMaxDelayMs = 15000; // the longest wait between two tries
};

// A sync call to make, with its own copy of everything: the notifier never
// goes back to the stream to make it.
struct SyncEvent {
    KSBASS_SYNCPROC* proc;
    uint32_t sync;
    uint32_t channel;
    uint32_t user;
    std::string text;
};

class Stream final : public DownloadListener, public DecoderHost {
public:
    // `wakeNotifier` tells the notifier that CollectDue has something new.
    Stream(uint32_t handle, const StreamSettings& settings, Output& output, void (*wakeNotifier)());
    ~Stream() override;

    uint32_t Handle() const { return handle_; }

    // Creating thread. Returns KSBASS_OK once the stream is open and its format known.
    int Open(const char* url, uint32_t flags, KSBASS_DOWNLOADPROC* proc, uint32_t user);

    // Any thread: makes every wait of the stream give up, Open included.
    void RequestStop();
    bool Stopped() const { return stop_.load(); }
    // After RequestStop, any thread but the stream's: takes the voice out of the
    // mix (for good: Play puts no stopped stream back). Waits for nothing but the
    // sink's lock.
    void LeaveMix();
    // Stops and joins the stream's threads. Not on a thread of the stream, nor
    // (it waits for them) on a thread that must not wait: the library's ender
    // calls it.
    void Shutdown();

    void Play();
    uint32_t FilePosition(uint32_t mode, int& error);
    const char* Tags(uint32_t kind);
    void AddSync(uint32_t sync, uint32_t type, KSBASS_SYNCPROC* proc, uint32_t user);

    // Notifier thread: appends the sync calls that are due now. Returns true
    // while changes are waiting for their audio to play (so it looks again soon).
    bool CollectDue(std::vector<SyncEvent>& out);

    // For measurements.
    uint64_t Underruns() const { return voice_.underruns.load(); }
    uint32_t Reconnects() const { return reconnects_.load(); }
    uint64_t FramesPlayed() const { return voice_.Played(); }
    uint32_t BufferLimit() const { return limit_.load(); }

private:
    // The download buffer (END) for a stream of `kbps`, within the ring.
    uint32_t LimitFor(uint32_t kbps) const;
    struct Mark {
        uint64_t bytePos;        // where in the audio bytes the change is
        bool resolved;           // framePos is known (the decoder has got there)
        uint64_t framePos;       // output frame where its audio starts
        std::string text;
    };

    // DownloadListener (transfer thread).
    void OnResponse(const ResponseHeaders& headers) override;
    void OnMetaChange(uint64_t audioPos, std::string text) override;
    void OnData() override;
    void OnFinished(int error) override;
    void OnFrameRate(uint32_t kbps) override;
    // DecoderHost (creating thread in Open, then the decoder thread).
    int ReadInput(uint8_t* buf, int size) override;
    bool StopRequested() override;
    uint64_t InputConsumed() override;
    void OnPacket(int64_t inputPos) override;
    void OnCommentTitle(std::string text) override;
    void OnBitrate(uint32_t kbps, bool exact) override;
    bool DrainAtEnd() override;
    bool WritePcm(const float* interleaved, size_t frames) override;

    // Caller holds mutex_.
    void NewTextLocked(std::optional<uint64_t> bytePos, std::string text);
    void QueueSyncsLocked(const std::string& text);
    // The stream has ended for good: the END syncs are due.
    void EndedForGood();

    // A transfer to the stream's address with the stream's settings, not yet started.
    std::unique_ptr<Download> NewDownload();

    // Decoder thread.
    void DecodeLoop();
    // false when the stream is being stopped or the tries are spent.
    bool Reconnect();
    // One try: a new transfer and a decoder opened on its data.
    bool ConnectAgain();
    // Waits for the new connection to fill the buffer as far as the player
    // waits before it plays; false when the connection ended first (or a stop).
    bool Rebuffer();
    // The back-off before a try: up to `ms`, less when the system's links or
    // routes come back (a try is then worth making at once); false on a stop.
    bool WaitBeforeTry(uint32_t ms);
    // Reads what the network watch has queued; true when a link seen going down
    // is up again, or a default route came (or the queue overflowed).
    bool NetworkCameBack();
    // The opening that the first connection (Open, creating thread) and every
    // reconnection (decoder thread) share: a new transfer to the address, its
    // final response (each status line handed to `statusProc` if there is one)
    // and a decoder opened on its data into `decoder`. KSBASS_OK, or why not.
    int ConnectOnce(KSBASS_DOWNLOADPROC* statusProc, uint32_t user, ResponseHeaders& response,
                    Decoder::Result& opened, std::unique_ptr<Decoder>& decoder);

    // Immutable after construction.
    const uint32_t handle_;
    const StreamSettings settings_;
    Output& output_;
    void (*const wakeNotifier_)();

    // Shared: the download ring is single-producer (transfer) single-consumer (decoder).
    SpscRing<uint8_t> ring_;
    std::atomic<uint32_t> limit_;        // END: the part of the ring the transfer fills
    // Shared: producer is the decoder thread, consumer the device callback.
    Voice voice_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> connectionDone_{false};  // the current connection's transfer has ended
    std::atomic<bool> ended_{false};           // and no other will follow: nothing more to buffer
    std::atomic<uint32_t> reconnects_{0};      // connections made again
    // The stream's own rate (KSBASS_TAG_BITRATE), 0 unknown, read by anyone: as the
    // decoder reads it (written by whichever thread decodes; exact when the headers
    // name it), and as the transfer measures ADTS frames ahead of the decoder.
    std::atomic<uint32_t> decoderKbps_{0};
    std::atomic<bool> decoderExact_{false};
    std::atomic<uint32_t> framesKbps_{0};

    // Written by Open before the decoder thread starts, then by the decoder
    // thread alone (Shutdown touches them only after joining it).
    std::unique_ptr<Download> download_;
    std::unique_ptr<Decoder> decoder_;
    // Where in the download ring the current connection's audio starts. Written
    // only while no transfer thread runs (the one before is joined, the next
    // not yet started); read by the transfer and decoder threads.
    uint64_t connectionBase_ = 0;
    // Decoder thread only.
    uint32_t failedTries_ = 0;           // tries since the last good connection
    // The system's link, address and route changes (a netlink socket of this
    // stream, opened in Open on the creating thread's network), and an eventfd
    // that RequestStop writes: the back-off waits on both. -1 when unavailable.
    int netlinkFd_ = -1;
    int wakeFd_ = -1;
    std::chrono::steady_clock::time_point dropped_;  // decoder thread: when this run of tries began
    std::set<int> downLinks_;            // decoder thread: links seen going down, by index

    // Written by Open before the decoder thread starts; read-only afterwards.
    std::string url_;
    std::string icyBlock_;               // tag kind 4
    bool hasIcyBlock_ = false;
    std::string httpBlock_;              // tag kind 3
    std::string locationBlock_;          // KSBASS_TAG_LOCATION
    std::jthread decodeThread_;
    // Whether the voice is in the output's mix. Play and Shutdown, guarded by
    // voiceMutex_, which is held across AddVoice/RemoveVoice (so taken before the
    // sink's lock, never after it) and never together with mutex_.
    std::mutex voiceMutex_;
    bool voiceAdded_ = false;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable cv_;         // open events, input data, stop
    std::condition_variable pcmCv_;      // room in the PCM ring, play, stop
    std::deque<std::string> statusLines_;
    std::optional<ResponseHeaders> response_;
    int downloadError_ = KSBASS_OK;      // how the current connection's transfer ended
    bool reconnect_ = false;             // it ended while playing: the decoder thread reconnects
    bool firstTextOfConnection_ = false; // a reconnection's first ICY text is still to come
    std::deque<Mark> marks_;
    bool hasText_ = false;               // a metadata text has been seen
    std::string nowPlaying_;             // the text of the audio playing now (or next)
    std::deque<std::string> returnedTexts_;  // kind 5 pointers handed out, kept alive
    std::string bitrateText_;            // the last KSBASS_TAG_BITRATE handed out
    struct Sync { uint32_t id; uint32_t type; KSBASS_SYNCPROC* proc; uint32_t user; };
    std::vector<Sync> syncs_;
    std::vector<SyncEvent> dueNow_;      // changes to report as soon as possible
    bool endedForGood_ = false;          // the END syncs have been due
};

}  // namespace ksbass
