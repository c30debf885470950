// What the library's tests share: one output per test process, the library's
// file output writing to a file of its own, and small helpers that drive
// the library the way the player does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bass.h"

namespace basstest {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;

// The file the output writes: float stereo at kRate, from BASS_Init on,
// silence included, in real time.
std::string DiskFile();
// Frames written to the file so far.
long long DiskFrames();
// Interleaved samples of frames [from, to) (to < 0: to the end).
std::vector<float> DiskSamples(long long from, long long to = -1);

// The test process starts from the options ResetOptions sets, unless one of its
// test files asks, at namespace scope, for the options as the player uses them
// (the library's own, with only the player's setting: no prebuffering):
//   [[maybe_unused]] const bool kShipped = basstest::StartFromShippedOptions();
// Its test executables share one build of this file, so the choice is made by
// what is linked in, before main, and read when the output opens.
bool StartFromShippedOptions();

// Sets the options every test starts from (no prebuffering, 1 s buffer,
// short time-outs, reconnecting as by default) and volume 100.
void ResetOptions();

// Waits up to `timeout` for `done`, looking every few milliseconds.
[[nodiscard]] bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The player's buffering loop: every percentage until the first above 75.
// Stops early on a failed END query or at the time-out.
struct Buffering {
    std::vector<uint32_t> percents;
    bool endFailed = false;
    bool timedOut = false;
    uint32_t end = 0;
};
Buffering Buffer(uint32_t handle, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The strings of a tag block (kind 4): NUL-terminated, up to the empty one.
std::vector<std::string> TagLines(const char* block);

// Records the sync calls of one stream, and where the disk file was at each.
class SyncRecorder {
public:
    struct Call {
        uint32_t channel;
        std::string text;
        long long diskFrame;
        Clock::time_point at;
    };
    static void Proc(uint32_t sync, uint32_t channel, uintptr_t data, uint32_t user);
    // `user` to pass to BASS_ChannelSetSync for this recorder.
    uint32_t User();
    ~SyncRecorder();
    std::vector<Call> Calls();
    [[nodiscard]] bool WaitCount(size_t n, std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    uint32_t user_ = 0;
};

// The status lines the download callback gave, on which thread.
struct StatusRecorder {
    static void Proc(const void* buffer, uint32_t length, uint32_t user);
    static StatusRecorder* Get(uint32_t user);
    uint32_t User();
    ~StatusRecorder();
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> dataCalls;  // non-status calls, described
    bool wrongThread = false;
    std::thread::id creator = std::this_thread::get_id();
    uint32_t user = 0;
};

}  // namespace basstest
