// The engine with the real audio library against a local Icecast server: the statuses
// the window receives, title changes, failures, and what the output device really
// played (the library's file output writes it to a file of this process).
#include "EngineOutput.h"
#include "FakeBass.h"
#include "FakeWindow.h"

#include <Servers.h>
#include <Tone.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;

namespace {

using namespace enginetest;

constexpr sys::WindowHandle TestWnd = 0x77;

// The last half second of output is one clean tone of `hz` (and nothing else).
bool PlayingTone(double hz) { return enginetest::PlayingTone(hz, 0.005); }

// Waits until the output driver has written `seconds` more.
bool MoreOutput(double seconds) {
    auto size = [&] {
        std::ifstream in(OutputFile(), std::ios::binary | std::ios::ate);
        return in ? static_cast<double>(in.tellg()) : 0.0;
    };
    const double target = size() + seconds * Rate * Channels * sizeof(float);
    return Eventually([&] { return size() >= target; }, 30s);
}

bool Silent() {
    const std::vector<float> tail = PlayedTail(0.3);
    return !tail.empty() && testsupport::LastNonSilent(tail, Channels) < 0;
}

class EngineIcecast : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new testsupport::IcecastServer;
        testsupport::IcecastOptions options;
        options.mounts = {"mp3", "ogg"};
        if (!server->Start(options)) {
            startError = server->Error();
            return;
        }
        // The output device: a file instead of a sound card.
        UseOutputFile();
        // The library opens its device once per process: one engine for all tests.
        engine = fake::StartRecordedEngine(RealBass(), TestWnd, startError);
        if (!engine) return;
        engine->SetVolume(100);
    }
    static void TearDownTestSuite() {
        delete engine;  // stops the stream, waits for workers and callbacks
        engine = nullptr;
        delete server;
        server = nullptr;
        RemoveOutputFile();
    }
    void SetUp() override {
        ASSERT_TRUE(startError.empty()) << startError;
        engine->Stop();
        fake::Reset();
        fake::InstallRecordingWindow();
    }
    void TearDown() override {
        if (engine) engine->Stop();
    }

    static bool Settled() { return engine->PendingWorker() == nullptr; }
    static bool Sent(const std::string& status) { return fake::Sent(status); }
    static int Count(const std::string& status) {
        const auto st = fake::Statuses();
        return static_cast<int>(std::count(st.begin(), st.end(), status));
    }

    static testsupport::IcecastServer* server;
    static TVAudio* engine;
    static std::string startError;
};
testsupport::IcecastServer* EngineIcecast::server = nullptr;
TVAudio* EngineIcecast::engine = nullptr;
std::string EngineIcecast::startError;

TEST_F(EngineIcecast, PlayShowsTheStationFollowsTitlesAndStopSilences) {
    engine->Play(server->Url("mp3"));
    ASSERT_TRUE(Eventually(Settled));
    ASSERT_NE(engine->CurrentStream(), 0u) << testing::PrintToString(fake::Statuses());

    // connecting, the server's answer, percentages up to the first above 75, then the
    // station's tags and the current title.
    const std::vector<std::string> st = fake::Statuses();
    ASSERT_GE(st.size(), 6u) << testing::PrintToString(st);
    EXPECT_EQ(st[0], "connecting");
    EXPECT_EQ(st[1], "server[HTTP/1.0 200 OK]");
    std::size_t i = 2;
    int last = -1;
    for (; i < st.size() && st[i].rfind("buffering ", 0) == 0; ++i) {
        last = std::atoi(st[i].c_str() + 10);
        if (i + 1 < st.size() && st[i + 1].rfind("buffering ", 0) == 0) {
            EXPECT_LE(last, 75) << st[i];
        }
    }
    EXPECT_GT(last, 75) << testing::PrintToString(st);
    // The tags come in the order the server sent its headers.
    const std::vector<std::string> tags(st.begin() + static_cast<long>(i), st.end());
    ASSERT_GE(tags.size(), 2u) << testing::PrintToString(st);
    EXPECT_THAT(std::vector<std::string>(tags.begin(), tags.begin() + 2),
                testing::UnorderedElementsAre("station[" + server->Options().stationName + "]",
                                              "bitrate[bitrate: 128]"));
    // The current title follows: from the worker when its block was in by the end of
    // buffering, otherwise through the sync just after playback starts (on a busy
    // machine the first block can come later than the buffer fills).
    const std::string title = "title[" + server->Options().title + "]";
    if (tags.size() > 2) {
        EXPECT_EQ(tags[2], title);
    }
    ASSERT_TRUE(Eventually([&] { return Sent(title); })) << testing::PrintToString(fake::Statuses());
    EXPECT_EQ(Count(title), 1);
    EXPECT_THAT(fake::SendTargets(), testing::Each(TestWnd));

    ASSERT_TRUE(Eventually([] { return PlayingTone(testsupport::IcecastServer::ToneHz("mp3")); }))
        << "the stream never reached the output";
    const double loud = testsupport::Analyze(PlayedTail(0.5), Rate, 0, -1).rms;
    engine->SetVolume(30);
    ASSERT_TRUE(Eventually([&] {
        const double rms = testsupport::Analyze(PlayedTail(0.3), Rate, 0, -1).rms;
        return rms > 0.0005 && rms < loud * 0.7;
    })) << "the volume did not change the loudness";
    engine->SetVolume(100);

    // A title change made at the server reaches the window once; a second change
    // bounds the wait for a repeat of the first.
    ASSERT_TRUE(server->SetTitle("mp3", "Second Artist - Second Title"));
    ASSERT_TRUE(Eventually([] { return Sent("title[Second Artist - Second Title]"); }, 60s));
    ASSERT_TRUE(server->SetTitle("mp3", "Third Artist - Third Title"));
    ASSERT_TRUE(Eventually([] { return Sent("title[Third Artist - Third Title]"); }, 60s));
    EXPECT_EQ(Count("title[Second Artist - Second Title]"), 1);

    const std::size_t before = fake::Statuses().size();
    engine->Stop();
    EXPECT_EQ(engine->CurrentStream(), 0u);
    ASSERT_TRUE(Eventually(Silent, 10s)) << "Stop did not silence the output";
    EXPECT_EQ(fake::Statuses().size(), before) << "Stop sends nothing";
}

