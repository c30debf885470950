/*
 * Opens the library's output once for the test process, reads back the sound it wrote, and turns
 * the library's callbacks into records that tests can wait for and inspect. A callback carries
 * just a 32-bit user number, so each recorder registers itself under one, and the static Proc
 * functions look the number up to find their object. The registry and its counter are shared by
 * both kinds of recorder under one mutex. The choice of starting options is made before main and
 * takes effect when the environment opens the output.
 */
#include "BassTest.h"
#include "OutputFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace basstest {
namespace {

std::string& DiskPath() {
    static std::string path;
    return path;
}

// Set before main by StartFromShippedOptions, read when the output opens.
bool& Shipped() {
    // A local static is ready at first use, so an initialiser in another test file can set it
    // whatever order the files are initialised in.
    static bool shipped = false;
    return shipped;
}

// One output per process: the library's file output writes a file of the
// process's own, so tests run in parallel by CTest never share one.
class DeviceEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // The order matters: the path goes into the environment variable, replacing an inherited
        // value, before BASS_Init opens the output.
        DiskPath() = testsupport::ProcessOutputFile(KESTRUNE_BINARY_DIR "/bass-output", "out");
        setenv("KESTRUNE_BASS_OUTPUT", ("file:" + DiskPath()).c_str(), 1);
        ASSERT_TRUE(BASS_Init(-1, kRate, 0, nullptr, nullptr)) << BASS_ErrorGetCode();
        if (Shipped()) {
            // What the player sets; everything else as the library comes.
            BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, 0);
            BASS_SetVolume(100);
        } else {
            ResetOptions();
        }
    }
    // The file is kept when a test failed, for a look at what was played.
    void TearDown() override { testsupport::KeepOutputIfFailed(DiskPath(), "out"); }
};

// GoogleTest takes ownership of the environment and deletes it. Registering from an initialiser
// gets it in place before the tests are run.
const testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new DeviceEnvironment);

// Guards both maps and nextUser. Where a recorder's own mutex is needed too, this one is taken
// first.
std::mutex registryMutex;
std::map<uint32_t, SyncRecorder*> syncRecorders;
std::map<uint32_t, StatusRecorder*> statusRecorders;
// Starts at 1 because a recorder's own 0 means that it has no number yet.
uint32_t nextUser = 1;

}  // namespace

// Returns a value just so that a namespace-scope constant can be initialised with the call.
bool StartFromShippedOptions() {
    Shipped() = true;
    return true;
}

std::string DiskFile() { return DiskPath(); }

long long DiskFrames() {
    struct stat st {};
    if (stat(DiskPath().c_str(), &st) != 0) return 0;
    // A frame is two 4-byte floats. The division drops a frame that is only partly written: 352805
    // bytes count as 44100 frames.
    return static_cast<long long>(st.st_size) / 8;
}

std::vector<float> DiskSamples(long long from, long long to) {
    std::ifstream in(DiskPath(), std::ios::binary);
    if (to < 0) to = DiskFrames();
    if (from < 0) from = 0;
    std::vector<float> out;
    if (to <= from) return out;
    out.resize(static_cast<size_t>(to - from) * 2);
    in.seekg(from * 8);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
    // Cuts the result to what was really read. Asking for frames 10 to 20 of a 15-frame file
    // requests 80 bytes and gets 40, which leaves 10 floats.
    out.resize(static_cast<size_t>(in.gcount()) / 4);
    return out;
}

