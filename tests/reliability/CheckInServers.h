// Check-in servers that misbehave, and the replies they send: a TCP server on
// 127.0.0.1 (a port the system picks) that holds its connections in silence or
// answers one request with fixed bytes, and builders of check-in replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "initUnit.h"

namespace reliability {

class RawServer {
public:
    // nullopt: accept every connection and stay silent on it until the server goes.
    // Otherwise: read one request (headers and a Content-Length body), send `reply`,
    // close.
    explicit RawServer(std::optional<std::string> reply);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // "127.0.0.1:<port>"
    std::string Base() const { return "127.0.0.1:" + std::to_string(port_); }
    int Connections() const { return connections_.load(); }

private:
    void Serve(std::stop_token stop);
    static void ReadRequest(std::stop_token stop, int client);

    const std::optional<std::string> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::vector<int> held_;  // server thread only, then the destructor
    std::jthread thread_;    // last: joined before the fields above go
};

// A zlib stream of `size` bytes whose content `fill` writes piece by piece (a piece
// starts zeroed), so that a payload of hundreds of megabytes never sits in memory.
std::string Compress(std::uint64_t size, const std::function<void(std::uint64_t offset, std::string& piece)>& fill);
// The reply text `text` as the player reads it, padded with blanks to `size` bytes
// (the reader stops after the first array), XOR-ed with the reply key, compressed.
std::string Payload(const std::string& text, std::uint64_t size);
// An HTTP reply: `head` (status line and any headers, each ending in CR LF), then the
// envelope around `payload`.
std::string Reply(const std::string& head, const std::string& payload);

// A reply text that shows the notice "notice" and lets start-up go on.
inline const std::string Notice = "a:2;k:7;message;s:1;1;k:3;msg;s:6;notice;";
// What the check-in inflates at most: its bound on the reply's text.
constexpr std::uint64_t InflateCap = MaxReplyTextBytes;

}  // namespace reliability
