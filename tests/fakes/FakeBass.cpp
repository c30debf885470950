/*
 * Answers an audio streaming library's calls from memory, so an engine can run against scripted
 * streams without sound or network. A test sets up scripts and results, hands the engine the table
 * from Api(), and then reads back the log, the handles and the callbacks. Both sides meet in the
 * one World behind W(), guarded by its mutex; callbacks and test predicates run with that mutex
 * released, so they may call in here again. Reset() belongs before a scenario, and Script() before
 * the engine opens the URL, since an unscripted URL fails to open.
 */
#include "FakeBass.h"

#include "FakeWorld.h"

#include <cstdio>

namespace fake {
using detail::W;

namespace {

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// The eleven calls, named as TVAUDIO_BIND_SHORT_NAMES binds them.

std::uint32_t GetVersion() {
    std::lock_guard l(W().m);
    W().Note("GetVersion()");
    return W().version;
}

// The window pointer is logged by its low 32 bits, so 0x100000010 appears as 0x10.
int Init(int device, std::uint32_t freq, std::uint32_t flags, void* win, const void* guid) {
    std::lock_guard l(W().m);
    W().Note("Init(" + std::to_string(device) + "," + std::to_string(freq) + "," + std::to_string(flags) + "," +
             Hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(win))) + "," +
             (guid ? "guid" : "null") + ")");
    return W().initResult;
}

// Gives back the code set by SetInitResult(); a failing call in this fake does not change it.
int ErrorGetCode() {
    std::lock_guard l(W().m);
    W().Note("ErrorGetCode()");
    return W().errorCode;
}

int SetConfig(std::uint32_t option, std::uint32_t value) {
    std::lock_guard l(W().m);
    W().Note("SetConfig(" + std::to_string(option) + "," + std::to_string(value) + ")");
    // The mark only rises: with 5 stored, a later 3 changes nothing. Changed() wakes creates
    // blocked below, which then test their own cancellation again.
    if (option == KSBASS_CONFIG_NET_CANCEL_UPTO && value > W().cancelUpTo) {
        W().cancelUpTo = value;
        W().Changed();
    }
    return 1;
}

int SetVolume(std::uint32_t volume) {
    std::lock_guard l(W().m);
    W().Note("SetVolume(" + std::to_string(volume) + ")");
    return 1;
}

// Runs in three stages: look up the script and perhaps block under the lock, call proc without it,
// then register the stream under it again. A result of 0 means no stream was made and proc was
// never called.
std::uint32_t StreamCreateURL(const char* url, std::uint32_t offset, std::uint32_t flags, KSBASS_DOWNLOADPROC* proc,
                              std::uint32_t user) {
    const std::string u = url ? url : "(null)";
    StreamScript script;
    {
        std::unique_lock l(W().m);
        W().Note("StreamCreateURL(" + u + "," + std::to_string(offset) + "," + Hex(flags) + "," +
                 std::to_string(user) + ")");
        // Stored before the script is checked, so LastDownloadProc() works even after a failed
        // open.
        W().downloadProc = proc;
        auto it = W().scripts.find(u);
        if (it == W().scripts.end() || !it->second.opens) return 0;
        // A copy, because the callbacks further down use it unlocked, when Script() could replace
        // the stored one.
        script = it->second;
        const auto cancelled = [&] {
            if (!script.cancellable || !W().Cancelled(user)) return false;
            W().Note("# cancelled(" + u + ")");
            return true;
        };
        if (cancelled()) return 0;
        // A URL released beforehand still leaves its "# blocked" note, but the wait then returns
        // at once.
        if (script.block) {
            W().waiting.insert(u);
            W().Note("# blocked(" + u + ")");
            // The wait gives up the mutex, which lets Release(), ReleaseAll() and SetConfig() get
            // in to end it.
            W().changed.wait(l, [&] {
                return W().releaseAll || W().released.count(u) > 0 || (script.cancellable && W().Cancelled(user));
            });
            // Erasing through an iterator removes a single entry; erasing by value would drop
            // every equal one, including those of other creates blocked on the same URL.
            W().waiting.erase(W().waiting.find(u));
            // Checked again after waking, so a cancel wins over a release that came at the same
            // time.
            if (cancelled()) return 0;
        }
    }
    // The server's status line arrives on the caller's thread while the stream opens,
    // with data and a null end-of-download call that the engine must ignore.
    for (const std::string& line : script.statusLines) {
        proc(line.c_str(), 0, user);
        proc(line.data(), static_cast<std::uint32_t>(line.size()), user);
    }
    proc(nullptr, 0, user);

    std::lock_guard l(W().m);
    const std::uint32_t h = W().nextHandle++;
    detail::Stream& s = W().streams[h];
    s.url = u;
    if (script.icy) {
        // Tags lie end to end, each closed by a null, and c_str() adds the final one: "a" and "b"
        // become a, null, b, null, null. The empty string at the end marks the end of the list.
        s.icyBlock = std::make_unique<std::string>();
        for (const std::string& tag : *script.icy) *s.icyBlock += tag + '\0';
    }
    W().created[u].push_back(h);
    W().live.insert(h);
    W().Note("# created(" + u + ")=" + std::to_string(h));
    return h;
}

