/*
 * Stands in for the BASS functions and the window system, with no sound card or network. Api hands
 * out a function table whose entries log each call and answer from the StreamScript registered for
 * the URL; Reset also installs handlers that record window messages and message boxes and turn a
 * process exit into an exception. Calls, sends and internal notes share one log under one mutex,
 * so their order across threads can be checked. Tests call Reset first, then script URLs, run the
 * engine, and read the log back through the accessors, using WaitUntil, Release and HoldSends to
 * pin worker threads at chosen points.
 */
#include "FakeBass.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace fake {
namespace {

// State of one created handle. The entry outlives StreamFree and goes only at Reset, so Url and
// SyncProc still answer for a freed handle. The two strings own the memory whose pointers
// ChannelGetTags returns.
struct Stream {
    std::string url;
    std::size_t pass = 0;       // the pass the next end query belongs to
    std::string icyBlock;       // tags joined with NULs; c_str() adds the empty string that ends it
    std::string meta;
    KSBASS_SYNCPROC* sync = nullptr;
};

// Shared state behind all the fake functions and accessors, guarded by m. The mutex is not
// recursive, so code holding it must not call an accessor such as Log, nor an engine callback that
// may send a message.
struct World {
    std::mutex m;
    std::condition_variable changed;
    // Grows with each log entry and each release. WaitUntil compares it with an earlier reading to
    // notice a change that came between its check and its wait.
    unsigned long changes = 0;

    std::uint32_t version = KSBASS_VERSION;
    int initResult = 1;
    int errorCode = KSBASS_OK;
    std::map<std::string, StreamScript> scripts;
    std::set<std::string> released;
    bool releaseAll = false;
    // Status code whose sends block inside RecordSend; empty when none are held.
    std::optional<std::uintptr_t> holdCode;
    int held = 0;

    std::vector<std::string> log;
    std::vector<Box> boxes;
    std::vector<sys::WindowHandle> targets;
    std::uint32_t nextHandle = 100;
    std::map<std::uint32_t, Stream> streams;
    std::map<std::string, std::vector<std::uint32_t>> created;
    // playing is a subset of live: ChannelPlay adds only live handles, and StreamFree removes the
    // handle from both.
    std::set<std::uint32_t> live, playing;
    int doubleFrees = 0;
    KSBASS_DOWNLOADPROC* downloadProc = nullptr;

    // Call with m held. Prefixes sort the entries: "> " for a window message, "# " for a note of
    // the fake itself, none for a library call. Statuses, Sequence and Calls filter on them.
    void Note(std::string entry) {
        log.push_back(std::move(entry));
        ++changes;
        changed.notify_all();
    }
};

// Never destroyed: a detached worker may still be inside the fake when the process exits.
World& W() {
    static World* w = new World;
    return *w;
}

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::uint32_t GetVersion() {
    std::lock_guard l(W().m);
    W().Note("GetVersion()");
    return W().version;
}

int Init(int device, std::uint32_t freq, std::uint32_t flags, void* win, const void* guid) {
    std::lock_guard l(W().m);
    W().Note("Init(" + std::to_string(device) + "," + std::to_string(freq) + "," + std::to_string(flags) + "," +
             Hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(win))) + "," +
             (guid ? "guid" : "null") + ")");
    return W().initResult;
}

int ErrorGetCode() {
    std::lock_guard l(W().m);
    W().Note("ErrorGetCode()");
    return W().errorCode;
}

int SetConfig(std::uint32_t option, std::uint32_t value) {
    std::lock_guard l(W().m);
    W().Note("SetConfig(" + std::to_string(option) + "," + std::to_string(value) + ")");
    return 1;
}

int SetVolume(std::uint32_t volume) {
    std::lock_guard l(W().m);
    W().Note("SetVolume(" + std::to_string(volume) + ")");
    return 1;
}

