// A child process for tests: spawned in its own process group, so stopping it
// also stops everything it started (an Icecast server, ffmpeg sources, ...).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;   // argv[0] is looked up in PATH
        std::vector<std::string> env;    // "NAME=value" added to (or replacing in) our environment
        std::string workDir;             // empty: ours
        // A socket joined to the child's standard input and output, for a line
        // protocol (WriteLine / ReadLine). Closing it (Stop, CloseControl) gives the
        // child end-of-file. Off: standard input is /dev/null, output as below.
        bool control = false;
        std::string stdoutPath;          // without control; empty: inherited
        std::string stderrPath;          // empty: inherited
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Stops the child (see Stop).
    ~ChildProcess();

    // False (and Error()) when the program cannot be started.
    bool Spawn(const Options& options);
    pid_t Pid() const { return pid_; }
    bool Running();
    const std::string& Error() const { return error_; }

    // Control socket. Never raises SIGPIPE; false once the child has gone.
    bool WriteLine(const std::string& line);
    // One line without its newline; false on time-out or end of output.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
    void CloseControl();

    // Sends `sig` to the child's whole process group.
    void Signal(int sig);
    // The exit status once the child has ended within `timeout`: its exit code,
    // or 128 + the signal that ended it. Reaps the child.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Closes the control socket (and waits up to `grace` for the child to end at
    // that), sends SIGTERM to the child, waits up to `grace`, then SIGKILLs the
    // group (also whatever the child left behind). Returns the exit status, or nothing if not running.
    std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int control_ = -1;
    std::string buffer_;       // read but not yet returned by ReadLine
    std::optional<int> status_;
    std::string error_;
};

}  // namespace testsupport
