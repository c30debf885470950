// The start-up check-in on the networks people have, each made in network and
// mount namespaces of the test process's own (root, iproute2, nftables): the
// check-in host resolves to an IPv6 and an IPv4 address (a private /etc/hosts,
// /etc/gai.conf for the order), one family's packets silently dropped; a name
// server that swallows every query; a server that trickles its headers or its
// body one byte every 3 s. The namespaces have no name: they go with the process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "System.h"
#include "TVTransferUnit.h"
#include "TestServers.h"
#include "initUnit.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string Host = "checkin.kestrune.test";
const std::string V4 = "10.88.0.1";
const std::string V6 = "fd88::1";
const std::string Failed1 = "Error connection to server, Pleser check your Internet Connection [1]";
// A reply text that shows the notice "notice" and lets start-up go on.
const std::string Notice = "a:2;k:7;message;s:1;1;k:3;msg;s:6;notice;";

std::string Envelope(const std::string& text) {
    std::string coded = text;
    for (std::size_t i = 0; i < coded.size(); ++i) coded[i] = static_cast<char>(coded[i] ^ ReplyKey[i % ReplyKey.size()]);
    return "Kestrune:Begin" + nettest::ZlibCompress(coded) + "Kestrune:End";
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Network and mount namespaces of the calling thread's own (and of every thread
// and process it starts from then on): lo up with the check-in host's two
// addresses, /etc/hosts, /etc/resolv.conf and /etc/gai.conf as the test writes them.
class PrivateNetwork {
public:
    // False with Error() set when the namespaces cannot be made.
    bool Make(const std::string& hosts, const std::string& resolv, const std::string& gai) {
        if (geteuid() != 0) return Fail("network namespaces need root");
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Fail("unshare failed");
        // Nothing mounted here may reach the machine's own mount namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("cannot make / private");
        const struct {
            const char* target;
            const std::string& text;
        } files[] = {{"/etc/hosts", hosts}, {"/etc/resolv.conf", resolv}, {"/etc/gai.conf", gai}};
        for (const auto& f : files) {
            const std::string source = (dir_.Path() / (std::string("f") + std::to_string(&f - files))).string();
            WriteFile(source, f.text);
            if (mount(source.c_str(), f.target, nullptr, MS_BIND, nullptr) != 0)
                return Fail(std::string("cannot bind over ") + f.target);
        }
        if (!Run("/usr/sbin/ip link set lo up") || !Run("/usr/sbin/ip addr add " + V4 + "/32 dev lo") ||
            !Run("/usr/sbin/ip addr add " + V6 + "/128 dev lo nodad"))
            return Fail("ip failed (is iproute2 installed?)");
        return true;
    }
    // Every packet to `address` vanishes, as on a network whose IPv6 (or IPv4) is broken.
    bool Drop(const std::string& address) {
        const std::string family = address.find(':') != std::string::npos ? "ip6" : "ip";
        const std::string rules = dir_.Path() / "rules.nft";
        WriteFile(rules, "table inet checkin {\n  chain out {\n    type filter hook output priority 0;\n    " + family +
                             " daddr " + address + " drop\n  }\n}\n");
        if (!Run("/usr/sbin/nft -f " + rules)) return Fail("nft failed (is nftables installed?)");
        return true;
    }
    std::string Error() const { return error_; }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }
    nettest::TempDir dir_;
    std::string error_;
};

std::string HostsWithBoth() { return "127.0.0.1 localhost\n" + V6 + " " + Host + "\n" + V4 + " " + Host + "\n"; }
// glibc's own order puts IPv6 first; this table puts IPv4 first.
const std::string IPv4First =
    "precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\nprecedence ::/96 20\n"
    "precedence ::ffff:0:0/96 100\n";

// The addresses of Host in the resolver's order.
std::vector<std::string> Resolved() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(Host.c_str(), "80", &hints, &list) != 0) return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* raw = a->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        inet_ntop(a->ai_family, raw, text, sizeof text);
        out.push_back(text);
    }
    freeaddrinfo(list);
    return out;
}

