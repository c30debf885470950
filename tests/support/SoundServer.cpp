/*
 * Runs a private PulseAudio or PipeWire under a temporary folder, steers it through short-lived
 * pactl processes and records a sink's monitor with parecord. Start makes the folder (and a
 * session bus for PipeWire), then Launch brings up the daemons; Restart goes through Launch too,
 * so folder, socket path and bus address outlive a Kill. Env() is built from those members, so
 * they have to be set before the first daemon is spawned. Failures along the start path return
 * false with the reason in error_. There is no locking, and pactl calls share one output file, so
 * calls on a server must not overlap.
 */
#include "SoundServer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Tone.h"

namespace testsupport {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Whether something listens on the local socket at `path`.
bool Accepts(const std::string& path) {
    sockaddr_un addr{};
    // On Linux sun_path holds 108 bytes, so 107 characters and the closing NUL are the most that
    // fit.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// At most `bytes` from the end, with "..." in front when something was cut: Tail("abcdef", 2)
// gives "...ef".
std::string Tail(const std::string& text, size_t bytes) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

void RemoveTree(const std::string& dir) {
    if (dir.empty()) return;
    ChildProcess rm;
    if (rm.Spawn({{"rm", "-rf", dir}, {}, "", false, "", ""})) rm.Wait(std::chrono::seconds(10));
}

}  // namespace

const char* SoundServer::Name(Kind kind) { return kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire"; }

SoundServer::~SoundServer() { Stop(); }

// Points clients at the folder's own socket, state and cookie, so that the user's real sound
// server and settings stay out of the test. An entry with nothing after "=" is one that
// ApplyToThisProcess unsets.
std::vector<std::string> SoundServer::Env() const {
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + runtime_,
        "XDG_STATE_HOME=" + dir_ + "/state",
        "XDG_CONFIG_HOME=" + dir_ + "/config",
        "PULSE_SERVER=unix:" + Socket(),
        "PULSE_RUNTIME_PATH=" + runtime_ + "/pulse",
        "PULSE_STATE_PATH=" + dir_ + "/state/pulse",
        "PULSE_COOKIE=" + dir_ + "/cookie",
        "PULSE_SINK=",
    };
    if (!busAddress_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
    return env;
}

// Changes the environment of the whole process and does not restore it. Since setenv may not run
// beside a getenv in another thread, call this before threads that read the environment exist.
void SoundServer::ApplyToThisProcess() const {
    for (const std::string& e : Env()) {
        // Split at the first "=" only, as values may hold more:
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/x" gives the value "unix:path=/tmp/x".
        const size_t eq = e.find('=');
        const std::string name = e.substr(0, eq), value = e.substr(eq + 1);
        if (value.empty()) unsetenv(name.c_str());
        else setenv(name.c_str(), value.c_str(), 1);
    }
}

bool SoundServer::Start(Kind kind, const std::string& sink) {
    kind_ = kind;
    sink_ = sink;
    char tmpl[] = "/tmp/kestrune-sound-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why that is an array and not a literal.
    // The comma expression, used for errors throughout, stores the message and then returns false.
    if (!mkdtemp(tmpl)) return error_ = "no temporary folder", false;
    dir_ = tmpl;
    runtime_ = dir_ + "/run";
    // XDG_RUNTIME_DIR has to be accessible to its owner only, hence 0700.
    for (const std::string& d : {runtime_, dir_ + "/state", dir_ + "/config"}) mkdir(d.c_str(), 0700);
    if (kind == Kind::PipeWire) {
        // WirePlumber wants a session bus; one of our own.
        bus_ = std::make_unique<ChildProcess>();
        const std::string busFile = dir_ + "/bus";
        if (!bus_->Spawn({{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                          {},
                          "",
                          false,
                          busFile,
                          dir_ + "/dbus.log"}))
            return error_ = "dbus-daemon: " + bus_->Error(), false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (busAddress_.empty()) {
            const std::string text = ReadAll(busFile);
            // The address counts only once its newline is there; a read that catches the file half
            // written leaves busAddress_ empty and the loop tries again.
            if (!text.empty() && text.back() == '\n') busAddress_ = text.substr(0, text.size() - 1);
            if (std::chrono::steady_clock::now() > until) return error_ = "no session bus", false;
            if (busAddress_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return Launch();
}

// Needs dir_, runtime_, sink_ and, for PipeWire, busAddress_. On failure the daemons already
// started stay in processes_, where Stop finds them.
bool SoundServer::Launch() {
    processes_.clear();
    // Appends in starting order, which Stop relies on when it walks the list backwards.
    auto spawn = [&](std::vector<std::string> argv, const std::string& log) {
        auto p = std::make_unique<ChildProcess>();
        if (!p->Spawn({std::move(argv), Env(), "", false, "", dir_ + "/" + log})) {
            error_ = p->Error();
            return false;
        }
        processes_.push_back(std::move(p));
        return true;
    };
    if (kind_ == Kind::PulseAudio) {
        // With -n only the modules named here are loaded. Staying in the foreground keeps the
        // daemon our direct child, so Running and Kill act on the real server; the idle time of -1
        // keeps it up while no client is connected.
        if (!spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                    "--use-pid-file=no", "--log-target=stderr", "-L",
                    "module-native-protocol-unix socket=" + Socket() + " auth-anonymous=1", "-L",
                    "module-null-sink sink_name=" + sink_, "-L", "module-always-sink"},
                   "pulseaudio.log"))
            return false;
        if (!AwaitReady(std::chrono::seconds(20))) return false;
        return SetDefaultSink(sink_);
    }
    // In this order: the graph, its session manager, then the pulse server.
    if (!spawn({"pipewire"}, "pipewire.log")) return false;
    // WirePlumber gives up at once when the graph does not answer yet. The socket
    // file alone says nothing: a killed graph leaves its file behind, refusing.
    const auto socketBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Accepts(runtime_ + "/pipewire-0")) {
        // pipewire is the only entry so far, so back() is the graph. If it has died, there is no
        // point in waiting out the 20 seconds.
        if (!processes_.back()->Running()) return error_ = "pipewire ended at start-up (see " + dir_ + ")", false;
        if (std::chrono::steady_clock::now() > socketBy) return error_ = "pipewire made no socket", false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!spawn({"wireplumber"}, "wireplumber.log")) return false;
    if (!spawn({"pipewire-pulse"}, "pipewire-pulse.log")) return false;
    if (!AwaitReady(std::chrono::seconds(20))) return false;
    // The module is loaded through the pulse server, so that has to answer first. It goes away
    // with the server, which is why each Launch loads it again.
    if (!AddNullSink(sink_)) return false;
    // The new sink shows once WirePlumber has seen it: seconds on a busy machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string info;
        // Success from pactl is not taken as proof: the default is read back, and both steps are
        // repeated until it names our sink.
        if (SetDefaultSink(sink_) && Pactl({"get-default-sink"}, &info) && info.find(sink_) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > until) {
            std::string sinks;
            Pactl({"list", "short", "sinks"}, &sinks);
            return error_ = "the null sink did not become the default (default: \"" + Trimmed(info) +
                            "\"; sinks: \"" + Trimmed(sinks) + "\"; pactl: \"" + Trimmed(ReadAll(dir_ + "/pactl.err")) +
                            "\"; wireplumber: \"" + Trimmed(Tail(ReadAll(dir_ + "/wireplumber.log"), 1500)) + "\")",
                   false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The limit is checked between attempts only, and one pactl may take 10 seconds, so the wait can
// run past `timeout`. Looking at the processes in each round reports a dead daemon without waiting
// for the limit.
bool SoundServer::AwaitReady(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!Pactl({"info"})) {
        for (auto& p : processes_)
            if (!p->Running()) return error_ = std::string(Name(kind_)) + " ended at start-up (see " + dir_ + ")", false;
        if (std::chrono::steady_clock::now() > until) return error_ = "the sound server did not answer", false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// All are signalled before any is waited for, so that they go down together. The session bus and
// the folder stay for Restart; the result is true even if a wait runs out.
bool SoundServer::Kill() {
    for (auto& p : processes_) p->Signal(SIGKILL);
    for (auto& p : processes_) p->Wait(std::chrono::seconds(5));
    processes_.clear();
    return true;
}

// Meant to follow Kill. Only the sink given to Start comes back; those added later with
// AddNullSink have to be added again.
bool SoundServer::Restart() { return Launch(); }

void SoundServer::Stop() {
    // In the reverse order of starting.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->Stop(std::chrono::seconds(3));
    processes_.clear();
    // The bus goes last because WirePlumber uses it until its own end.
    if (bus_) bus_->Stop(std::chrono::seconds(3));
    bus_.reset();
    // Setting this variable, even to nothing, keeps the folder and its logs for a look after a
    // failed test.
    if (!dir_.empty() && std::getenv("KESTRUNE_KEEP_SOUND_SERVER") == nullptr) RemoveTree(dir_);
    // With dir_ empty a second Stop, such as the destructor's after an explicit one, removes
    // nothing.
    dir_.clear();
}

// Output takes the way over a file in dir_. A non-zero exit returns false without touching error_,
// and `out` is filled even then; only a failed spawn leaves it as it was.
bool SoundServer::Pactl(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outPath = dir_ + "/pactl.out";
    ChildProcess p;
    if (!p.Spawn({argv, Env(), "", false, outPath, dir_ + "/pactl.err"})) return error_ = p.Error(), false;
    const auto status = p.Wait(std::chrono::seconds(10));
    // No status means that pactl still runs after 10 seconds; it is ended before its output is
    // read.
    if (!status) p.Stop(std::chrono::seconds(1));
    if (out) *out = ReadAll(outPath);
    return status && *status == 0;
}

bool SoundServer::AddNullSink(const std::string& name) {
    return Pactl({"load-module", "module-null-sink", "sink_name=" + name});
}

bool SoundServer::SetDefaultSink(const std::string& name) { return Pactl({"set-default-sink", name}); }

// An empty result can also mean that pactl failed.
std::string SoundServer::SinkInputs() {
    std::string out;
    Pactl({"list", "short", "sink-inputs"}, &out);
    return out;
}

// Joins two listings: the long one gives our stream's sink index, the short one the name for it.
// With "Sink: 3" in our block and a line "3 kestrune_test ..." the result is "kestrune_test". The
// first stream of this process decides.
std::string SoundServer::SinkOfOurStream() {
    std::string inputs, sinks;
    if (!Pactl({"list", "sink-inputs"}, &inputs) || !Pactl({"list", "short", "sinks"}, &sinks)) return "";
    // The quotes are part of the search, so process 42 does not match "4242".
    const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    // Blocks begin with "Sink Input #"; ours names our process id.
    size_t at = 0;
    while ((at = inputs.find("Sink Input #", at)) != std::string::npos) {
        const size_t end = inputs.find("Sink Input #", at + 1);
        const std::string block = inputs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // After the last block this is npos, from which find returns npos again, ending the loop.
        at = end;
        if (block.find(pid) == std::string::npos) continue;
        const size_t s = block.find("Sink: ");
        if (s == std::string::npos) return "";
        // 6 is the length of "Sink: ". For "Sink: 12" and a newline at s + 8, 8 - 6 = 2 characters
        // are taken: "12".
        const std::string index = block.substr(s + 6, block.find('\n', s) - s - 6);
        std::istringstream lines(sinks);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string i, name;
            fields >> i >> name;
            if (i == index) return name;
        }
        // The sink can vanish between the two listings.
        return "";
    }
    return "";
}

MonitorRecorder::~MonitorRecorder() { Stop(); }

// Returns once parecord is spawned, which may be before any sound is captured; Frames() shows when
// data arrives. The old file is removed first so that an earlier recording is not counted.
bool MonitorRecorder::Start(SoundServer& server, const std::string& sink, const std::string& path) {
    path_ = path;
    std::remove(path.c_str());
    return process_.Spawn({{"parecord", "--device=" + sink + ".monitor", "--format=float32le", "--rate=44100",
                            "--channels=2", "--raw", "--latency-msec=20", path},
                           server.Env(),
                           "",
                           false,
                           "",
                           path + ".log"});
}

void MonitorRecorder::Stop() { process_.Stop(std::chrono::seconds(2)); }

std::vector<float> MonitorRecorder::Samples() const { return ReadRawFloat(path_); }

long long MonitorRecorder::Frames() const {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return 0;
    // A frame is 2 channels of 4 bytes, and --raw writes no header: 352800 bytes are 44100 frames,
    // one second. A frame written in part is not counted.
    return static_cast<long long>(st.st_size) / 8;
}

}  // namespace testsupport
