/*
 * Builds one real TForm1 per process and lets tests drive it by clicks and selections and read its
 * labels back. Build puts the recording system handlers, the audio library and the check-in step
 * in place, makes the form, then hooks its messages so that later statuses and clicks are noted.
 * Waiting is done by running the Qt event loop in short slices (WaitUntil over Pump), so the
 * window goes on handling its timers and messages while a test waits on the same thread.
 * GapMonitor measures how long that loop was held up, and PrivateBus uses the same waiting to
 * start a session bus.
 */
#include "WindowSupport.h"

#include <QEventLoop>
#include <QTest>
#include <QTreeWidgetItemIterator>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <sys/prctl.h>

namespace reliability {

namespace {

// Where the masks of the two buttons are, in the client area.
const QPoint PlayDisc(301, 327);
const QPoint StopDisc(334, 327);

struct ProcessExit {
    int code;
};

// The click goes to the native window rather than to a button, so a wrong mask or a covering
// widget makes it miss, as it would for a user.
void ClickAt(TForm1& form, QPoint client) {
    QTest::mouseClick(form.windowHandle(), Qt::LeftButton, Qt::NoModifier, form.ClientArea()->mapTo(&form, client));
}

}  // namespace

std::string Text(const QString& text) { return text.toStdString(); }

PrivateBus::PrivateBus(const QString& name) {
    // The kernel kills the daemon when its parent dies, which covers a crashed test whose
    // destructor never runs.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // An abstract socket: nothing stays behind in the file system.
    const QString address =
        QStringLiteral("unix:abstract=kestrune-%1-test-%2").arg(name).arg(QCoreApplication::applicationPid());
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {"--session", "--nofork", "--print-address=1", QStringLiteral("--address=") + address});
    if (!daemon_.waitForStarted(30000)) return;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The address may arrive in pieces, so the pieces are joined until a newline ends it.
            // A daemon that exits early also ends the wait, and with nothing printed the address
            // stays empty.
            daemon_.waitForReadyRead(10);
            address_ += QString::fromLatin1(daemon_.readAllStandardOutput());
            return address_.contains('\n') || daemon_.state() == QProcess::NotRunning;
        },
        30s))
        << "the private bus printed no address within 30 s";
    address_ = address_.trimmed();
}

PrivateBus::~PrivateBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(10000)) daemon_.kill();
}

QApplication& App() {
    // Must come before the QApplication is made, which reads it then. A platform already set in
    // the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and the argv pointers, so they have to outlive it.
    static int argc = 1;
    static char name[] = "kestrune_reliability_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);  // lives as long as the process
    return *app;
}

void Pump(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(time.count()), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// The condition is checked at least once, even with a zero limit, and once more after the
// deadline, so one that came true during the last Pump still counts. The call can overrun the
// limit by about one `every`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        Pump(every);
    }
    return true;
}

GapMonitor::GapMonitor(Watchdog* watchdog) : watchdog_(watchdog) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    clock_.start();
    timer_.start();
}

void GapMonitor::Phase(const std::string& name) {
    phase_ = name;
    if (watchdog_) watchdog_->Doing(name);
}

void GapMonitor::Restart() {
    last_ = -1;
    worstMs_ = 0;
    worstPhase_.clear();
}

// The usual 10 ms is part of each gap: runs at 100, 110 and 400 ms leave a worst of 290. The gap
// is put down to the phase set when the late run comes. With last_ at -1 the first run only sets
// the starting point.
void GapMonitor::Tick() {
    const std::int64_t now = clock_.elapsed();
    if (last_ >= 0 && now - last_ > worstMs_) {
        worstMs_ = now - last_;
        worstPhase_ = phase_;
    }
    last_ = now;
    if (watchdog_) watchdog_->Beat();
}

std::string GapMonitor::Report() const {
    std::ostringstream out;
    out << "longest wait of the window thread: " << worstMs_ << " ms (during " << worstPhase_ << ")";
    return out.str();
}

// The arguments count only in the first call; later calls get the same window with its first
// catalog, check-in and output.
PlayerWindow& PlayerWindow::Open(const std::string& catalog, CheckInStep checkIn, bool diskOutput) {
    static PlayerWindow* window = nullptr;  // never destroyed, like the program's window
    if (!window) {
        window = new PlayerWindow;
        window->Build(catalog, std::move(checkIn), diskOutput);
    }
    return *window;
}

