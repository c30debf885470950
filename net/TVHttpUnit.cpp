/*
 * Sends a form body by HTTP POST over a plain TCP connection and returns the body of the reply;
 * refused input and network failures end in EHttpError. Post splits the URL, looks the host up on
 * a helper thread, races connections to the addresses found, writes the request and feeds what it
 * reads to TVHttpReplyReader until that is done or the peer closes. The reader is a state machine
 * that knows nothing of sockets, so ParseHttpReply can run it on bytes already in memory. Except
 * for the lookup, the work runs on the caller's thread, with one io_context driven afresh for each
 * wait.
 */
#include "TVHttpUnit.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds A to Z only, whatever the locale; bytes above 127 compare exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Tries each start position, so it finds the needle inside longer words and lists too: "gzip,
// chunked" contains "chunked".
bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (EqualsNoCase(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decimal digits only, no sign, below 2^63; nullopt otherwise.
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
    // The longest text let through is 18 digits, at most 999999999999999999, so the sum below
    // cannot overflow. Leading zeros count towards the 18.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!IsAsciiDigit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// The -1 for any other character is what ends the digit loop in ChunkSizeRead.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// URL and form body

TVHttpUrl ParseHttpUrl(std::string_view url) {
    std::string_view rest = url;
    // A "://" further on (in the query, say) is no scheme separator.
    auto sep = rest.find("://");
    if (sep != std::string_view::npos && rest.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
        if (!EqualsNoCase(rest.substr(0, sep), "http"))
            throw EHttpError("unsupported scheme: " + std::string(rest.substr(0, sep)));
        rest.remove_prefix(sep + 3);
    }
    // The fragment goes before the authority is looked for, so a '/' or '?' inside it cannot be
    // mistaken for the start of the target.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

    std::size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // User information must go before the port is split off: in "me:pw@host" the last colon
    // belongs to it, and "pw@host" would be read as a port.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    TVHttpUrl out;
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) throw EHttpError("bad host in URL");
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw EHttpError("bad host in URL");
            port = after.substr(1);
        }
        // "[::1]:8080" gives host "[::1]", brackets kept for the Host header, and connectHost
        // "::1", the bare form that getaddrinfo takes. "[]" leaves connectHost empty and is
        // refused below.
        out.connectHost = std::string(host.substr(1, host.size() - 2));
    } else {
        if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        out.connectHost = std::string(host);
    }
    if (out.connectHost.empty()) throw EHttpError("no host in URL");
    out.host = std::string(host);
    // An empty port, as in "host:" or plain "host", leaves out.port at the value the struct starts
    // with.
    if (!port.empty()) {
        auto value = ParseDecimal(port);
        if (!value || *value == 0 || *value > 65535) throw EHttpError("bad port in URL");
        out.port = static_cast<std::uint16_t>(*value);
    }
    out.target = std::string(target);
    // A request target has to begin with a slash: an empty one becomes "/", and "?q=1" becomes
    // "/?q=1".
    if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
    out.hostHeader = out.port == 80 ? out.host : out.host + ":" + std::to_string(out.port);
    return out;
}

// Each line is "name=value". Only what follows the first '=' is encoded; the name, or a line with
// no '=', goes out as it is. With several lines each one gets a '&', the last included: {"a=1 2",
// "b=x&y"} gives "a=1+2&b=x%26y&". A single line gets none.
std::string EncodeForm(const std::vector<std::string>& lines) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string body;
    for (const std::string& line : lines) {
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            body += line;
        } else {
            body.append(line, 0, eq + 1);
            for (std::size_t i = eq + 1; i < line.size(); ++i) {
                // Unsigned, because a char above 127 may be negative and would then index outside
                // the hex table.
                unsigned char c = static_cast<unsigned char>(line[i]);
                if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
                    body += static_cast<char>(c);
                } else if (c == ' ') {
                    body += '+';
                } else {
                    body += '%';
                    body += hex[c >> 4];
                    body += hex[c & 15];
                }
            }
        }
        if (lines.size() > 1) body += '&';
    }
    // Control characters and spaces are cut from both ends of the whole body. Encoded values hold
    // none, since a space has become '+' by now, so only unencoded names and lines can lose
    // anything here.
    std::size_t first = 0;
    while (first < body.size() && static_cast<unsigned char>(body[first]) <= 32) ++first;
    std::size_t last = body.size();
    while (last > first && static_cast<unsigned char>(body[last - 1]) <= 32) --last;
    return body.substr(first, last - first);
}