// Fails with 0 for a URL that has no script or whose script does not open. Otherwise it may block
// until released, then runs the download callbacks, and only then creates the handle.
std::uint32_t StreamCreateURL(const char* url, std::uint32_t offset, std::uint32_t flags, KSBASS_DOWNLOADPROC* proc,
                              std::uint32_t user) {
    const std::string u = url ? url : "(null)";
    StreamScript script;
    {
        std::unique_lock l(W().m);
        W().Note("StreamCreateURL(" + u + "," + std::to_string(offset) + "," + Hex(flags) + "," +
                 std::to_string(user) + ")");
        W().downloadProc = proc;
        auto it = W().scripts.find(u);
        if (it == W().scripts.end() || !it->second.opens) return 0;
        // Copied so that it can be used below without the lock. The callbacks must run unlocked,
        // because one that sends a window message re-enters RecordSend, which takes the same
        // mutex.
        script = it->second;
        if (script.block) {
            // Logged before waiting, so a test can wait for this entry and know that the worker is
            // parked here. The wait gives up the mutex, so other threads can go on using the fake.
            W().Note("# blocked(" + u + ")");
            W().changed.wait(l, [&] { return W().releaseAll || W().released.count(u) > 0; });
        }
    }
    // The server's status line arrives on the caller's thread while the stream opens,
    // with data and a null end-of-download call that the engine must ignore.
    for (const std::string& line : script.statusLines) {
        // Each line goes out twice: "HTTP/1.0 200 OK" comes first with length 0, then as data with
        // length 15.
        proc(line.c_str(), 0, user);
        proc(line.data(), static_cast<std::uint32_t>(line.size()), user);
    }
    proc(nullptr, 0, user);

    std::lock_guard l(W().m);
    const std::uint32_t h = W().nextHandle++;
    Stream& s = W().streams[h];
    s.url = u;
    if (script.icy) {
        // Tags "a" and "b" become a, NUL, b, NUL; the terminator from c_str() then forms the
        // closing empty string. An empty tag list gives just that empty string, while a script
        // without icy yields a null pointer.
        for (const std::string& tag : *script.icy) s.icyBlock += tag + '\0';
    }
    W().created[u].push_back(h);
    W().live.insert(h);
    W().Note("# created(" + u + ")=" + std::to_string(h));
    return h;
}

std::uint32_t StreamGetFilePosition(std::uint32_t handle, std::uint32_t mode) {
    std::lock_guard l(W().m);
    W().Note("StreamGetFilePosition(" + std::to_string(handle) + "," + std::to_string(mode) + ")");
    if (!W().live.count(handle)) return KSBASS_FILEPOS_ERROR;
    Stream& s = W().streams[handle];
    const std::vector<Positions>& passes = W().scripts[s.url].passes;
    // Once the scripted passes are used up, each query reports an error, as it does for a handle
    // that is not live.
    if (s.pass >= passes.size()) return KSBASS_FILEPOS_ERROR;
    const Positions& p = passes[s.pass];
    switch (mode) {
        case KSBASS_FILEPOS_END: return p.end;
        case KSBASS_FILEPOS_DOWNLOAD: return p.download;
        // Asking for the decode position ends the pass, so a caller has to query it last. With two
        // passes, end, download and decode read the first, and the next end query reads the
        // second.
        case KSBASS_FILEPOS_DECODE: ++s.pass; return p.decode;
        default: return KSBASS_FILEPOS_ERROR;
    }
}

int StreamFree(std::uint32_t handle) {
    std::lock_guard l(W().m);
    W().Note("StreamFree(" + std::to_string(handle) + ")");
    // Freeing handle 0 is logged but not counted as a double free; any other handle that is not
    // live is.
    if (handle == 0) return 0;
    if (!W().live.erase(handle)) {
        ++W().doubleFrees;
        return 0;
    }
    W().playing.erase(handle);
    return 1;
}

const char* ChannelGetTags(std::uint32_t handle, std::uint32_t kind) {
    std::lock_guard l(W().m);
    W().Note("ChannelGetTags(" + std::to_string(handle) + "," + std::to_string(kind) + ")");
    if (!W().live.count(handle)) return nullptr;
    Stream& s = W().streams[handle];
    const StreamScript& script = W().scripts[s.url];
    if (kind == KSBASS_TAG_ICY) return script.icy ? s.icyBlock.c_str() : nullptr;
    if (kind == KSBASS_TAG_META && script.meta) {
        // Copied into the stream so that the returned pointer outlives the lock. It holds until
        // the next META query on this handle or until Reset.
        s.meta = *script.meta;
        return s.meta.c_str();
    }
    return nullptr;
}

