#include "Output.h"

#include <algorithm>
#include <cstring>

#include "bass.h"

namespace ksbass {

int Output::Open(int device, int rate) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return KSBASS_ERROR_DRIVER;
    const char* name = nullptr;
    if (device >= 0) {
        if (device >= SDL_GetNumAudioDevices(0)) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return KSBASS_ERROR_DRIVER;
        }
        name = SDL_GetAudioDeviceName(device, 0);
    }
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;  // about 23 ms: small enough for a quick start, large enough not to starve
    want.callback = &Output::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    scratch_.assign(size_t{want.samples} * 2 * 4, 0.0f);
    voices_.reserve(16);
    // No changes allowed: SDL converts to whatever the device really takes.
    device_ = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
    if (device_ == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return KSBASS_ERROR_DRIVER;
    }
    rate_ = rate;
    SDL_PauseAudioDevice(device_, 0);
    return KSBASS_OK;
}

void Output::Close() {
    if (!device_) return;
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void Output::SetVolume(uint32_t volume) {
    const float v = static_cast<float>(std::min<uint32_t>(volume, 100)) / 100.0f;
    gain_.store(v * v * v, std::memory_order_relaxed);
}

void Output::AddVoice(Voice* voice) {
    SDL_LockAudioDevice(device_);
    try {
        voices_.push_back(voice);
    } catch (...) {
        SDL_UnlockAudioDevice(device_);
        throw;
    }
    SDL_UnlockAudioDevice(device_);
}

void Output::RemoveVoice(Voice* voice) {
    SDL_LockAudioDevice(device_);
    voices_.erase(std::remove(voices_.begin(), voices_.end(), voice), voices_.end());
    SDL_UnlockAudioDevice(device_);
}

void Output::Callback(void* self, Uint8* stream, int len) {
    auto* out = reinterpret_cast<float*>(stream);
    const size_t frames = static_cast<size_t>(len) / (2 * sizeof(float));
    static_cast<Output*>(self)->Mix(out, frames);
}

void Output::Mix(float* out, size_t frames) {
    std::fill(out, out + frames * 2, 0.0f);
    const float gain = gain_.load(std::memory_order_relaxed);
    const size_t chunk = scratch_.size() / 2;
    for (Voice* voice : voices_) {
        voice->callbacks.fetch_add(1, std::memory_order_relaxed);
        size_t done = 0;
        while (done < frames) {
            const size_t want = std::min(chunk, frames - done);
            const size_t got = voice->pcm.Read(scratch_.data(), want * 2) / 2;
            float* dst = out + done * 2;
            for (size_t i = 0; i < got * 2; ++i) dst[i] += scratch_[i] * gain;
            done += got;
            if (got < want) {
                if (!voice->idle.load(std::memory_order_relaxed))
                    voice->underruns.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
    }
}

}  // namespace ksbass