// Plays back one scripted pass per polling round. Reading DECODE moves on to the next pass, so a
// caller must ask for it last: with two passes, END, DOWNLOAD, DECODE reads the first, the same
// three again read the second, and further calls give the error value.
std::uint32_t StreamGetFilePosition(std::uint32_t handle, std::uint32_t mode) {
    std::lock_guard l(W().m);
    W().Note("StreamGetFilePosition(" + std::to_string(handle) + "," + std::to_string(mode) + ")");
    if (!W().live.count(handle)) return KSBASS_FILEPOS_ERROR;
    detail::Stream& s = W().streams[handle];
    const std::vector<Positions>& passes = W().scripts[s.url].passes;
    if (s.pass >= passes.size()) return KSBASS_FILEPOS_ERROR;
    const Positions& p = passes[s.pass];
    switch (mode) {
        case KSBASS_FILEPOS_END: return p.end;
        case KSBASS_FILEPOS_DOWNLOAD: return p.download;
        case KSBASS_FILEPOS_DECODE: ++s.pass; return p.decode;
        default: return KSBASS_FILEPOS_ERROR;
    }
}

int StreamFree(std::uint32_t handle) {
    std::lock_guard l(W().m);
    W().Note("StreamFree(" + std::to_string(handle) + ")");
    if (handle == 0) return 0;
    // A handle that was never created counts as a double free too; handle 0 was turned away above
    // and does not.
    if (!W().live.erase(handle)) {
        ++W().doubleFrees;
        return 0;
    }
    // The library's texts die with their stream (a reader still holding one is
    // reading freed memory, which the sanitizer builds report).
    detail::Stream& freed = W().streams[handle];
    freed.icyBlock.reset();
    freed.meta.reset();
    return 1;
}

// The ICY text is the one built at creation, while the other two kinds are copied from the current
// script on each call. The new copy replaces the old, so a pointer from an earlier call of that
// kind ends there.
const char* ChannelGetTags(std::uint32_t handle, std::uint32_t kind) {
    const char* tags = nullptr;
    std::function<void(std::uint32_t)> after;
    {
        std::lock_guard l(W().m);
        W().Note("ChannelGetTags(" + std::to_string(handle) + "," + std::to_string(kind) + ")");
        if (!W().live.count(handle)) return nullptr;
        detail::Stream& s = W().streams[handle];
        const StreamScript& script = W().scripts[s.url];
        if (kind == KSBASS_TAG_ICY && script.icy && s.icyBlock) tags = s.icyBlock->c_str();
        if (kind == KSBASS_TAG_META && script.meta) {
            s.meta = std::make_unique<std::string>(*script.meta);
            tags = s.meta->c_str();
        }
        if (kind == KSBASS_TAG_BITRATE && script.bitrate) {
            s.bitrate = std::make_unique<std::string>(*script.bitrate);
            tags = s.bitrate->c_str();
        }
        after = script.afterTags;
    }
    // Called unlocked and after the text was picked, so the hook can change the fake's state
    // between the lookup and the caller's use of it.
    if (after) after(kind);
    return tags;
}

