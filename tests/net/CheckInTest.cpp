// The configuration and the start-up check-in, against the reference script
// under PHP's built-in server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "System.h"
#include "TVErrors.h"
#include "TVSerializeUnit.h"
#include "initUnit.h"
#include "TestServers.h"

using nettest::ExitCalled;
using nettest::PhpServer;
using nettest::ScriptedServer;
using nettest::SysRecorder;
using nettest::TempDir;

namespace {

// The reference server's folder is named after the default production host.
const std::string ServerHost = "kestrune.example.net";
const std::string ServerRoot = std::string(KESTRUNE_SOURCE_DIR) + "/server";
const std::string CommittedSettings = ServerRoot + "/" + ServerHost + "/kestrune/e/settings.ini.php";

const std::string Failed1 = "Error connection to server, Pleser check your Internet Connection [1]";
const std::string Failed2 = "Error connection to server, Pleser check your Internet Connection [2] ";

// The key the reference server ships with (its settings.ini.php) and the player's
// default KESTRUNE_REPLY_KEY: two words in code page 1251. Written here, not taken from
// the build, so that the courses fail with any other key in the player. (A build
// configured with a key of its own fails them too: it cannot read the reference
// server as shipped.)
const std::string KnownKey = "\xF1\xE5\xE2\xE5\xF0\xED\xFB\xE9 \xE2\xE5\xF2\xE5\xF0\xEE\xEA";

// What the fuzzing finding below reads as: the reader's messages.
constexpr int RegressionNoSemicolon = 19, RegressionBadCount = 71;

struct Outcome {
    std::vector<std::string> boxes;
    bool exited = false;
    bool memoHidden = false;
};

Outcome RunCheckIn(const TVArr& config) {
    SysRecorder recorder;
    Outcome outcome;
    try {
        CheckInWith(config, [&] { outcome.memoHidden = true; });
    } catch (const ExitCalled& exit) {
        outcome.exited = true;
        EXPECT_EQ(exit.code, 0);
    }
    for (const sys::MessageBoxRequest& box : recorder.boxes) {
        EXPECT_EQ(box.caption, "Kestrune");
        EXPECT_EQ(box.icon, sys::BoxIcon::None);
        outcome.boxes.push_back(box.text);
    }
    return outcome;
}

TVArrPtr LocalConfig(std::uint16_t port, bool isServer) {
    TVArrPtr config = BuildConfig(false, ServerHost, "127.0.0.1:" + std::to_string(port));
    if (isServer) config->Put("isserver", true);  // a production build, but checking in locally
    return config;
}

// The key as the server's settings write it: 32 hexadecimal digits.
std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : bytes) hex += {digits[b >> 4], digits[b & 15]};
    return hex;
}

class CheckInCourses : public testing::Test {
protected:
    void SetUp() override {
        Write({});
        server_ = std::make_unique<PhpServer>(ServerRoot, settings_);
    }

    // The script reads its settings on every request.
    void Write(const std::vector<std::string>& lines) {
        std::ofstream out(settings_, std::ios::trunc);
        out << "key = " << Hex(KnownKey) << "\n";
        for (const std::string& line : lines) out << line << "\n";
    }

    std::uint16_t Port() const { return server_->Port(); }

    TempDir dir_;
    const std::filesystem::path settings_ = dir_.Path() / "settings.ini";
    std::unique_ptr<PhpServer> server_;
};

