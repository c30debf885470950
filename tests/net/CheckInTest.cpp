// The configuration and the start-up check-in, against the reference script
// under PHP's built-in server.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TVErrors.h"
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

class CheckInCourses : public testing::Test {
protected:
    void SetUp() override {
        Write({});
        server_ = std::make_unique<PhpServer>(ServerRoot, settings_);
    }

    // The script reads its settings on every request.
    void Write(const std::vector<std::string>& lines) {
        std::ofstream out(settings_, std::ios::trunc);
        out << "key = " << KESTRUNE_REPLY_KEY << "\n";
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
    const std::string request = server.Request(0).value_or("");
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /" + ServerHost + "/kestrune/e/init.php HTTP/1.0");
    EXPECT_NE(request.find("\r\nContent-Length: 9\r\n"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 13), "\r\n\r\nver=1%2E1");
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
    const bool production = KESTRUNE_TEST_PRODUCTION != 0;
    EXPECT_EQ(ConfigArr->Get("ver"), "1.1");
    EXPECT_EQ(StrToBool(ConfigArr->Get("isserver")), production);
    const std::string prod = KESTRUNE_TEST_PRODUCTION_HOST;
    EXPECT_EQ(ConfigArr->Get("scriptPath"), production
                                                ? "http://" + prod + "/kestrune/e/"
                                                : "http://" + std::string(KESTRUNE_TEST_DEVELOPMENT_HOST) + "/" + prod +
                                                      "/kestrune/e/");
    EXPECT_EQ(ReplyKey.size(), 16u);
}

}  // namespace
