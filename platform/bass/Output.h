// Sound out: float stereo at one rate, mixing every playing voice.
//
// Two sinks stand behind the Output:
//   - the sound server (PulseAudio, or PipeWire's pulse server), through
//     libpulse's threaded main loop: one playback stream, open only while a
//     voice is in the mix, with a large buffer in the server so that a busy
//     machine has hundreds of milliseconds in hand;
//   - a file (KESTRUNE_BASS_OUTPUT=file:<path>) or nothing (=none), written in
//     real time by a thread of ours from Open on, silence included: what the
//     tests read to know what was played.
//
// The mixer only copies from each voice's lock-free PCM ring and applies the
// player's gain; it never waits for the decoders. Voices join and leave the
// mix under the sink's lock, so once RemoveVoice returns the sink holds no
// pointer to that voice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "SpscRing.h"

namespace ksbass {

struct Voice {
    explicit Voice(size_t frames) : pcm(frames * 2) {}
    // Producer: the stream's decoder thread; consumer: the output's mixer.
    SpscRing<float> pcm;
    // Set by the decoder thread while no audio is expected (a reconnect's gap,
    // the stream's end): its silence counts as no underrun. Read by the output.
    std::atomic<bool> idle{false};
    // The output only writes these; any thread reads them.
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> callbacks{0};

    // Frames heard so far: what the output took from the ring less what still
    // waits in the sound server's buffer.
    uint64_t Played() const;
    // The output's word on the frames taken but not yet heard: `frames` as of
    // now, played away at `rate` while `running`.
    void SetPending(uint64_t frames, bool running, int rate);

private:
    mutable std::mutex pendingMutex_;
    uint64_t pending_ = 0;
    bool running_ = false;
    int rate_ = 44100;
    std::chrono::steady_clock::time_point pendingAt_{};
};

class Sink;

class Output {
public:
    Output();
    ~Output();
    // Reaches the sound server, or opens the file (`device` < 0: the default
    // output; 1 and up are not offered). Returns an error code.
    int Open(int device, int rate);
    void Close();
    bool IsOpen() const;
    int Rate() const { return rate_; }

    // 0..100 on a cubic curve: 0 is silence, 100 unity gain.
    void SetVolume(uint32_t volume);
    float Gain() const { return gain_.load(std::memory_order_relaxed); }

    void AddVoice(Voice* voice);
    void RemoveVoice(Voice* voice);

    // For the sinks, under their lock: mixes `frames` from every voice into
    // `out` at unity gain; a voice short of audio adds silence for the rest
    // and counts an underrun unless it is idle.
    void MixRaw(float* out, size_t frames);
    // Frames every voice that plays has ready (the most of them; 0 when none).
    size_t Ready() const;
    // Whether every voice in the mix is idle (true when there is none).
    bool AllIdle() const;
    const std::vector<Voice*>& Voices() const { return voices_; }
    void ApplyGain(float* samples, size_t count) const;

private:
    // The sink, made by Open and dropped by Close. Guarded by sinkMutex_, which is
    // taken before the sink's own lock and never while a sink's thread holds that.
    mutable std::mutex sinkMutex_;
    std::unique_ptr<Sink> sink_;
    int rate_ = 44100;
    std::atomic<float> gain_{0.125f};  // volume 50 until told otherwise
    // Guarded by the sink's lock.
    std::vector<Voice*> voices_;
    std::vector<float> scratch_;
};

// What the Output needs of a sink. Each sink runs its own thread and calls the
// Output's mixer under its own lock.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // Under the lock: the mix changed (a voice joined or left).
    virtual void VoicesChanged() = 0;
    // From any thread: the gain changed.
    virtual void GainChanged() {}
};

std::unique_ptr<Sink> OpenFileSink(Output& output, int rate, const char* path, int& error);
std::unique_ptr<Sink> OpenPulseSink(Output& output, int rate, int& error);

}  // namespace ksbass