void ResetOptions() {
    BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, 0);
    BASS_SetConfig(KSBASS_CONFIG_NET_BUFFER, 1000);
    BASS_SetConfig(KSBASS_CONFIG_NET_CONNECT_TIMEOUT, 5000);
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 3000);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT, 5);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, 1000);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_TIME, 180000);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_MAXDELAY, 15000);
    BASS_SetVolume(100);
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// time-out. It runs on the caller's thread, so what it reads from other threads must be atomic or
// locked.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Buffering Buffer(uint32_t handle, std::chrono::milliseconds timeout) {
    Buffering b;
    const auto until = Clock::now() + timeout;
    for (;;) {
        const uint32_t end = BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_END);
        if (end == KSBASS_FILEPOS_ERROR) {
            b.endFailed = true;
            return b;
        }
        b.end = end;
        const uint32_t download = BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_DOWNLOAD);
        const uint32_t decode = BASS_StreamGetFilePosition(handle, KSBASS_FILEPOS_DECODE);
        // The share of the buffer downloaded but not yet decoded. With end 16000, download 20000
        // and decode 8000 it is 75, which goes on; decode 7000 gives 81, which stops. An end of 0
        // counts as 0 percent and avoids the division.
        const uint32_t percent = end ? (download - decode) * 100 / end : 0;
        b.percents.push_back(percent);
        if (percent > 75) return b;
        if (Clock::now() > until) {
            b.timedOut = true;
            return b;
        }
        // The player's window takes a moment per message; so do we.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> TagLines(const char* block) {
    std::vector<std::string> lines;
    // Each step skips one string and its NUL, so "a\0b\0\0" gives two lines. A null block gives
    // none.
    for (const char* p = block; p && *p; p += std::strlen(p) + 1) lines.emplace_back(p);
    return lines;
}

void SyncRecorder::Proc(uint32_t /*sync*/, uint32_t channel, uintptr_t data, uint32_t user) {
    // Held throughout: a call still in flight for a freed stream may race the
    // recorder's destruction, which takes this lock first.
    std::lock_guard registry(registryMutex);
    auto it = syncRecorders.find(user);
    if (it == syncRecorders.end()) return;
    SyncRecorder* r = it->second;
    // The text is copied during the call, so the record doesn't depend on the library's memory
    // afterwards.
    Call call{channel, data ? reinterpret_cast<const char*>(data) : "(null)", DiskFrames(), Clock::now()};
    std::lock_guard lock(r->mutex_);
    r->calls_.push_back(std::move(call));
    r->cv_.notify_all();
}

uint32_t SyncRecorder::User() {
    std::lock_guard lock(registryMutex);
    // The number is given on first use and then stays the same, so one recorder can serve several
    // calls.
    if (!user_) {
        user_ = nextUser++;
        syncRecorders[user_] = this;
    }
    return user_;
}

SyncRecorder::~SyncRecorder() {
    // Waits for a Proc that is running; calls after the erase find no entry and are dropped. A
    // recorder that never asked for a number erases 0, which does nothing.
    std::lock_guard lock(registryMutex);
    syncRecorders.erase(user_);
}

std::vector<SyncRecorder::Call> SyncRecorder::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool SyncRecorder::WaitCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns whether the count was reached, also when the last call arrives right at the
    // time-out.
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void StatusRecorder::Proc(const void* buffer, uint32_t length, uint32_t user) {
    StatusRecorder* r = Get(user);
    if (!r) return;
    std::lock_guard lock(r->mutex);
    // The creator is the thread that built the recorder, so build it on the thread that opens the
    // stream.
    if (std::this_thread::get_id() != r->creator) r->wrongThread = true;
    // A status line is marked by a length of 0 with a non-null buffer, and is read up to its NUL.
    // Anything else is noted by its length alone.
    if (buffer && length == 0) r->lines.emplace_back(static_cast<const char*>(buffer));
    else r->dataCalls.push_back(std::to_string(length));
}

// The lock is released on return, so the recorder has to outlive the use of the pointer.
StatusRecorder* StatusRecorder::Get(uint32_t user) {
    std::lock_guard lock(registryMutex);
    auto it = statusRecorders.find(user);
    return it == statusRecorders.end() ? nullptr : it->second;
}

uint32_t StatusRecorder::User() {
    std::lock_guard lock(registryMutex);
    if (!user) {
        user = nextUser++;
        statusRecorders[user] = this;
    }
    return user;
}

StatusRecorder::~StatusRecorder() {
    std::lock_guard lock(registryMutex);
    statusRecorders.erase(user);
}

}  // namespace basstest
