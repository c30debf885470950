/*
 * Mixes the playing voices into one float stereo stream and hands it to a sink. Open picks the
 * sink from the environment and creates it; from then on the sink's own thread pulls sound through
 * MixRaw and ApplyGain under the sink's lock, then reports through SetPending what each voice
 * still has queued, which Played subtracts. AddVoice and RemoveVoice edit the shared voice list
 * under that same lock, taken after sinkMutex_; a sink thread that took sinkMutex_ could deadlock
 * with them or with Close.
 */
#include "Output.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Guard.h"
#include "bass.h"

namespace ksbass {

// With 48000 frames taken, 22050 pending at 44100 Hz and 0.1 s gone by, 4410 have played since,
// 17640 still wait, and the result is 30360.
uint64_t Voice::Played() const {
    const uint64_t taken = pcm.TotalRead() / 2;
    std::lock_guard lock(pendingMutex_);
    uint64_t pending = pending_;
    if (running_ && pending > 0) {
        const auto elapsed = std::chrono::steady_clock::now() - pendingAt_;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        // Multiplying before dividing keeps the fraction of a second: 100000 us * 44100 / 1000000
        // = 4410.
        const uint64_t gone = static_cast<uint64_t>(std::max<int64_t>(us, 0)) * static_cast<uint64_t>(rate_) / 1000000;
        pending = gone >= pending ? 0 : pending - gone;
    }
    // The ring was read before the lock, so a newer pending count can exceed `taken`; the test
    // keeps the unsigned difference from wrapping.
    return taken > pending ? taken - pending : 0;
}

// Count, rate and timestamp change under one lock, so Played never ages a new count from an old
// time.
void Voice::SetPending(uint64_t frames, bool running, int rate) {
    std::lock_guard lock(pendingMutex_);
    pending_ = frames;
    running_ = running;
    rate_ = rate;
    pendingAt_ = std::chrono::steady_clock::now();
}

namespace {

// Where the sound goes: KESTRUNE_BASS_OUTPUT=file:<path> or none; else the
// sound server. The harnesses that drove the earlier output still say
// SDL_AUDIODRIVER=disk (with SDL_DISKAUDIOFILE) or dummy, which mean the same.
struct Target {
    enum Kind { Server, File, None } kind = Server;
    std::string path;
};

// A non-empty KESTRUNE_BASS_OUTPUT decides alone: a value that is neither file: nor none selects
// the server, whatever SDL_AUDIODRIVER says.
Target ChooseTarget() {
    Target t;
    if (const char* out = std::getenv("KESTRUNE_BASS_OUTPUT"); out && *out) {
        const std::string v = out;
        if (v.rfind("file:", 0) == 0) t = {Target::File, v.substr(5)};
        else if (v == "none") t.kind = Target::None;
        return t;
    }
    if (const char* sdl = std::getenv("SDL_AUDIODRIVER")) {
        if (std::strcmp(sdl, "disk") == 0) {
            const char* file = std::getenv("SDL_DISKAUDIOFILE");
            t = {Target::File, file && *file ? file : "sdlaudio.raw"};
        } else if (std::strcmp(sdl, "dummy") == 0) {
            t.kind = Target::None;
        }
    }
    return t;
}

// Writes the mix in real time, period by period, from Open on: silence while
// no voice plays, as a sound card would.
class FileSink final : public Sink {
public:
    // In frames: 1024 stereo frames are 2048 floats, about 23 ms at 44100 Hz.
    static constexpr size_t kPeriod = 1024;

    // Takes over `fd`; -1 means mix but write nothing. The thread starts last, once the buffer it
    // fills has its size.
    FileSink(Output& output, int rate, int fd) : output_(output), rate_(rate), fd_(fd) {
        buffer_.assign(kPeriod * 2, 0.0f);
        thread_ = std::thread([this] { Run(); });
    }
    // The join comes before the close, so the thread never writes to a closed descriptor.
    ~FileSink() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }
    // Nothing to do: each period reads the voice list and the gain afresh.
    void VoicesChanged() override {}

private:
    void Run() {
        pthread_setname_np(pthread_self(), "ks-filesink");
        // Nothing escapes the thread: a period that fails inside is skipped.
        while (!Guarded(false, [&] { return Periods(); })) {
        }
    }

    // Writes periods until the sink is stopped (true).
    bool Periods() {
        const auto period = std::chrono::nanoseconds(int64_t{1000000000} * kPeriod / rate_);
        // Deadlines add up from this start, so time spent writing causes no drift; a late period
        // is followed at once by the next.
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stop_) {
            output_.MixRaw(buffer_.data(), kPeriod);
            output_.ApplyGain(buffer_.data(), buffer_.size());
            // Nothing queues behind a file, so a frame counts as heard once taken.
            for (Voice* v : output_.Voices()) v->SetPending(0, false, rate_);
            // The write runs unlocked, so a slow file or pipe does not hold up voices joining or
            // leaving; only this thread touches buffer_.
            lock.unlock();
            if (fd_ >= 0) {
                const char* p = reinterpret_cast<const char*>(buffer_.data());
                size_t left = buffer_.size() * sizeof(float);
                while (left > 0) {
                    const ssize_t n = ::write(fd_, p, left);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;  // a reader that went away: play on into nothing
                    p += n;
                    left -= static_cast<size_t>(n);
                }
            }
            next += period;
            lock.lock();
            cv_.wait_until(lock, next, [&] { return stop_; });
        }
        return true;
    }

