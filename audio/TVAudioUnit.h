// The audio engine: one internet radio stream at a time through our audio library.
//
// The window thread calls Init, SetVolume, Play and Stop; each of them returns at
// once and never waits for a worker, a library callback, the network, a name
// look-up, a decoder or the sound server. A connection runs on a worker thread of
// its own ("ks-connect"), which the engine owns: a worker that has ended is joined
// by the next Play or Stop (it is past its last step, so that returns at once), and
// the destructor joins the rest. Play and Stop cancel the connections they
// supersede inside the library too (KSBASS_CONFIG_NET_CANCEL_UPTO, by generation),
// so a cancelled worker leaves its opening within the library's 100 ms whatever the
// server or the resolver does; freeing a stream is the library's to finish on a
// thread of its own. The workers and the library's callbacks reach the window only
// through StatusMessage (a synchronous send to the one status window), each status
// stamped with its connection's generation.
#pragma once

#include <bass.h>

#include <System.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// The private window message from the audio side to the window. WParam is one of the
// codes below; LParam is an integer (StatusBuffering: the fill percentage) or a
// `const char*` to 8-bit text that is valid only while the window handles the send.
constexpr std::uint32_t StatusMessage = 1125;  // WM_USER + 101

constexpr std::uintptr_t StatusConnecting = 0;   // LParam 0; the previous stream is already released
constexpr std::uintptr_t StatusUnavailable = 1;  // LParam 0; the stream could not be opened
constexpr std::uintptr_t StatusBuffering = 2;    // LParam: per cent of the download buffer filled
constexpr std::uintptr_t StatusStation = 3;      // text: the value of an "icy-name:" tag
constexpr std::uintptr_t StatusBitrate = 4;      // text: "bitrate: " and the value of an "icy-br:" tag
constexpr std::uintptr_t StatusTitle = 7;        // text: the song title, possibly empty
constexpr std::uintptr_t StatusServer = 8;       // text: the server's status line while the stream opens

// Every status carries the generation of the connection it belongs to, in the high
// half of WParam (the code is in the low half). The engine's sender-side checks cannot
// see a Play that the window thread makes after them, so the window drops a status
// whose generation is not the engine's CurrentGeneration() when it handles it.
static_assert(sizeof(std::uintptr_t) >= 8, "WParam holds a code and a 32-bit generation");
constexpr std::uintptr_t StatusWParam(std::uintptr_t code, std::uint32_t generation) {
    return (code & 0xFFFFFFFFu) | (static_cast<std::uintptr_t>(generation) << 32);
}
constexpr std::uintptr_t StatusCode(std::uintptr_t wparam) { return wparam & 0xFFFFFFFFu; }
constexpr std::uint32_t StatusGeneration(std::uintptr_t wparam) { return static_cast<std::uint32_t>(wparam >> 32); }

// The eleven calls of the audio library, made from the library's own list of them.
// The engine makes every library call through this table, so that a test can bind a
// scripted fake.
struct BassApi {
#define TVAUDIO_API_FIELD(result, name, parameters) decltype(&::BASS_##name) BASS_##name = nullptr;
    KSBASS_CALLS(TVAUDIO_API_FIELD)
#undef TVAUDIO_API_FIELD
};

// Fills a BassApi named `api` with the functions in scope that are named like the
// calls without their BASS_ prefix (GetVersion, Init, ...), as the fakes name theirs:
//     BassApi api;
//     KSBASS_CALLS(TVAUDIO_BIND_SHORT_NAMES)
#define TVAUDIO_BIND_SHORT_NAMES(result, name, parameters) api.BASS_##name = name;

// The table bound to the real library (kestrune_bass).
BassApi RealBass();

// What the station list says of a station, shown when its server does not say it.
struct TVCatalogEntry {
    std::string Name;            // the station's name ("" none)
    std::string Bitrate;         // its bit rate in kbit/s, as the list shows it ("" none)
};

// One connection: what its worker needs, and how it is told to give up.
struct TVConnection {
    std::string Url;             // the worker's private copy of the address
    TVCatalogEntry Catalog;      // the station's name and bit rate from the list
    std::uint32_t Generation;    // the engine's generation when Play started it; never 0
    std::stop_source Stop;       // requested by Play or Stop on the window thread
    std::atomic<bool> Ended{false};  // set by the worker as its last step
};