TEST_F(CheckInCourses, Table) {
    struct Course {
        const char* name;
        std::vector<std::string> settings;
        std::vector<std::string> boxes;
        bool exits;
    };
    const Course courses[] = {
        {"neither error nor message", {"error = 0", "message = 0"}, {}, false},
        {"no keys at all", {}, {}, false},
        {"line break after the end marker", {"envelope = newline"}, {Failed1}, true},
        {"tags in another letter case", {"envelope = lowercase"}, {Failed1}, true},
        {"empty payload", {"payload = empty"}, {Failed2}, true},
        {"error 1", {"error = 1", "errormsg = \"Too old; update: now\""}, {"Error!\n\rToo old; update: now"}, true},
        {"error 01", {"error = 01", "errormsg = x"}, {"Error!\n\rx"}, true},
        {"error 1 without errormsg", {"error = 1"}, {"Error!\n\r"}, true},
        {"error with a leading space", {"error = \" 1\"", "errormsg = x"}, {}, false},
        {"error with a trailing space", {"error = \"1 \"", "errormsg = x"}, {}, false},
        {"error +1", {"error = +1", "errormsg = x"}, {}, false},
        {"error 2", {"error = 2", "errormsg = x"}, {}, false},
        {"message 1", {"message = 1", "msg = \"Hello, listener\""}, {"Hello, listener"}, false},
        {"message 1 without msg", {"message = 1"}, {""}, false},
        {"message 0", {"message = 0", "msg = hidden"}, {}, false},
        {"error and message", {"error = 1", "errormsg = stop", "message = 1", "msg = hi"}, {"Error!\n\rstop"}, true},
    };
    const TVArrPtr config = LocalConfig(Port(), false);
    for (const Course& c : courses) {
        SCOPED_TRACE(c.name);
        Write(c.settings);
        Outcome outcome = RunCheckIn(*config);
        EXPECT_EQ(outcome.boxes, c.boxes);
        EXPECT_EQ(outcome.exited, c.exits);
        EXPECT_FALSE(outcome.memoHidden);  // a development build keeps the memo
    }
}

TEST_F(CheckInCourses, ProductionHidesTheMemoWhenStartUpGoesOn) {
    const TVArrPtr config = LocalConfig(Port(), true);
    Write({"message = 1", "msg = notice"});
    Outcome outcome = RunCheckIn(*config);
    EXPECT_EQ(outcome.boxes, std::vector<std::string>{"notice"});
    EXPECT_FALSE(outcome.exited);
    EXPECT_TRUE(outcome.memoHidden);

    Write({"error = 1", "errormsg = no"});
    outcome = RunCheckIn(*config);
    EXPECT_TRUE(outcome.exited);
    EXPECT_FALSE(outcome.memoHidden);
}

// These leave CheckIn as errors for the window's error report; start-up then goes
// on without a notice and with the memo shown.
TEST_F(CheckInCourses, ErrorsForTheCaller) {
    const TVArrPtr config = LocalConfig(Port(), true);
    {
        SCOPED_TRACE("payload that is not zlib data");
        Write({"payload = notzlib"});
        SysRecorder recorder;
        bool hidden = false;
        try {
            CheckInWith(*config, [&] { hidden = true; });
            ADD_FAILURE() << "no error";
        } catch (const ECompressionError& e) {
            EXPECT_STREQ(e.what(), "Error");
        }
        EXPECT_TRUE(recorder.boxes.empty());
        EXPECT_FALSE(hidden);
    }
    for (const char* setting : {"error = 2147483648", "message = 99999999999"}) {
        SCOPED_TRACE(setting);
        Write({setting});
        SysRecorder recorder;
        bool hidden = false;
        EXPECT_THROW(CheckInWith(*config, [&] { hidden = true; }), EConvertError);
        EXPECT_TRUE(recorder.boxes.empty());
        EXPECT_FALSE(hidden);
    }
}

TEST(CheckIn, CommittedSettingsLetThePlayerStart) {
    PhpServer server(ServerRoot, CommittedSettings);
    Outcome outcome = RunCheckIn(*LocalConfig(server.Port(), false));
    EXPECT_TRUE(outcome.boxes.empty());
    EXPECT_FALSE(outcome.exited);
}

TEST(CheckIn, NoServer) {
    Outcome outcome = RunCheckIn(*LocalConfig(nettest::UnusedPort(), false));
    EXPECT_EQ(outcome.boxes, std::vector<std::string>{Failed1});
    EXPECT_TRUE(outcome.exited);
}

TEST(CheckIn, RequestOnTheWire) {
    ScriptedServer server({{"HTTP/1.0 200 OK\r\n\r\nnot an envelope"}});
    Outcome outcome = RunCheckIn(*LocalConfig(server.Port(), false));
    EXPECT_EQ(outcome.boxes, std::vector<std::string>{Failed1});
    // The whole request, byte for byte: the script's address under the base, the
    // version as the one form line, the transfer's six headers in their order.
    const std::string want = "POST /" + ServerHost + "/kestrune/e/init.php HTTP/1.0\r\n"
                             "Connection: keep-alive\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 9\r\n"
                             "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"
                             "Accept: text/html, */*\r\n"
                             "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
                             "\r\n"
                             "ver=1%2E1";
    EXPECT_EQ(server.Request(0).value_or("<no request>"), want);
    EXPECT_EQ(server.Connections(), 1u);
}

