#include "TVAudioUnit.h"

#include <pthread.h>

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

// The window that receives every status: the workers', the download callback's and
// the syncs'. The syncs run on the library's notifier thread and touch no engine (an
// engine that tests destroy could be gone by then), so the window is kept here, made
// from the engine's Wnd by Init and Play on the window thread.
std::atomic<sys::WindowHandle> StatusWindow{0};

// The connection numbers of the whole process. They only count up, as the library's
// cancel by user word needs (KSBASS_CONFIG_NET_CANCEL_UPTO cancels 1..value); 0 is
// no connection. At one Play a millisecond they last 49 days.
std::atomic<std::uint32_t> LastGeneration{0};

std::uint32_t NextGeneration() {
    std::uint32_t g = LastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g == 0) g = LastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    return g;
}

std::intptr_t TextParam(const char* text) { return reinterpret_cast<std::intptr_t>(text); }

void SendStatus(std::uintptr_t code, std::uint32_t generation, std::intptr_t lparam) {
    sys::SendMessage(StatusWindow.load(), StatusMessage, StatusWParam(code, generation), lparam);
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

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

// The title of a metadata text; nullopt when there is no StreamTitle field.
std::optional<std::string> TitleOf(const char* text) {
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

void SendTitle(const char* text, std::uint32_t generation) {
    if (const std::optional<std::string> title = TitleOf(text))
        SendStatus(StatusTitle, generation, TextParam(title->c_str()));
}

}  // namespace

TVAudio::TVAudio(BassApi bass) : Bass(bass) {}

TVAudio::~TVAudio() {
    Stop();
    // Cancelled inside the library, every worker ends soon; none reads anything of
    // this engine once joined, and only then is the engine no longer the process's.
    for (OwnedWorker& w : Workers) w.Thread.join();
    Workers.clear();
    if (AudioEngine == this) AudioEngine = nullptr;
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
    // Everything that can fail for want of memory comes first, while nothing has
    // changed: the room for the worker too, so that keeping it cannot throw once
    // its thread runs (a joinable thread destroyed by a throw ends the process).
    auto c = std::make_shared<TVConnection>();
    c->Url = url;
    c->Catalog = catalog;
    Workers.reserve(Workers.size() + 1);
    StatusWindow.store(Wnd);
    const std::uint32_t generation = NextGeneration();
    {
        std::lock_guard lock(Mutex);
        if (Worker) Worker->Stop.request_stop();
        Generation = generation;
        c->Generation = generation;
        Worker = c;
    }
    std::thread thread;
    try {
        CancelBefore(generation);
        thread = std::thread(ConnectThread, this, c);
    } catch (...) {
        // No worker (out of threads): the pending one is cancelled all the same and
        // the playing stream plays on.
        Finish(c);
        throw;
    }
    Workers.push_back({std::move(c), std::move(thread)});  // room reserved: cannot throw
}

void TVAudio::Stop() {
    Reap();
    const std::uint32_t generation = NextGeneration();
    std::uint32_t stream = 0;
    {
        std::lock_guard lock(Mutex);
        if (Worker) Worker->Stop.request_stop();
        Worker.reset();
        Generation = generation;
        stream = std::exchange(Stream, 0);
    }
    CancelBefore(generation);
    if (stream) FreeTaken(stream);
}

void TVAudio::CancelBefore(std::uint32_t generation) {
    // An opening under way gives up within the library's 100 ms, whatever its server
    // or its name look-up does; the worker then finds its connection stale.
    Bass.BASS_SetConfig(KSBASS_CONFIG_NET_CANCEL_UPTO, generation - 1);
}

void TVAudio::Reap() {
    std::erase_if(Workers, [](OwnedWorker& w) {
        if (!w.Connection->Ended.load(std::memory_order_acquire)) return false;
        w.Thread.join();  // past its last step: returns at once
        return true;
    });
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
    SendStatus(code, c.Generation, lparam);
    return IsCurrent(c);
}

void TVAudio::Finish(const std::shared_ptr<TVConnection>& c) {
    std::lock_guard lock(Mutex);
    if (Worker == c) Worker.reset();
}

// --- the connection, step by step ----------------------------------------------------

void TVAudio::Connect(const std::shared_ptr<TVConnection>& c) {
    // However the worker ends, it is no longer the pending one.
    struct Done {
        TVAudio* Engine;
        const std::shared_ptr<TVConnection>& C;
        ~Done() { Engine->Finish(C); }
    } done{this, c};

    static constexpr Step Steps[] = {
        &TVAudio::Begin, &TVAudio::Open, &TVAudio::Buffer, &TVAudio::SendTags, &TVAudio::SendFirstTitle,
        &TVAudio::StartPlayback,
    };
    Opened stream;
    for (const Step step : Steps)
        if ((this->*step)(*c, stream) == Outcome::Ended) return Abandon(stream);
}

void TVAudio::Abandon(const Opened& stream) {
    if (!stream.Handle) return;
    if (stream.InStream) {
        std::lock_guard lock(Mutex);
        if (Stream != stream.Handle) return;  // taken, and freed, by Stop or the next connection
        Stream = 0;
    }
    Bass.BASS_StreamFree(stream.Handle);
}

TVAudio::Outcome TVAudio::Begin(const TVConnection& c, Opened&) {
    // The previous station stops here, when the new connection begins.
    std::uint32_t previous = 0;
    {
        std::lock_guard lock(Mutex);
        if (c.Stop.stop_requested() || c.Generation != Generation) return Outcome::Ended;
        previous = std::exchange(Stream, 0);
    }
    FreeTaken(previous);  // also 0: the library answers that at once
    return Send(c, StatusConnecting, 0) ? Outcome::Next : Outcome::Ended;
}

TVAudio::Outcome TVAudio::Open(const TVConnection& c, Opened& stream) {
    // Returns within the library's 100 ms once Play or Stop has cancelled it.
    stream.Handle = Bass.BASS_StreamCreateURL(c.Url.c_str(), 0, KSBASS_STREAM_STATUS, DownloadCallback, c.Generation);
    if (!stream.Handle) {
        Send(c, StatusUnavailable, 0);  // nothing, if it was cancelled
        return Outcome::Ended;
    }
    std::lock_guard lock(Mutex);
    // Cancelled while the stream was being opened: nobody else knows this handle.
    if (c.Stop.stop_requested() || c.Generation != Generation) return Outcome::Ended;
    Stream = stream.Handle;
    stream.InStream = true;
    return Outcome::Next;
}

TVAudio::Outcome TVAudio::Buffer(const TVConnection& c, Opened& stream) {
    const std::uint32_t handle = stream.Handle;
    const std::stop_token stop = c.Stop.get_token();
    // Every pass reports the fill, until the first report above 75 per cent.
    for (;;) {
        if (!IsCurrent(c)) return Outcome::Ended;
        const std::uint32_t end = Bass.BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_END);
        // An end of 0 has no percentage; like a failed query it ends buffering.
        if (end == KSBASS_FILEPOS_ERROR || end == 0) return Outcome::Next;
        if (!IsCurrent(c)) return Outcome::Ended;
        const std::uint32_t download = Bass.BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_DOWNLOAD);
        if (!IsCurrent(c)) return Outcome::Ended;
        const std::uint32_t decode = Bass.BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_DECODE);
        // The two positions come from two calls, and the decoder may pass the earlier
        // download position in between: that is an empty buffer, never a wrapped one.
        const std::uint32_t filled = download >= decode ? download - decode : 0;
        const std::uint32_t percentage = static_cast<std::uint32_t>(std::uint64_t{filled} * 100u / end);
        if (!Send(c, StatusBuffering, static_cast<std::intptr_t>(percentage))) return Outcome::Ended;
        if (percentage > 75) return Outcome::Next;
        // Wakes at once when the connection is cancelled.
        std::unique_lock pause(PauseMutex);
        Pause.wait_for(pause, stop, BufferingPause, [] { return false; });
    }
}

