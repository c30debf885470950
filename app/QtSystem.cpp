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

// Lives on the GUI thread; sends from other threads are queued to it.
QObject* Dispatcher() {
    static QPointer<QObject> dispatcher;
    if (!dispatcher) {
        dispatcher = new QObject(qApp);
        dispatcher->setObjectName(QStringLiteral("SystemDispatcher"));
    }
    return dispatcher;
}

bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Runs `f` on the GUI thread and returns when it has run. No-op without an application.
template <typename F>
void OnGui(F&& f) {
    if (OnGuiThread()) {
        f();
    } else if (qApp) {
        QMetaObject::invokeMethod(Dispatcher(), std::forward<F>(f), Qt::BlockingQueuedConnection);
    }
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
    Dispatcher();  // created here, on the GUI thread
    sys::Handlers h;
    h.messageBox = [](const sys::MessageBoxRequest& request) { OnGui([&] { ShowBox(request); }); };
    h.sendMessage = [](sys::WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam,
                       std::intptr_t lparam) -> std::intptr_t {
        std::intptr_t result = 0;
        OnGui([&] { result = Deliver(wnd, message, wparam, lparam); });
        return result;
    };
    h.openUrl = [](const std::string& url) {
        OnGui([&] { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
    };
    h.exitProcess = [](int code) {
        // Worker threads may be blocked in a send to this thread: nothing may wait for them.
        std::fflush(nullptr);
        _exit(code);
    };
    return h;
}

void InstallQtSystem() { sys::SetHandlers(QtHandlers()); }