TEST_F(EngineIcecast, UnopenableAddressesEndUnavailable) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/none.mp3";
    for (const std::string& url : {std::string(), closed, server->Url("/no-such-mount.mp3")}) {
        SCOPED_TRACE(url);
        fake::Reset();
        engine->Play(url);
        ASSERT_TRUE(Eventually(Settled));
        const std::vector<std::string> st = fake::Statuses();
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st.front(), "connecting");
        EXPECT_EQ(st.back(), "unavailable");
        // Between them at most the server's answer (a missing mount is answered).
        EXPECT_LE(st.size(), 3u) << testing::PrintToString(st);
        EXPECT_EQ(engine->CurrentStream(), 0u);
    }
    // The next Play connects as usual.
    fake::Reset();
    engine->Play(server->Url("mp3"));
    ASSERT_TRUE(Eventually(Settled));
    EXPECT_NE(engine->CurrentStream(), 0u);
}

TEST_F(EngineIcecast, RapidPlayAndStopAcrossStationsLeavesTheLastOnePlaying) {
    const std::string mp3 = server->Url("mp3"), ogg = server->Url("ogg");
    // Single-station loudness, to tell one stream from two mixed.
    engine->Play(ogg);
    ASSERT_TRUE(Eventually([] { return PlayingTone(testsupport::IcecastServer::ToneHz("ogg")); }));
    ASSERT_TRUE(MoreOutput(1.0));
    const double single = testsupport::Analyze(PlayedTail(0.5), Rate, 0, -1).rms;

    const std::vector<std::string> order = {mp3, "stop", ogg, mp3, "stop", mp3, ogg, "stop", ogg, mp3, ogg};
    for (const std::string& step : order) {
        if (step == "stop")
            engine->Stop();
        else
            engine->Play(step);
        std::this_thread::sleep_for(30ms);  // pacing only: workers at different stages
    }
    ASSERT_TRUE(Eventually(Settled));
    ASSERT_NE(engine->CurrentStream(), 0u) << testing::PrintToString(fake::Statuses());
    ASSERT_TRUE(Eventually([] { return PlayingTone(testsupport::IcecastServer::ToneHz("ogg")); }))
        << "the last station does not play";
    // A second of output after that: a stale stream would have shown up in it.
    ASSERT_TRUE(MoreOutput(1.0));
    const auto tail = PlayedTail(1.0);
    const testsupport::ToneStats s = testsupport::Analyze(tail, Rate, 0, -1);
    EXPECT_NEAR(s.frequency, testsupport::IcecastServer::ToneHz("ogg"), 15);
    EXPECT_LT(s.rms, single * 1.2) << "more than one stream plays";
    EXPECT_LT(testsupport::FindTone(tail, Rate, testsupport::IcecastServer::ToneHz("mp3")), 0)
        << "the earlier station still plays";
}

}  // namespace

TEST_F(EngineIcecast, OggTitlesReachTheWindowWholeWhateverTheyHold) {
    // An Ogg comment has its own length: a title holding what ends one in an ICY
    // text ("';") is shown whole.
    engine->Play(server->Url("ogg"));
    ASSERT_TRUE(Eventually(Settled));
    ASSERT_TRUE(Eventually([] { return PlayingTone(testsupport::IcecastServer::ToneHz("ogg")); }));
    for (const std::string title : {"Rock';n Roll", "x';StreamUrl='y"}) {
        ASSERT_TRUE(server->SetTitle("ogg", title));
        EXPECT_TRUE(Eventually([&] { return Sent("title[" + title + "]"); }, 60s))
            << testing::PrintToString(fake::Statuses());
    }
}
