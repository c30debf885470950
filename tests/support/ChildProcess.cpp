/*
 * Starts one program with posix_spawnp and owns it until Stop or the destructor ends it. Spawn
 * fixes the child's descriptors, process group and signal state, then records pid_ and, where
 * asked for, the control socket. WriteLine and ReadLine talk over that socket, while Running and
 * Stop go through Wait, which reaps the child and keeps the result in status_. The object serves
 * one child at a time and takes no lock, so its users must serialise their calls.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Our environment minus the names that extra sets, then extra itself: with A=1 and B=2 inherited
// and B=3 in extra, the child gets A=1 and B=3. Whole names are compared, so PATHX does not
// replace PATH.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra) {
            if (x.substr(0, x.find('=')) == name) replaced = true;
        }
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged while
// they are used. The closing null marks the end of the list for posix_spawnp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Spawn(const Options& options) {
    // pid_ stays set after Wait has reaped the child; Stop clears it, so a second Spawn needs a
    // Stop first even when the first child has ended.
    if (pid_ > 0) {
        error_ = "already running";
        return false;
    }
    if (options.argv.empty()) {
        error_ = "no program";
        return false;
    }
    status_.reset();
    buffer_.clear();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    int pair[2] = {-1, -1};
    if (options.control) {
        // Both ends are close-on-exec: a child holding a copy of our end would keep the connection
        // open and not see end-of-file after CloseControl.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error_ = std::string("socketpair: ") + std::strerror(errno);
            return false;
        }
        // dup2 clears close-on-exec on the copies the child keeps.
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (!options.stdoutPath.empty())
            posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!options.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added, so relative output paths above are opened from our
    // directory, before the child changes to workDir.
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

    // Its own process group, so that a signal to the group reaches its children too;
    // and default signal handling, whatever the test runner has blocked or ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Group 0 means a new group numbered like the child's pid, which is what lets Signal and Stop
    // address it as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = MergedEnvironment(options.env);
    std::vector<char*> argvp = Pointers(argv);
    std::vector<char*> envp = Pointers(env);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argvp[0], &actions, &attr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copy of the child's end has to go, or ReadLine would not see end-of-file when the child
    // exits.
    if (pair[1] >= 0) close(pair[1]);
    if (rc != 0) {
        if (pair[0] >= 0) close(pair[0]);
        error_ = options.argv[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    control_ = pair[0];
    error_.clear();
    return true;
}

bool ChildProcess::Running() {
    if (pid_ <= 0) return false;
    return !Wait(std::chrono::milliseconds(0)).has_value();
}

bool ChildProcess::WriteLine(const std::string& line) {
    if (control_ < 0) return false;
    std::string data = line + "\n";
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(control_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Lines already in buffer_ are served first, even after CloseControl. If recv brings ok, a newline
// and rea, the call returns ok and leaves rea for a later call to complete.
bool ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        if (control_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Zero left still polls once, so a zero timeout picks up data that has already arrived.
        if (left.count() < 0) return false;
        pollfd p{control_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(control_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::CloseControl() {
    if (control_ >= 0) close(control_);
    control_ = -1;
}

void ChildProcess::Signal(int sig) {
    if (pid_ > 0 && !status_) kill(-pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 stays 3; an end by SIGTERM, 15, becomes 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) {   // reaped elsewhere: treat as gone
            status_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
    // Noted before CloseControl sets control_ to -1. With a socket the grace can be spent twice,
    // once after end-of-file and once after SIGTERM.
    const bool hadControl = control_ >= 0;
    CloseControl();
    if (pid_ <= 0) return std::nullopt;
    // A child on a control socket ends at its end-of-file; let it.
    std::optional<int> st = Wait(hadControl ? grace : std::chrono::milliseconds(0));
    if (!st) {
        // The leader first, so that it can stop its own children in order.
        kill(pid_, SIGTERM);
        st = Wait(grace);
    }
    // The leader may be gone while something it started still runs in the group.
    kill(-pid_, SIGKILL);
    if (!st) st = Wait(std::chrono::seconds(10));
    // status_ is cleared below as well, so the status is then available only from the return
    // value, and the object can Spawn again.
    pid_ = -1;
    std::optional<int> result = status_;
    status_.reset();
    return result;
}

}  // namespace testsupport