    Output& output_;
    const int rate_;
    const int fd_;
    std::vector<float> buffer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

// An existing file is emptied. A null `path` opens nothing and still yields a sink that keeps
// time.
std::unique_ptr<Sink> OpenFileSink(Output& output, int rate, const char* path, int& error) {
    int fd = -1;
    if (path) {
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = KSBASS_ERROR_DRIVER;
            return nullptr;
        }
    }
    error = KSBASS_OK;
    return std::make_unique<FileSink>(output, rate, fd);
}

Output::Output() = default;
Output::~Output() { Close(); }

int Output::Open(int device, int rate) {
    // One Open at a time (BASS_Init's lock); the sink is made outside sinkMutex_,
    // so that a SetVolume meanwhile does not wait for the sound server.
    if (IsOpen()) return KSBASS_ERROR_ALREADY;
    if (device > 0) return KSBASS_ERROR_DRIVER;
    rate_ = rate;
    // Sized before the sink exists, because its thread may mix at once and MixRaw advances in
    // chunks of this buffer: with a chunk of 0 its loop would not end.
    scratch_.assign(4096 * 2, 0.0f);
    voices_.reserve(16);
    const Target target = ChooseTarget();
    int error = KSBASS_ERROR_DRIVER;
    std::unique_ptr<Sink> sink;
    switch (target.kind) {
    case Target::File: sink = OpenFileSink(*this, rate, target.path.c_str(), error); break;
    case Target::None: sink = OpenFileSink(*this, rate, nullptr, error); break;
    case Target::Server: sink = OpenPulseSink(*this, rate, error); break;
    }
    // A missing sink is never reported as success, even if the opener left `error` at KSBASS_OK.
    if (!sink) return error == KSBASS_OK ? KSBASS_ERROR_DRIVER : error;
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
    return KSBASS_OK;
}

// Destroying the sink ends its thread while sinkMutex_ is held, so other calls that need the sink
// wait until it is gone.
void Output::Close() {
    std::lock_guard lock(sinkMutex_);
    sink_.reset();
}

bool Output::IsOpen() const {
    std::lock_guard lock(sinkMutex_);
    return sink_ != nullptr;
}

void Output::SetVolume(uint32_t volume) {
    const float v = static_cast<float>(std::min<uint32_t>(volume, 100)) / 100.0f;
    // Volume 50 gives 0.5 cubed, 0.125. Stored before GainChanged, so that a sink reacting there
    // reads the new gain.
    gain_.store(v * v * v, std::memory_order_relaxed);
    std::lock_guard lock(sinkMutex_);
    if (sink_) sink_->GainChanged();
}

// Without an open sink the voice is not added.
void Output::AddVoice(Voice* voice) {
    std::lock_guard lock(sinkMutex_);
    if (!sink_) return;
    sink_->Lock();
    try {
        voices_.push_back(voice);
    } catch (...) {
        sink_->Unlock();
        throw;
    }
    sink_->VoicesChanged();
    sink_->Unlock();
}

void Output::RemoveVoice(Voice* voice) {
    std::lock_guard lock(sinkMutex_);
    if (!sink_) return;
    sink_->Lock();
    voices_.erase(std::remove(voices_.begin(), voices_.end(), voice), voices_.end());
    sink_->VoicesChanged();
    sink_->Unlock();
}

// Takes the fullest ring, not the emptiest, so one starved voice cannot hold back the rest: with
// 3000 and 500 frames ready it returns 3000, and MixRaw leaves the shorter voice silent for the
// remainder.
size_t Output::Ready() const {
    size_t most = 0;
    for (const Voice* v : voices_) most = std::max(most, v->pcm.Size() / 2);
    return most;
}

bool Output::AllIdle() const {
    for (const Voice* v : voices_)
        if (!v->idle.load(std::memory_order_relaxed)) return false;
    return true;
}

// `count` is in samples, twice the number of frames.
void Output::ApplyGain(float* samples, size_t count) const {
    const float gain = gain_.load(std::memory_order_relaxed);
    if (gain == 1.0f) return;
    for (size_t i = 0; i < count; ++i) samples[i] *= gain;
}

// Voices are summed without clipping, so the result can pass 1.0. For 10000 frames and a
// 4096-frame scratch buffer, a full voice is read as 4096, 4096 and 1808. The callback count rises
// once per call, whatever the ring holds.
void Output::MixRaw(float* out, size_t frames) {
    std::fill(out, out + frames * 2, 0.0f);
    const size_t chunk = scratch_.size() / 2;
    for (Voice* voice : voices_) {
        voice->callbacks.fetch_add(1, std::memory_order_relaxed);
        size_t done = 0;
        while (done < frames) {
            const size_t want = std::min(chunk, frames - done);
            const size_t got = voice->pcm.Read(scratch_.data(), want * 2) / 2;
            float* dst = out + done * 2;
            for (size_t i = 0; i < got * 2; ++i) dst[i] += scratch_[i];
            done += got;
            // A short read ends this voice's turn, so a call adds at most one underrun per voice;
            // the rest of `out` keeps what the other voices put there.
            if (got < want) {
                if (!voice->idle.load(std::memory_order_relaxed))
                    voice->underruns.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
    }
}

}  // namespace ksbass