TVAudio::Outcome TVAudio::SendTags(const TVConnection& c, Opened& stream) {
    bool named = false, rated = false;
    std::optional<std::string> icy;
    if (!CopyTags(c, stream.Handle, KSBASS_TAG_ICY, icy)) return Outcome::Ended;
    for (const char* tag = icy ? icy->c_str() : ""; *tag; tag += std::strlen(tag) + 1) {
        if (StartsWith(tag, "icy-name:")) {
            named = true;
            if (!Send(c, StatusStation, TextParam(tag + 9))) return Outcome::Ended;
        } else if (StartsWith(tag, "icy-br:")) {
            rated = true;
            const std::string text = std::string("bitrate: ") + (tag + 7);
            if (!Send(c, StatusBitrate, TextParam(text.c_str()))) return Outcome::Ended;
        }
    }
    // A server without tags (an Ogg stream from a plain web server) would leave
    // the last percentage and the server's status line on screen: the list's own
    // name and bit rate stand in.
    if (!named && !c.Catalog.Name.empty() && !Send(c, StatusStation, TextParam(c.Catalog.Name.c_str())))
        return Outcome::Ended;
    if (!rated) {
        std::optional<std::string> text;
        if (!BitrateWithoutTag(c, stream.Handle, text)) return Outcome::Ended;
        if (text && !Send(c, StatusBitrate, TextParam(text->c_str()))) return Outcome::Ended;
    }
    return Outcome::Next;
}