void PlayerWindow::Build(const std::string& catalog, CheckInStep checkIn, bool diskOutput) {
    App();
    if (diskOutput) UseDiskOutput(RELIABILITY_OUTPUT_DIR);
    sys::Handlers h = QtHandlers();
    h.messageBox = [this](const sys::MessageBoxRequest& r) { boxes_.push_back(r); };
    h.openUrl = [](const std::string&) {};
    // Thrown so that control leaves the form's constructor and the catch below can report the
    // recorded boxes before aborting.
    h.exitProcess = [](int code) { throw ProcessExit{code}; };
    sys::SetHandlers(h);
    SetResourceRoot(QString::fromStdString(catalog));
    AudioLibrary = RealBass;
    StartupCheckIn = checkIn ? std::move(checkIn) : [](const std::function<void()>&) {};

    try {
        form_ = std::make_unique<TForm1>();
    } catch (const ProcessExit&) {
        std::string texts;
        for (const auto& b : boxes_) texts += b.text + "; ";
        ADD_FAILURE() << "the window ended the process at start-up: " << texts;
        std::abort();
    }
    TForm1& form = *form_;
    RegisterWindow(form.Handle(), &form, [this, &form](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        // Copied before WndProc runs, so it is what the label showed before this message changed
        // it.
        std::string shown = Text(form.Label4->text());
        // Only the statuses the window takes: those of an older connection it drops.
        const bool current = StatusGeneration(wparam) == (form.Audio ? form.Audio->CurrentGeneration() : 0);
        const std::intptr_t result = form.WndProc(message, wparam, lparam);
        if (message == StatusMessage && current) {
            const std::uintptr_t code = StatusCode(wparam);
            // For these three codes lparam is recorded as a number; for others it points to text,
            // and a null pointer is recorded as "0".
            const bool text = code != StatusConnecting && code != StatusUnavailable && code != StatusBuffering;
            statuses_.push_back({code,
                                 text && lparam ? std::string(reinterpret_cast<const char*>(lparam)) : std::to_string(lparam),
                                 std::move(shown)});
        }
        return result;
    });
    QObject::connect(form.PlayButton, &QAbstractButton::clicked, [this] { ++playClicks_; });
    QObject::connect(form.StopButton, &QAbstractButton::clicked, [this] { ++stopClicks_; });
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) ADD_FAILURE() << "the window was never exposed";
}

// Walks the whole tree, children included, and takes the first item with this label.
bool PlayerWindow::SelectGenre(const std::string& label) {
    for (QTreeWidgetItemIterator it(form_->TreeView1); *it; ++it)
        if (Text((*it)->text(0)) == label) {
            form_->TreeView1->setCurrentItem(*it);
            return true;
        }
    return false;
}

bool PlayerWindow::SelectRow(int row) {
    if (row < 0 || row >= Rows()) return false;
    form_->ListView1->selectRow(row);
    return form_->ListView1->SelectedRow() == row;
}

bool PlayerWindow::SelectStation(const std::string& genre, const std::string& name) {
    if (!SelectGenre(genre)) return false;
    for (int row = 0; row < Rows(); ++row)
        if (form_->RowData(row)->Get("station") == name) return SelectRow(row);
    return false;
}

int PlayerWindow::Rows() const { return form_->ListView1->rowCount(); }

TVArrPtr PlayerWindow::Selected() const { return form_->RowData(form_->ListView1->SelectedRow()); }

void PlayerWindow::ClickPlay() { ClickAt(*form_, PlayDisc); }
void PlayerWindow::ClickStop() { ClickAt(*form_, StopDisc); }

std::string PlayerWindow::Station() const { return Text(form_->Label4->text()); }
std::string PlayerWindow::Bitrate() const { return Text(form_->Label5->text()); }
std::string PlayerWindow::Song() const { return Text(form_->Label3->text()); }

bool PlayerWindow::Settled() const { return form_->Audio && form_->Audio->PendingWorker() == nullptr; }

// Without an Audio object Settled is false, so the early return also keeps the wait from running
// its full 30 s and failing.
void PlayerWindow::Quiet() {
    if (!form_->Audio) return;
    form_->Audio->Stop();
    EXPECT_TRUE(WaitUntil([this] { return Settled(); }, 30s)) << "a connection was still pending 30 s after Stop";
}

}  // namespace reliability
