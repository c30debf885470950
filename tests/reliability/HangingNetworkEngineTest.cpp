// The engine over the real library on a network that hangs, without Qt, so that the
// address and thread sanitizers run it too: stations with host names that a name
// server of the test's own stops answering, servers that trickle; the statuses go to
// the recording window (tests/fakes). Play, Stop and the engine's end return at
// once, and a cancelled worker is gone within 1 s, whatever the look-up or the
// server does. The process runs in a private network and mount namespace
// (tests/support/HangingNetwork.h), made in main while it has one thread.
#include "HangingNetwork.h"
#include "ReliabilitySupport.h"

#include "FakeWindow.h"

#include <TVAudioUnit.h>

#include <gtest/gtest.h>

#include <functional>

namespace reliability {
namespace {

using namespace testsupport;

using Clock = std::chrono::steady_clock;
constexpr sys::WindowHandle TestWnd = 0x4e54;

// How long a call of the window thread took.
Clock::duration Took(const std::function<void()>& call) {
    const Clock::time_point start = Clock::now();
    call();
    return Clock::now() - start;
}
std::string Ms(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}
// A call of the window thread that must not wait: checked outside sanitizer builds.
void ExpectAtOnce(Clock::duration took, const char* what) {
    if (!Sanitized()) {
        EXPECT_LE(took, 100ms) << what << " took " << Ms(took);
    }
}

class EngineOnAHangingNetwork : public testing::Test {
protected:
    static void SetUpTestSuite() {
        servers = new HangingServers;
        error = servers->Start();
        if (!error.empty()) return;
        UseDiskOutput(RELIABILITY_OUTPUT_DIR);
        // The library opens its device once per process: one engine for the suite.
        engine = fake::StartRecordedEngine(RealBass(), TestWnd, error);
    }
    static void TearDownTestSuite() {
        if (servers) servers->names.Swallow(false);
        delete engine;
        engine = nullptr;
        delete servers;
        servers = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_NE(engine, nullptr) << "a test before ended the engine";
        servers->names.Swallow(false);
        fake::ClearLog();
    }
    void TearDown() override {
        if (!engine) return;
        servers->names.Swallow(false);
        engine->Stop();
        EXPECT_TRUE(fake::WaitUntil([] { return engine->PendingWorker() == nullptr; }, 5s)) << "a worker is left";
    }

    static std::string Named(const std::string& host, const std::string& path) {
        return "http://" + host + "." + NameServer::Zone + ":" + std::to_string(servers->streams.Port()) + path;
    }
    static bool Sent(const std::string& status) { return fake::Sent(status); }
    static bool Ended(const std::shared_ptr<TVConnection>& worker) {
        return !worker || worker->Ended.load();
    }
    // Play on a name the name server swallows; returns once the look-up hangs.
    static std::shared_ptr<TVConnection> PlayHanging() {
        servers->names.Swallow(true);
        const int swallowed = servers->names.Swallowed();
        engine->Play(Named("hanging", "/icy?name=Hanging"));
        EXPECT_TRUE(fake::WaitUntil([&] { return servers->names.Swallowed() > swallowed; }, 10s)) << "no look-up";
        std::this_thread::sleep_for(200ms);
        return engine->PendingWorker();
    }

