// The audio engine: one internet radio stream at a time through our audio library.
//
// The window thread calls Init, SetVolume, Play and Stop; each of them returns at
// once and never waits for a worker or a library callback. A connection runs on its
// own detached worker thread. The workers and the library's callbacks reach the
// window only through StatusMessage (a synchronous send) and reach the engine only
// through AudioEngine.
#pragma once

#include <bass.h>

#include <System.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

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

// The eleven calls of the audio library. The engine makes every library call through
// this table, so that a test can bind a scripted fake.
struct BassApi {
    decltype(&::BASS_GetVersion) BASS_GetVersion = nullptr;
    decltype(&::BASS_Init) BASS_Init = nullptr;
    decltype(&::BASS_ErrorGetCode) BASS_ErrorGetCode = nullptr;
    decltype(&::BASS_SetConfig) BASS_SetConfig = nullptr;
    decltype(&::BASS_SetVolume) BASS_SetVolume = nullptr;
    decltype(&::BASS_StreamCreateURL) BASS_StreamCreateURL = nullptr;
    decltype(&::BASS_StreamGetFilePosition) BASS_StreamGetFilePosition = nullptr;
    decltype(&::BASS_StreamFree) BASS_StreamFree = nullptr;
    decltype(&::BASS_ChannelGetTags) BASS_ChannelGetTags = nullptr;
    decltype(&::BASS_ChannelSetSync) BASS_ChannelSetSync = nullptr;
    decltype(&::BASS_ChannelPlay) BASS_ChannelPlay = nullptr;
};

// The table bound to the real library (kestrune_bass).
BassApi RealBass();

// One connection: what its worker needs, and how it is told to give up.
struct TVConnection {
    std::string Url;             // the worker's private copy of the address
    std::uint64_t Generation;    // the engine's generation when Play started it
    std::stop_source Stop;       // requested by Play or Stop on the window thread
};

class TVAudio {
public:
    explicit TVAudio(BassApi bass = RealBass());
    // The program never destroys its engine. Tests do: the destructor cancels the
    // connection, frees the stream and waits until no worker or callback uses the
    // engine any more, so it must not run on a thread that a pending send waits for.
    ~TVAudio();
    TVAudio(const TVAudio&) = delete;
    TVAudio& operator=(const TVAudio&) = delete;

    // Set by the owner before Init, read-only afterwards: the window that receives
    // StatusMessage and owns the device error box.
    sys::WindowHandle Wnd = 0;

    // Checks the library version and opens the output device. On failure shows a box
    // and ends the process (exit code 0). Window thread, once.
    void Init();
    void InitDevice();
    // Window thread. The volume goes to the library unchanged (0 to 100).
    void SetVolume(int volume);
    // Window thread; returns at once. Cancels a pending connection, if any, and starts
    // a worker that connects to `url`. The previous stream stops when that worker
    // begins, just before StatusConnecting.
    void Play(const std::string& url);
    // Window thread; returns at once. Cancels a pending connection and frees the
    // stream, so the sound ends now. Sends nothing: the window keeps its texts.
    void Stop();

    // The worker's body (see ConnectThread). Sends nothing once `c` is cancelled or
    // superseded, and never plays a stream after that.
    void Connect(const std::shared_ptr<TVConnection>& c);
    // Sends StatusTitle with the title of a metadata text such as
    // StreamTitle='Artist - Song';StreamUrl=''; (nothing when `text` is null or has no
    // StreamTitle field). The title runs from just after "StreamTitle='" to the first
    // "';" after it, or to the end of the text.
    void ParseMeta(const char* text);
    // A box owned by Wnd, default caption, no icon: `text`, CR LF, "(error code: N)".
    void ShowError(const std::string& text);

    // For the library's callbacks: whether `c` is the live connection, and whether
    // `channel` is the current stream.
    bool IsCurrent(const TVConnection& c) const;
    bool IsCurrentStream(std::uint32_t channel) const;

    // The pending connection (Worker) and the stream of the latest connection (Stream),
    // for tests and diagnostics. Both are snapshots.
    std::shared_ptr<TVConnection> PendingWorker() const;
    std::uint32_t CurrentStream() const;

private:
    // Sends a status for connection `c` if it is still live; false when it is not (then
    // or after the send), so the caller stops.
    bool Send(const TVConnection& c, std::uintptr_t code, std::intptr_t lparam);
    // A worker gives up: it frees `handle` unless it has already been taken from Stream
    // (by Stop or by the next connection, which free it themselves).
    void Abandon(std::uint32_t handle);
    void Finish(const std::shared_ptr<TVConnection>& c);
    // The title of a metadata text; nullopt when there is no StreamTitle field.
    static std::optional<std::string> TitleOf(const char* text);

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
    // Bumped by every Play and Stop; a connection with an older number is stale.
    std::uint64_t Generation = 0;

    // Wakes a worker's pause between buffering passes when it is cancelled.
    std::condition_variable_any Pause;
    std::mutex PauseMutex;
};

// The worker thread's entry: runs Connect on AudioEngine.
void ConnectThread(std::shared_ptr<TVConnection> c);
// Given to BASS_StreamCreateURL: a non-null buffer with length 0 is the server's status
// line, sent as StatusServer for the connection whose worker is opening the stream
// (the library calls it on that thread); every other call is ignored.
void DownloadCallback(const void* buffer, std::uint32_t length, std::uint32_t user);
// Given to BASS_ChannelSetSync, called on the library's notifier thread: runs ParseMeta
// on the new metadata text unless `channel` is no longer the current stream.
void MetaCallback(std::uint32_t sync, std::uint32_t channel, std::uintptr_t data, std::uint32_t user);

// The one engine of the process. Set by the window thread after Init, before any
// connection starts.
extern TVAudio* AudioEngine;