class TVAudio {
public:
    explicit TVAudio(BassApi bass = RealBass());
    // The program never destroys its engine. Tests do: the destructor cancels the
    // connection, frees the stream, joins every worker and only then clears
    // AudioEngine, so it must not run on a thread that a pending send waits for.
    ~TVAudio();
    TVAudio(const TVAudio&) = delete;
    TVAudio& operator=(const TVAudio&) = delete;

    // Set by the owner before Init, read-only afterwards: the window that receives
    // StatusMessage and owns the device error box. Init and Play make it the status
    // window of the process (below), where every status of the engine and of the
    // library's callbacks goes.
    sys::WindowHandle Wnd = 0;

    // Checks the library version and opens the output device. On failure shows a box
    // and ends the process (exit code 0). Window thread, once.
    void Init();
    // Window thread. The volume goes to the library unchanged (0 to 100).
    void SetVolume(int volume);
    // Window thread; returns at once. Cancels a pending connection, if any, and starts
    // a worker that connects to `url`. The previous stream stops when that worker
    // begins, just before StatusConnecting. When buffering ends without an
    // "icy-name:" tag the station line gets `catalog.Name`; without an "icy-br:"
    // tag the bit-rate line gets "bitrate: " and `catalog.Bitrate` (each only when
    // not empty), so that a server without tags is not shown as stuck. Throws only
    // when no worker can be started (out of memory or threads); the playing stream
    // then plays on.
    void Play(const std::string& url, const TVCatalogEntry& catalog = {});
    // Window thread; returns at once. Cancels a pending connection and frees the
    // stream, so the sound ends now. Sends nothing: the window keeps its texts.
    void Stop();
    // A box owned by Wnd, default caption, no icon: `text`, CR LF, "(error code: N)".
    void ShowError(const std::string& text);

    // The generation of the latest Play or Stop (0 before the first). Window thread: a
    // status stamped with another generation is stale.
    std::uint32_t CurrentGeneration() const;

    // The pending connection (Worker) and the stream of the latest connection (Stream),
    // for tests and diagnostics. Both are snapshots.
    std::shared_ptr<TVConnection> PendingWorker() const;
    std::uint32_t CurrentStream() const;

private:
    friend struct TVAudioTestPeer;  // the engine's tests (tests/fakes/TVAudioTestPeer.h)
    friend void ConnectThread(TVAudio* engine, std::shared_ptr<TVConnection> c);

    // The library's version and the output device, for Init.
    void InitDevice();

    // The worker's body: the steps below, in order; when one ends the connection
    // before it plays, the stream it holds is given up in one place (Abandon).
    // Sends nothing once `c` is cancelled or superseded, and never plays a stream
    // after that. Ends by clearing Worker if it is still this connection.
    void Connect(const std::shared_ptr<TVConnection>& c);

    // What a step of a connection decided.
    enum class Outcome {
        Next,   // the connection goes on with the next step (after the last: it plays)
        Ended,  // it ends here without playing: it failed (StatusUnavailable sent) or was cancelled
    };
    // The stream a connection holds while it is set up.
    struct Opened {
        std::uint32_t Handle = 0;  // 0 until the library made one
        bool InStream = false;     // stored in Stream, where Stop or the next connection may take it
    };
    using Step = Outcome (TVAudio::*)(const TVConnection&, Opened&);
    // Frees the previous station's stream and sends StatusConnecting.
    Outcome Begin(const TVConnection& c, Opened& stream);
    // Opens the address (StatusServer on the way) and makes the stream the current one;
    // StatusUnavailable when the library cannot open it.
    Outcome Open(const TVConnection& c, Opened& stream);
    // StatusBuffering after each poll of the download buffer, until the fill passes 75 %.
    Outcome Buffer(const TVConnection& c, Opened& stream);
    // StatusStation and StatusBitrate from the ICY tags, or from the station list.
    Outcome SendTags(const TVConnection& c, Opened& stream);
    // StatusTitle with the title known at connection time.
    Outcome SendFirstTitle(const TVConnection& c, Opened& stream);
    // The end and metadata syncs, then playback.
    Outcome StartPlayback(const TVConnection& c, Opened& stream);
    // The one place a connection gives its stream up: freed unless another thread
    // has taken it out of Stream (Stop, the next connection), which frees it itself.
    void Abandon(const Opened& stream);