    static HangingServers* servers;
    static TVAudio* engine;
    static std::string error;
};
HangingServers* EngineOnAHangingNetwork::servers = nullptr;
TVAudio* EngineOnAHangingNetwork::engine = nullptr;
std::string EngineOnAHangingNetwork::error;

TEST_F(EngineOnAHangingNetwork, StopDuringAHangingLookUpEndsTheWorkerWithinASecond) {
    const std::shared_ptr<TVConnection> worker = PlayHanging();
    ASSERT_NE(worker, nullptr);
    ExpectAtOnce(Took([] { engine->Stop(); }), "Stop");
    EXPECT_TRUE(fake::WaitUntil([&] { return Ended(worker); }, 1s)) << "the worker is still in the look-up";
    EXPECT_FALSE(Sent("unavailable")) << "a cancelled connection reported";
}

TEST_F(EngineOnAHangingNetwork, PlayOnAnotherStationDuringAHangingLookUpConnectsAtOnce) {
    const std::shared_ptr<TVConnection> worker = PlayHanging();
    ASSERT_NE(worker, nullptr);
    fake::ClearLog();
    ExpectAtOnce(Took([] { engine->Play(servers->streams.Url("/icy?name=Numeric")); }), "Play");
    EXPECT_TRUE(fake::WaitUntil([] { return Sent("connecting"); }, 1s)) << "no connecting within 1 s";
    EXPECT_TRUE(fake::WaitUntil([] { return Sent("station[Numeric]"); }, 10s));
    EXPECT_TRUE(fake::WaitUntil([&] { return Ended(worker); }, 1s)) << "the cancelled worker is still in the look-up";
}

// A playing stream loses its connection and looks its name up again, unanswered.
TEST_F(EngineOnAHangingNetwork, StopWhileAPlayingStreamReconnectsInAHangingLookUpReturnsAtOnce) {
    engine->Play(Named("dropping", "/close-mid?after=32000&name=Dropping"));
    ASSERT_TRUE(fake::WaitUntil([] { return Sent("station[Dropping]") && engine->PendingWorker() == nullptr; }, 30s));
    servers->names.Swallow(true);
    const int swallowed = servers->names.Swallowed();
    ASSERT_TRUE(fake::WaitUntil([&] { return servers->names.Swallowed() > swallowed; }, 30s)) << "the reconnect never looked up";
    std::this_thread::sleep_for(200ms);
    ExpectAtOnce(Took([] { engine->Stop(); }), "Stop");
    EXPECT_EQ(engine->CurrentStream(), 0u);
}

TEST_F(EngineOnAHangingNetwork, StopWhileAServerTricklesEndsTheWorkerWithinASecond) {
    for (TrickleServer* server : {&servers->headers, &servers->body}) {
        SCOPED_TRACE(server == &servers->headers ? "headers trickle" : "a body trickles");
        const int accepted = server->Accepted();
        engine->Play(server->Url());
        ASSERT_TRUE(fake::WaitUntil([&] { return server->Accepted() > accepted; }, 10s));
        std::this_thread::sleep_for(1s);
        const std::shared_ptr<TVConnection> worker = engine->PendingWorker();
        ASSERT_NE(worker, nullptr) << "the opening ended by itself";
        ExpectAtOnce(Took([] { engine->Stop(); }), "Stop");
        EXPECT_TRUE(fake::WaitUntil([&] { return Ended(worker); }, 1s)) << "the worker still waits for the server";
        EXPECT_TRUE(fake::WaitUntil([&] { return server->Open() == 0; }, 2s)) << "the connection is still open";
    }
}

TEST_F(EngineOnAHangingNetwork, FiftyRapidPlaysAgainstTricklingServersLeaveNoThread) {
    // Once through first, so that the threads the library keeps are there before the count.
    engine->Play(servers->headers.Url());
    std::this_thread::sleep_for(300ms);
    engine->Stop();
    ASSERT_TRUE(fake::WaitUntil([] { return !ThreadRunning("ks-connect"); }, 5s));
    std::this_thread::sleep_for(2s);
    const std::map<int, std::string> before = Threads();
    std::vector<std::shared_ptr<TVConnection>> workers;
    for (int i = 0; i < 50; ++i) {
        engine->Play((i % 2 ? servers->body : servers->headers).Url());
        workers.push_back(engine->PendingWorker());
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 60));
    }
    engine->Stop();
    std::this_thread::sleep_for(2s);
    const std::vector<std::string> left = NewThreads(before, Threads());
    EXPECT_TRUE(left.empty()) << left.size() << " threads left 2 s after the last Stop, the first " << left.front();
    int ended = 0;
    for (const auto& w : workers) ended += Ended(w);
    EXPECT_EQ(ended, 50);
    EXPECT_EQ(servers->headers.Open() + servers->body.Open(), 0) << "connections are still open";
}

// The program never destroys its engine; tests do, and the end of an engine whose
// worker is in a hanging look-up does not wait for the look-up.
TEST_F(EngineOnAHangingNetwork, AnEngineEndsAtOnceDuringAHangingLookUp) {
    const std::shared_ptr<TVConnection> worker = PlayHanging();
    ASSERT_NE(worker, nullptr);
    const Clock::duration took = Took([] {
        delete engine;
        engine = nullptr;
    });
    EXPECT_LE(took, 1s) << "the engine's end waited " << Ms(took);
    EXPECT_TRUE(Ended(worker));
}

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) { return testsupport::RunTestsInPrivateNetwork(argc, argv); }
