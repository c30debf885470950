// The system layer: the few operating-system services the lower layers need
// (message boxes, synchronous window messages, opening a URL, ending the process).
// core/, net/ and audio/ call only these functions and never include Qt. The
// window installs Qt implementations at start; until then (and in tests that
// install their own) the defaults below apply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sys {

// An opaque window handle. 0 is "no window".
using WindowHandle = std::uintptr_t;

enum class BoxIcon { None, Error };

struct MessageBoxRequest {
    WindowHandle owner = 0;   // 0: no owner window
    std::string text;         // 8-bit text as the caller has it
    std::string caption;      // empty: the system's default title
    BoxIcon icon = BoxIcon::None;
};

struct Handlers {
    // Shows a modal box with one OK button and returns when it is closed.
    // Default: writes the caption and text to standard error.
    std::function<void(const MessageBoxRequest&)> messageBox;

    // Delivers `message` to the window `wnd` and returns only once the window has
    // handled it (a direct call on the window's thread, a blocking queued call from
    // any other thread). `lparam` may point at text that is valid only during the call.
    // Default: does nothing.
    std::function<std::intptr_t(WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam,
                                std::intptr_t lparam)> sendMessage;

    // Opens the address with the desktop's default handler; failures are ignored.
    // Default: does nothing.
    std::function<void(const std::string& url)> openUrl;

    // Ends the process normally with `code`. Must not return. Default: std::exit.
    // Tests install one that throws, to observe the exit.
    std::function<void(int code)> exitProcess;
};

// Replaces the handlers; an empty member keeps the default for that service.
// Call from the window thread before any other thread of the program runs.
void SetHandlers(Handlers handlers);

// The application title: the caption of the plain message boxes and error reports.
inline constexpr const char* AppTitle = "Kestrune";

void MessageBox(const MessageBoxRequest& request);
// Plain dialog: caption "Kestrune", OK, no icon.
void ShowMessage(const std::string& text);
std::intptr_t SendMessage(WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
void OpenUrl(const std::string& url);
[[noreturn]] void ExitProcess(int code);

}  // namespace sys
