// The start-up check-in against servers that misbehave: one that accepts and then
// says nothing, one that redirects, and replies whose compressed payload inflates to
// the limit, just past it, or far past it. Each ends in what the user should see.
#include "CheckInServers.h"

#include <System.h>
#include <TVErrors.h>
#include <initUnit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;

const std::string Failed1 = "Error connection to server, Pleser check your Internet Connection [1]";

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
    } catch (const TVError& e) {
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
    // A timer never fires early, and five seconds is what the user waits, not six.
    EXPECT_GE(o.took, 4900ms);
    EXPECT_LT(o.took, 5700ms);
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
        {"inflates to exactly the bound: read as usual", [] { return Reply("HTTP/1.1 200 OK\r\n", Payload(Notice, InflateCap)); },
         {"notice"}, false, ""},
        {"inflates to one byte past the bound", [] { return Reply("HTTP/1.1 200 OK\r\n", Payload(Notice, InflateCap + 1)); },
         {}, false, "Error"},
        {"inflates to 64 MiB, the transfer's own cap",
         [] { return Reply("HTTP/1.1 200 OK\r\n", Payload(Notice, 64ull << 20)); }, {}, false, "Error"},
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
}  // namespace reliability
