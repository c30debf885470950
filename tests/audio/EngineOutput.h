// What the tests of the engine over the real library share: the output device as a
// file of the test process (the library's file output, KESTRUNE_BASS_OUTPUT),
// read back for the tone, and waiting for a condition.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

using namespace std::chrono_literals;

constexpr int Rate = 44100;
constexpr int Channels = 2;

// The file the output writes, one per test process (ctest runs the tests of a file
// in processes of their own, several at once). UseOutputFile points the library at
// it, before the engine's Init; RemoveOutputFile deletes it.
const std::string& OutputFile();
void UseOutputFile();
void RemoveOutputFile();

// The last `seconds` of what the output has written so far (fewer at the start).
std::vector<float> PlayedTail(double seconds);
// The last half second of output is a tone of `hz` at `minRms` or louder.
bool PlayingTone(double hz, double minRms);

// Whether `check` holds within `timeout`, looking every 50 ms.
template <class F>
bool Eventually(F check, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

}  // namespace enginetest
