// The sound server's sink: one playback stream through libpulse's threaded
// main loop (PulseAudio, or PipeWire's pulse server).
//
// - The context is connected at Open, so that a missing server fails
//   BASS_Init; it then stays connected and costs nothing while idle (no
//   subscriptions, no timers: the loop's thread sleeps in poll).
// - The stream exists only while a voice is in the mix. It asks the server to
//   hold kTargetMs of sound and to ask for more in kRequestMs steps: a few
//   wake-ups a second, and hundreds of milliseconds in hand. The first write is
//   played at once (pa_stream_trigger); after an underrun the server waits for
//   kCushionMs in hand before it plays again.
// - Closing the stream (the last voice left) drops what the server held.
// - A new gain rewrites what the server holds beyond kRewriteMarginMs, so the
//   volume acts at once although half a second is buffered.
// - No device is named: the server plays on the default output and moves the
//   stream when the default changes. A server that goes away is looked for
//   again every kReconnectMs while a voice plays.
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Guard.h"
#include "Output.h"
#include "bass.h"

namespace ksbass {
namespace {

constexpr uint32_t kTargetMs = 500;
constexpr uint32_t kRequestMs = 100;
constexpr uint32_t kCushionMs = 200;
constexpr uint32_t kRewriteMarginMs = 40;
constexpr uint32_t kShortRetryMs = 10;   // a voice has more to come soon
constexpr uint32_t kIdleRetryMs = 100;   // every voice is in a gap
constexpr uint32_t kReconnectMs = 250;
constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr size_t kFrameBytes = 2 * sizeof(float);

class PulseSink final : public Sink {
public:
    PulseSink(Output& output, int rate) : output_(output), rate_(rate) {
        history_.assign(Frames(kTargetMs + 500) * 2, 0.0f);
    }

    ~PulseSink() override {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        DropStream();
        CancelTimer();
        DropContext();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    int Start() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return KSBASS_ERROR_MEM;
        pa_threaded_mainloop_set_name(loop_, "ks-output");
        // The loop's thread takes no signal of the process: it is born with
        // all of them blocked.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        const int started = pa_threaded_mainloop_start(loop_);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (started < 0) return KSBASS_ERROR_DRIVER;

        pa_threaded_mainloop_lock(loop_);
        waitingForServer_ = true;
        bool ok = Connect();
        if (ok) {
            pa_time_event* deadline = NewDeadline(kConnectTimeoutMs);
            while (!connectTimedOut_) {
                const pa_context_state_t st = pa_context_get_state(context_);
                if (st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st)) break;
                pa_threaded_mainloop_wait(loop_);
            }
            Api()->time_free(deadline);
            ok = !connectTimedOut_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
        }
        waitingForServer_ = false;
        if (!ok) DropContext();
        pa_threaded_mainloop_unlock(loop_);
        return ok ? KSBASS_OK : KSBASS_ERROR_DRIVER;
    }

    void Lock() override { pa_threaded_mainloop_lock(loop_); }
    void Unlock() override { pa_threaded_mainloop_unlock(loop_); }

    void VoicesChanged() override {
        if (output_.Voices().empty()) {
            DropStream();
            CancelTimer();
            return;
        }
        if (!context_) {
            if (!timer_) Reconnect();
            return;
        }
        if (!stream_) {
            if (pa_context_get_state(context_) == PA_CONTEXT_READY) OpenStream();
            return;
        }
        // The caller's thread (a stream's Play or free) holds the lock, but only
        // the loop's thread reads the voices' rings: the fill that the new mix
        // wants is made there, as soon as the caller lets go of the lock.
        if (!fillScheduled_) {
            fillScheduled_ = true;
            pa_mainloop_api_once(
                Api(),
                [](pa_mainloop_api*, void* self) {
                    auto* s = static_cast<PulseSink*>(self);
                    s->fillScheduled_ = false;
                    Call(self, &PulseSink::Fill);
                },
                this);
        }
    }

    void GainChanged() override {
        pa_threaded_mainloop_lock(loop_);
        Rewrite();
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    using TimerFn = void (*)(PulseSink*);

    size_t Frames(uint32_t ms) const { return static_cast<size_t>(rate_) * ms / 1000; }
    uint32_t Bytes(uint32_t ms) const { return static_cast<uint32_t>(Frames(ms) * kFrameBytes); }
    pa_mainloop_api* Api() { return pa_threaded_mainloop_get_api(loop_); }

    // Every callback libpulse calls runs through the guard: nothing escapes into C.
    static void Call(void* self, void (PulseSink::*method)()) noexcept {
        Guarded(0, [&] { return (static_cast<PulseSink*>(self)->*method)(), 0; });
    }

    pa_time_event* NewDeadline(uint32_t ms) {
        timeval tv{};
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t{ms} * 1000);
        return Api()->time_new(
            Api(), &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
                auto* s = static_cast<PulseSink*>(self);
                s->connectTimedOut_ = true;
                pa_threaded_mainloop_signal(s->loop_, 0);  // neither can throw
            },
            this);
    }

