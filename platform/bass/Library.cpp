// The eleven calls: handles, per-thread error codes, global options, the
// output device and the notifier thread that runs the syncs.
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Guard.h"
#include "Options.h"
#include "Output.h"
#include "Stream.h"
#include "bass.h"

namespace ksbass {
namespace {

thread_local int tlsError = KSBASS_OK;

int Fail(int code) {
    tlsError = code;
    return 0;
}

template <typename T>
T Ok(T value) {
    tlsError = KSBASS_OK;
    return value;
}

class Library {
public:
    // Never destroyed: streams and the notifier may run until the process ends,
    // and nothing may be torn down under them by static destructors.
    static Library& Get() {
        static Library* lib = new Library;
        return *lib;
    }

    // Guarded by mutex_.
    std::mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
    std::unordered_map<uint32_t, bool> opened_;  // false while the creating call is still opening it
    uint32_t nextHandle_ = 1;
    bool initialized_ = false;
    Output output_;

    std::atomic<uint32_t> nextSync_{1};
    Options options_;  // each an atomic of its own
    std::atomic<uint32_t> volume_{50};

    // Notifier. Guarded by notifyMutex_, which is never held while a stream's
    // lock is taken or a user callback runs.
    std::mutex notifyMutex_;
    std::condition_variable notifyCv_;
    bool notifyWake_ = false;
    bool shuttingDown_ = false;     // guarded by notifyMutex_
    bool inCallback_ = false;       // guarded by notifyMutex_: the notifier runs user code
    // The notifier thread, started by the first BASS_Init (under mutex_) and joined by
    // AtExit. The library owns it; nothing else waits for it.
    std::thread notifier_;

    std::shared_ptr<Stream> Find(uint32_t handle) {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(handle);
        if (it == streams_.end() || !opened_[handle]) return nullptr;
        return it->second;
    }

    bool IsLive(uint32_t handle) {
        std::lock_guard lock(mutex_);
        return streams_.count(handle) != 0;
    }

    static void Wake() {
        Library& lib = Get();
        {
            std::lock_guard lock(lib.notifyMutex_);
            lib.notifyWake_ = true;
        }
        lib.notifyCv_.notify_one();
    }

    void NotifierLoop() {
        std::vector<SyncEvent> events;
        std::vector<std::shared_ptr<Stream>> streams;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (auto& [handle, stream] : streams_)
                    if (opened_[handle]) streams.push_back(stream);
            }
            bool waiting = false;
            for (auto& s : streams) waiting |= s->CollectDue(events);
            // No reference to a stream is held while user code runs: a stream
            // freed meanwhile is not touched again from here.
            streams.clear();
            for (SyncEvent& e : events) {
                if (!IsLive(e.channel)) continue;
                {
                    std::lock_guard lock(notifyMutex_);
                    if (shuttingDown_) return;
                    inCallback_ = true;
                }
                e.proc(e.sync, e.channel, reinterpret_cast<uintptr_t>(e.text.c_str()), e.user);
                std::lock_guard lock(notifyMutex_);
                inCallback_ = false;
            }
            events.clear();
            std::unique_lock lock(notifyMutex_);
            if (shuttingDown_) return;
            if (!notifyWake_) {
                if (waiting) notifyCv_.wait_for(lock, std::chrono::milliseconds(10));
                else notifyCv_.wait(lock, [&] { return notifyWake_ || shuttingDown_; });
            }
            notifyWake_ = false;
        }
    }

    // At exit: stop every stream so that no thread of ours decodes into a
    // device that is being closed, and join the notifier. A notifier inside a user
    // callback is not waited for: that callback may itself wait for the thread that
    // is ending the process (the engine's synchronous window message); it returns
    // without another callback, and the process ends under it.
    static void AtExit() {
        Library& lib = Get();
        std::vector<std::pair<std::shared_ptr<Stream>, bool>> all;
        {
            std::lock_guard lock(lib.mutex_);
            for (auto& [handle, stream] : lib.streams_) all.emplace_back(stream, lib.opened_[handle]);
            lib.streams_.clear();
            lib.opened_.clear();
        }
        bool busy = false;
        {
            std::lock_guard lock(lib.notifyMutex_);
            lib.shuttingDown_ = true;
            busy = lib.inCallback_;
        }
        lib.notifyCv_.notify_all();
        if (lib.notifier_.joinable() && !busy && lib.notifier_.get_id() != std::this_thread::get_id())
            lib.notifier_.join();
        for (auto& [stream, opened] : all) {
            stream->RequestStop();
            if (opened) stream->Shutdown();
        }
        std::lock_guard lock(lib.mutex_);
        lib.output_.Close();
        lib.initialized_ = false;
    }
};

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// KESTRUNE_BASS_CA_FILE names a PEM file of authorities that https streams
// trust besides the system's store (a private station's own authority, or a
// test's). Read for each new stream. There is no way to turn verification off.
std::string ExtraAuthorities() {
    const char* file = std::getenv("KESTRUNE_BASS_CA_FILE");
    return file ? file : "";
}

}  // namespace
}  // namespace ksbass

