// The eleven calls: handles, per-thread error codes, global options, the
// output device, the notifier thread that runs the syncs and the ender thread
// that finishes freed and cancelled streams.
#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
#include "TestHooks.h"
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
    struct Entry {
        std::shared_ptr<Stream> stream;
        bool opened = false;  // false while the creating call is still opening it
        uint32_t user = 0;    // the creating call's user word
    };
    std::unordered_map<uint32_t, Entry> streams_;
    uint32_t nextHandle_ = 1;
    bool initialized_ = false;
    Output output_;

    std::atomic<uint32_t> nextSync_{1};
    Options options_;  // each an atomic of its own
    std::atomic<uint32_t> volume_{50};
    // Openings whose user word is 1..cancelUpto_ fail; it only rises.
    std::atomic<uint32_t> cancelUpto_{0};

    // Notifier. Guarded by notifyMutex_, which is never held while a stream's
    // lock is taken or a user callback runs, and is taken after mutex_, never before.
    std::mutex notifyMutex_;
    std::condition_variable notifyCv_;
    bool notifyWake_ = false;
    bool shuttingDown_ = false;     // guarded by notifyMutex_
    bool inCallback_ = false;       // guarded by notifyMutex_: the notifier runs user code
    // The notifier thread, started by the first BASS_Init (under mutex_) and joined by
    // AtExit. The library owns it; nothing else waits for it.
    std::thread notifier_;

    // The ender: the thread that finishes streams that were freed, or whose opening
    // failed or was cancelled (joins their threads, cleans up their transfers), so
    // that no caller of ours waits for that. Started with the notifier, joined by
    // AtExit once it has ended every stream handed to it. Guarded by endMutex_,
    // which is taken alone.
    std::mutex endMutex_;
    std::condition_variable endCv_;
    std::deque<std::shared_ptr<Stream>> ending_;
    bool endAndLeave_ = false;
    std::thread ender_;

    std::shared_ptr<Stream> Find(uint32_t handle) {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(handle);
        if (it == streams_.end() || !it->second.opened) return nullptr;
        return it->second.stream;
    }

    static void Wake() {
        Library& lib = Get();
        {
            std::lock_guard lock(lib.notifyMutex_);
            lib.notifyWake_ = true;
        }
        lib.notifyCv_.notify_one();
    }

    // A stream that no handle names any more: stopped at once, out of the mix,
    // and left to the ender for the rest. Never on a thread of the stream.
    void End(std::shared_ptr<Stream> stream) {
        stream->RequestStop();
        stream->LeaveMix();
        {
            std::lock_guard lock(endMutex_);
            if (!endAndLeave_) {
                ending_.push_back(std::move(stream));
                endCv_.notify_one();
                return;
            }
        }
        // The process is exiting and the ender has gone: the caller ends it.
        stream->Shutdown();
    }

    void EnderLoop() {
        pthread_setname_np(pthread_self(), "ks-ender");
        std::unique_lock lock(endMutex_);
        for (;;) {
            endCv_.wait(lock, [&] { return endAndLeave_ || !ending_.empty(); });
            if (ending_.empty()) return;
            std::shared_ptr<Stream> stream = std::move(ending_.front());
            ending_.pop_front();
            lock.unlock();
            // Shutdown catches nothing itself: a thread that cannot be joined is
            // left as it is, and the next stream is ended all the same.
            Guarded(0, [&] { return stream->Shutdown(), 0; });
            Guarded(0, [&] { return stream.reset(), 0; });
            lock.lock();
        }
    }

    // One pass of the notifier: the syncs that are due, called. false at shutdown.
    bool NotifierPass(std::vector<SyncEvent>& events, std::vector<std::shared_ptr<Stream>>& streams) {
        events.clear();
        streams.clear();
        {
            std::lock_guard lock(mutex_);
            for (auto& [handle, entry] : streams_)
                if (entry.opened) streams.push_back(entry.stream);
        }
        bool waiting = false;
        for (auto& s : streams) waiting |= s->CollectDue(events);
        // No reference to a stream is held while user code runs: a stream
        // freed meanwhile is not touched again from here.
        streams.clear();
        for (SyncEvent& e : events) {
            testhooks::OnSyncChosen(e.channel);
            {
                // The stream still named by its handle and the call begun are one
                // step with respect to BASS_StreamFree, which erases the handle
                // under the same lock: a free either comes wholly before (and the
                // sync is not called) or finds the sync under way.
                std::lock_guard lock(mutex_);
                if (!streams_.count(e.channel)) continue;
                std::lock_guard notifyLock(notifyMutex_);
                if (shuttingDown_) return false;
                inCallback_ = true;
            }
            e.proc(e.sync, e.channel, reinterpret_cast<uintptr_t>(e.text.c_str()), e.user);
            std::lock_guard lock(notifyMutex_);
            inCallback_ = false;
        }
        events.clear();
        std::unique_lock lock(notifyMutex_);
        if (shuttingDown_) return false;
        if (!notifyWake_) {
            if (waiting) notifyCv_.wait_for(lock, std::chrono::milliseconds(10));
            else notifyCv_.wait(lock, [&] { return notifyWake_ || shuttingDown_; });
        }
        notifyWake_ = false;
        return !shuttingDown_;
    }

    void NotifierLoop() {
        pthread_setname_np(pthread_self(), "ks-notify");
        std::vector<SyncEvent> events;
        std::vector<std::shared_ptr<Stream>> streams;
        // A pass that fails (out of memory) loses its syncs; the notifier goes on.
        for (;;) {
            const int more = Guarded(-1, [&] { return NotifierPass(events, streams) ? 1 : 0; });
            if (more == 0) return;
            if (more < 0) {
                std::lock_guard lock(notifyMutex_);
                inCallback_ = false;
            }
        }
    }

    // At exit: stop every stream so that no thread of ours decodes into a
    // device that is being closed, end them all on the ender and join it, and join
    // the notifier. A notifier inside a user callback is not waited for: that
    // callback may itself wait for the thread that is ending the process (the
    // engine's synchronous window message); it returns without another callback,
    // and the process ends under it.
    static void AtExit() {
        Library& lib = Get();
        std::vector<std::shared_ptr<Stream>> all, opening;
        {
            std::lock_guard lock(lib.mutex_);
            for (auto& [handle, entry] : lib.streams_) (entry.opened ? all : opening).push_back(entry.stream);
            lib.streams_.clear();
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
        // An opening stream is ended by its creating call, which sees the stop.
        for (auto& stream : opening) stream->RequestStop();
        for (auto& stream : all) {
            stream->RequestStop();
            stream->LeaveMix();
        }
        {
            std::lock_guard lock(lib.endMutex_);
            for (auto& stream : all) lib.ending_.push_back(std::move(stream));
            lib.endAndLeave_ = true;
        }
        all.clear();
        opening.clear();
        lib.endCv_.notify_all();
        if (lib.ender_.joinable() && lib.ender_.get_id() != std::this_thread::get_id()) lib.ender_.join();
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
using ksbass::Guarded;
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
            lib.ender_ = std::thread([&lib] { lib.EnderLoop(); });
            std::atexit(&Library::AtExit);
        }
        return Ok(1);
    });
}