std::uint32_t ChannelSetSync(std::uint32_t handle, std::uint32_t type, std::uint64_t param, KSBASS_SYNCPROC* proc,
                             std::uint32_t user) {
    std::lock_guard l(W().m);
    W().Note("ChannelSetSync(" + std::to_string(handle) + "," + std::to_string(type) + "," + std::to_string(param) +
             "," + std::to_string(user) + ")");
    if (!W().live.count(handle)) return 0;
    W().streams[handle].sync = proc;
    return 1;
}

int ChannelPlay(std::uint32_t handle, int restart) {
    std::lock_guard l(W().m);
    W().Note("ChannelPlay(" + std::to_string(handle) + "," + std::to_string(restart) + ")");
    if (!W().live.count(handle)) return 0;
    W().playing.insert(handle);
    return 1;
}

// Turns a status message into the text tests compare. A trailing "?" marks a connecting or
// unavailable status that carried an unexpected payload. For buffering, lparam is a number, so
// text is dereferenced only inside quoted.
std::string Describe(std::uintptr_t code, std::intptr_t lparam) {
    const char* text = reinterpret_cast<const char*>(lparam);
    auto quoted = [&](const char* name) { return std::string(name) + "[" + (text ? text : "(null)") + "]"; };
    switch (code) {
        case StatusConnecting: return lparam == 0 ? "connecting" : "connecting?";
        case StatusUnavailable: return lparam == 0 ? "unavailable" : "unavailable?";
        case StatusBuffering: return "buffering " + std::to_string(lparam);
        case StatusStation: return quoted("station");
        case StatusBitrate: return quoted("bitrate");
        case StatusTitle: return quoted("title");
        case StatusServer: return quoted("server");
        default: return "code " + std::to_string(code);
    }
}

// Formats the text during the call, so the sender's buffer need not outlive it. Messages other
// than StatusMessage are logged but leave no target.
std::intptr_t RecordSend(sys::WindowHandle wnd, std::uint32_t message, std::uintptr_t code, std::intptr_t lparam) {
    std::unique_lock l(W().m);
    if (message != StatusMessage) {
        W().Note("> message " + std::to_string(message));
        return 0;
    }
    W().targets.push_back(wnd);
    W().Note("> " + Describe(code, lparam));
    if (W().holdCode && *W().holdCode == code) {
        ++W().held;
        W().Note("# held");
        // Keeps the sending thread inside its send until no code is held at all; switching
        // HoldSends to another code does not let it go.
        W().changed.wait(l, [] { return !W().holdCode; });
    }
    return 0;
}

}  // namespace

void Reset() {
    {
        std::lock_guard l(W().m);
        World& w = W();
        w.version = KSBASS_VERSION;
        w.initResult = 1;
        w.errorCode = KSBASS_OK;
        w.scripts.clear();
        w.released.clear();
        w.releaseAll = false;
        w.holdCode.reset();
        w.held = 0;
        w.log.clear();
        w.boxes.clear();
        w.targets.clear();
        w.streams.clear();
        w.created.clear();
        w.live.clear();
        w.playing.clear();
        w.doubleFrees = 0;
        w.downloadProc = nullptr;
        // Handles keep growing across tests, so a stale one never matches a new stream.
    }
    sys::Handlers h;
    h.sendMessage = RecordSend;
    h.messageBox = [](const sys::MessageBoxRequest& r) {
        std::lock_guard l(W().m);
        W().boxes.push_back({r.owner, r.text, r.caption, r.icon});
        W().Note("# box");
    };
    h.exitProcess = [](int code) {
        {
            std::lock_guard l(W().m);
            W().Note("# exit(" + std::to_string(code) + ")");
        }
        // Unwinds to the test in place of ending the process, so code after the exit call does not
        // run.
        throw ProcessExit{code};
    };
    sys::SetHandlers(std::move(h));
}

// Drops only the recorded output. Scripts, streams, holds and the double free count stay, so a
// test can examine a later phase on its own.
void ClearLog() {
    std::lock_guard l(W().m);
    W().log.clear();
    W().boxes.clear();
    W().targets.clear();
}

BassApi Api() {
    BassApi a;
    a.BASS_GetVersion = GetVersion;
    a.BASS_Init = Init;
    a.BASS_ErrorGetCode = ErrorGetCode;
    a.BASS_SetConfig = SetConfig;
    a.BASS_SetVolume = SetVolume;
    a.BASS_StreamCreateURL = StreamCreateURL;
    a.BASS_StreamGetFilePosition = StreamGetFilePosition;
    a.BASS_StreamFree = StreamFree;
    a.BASS_ChannelGetTags = ChannelGetTags;
    a.BASS_ChannelSetSync = ChannelSetSync;
    a.BASS_ChannelPlay = ChannelPlay;
    return a;
}