using ksbass::Fail;
using ksbass::Library;
using ksbass::Ok;

namespace {

// The one guard of the exported calls: whatever escapes a call's body becomes its
// failure value, with KSBASS_ERROR_MEM or KSBASS_ERROR_UNKNOWN as the thread's error.
template <typename R, typename Body>
R Call(R failed, Body&& body) noexcept {
    return ksbass::Guarded(failed, std::forward<Body>(body), [](ksbass::Escaped e) noexcept {
        Fail(e == ksbass::Escaped::OutOfMemory ? KSBASS_ERROR_MEM : KSBASS_ERROR_UNKNOWN);
    });
}

}  // namespace

extern "C" {

KSBASS_API uint32_t BASS_GetVersion(void) { return KSBASS_VERSION; }

KSBASS_API int BASS_ErrorGetCode(void) { return ksbass::tlsError; }

KSBASS_API int BASS_Init(int device, uint32_t freq, uint32_t /*flags*/, void* /*win*/, const void* /*dsguid*/) {
    return Call(0, [&] {
        ksbass::GlobalInit();
        Library& lib = Library::Get();
        if (device < -1 || device == 0) return Fail(KSBASS_ERROR_ILLPARAM);
        std::lock_guard lock(lib.mutex_);
        if (lib.initialized_) return Fail(KSBASS_ERROR_ALREADY);
        const int rate = freq == 0 ? 44100 : static_cast<int>(freq);
        if (rate < 8000 || rate > 192000) return Fail(KSBASS_ERROR_ILLPARAM);
        const int error = lib.output_.Open(device < 0 ? -1 : device - 1, rate);
        if (error != KSBASS_OK) return Fail(error);
        lib.output_.SetVolume(lib.volume_.load());
        lib.initialized_ = true;
        if (!lib.notifier_.joinable()) {
            lib.notifier_ = std::thread([&lib] { lib.NotifierLoop(); });
            std::atexit(&Library::AtExit);
        }
        return Ok(1);
    });
}

KSBASS_API int BASS_SetConfig(uint32_t option, uint32_t value) {
    return Call(0, [&] {
        Library& lib = Library::Get();
        // An unknown option or a value out of its range changes nothing.
        if (!lib.options_.Set(option, value)) return Fail(KSBASS_ERROR_ILLPARAM);
        return Ok(1);
    });
}

KSBASS_API int BASS_SetVolume(uint32_t volume) {
    return Call(0, [&] {
        if (volume > 100) return Fail(KSBASS_ERROR_ILLPARAM);
        Library& lib = Library::Get();
        lib.volume_.store(volume);
        lib.output_.SetVolume(volume);  // an atomic store; fine before Init too
        return Ok(1);
    });
}

KSBASS_API uint32_t BASS_StreamCreateURL(const char* url, uint32_t /*offset*/, uint32_t flags,
                                         KSBASS_DOWNLOADPROC* proc, uint32_t user) {
    return Call(uint32_t{0}, [&]() -> uint32_t {
        ksbass::GlobalInit();
        Library& lib = Library::Get();
        std::shared_ptr<ksbass::Stream> stream;
        uint32_t handle = 0;
        {
            std::lock_guard lock(lib.mutex_);
            if (!lib.initialized_) return Fail(KSBASS_ERROR_INIT);
            // Handles are never 0 and not reused while another stream holds them.
            do {
                handle = lib.nextHandle_++;
            } while (handle == 0 || lib.streams_.count(handle));
            const ksbass::Options& o = lib.options_;
            ksbass::StreamSettings settings{o.Get(KSBASS_CONFIG_NET_PREBUF),
                                            o.Get(KSBASS_CONFIG_NET_CONNECT_TIMEOUT),
                                            o.Get(KSBASS_CONFIG_NET_STALL_TIMEOUT),
                                            o.Get(KSBASS_CONFIG_NET_BUFFER),
                                            o.Get(KSBASS_CONFIG_NET_RECONNECT),
                                            o.Get(KSBASS_CONFIG_NET_RECONNECT_DELAY),
                                            ksbass::ExtraAuthorities(),
                                            o.Get(KSBASS_CONFIG_NET_RECONNECT_TIME),
                                            o.Get(KSBASS_CONFIG_NET_RECONNECT_MAXDELAY)};
            stream = std::make_shared<ksbass::Stream>(handle, settings, lib.output_, &Library::Wake);
            // Registered while opening, so that BASS_StreamFree on it cancels the opening.
            lib.streams_[handle] = stream;
            lib.opened_[handle] = false;
        }
        const int error = stream->Open(url, flags, proc, user);
        bool cancelled = false;
        {
            std::lock_guard lock(lib.mutex_);
            auto it = lib.streams_.find(handle);
            cancelled = it == lib.streams_.end() || it->second != stream;
            if (!cancelled && error == KSBASS_OK) {
                lib.opened_[handle] = true;
            } else if (!cancelled) {
                lib.streams_.erase(it);
                lib.opened_.erase(handle);
            }
        }
        if (cancelled || error != KSBASS_OK) {
            stream->Shutdown();
            return Fail(cancelled ? KSBASS_ERROR_CANCEL : error);
        }
        return Ok(handle);
    });
}

KSBASS_API uint32_t BASS_StreamGetFilePosition(uint32_t handle, uint32_t mode) {
    return Call(KSBASS_FILEPOS_ERROR, [&] {
        auto stream = Library::Get().Find(handle);
        if (!stream) {
            Fail(KSBASS_ERROR_HANDLE);
            return KSBASS_FILEPOS_ERROR;
        }
        int error = KSBASS_OK;
        const uint32_t pos = stream->FilePosition(mode, error);
        if (error != KSBASS_OK) {
            Fail(error);
            return KSBASS_FILEPOS_ERROR;
        }
        return Ok(pos);
    });
}

KSBASS_API int BASS_StreamFree(uint32_t handle) {
    return Call(0, [&] {
        Library& lib = Library::Get();
        std::shared_ptr<ksbass::Stream> stream;
        bool opened = false;
        {
            std::lock_guard lock(lib.mutex_);
            auto it = lib.streams_.find(handle);
            if (handle == 0 || it == lib.streams_.end()) return Fail(KSBASS_ERROR_HANDLE);
            stream = std::move(it->second);
            opened = lib.opened_[handle];
            lib.streams_.erase(it);
            lib.opened_.erase(handle);
        }
        stream->RequestStop();
        // A stream still being opened is finished by its creating call, which
        // sees the stop and returns; this call does not wait for it.
        if (opened) stream->Shutdown();
        if (opened && std::getenv("KESTRUNE_BASS_STATS"))
            std::fprintf(stderr,
                         "kestrune-bass: stream %u: %llu frames played, %llu underruns, buffer %u bytes, "
                         "%u reconnects\n",
                         handle, static_cast<unsigned long long>(stream->FramesPlayed()),
                         static_cast<unsigned long long>(stream->Underruns()), stream->BufferLimit(),
                         stream->Reconnects());
        return Ok(1);
    });
}

KSBASS_API const char* BASS_ChannelGetTags(uint32_t handle, uint32_t tags) {
    return Call(static_cast<const char*>(nullptr), [&]() -> const char* {
        auto stream = Library::Get().Find(handle);
        if (!stream) {
            Fail(KSBASS_ERROR_HANDLE);
            return nullptr;
        }
        const char* p = stream->Tags(tags);
        if (!p) {
            Fail(KSBASS_ERROR_NOTAVAIL);
            return nullptr;
        }
        return Ok(p);
    });
}

KSBASS_API uint32_t BASS_ChannelSetSync(uint32_t handle, uint32_t type, uint64_t /*param*/, KSBASS_SYNCPROC* proc,
                                        uint32_t user) {
    return Call(uint32_t{0}, [&]() -> uint32_t {
        Library& lib = Library::Get();
        auto stream = lib.Find(handle);
        if (!stream) return Fail(KSBASS_ERROR_HANDLE);
        if ((type != KSBASS_SYNC_META && type != KSBASS_SYNC_END) || !proc) return Fail(KSBASS_ERROR_ILLPARAM);
        uint32_t id = lib.nextSync_.fetch_add(1);
        if (id == 0) id = lib.nextSync_.fetch_add(1);
        stream->AddSync(id, type, proc, user);
        return Ok(id);
    });
}

KSBASS_API int BASS_ChannelPlay(uint32_t handle, int /*restart*/) {
    return Call(0, [&] {
        auto stream = Library::Get().Find(handle);
        if (!stream) return Fail(KSBASS_ERROR_HANDLE);
        stream->Play();
        return Ok(1);
    });
}

}  // extern "C"
