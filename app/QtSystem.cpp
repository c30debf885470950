#include "QtSystem.h"

#include "TVTextUnit.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <unordered_map>
#include <unistd.h>

namespace {

struct Registered {
    QPointer<QWidget> Window;
    WindowProc Proc;
};

// GUI thread only: every lookup happens there, also for sends from other threads,
// so a window cannot go away between its lookup and its call.
std::unordered_map<sys::WindowHandle, Registered>& Windows() {
    static auto* windows = new std::unordered_map<sys::WindowHandle, Registered>;
    return *windows;
}

// Lives on the GUI thread as long as the application; calls from other threads are
// queued to it. Made on the GUI thread, before any other thread can ask for it.
QObject* Dispatcher() {
    static QObject* dispatcher = nullptr;
    if (!dispatcher) {
        dispatcher = new QObject(qApp);
        dispatcher->setObjectName(QStringLiteral("SystemDispatcher"));
    }
    return dispatcher;
}

// Runs `f` on the dispatcher's (GUI) thread and returns when it has run.
template <typename F>
void OnGui(QObject* dispatcher, F&& f) {
    if (QThread::currentThread() == dispatcher->thread())
        f();
    else
        QMetaObject::invokeMethod(dispatcher, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

std::intptr_t Deliver(sys::WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    auto it = Windows().find(wnd);
    if (it == Windows().end() || !it->second.Window) return 0;
    try {
        return it->second.Proc(message, wparam, lparam);
    } catch (...) {
        return 0;  // a window procedure reports its own errors; nothing crosses back to the sender
    }
}

void ShowBox(const sys::MessageBoxRequest& request) {
    QWidget* owner = nullptr;
    auto it = Windows().find(request.owner);
    if (it != Windows().end() && it->second.Window && it->second.Window->isVisible()) owner = it->second.Window;
    QMessageBox box(request.icon == sys::BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    request.caption.empty() ? QStringLiteral("Error") : FromAnsi(request.caption),
                    FromAnsi(request.text), QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

void RegisterWindow(sys::WindowHandle handle, QWidget* window, WindowProc proc) {
    Windows()[handle] = Registered{window, std::move(proc)};
}

void UnregisterWindow(sys::WindowHandle handle) { Windows().erase(handle); }

sys::Handlers QtHandlers() {
    QObject* gui = Dispatcher();
    sys::Handlers h;
    h.messageBox = [gui](const sys::MessageBoxRequest& request) { OnGui(gui, [&] { ShowBox(request); }); };
    h.sendMessage = [gui](sys::WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam,
                          std::intptr_t lparam) -> std::intptr_t {
        std::intptr_t result = 0;
        OnGui(gui, [&] { result = Deliver(wnd, message, wparam, lparam); });
        return result;
    };
    h.openUrl = [gui](const std::string& url) {
        OnGui(gui, [&] { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
    };
    h.exitProcess = [](int code) {
        // Worker threads may be blocked in a send to this thread: nothing may wait for them.
        std::fflush(nullptr);
        _exit(code);
    };
    return h;
}

void InstallQtSystem() { sys::SetHandlers(QtHandlers()); }
