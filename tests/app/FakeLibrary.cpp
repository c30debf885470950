/*
 * Acts out the audio library from per-address scripts held in one mutex-guarded state. A test sets
 * a script, the code under test calls through the table from Api(), and the calls leave records of
 * volumes, plays and blocked creates for the test to read. A create can be held back until Release
 * or ReleaseAll wakes it, which lets a test look at the window in mid-connection. Reset has to
 * come before a test's scripts, because it clears them.
 */
#include "FakeLibrary.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace winfake {
namespace {

struct StreamState {
    std::string url;
    std::size_t pass = 0;
    bool played = false;
    KSBASS_SYNCPROC* sync = nullptr;
};

struct State {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, Script> scripts;
    std::set<std::string> releasedUrls;
    bool releaseAll = false;
    std::map<std::uint32_t, StreamState> streams;  // live streams
    std::multiset<std::string> opening;
    std::vector<int> volumes;
    std::vector<std::string> played;
    std::uint32_t next = 100;
};

State& S() {
    static auto* state = new State;  // detached workers may outlive the tests' statics
    return *state;
}

std::uint32_t GetVersion() { return 0x02030000u; }
int Init(int, std::uint32_t, std::uint32_t, void*, const void*) { return 1; }
int ErrorGetCode() { return 0; }
int SetConfig(std::uint32_t, std::uint32_t) { return 1; }

int SetVolume(std::uint32_t volume) {
    std::lock_guard lock(S().mutex);
    S().volumes.push_back(static_cast<int>(volume));
    return 1;
}

std::uint32_t StreamCreateURL(const char* url, std::uint32_t, std::uint32_t, KSBASS_DOWNLOADPROC* proc, std::uint32_t user) {
    Script script;
    {
        std::unique_lock lock(S().mutex);
        auto it = S().scripts.find(url);
        if (it == S().scripts.end()) return 0;
        // A copy, because the callback below runs without the lock and the script may be replaced
        // meanwhile.
        script = it->second;
        if (script.block) {
            S().opening.insert(url);
            // Releases stay recorded until Reset, so a Release that comes before the create lets
            // it through at once.
            S().released.wait(lock, [&] { return S().releaseAll || S().releasedUrls.count(url); });
            // Erases one entry through the iterator; erasing by value would drop other creates of
            // the same address too.
            S().opening.erase(S().opening.find(url));
        }
    }
    // Called with the mutex free: the callback may call back into the library, and std::mutex is
    // not recursive.
    if (!script.statusLine.empty() && proc) proc(script.statusLine.c_str(), 0, user);
    std::lock_guard lock(S().mutex);
    const std::uint32_t handle = S().next++;
    S().streams[handle].url = url;
    return handle;
}

// With percents {40, 76} the first pass reads 1000 for the end and 400 for the download, and the
// query that falls to the default returns 0 and moves on; the second pass reads 760. After that
// the pass is 2, the size of the list, and further queries fail. The caller has to ask for the
// decode position last in a pass.
std::uint32_t StreamGetFilePosition(std::uint32_t handle, std::uint32_t mode) {
    std::lock_guard lock(S().mutex);
    auto it = S().streams.find(handle);
    if (it == S().streams.end()) return KSBASS_FILEPOS_ERROR;
    const std::vector<std::uint32_t>& percents = S().scripts[it->second.url].percents;
    if (it->second.pass >= percents.size()) return KSBASS_FILEPOS_ERROR;
    switch (mode) {
    case KSBASS_FILEPOS_END:
        return 1000;
    case KSBASS_FILEPOS_DOWNLOAD:
        return percents[it->second.pass] * 10;
    default:
        ++it->second.pass;  // the decode query ends a pass
        return 0;
    }
}

int StreamFree(std::uint32_t handle) {
    std::lock_guard lock(S().mutex);
    return S().streams.erase(handle) ? 1 : 0;
}

const char* ChannelGetTags(std::uint32_t handle, std::uint32_t kind) {
    std::lock_guard lock(S().mutex);
    auto it = S().streams.find(handle);
    if (it == S().streams.end()) return nullptr;
    const Script& script = S().scripts[it->second.url];  // stays put: scripts are never erased while streams live
    // The pointer leads into the stored script and stays valid after the lock is gone, until
    // SetScript or Reset changes that script.
    if (kind == KSBASS_TAG_ICY) return script.icy.empty() ? nullptr : script.icy.c_str();
    if (kind == KSBASS_TAG_META) return script.meta.empty() ? nullptr : script.meta.c_str();
    return nullptr;
}

std::uint32_t ChannelSetSync(std::uint32_t handle, std::uint32_t, std::uint64_t, KSBASS_SYNCPROC* proc, std::uint32_t) {
    std::lock_guard lock(S().mutex);
    auto it = S().streams.find(handle);
    if (it == S().streams.end()) return 0;
    // Kept but not called here; a test fetches it with Sync and calls it itself.
    it->second.sync = proc;
    return 1;
}

int ChannelPlay(std::uint32_t handle, int) {
    std::lock_guard lock(S().mutex);
    auto it = S().streams.find(handle);
    if (it == S().streams.end()) return 0;
    it->second.played = true;
    S().played.push_back(it->second.url);
    return 1;
}

}  // namespace

void Reset() {
    // The handle counter runs on, so a handle from an earlier test matches no new stream. The
    // opening set is left to the blocked creates, each of which looks up its own entry to erase
    // it.
    std::lock_guard lock(S().mutex);
    S().releaseAll = false;
    S().releasedUrls.clear();
    S().volumes.clear();
    S().played.clear();
    S().streams.clear();
    S().scripts.clear();
}

BassApi Api() {
    BassApi api;
    api.BASS_GetVersion = GetVersion;
    api.BASS_Init = Init;
    api.BASS_ErrorGetCode = ErrorGetCode;
    api.BASS_SetConfig = SetConfig;
    api.BASS_SetVolume = SetVolume;
    api.BASS_StreamCreateURL = StreamCreateURL;
    api.BASS_StreamGetFilePosition = StreamGetFilePosition;
    api.BASS_StreamFree = StreamFree;
    api.BASS_ChannelGetTags = ChannelGetTags;
    api.BASS_ChannelSetSync = ChannelSetSync;
    api.BASS_ChannelPlay = ChannelPlay;
    return api;
}

void SetScript(const std::string& url, Script script) {
    std::lock_guard lock(S().mutex);
    S().scripts[url] = std::move(script);
}

void Release(const std::string& url) {
    std::lock_guard lock(S().mutex);
    S().releasedUrls.insert(url);
    S().released.notify_all();
}

void ReleaseAll() {
    std::lock_guard lock(S().mutex);
    S().releaseAll = true;
    S().released.notify_all();
}

std::vector<int> Volumes() {
    std::lock_guard lock(S().mutex);
    return S().volumes;
}

std::vector<std::string> Played() {
    std::lock_guard lock(S().mutex);
    return S().played;
}

std::vector<std::string> Opening() {
    std::lock_guard lock(S().mutex);
    return {S().opening.begin(), S().opening.end()};
}

bool Playing(const std::string& url) {
    std::lock_guard lock(S().mutex);
    for (const auto& [handle, stream] : S().streams)
        if (stream.url == url && stream.played) return true;
    return false;
}

KSBASS_SYNCPROC* Sync(const std::string& url, std::uint32_t* handle) {
    std::lock_guard lock(S().mutex);
    for (const auto& [h, stream] : S().streams) {
        if (stream.url == url && stream.sync) {
            if (handle) *handle = h;
            return stream.sync;
        }
    }
    return nullptr;
}

}  // namespace winfake