    // The one timer of the sink: a retry of Fill, or of the connection.
    void ArmTimer(uint32_t ms, TimerFn fn) {
        CancelTimer();
        timerFn_ = fn;
        timeval tv{};
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t{ms} * 1000);
        timer_ = Api()->time_new(
            Api(), &tv,
            [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
                auto* s = static_cast<PulseSink*>(self);
                api->time_free(e);
                s->timer_ = nullptr;
                Guarded(0, [&] { return s->timerFn_(s), 0; });
            },
            this);
    }

    void CancelTimer() {
        if (!timer_) return;
        Api()->time_free(timer_);
        timer_ = nullptr;
    }

    bool Connect() {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        // The name the application gave through the environment, as libpulse
        // would take it if we gave none; else the program's.
        const char* name = std::getenv("PULSE_PROP_application.name");
        context_ = pa_context_new_with_proplist(Api(), name && *name ? name : program_invocation_short_name, props);
        pa_proplist_free(props);
        if (!context_) return false;
        pa_context_set_state_callback(
            context_, [](pa_context*, void* self) { Call(self, &PulseSink::ContextState); }, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            DropContext();
            return false;
        }
        return true;
    }

    void DropContext() {
        if (!context_) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    void Reconnect() {
        DropStream();
        DropContext();
        if (output_.Voices().empty()) return;
        if (!Connect()) ArmTimer(kReconnectMs, [](PulseSink* s) { s->Reconnect(); });
    }

    void ContextState() {
        const pa_context_state_t st = pa_context_get_state(context_);
        if (waitingForServer_) {
            pa_threaded_mainloop_signal(loop_, 0);
            return;
        }
        if (st == PA_CONTEXT_READY) {
            if (!output_.Voices().empty() && !stream_) OpenStream();
        } else if (!PA_CONTEXT_IS_GOOD(st)) {
            // The server went away (or never came): look again while a voice plays.
            DropStream();
            DropContext();
            if (!output_.Voices().empty()) ArmTimer(kReconnectMs, [](PulseSink* s) { s->Reconnect(); });
        }
    }

    void OpenStream() {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate_), 2};
        stream_ = pa_stream_new(context_, "Playback", &format, nullptr);
        if (!stream_) return;
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* self) { Call(self, &PulseSink::StreamState); }, this);
        pa_stream_set_write_callback(
            stream_, [](pa_stream*, size_t, void* self) { Call(self, &PulseSink::Fill); }, this);
        pa_stream_set_underflow_callback(
            stream_, [](pa_stream*, void* self) { Call(self, &PulseSink::Underflow); }, this);
        pa_stream_set_started_callback(
            stream_, [](pa_stream*, void* self) { Call(self, &PulseSink::Started); }, this);
        pa_stream_set_latency_update_callback(
            stream_, [](pa_stream*, void* self) { Call(self, &PulseSink::UpdatePending); }, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = Bytes(kTargetMs);
        attr.prebuf = Bytes(kCushionMs);
        attr.minreq = Bytes(kRequestMs);
        attr.fragsize = static_cast<uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
        written_ = 0;
        historyEnd_ = 0;
        triggered_ = false;
        underflow_ = false;
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) DropStream();
    }

    void DropStream() {
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_started_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        for (Voice* v : output_.Voices()) v->SetPending(0, false, rate_);
    }

    void StreamState() {
        const pa_stream_state_t st = pa_stream_get_state(stream_);
        if (st == PA_STREAM_READY) {
            target_ = pa_stream_get_buffer_attr(stream_)->tlength / kFrameBytes;
            Fill();
        } else if (!PA_STREAM_IS_GOOD(st)) {
            // Killed by the server (its device went away and nothing took the
            // stream over): a new one while the context lives.
            DropStream();
            if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY && !output_.Voices().empty())
                ArmTimer(kReconnectMs, [](PulseSink* s) {
                    if (s->context_ && !s->stream_ && !s->output_.Voices().empty()) s->OpenStream();
                });
        }
    }

    void Fill() {
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        const size_t writable = pa_stream_writable_size(stream_) / kFrameBytes;
        const size_t want = std::min(writable, output_.Ready());
        size_t n = 0;
        while (n < want) {
            // The server hands out buffers of at most one memory tile.
            void* data = nullptr;
            size_t bytes = (want - n) * kFrameBytes;
            if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data) break;
            const size_t frames = std::min(want - n, bytes / kFrameBytes);
            auto* out = static_cast<float*>(data);
            output_.MixRaw(out, frames);
            Remember(out, frames);
            output_.ApplyGain(out, frames * 2);
            pa_stream_write(stream_, data, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
            written_ += frames;
            n += frames;
        }
        if (n > 0 && !triggered_) {
            // The first sound goes out at once; only an underrun waits for a cushion.
            triggered_ = true;
            pa_operation* op = pa_stream_trigger(stream_, nullptr, nullptr);
            if (op) pa_operation_unref(op);
        }
        UpdatePending();
        // Short of what the server asked for: while it holds little, look again
        // soon (the decoder is filling the ring); with a cushion in the server
        // its next request comes in time.
        const size_t held = target_ > writable - n ? target_ - (writable - n) : 0;
        if (n < writable && held < Frames(kCushionMs + kRequestMs))
            ArmTimer(output_.AllIdle() ? kIdleRetryMs : kShortRetryMs, [](PulseSink* s) { s->Fill(); });
        else
            CancelTimer();
    }

    // The mix before the gain, kept for Rewrite.
    void Remember(const float* mix, size_t frames) {
        const size_t cap = history_.size() / 2;
        for (size_t i = 0; i < frames; ++i) {
            const size_t at = (historyEnd_ + i) % cap;
            history_[at * 2] = mix[i * 2];
            history_[at * 2 + 1] = mix[i * 2 + 1];
        }
        historyEnd_ += frames;
    }

    uint64_t QueuedFrames() {
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) != 0) return written_;
        if (negative) return 0;
        return std::min<uint64_t>(latency * static_cast<uint64_t>(rate_) / 1000000, written_);
    }

    void UpdatePending() {
        if (!stream_) return;
        const uint64_t queued = QueuedFrames();
        const bool running = triggered_ && !underflow_;
        for (Voice* v : output_.Voices()) v->SetPending(queued, running, rate_);
    }

    void Rewrite() {
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY || !triggered_) return;
        const uint64_t queued = QueuedFrames();
        const uint64_t margin = Frames(kRewriteMarginMs);
        if (queued <= margin) return;
        const size_t cap = history_.size() / 2;
        const size_t n = static_cast<size_t>(std::min<uint64_t>({queued - margin, historyEnd_, cap}));
        if (n == 0) return;
        rewrite_.resize(n * 2);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = (historyEnd_ - n + i) % cap;
            rewrite_[i * 2] = history_[at * 2];
            rewrite_[i * 2 + 1] = history_[at * 2 + 1];
        }
        output_.ApplyGain(rewrite_.data(), rewrite_.size());
        const auto bytes = static_cast<int64_t>(n * kFrameBytes);
        pa_stream_write(stream_, rewrite_.data(), n * kFrameBytes, nullptr, -bytes, PA_SEEK_RELATIVE);
    }

    void Underflow() {
        underflow_ = true;
        for (Voice* v : output_.Voices())
            if (!v->idle.load(std::memory_order_relaxed)) v->underruns.fetch_add(1, std::memory_order_relaxed);
        UpdatePending();
    }

    void Started() {
        underflow_ = false;
        UpdatePending();
    }

    Output& output_;
    const int rate_;
    pa_threaded_mainloop* loop_ = nullptr;
    // The rest is the loop thread's, or guarded by the loop's lock.
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;
    TimerFn timerFn_ = nullptr;
    bool waitingForServer_ = false;
    bool fillScheduled_ = false;  // a Fill waits to run on the loop's thread
    bool connectTimedOut_ = false;
    bool triggered_ = false;
    bool underflow_ = false;
    uint64_t written_ = 0;
    size_t target_ = 0;  // frames the server holds when it has all it asked for
    std::vector<float> history_;
    uint64_t historyEnd_ = 0;
    std::vector<float> rewrite_;
};

}  // namespace

std::unique_ptr<Sink> OpenPulseSink(Output& output, int rate, int& error) {
    auto sink = std::make_unique<PulseSink>(output, rate);
    error = sink->Start();
    if (error != KSBASS_OK) return nullptr;
    return sink;
}

}  // namespace ksbass
