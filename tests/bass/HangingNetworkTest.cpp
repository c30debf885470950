// The library on a network that hangs: stations with host names resolved by a
// name server of the test's own, which can be made to swallow every query, and
// servers that trickle (tests/support/HangingNetwork.h). The process runs in a
// private network namespace (its own loopback, where the name server listens on
// port 53) and a private mount namespace with its own /etc/resolv.conf, with the
// system resolver's usual "options timeout:10 attempts:3": a look-up left
// unanswered takes about 30 s. Both are made before main, while the process has
// one thread (needs root).
//
// What it shows: BASS_StreamFree returns at once whatever a stream's look-up or
// server does; KSBASS_CONFIG_NET_CANCEL_UPTO ends an opening within 1 s; an
// opening has a deadline that a trickling server cannot move; no thread of the
// library is left once its streams are freed; every thread of the library has
// its name.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BassTest.h"
#include "HangingNetwork.h"
#include "Servers.h"

namespace {

using basstest::Clock;
using basstest::WaitFor;
using testsupport::NameServer;
using testsupport::TrickleServer;
using namespace std::chrono_literals;

constexpr const char* kStationHost = "station.kestrune.test";

// ---- the private network and resolv.conf, made before main (tests/support/HangingNetwork.h) ----

const std::string& NetworkError() {
    static const std::string error = testsupport::EnterPrivateNetwork();
    return error;
}
[[maybe_unused]] const bool kPrivateNetwork = (NetworkError(), true);

using testsupport::ThreadNames;
size_t ThreadCount() { return testsupport::Threads().size(); }

// An opening on a thread of its own, as the engine's worker makes it.
struct Opening {
    std::future<std::pair<uint32_t, int>> result;
    Opening(const std::string& url, uint32_t user) {
        result = std::async(std::launch::async, [url, user] {
            const uint32_t h = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, user);
            return std::make_pair(h, BASS_ErrorGetCode());
        });
    }
};

class BassHangingNetwork : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NetworkError(), "");
        ASSERT_TRUE(names_.Start()) << "the name server cannot listen on 127.0.0.1:53";
        basstest::ResetOptions();
    }
    void TearDown() override { names_.Stop(); }

    NameServer names_;
};

// A playing station whose connection drops while the name server has stopped
// answering: the stream reconnects and sits in the look-up. Freeing it returns at
// once (not after the look-up's 30 s), and so does the next station's opening.
TEST_F(BassHangingNetwork, FreeOfAStreamReconnectingInAHangingLookUpReturnsAtOnce) {
    testsupport::StreamServer streams;
    ASSERT_TRUE(streams.Start()) << streams.Error();
    const std::string url =
        "http://" + std::string(kStationHost) + ":" + std::to_string(streams.Port()) + "/close-mid?after=64000";
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, 100);
    const uint32_t h = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));
    names_.Swallow(true);
    // The server closes after 4 s of audio; the stream then looks the name up again.
    ASSERT_TRUE(WaitFor([&] { return names_.Swallowed() > 0; }, 15s)) << "no look-up after the drop";
    std::this_thread::sleep_for(200ms);

    const auto start = Clock::now();
    EXPECT_TRUE(BASS_StreamFree(h));
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 100ms) << "BASS_StreamFree took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(BASS_ChannelPlay(h, 0), 0) << "the handle is still valid";

    // The next station (a numeric address) opens in its own time.
    const auto next = Clock::now();
    const uint32_t other = BASS_StreamCreateURL(streams.Url("/plain").c_str(), 0, 0, nullptr, 0);
    EXPECT_NE(other, 0u) << BASS_ErrorGetCode();
    EXPECT_LT(Clock::now() - next, 2s);
    BASS_StreamFree(other);
}

