// The real program under Xvfb, as a user meets it: a window manager and a tray host
// run, the player checks in with the reference check-in server (php -S), its window
// opens at its size, a click on a genre fills the list, and its close button ends the
// process with exit code 0. The screenshot stays in the build folder.
//
// The player's development check-in address is fixed by the build (127.0.0.1 and a
// port), so the player and its server run in a network namespace of their own, where
// that port is free by construction and nothing else can reach them.
#include "BuildSettings.h"
#include "AppTestSupport.h"

#include <TVSkinUnit.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A child process in its own process group, ended with everything it started when
// the test ends, whatever happens: asked first (SIGTERM), so that a server removes
// its sockets and lock files, then killed.
class Child {
public:
    Child(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
        Process.setProgram(program);
        Process.setArguments(args);
        Process.setProcessEnvironment(env);
        Process.setChildProcessModifier([] { ::setsid(); });
        Process.start();
        if (Process.waitForStarted(30000)) Group = static_cast<pid_t>(Process.processId());
    }
    // Also when the child itself has ended: what it started in the background may not have.
    ~Child() {
        if (Group > 0 && ::kill(-Group, SIGTERM) == 0) {
            Process.waitForFinished(10000);
            // What is left of the group after the leader has gone.
            for (int i = 0; i < 100 && ::kill(-Group, 0) == 0; ++i) QThread::msleep(20);
            ::kill(-Group, SIGKILL);
        }
        Process.waitForFinished(10000);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    QProcess Process;

private:
    pid_t Group = 0;
};

bool Have(const char* tool) { return !QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(); }

QString RunTool(const QString& program, const QStringList& args, const QProcessEnvironment& env, int* code = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        ADD_FAILURE() << program.toStdString() << " did not end within 30 s";
        p.kill();
        p.waitForFinished();
        if (code) *code = -1;
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }
    if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// Polls without the event loop: this test drives other processes only.
[[nodiscard]] bool PollFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QThread::msleep(100);
    }
    return true;
}

QMargins FrameMargins() {
    QFile file(QStringLiteral(":/skin/skin.ini"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return ParseSkinDescription(QString::fromUtf8(file.readAll()))[QStringLiteral("frame")].Margins(QStringLiteral("margins"));
}

int Field(const QString& info, const QString& name) {
    for (const QString& line : info.split('\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(name + ':')) return trimmed.mid(name.size() + 1).trimmed().toInt();
    }
    return -1;
}

}  // namespace

TEST(RealWindow, RunsUnderXvfb) {
    App();
    // Configured so on purpose, and said so when the build was configured.
    if (build::Production) GTEST_SKIP() << "a production build checks in with the production host";
    for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "import", "unshare", "ip", "php", "bash",
                             "dbus-run-session"})
        ASSERT_TRUE(Have(tool)) << tool << " is not installed (tools/install-deps.sh installs it)";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    int code = 0;
    RunTool("unshare", {"-n", "true"}, env, &code);
    ASSERT_EQ(code, 0) << "no network namespaces here: this test runs as root, as CI does";

    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QString shots = QStringLiteral(KESTRUNE_BINARY_DIR "/screenshots");
    QDir().mkpath(shots);

    // The X server picks a free display itself and names it on its standard output.
    Child xvfb("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, env);
    QString display;
    ASSERT_TRUE(PollFor(
        [&] {
            xvfb.Process.waitForReadyRead(100);
            display += QString::fromLatin1(xvfb.Process.readAllStandardOutput());
            return display.contains('\n') || xvfb.Process.state() == QProcess::NotRunning;
        },
        30s));
    display = QStringLiteral(":") + display.trimmed();
    ASSERT_NE(display, ":") << "Xvfb did not start";

    env.insert("DISPLAY", display);
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("SDL_AUDIODRIVER", "dummy");  // no sound server here; the window is what counts
    Child wm("openbox", {}, env);
    Child tray("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24"},
               env);

    const QString devHost = QString::fromUtf8(build::DevelopmentHost.data());
    const QString port = devHost.section(':', 1, 1).isEmpty() ? QStringLiteral("80") : devHost.section(':', 1, 1);
    const QString script = QStringLiteral(
        "ip link set lo up || exit 90\n"
        "php -S 127.0.0.1:%1 -t \"$1\" >\"$2/checkin.log\" 2>&1 &\n"
        "for i in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/%1) 2>/dev/null && break; sleep 0.1; done\n"
        "exec dbus-run-session -- \"$3\"\n");
    Child player("unshare", {"-n", "bash", "-c", script.arg(port), "player", KESTRUNE_SOURCE_DIR "/server", runtime.path(),
                             KESTRUNE_EXE},
                 env);

    QString window;
    const bool opened = PollFor(
        [&] {
            window = RunTool("xdotool", {"search", "--onlyvisible", "--name", "^Kestrune$"}, env).section('\n', 0, 0).trimmed();
            return !window.isEmpty() || player.Process.state() == QProcess::NotRunning;
        },
        60s);
    ASSERT_TRUE(opened && !window.isEmpty())
        << "no window; the player said: " << player.Process.readAllStandardError().toStdString()
        << player.Process.readAllStandardOutput().toStdString();

    // The size: the client area plus the skin's frame.
    const QMargins frame = FrameMargins();
    const QString info = RunTool("xwininfo", {"-id", window}, env);
    EXPECT_EQ(Field(info, "Width"), 837 + frame.left() + frame.right()) << info.toStdString();
    EXPECT_EQ(Field(info, "Height"), 374 + frame.top() + frame.bottom()) << info.toStdString();
    const int left = Field(info, "Absolute upper-left X"), top = Field(info, "Absolute upper-left Y");

    // Select "Jazz" (the seventh genre row) like a user, then wait until the screen
    // shows it selected and the list filled.
    const QString shot = shots + "/kestrune-window.png";
    const QPoint jazz(frame.left() + 8 + 40, frame.top() + 8 + 1 + 6 * 18 + 9);
    RunTool("xdotool", {"mousemove", "--window", window, QString::number(jazz.x()), QString::number(jazz.y()), "click", "1"}, env);
    const QColor face = QColor(0xe4, 0xe8, 0xee);
    QImage screen;
    const bool drawn = PollFor(
        [&] {
            RunTool("import", {"-window", "root", shot}, env);
            screen = QImage(shot);
            if (screen.isNull()) return false;
            const QColor between = screen.pixelColor(left + frame.left() + 246, top + frame.top() + 200);
            const QColor selected = screen.pixelColor(left + jazz.x() + 60, top + jazz.y());
            // Jazz has more stations than the list shows at once: the list's scroll bar appears.
            const QColor listBar = screen.pixelColor(left + frame.left() + 816 + 9, top + frame.top() + 75);
            return between == face && selected.blue() > selected.red() + 60 && listBar != face;
        },
        30s);
    EXPECT_TRUE(drawn) << "the screenshot " << shot.toStdString() << " does not show the window with Jazz listed";

    // The close button ends the process with exit code 0.
    const QPoint close(837 + frame.left() + frame.right() - 6 - 10, 6 + 9);
    RunTool("xdotool", {"mousemove", "--window", window, QString::number(close.x()), QString::number(close.y()), "click", "1"},
        env);
    ASSERT_TRUE(player.Process.waitForFinished(30000)) << "the player did not end";
    EXPECT_EQ(player.Process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(player.Process.exitCode(), 0);
}
