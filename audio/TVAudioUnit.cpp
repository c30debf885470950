#include "TVAudioUnit.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

TVAudio* AudioEngine = nullptr;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t BassVersion = 0x0203;
constexpr auto BufferingPause = 20ms;

// Workers and library callbacks find the engine through AudioEngine. They register
// here while they use it, so that a dying engine (only tests destroy one) can wait
// for them. Never destroyed: detached workers may still run while statics go away
// at process exit.
struct EngineUsers {
    std::mutex Mutex;
    std::condition_variable Idle;
    int Count = 0;  // guarded by Mutex
};

EngineUsers& Users() {
    static EngineUsers* users = new EngineUsers;
    return *users;
}

// Holds AudioEngine for the life of a callback; get() is null when there is no engine.
class EngineUse {
public:
    EngineUse() {
        std::lock_guard lock(Users().Mutex);
        Engine = AudioEngine;
        Counted = Engine != nullptr;
        if (Counted) ++Users().Count;
    }
    // For a worker, counted by Play before its thread started.
    explicit EngineUse(std::adopt_lock_t) {
        std::lock_guard lock(Users().Mutex);
        Engine = AudioEngine;
        Counted = true;
    }
    ~EngineUse() {
        if (!Counted) return;
        std::lock_guard lock(Users().Mutex);
        if (--Users().Count == 0) Users().Idle.notify_all();
    }
    EngineUse(const EngineUse&) = delete;
    EngineUse& operator=(const EngineUse&) = delete;
    TVAudio* get() const { return Engine; }

private:
    TVAudio* Engine = nullptr;
    bool Counted = false;
};

// The connection whose worker runs on this thread, while it is inside
// BASS_StreamCreateURL: the library calls DownloadCallback with the server's status
// line on that thread, and the callback has no other way to tell whose line it is.
thread_local const TVConnection* OpeningConnection = nullptr;
thread_local TVAudio* OpeningEngine = nullptr;

class OpeningScope {
public:
    OpeningScope(TVAudio* engine, const TVConnection& c) {
        OpeningEngine = engine;
        OpeningConnection = &c;
    }
    ~OpeningScope() {
        OpeningEngine = nullptr;
        OpeningConnection = nullptr;
    }
    OpeningScope(const OpeningScope&) = delete;
    OpeningScope& operator=(const OpeningScope&) = delete;
};

std::intptr_t TextParam(const char* text) { return reinterpret_cast<std::intptr_t>(text); }

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

TVAudio::TVAudio(BassApi bass) : Bass(bass) {}

TVAudio::~TVAudio() {
    Stop();
    std::unique_lock lock(Users().Mutex);
    if (AudioEngine == this) AudioEngine = nullptr;
    Users().Idle.wait(lock, [] { return Users().Count == 0; });
}

void TVAudio::Init() {
    {
        std::lock_guard lock(Mutex);
        Worker.reset();
        Stream = 0;
    }
    InitDevice();
}

void TVAudio::InitDevice() {
    if ((Bass.BASS_GetVersion() >> 16) != BassVersion) {
        sys::MessageBox({0, "An incorrect version of BASS.DLL was loaded", "", sys::BoxIcon::Error});
        sys::ExitProcess(0);
    }
    if (!Bass.BASS_Init(-1, 44100, 0, reinterpret_cast<void*>(Wnd), nullptr)) {
        ShowError("Can't initialize device");
        sys::ExitProcess(0);
    }
    Bass.BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, 0);
}

void TVAudio::SetVolume(int volume) { Bass.BASS_SetVolume(static_cast<std::uint32_t>(volume)); }

void TVAudio::ShowError(const std::string& text) {
    sys::MessageBox({Wnd, text + "\r\n(error code: " + std::to_string(Bass.BASS_ErrorGetCode()) + ")", "",
                     sys::BoxIcon::None});
}