    // Sends StatusTitle, stamped with `generation`, with the title of a metadata text such as
    // StreamTitle='Artist - Song';StreamUrl=''; (nothing when `text` is null or has no
    // StreamTitle field). The title runs from just after "StreamTitle='" to the first
    // "';" after it, or to the end of the text.
    void ParseMeta(const char* text, std::uint32_t generation);
    // Whether `c` is the live connection.
    bool IsCurrent(const TVConnection& c) const;
    // Sends a status for connection `c` if it is still live; false when it is not (then
    // or after the send), so the caller stops.
    bool Send(const TVConnection& c, std::uintptr_t code, std::intptr_t lparam);
    void Finish(const std::shared_ptr<TVConnection>& c);
    // Joins the workers that have ended. Window thread.
    void Reap();
    // Cancels, inside the library too, every connection older than the one that
    // `generation` (just drawn) begins. Window thread.
    void CancelBefore(std::uint32_t generation);
    // Frees a stream its caller has taken out of Stream (see TextsMutex).
    void FreeTaken(std::uint32_t handle);
    // A copy of one of the stream's tag blocks (nullopt when it has none), taken
    // while the connection is current; false, and nothing read, once it is not.
    bool CopyTags(const TVConnection& conn, std::uint32_t handle, std::uint32_t kind, std::optional<std::string>& out);
    // The bit-rate line for a stream whose server sent no "icy-br:": "bitrate: " and the
    // stream's own rate as the library's decoder reads it, else the catalog's; nullopt
    // when neither is known. false, and nothing read, once the connection is not current.
    bool BitrateWithoutTag(const TVConnection& conn, std::uint32_t handle, std::optional<std::string>& text);

    const BassApi Bass;

    // Shared between the window thread and the workers, guarded by Mutex. Nobody holds
    // Mutex across a library call or a send.
    mutable std::mutex Mutex;
    // Written by Play/Stop (window thread) and by its own worker when it ends (only if
    // it is still this worker); null when no connection is pending.
    std::shared_ptr<TVConnection> Worker;
    // Written by the current worker (takes the previous stream, stores the new one),
    // by Stop (takes it to free it) and by a cancelled worker (takes back its own).
    // Whoever takes a handle out of Stream frees it; 0 when there is none.
    std::uint32_t Stream = 0;
    // Set by every Play and Stop to a number drawn from the process's one counter
    // (NextGeneration), so that no two connections of the process, of this engine or
    // of an earlier one, share a number: the library's cancel by user word only
    // rises. Only the window thread writes it; a connection with another number is stale.
    std::uint32_t Generation = 0;

    // The library's tag texts live until their stream is freed, and the stream a
    // worker is still setting up can be taken and freed by another thread (Stop, the
    // next connection). A worker holds TextsMutex while it checks that its connection
    // is current and copies the texts; whoever frees a taken stream acquires it first.
    // Held only around that copy: never across a send or a call that can block.
    std::mutex TextsMutex;

    // Every worker started and not yet joined. Window thread only (Play, Stop, the
    // destructor).
    struct OwnedWorker {
        std::shared_ptr<TVConnection> Connection;
        std::thread Thread;
    };
    std::vector<OwnedWorker> Workers;

    // Wakes a worker's pause between buffering passes when it is cancelled.
    std::condition_variable_any Pause;
    std::mutex PauseMutex;
};

// The worker thread's entry, named "ks-connect": runs Connect on the engine that
// owns the worker.
void ConnectThread(TVAudio* engine, std::shared_ptr<TVConnection> c);
// Given to BASS_StreamCreateURL with the connection's generation as `user`: a non-null
// buffer with length 0 is the server's status line, sent as StatusServer stamped with
// `user` to the status window (the library calls it on the worker's thread, inside
// the create); every other call is ignored. It touches no engine: once a later Play
// or Stop has begun, the window drops the status.
void DownloadCallback(const void* buffer, std::uint32_t length, std::uint32_t user);
// Given to BASS_ChannelSetSync with the connection's generation as `user`, called on the
// library's notifier thread: sends the title of the new metadata text as StatusTitle,
// stamped with `user`, to the status window; it touches no engine. Once a later Play
// or Stop has begun, the window drops it.
void MetaCallback(std::uint32_t sync, std::uint32_t channel, std::uintptr_t data, std::uint32_t user);
// The library's end sync: the playing stream has ended for good (its tries to
// reconnect are spent). The station line then says "temporary unavailable"
// instead of showing a song that no longer plays. Sent like a title.
void EndCallback(std::uint32_t sync, std::uint32_t channel, std::uintptr_t data, std::uint32_t user);

// The one engine of the process. Set by the window thread after Init, before any
// connection starts; nothing of the engine's threads or callbacks reads it (the
// status window is where statuses go, and the generation stamped on each is how the
// window tells a stale one).
extern TVAudio* AudioEngine;
