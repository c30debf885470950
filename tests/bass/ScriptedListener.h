// A scripted listener for the library's tests: answers each connection as told
// and notes when each came.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BassTest.h"

namespace basstest {

// A listener on 127.0.0.1 that answers its n-th connection as its script says
// and counts them. The stream it serves is real MP3 audio, sent at once.
class ScriptedListener {
public:
    enum class Reply {
        Stream,   // headers and the whole body, then close
        Close,    // read the request, close without a word
        Hold,     // read the request, say nothing, keep the connection
        Headers,  // headers only, then keep the connection
        StreamThenHold,  // headers and the whole body, then keep the connection silent
    };

    ScriptedListener(std::string body, std::vector<Reply> script, Reply rest)
        : body_(std::move(body)), script_(std::move(script)), rest_(rest) {}
    ~ScriptedListener() { Stop(); }

    bool Start() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        if (thread_.joinable()) {
            const char c = 0;
            (void)!write(wake_[1], &c, 1);
            thread_.join();
        }
        for (int fd : held_) close(fd);
        held_.clear();
        for (int* fd : {&listen_, &wake_[0], &wake_[1]})
            if (*fd >= 0) close(*fd), *fd = -1;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live"; }
    int Connections() const { return connections_.load(); }
    // When each connection was accepted.
    std::vector<Clock::time_point> Accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    // Waits for `fd` to be ready for `events`; false once Stop was called.
    bool Ready(int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {
        }
        return !(p[1].revents & POLLIN);
    }
    void ReadRequest(int fd) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos && Ready(fd, POLLIN)) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
    }
    void Send(int fd, const std::string& data) {
        for (size_t at = 0; at < data.size() && Ready(fd, POLLOUT);) {
            const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    void Run() {
        const std::string headers = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-br:128\r\n\r\n";
        while (Ready(listen_, POLLIN)) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard lock(mutex_);
                accepted_.push_back(Clock::now());
            }
            const size_t n = static_cast<size_t>(connections_.fetch_add(1));
            const Reply reply = n < script_.size() ? script_[n] : rest_;
            ReadRequest(fd);
            switch (reply) {
            case Reply::Stream: Send(fd, headers + body_); break;
            case Reply::Close: break;
            case Reply::StreamThenHold: Send(fd, headers + body_); held_.push_back(fd); continue;
            case Reply::Headers: Send(fd, headers); [[fallthrough]];
            case Reply::Hold: held_.push_back(fd); continue;
            }
            close(fd);
        }
    }

    const std::string body_;
    const std::vector<Reply> script_;
    const Reply rest_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> accepted_;  // guarded by mutex_
    std::vector<int> held_;  // listener thread, then Stop after joining it
    std::thread thread_;
};

}  // namespace basstest
