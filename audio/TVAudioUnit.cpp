#include "TVAudioUnit.h"

#include <atomic>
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

// The window that receives the statuses, for MetaCallback, which runs on the library's
// notifier thread and never touches an engine (an engine that tests destroy could be
// gone by then). Set by the window thread before any connection starts.
std::atomic<sys::WindowHandle> StatusWindow{0};

std::intptr_t TextParam(const char* text) { return reinterpret_cast<std::intptr_t>(text); }

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

TVAudio::TVAudio(BassApi bass) : Bass(bass) {}

TVAudio::~TVAudio() {
    Stop();
    if (AudioEngine == this) AudioEngine = nullptr;
    for (OwnedWorker& w : Workers) w.Thread.join();
}

void TVAudio::Init() {
    {
        std::lock_guard lock(Mutex);
        Worker.reset();
        Stream = 0;
    }
    StatusWindow.store(Wnd);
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

void TVAudio::Play(const std::string& url, const TVCatalogEntry& catalog) {
    Reap();
    StatusWindow.store(Wnd);
    auto c = std::make_shared<TVConnection>();
    c->Url = url;
    c->Catalog = catalog;
    {
        std::lock_guard lock(Mutex);
        if (Worker) Worker->Stop.request_stop();
        if (++Generation == 0) ++Generation;
        c->Generation = Generation;
        Worker = c;
    }
    try {
        Workers.push_back({c, std::thread(ConnectThread, this, c)});
    } catch (...) {
        Finish(c);
        throw;
    }
}

void TVAudio::Reap() {
    std::erase_if(Workers, [](OwnedWorker& w) {
        if (!w.Connection->Ended.load(std::memory_order_acquire)) return false;
        w.Thread.join();  // past its last step: returns at once
        return true;
    });
}

void TVAudio::Stop() {
    Reap();
    std::uint32_t stream = 0;
    {
        std::lock_guard lock(Mutex);
        if (Worker) Worker->Stop.request_stop();
        Worker.reset();
        if (++Generation == 0) ++Generation;
        stream = std::exchange(Stream, 0);
    }
    if (stream) FreeTaken(stream);
}

void TVAudio::FreeTaken(std::uint32_t handle) {
    // A worker still copying this stream's texts finishes first; one that starts
    // later finds its connection stale and leaves them alone.
    { std::lock_guard texts(TextsMutex); }
    Bass.BASS_StreamFree(handle);
}

bool TVAudio::CopyTags(const TVConnection& conn, std::uint32_t handle, std::uint32_t kind,
                       std::optional<std::string>& out) {
    std::lock_guard texts(TextsMutex);
    if (!IsCurrent(conn)) return false;
    out.reset();
    const char* tags = Bass.BASS_ChannelGetTags(handle, kind);
    if (!tags) return true;
    if (kind == KSBASS_TAG_ICY) {
        // A list of texts ended by an empty one; the copy keeps the inner NULs.
        const char* end = tags;
        while (*end) end += std::strlen(end) + 1;
        out.emplace(tags, static_cast<std::size_t>(end - tags));
    } else {
        out.emplace(tags);
    }
    return true;
}

bool TVAudio::BitrateWithoutTag(const TVConnection& conn, std::uint32_t handle, std::optional<std::string>& text) {
    // The decoder knows better than the catalog, whose figure may be old or wrong.
    std::optional<std::string> own;
    if (!CopyTags(conn, handle, KSBASS_TAG_BITRATE, own)) return false;
    text.reset();
    if (own && !own->empty()) text = "bitrate: " + *own;
    else if (!conn.Catalog.Bitrate.empty()) text = "bitrate: " + conn.Catalog.Bitrate;
    return true;
}

bool TVAudio::IsCurrent(const TVConnection& c) const {
    if (c.Stop.stop_requested()) return false;
    std::lock_guard lock(Mutex);
    return c.Generation == Generation;
}

bool TVAudio::IsPending(std::uint32_t generation) const {
    std::lock_guard lock(Mutex);
    return Worker && Worker->Generation == generation && !Worker->Stop.stop_requested();
}

std::uint32_t TVAudio::CurrentGeneration() const {
    std::lock_guard lock(Mutex);
    return Generation;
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
    sys::SendMessage(Wnd, StatusMessage, StatusWParam(code, c.Generation), lparam);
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
    FreeTaken(previous);
    if (!Send(conn, StatusConnecting, 0)) return;

    const std::uint32_t handle =
        Bass.BASS_StreamCreateURL(conn.Url.c_str(), 0, KSBASS_STREAM_STATUS, DownloadCallback, conn.Generation);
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
        // The two positions come from two calls, and the decoder may pass the earlier
        // download position in between: that is an empty buffer, never a wrapped one.
        const std::uint32_t filled = download >= decode ? download - decode : 0;
        const std::uint32_t percentage =
            static_cast<std::uint32_t>(std::uint64_t{filled} * 100u / end);
        if (!Send(conn, StatusBuffering, static_cast<std::intptr_t>(percentage))) return Abandon(handle);
        if (percentage > 75) break;
        {
            // Wakes at once when the connection is cancelled.
            std::unique_lock pause(PauseMutex);
            Pause.wait_for(pause, stop, BufferingPause, [] { return false; });
        }
    }

    bool named = false, rated = false;
    std::optional<std::string> icy;
    if (!CopyTags(conn, handle, KSBASS_TAG_ICY, icy)) return Abandon(handle);
    if (icy) {
        for (const char* tag = icy->c_str(); *tag; tag += std::strlen(tag) + 1) {
            if (StartsWith(tag, "icy-name:")) {
                named = true;
                if (!Send(conn, StatusStation, TextParam(tag + 9))) return Abandon(handle);
            } else if (StartsWith(tag, "icy-br:")) {
                rated = true;
                const std::string text = std::string("bitrate: ") + (tag + 7);
                if (!Send(conn, StatusBitrate, TextParam(text.c_str()))) return Abandon(handle);
            }
        }
    }
    // A server without tags (an Ogg stream from a plain web server) would leave
    // the last percentage and the server's status line on screen: the list's own
    // name and bit rate stand in.
    if (!named && !conn.Catalog.Name.empty() && !Send(conn, StatusStation, TextParam(conn.Catalog.Name.c_str())))
        return Abandon(handle);
    if (!rated) {
        std::optional<std::string> text;
        if (!BitrateWithoutTag(conn, handle, text)) return Abandon(handle);
        if (text && !Send(conn, StatusBitrate, TextParam(text->c_str()))) return Abandon(handle);
    }

    std::optional<std::string> meta;
    if (!CopyTags(conn, handle, KSBASS_TAG_META, meta)) return Abandon(handle);
    const std::optional<std::string> title = TitleOf(meta ? meta->c_str() : nullptr);
    if (title && !Send(conn, StatusTitle, TextParam(title->c_str()))) return Abandon(handle);

    if (!IsCurrent(conn)) return Abandon(handle);
    Bass.BASS_ChannelSetSync(handle, KSBASS_SYNC_END, 0, EndCallback, conn.Generation);
    Bass.BASS_ChannelSetSync(handle, KSBASS_SYNC_META, 0, MetaCallback, conn.Generation);
    if (!IsCurrent(conn)) return Abandon(handle);
    Bass.BASS_ChannelPlay(handle, 0);
    // Cancelled during the call: the sound stops again at once.
    if (!IsCurrent(conn)) Abandon(handle);
}

