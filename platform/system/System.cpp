/*
 * Keeps one process-wide set of handlers and passes each service call to the matching member, or
 * to the built-in default when that member is empty.
 */
#include "System.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sys {
namespace {

Handlers& Current() {
    static Handlers handlers;
    return handlers;
}

}  // namespace

void SetHandlers(Handlers handlers) { Current() = std::move(handlers); }

void MessageBox(const MessageBoxRequest& request) {
    if (Current().messageBox) {
        Current().messageBox(request);
        return;
    }
    std::fprintf(stderr, "[%s] %s\n", request.caption.empty() ? "Error" : request.caption.c_str(),
                 request.text.c_str());
}

void ShowMessage(const std::string& text) {
    MessageBox({0, text, AppTitle, BoxIcon::None});
}

std::intptr_t SendMessage(WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (Current().sendMessage) return Current().sendMessage(wnd, message, wparam, lparam);
    return 0;
}

void OpenUrl(const std::string& url) {
    if (Current().openUrl) Current().openUrl(url);
}

void ExitProcess(int code) {
    // A handler that throws leaves here; if one returned instead, std::exit below would still keep
    // the promise of [[noreturn]].
    if (Current().exitProcess) Current().exitProcess(code);
    std::exit(code);
}

}  // namespace sys
