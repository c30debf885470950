// Program entry: configuration, the application object, the main window, the loop.
#include "QtSystem.h"
#include "TVMprisUnit.h"
#include "Unit1.h"

#include <initUnit.h>

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <stop_token>
#include <thread>

namespace {

// Ending on request: kill (SIGTERM), Ctrl+C in a terminal (SIGINT) and the end of the
// session (SIGHUP) end the player with exit code 0, the way closing its window does.
// The handler only writes a byte into a pipe; the window thread reads it in its event
// loop, a message box's own loop included.
int terminationPipe[2] = {-1, -1};
// The same requests for the backstop below.
int backstopPipe[2] = {-1, -1};
// How long the window thread has to act on a request before the backstop ends the
// process: its own road takes milliseconds.
constexpr int BackstopGraceMs = 1000;

// The window once closing it ends the process; before that (a box of the start-up
// check-in is open over a window still being built) a request ends the process itself.
TForm1* closingEnds = nullptr;

extern "C" void OnTerminationSignal(int) {
    const int saved = errno;
    const char request = 1;
    // A full pipe already holds a request: a lost byte changes nothing.
    [[maybe_unused]] ssize_t written = write(terminationPipe[1], &request, 1);
    if (backstopPipe[1] >= 0) written = write(backstopPipe[1], &request, 1);
    errno = saved;
}

// The window thread can be held where it reads no events: the start-up check-in's
// request runs on it until its reply or its time-out. Once a request has waited
// BackstopGraceMs, this thread ends the process with exit code 0 itself, as the
// window's road would (without flushing: nothing may make it wait), and notes that in
// the log when standard error is a file. main owns it; when main returns, a 0 byte in
// the pipe (a request is 1) ends it before it is joined.
std::jthread StartBackstop() {
    if (pipe2(backstopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    return std::jthread([](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "ks-backstop");
        std::stop_callback wake(stop, [] {
            const char done = 0;
            [[maybe_unused]] const ssize_t written = write(backstopPipe[1], &done, 1);
        });
        char byte = 0;
        for (;;) {
            pollfd request{backstopPipe[0], POLLIN, 0};
            if (poll(&request, 1, -1) < 0 && errno == EINTR) continue;
            if (read(backstopPipe[0], &byte, 1) == 1) break;
        }
        if (byte == 0) return;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BackstopGraceMs);;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            poll(nullptr, 0, static_cast<int>(left.count()));
        }
        // Said only where saying it cannot block: into a log file.
        struct stat err {};
        if (fstat(STDERR_FILENO, &err) == 0 && S_ISREG(err.st_mode)) {
            static constexpr char note[] = "kestrune: ended on request while the window was busy\n";
            [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, note, sizeof note - 1);
        }
        _exit(0);
    });
}

// First thing in main, while this is the only thread: the signals are unblocked here
// whatever mask the process was started with, every thread started later inherits
// that, and a request that arrives before the event loop runs waits in the pipe.
std::jthread CatchTerminationSignals() {
    if (pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("kestrune: termination pipe");
        return {};
    }
    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t ours;
    sigemptyset(&ours);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &action, nullptr);
        sigaddset(&ours, sig);
    }
    sigprocmask(SIG_UNBLOCK, &ours, nullptr);
    return StartBackstop();
}

// Window thread, after the application object exists.
void EndOnTerminationRequests(QApplication& app) {
    if (terminationPipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char drained[64];
        while (read(terminationPipe[0], drained, sizeof drained) > 0) {
        }
        if (closingEnds) closingEnds->close();  // ends the process (EndProcessWhenClosed)
        sys::ExitProcess(0);
    });
}

// How the sound server lists the player's stream: named "Kestrune", with the menu
// entry's icon. The audio library takes these from the environment when it opens the
// output device (in FormCreate), so they are set first, while this is the only thread.
void NameTheSoundStream() {
    const std::string icon = AppId;
    setenv("PULSE_PROP_application.name", "Kestrune", 1);
    setenv("PULSE_PROP_application.icon_name", icon.c_str(), 1);
    setenv("PULSE_PROP_application.id", icon.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::jthread backstop = CatchTerminationSignals();
    NameTheSoundStream();
    InitConfig();
    // The player takes no arguments: Qt sees only the program's name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kestrune"));
    QGuiApplication::setDesktopFileName(QLatin1String(AppId));
    QApplication::setWindowIcon(ApplicationIcon());
    // Hiding into the tray is not closing; closing the window ends the process itself.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallQtSystem();
    EndOnTerminationRequests(app);

    TForm1 form;
    EndProcessWhenClosed(form);
    closingEnds = &form;
    // After start-up: media keys reach a player whose list and engine exist.
    StartMpris(form);
    form.show();
    app.exec();
    sys::ExitProcess(0);
}