// The reply the server sends for a serialized text: keyed, compressed, enveloped.
std::string ReplyFor(const std::string& text) {
    std::string keyed = text;
    for (std::size_t i = 0; i < keyed.size(); ++i) keyed[i] = static_cast<char>(keyed[i] ^ KnownKey[i % KnownKey.size()]);
    const std::string tag = sys::AppTitle;
    return "HTTP/1.0 200 OK\r\n\r\n" + tag + ":Begin" + nettest::ZlibCompress(keyed) + tag + ":End";
}

std::string ReadTestData(const std::string& name) {
    const std::string path = std::string(KESTRUNE_SOURCE_DIR) + "/tests/net/data/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Found by fuzzing: a reply of 1,326 bytes whose text nests arrays under the same
// few keys again and again. Every line of such a key leads to its newest child, so a
// walk that went into a child once per line took 13 s over the result. The check-in
// reads it in one pass: the reader's messages for its malformed headers, then the
// fields, which it does not have.
TEST(CheckIn, NestedArraysReplyFinding) {
    const std::string data = ReadTestData("checkin-reply-nested-arrays.bin");
    ASSERT_EQ(data.size(), 1326u);
    // The first byte told the fuzzer to encode the rest as the server does, whole.
    ASSERT_EQ(data[0] & 1, 1);
    ASSERT_EQ(data[0] >> 4, 0);
    ScriptedServer server({{ReplyFor(data.substr(1))}});
    const Outcome outcome = RunCheckIn(*LocalConfig(server.Port(), false));
    EXPECT_EQ(std::count(outcome.boxes.begin(), outcome.boxes.end(), "fuck!2"), RegressionNoSemicolon);
    EXPECT_EQ(std::count(outcome.boxes.begin(), outcome.boxes.end(), "fuck!"), RegressionBadCount);
    EXPECT_EQ(outcome.boxes.size(), static_cast<std::size_t>(RegressionNoSemicolon + RegressionBadCount));
    EXPECT_FALSE(outcome.exited);
}

// About 16 MiB of text (a few kilobytes on the wire): arrays nested to the bound,
// over and over under one key, then 3.3 million tokens of empty keys and strings, then
// the message fields. The whole chain, from the socket through zlib and the key to
// the reader, takes one pass over it; copying the rest of the text per token, say,
// would move terabytes.
TEST(CheckIn, LargeReplyReadsInOnePass) {
    std::string nest;
    for (int i = 1; i < TVSerialize::MaxDepth; ++i) nest += "k:4;Jazz;a:1;";
    nest += "k:1;0;s:5;Swing;";
    const std::string dense = "k:0;;s:0;;";
    std::string text = "a:2147483647;";
    text.reserve((17u << 20) + 64);
    while (text.size() < (256u << 10)) text += nest;
    while (text.size() < (16640u << 10)) text += dense;
    text += "k:7;message;s:1;1;k:3;msg;s:5;hello;";
    ScriptedServer server({{ReplyFor(text)}});
    const Outcome outcome = RunCheckIn(*LocalConfig(server.Port(), false));
    EXPECT_EQ(outcome.boxes, std::vector<std::string>{"hello"});
    EXPECT_FALSE(outcome.exited);
}

// Replies past the check-in's bounds fail it with the error "Error" for the window's
// error box, as bad zlib data does: no message of the check-in's own, no exit, the
// memo shown. Right at the bounds a reply reads as any other.
TEST(CheckIn, RepliesPastTheBounds) {
    auto strings = [](std::size_t n) {
        std::string text = "a:" + std::to_string(n + 1) + ";";
        for (std::size_t i = 0; i < n; ++i) {
            const std::string key = i + 1 == n ? "msg" : std::to_string(i);
            text += "k:" + std::to_string(key.size()) + ";" + key + ";s:2;hi;";
        }
        return text + "k:7;message;s:1;1;";
    };
    auto oneString = [](std::size_t textBytes) {
        const std::string head = "a:2;k:7;message;s:1;1;k:3;msg;s:";
        std::size_t length = textBytes - head.size() - 2;
        while (head.size() + std::to_string(length).size() + length + 2 > textBytes) --length;
        std::string text = head + std::to_string(length) + ";" + std::string(length, 'v') + ";";
        text.resize(textBytes, ';');  // after the array: not read
        return text;
    };
    std::string chain = "a:2147483647;";  // arrays with no key, each in the one before
    for (int i = 0; i < 200000; ++i) chain += "a:1;;";
    const std::string tag = sys::AppTitle;
    auto keyed = [](std::string text) {
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ ReplyKey[i % ReplyKey.size()]);
        return text;
    };
    // A valid reply for "message 1, msg hi", and then bytes after the zlib stream up to `bodyBytes`.
    auto padded = [&](std::size_t bodyBytes) {
        std::string payload = nettest::ZlibCompress(keyed("a:2;k:7;message;s:1;1;k:3;msg;s:2;hi;"));
        payload.resize(bodyBytes - tag.size() * 2 - 10, 'x');
        return "HTTP/1.0 200 OK\r\n\r\n" + tag + ":Begin" + payload + tag + ":End";
    };
    struct Case {
        const char* name;
        std::string reply;
        bool passes;  // else fails with "Error"
    };
    const Case cases[] = {
        {"as many entries as allowed", ReplyFor(strings(ReplyLimits.maxEntries - 2)), true},
        {"one entry more", ReplyFor(strings(ReplyLimits.maxEntries - 1)), false},
        {"text as long as allowed", ReplyFor(oneString(MaxReplyTextBytes)), true},
        {"one byte more", ReplyFor(oneString(MaxReplyTextBytes + 1)), false},
        {"body as long as allowed", padded(MaxReplyBodyBytes), true},
        {"body one byte longer", padded(MaxReplyBodyBytes + 1), false},
        {"arrays with no key nested 200,000 deep", ReplyFor(chain), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{c.reply}});
        SysRecorder recorder;
        bool hidden = false;
        std::string error = "(none)";
        try {
            CheckInWith(*LocalConfig(server.Port(), true), [&] { hidden = true; });
        } catch (const ExitCalled&) {
            error = "(exit)";
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (c.passes) {
            EXPECT_EQ(error, "(none)");
            ASSERT_EQ(recorder.boxes.size(), 1u);  // the notice
            EXPECT_TRUE(recorder.boxes[0].text == "hi" || recorder.boxes[0].text.find_first_not_of('v') == std::string::npos);
            EXPECT_TRUE(hidden);
        } else {
            EXPECT_EQ(error, "Error");
            EXPECT_LE(recorder.boxes.size(), 400000u);  // the chain's malformed headers only
            for (const auto& box : recorder.boxes) EXPECT_NE(box.text, "hi");
            EXPECT_FALSE(hidden);
        }
    }
}

