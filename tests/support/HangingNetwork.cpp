/*
 * Gives a test process a network of its own, with nothing but loopback, and servers on it that
 * answer slowly or not at all. EnterPrivateNetwork has to run first, while there is one thread,
 * since it decides which network the later threads and sockets belong to and points the resolver
 * at 127.0.0.1. NameServer then answers or swallows lookups there, and TrickleServer feeds each
 * client one byte every 100 ms. Each of the two runs a single thread that sleeps in poll; Stop
 * wakes it through a pipe and joins it before closing the descriptors it uses. The thread listings
 * at the end read /proc, so tests can look for threads by name.
 */
#include "HangingNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// Reads errno, so it has to be called before any cleanup that could change it.
std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Each descriptor is set to -1 once closed, so Stop can run again from the destructor without
// closing a number that has since been reused.
void CloseAll(std::initializer_list<int*> fds) {
    for (int* fd : fds)
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// The byte is never read back: the pipe stays readable, so the thread sees it even if it was not
// in poll at that moment.
void Wake(int fd) { [[maybe_unused]] const ssize_t n = write(fd, "x", 1); }

}  // namespace

// Returns an empty string on success, otherwise what failed.
std::string EnterPrivateNetwork() {
    // A process this one starts (a death test's) inherits the mount namespace and its
    // resolv.conf, and makes a network of its own, for servers of its own.
    constexpr const char* Mark = "KESTRUNE_TEST_RESOLV_CONF";
    const bool inherited = std::getenv(Mark) != nullptr;
    // An inheriting process takes only a new network; its mount namespace already has the replaced
    // resolv.conf.
    if (unshare(inherited ? CLONE_NEWNET : CLONE_NEWNS | CLONE_NEWNET) != 0)
        return Failed("unshare(CLONE_NEWNS | CLONE_NEWNET) (needs root)");
    // Where mounts are shared, the bind mount below would otherwise spread to the rest of the
    // system and change its resolver too.
    if (!inherited && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("making / private");
    // A new network namespace starts with its loopback down. The socket is only a handle for the
    // ioctl calls.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failed("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    if (!up) return Failed("bringing the loopback up");
    if (inherited) return "";
    char path[] = "/tmp/kestrune-resolv-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return Failed("mkstemp");
    // With one server, 3 attempts of 10 s make a lookup whose queries are swallowed hang for about
    // 30 s.
    const std::string conf = "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n";
    const bool written = write(file, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
    close(file);
    const bool bound = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const std::string error = bound ? "" : Failed("bind-mounting /etc/resolv.conf");
    unlink(path);  // the mount keeps the file
    // Set only once everything is in place, so a child process never counts on a resolv.conf that
    // was not mounted.
    if (error.empty()) setenv(Mark, "1", 1);
    return error;
}

int RunTestsInPrivateNetwork(int argc, char** argv) {
    // While the process has one thread: the namespaces hold for every thread after.
    const std::string error = EnterPrivateNetwork();
    if (!error.empty()) {
        std::fprintf(stderr, "no private network for the test: %s\n", error.c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// --- NameServer ---------------------------------------------------------------------

NameServer::~NameServer() { Stop(); }

// Port 53 is privileged and often taken by a local resolver; in the private network it is free.
bool NameServer::Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is made before CloseAll, whose close calls could overwrite errno.
        error_ = Failed("the name server on 127.0.0.1:53");
        CloseAll({&fd_, &wake_[0], &wake_[1]});
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    // Named here, so that the name is there once Start returns (a test lists threads by name).
    pthread_setname_np(thread_.native_handle(), "test-names");
    return true;
}

void NameServer::Stop() {
    if (thread_.joinable()) {
        Wake(wake_[1]);
        thread_.join();
    }
    CloseAll({&fd_, &wake_[0], &wake_[1]});
}

// Answers one datagram per round, until the wake pipe is readable.
void NameServer::Run() {
    const std::string zone = std::string(".") + Zone;
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        std::uint8_t q[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A DNS header is 12 bytes; anything shorter is dropped and not counted.
        if (got < 12) continue;
        const std::size_t n = static_cast<std::size_t>(got);
        if (swallow_.load()) {
            swallowed_.fetch_add(1);
            continue;
        }
        // The question: labels from byte 12, the root label, then type and class.
        std::string name;
        std::size_t at = 12;
        // Each label is a length byte and that many characters: 3 "foo" at byte 12 moves on to 16.
        // The bounds keep a label that claims more bytes than arrived from being read.
        while (at < n && q[at] != 0 && at + 1 + q[at] <= n) {
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
            at += 1 + q[at];
        }
        // Here `at` should be on the root label; it, the type and the class take 5 bytes. A
        // cut-off question gets no reply.
        if (at + 5 > n) continue;
        // Big-endian: bytes 0, 1 give 1 (an IPv4 address), 0, 28 give 28 (IPv6).
        const int type = q[at + 1] << 8 | q[at + 2];
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading dot in `zone` makes the match end at a label boundary, and the size test
        // leaves out the bare zone name.
        const bool known = name.size() > zone.size() && name.compare(name.size() - zone.size(), zone.size(), zone) == 0;
        // A known name asked for another type, such as IPv6, gets a success with no answers, so
        // the resolver doesn't take the name as missing and can still use the IPv4 address.
        const bool address = known && type == 1;
        // Copies the header, with the id the client matches replies by, and the question. Extra
        // records after it are left out, so their counts are zeroed below.
        std::vector<std::uint8_t> r(q, q + at + 5);
        r[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01));  // a response; recursion desired as asked
        r[3] = static_cast<std::uint8_t>(0x80 | (known ? 0 : 3));  // recursion available; no such name
        r[4] = 0, r[5] = 1;
        r[6] = 0, r[7] = address ? 1 : 0;
        r[8] = r[9] = r[10] = r[11] = 0;
        if (address) {
            // The name is a pointer back to byte 12 of the message, then type A, class IN, a
            // lifetime of 0 s so that nothing is cached, 4 bytes of data and 127.0.0.1.
            const std::uint8_t answer[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
            r.insert(r.end(), std::begin(answer), std::end(answer));
        }
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        answered_.fetch_add(1);
    }
}

// --- TrickleServer ------------------------------------------------------------------

TrickleServer::~TrickleServer() { Stop(); }

bool TrickleServer::Start() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // No port is set, so the system picks a free one, and getsockname reads it back for port_.
    if (listen_ < 0 || pipe2(wake_, O_CLOEXEC) != 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 128) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        error_ = Failed("the trickling server");
        CloseAll({&listen_, &wake_[0], &wake_[1]});
        return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
    // Named here, so that the name is there once Start returns (a test lists threads by name).
    pthread_setname_np(thread_.native_handle(), "test-trickle");
    return true;
}

void TrickleServer::Stop() {
    if (thread_.joinable()) {
        Wake(wake_[1]);
        thread_.join();
    }
    // The thread owns clients_ while it runs, so they are touched only after the join.
    for (auto& [fd, sent] : clients_) close(fd);
    clients_.clear();
    CloseAll({&listen_, &wake_[0], &wake_[1]});
}

void TrickleServer::Run() {
    static const std::string headers =
        "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-br:128\r\nicy-name:Trickle\r\n";
    // What follows the headers: header lines that go on for ever, or a blank line and
    // the body.
    static const std::string pad = "x-pad:aaaaaaaa\r\n";
    auto tick = std::chrono::steady_clock::now();
    for (;;) {
        // Slot 0 is the wake pipe, slot 1 the listener, clients from 2. A client accepted in this
        // round has no slot yet and is first read in the next.
        std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        for (const auto& [fd, sent] : clients_) p.push_back({fd, POLLIN, 0});
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(tick - std::chrono::steady_clock::now());
        // A tick already past gives a negative wait, which poll would take as no time limit, so it
        // is raised to 0.
        if (poll(p.data(), p.size(), static_cast<int>(std::max<long long>(0, wait.count()))) < 0 && errno != EINTR) return;
        if (p[0].revents) return;
        if (p[1].revents & POLLIN) {
            // Non-blocking, so a client that stops reading cannot hold up the others.
            const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                clients_[client] = 0;
                accepted_.fetch_add(1);
                if (part_ == Part::Body) {
                    // The whole header block at once (a small one fits the socket's buffer).
                    const std::string block = headers + "\r\n";
                    if (send(client, block.data(), block.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block.size()))
                        clients_[client] = block.size();
                }
            }
        }
        // The request is read and dropped; a client that has gone is closed.
        for (std::size_t i = 2; i < p.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char drop[4096];
            const ssize_t n = recv(p[i].fd, drop, sizeof drop, 0);
            // 0 means the client closed its side; EAGAIN only means there is nothing to read now.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(p[i].fd);
                clients_.erase(p[i].fd);
            }
        }
        open_.store(static_cast<int>(clients_.size()));
        // A round woken early by a connection or a request sends nothing, so requests don't speed
        // up the trickle.
        if (std::chrono::steady_clock::now() < tick) continue;
        // Counted from the last tick, not from now, so a late round is made up for and the average
        // stays at 10 bytes a second.
        tick += std::chrono::milliseconds(100);
        for (auto it = clients_.begin(); it != clients_.end();) {
            std::size_t& sent = it->second;
            char byte = 0;
            // The count goes on from the header block: its 75 bytes make the first body byte 0xfb,
            // the next 0xff, and so on in turn.
            if (part_ == Part::Body)
                byte = sent % 2 ? '\xfb' : '\xff';
            else if (sent < headers.size())
                byte = headers[sent];
            else
                byte = pad[(sent - headers.size()) % pad.size()];
            // With a full socket buffer nothing is sent and `sent` stays, so the same byte is
            // tried again at the next tick. MSG_NOSIGNAL turns a vanished client into an error
            // instead of a SIGPIPE that would end the process.
            const ssize_t n = send(it->first, &byte, 1, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                close(it->first);
                it = clients_.erase(it);
                continue;
            }
            if (n == 1) {
                ++sent;
                sent_.fetch_add(1);
            }
            ++it;
        }
        open_.store(static_cast<int>(clients_.size()));
    }
}

// --- HangingServers -----------------------------------------------------------------

std::string HangingServers::Start() {
    // The first failure ends the start, and the servers after it are not tried.
    if (!names.Start()) return "the name server did not start: " + names.Error();
    if (!streams.Start()) return "the stream server did not start: " + streams.Error();
    if (!headers.Start() || !body.Start()) return "a trickling server did not start: " + headers.Error() + body.Error();
    return "";
}

// --- threads ------------------------------------------------------------------------

std::map<int, std::string> Threads() {
    std::map<int, std::string> threads;
    std::error_code error;
    // Each directory here is named by a thread id. If the listing cannot be opened the map is
    // empty.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread can end between the listing and this read; it is then left out.
        if (std::getline(comm, name)) threads[std::stoi(task.path().filename().string())] = name;
    }
    return threads;
}

std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    for (const auto& [id, name] : Threads()) names.push_back(name);
    return names;
}

// Compares ids, not names, so a second thread with a name already in `before` still counts as new.
std::vector<std::string> NewThreads(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
    std::vector<std::string> names;
    for (const auto& [id, name] : now)
        if (!before.count(id)) names.push_back(name);
    return names;
}

// Linux keeps 15 characters of a thread's name, so a longer `name` never matches.
bool ThreadRunning(const std::string& name) {
    for (const auto& [id, n] : Threads())
        if (n == name) return true;
    return false;
}

}  // namespace testsupport