void TVAudio::Play(const std::string& url) {
    auto c = std::make_shared<TVConnection>();
    c->Url = url;
    {
        std::lock_guard lock(Mutex);
        if (Worker) Worker->Stop.request_stop();
        c->Generation = ++Generation;
        Worker = c;
    }
    {
        // Counted before the thread exists, so that no window is left in which a
        // dying engine could miss it.
        std::lock_guard lock(Users().Mutex);
        ++Users().Count;
    }
    try {
        std::thread(ConnectThread, c).detach();
    } catch (...) {
        {
            std::lock_guard lock(Users().Mutex);
            if (--Users().Count == 0) Users().Idle.notify_all();
        }
        Finish(c);
        throw;
    }
}

void TVAudio::Stop() {
    std::uint32_t stream = 0;
    {
        std::lock_guard lock(Mutex);
        if (Worker) Worker->Stop.request_stop();
        Worker.reset();
        ++Generation;
        stream = std::exchange(Stream, 0);
    }
    if (stream) Bass.BASS_StreamFree(stream);
}

bool TVAudio::IsCurrent(const TVConnection& c) const {
    if (c.Stop.stop_requested()) return false;
    std::lock_guard lock(Mutex);
    return c.Generation == Generation;
}

bool TVAudio::IsCurrentStream(std::uint32_t channel) const {
    std::lock_guard lock(Mutex);
    return channel != 0 && channel == Stream;
}

std::shared_ptr<TVConnection> TVAudio::PendingWorker() const {
    std::lock_guard lock(Mutex);
    return Worker;
}

std::uint32_t TVAudio::CurrentStream() const {
    std::lock_guard lock(Mutex);
    return Stream;
}

bool TVAudio::Send(const TVConnection& c, std::uintptr_t code, std::intptr_t lparam) {
    if (!IsCurrent(c)) return false;
    sys::SendMessage(Wnd, StatusMessage, code, lparam);
    return IsCurrent(c);
}

void TVAudio::Abandon(std::uint32_t handle) {
    {
        std::lock_guard lock(Mutex);
        if (Stream != handle) return;  // already taken, and freed, by Stop or the next connection
        Stream = 0;
    }
    Bass.BASS_StreamFree(handle);
}

void TVAudio::Finish(const std::shared_ptr<TVConnection>& c) {
    std::lock_guard lock(Mutex);
    if (Worker == c) Worker.reset();
}