namespace {

// The length the library gives in front of an Ogg stream's title that holds "';"
// (StreamTitleLength='N';StreamTitle='...';), when that field comes just before
// the title's own; ICY servers send no such field.
std::optional<std::size_t> TitleLength(const char* text, const char* field) {
    static constexpr std::string_view Name = "StreamTitleLength='";
    const std::string_view before(text, static_cast<std::size_t>(field - text));
    const std::size_t at = before.rfind(Name);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = before.substr(at + Name.size());
    if (digits.size() < 3 || digits.size() > 12 || digits.substr(digits.size() - 2) != "';") return std::nullopt;
    std::size_t n = 0;
    for (const char c : digits.substr(0, digits.size() - 2)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

std::optional<std::string> TVAudio::TitleOf(const char* text) {
    if (!text) return std::nullopt;
    const char* field = std::strstr(text, "StreamTitle=");
    if (!field) return std::nullopt;
    // Past the field's name and its opening quote; a title may hold ';' and '\''.
    const std::string_view rest(field);
    if (rest.size() < 13) return std::string();
    const std::string_view value = rest.substr(13);
    if (const std::optional<std::size_t> length = TitleLength(text, field);
        length && value.size() >= *length + 2 && value.substr(*length, 2) == "';")
        return std::string(value.substr(0, *length));
    return std::string(value.substr(0, value.find("';")));
}

void TVAudio::ParseMeta(const char* text, std::uint32_t generation) { SendTitle(Wnd, text, generation); }

void TVAudio::SendTitle(sys::WindowHandle wnd, const char* text, std::uint32_t generation) {
    if (const std::optional<std::string> title = TitleOf(text))
        sys::SendMessage(wnd, StatusMessage, StatusWParam(StatusTitle, generation), TextParam(title->c_str()));
}

void ConnectThread(TVAudio* engine, std::shared_ptr<TVConnection> c) {
    try {
        engine->Connect(c);
    } catch (...) {
        // A failing send (the window is going away) ends this connection; nothing
        // escapes a thread.
    }
    c->Ended.store(true, std::memory_order_release);
}

void DownloadCallback(const void* buffer, std::uint32_t length, std::uint32_t user) {
    if (!buffer || length != 0) return;
    try {
        // Called inside BASS_StreamCreateURL on the worker that is opening the stream;
        // the engine that owns that worker joins it before it goes away.
        TVAudio* engine = AudioEngine;
        if (engine && engine->IsPending(user))
            sys::SendMessage(engine->Wnd, StatusMessage, StatusWParam(StatusServer, user),
                             TextParam(static_cast<const char*>(buffer)));
    } catch (...) {
    }
}

void EndCallback(std::uint32_t /*sync*/, std::uint32_t /*channel*/, std::uintptr_t /*data*/, std::uint32_t user) {
    try {
        // Stamped like a title: the window drops it once a later Play or Stop has begun.
        sys::SendMessage(StatusWindow.load(), StatusMessage, StatusWParam(StatusUnavailable, user), 0);
    } catch (...) {
    }
}

void MetaCallback(std::uint32_t /*sync*/, std::uint32_t /*channel*/, std::uintptr_t data, std::uint32_t user) {
    try {
        // Stamped with the connection's generation: the window drops it once a later
        // Play or Stop has begun, whichever stream it comes from.
        TVAudio::SendTitle(StatusWindow.load(), reinterpret_cast<const char*>(data), user);
    } catch (...) {
    }
}
