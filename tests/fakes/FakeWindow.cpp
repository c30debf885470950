#include "FakeWindow.h"

#include "FakeWorld.h"

namespace fake {
using detail::W;

namespace {

// For the four quoted codes lparam must be null or point to NUL-terminated text, which is copied
// here. A "?" marks a non-zero lparam where zero is expected.
std::string Describe(std::uintptr_t code, std::intptr_t lparam) {
    const char* text = reinterpret_cast<const char*>(lparam);
    auto quoted = [&](const char* name) { return std::string(name) + "[" + (text ? text : "(null)") + "]"; };
    switch (code) {
        case StatusConnecting: return lparam == 0 ? "connecting" : "connecting?";
        case StatusUnavailable: return lparam == 0 ? "unavailable" : "unavailable?";
        case StatusBuffering: return "buffering " + std::to_string(lparam);
        case StatusStation: return quoted("station");
        case StatusBitrate: return quoted("bitrate");
        case StatusTitle: return quoted("title");
        case StatusServer: return quoted("server");
        default: return "code " + std::to_string(code);
    }
}

std::intptr_t RecordSend(sys::WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    const std::uintptr_t code = StatusCode(wparam);
    // Like the window: a status of an older connection is dropped (noted, not a "> " entry).
    const bool stale = AudioEngine && StatusGeneration(wparam) != AudioEngine->CurrentGeneration();
    std::unique_lock l(W().m);
    if (message != StatusMessage) {
        W().Note("> message " + std::to_string(message));
        return 0;
    }
    if (stale) {
        W().Note("# stale " + Describe(code, lparam));
        return 0;
    }
    W().targets.push_back(wnd);
    W().Note("> " + Describe(code, lparam));
    if (W().holdCode && *W().holdCode == code) {
        // Counts up only; a release does not lower it.
        ++W().held;
        W().Note("# held");
        // The entry is already logged, so a test can see the status while its sender waits.
        // Setting another code does not free the sender; only clearing the hold does.
        W().changed.wait(l, [] { return !W().holdCode; });
    }
    return 0;
}

}  // namespace

void InstallRecordingWindow() {
    sys::Handlers h;
    h.sendMessage = RecordSend;
    h.messageBox = [](const sys::MessageBoxRequest& r) {
        std::lock_guard l(W().m);
        W().boxes.push_back({r.owner, r.text, r.caption, r.icon});
        W().Note("# box");
    };
    h.exitProcess = [](int code) {
        {
            std::lock_guard l(W().m);
            W().Note("# exit(" + std::to_string(code) + ")");
        }
        // Unwinds the caller, so code after the exit call does not run, yet the test goes on.
        throw ProcessExit{code};
    };
    sys::SetHandlers(std::move(h));
}

void HoldSends(std::uintptr_t code) {
    std::lock_guard l(W().m);
    W().holdCode = code;
}

void ReleaseSends() {
    std::lock_guard l(W().m);
    W().holdCode.reset();
    W().Changed();
}

int HeldSends() {
    std::lock_guard l(W().m);
    return W().held;
}

std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const std::string& e : Log())
        if (e.rfind("> ", 0) == 0) out.push_back(e.substr(2));
    return out;
}

bool Sent(const std::string& status) {
    for (const std::string& s : Statuses())
        if (s == status) return true;
    return false;
}

TVAudio* StartRecordedEngine(BassApi bass, sys::WindowHandle wnd, std::string& error) {
    Reset();
    InstallRecordingWindow();
    auto* engine = new TVAudio(std::move(bass));
    engine->Wnd = wnd;
    try {
        engine->Init();
    } catch (const ProcessExit&) {
        error = "the output device could not be opened";
        for (const Box& b : Boxes()) error += ": " + b.text;
        delete engine;
        return nullptr;
    }
    AudioEngine = engine;
    return engine;
}

std::vector<Box> Boxes() {
    std::lock_guard l(W().m);
    return W().boxes;
}

std::vector<sys::WindowHandle> SendTargets() {
    std::lock_guard l(W().m);
    return W().targets;
}

}  // namespace fake
