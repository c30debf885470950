// A network that hangs: a private network and mount namespace whose resolver asks
// a name server of the test's own, which can be made to swallow every query, and
// servers that trickle. For the library's, the engine's and the window's tests.
//
// EnterPrivateNetwork must run while the process has one thread (first thing in
// main, or before main): the calling thread moves into a network namespace of its
// own (its own loopback, where the name server listens on 127.0.0.1:53, and where
// every server the test starts listens) and a mount namespace of its own, with a
// resolv.conf of the test's bind-mounted over /etc/resolv.conf, with the system
// resolver's usual "options timeout:10 attempts:3": a look-up left unanswered takes
// about 30 s. A process the test starts from there (a death test's, a child it
// execs) inherits the mount namespace and makes a network of its own, for servers of
// its own. Needs root (CI runs as root).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Servers.h"

namespace testsupport {

// "" when done, else what failed.
std::string EnterPrivateNetwork();

// main of a test executable whose tests all run in the private network: enters it,
// then runs the tests. 1, with the reason on stderr, when there is none.
int RunTestsInPrivateNetwork(int argc, char** argv);

// Every name under kestrune.test has the address 127.0.0.1 (A; AAAA: none), other
// names do not exist. Listens on 127.0.0.1:53 of the private network; swallows
// every query (no answer at all) while told to.
class NameServer {
public:
    static constexpr const char* Zone = "kestrune.test";
    NameServer() = default;
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;
    bool Start();  // false with Error() set
    void Stop();
    std::string Error() const { return error_; }
    void Swallow(bool swallow) { swallow_.store(swallow); }
    int Swallowed() const { return swallowed_.load(); }
    int Answered() const { return answered_.load(); }

private:
    void Run();
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> swallow_{false};
    std::atomic<int> swallowed_{0}, answered_{0};
    std::string error_;
    std::thread thread_;
};

// A server on 127.0.0.1 that gives every connection one byte each 100 ms for as
// long as it stays: of a header block that never ends (after a status line and the
// usual headers, header lines without end), or, after a whole header block (an MP3
// stream's, sent at once), of a body that never has a frame (the MP3 frame sync's
// two bytes over and over).
class TrickleServer {
public:
    enum class Part { Headers, Body };
    explicit TrickleServer(Part part) : part_(part) {}
    ~TrickleServer();
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;
    bool Start();  // false with Error() set
    void Stop();
    std::string Error() const { return error_; }
    // The address, with `host` (a name under NameServer::Zone, looked up) or 127.0.0.1.
    std::string Url(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + "/";
    }
    int Accepted() const { return accepted_.load(); }
    int Open() const { return open_.load(); }  // connections the client still holds
    int Sent() const { return sent_.load(); }  // bytes trickled so far, on every connection together

private:
    void Run();
    const Part part_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0}, open_{0}, sent_{0};
    std::map<int, std::size_t> clients_;  // Run's thread (then Stop, after joining it): socket, bytes sent
    std::string error_;
    std::thread thread_;
};

// What a hanging-network suite shares: the name server, the stream server (for
// stations with host names under NameServer::Zone, and numeric ones) and a trickling
// server of each kind. Start: "" when all run, else which did not start and why.
struct HangingServers {
    NameServer names;
    StreamServer streams;
    TrickleServer headers{TrickleServer::Part::Headers}, body{TrickleServer::Part::Body};
    std::string Start();
};

// This process's threads by id, with their names; ThreadNames, the names alone.
std::map<int, std::string> Threads();
std::vector<std::string> ThreadNames();
// The names of the threads of `now` that are not in `before`, e.g. "ks-connect".
std::vector<std::string> NewThreads(const std::map<int, std::string>& before, const std::map<int, std::string>& now);
// Whether a thread of this name is running.
bool ThreadRunning(const std::string& name);

}  // namespace testsupport