TEST(Config, BuildConfig) {
    struct Case {
        bool production;
        const char* isserver;
        const char* scriptPath;
    };
    const Case cases[] = {
        {true, "True", "http://prod.example/kestrune/e/"},
        {false, "False", "http://127.0.0.1:8642/prod.example/kestrune/e/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.production);
        TVArrPtr config = BuildConfig(c.production, "prod.example", "127.0.0.1:8642");
        EXPECT_EQ(config->Count(), 3);
        EXPECT_EQ(config->Get("ver"), "1.1");
        EXPECT_EQ(config->Get("isserver"), c.isserver);
        EXPECT_EQ(config->Get("scriptPath"), c.scriptPath);
    }
}

TEST(Config, FromTheBuildSettings) {
    InitConfig();
    ASSERT_TRUE(ConfigArr);
    const TVArrPtr first = ConfigArr;
    InitConfig();
    EXPECT_EQ(ConfigArr, first);
    const bool production = build::Production;
    EXPECT_EQ(ConfigArr->Get("ver"), "1.1");
    EXPECT_EQ(StrToBool(ConfigArr->Get("isserver")), production);
    const std::string prod(build::ProductionHost);
    EXPECT_EQ(ConfigArr->Get("scriptPath"), production
                                                ? "http://" + prod + "/kestrune/e/"
                                                : "http://" + std::string(build::DevelopmentHost) + "/" + prod +
                                                      "/kestrune/e/");
    EXPECT_EQ(ReplyKey.size(), 16u);
}

}  // namespace