// ---------------------------------------------------------------------------
// Reply reader

void TVHttpReplyReader::Feed(std::string_view data) {
    // Takes pieces of any size: each pass consumes what the current state can use, and line_,
    // remaining_ and headerBytes_ carry the rest over to the next call. Bytes that come after Done
    // are ignored.
    while (!data.empty() && state_ != State::Done) {
        switch (state_) {
        case State::Length:
        case State::ChunkData: {
            // The minimum is taken in 64 bits, so a large remaining_ is not narrowed before the
            // comparison. remaining_ is at least 1 in both states, because HeadersEnded and
            // ChunkSizeRead enter them only with a size above zero.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
            if (!AppendBody(data.substr(0, take))) return;
            data.remove_prefix(take);
            remaining_ -= take;
            if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkDataEnd;
            break;
        }
        case State::ToClose:
            if (!AppendBody(data)) return;
            data = {};
            break;
        default: {
            // Line-oriented states: a line ends at a line feed; a carriage return before it is dropped.
            auto lf = data.find('\n');
            std::string_view piece = data.substr(0, lf);
            bool header = state_ == State::StatusLine || state_ == State::Headers;
            // The status line and headers share one allowance, used up line by line through
            // headerBytes_; chunk size lines, chunk ends and trailers each get the full limit for
            // themselves. The check runs before appending, so a line that never ends cannot grow
            // line_ past the limit.
            std::size_t limit = header ? MaxHeaderBytes - std::min(headerBytes_, MaxHeaderBytes) : MaxHeaderBytes;
            if (line_.size() + piece.size() > limit) throw EHttpError("reply line too long");
            line_.append(piece);
            if (lf == std::string_view::npos) return;
            // The 1 stands for the line feed; a carriage return is still in line_ here and is
            // counted too.
            if (header) headerBytes_ += line_.size() + 1;
            data.remove_prefix(lf + 1);
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            // Moved out and cleared first, so that line_ is empty for the next line whatever Line
            // does with this one.
            std::string line = std::move(line_);
            line_.clear();
            Line(line);
            break;
        }
        }
    }
}

bool TVHttpReplyReader::AppendBody(std::string_view bytes) {
    // body_ never exceeds maxBody_ while reading goes on, so the subtraction cannot wrap; a
    // maxBody_ of 0 means no cap. One byte beyond the cap is kept, which lets a caller tell a cut
    // body from one that just fits: with a cap of 10 and 8 bytes held, 5 more leave 11. The state
    // is then Done and the rest is dropped.
    if (maxBody_ && bytes.size() > maxBody_ - body_.size()) {
        body_.append(bytes.substr(0, maxBody_ + 1 - body_.size()));
        state_ = State::Done;
        return false;
    }
    body_.append(bytes);
    return true;
}

void TVHttpReplyReader::Line(std::string_view line) {
    switch (state_) {
    case State::StatusLine: StatusLineRead(line); break;
    case State::Headers:
        if (line.empty())
            HeadersEnded();
        else
            HeaderRead(line);
        break;
    case State::ChunkSize: ChunkSizeRead(line); break;
    // Chunk data is followed by a line end of its own, so the line read here must be empty.
    // Anything else means that the chunk size and the data disagree.
    case State::ChunkDataEnd:
        if (!line.empty()) throw EHttpError("bad chunk end");
        state_ = State::ChunkSize;
        break;
    case State::Trailers:
        if (line.empty()) state_ = State::Done;
        break;
    default: break;
    }
}

void TVHttpReplyReader::StatusLineRead(std::string_view line) {
    // The status code is the second space-separated field.
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) throw EHttpError("bad status line");
    std::string_view code = line.substr(sp + 1);
    // "HTTP/1.1 200 OK" gives "200"; the reason text may be missing. Two spaces after the version
    // give an empty code, which fails below.
    code = code.substr(0, code.find(' '));
    auto value = ParseDecimal(code);
    if (!value || *value > 999999) throw EHttpError("bad status line");
    status_ = static_cast<int>(*value);
    // Runs once more for the reply that follows a 100, so the fields of the interim headers must
    // not leak into the final ones.
    hasContentLength_ = false;
    contentLength_.clear();
    transferEncoding_.clear();
    hasLocation_ = false;
    state_ = State::Headers;
}

