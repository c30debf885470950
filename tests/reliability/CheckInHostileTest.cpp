// The start-up check-in against servers that misbehave: one that accepts and then
// says nothing, one that redirects, and replies whose compressed payload inflates to
// the limit, just past it, or far past it. Each ends in what the user should see.
#include <System.h>
#include <TVErrors.h>
#include <initUnit.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string Failed1 = "Error connection to server, Pleser check your Internet Connection [1]";

// A TCP server on 127.0.0.1 that either holds every connection without reading or
// writing a byte, or reads one request and answers it with fixed bytes.
class RawServer {
public:
    // nullopt: accept and stay silent.
    explicit RawServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("bind");
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~RawServer() {
        thread_.request_stop();
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(fd_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string Base() const { return "127.0.0.1:" + std::to_string(port_); }
    int Connections() const { return connections_.load(); }

private:
    void Serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            if (!reply_) {
                held_.push_back(client);  // closed when the server goes
                continue;
            }
            ReadRequest(stop, client);
            for (std::size_t sent = 0; sent < reply_->size() && !stop.stop_requested();) {
                const ssize_t n = ::send(client, reply_->data() + sent, reply_->size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
            // Until the client has read everything and closed: closing first could
            // reset the connection under its last bytes.
            char sink[4096];
            for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 50) > 0 && ::recv(client, sink, sizeof sink, 0) <= 0) break;
            }
            ::close(client);
        }
    }

    // The headers and a Content-Length body.
    static void ReadRequest(std::stop_token stop, int client) {
        std::string in;
        std::size_t need = std::string::npos;
        char buf[4096];
        while (!stop.stop_requested() && (need == std::string::npos || in.size() < need)) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            const std::size_t end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = in.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
                need = end + 4 + length;
            }
        }
    }

    const std::optional<std::string> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::vector<int> held_;  // server thread only, then the destructor
    std::jthread thread_;    // last: joined before the fields above go
};

// A zlib stream of `size` bytes, byte i being byteAt(i), made piece by piece so that
// a payload of a gigabyte never sits in memory.
std::string Compress(std::uint64_t size, const std::function<void(std::uint64_t offset, std::string& piece)>& fill) {
    z_stream zs{};
    if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    std::string out, piece;
    char buf[1 << 16];
    for (std::uint64_t offset = 0;;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1 << 20));
        piece.assign(n, '\0');
        fill(offset, piece);
        offset += n;
        zs.next_in = reinterpret_cast<Bytef*>(piece.data());
        zs.avail_in = static_cast<uInt>(n);
        const int flush = offset == size ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&zs);
    return out;
}

// The server's reply text as the player reads it, padded with blanks to `size`
// bytes (the reader stops after the first array), XOR-ed with the key and compressed.
std::string Payload(const std::string& text, std::uint64_t size) {
    return Compress(size, [&](std::uint64_t offset, std::string& piece) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const std::uint64_t at = offset + i;
            const char plain = at < text.size() ? text[static_cast<std::size_t>(at)] : ' ';
            piece[i] = static_cast<char>(plain ^ ReplyKey[static_cast<std::size_t>(at % ReplyKey.size())]);
        }
    });
}

std::string Reply(const std::string& head, const std::string& payload) {
    const std::string body = "Kestrune:Begin" + payload + "Kestrune:End";
    return head + "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

const std::string Notice = "a:2;k:7;message;s:1;1;k:3;msg;s:6;notice;";
constexpr std::uint64_t Cap = 64ull * 1024 * 1024;

struct ExitCalled {
    int code;
};

struct Outcome {
    std::vector<std::string> boxes;
    bool exited = false;
    bool memoHidden = false;
    std::string error;  // the message of an error left for the window's report
    std::chrono::steady_clock::duration took{};
};

// One check-in of a production configuration (so the hidden memo shows that
// start-up went on) against `base`, with the system services recorded.
Outcome CheckInAt(const std::string& base) {
    Outcome o;
    std::mutex m;
    sys::Handlers h;
    h.messageBox = [&](const sys::MessageBoxRequest& r) {
        std::lock_guard lock(m);
        EXPECT_EQ(r.caption, "Kestrune");
        o.boxes.push_back(r.text);
    };
    h.exitProcess = [](int code) { throw ExitCalled{code}; };
    sys::SetHandlers(h);
    const TVArrPtr config = BuildConfig(false, "kestrune.example.net", base);
    config->Put("isserver", true);
    const auto start = std::chrono::steady_clock::now();
    try {
        CheckInWith(*config, [&] { o.memoHidden = true; });
    } catch (const ExitCalled& e) {
        o.exited = true;
        EXPECT_EQ(e.code, 0);
    } catch (const ECompressionError& e) {
        o.error = e.what();
    }
    o.took = std::chrono::steady_clock::now() - start;
    sys::SetHandlers({});
    return o;
}

TEST(HostileCheckIn, SilentServerEndsWithTheConnectionMessageAfterFiveSeconds) {
    RawServer silent(std::nullopt);
    const Outcome o = CheckInAt(silent.Base());
    EXPECT_EQ(o.boxes, std::vector<std::string>{Failed1});
    EXPECT_TRUE(o.exited);
    EXPECT_FALSE(o.memoHidden);
    EXPECT_EQ(silent.Connections(), 1);
    // A timer never fires early; the upper bound only says the wait has an end.
    EXPECT_GE(o.took, 4900ms);
    EXPECT_LT(o.took, 60s);
}

TEST(HostileCheckIn, Replies) {
    // Where a redirect would lead: a good reply that must never be fetched.
    RawServer elsewhere(Reply("HTTP/1.1 200 OK\r\n", Payload(Notice, Notice.size())));
    struct Case {
        const char* name;
        std::function<std::string()> reply;
        std::vector<std::string> boxes;
        bool exits;
        const char* error;  // "" none
    };
    const Case cases[] = {
        {"a good reply: the server and the reply are sound",
         [] { return Reply("HTTP/1.1 200 OK\r\n", Payload(Notice, Notice.size())); }, {"notice"}, false, ""},
        {"302 to a good reply, with a good reply as its own body",
         [&] {
             return Reply("HTTP/1.1 302 Found\r\nLocation: http://" + elsewhere.Base() +
                              "/kestrune.example.net/kestrune/e/init.php\r\n",
                          Payload(Notice, Notice.size()));
         },
         {Failed1}, true, ""},
        {"inflates to exactly 64 MiB: read as usual", [] { return Reply("HTTP/1.1 200 OK\r\n", Payload(Notice, Cap)); },
         {"notice"}, false, ""},
        {"inflates to one byte past 64 MiB", [] { return Reply("HTTP/1.1 200 OK\r\n", Payload(Notice, Cap + 1)); },
         {}, false, "Error"},
        {"inflates to 256 MiB",
         [] {
             return Reply("HTTP/1.1 200 OK\r\n", Compress(256ull << 20, [](std::uint64_t, std::string&) {}));
         },
         {}, false, "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.reply());
        const Outcome o = CheckInAt(server.Base());
        EXPECT_EQ(o.boxes, c.boxes);
        EXPECT_EQ(o.exited, c.exits);
        EXPECT_EQ(o.error, c.error);
        // The memo goes only when start-up goes on without an error.
        EXPECT_EQ(o.memoHidden, !c.exits && !*c.error);
        EXPECT_EQ(server.Connections(), 1);
    }
    EXPECT_EQ(elsewhere.Connections(), 0) << "a redirect was followed";
}

}  // namespace