// An opening cancelled by its user word ends within 1 s whatever holds it: a
// look-up that is never answered, a server that trickles its headers or its body.
TEST_F(BassHangingNetwork, CancelByUserWordEndsAnOpeningWithinOneSecond) {
    struct Case {
        const char* name;
        bool swallow;
        TrickleServer::Part part;
    };
    const Case cases[] = {
        {"hanging look-up", true, TrickleServer::Part::Headers},
        {"trickling headers", false, TrickleServer::Part::Headers},
        {"trickling body", false, TrickleServer::Part::Body},
    };
    // Long enough that no deadline of the opening's own ends it first.
    BASS_SetConfig(KSBASS_CONFIG_NET_CONNECT_TIMEOUT, 60000);
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 60000);
    uint32_t user = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrickleServer server(c.part);
        ASSERT_TRUE(server.Start());
        names_.Swallow(c.swallow);
        const int swallowedBefore = names_.Swallowed();
        user += 10;
        Opening opening(server.Url(kStationHost), user);
        if (c.swallow)
            ASSERT_TRUE(WaitFor([&] { return names_.Swallowed() > swallowedBefore; }, 5s));
        else
            ASSERT_TRUE(WaitFor([&] { return server.Sent() > 5; }, 10s)) << "the opening never got going";
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(opening.result.wait_for(0s), std::future_status::timeout) << "the opening ended by itself";

        // A lower value than the last is ignored; this one is above.
        ASSERT_TRUE(BASS_SetConfig(KSBASS_CONFIG_NET_CANCEL_UPTO, user - 1));
        EXPECT_EQ(opening.result.wait_for(300ms), std::future_status::timeout) << "a word above the value was cancelled";
        const auto start = Clock::now();
        ASSERT_TRUE(BASS_SetConfig(KSBASS_CONFIG_NET_CANCEL_UPTO, user));
        ASSERT_EQ(opening.result.wait_for(1s), std::future_status::ready) << "the opening is still under way after 1 s";
        const auto [handle, error] = opening.result.get();
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(error, KSBASS_ERROR_CANCEL);
        EXPECT_LT(Clock::now() - start, 1s);

        // An opening with a word at or below the value fails at once; a lower value changes nothing.
        ASSERT_TRUE(BASS_SetConfig(KSBASS_CONFIG_NET_CANCEL_UPTO, 1));
        const auto again = Clock::now();
        EXPECT_EQ(BASS_StreamCreateURL(server.Url(kStationHost).c_str(), 0, 0, nullptr, user - 5), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_CANCEL);
        EXPECT_LT(Clock::now() - again, 100ms);
    }
    names_.Swallow(false);
}

// The connection and the response's headers together have the connect time-out:
// a server that trickles its headers (a byte every 100 ms, so the stall clock never
// runs out) fails the opening with a time-out at that deadline.
TEST_F(BassHangingNetwork, AServerThatTricklesItsHeadersFailsTheOpeningAtTheConnectTimeout) {
    TrickleServer server(TrickleServer::Part::Headers);
    ASSERT_TRUE(server.Start());
    BASS_SetConfig(KSBASS_CONFIG_NET_CONNECT_TIMEOUT, 1500);
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 60000);
    Opening opening(server.Url(kStationHost), 5);
    const auto start = Clock::now();
    const bool ended = opening.result.wait_for(4s) == std::future_status::ready;
    if (!ended) BASS_SetConfig(KSBASS_CONFIG_NET_CANCEL_UPTO, 5);  // let the test end
    ASSERT_TRUE(ended) << "the opening was still under way after 4 s";
    const auto took = Clock::now() - start;
    const auto [handle, error] = opening.result.get();
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(error, KSBASS_ERROR_TIMEOUT);
    EXPECT_GT(took, 1300ms);
    EXPECT_LT(took, 2500ms);
}

