// A recording stand-in for the window and the system services, for the tests that
// drive the engine without the real window.
//
// Statuses the window receives go into the fake library's log (FakeBass.h) as
// "> connecting", "> buffering 75", "> station[ Jazz Radio]". Like the window, the
// recording window drops a status whose generation is not AudioEngine's current one
// (noted "# stale ..."). Message boxes are recorded, an exit throws ProcessExit.
#pragma once

#include "FakeBass.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct Box {
    sys::WindowHandle owner;
    std::string text, caption;
    sys::BoxIcon icon;
    bool operator==(const Box&) const = default;
};

// Thrown by the recording exitProcess handler.
struct ProcessExit {
    int code;
};

// Installs the recording system handlers (sys::SetHandlers) for the window, message
// boxes and exit. Reset() and ClearLog() forget what they recorded.
void InstallRecordingWindow();

// While set, a status with this code blocks its sender (after being logged) until
// ReleaseSends() or ReleaseAll(); HeldSends() counts the senders that have blocked so far.
void HoldSends(std::uintptr_t code);
void ReleaseSends();
int HeldSends();

std::vector<std::string> Statuses();    // the "> " entries of the log, without the prefix
bool Sent(const std::string& status);   // whether Statuses() holds `status`
std::vector<Box> Boxes();
std::vector<sys::WindowHandle> SendTargets();

// An engine over `bass` (the real library, for the tests against real servers)
// whose statuses go to the recording window at `wnd`, made AudioEngine: the log is
// reset and the recording window installed first. The library opens its output
// device once per process, so such a test keeps one engine for its suite. nullptr,
// with `error` saying why (the boxes' texts too), when the device cannot be opened.
TVAudio* StartRecordedEngine(BassApi bass, sys::WindowHandle wnd, std::string& error);

}  // namespace fake