void SetVersion(std::uint32_t version) {
    std::lock_guard l(W().m);
    W().version = version;
}

void SetInitResult(int result, int errorCode) {
    std::lock_guard l(W().m);
    W().initResult = result;
    W().errorCode = errorCode;
}

void Script(const std::string& url, StreamScript script) {
    std::lock_guard l(W().m);
    W().scripts[url] = std::move(script);
}

// The release sticks until Reset: a URL released before its stream is opened does not block, and
// later opens of it pass as well.
void Release(const std::string& url) {
    std::lock_guard l(W().m);
    W().released.insert(url);
    ++W().changes;
    W().changed.notify_all();
}

// Lets go of blocked opens and held sends together. Later opens pass too, until Reset, but a later
// HoldSends takes hold again.
void ReleaseAll() {
    std::lock_guard l(W().m);
    W().releaseAll = true;
    W().holdCode.reset();
    ++W().changes;
    W().changed.notify_all();
}

void HoldSends(std::uintptr_t code) {
    std::lock_guard l(W().m);
    W().holdCode = code;
}

void ReleaseSends() {
    std::lock_guard l(W().m);
    W().holdCode.reset();
    ++W().changes;
    W().changed.notify_all();
}

// Counts sends that have been held since Reset, including those already let go.
int HeldSends() {
    std::lock_guard l(W().m);
    return W().held;
}

std::vector<std::string> Log() {
    std::lock_guard l(W().m);
    return W().log;
}

// Strips the two-character prefix, so "> buffering 40" becomes "buffering 40".
std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const std::string& e : Log())
        if (e.rfind("> ", 0) == 0) out.push_back(e.substr(2));
    return out;
}

std::vector<Box> Boxes() {
    std::lock_guard l(W().m);
    return W().boxes;
}

std::vector<sys::WindowHandle> SendTargets() {
    std::lock_guard l(W().m);
    return W().targets;
}

// Lists the handles in creation order, including those freed since; Live tells which are still
// open.
std::vector<std::uint32_t> Created(const std::string& url) {
    std::lock_guard l(W().m);
    auto it = W().created.find(url);
    return it == W().created.end() ? std::vector<std::uint32_t>{} : it->second;
}

std::set<std::uint32_t> Live() {
    std::lock_guard l(W().m);
    return W().live;
}

std::set<std::uint32_t> Playing() {
    std::lock_guard l(W().m);
    return W().playing;
}

int DoubleFrees() {
    std::lock_guard l(W().m);
    return W().doubleFrees;
}

KSBASS_DOWNLOADPROC* LastDownloadProc() {
    std::lock_guard l(W().m);
    return W().downloadProc;
}

KSBASS_SYNCPROC* SyncProc(std::uint32_t handle) {
    std::lock_guard l(W().m);
    auto it = W().streams.find(handle);
    return it == W().streams.end() ? nullptr : it->second.sync;
}

std::string Url(std::uint32_t handle) {
    std::lock_guard l(W().m);
    auto it = W().streams.find(handle);
    return it == W().streams.end() ? std::string() : it->second.url;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard l(W().m);
            // Read before done() runs: a change made during the check then differs from seen, and
            // the wait below returns at once.
            seen = W().changes;
        }
        // Runs without the lock, since conditions usually call accessors that take it. It comes
        // before the deadline test, so even a zero timeout checks once.
        if (done()) return true;
        std::unique_lock l(W().m);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The 50 ms limit rechecks conditions that depend on something outside the fake, whose
        // changes notify nobody.
        W().changed.wait_for(l, std::chrono::milliseconds(50), [&] { return W().changes != seen; });
    }
}

// Library calls and window messages in their common order, without the fake's own notes.
std::vector<std::string> Sequence() {
    std::vector<std::string> out;
    for (const std::string& e : Log())
        if (e.rfind("# ", 0) != 0) out.push_back(e);
    return out;
}

std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const std::string& e : Sequence())
        if (e.rfind("> ", 0) != 0) out.push_back(e);
    return out;
}

bool Logged(const std::string& entry) {
    for (const std::string& e : Log())
        if (e == entry) return true;
    return false;
}

}  // namespace fake
