// The system layer's services done with Qt: message boxes, synchronous window
// messages, opening a URL and ending the process.
#pragma once

#include <System.h>

#include <cstdint>
#include <functional>

class QWidget;

// What a window does with a message sent to it. Runs on the window (GUI) thread;
// must not throw. The text behind lparam is valid only during the call.
using WindowProc = std::function<std::intptr_t(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)>;

// GUI thread only. A message to a handle that is not (or no longer) registered is
// dropped and its send returns 0.
void RegisterWindow(sys::WindowHandle handle, QWidget* window, WindowProc proc);
void UnregisterWindow(sys::WindowHandle handle);

// The Qt implementations of every service. Call on the GUI thread, after the
// application object exists; it must outlive every call. Tests take these and
// replace what they observe.
sys::Handlers QtHandlers();
// sys::SetHandlers(QtHandlers()).
void InstallQtSystem();