std::uint32_t ChannelSetSync(std::uint32_t handle, std::uint32_t type, std::uint64_t param, KSBASS_SYNCPROC* proc,
                             std::uint32_t user) {
    std::lock_guard l(W().m);
    W().Note("ChannelSetSync(" + std::to_string(handle) + "," + std::to_string(type) + "," + std::to_string(param) +
             "," + std::to_string(user) + ")");
    if (!W().live.count(handle)) return 0;
    // One sync per type: setting the same type again replaces the earlier callback and user value.
    W().streams[handle].syncs[type] = {proc, user};
    return 1;
}

int ChannelPlay(std::uint32_t handle, int restart) {
    std::lock_guard l(W().m);
    W().Note("ChannelPlay(" + std::to_string(handle) + "," + std::to_string(restart) + ")");
    if (!W().live.count(handle)) return 0;
    W().played.push_back(handle);
    return 1;
}

// The caller must hold the mutex, and may use the returned pointer only while holding it, as it
// points into the stream's map.
const detail::Sync* FindSync(std::uint32_t handle, std::uint32_t type) {
    auto it = W().streams.find(handle);
    if (it == W().streams.end()) return nullptr;
    auto sync = it->second.syncs.find(type);
    return sync == it->second.syncs.end() ? nullptr : &sync->second;
}

void ForgetLog(detail::World& w) {
    w.log.clear();
    w.boxes.clear();
    w.targets.clear();
}

}  // namespace

// Blocked creates are not woken here, and they look at the cleared release flags when they next
// wake.
void Reset() {
    std::lock_guard l(W().m);
    detail::World& w = W();
    w.version = KSBASS_VERSION;
    w.initResult = 1;
    w.errorCode = KSBASS_OK;
    w.scripts.clear();
    w.released.clear();
    w.releaseAll = false;
    w.cancelUpTo = 0;
    w.holdCode.reset();
    w.held = 0;
    ForgetLog(w);
    w.streams.clear();
    w.created.clear();
    w.live.clear();
    w.played.clear();
    w.doubleFrees = 0;
    w.downloadProc = nullptr;
    // Handles keep growing across tests, so a stale one never matches a new stream.
    // A create still blocked (of an engine that was not joined) stays counted in
    // `waiting` until it goes on.
}

void ClearLog() {
    std::lock_guard l(W().m);
    ForgetLog(W());
}

