// Servers for the net tests. Each listens on 127.0.0.1 only, on a port the system
// picks, and is stopped by its destructor whatever the test did.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "System.h"

namespace nettest {

// What the scripted server does on every connection: read one request (headers
// and a Content-Length body), send the pieces one by one, then close the
// connection or hold it open (silent) until the client closes it or the server stops.
struct ReplyScript {
    std::vector<std::string> pieces;
    bool hold = false;
};

class ScriptedServer {
public:
    explicit ScriptedServer(ReplyScript script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& target = "/") const;
    // The bytes of the n-th request (0-based); nullopt when none came within 30 s.
    std::optional<std::string> Request(std::size_t n);
    // Whether the client closed the n-th connection within 30 s.
    bool ClosedByClient(std::size_t n);
    std::size_t Connections();

private:
    void Serve(std::stop_token stop);
    void Handle(std::stop_token stop, int fd, std::size_t index);

    // Immutable after construction.
    const ReplyScript script_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;

    // Shared between the test and the server thread, guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<std::string>> requests_;  // per connection, once read
    std::vector<bool> closedByClient_;

    std::jthread thread_;  // last: stopped and joined before the fields above go
};

// PHP's built-in web server over `docRoot`, with KESTRUNE_CHECKIN_SETTINGS set to
// `settingsFile`. Killed with its test process, even when that crashes.
class PhpServer {
public:
    PhpServer(const std::filesystem::path& docRoot, const std::filesystem::path& settingsFile);
    ~PhpServer();
    PhpServer(const PhpServer&) = delete;
    PhpServer& operator=(const PhpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A port nothing listens on at the moment of the call.
std::uint16_t UnusedPort();

// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// ExitProcess as the tests see it.
struct ExitCalled {
    int code;
};

// Installs system handlers that record message boxes and turn ExitProcess into a
// thrown ExitCalled; the defaults come back on destruction.
class SysRecorder {
public:
    SysRecorder();
    ~SysRecorder();
    std::vector<sys::MessageBoxRequest> boxes;
};

std::string ZlibCompress(const std::string& data);

}  // namespace nettest