void TVHttpReplyReader::HeaderRead(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;  // not a header line; nothing to act on
    std::string_view name = TrimBlanks(line.substr(0, colon));
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
        // The first Content-Length wins and later ones are ignored. Its value is not parsed until
        // HeadersEnded, so a bad number under a status that fails anyway is reported as that
        // status.
        if (!hasContentLength_) {
            hasContentLength_ = true;
            contentLength_ = std::string(value);
        }
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
        // Repeated headers join into one comma-separated list, so "chunked" is found in whichever
        // of them it stands.
        if (!transferEncoding_.empty()) transferEncoding_ += ',';
        transferEncoding_.append(value);
    } else if (EqualsNoCase(name, "Location")) {
        if (!value.empty()) hasLocation_ = true;
    }
}

void TVHttpReplyReader::HeadersEnded() {
    // An interim 100 has no body: the real reply follows with a status line of its own and gets a
    // fresh header allowance. Any other status outside 200 to 299 fails.
    if (status_ == 100) {
        headerBytes_ = 0;
        state_ = State::StatusLine;
        return;
    }
    if (status_ < 200 || status_ > 299) throw EHttpError("HTTP status " + std::to_string(status_));
    if (hasLocation_) throw EHttpError("redirect not followed");
    if (status_ == 204) {
        state_ = State::Done;
        return;
    }
    std::uint64_t length = 0;
    if (hasContentLength_) {
        auto value = ParseDecimal(contentLength_);
        if (!value) throw EHttpError("bad Content-Length");
        length = *value;
    }
    // Picks how the body ends. A length of 1 or more is counted down and comes before
    // Transfer-Encoding; with a length of 0 or none, "chunked" selects chunks; with neither header
    // the body runs until the peer closes. A length of 0 without "chunked" ends the reply here.
    if (length >= 1) {
        remaining_ = length;
        state_ = State::Length;
    } else if (ContainsNoCase(transferEncoding_, "chunked")) {
        state_ = State::ChunkSize;
    } else if (!hasContentLength_) {
        state_ = State::ToClose;
    } else {
        state_ = State::Done;
    }
}

void TVHttpReplyReader::ChunkSizeRead(std::string_view line) {
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
        // Checked before each multiplication: size is below 2^56 here, so it stays below 2^60
        // after it and cannot overflow.
        if (size >> 56) throw EHttpError("bad chunk size");
        size = size * 16 + static_cast<unsigned>(HexValue(line[i]));
    }
    if (i == 0) throw EHttpError("bad chunk size");
    // Extensions after ';' are skipped: "1a;x=y" is a chunk of 26 bytes. Other text after the
    // digits is refused.
    std::string_view after = TrimBlanks(line.substr(i));
    if (!after.empty() && after.front() != ';') throw EHttpError("bad chunk size");
    if (size == 0) {
        state_ = State::Trailers;
    } else {
        remaining_ = size;
        state_ = State::ChunkData;
    }
}

void TVHttpReplyReader::Finish() {
    // Once the headers are complete, a close ends the body in whatever state it is, so a body
    // shorter than its Content-Length is returned as far as it came.
    if (state_ == State::StatusLine || state_ == State::Headers)
        throw EHttpError("connection closed before the reply headers ended");
    state_ = State::Done;
}

std::string ParseHttpReply(std::string_view bytes) {
    TVHttpReplyReader reader;
    reader.Feed(bytes);
    if (!reader.Done()) reader.Finish();
    return reader.TakeBody();
}

// ---------------------------------------------------------------------------
// Connecting