// Listens on both of Host's addresses (one port); on each connection reads the
// request, then sends `reply`, the first `fastBytes` at once and the rest one byte
// every `pause`, and closes. Stopped and joined by its destructor.
class DualServer {
public:
    DualServer(std::string reply, std::size_t fastBytes, std::chrono::milliseconds pause)
        : reply_(std::move(reply)), fastBytes_(fastBytes), pause_(pause) {
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, V6.c_str(), &a6.sin6_addr);
        fds_[0] = Listen(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
        socklen_t len = sizeof a6;
        getsockname(fds_[0], reinterpret_cast<sockaddr*>(&a6), &len);
        port_ = ntohs(a6.sin6_port);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port_);
        inet_pton(AF_INET, V4.c_str(), &a4.sin_addr);
        fds_[1] = Listen(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
        thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~DualServer() {
        thread_.request_stop();
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    std::uint16_t Port() const { return port_; }
    int Accepted(int family) const { return family == AF_INET6 ? accepted6_.load() : accepted4_.load(); }

private:
    static int Listen(int family, const sockaddr* addr, socklen_t len) {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (fd < 0 || bind(fd, addr, len) != 0 || listen(fd, 8) != 0) ADD_FAILURE() << "cannot listen";
        return fd;
    }
    void Serve(std::stop_token stop) {
        std::vector<std::jthread> clients;
        while (!stop.stop_requested()) {
            pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                const int fd = accept4(fds_[i], nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                (i == 0 ? accepted6_ : accepted4_).fetch_add(1);
                clients.emplace_back([this, fd, stop] { Answer(stop, fd); });
            }
        }
    }
    void Answer(std::stop_token stop, int fd) {
        std::string request;
        char buffer[4096];
        // The request ends with its 9-byte body "ver=1%2E1".
        while (!stop.stop_requested() && (request.find("\r\n\r\n") == std::string::npos ||
                                          request.size() < request.find("\r\n\r\n") + 4 + 9)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t sent = std::min(fastBytes_, reply_.size());
        bool ok = send(fd, reply_.data(), sent, MSG_NOSIGNAL) == static_cast<ssize_t>(sent);
        while (ok && sent < reply_.size()) {
            for (auto until = Clock::now() + pause_; Clock::now() < until && !stop.stop_requested();)
                std::this_thread::sleep_for(10ms);
            if (stop.stop_requested()) break;
            ok = send(fd, reply_.data() + sent, 1, MSG_NOSIGNAL) == 1;
            ++sent;
        }
        close(fd);
    }

    const std::string reply_;
    const std::size_t fastBytes_;
    const std::chrono::milliseconds pause_;
    int fds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted6_{0}, accepted4_{0};
    std::jthread thread_;  // last: joined before the fields above go
};

struct Outcome {
    std::vector<std::string> boxes;
    bool exited = false;
    bool memoHidden = false;
    Clock::duration took{};
};

// The check-in of a production configuration (the hidden memo shows that start-up
// went on) whose development base is Host:port.
Outcome CheckInAt(std::uint16_t port) {
    nettest::SysRecorder recorder;
    Outcome o;
    const TVArrPtr config = BuildConfig(false, "kestrune.example.net", Host + ":" + std::to_string(port));
    config->Put("isserver", true);
    const auto start = Clock::now();
    try {
        CheckInWith(*config, [&] { o.memoHidden = true; });
    } catch (const nettest::ExitCalled& e) {
        o.exited = true;
        EXPECT_EQ(e.code, 0);
    }
    o.took = Clock::now() - start;
    for (const sys::MessageBoxRequest& box : recorder.boxes) o.boxes.push_back(box.text);
    return o;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::string GoodReply() {
    const std::string body = Envelope(Notice);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With Host at an IPv6 and an IPv4 address and one family's packets dropped, the
// check-in goes through the other family within 1 s, whichever comes first. One
// process per case: the namespaces are the process's.
struct DualStack {
    const char* name;
    bool ipv4First;      // /etc/gai.conf turns glibc's order round
    std::string dropped;
    int family;          // the one that must answer
};
void PrintTo(const DualStack& c, std::ostream* os) { *os << c.name; }
class CheckInDualStack : public testing::TestWithParam<DualStack> {};

TEST_P(CheckInDualStack, ChecksInThroughTheOtherFamilyWithinOneSecond) {
    const DualStack& c = GetParam();
    PrivateNetwork net;
    ASSERT_TRUE(net.Make(HostsWithBoth(), "nameserver 127.0.0.1\n", c.ipv4First ? IPv4First : "")) << net.Error();
    const std::vector<std::string> order = c.ipv4First ? std::vector{V4, V6} : std::vector{V6, V4};
    ASSERT_EQ(Resolved(), order) << "the namespace's resolver is not set up as the case needs";
    ASSERT_TRUE(net.Drop(c.dropped)) << net.Error();
    DualServer server(GoodReply(), std::string::npos, 0ms);
    const Outcome o = CheckInAt(server.Port());
    std::printf("%s: checked in after %.3f s\n", c.name, Seconds(o.took));
    EXPECT_EQ(o.boxes, std::vector<std::string>{"notice"});
    EXPECT_FALSE(o.exited);
    EXPECT_TRUE(o.memoHidden);
    EXPECT_LT(o.took, 1s);
    EXPECT_EQ(server.Accepted(c.family), 1);
    EXPECT_EQ(server.Accepted(c.family == AF_INET ? AF_INET6 : AF_INET), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, CheckInDualStack,
    testing::Values(DualStack{"IPv6FirstIPv6Dropped", false, V6, AF_INET},  // broken IPv6 at home: very common
                    DualStack{"IPv6FirstIPv4Dropped", false, V4, AF_INET6},
                    DualStack{"IPv4FirstIPv4Dropped", true, V4, AF_INET6},
                    DualStack{"IPv4FirstIPv6Dropped", true, V6, AF_INET}),
    [](const testing::TestParamInfo<DualStack>& i) { return std::string(i.param.name); });

// A name server that never answers (glibc would wait 30 s): the check-in gives
// up after the 5 s it gives each wait and shows "[1]", and the process ends at
// once, not held at its exit by the lookup still running. The check-in runs in a
// child process with the system's own handlers (the box on standard error,
// std::exit), as in the player.
TEST(CheckInNetwork, NameServerThatSwallowsQueries) {
    PrivateNetwork net;
    ASSERT_TRUE(net.Make("127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n", ""))
        << net.Error();
    // It takes every query and answers none.
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const auto start = Clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 2);
        const TVArrPtr config = BuildConfig(false, "kestrune.example.net", Host + ":80");
        CheckInWith(*config, {});
        _exit(3);  // the check-in went on: never
    }
    close(out[1]);
    // The box (on standard error) says when the check-in gave up; the exit comes after it.
    std::string said;
    Clock::time_point gaveUp{};
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
        if (gaveUp == Clock::time_point{} && said.find(Failed1) != std::string::npos) gaveUp = Clock::now();
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const auto ended = Clock::now();
    ASSERT_NE(gaveUp, Clock::time_point{}) << said;
    std::printf("swallowed queries: \"[1]\" after %.3f s, the process ended %.3f s later\n", Seconds(gaveUp - start),
                Seconds(ended - gaveUp));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(gaveUp - start, 4900ms);
    EXPECT_LT(gaveUp - start, 5700ms);
    // Not held by the lookup (25 s more); ThreadSanitizer alone sleeps 1 s at exit.
    EXPECT_LT(ended - gaveUp, 2s);
    char query[512];
    EXPECT_GT(recv(dns, query, sizeof query, MSG_DONTWAIT), 0) << "no query reached the name server";
    close(dns);
}

// A server that sends its reply one byte every 3 s never lets a single wait run
// out; the check-in as a whole ends after TVTransfer::DefaultTotalTimeout with "[1]".
struct Trickle {
    const char* name;
    bool headers;  // the headers trickle; otherwise they come at once and the body trickles
};
void PrintTo(const Trickle& c, std::ostream* os) { *os << c.name; }
class CheckInTrickle : public testing::TestWithParam<Trickle> {};

TEST_P(CheckInTrickle, EndsInTheConnectionMessageAfterTheTotal) {
    PrivateNetwork net;
    ASSERT_TRUE(net.Make(HostsWithBoth(), "nameserver 127.0.0.1\n", "")) << net.Error();
    const std::string reply = GoodReply();
    DualServer server(reply, GetParam().headers ? 0 : reply.find("\r\n\r\n") + 4, 3000ms);
    const Outcome o = CheckInAt(server.Port());
    std::printf("%s: ended after %.3f s\n", GetParam().name, Seconds(o.took));
    EXPECT_EQ(o.boxes, std::vector<std::string>{Failed1});
    EXPECT_TRUE(o.exited);
    EXPECT_FALSE(o.memoHidden);
    const auto total = std::chrono::milliseconds(TVTransfer::DefaultTotalTimeout);
    EXPECT_GE(o.took, total - 100ms);
    EXPECT_LT(o.took, total + 700ms);
}

INSTANTIATE_TEST_SUITE_P(Servers, CheckInTrickle,
                         testing::Values(Trickle{"headers", true}, Trickle{"body", false}),
                         [](const testing::TestParamInfo<Trickle>& i) { return std::string(i.param.name); });

}  // namespace