void TVAudio::Connect(const std::shared_ptr<TVConnection>& c) {
    // However the worker ends, it is no longer the pending one.
    struct Done {
        TVAudio* Engine;
        const std::shared_ptr<TVConnection>& C;
        ~Done() { Engine->Finish(C); }
    } done{this, c};
    const TVConnection& conn = *c;
    const std::stop_token stop = conn.Stop.get_token();

    // The previous station stops here, when the new connection begins.
    std::uint32_t previous = 0;
    {
        std::lock_guard lock(Mutex);
        if (stop.stop_requested() || conn.Generation != Generation) return;
        previous = std::exchange(Stream, 0);
    }
    Bass.BASS_StreamFree(previous);
    if (!Send(conn, StatusConnecting, 0)) return;

    std::uint32_t handle = 0;
    {
        OpeningScope opening(this, conn);
        handle = Bass.BASS_StreamCreateURL(conn.Url.c_str(), 0, KSBASS_STREAM_STATUS, DownloadCallback, 0);
    }
    if (!handle) {
        Send(conn, StatusUnavailable, 0);
        return;
    }
    bool adopted = false;
    {
        std::lock_guard lock(Mutex);
        if (!stop.stop_requested() && conn.Generation == Generation) {
            Stream = handle;
            adopted = true;
        }
    }
    if (!adopted) {
        // Cancelled while the stream was being opened: nobody else knows this handle.
        Bass.BASS_StreamFree(handle);
        return;
    }

    // Buffering: every pass reports the fill, until the first report above 75 per cent.
    for (;;) {
        if (!IsCurrent(conn)) return Abandon(handle);
        const std::uint32_t end = Bass.BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_END);
        // An end of 0 has no percentage; like a failed query it ends buffering.
        if (end == KSBASS_FILEPOS_ERROR || end == 0) break;
        if (!IsCurrent(conn)) return Abandon(handle);
        const std::uint32_t download = Bass.BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_DOWNLOAD);
        if (!IsCurrent(conn)) return Abandon(handle);
        const std::uint32_t decode = Bass.BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_DECODE);
        const std::uint32_t percentage = (download - decode) * 100u / end;
        if (!Send(conn, StatusBuffering, static_cast<std::intptr_t>(percentage))) return Abandon(handle);
        if (percentage > 75) break;
        {
            // Wakes at once when the connection is cancelled.
            std::unique_lock pause(PauseMutex);
            Pause.wait_for(pause, stop, BufferingPause, [] { return false; });
        }
    }

    if (!IsCurrent(conn)) return Abandon(handle);
    if (const char* tag = Bass.BASS_ChannelGetTags(handle, KSBASS_TAG_ICY)) {
        for (; *tag; tag += std::strlen(tag) + 1) {
            if (StartsWith(tag, "icy-name:")) {
                if (!Send(conn, StatusStation, TextParam(tag + 9))) return Abandon(handle);
            } else if (StartsWith(tag, "icy-br:")) {
                const std::string text = std::string("bitrate: ") + (tag + 7);
                if (!Send(conn, StatusBitrate, TextParam(text.c_str()))) return Abandon(handle);
            }
        }
    }

    if (!IsCurrent(conn)) return Abandon(handle);
    const std::optional<std::string> title = TitleOf(Bass.BASS_ChannelGetTags(handle, KSBASS_TAG_META));
    if (title && !Send(conn, StatusTitle, TextParam(title->c_str()))) return Abandon(handle);

    if (!IsCurrent(conn)) return Abandon(handle);
    Bass.BASS_ChannelSetSync(handle, KSBASS_SYNC_META, 0, MetaCallback, 0);
    if (!IsCurrent(conn)) return Abandon(handle);
    Bass.BASS_ChannelPlay(handle, 0);
    // Cancelled during the call: the sound stops again at once.
    if (!IsCurrent(conn)) Abandon(handle);
}

std::optional<std::string> TVAudio::TitleOf(const char* text) {
    if (!text) return std::nullopt;
    const char* field = std::strstr(text, "StreamTitle=");
    if (!field) return std::nullopt;
    // Past the field's name and its opening quote; a title may hold ';' and '\''.
    const std::string_view rest(field);
    if (rest.size() < 13) return std::string();
    const std::string_view value = rest.substr(13);
    return std::string(value.substr(0, value.find("';")));
}

void TVAudio::ParseMeta(const char* text) {
    if (const std::optional<std::string> title = TitleOf(text))
        sys::SendMessage(Wnd, StatusMessage, StatusTitle, TextParam(title->c_str()));
}

void ConnectThread(std::shared_ptr<TVConnection> c) {
    EngineUse use(std::adopt_lock);  // counted by Play
    try {
        if (TVAudio* engine = use.get()) engine->Connect(c);
    } catch (...) {
        // A failing send (the window is going away) ends this connection; nothing
        // escapes a thread.
    }
}

void DownloadCallback(const void* buffer, std::uint32_t length, std::uint32_t /*user*/) {
    if (!buffer || length != 0) return;
    TVAudio* engine = OpeningEngine;
    const TVConnection* conn = OpeningConnection;
    if (!engine || !conn) return;  // not on a connecting worker: no connection to report for
    try {
        if (engine->IsCurrent(*conn))
            sys::SendMessage(engine->Wnd, StatusMessage, StatusServer, TextParam(static_cast<const char*>(buffer)));
    } catch (...) {
    }
}

void MetaCallback(std::uint32_t /*sync*/, std::uint32_t channel, std::uintptr_t data, std::uint32_t /*user*/) {
    try {
        EngineUse use;
        TVAudio* engine = use.get();
        // A title from a stream that has been replaced or stopped never reaches the window.
        if (engine && engine->IsCurrentStream(channel)) engine->ParseMeta(reinterpret_cast<const char*>(data));
    } catch (...) {
    }
}