BassApi Api() {
    // The bound functions sit in the unnamed namespace above, so the table has to be filled in
    // this file.
    BassApi api;
    KSBASS_CALLS(TVAUDIO_BIND_SHORT_NAMES)
    return api;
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

// Replaces the whole script. Open streams look theirs up by URL, so new positions, metadata and
// bitrate reach them as well.
void Script(const std::string& url, StreamScript script) {
    std::lock_guard l(W().m);
    W().scripts[url] = std::move(script);
}

// The release lasts until Reset(), so it may come before the create and also covers later ones.
void Release(const std::string& url) {
    std::lock_guard l(W().m);
    W().released.insert(url);
    W().Changed();
}

// Calling Reset() straight afterwards can take the flag back before a blocked create has seen it,
// leaving that create waiting.
void ReleaseAll() {
    std::lock_guard l(W().m);
    W().releaseAll = true;
    W().holdCode.reset();
    W().Changed();
}

std::uint32_t CancelUpTo() {
    std::lock_guard l(W().m);
    return W().cancelUpTo;
}

std::vector<std::string> Log() {
    std::lock_guard l(W().m);
    return W().log;
}

// Leaves out the fake's own "# " notes, such as "# created(...)"; Calls() narrows this further by
// dropping the "> " entries.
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

std::vector<int> Volumes() {
    const std::string call = "SetVolume(";
    std::vector<int> out;
    // Parsing stops at the bracket: "SetVolume(40)" leaves "40)", which gives 40.
    for (const std::string& e : Calls())
        if (e.rfind(call, 0) == 0) out.push_back(std::stoi(e.substr(call.size())));
    return out;
}

std::vector<std::uint32_t> Created(const std::string& url) {
    std::lock_guard l(W().m);
    auto it = W().created.find(url);
    return it == W().created.end() ? std::vector<std::uint32_t>{} : it->second;
}

std::set<std::uint32_t> Live() {
    std::lock_guard l(W().m);
    return W().live;
}

// A handle played twice appears once here and a freed one not at all, whereas Played() keeps
// repeats, order and freed streams.
std::set<std::uint32_t> Playing() {
    std::lock_guard l(W().m);
    std::set<std::uint32_t> out;
    for (std::uint32_t h : W().played)
        if (W().live.count(h)) out.insert(h);
    return out;
}

// Takes no lock of its own, since Playing() and Url() each take it; the answer is therefore put
// together from separate moments.
bool Playing(const std::string& url) {
    for (std::uint32_t h : Playing())
        if (Url(h) == url) return true;
    return false;
}

std::vector<std::string> Played() {
    std::lock_guard l(W().m);
    std::vector<std::string> out;
    for (std::uint32_t h : W().played) out.push_back(W().streams[h].url);
    return out;
}

std::vector<std::string> Opening() {
    std::lock_guard l(W().m);
    return {W().waiting.begin(), W().waiting.end()};
}

int DoubleFrees() {
    std::lock_guard l(W().m);
    return W().doubleFrees;
}

KSBASS_DOWNLOADPROC* LastDownloadProc() {
    std::lock_guard l(W().m);
    return W().downloadProc;
}

KSBASS_SYNCPROC* SyncProc(std::uint32_t handle, std::uint32_t type) {
    std::lock_guard l(W().m);
    const detail::Sync* sync = FindSync(handle, type);
    return sync ? sync->proc : nullptr;
}

// Gives 0 when there is no such sync, which looks the same as a sync set with user 0.
std::uint32_t SyncUser(std::uint32_t handle, std::uint32_t type) {
    std::lock_guard l(W().m);
    const detail::Sync* sync = FindSync(handle, type);
    return sync ? sync->user : 0;
}

// Picks the lowest live handle of the URL that has a metadata callback. The out parameters may be
// null and are written only on success; the caller invokes the callback itself, after the lock is
// gone.
KSBASS_SYNCPROC* Sync(const std::string& url, std::uint32_t* handle, std::uint32_t* user) {
    std::lock_guard l(W().m);
    for (std::uint32_t h : W().live) {
        const detail::Sync* sync = FindSync(h, KSBASS_SYNC_META);
        if (W().streams[h].url != url || !sync || !sync->proc) continue;
        if (handle) *handle = h;
        if (user) *user = sync->user;
        return sync->proc;
    }
    return nullptr;
}

std::string Url(std::uint32_t handle) {
    std::lock_guard l(W().m);
    auto it = W().streams.find(handle);
    return it == W().streams.end() ? std::string() : it->second.url;
}

// Tests done() at least once, even with a zero timeout, and without the lock, so it may use the
// query functions here.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard l(W().m);
            // The counter is read before done() runs, so a change arriving between the test and
            // the wait ends the wait at once instead of being missed.
            seen = W().changes;
        }
        if (done()) return true;
        std::unique_lock l(W().m);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The 50 ms limit makes the loop test again for conditions that come true without a
        // Changed() call.
        W().changed.wait_for(l, std::chrono::milliseconds(50), [&] { return W().changes != seen; });
    }
}

}  // namespace fake
