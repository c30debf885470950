// The HTTP client's pure parts: URL splitting, the form body, the reply reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TVHttpUnit.h"

using namespace std::string_literals;

namespace {

TEST(ParseHttpUrl, Cases) {
    struct Case {
        const char* url;
        const char* connectHost;
        int port;
        const char* target;
        const char* hostHeader;
    };
    const Case cases[] = {
        {"http://kestrune.example.net/kestrune/e/init.php", "kestrune.example.net", 80, "/kestrune/e/init.php",
         "kestrune.example.net"},
        {"http://127.0.0.1:8642/a/b/init.php", "127.0.0.1", 8642, "/a/b/init.php", "127.0.0.1:8642"},
        {"http://Host.Example:80/x", "Host.Example", 80, "/x", "Host.Example"},  // port 80 is not written
        {"http://h:0080/x", "h", 80, "/x", "h"},
        {"HTTP://h/x", "h", 80, "/x", "h"},
        {"h:81/x", "h", 81, "/x", "h:81"},  // no scheme counts as http
        {"http://h", "h", 80, "/", "h"},
        {"http://h:8080", "h", 8080, "/", "h:8080"},
        {"http://h:/x", "h", 80, "/x", "h"},  // an empty port is the default one
        {"http://h/p/d.php?a=1&b=%20#frag", "h", 80, "/p/d.php?a=1&b=%20", "h"},  // fragment not sent
        {"http://h?q=1", "h", 80, "/?q=1", "h"},
        {"http://h#top", "h", 80, "/", "h"},
        {"http://user:pw@h:81/x", "h", 81, "/x", "h:81"},
        {"http://[::1]:8642/x", "::1", 8642, "/x", "[::1]:8642"},
        {"http://[::1]/x", "::1", 80, "/x", "[::1]"},
        {"http://h/a b", "h", 80, "/a b", "h"},  // the target goes out exactly as written
        {"h/go?to=http://x/", "h", 80, "/go?to=http://x/", "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TVHttpUrl url = ParseHttpUrl(c.url);
        EXPECT_EQ(url.connectHost, c.connectHost);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.hostHeader, c.hostHeader);
    }
}

TEST(ParseHttpUrl, Refused) {
    for (const char* url : {"https://h/x", "ftp://h/x", "http:///x", "http://", "", "http://h:0/x", "http://h:65536/x",
                            "http://h:8a/x", "http://[::1/x"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(ParseHttpUrl(url), EHttpError);
    }
}

TEST(EncodeForm, Cases) {
    struct Case {
        std::vector<std::string> lines;
        const char* want;
    };
    const Case cases[] = {
        {{"ver=1.1"}, "ver=1%2E1"},
        {{}, ""},
        {{"a=x y"}, "a=x+y"},
        {{"a=&"}, "a=%26"},
        {{"a=b=c"}, "a=b%3Dc"},                       // only the first "=" separates
        {{"a b=c"}, "a b=c"},                         // the name is not encoded
        {{"a="}, "a="},
        {{"plain line"}, "plain line"},               // no "=": as it is
        {{"a=1", "b=2"}, "a=1&b=2&"},                 // two lines: a closing "&"
        {{"a=1", "b=2", "c=3"}, "a=1&b=2&c=3&"},
        {{"v=\xE9\x01~-_.*"}, "v=%E9%01%7E%2D%5F%2E%2A"},
        {{"  a=1"}, "a=1"},                           // the whole body is trimmed
        {{"a=1  "}, "a=1++"},                         // spaces in a value are already "+"
        {{"a \t"}, "a"},
        {{"\x01\x20"}, ""},
        {{"", ""}, "&&"},
        {{" ", " "}, "& &"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(EncodeForm(c.lines), c.want);
    }
}

// Replies the reader accepts, and the body each gives.
struct GoodReply {
    const char* name;
    std::string bytes;
    std::string body;
};

const std::vector<GoodReply>& GoodReplies() {
    static const std::vector<GoodReply> replies = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"content-length, extra bytes ignored", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", "hel"},
        {"header names in any case", "HTTP/1.0 200 OK\r\ncontent-LENGTH:   2  \r\n\r\nhello", "he"},
        {"close-delimited", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of\r\nit\0!"s, "all of\r\nit\0!"s},
        {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nokay", "ok"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n",
         "hello, world"},
        {"chunked, hex sizes and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\na\r\n0123456789\r\nA \r\nabcdefghij\r\n0\r\nX-T: 1\r\n\r\n",
         "0123456789abcdefghij"},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor", "hellowor"},
        {"chunked wins over Content-Length 0",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "ab"},
        {"Content-Length wins over chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n2\r\nab\r\n0\r\n\r\n", "2\r\na"},
        {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored", ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", ""},
        {"100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         "ok"},
        {"empty Location", "HTTP/1.1 200 OK\r\nLocation:\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", "only this"},
        {"status line of two fields", "ICY 200\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"a line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"299", "HTTP/1.1 299 Whatever\r\nContent-Length: 2\r\n\r\nok", "ok"},
    };
    return replies;
}

TEST(ParseHttpReply, Accepted) {
    for (const GoodReply& r : GoodReplies()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ParseHttpReply(r.bytes), r.body);
    }
}

// However the bytes arrive, the reader gives the same body.
TEST(ParseHttpReply, SplitAtEveryOffset) {
    for (const GoodReply& r : GoodReplies()) {
        for (std::size_t cut = 0; cut <= r.bytes.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << r.name << " cut at " << cut);
            TVHttpReplyReader reader;
            reader.Feed(std::string_view(r.bytes).substr(0, cut));
            reader.Feed(std::string_view(r.bytes).substr(cut));
            if (!reader.Done()) reader.Finish();
            ASSERT_EQ(reader.Body(), r.body);
        }
        SCOPED_TRACE(testing::Message() << r.name << " byte by byte");
        TVHttpReplyReader reader;
        for (char c : r.bytes) reader.Feed(std::string_view(&c, 1));
        if (!reader.Done()) reader.Finish();
        EXPECT_EQ(reader.Body(), r.body);
    }
}

// With a bound on the body, every good reply reads as before when its body fits, and
// one that is longer ends after the bound plus one byte, however the bytes arrive.
TEST(ParseHttpReply, BodyBound) {
    for (const GoodReply& r : GoodReplies()) {
        for (std::size_t bound : {r.body.size() + 1, r.body.size(), std::size_t{1}}) {
            if (bound == 0) continue;  // 0 is no bound
            const std::string want = r.body.substr(0, bound + 1);
            for (std::size_t piece : {std::size_t{1}, std::size_t{3}, r.bytes.size()}) {
                SCOPED_TRACE(testing::Message() << r.name << " bound " << bound << " pieces of " << piece);
                TVHttpReplyReader reader(bound);
                for (std::size_t at = 0; at < r.bytes.size() && !reader.Done(); at += piece)
                    reader.Feed(std::string_view(r.bytes).substr(at, piece));
                if (!reader.Done()) reader.Finish();
                ASSERT_EQ(reader.Body(), want);
            }
        }
    }
    // A body that never ends is read no further than the bound.
    TVHttpReplyReader endless(10);
    endless.Feed("HTTP/1.0 200 OK\r\n\r\n");
    for (int i = 0; i < 1000 && !endless.Done(); ++i) endless.Feed(std::string(1, "0123456789abcdef"[i % 16]));
    EXPECT_TRUE(endless.Done());
    EXPECT_EQ(endless.Body(), "0123456789a");
}

TEST(ParseHttpReply, Refused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"closed in the headers", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
        {"closed after a 100", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"302 with Location", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n"},
        {"200 with Location", "HTTP/1.1 200 OK\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nok"},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
        {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n\r\n"},
        {"500", "HTTP/1.0 500 Internal Server Error\r\n\r\nboom"},
        {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
        {"no status number", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"status with letters", "HTTP/1.1 20x OK\r\n\r\nok"},
        {"status line of one field", "HTTP/1.1\r\n\r\nok"},
        {"not HTTP at all", "Kestrune:BeginKestrune:End"},
        {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n"},
        {"bad chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n"},
        {"chunk size too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000000\r\n"},
        {"header section too long",
         "HTTP/1.1 200 OK\r\nX: " + std::string(TVHttpReplyReader::MaxHeaderBytes, 'a') + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ParseHttpReply(c.bytes), EHttpError);
    }
}

// A failure status is known from the headers alone: no body needs to arrive.
TEST(ParseHttpReply, FailureSeenAtEndOfHeaders) {
    TVHttpReplyReader reader;
    reader.Feed("HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n");
    EXPECT_THROW(reader.Feed("\r\n"), EHttpError);
}

}  // namespace

namespace {

// The order of the connection attempts (RFC 8305): the resolver's first address,
// then the families in turn, each in the resolver's order.
TEST(InterleavedOrder, Cases) {
    struct Case {
        std::vector<bool> ipv6;
        std::vector<std::size_t> want;
    };
    const Case cases[] = {
        {{}, {}},
        {{true}, {0}},
        {{true, false}, {0, 1}},
        {{false, true}, {0, 1}},
        {{true, true, false}, {0, 2, 1}},            // IPv4 second, not after every IPv6 address
        {{true, true, true, false, false}, {0, 3, 1, 4, 2}},
        {{false, false, true}, {0, 2, 1}},
        {{true, false, false, false}, {0, 1, 2, 3}},  // one family left over: in its order
        {{false, false}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ipv6));
        EXPECT_EQ(InterleavedOrder(c.ipv6), c.want);
    }
}

}  // namespace