KSBASS_API int BASS_SetConfig(uint32_t option, uint32_t value) {
    return Call(0, [&] {
        Library& lib = Library::Get();
        if (option == KSBASS_CONFIG_NET_CANCEL_UPTO) {
            std::vector<std::shared_ptr<ksbass::Stream>> cancelled;
            {
                // Under the lock that registers openings: one that starts after this
                // sees the new value, one registered before is stopped here.
                std::lock_guard lock(lib.mutex_);
                if (value <= lib.cancelUpto_.load()) return Ok(1);
                lib.cancelUpto_.store(value);
                for (auto& [handle, entry] : lib.streams_)
                    if (!entry.opened && entry.user != 0 && entry.user <= value) cancelled.push_back(entry.stream);
            }
            // Each creating call sees its stop and returns; the ender does the rest.
            for (auto& stream : cancelled) stream->RequestStop();
            return Ok(1);
        }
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
            if (user != 0 && user <= lib.cancelUpto_.load()) return Fail(KSBASS_ERROR_CANCEL);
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
            // Registered while opening, so that a cancel (by handle or user word) reaches it.
            lib.streams_[handle] = Library::Entry{stream, false, user};
        }
        const int error = stream->Open(url, flags, proc, user);
        bool cancelled = false;
        {
            std::lock_guard lock(lib.mutex_);
            auto it = lib.streams_.find(handle);
            const bool freed = it == lib.streams_.end() || it->second.stream != stream;
            cancelled = freed || stream->Stopped();
            if (!cancelled && error == KSBASS_OK) it->second.opened = true;
            else if (!freed) lib.streams_.erase(it);
        }
        if (cancelled || error != KSBASS_OK) {
            // Its threads and its transfer are ended on the ender: a cancel returns
            // at once, whatever the transfer's server or name look-up is doing.
            lib.End(std::move(stream));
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
            // From here on no sync of the stream starts (the notifier looks under this lock).
            std::lock_guard lock(lib.mutex_);
            auto it = lib.streams_.find(handle);
            if (handle == 0 || it == lib.streams_.end()) return Fail(KSBASS_ERROR_HANDLE);
            stream = std::move(it->second.stream);
            opened = it->second.opened;
            lib.streams_.erase(it);
        }
        if (!opened) {
            // A stream still being opened is ended by its creating call, which
            // sees the stop and returns; this call does not wait for it.
            stream->RequestStop();
            return Ok(1);
        }
        if (std::getenv("KESTRUNE_BASS_STATS")) {
            stream->RequestStop();
            std::fprintf(stderr,
                         "kestrune-bass: stream %u: %llu frames played, %llu underruns, buffer %u bytes, "
                         "%u reconnects\n",
                         handle, static_cast<unsigned long long>(stream->FramesPlayed()),
                         static_cast<unsigned long long>(stream->Underruns()), stream->BufferLimit(),
                         stream->Reconnects());
        }
        lib.End(std::move(stream));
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
