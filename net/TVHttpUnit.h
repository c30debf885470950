// TVHttp: the transfer's own small HTTP/1.0 client (Boost.Beast over Asio).
//
// One form POST per call over a fresh TCP connection: "http" only, no proxy, the
// headers in a fixed order, and the reply rules the check-in server relies on
// (100 skipped, success only for 2xx without a Location, 204, Content-Length,
// chunked, read to close). The host's addresses are raced as RFC 8305 says (Happy
// Eyeballs). Every wait (name resolution, connecting, each read) is bounded by
// ReadTimeout, and the exchange as a whole by TotalTimeout. Blocks the calling
// thread; an object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TVErrors.h"

// Every failure of an exchange: bad URL, resolution, connect, time-out, a failure
// status, a redirect, a malformed reply. TVTransfer::Post swallows it.
class EHttpError : public TVError {
public:
    using TVError::TVError;
};

struct TVHttpUrl {
    std::string host;         // as written in the URL (an IPv6 literal keeps its brackets)
    std::string connectHost;  // what is resolved: host without brackets
    std::uint16_t port = 80;
    std::string target;       // path, document and query exactly as written; "/" when absent
    std::string hostHeader;   // host, then ":" and the port unless the port is 80
};

// Splits a URL. No scheme counts as "http"; any other scheme, an empty host or a
// bad port throws EHttpError. User information ("user:pass@") is dropped: no
// authorization is ever sent. The fragment is not part of the target.
TVHttpUrl ParseHttpUrl(std::string_view url);

// The request body from form lines "name=value": each value percent-encoded
// (letters and digits kept, space as "+", every other byte as "%XX" upper case),
// names and lines without "=" as they are; two or more lines are joined with "&"
// and followed by one more "&"; bytes 0-32 are trimmed from both ends.
std::string EncodeForm(const std::vector<std::string>& lines);

// The reader of one reply, fed with bytes as they arrive (from a socket, or from a
// buffer in tests and fuzzing). Throws EHttpError as soon as the bytes show a
// failure. Bytes after the end of the reply are ignored.
class TVHttpReplyReader {
public:
    // Limits of the status line plus headers of one reply (each 100 starts anew).
    static constexpr std::size_t MaxHeaderBytes = 256 * 1024;

    // `maxBody` 0: no bound. Otherwise a body longer than that is cut after
    // maxBody + 1 bytes and the reply counts as done there, so that the caller
    // sees it was too long without anything past that byte being kept or read.
    explicit TVHttpReplyReader(std::size_t maxBody = 0) : maxBody_(maxBody) {}

    void Feed(std::string_view data);
    // The peer closed the connection. A body cut short is kept as received; a
    // connection closed before the headers ended throws EHttpError.
    void Finish();
    bool Done() const { return state_ == State::Done; }
    int Status() const { return status_; }
    // The body so far; complete once Done().
    const std::string& Body() const { return body_; }
    std::string TakeBody() { return std::move(body_); }

private:
    enum class State { StatusLine, Headers, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailers, ToClose, Done };

    void Line(std::string_view line);
    void StatusLineRead(std::string_view line);
    void HeaderRead(std::string_view line);
    void HeadersEnded();
    void ChunkSizeRead(std::string_view line);
    // Appends body bytes; false once the body is past maxBody_ (the reply is done then).
    bool AppendBody(std::string_view bytes);

    State state_ = State::StatusLine;
    std::string line_;            // the line being assembled, without its line feed
    std::size_t headerBytes_ = 0;
    int status_ = 0;
    bool hasContentLength_ = false;
    std::string contentLength_;   // first Content-Length value
    std::string transferEncoding_;
    bool hasLocation_ = false;    // a non-empty Location was seen
    std::uint64_t remaining_ = 0; // bytes left of the Content-Length body or of the current chunk
    std::string body_;
    std::size_t maxBody_;
};

// The body of a complete reply held in a buffer, as if the peer closed the
// connection after its last byte. Throws EHttpError like the reader.
std::string ParseHttpReply(std::string_view bytes);

// The order in which a host's addresses are tried (RFC 8305): the resolver's first,
// then the two families in turn, each in the resolver's order. `ipv6[i]` tells the
// family of the i-th address; the result lists indexes into it.
std::vector<std::size_t> InterleavedOrder(const std::vector<bool>& ipv6);

class TVHttp {
public:
    TVHttp();
    ~TVHttp();
    TVHttp(const TVHttp&) = delete;
    TVHttp& operator=(const TVHttp&) = delete;

    std::string UserAgent;
    // Limits name resolution, the connection attempt (every address of the host
    // together) and each wait for data, in milliseconds; 0 or less waits without limit.
    int ReadTimeout = 0;
    // Limits the whole of a Post, from its start to the reply's last byte, in
    // milliseconds; 0 or less: no limit beyond ReadTimeout's.
    int TotalTimeout = 0;
    // 0: no bound. Otherwise a longer body ends the reading after MaxBodyBytes + 1
    // bytes, and Post returns those (see TVHttpReplyReader).
    std::size_t MaxBodyBytes = 0;

    // Closes any connection an earlier Post left open, posts `body` as
    // application/x-www-form-urlencoded and returns the reply body. Throws
    // EHttpError (or std::bad_alloc) on any failure. A connection the server
    // keeps open after the reply stays open until the next Post or destruction.
    // A name lookup that has not answered by its time is left running on a thread
    // of its own, which nobody waits for (getaddrinfo cannot be cancelled).
    std::string Post(const std::string& url, const std::string& body);
    void Disconnect();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
