// TVTransfer: the exact request on the wire, the reply rules against scripted
// servers, and the three peeling steps.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "TVTransferUnit.h"
#include "TestServers.h"

using nettest::ReplyScript;
using nettest::ScriptedServer;
using nettest::ZlibCompress;

namespace {

const std::string Previous = "previous response";

// The i / 7 term keeps the bytes from repeating every 256 positions, which i * 131 alone would do;
// together they repeat every 896, so a block that is lost, doubled or moved is likely to show in a
// comparison. For example, i = 7 gives 917 + 1 = 918, and 918 & 0xFF = 150.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// windowBits picks the wrapper zlib writes: -15 gives bare deflate data with no header or
// checksum, and 15 + 16 gives a gzip header and trailer. Both carry the same compressed text, so a
// test that feeds them to Inflate varies only the format around it.
std::string RawDeflate(const std::string& data, int windowBits) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is asked after the init because its answer depends on the stream's settings.
    // With that much room a single deflate call with Z_FINISH can write the whole stream, so no
    // output loop is needed.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // The buffer was sized for the worst case; total_out is what was really written, and without
    // the cut the stream would end in zero bytes.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string WithDictionary(const std::string& data) {
    z_stream zs{};
    deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    const std::string dict = "dictionary";
    // The dictionary has to be set after the init and before the first deflate call. The header
    // then carries the dictionary flag and only the dictionary's checksum, so a reader can't go on
    // until it is given the same ten bytes.
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// ---------------------------------------------------------------------------
// The request

TEST(TransferRequest, BytesOnTheWire) {
    struct Case {
        std::string target;  // appended to http://127.0.0.1:<port>
        std::vector<std::string> lines;
        std::string requestTarget;
        std::string body;
    };
    // A single line goes out with no separator, but with two lines each is followed by &, the last
    // one too. Within a value the dot becomes %2E, a blank becomes + and & becomes %26, while the
    // first = of the line stays. The fragment #part is not sent, and an empty path is asked for as
    // /.
    const Case cases[] = {
        {"/kestrune.example.net/kestrune/e/init.php", {"ver=1.1"}, "/kestrune.example.net/kestrune/e/init.php",
         "ver=1%2E1"},
        {"/s.php?x=1&y=2#part", {"a=x y", "b=&"}, "/s.php?x=1&y=2", "a=x+y&b=%26&"},
        {"", {}, "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ScriptedServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
        TVTransfer transfer;
        std::string reply;
        transfer.Post(server.Url(c.target), c.lines, reply);
        EXPECT_EQ(reply, "ok");
        // The whole request is compared as one string, so the order of the headers, their spelling
        // and the line ends all count. Content-Length is the length after encoding: "a=x+y&b=%26&"
        // gives 12, although the two lines hold 8 characters.
        const std::string want = "POST " + c.requestTarget + " HTTP/1.0\r\n"
                                 "Connection: keep-alive\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: " + std::to_string(c.body.size()) + "\r\n"
                                 "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"
                                 "Accept: text/html, */*\r\n"
                                 "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
                                 "\r\n" + c.body;
        // If no request arrived, the fallback text appears in the failure message instead of an
        // exception ending the test.
        EXPECT_EQ(server.Request(0).value_or("<no request>"), want);
    }
}

TEST(TransferRequest, SecondPostClosesTheFirstConnection) {
    // The server keeps each connection open after a Content-Length reply.
    ReplyScript script{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"}, true};
    ScriptedServer server(script);
    TVTransfer transfer;
    std::string reply;
    transfer.Post(server.Url("/a"), {"n=1"}, reply);
    EXPECT_EQ(reply, "one");
    transfer.Post(server.Url("/b"), {"n=2"}, reply);
    EXPECT_EQ(reply, "one");
    // The transfer object is still alive here, so the close seen by the server can't come from its
    // destructor.
    EXPECT_TRUE(server.ClosedByClient(0));
    // Two connections for two posts: the first is not reused, even though the request asks for
    // keep-alive and the server left it open.
    EXPECT_EQ(server.Connections(), 2u);
}

// ---------------------------------------------------------------------------
// Reply rules over a real socket

TEST(TransferReply, Rules) {
    // When success is false, body is not looked at: both Response and the output string must then
    // still hold Previous.
    struct Case {
        const char* name;
        ReplyScript script;
        bool success;
        std::string body;
    };
    // This body is sent without a length, in pieces of 1000 and 299000 bytes, so the client has to
    // keep reading and joining until the server closes.
    const std::string big = Pattern(300000);
    // Each character becomes a piece of its own, so status line, chunk sizes and CR LF pairs can
    // be split between any two reads. A parser that expects a whole line or chunk in one read
    // would fail here.
    std::vector<std::string> trickle;
    for (char c : std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"))
        trickle.emplace_back(1, c);
    // A reply counts as good with status 200 or 204 and no Location header; a Location spoils even
    // a 200. A body that ends early because the server closed is still good: 5 of the 50 promised
    // bytes give "short". A connection closed before the headers are complete is a failure, as is
    // a status line without a number.
    const Case cases[] = {
        {"content-length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, true, "hello"},
        {"content-length, server keeps the connection",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true}, true, "hello"},
        {"close-delimited", {{"HTTP/1.0 200 OK\r\n\r\n", big.substr(0, 1000), big.substr(1000)}}, true, big},
        {"chunked", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nKest\r\n", "4\r\nrune\r\n0\r\n\r\n"}},
         true, "Kestrune"},
        {"chunked, one byte at a time", {trickle}, true, "abc"},
        {"100 then 200", {{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, true,
         "ok"},
        {"204", {{"HTTP/1.1 204 No Content\r\n\r\n"}, true}, true, ""},
        {"body cut short", {{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"}}, true, "short"},
        {"302 with Location", {{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"}},
         false, ""},
        {"200 with Location", {{"HTTP/1.1 200 OK\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nok"}}, false, ""},
        {"404 with a body", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}}, false, ""},
        {"status without a number", {{"HTTP/1.1 OK\r\n\r\nok"}}, false, ""},
        {"closed without a reply", {{}}, false, ""},
        {"closed in the headers", {{"HTTP/1.1 200 OK\r\nContent-Le"}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        TVTransfer transfer;
        // Both strings start with a known old text. A failed Post must leave them as they were,
        // and an empty start value could not tell "left alone" from "cleared".
        transfer.Response = Previous;
        std::string reply = Previous;
        transfer.Post(server.Url("/init.php"), {"ver=1.1"}, reply);
        EXPECT_EQ(transfer.Response, c.success ? c.body : Previous);
        EXPECT_EQ(reply, c.success ? c.body : Previous);
    }
}

TEST(TransferReply, SilenceBeyondTheReadTimeoutFails) {
    struct Case {
        const char* name;
        ReplyScript script;
    };
    // The flag true keeps the connection open, so only the client's own timeout can end the Post.
    // That is the difference from "body cut short" above: bytes followed by a close are accepted,
    // while the same kind of partial body followed by silence is thrown away, here "part" and the
    // "ab" of a four-byte chunk.
    const Case cases[] = {
        {"nothing at all", {{}, true}},
        {"headers, then nothing", {{"HTTP/1.0 200 OK\r\n\r\npart"}, true}},
        {"half a chunked body", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab"}, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        TVTransfer transfer;
        transfer.SetReadTimeout(300);  // the silence lasts until the server stops
        transfer.Response = Previous;
        std::string reply = Previous;
        transfer.Post(server.Url("/"), {"ver=1.1"}, reply);
        EXPECT_EQ(transfer.Response, Previous);
        EXPECT_EQ(reply, Previous);
    }
}

TEST(TransferReply, NoConnectionLeavesResponse) {
    const std::uint16_t port = nettest::UnusedPort();
    ScriptedServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    // The https URL names the port of a server that is listening, so a connection count of zero
    // shows that the scheme was turned down and not that nobody answered. The last entry is
    // wrapped in std::string because the elements of the braced list must share one type.
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/x",  // refused
                                  "https://127.0.0.1:" + std::to_string(server.Port()) + "/x",
                                  std::string("gopher://127.0.0.1/x")}) {
        SCOPED_TRACE(url);
        TVTransfer transfer;
        transfer.Response = Previous;
        std::string reply = Previous;
        transfer.Post(url, {"ver=1.1"}, reply);
        EXPECT_EQ(transfer.Response, Previous);
        EXPECT_EQ(reply, Previous);
    }
    EXPECT_EQ(server.Connections(), 0u);  // https is refused before connecting
}

// The whole road of a reply: envelope, zlib, XOR, over a socket.
TEST(TransferReply, PeeledEndToEnd) {
    const std::string key = "0123456789abcdef";
    // XOR with a repeating key undoes itself, so this prepares text that Decode turns back with
    // the same key. The key position follows the byte's index from the start of the text.
    auto xored = [&](std::string s) {
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key[i % key.size()]);
        return s;
    };
    struct Case {
        const char* name;
        std::string plain;    // what Decode must give
        std::string payload;  // between the markers
    };
    // With lengths that are exact multiples of 1024, code that inflates through a fixed buffer of
    // such a size must tell "buffer just filled" from "stream finished". The text is XOR-ed first
    // and compressed afterwards, so the peeling has to inflate before it decodes.
    const std::string p1024 = Pattern(1024), p2048 = Pattern(2048), p5000 = Pattern(5000);
    const std::string z5000 = ZlibCompress(xored(p5000));
    const Case cases[] = {
        {"exactly 1024 bytes", p1024, ZlibCompress(xored(p1024))},
        {"exactly 2048 bytes", p2048, ZlibCompress(xored(p2048))},
        {"extra bytes after the stream", p5000, z5000 + "trailing junk"},
        {"stream cut in the middle", "", z5000.substr(0, z5000.size() / 2)},  // a prefix, checked below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no Content-Length, so the close ends the body, and the binary payload has to
        // come through with its zero bytes intact.
        ScriptedServer server({{"HTTP/1.0 200 OK\r\n\r\n", "Kestrune:Begin" + c.payload + "Kestrune:End"}});
        TVTransfer transfer;
        std::string reply, text;
        transfer.Post(server.Url("/init.php"), {"ver=1.1"}, reply);
        // The steps must run in this order, each working on what the one before left in Response:
        // strip the markers, inflate, then XOR.
        ASSERT_TRUE(transfer.Unwrap("Kestrune", "Kestrune"));
        EXPECT_EQ(transfer.Response, c.payload);
        transfer.Inflate();
        transfer.Decode(key, text);
        EXPECT_EQ(text, transfer.Response);
        // An empty plain marks the cut stream. How much of it can be inflated depends on where the
        // compressed blocks fall, so the test asks only for a non-empty, incomplete prefix of the
        // text. The prefix decodes correctly because the key is counted from the first byte.
        if (c.plain.empty()) {
            EXPECT_GT(text.size(), 0u);
            EXPECT_LT(text.size(), p5000.size());
            EXPECT_EQ(text, p5000.substr(0, text.size()));
        } else {
            EXPECT_EQ(text, c.plain);
        }
    }
    // A small reply that would inflate past the cap.
    const std::string bomb = ZlibCompress(std::string(TVTransfer::MaxInflatedBytes + 1, 'k'));
    ScriptedServer server({{"HTTP/1.0 200 OK\r\n\r\n", "Kestrune:Begin" + bomb + "Kestrune:End"}});
    TVTransfer transfer;
    std::string reply;
    transfer.Post(server.Url("/init.php"), {"ver=1.1"}, reply);
    ASSERT_TRUE(transfer.Unwrap("Kestrune", "Kestrune"));
    // The limit raises an error instead of cutting the text short, and Response keeps the
    // compressed bytes as they were before the call.
    EXPECT_THROW(transfer.Inflate(), ECompressionError);
    EXPECT_EQ(transfer.Response, bomb);
}

// ---------------------------------------------------------------------------
// Peeling steps

TEST(TransferUnwrap, Cases) {
    struct Case {
        const char* response;
        const char* begin;
        const char* end;
        bool ok;
        const char* want;  // Response afterwards
    };
    // Response must begin with begin + ":Begin" and finish with end + ":End", matched by case and
    // with nothing outside them, not even a line end. Only the outermost markers go:
    // "A:BeginB:EndB:End" leaves "B:End". In the last two rows the text has 11 characters; the
    // markers need 7 + 5 = 12 with "n", so they share a letter, and 7 + 4 = 11 with an empty end,
    // an exact fit. Both leave nothing.
    const Case cases[] = {
        {"Kestrune:BeginabcKestrune:End", "Kestrune", "Kestrune", true, "abc"},
        {"Kestrune:BeginKestrune:End", "Kestrune", "Kestrune", true, ""},
        {" Kestrune:BeginabcKestrune:End", "Kestrune", "Kestrune", false, " Kestrune:BeginabcKestrune:End"},
        {"Kestrune:BeginabcKestrune:End\r\n", "Kestrune", "Kestrune", false, "Kestrune:BeginabcKestrune:End\r\n"},
        {"kestrune:BeginabcKestrune:End", "Kestrune", "Kestrune", false, "kestrune:BeginabcKestrune:End"},
        {"Kestrune:BeginabcKESTRUNE:END", "Kestrune", "Kestrune", false, "Kestrune:BeginabcKESTRUNE:END"},
        {"Kestrune:Begin", "Kestrune", "Kestrune", false, "Kestrune:Begin"},
        {"", "Kestrune", "Kestrune", false, ""},
        {"A:Beginx:y:EndB:End", "A", "B", true, "x:y:End"},
        {"A:BeginB:EndB:End", "A", "B", true, "B:End"},
        // The markers overlap: nothing lies between them.
        {"A:Begin:End", "A", "n", true, ""},
        {"A:Begin:End", "A", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        TVTransfer transfer;
        transfer.Response = c.response;
        EXPECT_EQ(transfer.Unwrap(c.begin, c.end), c.ok);
        EXPECT_EQ(transfer.Response, c.want);
    }
    TVTransfer binary;
    // The length is given because a plain literal would stop at the first zero byte: 14 for the
    // opening marker, 3 bytes of content and 12 for the closing marker make 29.
    binary.Response = std::string("Kestrune:Begin\0\xFF\0Kestrune:End", 29);
    EXPECT_TRUE(binary.Unwrap("Kestrune", "Kestrune"));
    EXPECT_EQ(binary.Response, std::string("\0\xFF\0", 3));
}

TEST(TransferDecode, Cases) {
    struct Case {
        std::string data;
        std::string key;
        std::string want;
    };
    // A key of blanks flips the bit 0x20, which turns small letters into capitals. The last row
    // has 17 characters for a key of 16, so the q is XOR-ed with the first key byte again: 0x71 ^
    // 0x20 = 0x51.
    const Case cases[] = {
        // key bytes 1, 2, 3, 1, 2, 3, 1
        {std::string(7, '\0'), "\x01\x02\x03", "\x01\x02\x03\x01\x02\x03\x01"},
        {"", "abc", ""},
        {"abc", "abc", std::string(3, '\0')},
        {std::string("\0\xFF", 2), "\xFF", std::string("\xFF\0", 2)},
        {"abcdefghijklmnopq", std::string(16, ' '), "ABCDEFGHIJKLMNOP\x51"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        TVTransfer transfer;
        transfer.Response = c.data;
        // Old content shows that Decode replaces the output string and does not append to it, even
        // when the data is empty.
        std::string out = "stale";
        transfer.Decode(c.key, out);
        EXPECT_EQ(transfer.Response, c.want);
        EXPECT_EQ(out, c.want);
        // Twice gives the text back, each call starting at the first key byte.
        transfer.Decode(c.key, out);
        EXPECT_EQ(out, c.data);
    }
}

TEST(TransferInflate, Accepted) {
    const std::string p1024 = Pattern(1024), p2048 = Pattern(2048), p100k = Pattern(100000);
    const std::string z100k = ZlibCompress(p100k);
    struct Case {
        const char* name;
        std::string input;
        std::string want;
    };
    // Empty input and a bare two-byte header are no errors; they give an empty text. Bytes after
    // the end of the stream are ignored, even though the ten used here end in 78 9c, which looks
    // like the start of another zlib stream.
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly 1024", ZlibCompress(p1024), p1024},
        {"exactly 2048", ZlibCompress(p2048), p2048},
        {"1023", ZlibCompress(p1024.substr(1)), p1024.substr(1)},
        {"empty stream", ZlibCompress(""), ""},
        {"extra bytes after the stream", z100k + std::string("\0garbage\x78\x9c", 10), p100k},
        {"header only", z100k.substr(0, 2), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVTransfer transfer;
        transfer.Response = c.input;
        transfer.Inflate();
        EXPECT_EQ(transfer.Response, c.want);
    }
}

TEST(TransferInflate, CutOffStreamGivesWhatWasDecompressed) {
    const std::string plain = Pattern(100000);
    const std::string z = ZlibCompress(plain);
    // The last four bytes of a zlib stream are its Adler-32 checksum. A cut of 5 therefore also
    // takes the last byte of deflate data, while a cut of 1 only damages the checksum, so the
    // result may be as long as the full text.
    for (std::size_t cut : {z.size() / 4, z.size() / 2, z.size() - 5, z.size() - 1}) {
        SCOPED_TRACE(cut);
        TVTransfer transfer;
        transfer.Response = z.substr(0, cut);
        transfer.Inflate();
        EXPECT_LE(transfer.Response.size(), plain.size());
        EXPECT_EQ(transfer.Response, plain.substr(0, transfer.Response.size()));
    }
    // Everything but the checksum: all of the text is there.
    TVTransfer transfer;
    // A missing checksum is accepted, whereas a complete but wrong one is an error in the next
    // test.
    transfer.Response = z.substr(0, z.size() - 4);
    transfer.Inflate();
    EXPECT_EQ(transfer.Response, plain);
}

TEST(TransferInflate, BadDataRaisesAndKeepsResponse) {
    const std::string plain = Pattern(5000);
    std::string badChecksum = ZlibCompress(plain);
    // The last byte belongs to the checksum, so the text itself still inflates correctly and only
    // the final comparison can fail.
    badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
    std::string damaged = ZlibCompress(plain);
    // XOR with a value other than zero is certain to change the byte. If the decoder can still
    // read the altered data, the checksum is left to catch the wrong text.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    struct Case {
        const char* name;
        std::string input;
    };
    // The first two header bytes, read as one big-endian number, must be a multiple of 31. 0x789C
    // is 30876 = 31 * 996, while 0x789D leaves a remainder of 1, so those two bytes alone are
    // refused although a valid bare header is accepted.
    const Case cases[] = {
        {"raw deflate", RawDeflate(plain, -15)},
        {"gzip", RawDeflate(plain, 15 + 16)},
        {"preset dictionary", WithDictionary(plain)},
        {"Adler-32 mismatch", badChecksum},
        {"damaged deflate data", damaged},
        {"not compressed", "this is not zlib data"},
        {"bad header check", "\x78\x9d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVTransfer transfer;
        transfer.Response = c.input;
        // A try block is used so that the message can be checked as well as the type. ADD_FAILURE
        // is reached only if nothing was thrown, and it does not leave the test, so Response is
        // compared in either case.
        try {
            transfer.Inflate();
            ADD_FAILURE() << "no error";
        } catch (const ECompressionError& e) {
            EXPECT_STREQ(e.what(), "Error");
        }
        EXPECT_EQ(transfer.Response, c.input);
    }
}

TEST(TransferInflate, OutputCapped) {
    // The limit is inclusive: exactly this many bytes pass, and one more raises the error with the
    // input left in place.
    const std::size_t cap = TVTransfer::MaxInflatedBytes;
    {
        TVTransfer transfer;
        transfer.Response = ZlibCompress(std::string(cap, 'k'));
        transfer.Inflate();
        EXPECT_EQ(transfer.Response.size(), cap);
    }
    {
        const std::string input = ZlibCompress(std::string(cap + 1, 'k'));
        TVTransfer transfer;
        transfer.Response = input;
        EXPECT_THROW(transfer.Inflate(), ECompressionError);
        EXPECT_EQ(transfer.Response, input);
    }
}

}  // namespace