TVAudio::Outcome TVAudio::SendFirstTitle(const TVConnection& c, Opened& stream) {
    std::optional<std::string> meta;
    if (!CopyTags(c, stream.Handle, KSBASS_TAG_META, meta)) return Outcome::Ended;
    const std::optional<std::string> title = TitleOf(meta ? meta->c_str() : nullptr);
    if (title && !Send(c, StatusTitle, TextParam(title->c_str()))) return Outcome::Ended;
    return Outcome::Next;
}

TVAudio::Outcome TVAudio::StartPlayback(const TVConnection& c, Opened& stream) {
    if (!IsCurrent(c)) return Outcome::Ended;
    Bass.BASS_ChannelSetSync(stream.Handle, KSBASS_SYNC_END, 0, EndCallback, c.Generation);
    Bass.BASS_ChannelSetSync(stream.Handle, KSBASS_SYNC_META, 0, MetaCallback, c.Generation);
    if (!IsCurrent(c)) return Outcome::Ended;
    Bass.BASS_ChannelPlay(stream.Handle, 0);
    // Cancelled during the call: the sound stops again at once.
    return IsCurrent(c) ? Outcome::Next : Outcome::Ended;
}

void TVAudio::ParseMeta(const char* text, std::uint32_t generation) { SendTitle(text, generation); }

// --- threads and callbacks -------------------------------------------------------------

void ConnectThread(TVAudio* engine, std::shared_ptr<TVConnection> c) {
    // Named for backtraces and per-thread figures (at most 15 characters).
    pthread_setname_np(pthread_self(), "ks-connect");
    try {
        engine->Connect(c);
    } catch (...) {
        // A failing send (the window is going away) ends this connection; nothing
        // escapes a thread.
    }
    c->Ended.store(true, std::memory_order_release);
}

void DownloadCallback(const void* buffer, std::uint32_t length, std::uint32_t user) {
    // User word 0 is no connection of ours.
    if (!buffer || length != 0 || user == 0) return;
    try {
        SendStatus(StatusServer, user, TextParam(static_cast<const char*>(buffer)));
    } catch (...) {
    }
}

void EndCallback(std::uint32_t /*sync*/, std::uint32_t /*channel*/, std::uintptr_t /*data*/, std::uint32_t user) {
    if (user == 0) return;
    try {
        SendStatus(StatusUnavailable, user, 0);
    } catch (...) {
    }
}

void MetaCallback(std::uint32_t /*sync*/, std::uint32_t /*channel*/, std::uintptr_t data, std::uint32_t user) {
    if (user == 0) return;
    try {
        SendTitle(reinterpret_cast<const char*>(data), user);
    } catch (...) {
    }
}
