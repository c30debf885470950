// Sound out: one SDL audio device, float stereo, mixing every playing voice.
//
// The device callback runs on SDL's audio thread. It only copies from each
// voice's lock-free PCM ring, applies the player's gain and never blocks: a
// voice with too little audio is played as silence for the rest (an underrun,
// unless the voice is idle).
// Voices join and leave the mix under SDL's device lock, so once RemoveVoice
// returns the callback holds no pointer to that voice.
#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "SpscRing.h"

namespace ksbass {

struct Voice {
    explicit Voice(size_t frames) : pcm(frames * 2) {}
    // Producer: the stream's decoder thread; consumer: the device callback.
    SpscRing<float> pcm;
    // Set by the decoder thread while no audio is expected (a reconnect's gap,
    // the stream's end): the callback then plays silence without counting an
    // underrun. Read by the device callback.
    std::atomic<bool> idle{false};
    // Device callback only writes these; any thread reads them.
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> callbacks{0};
};

class Output {
public:
    // Opens the device (`device` < 0: the default one). Returns an error code.
    int Open(int device, int rate);
    void Close();
    bool IsOpen() const { return device_ != 0; }
    int Rate() const { return rate_; }

    // 0..100 on a cubic curve: 0 is silence, 100 unity gain.
    void SetVolume(uint32_t volume);

    void AddVoice(Voice* voice);
    void RemoveVoice(Voice* voice);

private:
    static void Callback(void* self, Uint8* stream, int len);
    void Mix(float* out, size_t frames);

    SDL_AudioDeviceID device_ = 0;
    int rate_ = 44100;
    std::atomic<float> gain_{0.125f};  // volume 50 until told otherwise
    // Guarded by SDL's device lock (the callback runs under it).
    std::vector<Voice*> voices_;
    std::vector<float> scratch_;
};

}  // namespace ksbass