std::vector<std::size_t> InterleavedOrder(const std::vector<bool>& ipv6) {
    // The family of the first address leads and the two then alternate, each keeping its own
    // order: flags {1, 1, 1, 0} give first {0, 1, 2} and other {3}, so the order is 0, 3, 1, 2.
    // front() is reached only inside the loop, so an empty list is fine.
    std::vector<std::size_t> first, other;
    for (std::size_t i = 0; i < ipv6.size(); ++i) (ipv6[i] == ipv6.front() ? first : other).push_back(i);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

namespace {

using Clock = std::chrono::steady_clock;

// One name lookup on a thread of its own. getaddrinfo cannot be cancelled, and a
// name server that swallows queries holds it for as long as resolv.conf says
// (30 s and more): the caller waits only until its deadline, and a lookup still
// running then is left to end by itself. Its thread then holds the last reference
// to the lookup and touches nothing else; the process may end meanwhile.
struct Lookup {
    // Immutable once the thread runs.
    std::string host, service;

    // Shared, guarded by mutex.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;  // getaddrinfo's result
    std::vector<tcp::endpoint> found;

    // The thread owns its own copy of the shared_ptr, which keeps the mutex and the condition
    // variable alive here even after Resolve has given up and returned.
    static void Run(const std::shared_ptr<Lookup>& self) {
        pthread_setname_np(pthread_self(), "ks-resolve");
        // Asio's resolver asked with these hints (no flags), and so do we.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        int error = getaddrinfo(self->host.c_str(), self->service.c_str(), &hints, &list);
        std::vector<tcp::endpoint> found;
        // An exception leaving a thread's function would end the process, so running out of memory
        // becomes an ordinary lookup error.
        try {
            for (const addrinfo* a = list; a; a = a->ai_next) {
                if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
                // The endpoint has room for a sockaddr_in6 at most; the copy below would write
                // past it with anything longer. The copied family field is what makes the endpoint
                // IPv4 or IPv6.
                if (a->ai_addrlen > sizeof(sockaddr_in6)) continue;
                tcp::endpoint endpoint;
                std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
                found.push_back(endpoint);
            }
        } catch (...) {  // out of memory: no address
            found.clear();
            error = EAI_MEMORY;
        }
        if (list) freeaddrinfo(list);
        {
            std::lock_guard lock(self->mutex);
            self->error = error;
            self->found = std::move(found);
            self->finished = true;
        }
        self->done.notify_all();
    }
};

// The addresses of `host` in the resolver's order; throws EHttpError when it has
// none, or none by `deadline`.
std::vector<tcp::endpoint> Resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = std::to_string(port);
    std::thread thread;
    try {
        thread = std::thread(&Lookup::Run, lookup);
    } catch (const std::system_error& e) {
        throw EHttpError("cannot resolve " + host + ": " + e.what());
    }
    std::unique_lock lock(lookup->mutex);
    auto finished = [&] { return lookup->finished; };
    // A deadline of max means wait without limit. The timed wait below then finds the lookup
    // finished and returns true at once.
    if (deadline == Clock::time_point::max()) lookup->done.wait(lock, finished);
    if (!lookup->done.wait_until(lock, deadline, finished)) {
        lock.unlock();
        // The one thread of ours that nobody joins: see Lookup.
        thread.detach();
        throw EHttpError("cannot resolve " + host + ": no answer in time");
    }
    // Needs no lock from here on: finished is the last thing the thread sets, and join() waits for
    // it to end before the results are read.
    lock.unlock();
    thread.join();
    if (lookup->error != 0) throw EHttpError("cannot resolve " + host + ": " + gai_strerror(lookup->error));
    if (lookup->found.empty()) throw EHttpError("cannot resolve " + host + ": no address");
    // The vector is a member and not a local, so without the move it would be copied.
    return std::move(lookup->found);
}

// Connection attempts to the addresses of one host, raced as RFC 8305 says (Happy
// Eyeballs): the families interleaved, each attempt started AttemptDelay after
// the one before or at once when every attempt so far has failed, the first
// connection kept and every other attempt closed. Run on the caller's io_context,
// by the caller's thread only.
class ConnectRace {
public:
    // RFC 8305's recommended Connection Attempt Delay.
    static constexpr auto AttemptDelay = std::chrono::milliseconds(250);

    ConnectRace(asio::io_context& ioc, const std::vector<tcp::endpoint>& endpoints)
        : ioc_(ioc), stagger_(ioc), overall_(ioc) {
        std::vector<bool> ipv6;
        for (const tcp::endpoint& e : endpoints) ipv6.push_back(e.address().is_v6());
        for (std::size_t i : InterleavedOrder(ipv6)) order_.push_back(endpoints[i]);
    }

    // The connected socket; throws EHttpError when every attempt failed or none
    // succeeded by `deadline`.
    tcp::socket Run(Clock::time_point deadline, const std::string& what) {
        // The timer's handler may already be queued as a success when a connection wins, and
        // cancelling cannot call it back; hence the test of winner_ beside the error code.
        overall_.expires_at(deadline);
        overall_.async_wait([this](beast::error_code ec) {
            if (ec || winner_) return;
            timedOut_ = true;
            End();
        });
        StartNext();
        // An io_context that has run out of work stays stopped until restarted. run() returns only
        // when no handler is left, so none that refers to this object or its sockets is still
        // waiting when Run returns.
        ioc_.restart();
        ioc_.run();
        if (winner_) return std::move(*winner_);
        if (timedOut_) throw EHttpError("cannot connect to " + what + ": no connection in time");
        throw EHttpError("cannot connect to " + what + ": " + lastError_.message());
    }

private:
    // Starts one attempt and, if addresses remain, the timer for the next. Called by Run, by that
    // timer and by Connected after a failure; next_ only moves forward, so no address is tried
    // twice.
    void StartNext() {
        while (next_ < order_.size()) {
            const std::size_t i = next_++;
            attempts_.push_back(std::make_unique<tcp::socket>(ioc_));
            tcp::socket& socket = *attempts_.back();
            beast::error_code ec;
            socket.open(order_[i].protocol(), ec);
            if (ec) {
                lastError_ = ec;
                continue;  // no socket of this family here: the next address at once
            }
            ++pending_;
            socket.async_connect(order_[i], [this, &socket](beast::error_code ec) { Connected(socket, ec); });
            if (next_ < order_.size()) {
                const unsigned generation = ++staggerGeneration_;
                stagger_.expires_after(AttemptDelay);
                stagger_.async_wait([this, generation](beast::error_code ec) {
                    // A wait replaced by a later attempt's is no one's turn.
                    if (!ec && generation == staggerGeneration_ && !ended_) StartNext();
                });
            }
            return;
        }
        // With attempts still pending the race goes on, and the last of them to fail comes back
        // here through Connected.
        if (pending_ == 0) End();  // every address tried, every attempt failed
    }

    // Runs once for each async_connect, including those that End closes. The ended_ test keeps
    // their aborted results from replacing lastError_. A failure starts the next address even
    // while other attempts are still out.
    void Connected(tcp::socket& socket, beast::error_code ec) {
        --pending_;
        if (ended_) return;
        if (!ec) {
            // The move leaves the socket in attempts_ closed, so End passes over it and closes
            // only the losers.
            winner_.emplace(std::move(socket));
            End();
            return;
        }
        lastError_ = ec;
        beast::error_code ignored;
        socket.close(ignored);
        // A failed attempt hands its turn on at once.
        ++staggerGeneration_;
        stagger_.cancel();
        StartNext();
    }

    // The race is over: every attempt still out is closed, the timers cancelled,
    // and the io_context runs out of work.
    void End() {
        ended_ = true;
        beast::error_code ignored;
        for (auto& socket : attempts_)
            if (socket->is_open()) socket->close(ignored);
        stagger_.cancel();
        overall_.cancel();
    }

    asio::io_context& ioc_;
    std::vector<tcp::endpoint> order_;
    // The connect handlers hold references to these sockets; behind pointers they stay put when
    // the vector grows.
    std::vector<std::unique_ptr<tcp::socket>> attempts_;  // one per attempt started; stable addresses
    asio::steady_timer stagger_, overall_;
    std::size_t next_ = 0;
    int pending_ = 0;
    // Numbers the waits on stagger_. A wait that has already expired may have its handler queued,
    // where cancel() cannot reach it. Say wait 1 expires just as an attempt fails: Connected
    // raises the number to 2, so the queued handler, holding 1, does nothing and only one new
    // attempt starts.
    unsigned staggerGeneration_ = 0;
    bool ended_ = false;
    bool timedOut_ = false;
    // Reported as it stands only if no address was tried; each failure replaces it.
    beast::error_code lastError_ = asio::error::host_not_found;
    std::optional<tcp::socket> winner_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The client

struct TVHttp::Impl {
    // Run only by Post, on the caller's thread, one operation at a time.
    asio::io_context ioc;
    // Empty while not connected. Declared after ioc so that it is destroyed first, as the socket
    // needs its io_context.
    std::optional<beast::tcp_stream> stream;

    // Runs one asynchronous operation to completion. Beast's synchronous calls
    // ignore the stream's expiry, so every wait goes through here.
    template <class Start>
    beast::error_code Run(Start&& start, std::size_t* transferred = nullptr) {
        beast::error_code result = asio::error::operation_aborted;
        bool finished = false;
        std::size_t count = 0;
        // The handler writes to locals by reference. That holds because ioc.run() below does not
        // return while the operation is outstanding. The count is taken only when the operation's
        // second result is a number, as it is for reads and writes.
        start([&](beast::error_code ec, auto&& value) {
            result = ec;
            finished = true;
            if constexpr (std::is_convertible_v<decltype(value), std::size_t>) count = value;
        });
        ioc.restart();
        ioc.run();
        if (!finished) return asio::error::operation_aborted;
        if (transferred) *transferred = count;
        return result;
    }
};

TVHttp::TVHttp() : impl_(std::make_unique<Impl>()) {}

TVHttp::~TVHttp() { Disconnect(); }

void TVHttp::Disconnect() {
    if (!impl_->stream) return;
    // Errors are ignored because the peer may have gone already. A repeated call finds no stream
    // and does nothing.
    beast::error_code ignored;
    impl_->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->stream->socket().close(ignored);
    impl_->stream.reset();
}

std::string TVHttp::Post(const std::string& url, const std::string& body) {
    // Parsed before the old connection is dropped, so a bad URL throws and leaves that connection
    // as it was.
    const TVHttpUrl target = ParseHttpUrl(url);
    Disconnect();
    Impl& io = *impl_;

    // Every wait ends at ReadTimeout from its start, and all of them by TotalTimeout
    // from here.
    const Clock::time_point never = Clock::time_point::max();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = TotalTimeout > 0 ? start + std::chrono::milliseconds(TotalTimeout) : never;
    // Worked out anew for each wait. With TotalTimeout 30000 and ReadTimeout 10000, a read begun
    // 25 s in ends at 30 s and not at 35 s. Zero or less switches a limit off.
    auto waitEnd = [&] {
        if (ReadTimeout <= 0) return end;
        return std::min(end, Clock::now() + std::chrono::milliseconds(ReadTimeout));
    };
    auto expire = [&] {
        const Clock::time_point until = waitEnd();
        if (until == never)
            io.stream->expires_never();
        else
            io.stream->expires_at(until);
    };

    const std::vector<tcp::endpoint> endpoints = Resolve(target.connectHost, target.port, waitEnd());
    ConnectRace race(io.ioc, endpoints);
    // Lookup and connection each get a ReadTimeout of their own. If either throws, no stream
    // exists yet, so both can stand outside the try block.
    io.stream.emplace(race.Run(waitEnd(), target.hostHeader));
    try {
        // The fields go out in the order they are inserted. prepare_payload() is
        // never called: it would move Content-Length and could add fields.
        http::request<http::string_body> request{http::verb::post, target.target, 10};
        // The 10 given to the request is Beast's number for HTTP/1.0.
        request.insert(http::field::connection, "keep-alive");
        request.insert(http::field::content_type, "application/x-www-form-urlencoded");
        // Set by hand from the same body that is sent, so the two must change together.
        request.insert(http::field::content_length, std::to_string(body.size()));
        request.insert(http::field::host, target.hostHeader);
        request.insert(http::field::accept, "text/html, */*");
        request.insert(http::field::user_agent, UserAgent);
        request.body() = body;

        expire();
        beast::error_code ec = io.Run([&](auto handler) { http::async_write(*io.stream, request, std::move(handler)); });
        if (ec == beast::error::timeout) throw EHttpError("cannot send the request in time");
        if (ec) throw EHttpError("cannot send the request: " + ec.message());

        TVHttpReplyReader reader(MaxBodyBytes);
        std::array<char, 16384> buffer;
        while (!reader.Done()) {
            std::size_t n = 0;
            expire();
            ec = io.Run([&](auto handler) { io.stream->async_read_some(asio::buffer(buffer), std::move(handler)); },
                        &n);
            // Fed before the error code is looked at, so bytes that arrive together with an error
            // are not lost.
            if (n > 0) reader.Feed(std::string_view(buffer.data(), n));
            // A reset counts as a close like any other: Finish accepts it once the headers are
            // complete and throws otherwise.
            if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                if (!reader.Done()) reader.Finish();
                break;
            }
            if (ec == beast::error::timeout) {
                // Both limits end in the same error code, so the clock tells which one ran out.
                if (Clock::now() >= end) throw EHttpError("no whole reply within " + std::to_string(TotalTimeout) + " ms");
                throw EHttpError("no data for " + std::to_string(ReadTimeout) + " ms");
            }
            if (ec) throw EHttpError("cannot read the reply: " + ec.message());
        }
        // On success the connection stays open until the next Post, Disconnect or the destructor;
        // the next Post opens a new one and does not reuse it.
        return reader.TakeBody();
    } catch (...) {
        // After a failure the stream may be closed or stand in the middle of a reply, so it is
        // dropped before the error goes on to the caller.
        Disconnect();
        throw;
    }
}