// Many openings against trickling servers, cancelled in turn as the engine's
// Plays cancel them, and streams played and freed: 2 s after the last free no
// thread of the library is left, and while they ran each thread had its name.
TEST_F(BassHangingNetwork, NoThreadOfTheLibraryIsLeftAfterTheLastFree) {
    testsupport::StreamServer streams;
    ASSERT_TRUE(streams.Start()) << streams.Error();
    TrickleServer headers(TrickleServer::Part::Headers), body(TrickleServer::Part::Body);
    ASSERT_TRUE(headers.Start());
    ASSERT_TRUE(body.Start());
    BASS_SetConfig(KSBASS_CONFIG_NET_CONNECT_TIMEOUT, 60000);
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 60000);
    const size_t before = ThreadCount();
    const std::multiset<std::string> namesBefore = [] {
        auto v = ThreadNames();
        return std::multiset<std::string>(v.begin(), v.end());
    }();

    const std::string station =
        "http://" + std::string(kStationHost) + ":" + std::to_string(streams.Port()) + "/icy?metaint=8192";
    const uint32_t playing = BASS_StreamCreateURL(station.c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(playing, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(playing, 0));

    std::vector<std::unique_ptr<Opening>> openings;
    for (uint32_t user = 1000; user < 1050; ++user) {
        openings.push_back(std::make_unique<Opening>(user % 2 ? headers.Url(kStationHost) : body.Url(kStationHost), user));
        std::this_thread::sleep_for(20ms);
        BASS_SetConfig(KSBASS_CONFIG_NET_CANCEL_UPTO, user - 1);  // the previous Play's
    }
    ASSERT_TRUE(WaitFor([&] { return headers.Accepted() + body.Accepted() >= 1; }, 5s));
    const std::vector<std::string> running = ThreadNames();
    for (const char* name : {"ks-download", "ks-decode", "ks-notify", "ks-ender", "ks-filesink"})
        EXPECT_NE(std::find(running.begin(), running.end(), name), running.end()) << "no thread named " << name;
    for (const std::string& name : running)
        if (!namesBefore.count(name)) {
            EXPECT_EQ(name.rfind("ks-", 0), 0u) << "a new thread without our name: " << name;
        }

    BASS_SetConfig(KSBASS_CONFIG_NET_CANCEL_UPTO, 1049);
    EXPECT_TRUE(BASS_StreamFree(playing));
    for (auto& o : openings) {
        ASSERT_EQ(o->result.wait_for(1s), std::future_status::ready);
        EXPECT_EQ(o->result.get().second, KSBASS_ERROR_CANCEL);
    }
    openings.clear();  // the opening threads are the test's, not the library's
    std::this_thread::sleep_for(2s);
    const std::vector<std::string> left = ThreadNames();
    std::string names;
    for (const std::string& n : left) names += n + " ";
    EXPECT_LE(left.size(), before) << "threads now: " << names;
}

// ---- the process ends at once ---------------------------------------------------------

// The child of the test below, run in place of the tests when the process is
// started with KESTRUNE_TEST_EXIT_CHILD: a playing station reconnecting in a
// hanging look-up, then exit() as closing the window does. Prints "exiting" just
// before, or what went wrong.
class ExitChild : public testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("KESTRUNE_TEST_EXIT_CHILD")) return;
        std::printf("%s\n", Run().c_str());
        std::fflush(stdout);
        _exit(1);
    }

private:
    static std::string Run() {
        if (!BASS_Init(-1, basstest::kRate, 0, nullptr, nullptr) && BASS_ErrorGetCode() != KSBASS_ERROR_ALREADY)
            return "BASS_Init failed";
        basstest::ResetOptions();
        NameServer names;
        testsupport::StreamServer streams;
        if (!names.Start() || !streams.Start()) return "no name server or stream server: " + streams.Error();
        const std::string url =
            "http://" + std::string(kStationHost) + ":" + std::to_string(streams.Port()) + "/close-mid?after=16000";
        BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, 100);
        const uint32_t h = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, 0);
        if (!h || !BASS_ChannelPlay(h, 0)) return "the station does not play";
        names.Swallow(true);
        if (!WaitFor([&] { return names.Swallowed() > 0; }, 15s)) return "no look-up after the drop";
        std::this_thread::sleep_for(200ms);
        streams.Stop();
        names.Stop();
        std::printf("exiting\n");
        std::fflush(stdout);
        std::exit(0);
    }
};
[[maybe_unused]] testing::Environment* const kExitChild = testing::AddGlobalTestEnvironment(new ExitChild);

// The library's exit (which ends every stream on the ender and joins it) does not
// wait for a look-up that a stream left behind: the process ends at once.
TEST(BassHangingNetworkExit, TheProcessEndsAtOnceDuringAHangingLookUp) {
    ASSERT_EQ(NetworkError(), "");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        setenv("KESTRUNE_TEST_EXIT_CHILD", "1", 1);
        execl("/proc/self/exe", "child", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char buf[256];
    Clock::time_point exiting{};
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
        if (exiting == Clock::time_point{} && said.find("exiting\n") != std::string::npos) exiting = Clock::now();
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const auto ended = Clock::now();
    ASSERT_NE(exiting, Clock::time_point{}) << "the child never got to its look-up:\n" << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_LT(ended - exiting, 2s) << "the process took "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(ended - exiting).count()
                                   << " ms to end";
}

}  // namespace
