// The real window, offscreen, with the real audio library, pointed at stations whose
// servers misbehave: each Play ends as a user expects ("temporary unavailable",
// sound that comes back after its connection drops, or the title shown whole), Stop
// silences, the next Play on a good station plays, and the window never stops
// handling its events for long. The library runs with the settings the player
// gives it, so its reconnecting is the one a user gets.
#include "WindowSupport.h"

#include <gtest/gtest.h>

#include <iostream>

namespace reliability {
namespace {

enum class Expect {
    Unavailable,       // "temporary unavailable", nothing heard
    Reconnects,        // plays what it sent, goes quiet when the connection drops,
                       // and plays again once the library has reconnected
    Title,             // plays with its title shown whole
};

struct Scenario {
    const char* name;
    const char* path;  // on the stream server
    Expect expect;
    std::string title;  // Expect::Title
};

// The title inside the server's blocks of length 255: quotes and semicolons
// throughout (never a quote followed by a semicolon), cut to fill the block.
std::string Meta255Title() {
    const std::string head = "StreamTitle='", tail = "';StreamUrl='http://127.0.0.1/a;b';";
    const std::string pattern = "Rock'n'Roll; \"Live\" at Joe's; 'x' ;'' \"\"; ";
    const std::size_t room = 255 * 16 - head.size() - tail.size();
    std::string body;
    while (body.size() < room) body += pattern;
    body.resize(room);
    while (!body.empty() && body.back() == '\'') body.back() = ' ';
    return body;
}

const Scenario Scenarios[] = {
    {"StallsAfterHeaders", "/stall-after-headers?name=Hostile", Expect::Unavailable, ""},
    {"StallsMidStream", "/stall-mid?after=32000&name=Hostile", Expect::Reconnects, ""},
    {"ClosesMidStream", "/close-mid?after=32000&name=Hostile", Expect::Reconnects, ""},
    {"SendsGarbage", "/garbage?seed=7&name=Hostile", Expect::Unavailable, ""},
    {"OneMebibyteHeaderLine", "/big-header?name=Hostile", Expect::Unavailable, ""},
    {"MetaintOfOne", "/metaint1?name=Hostile&title=Tiny+Interval", Expect::Title, "Tiny Interval"},
    {"Length255BlocksOfQuotesAndSemicolons", "/meta255?name=Hostile", Expect::Title, Meta255Title()},
    {"RedirectLoop", "/redirect-loop", Expect::Unavailable, ""},
    {"EndlessRedirectChain", "/redirect-self-chain", Expect::Unavailable, ""},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

constexpr double HostileHz = 440, GoodHz = 660;
const std::string GoodName = "Good Station", GoodSong = "Good Artist - Good Song";

class HostileServers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new testsupport::StreamServer;
        if (!server->Start()) {
            error = "the stream server did not start: " + server->Error();
            return;
        }
        catalog = new TempFolder("hostile-catalog");
        std::vector<CatalogStation> stations;
        CatalogListing all{"Hostile", {}};
        int id = 1;
        for (const Scenario& s : Scenarios) {
            stations.push_back({std::to_string(id), s.name, server->Url(s.path), "[Hostile]"});
            all.ids.push_back(std::to_string(id++));
        }
        stations.push_back({std::to_string(id), GoodName,
                            server->Url("/icy?name=Good+Station&title=Good+Artist+-+Good+Song&freqs=660"), "[Good]"});
        all.ids.push_back(std::to_string(id));
        WriteCatalog(catalog->Path(), {{"Hostile", {"Servers"}}}, stations, {all});
        window = &PlayerWindow::Open(catalog->Path());
    }
    static void TearDownTestSuite() {
        if (window) window->Quiet();
        delete server;  // the window and its engine live on until the process ends
        server = nullptr;
        delete catalog;
        catalog = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(error.empty()) << error; }
    void TearDown() override {
        if (window) window->Quiet();
    }

    // Selects the row of `name` in the one list and presses Play.
    static void Play(const std::string& name) {
        ASSERT_TRUE(window->SelectStation("Hostile", name)) << "no row for " << name;
        const int clicks = window->PlayClicks();
        window->ClickPlay();
        ASSERT_EQ(window->PlayClicks(), clicks + 1) << "the click missed the Play button";
    }

    static std::string Labels() { return window->Station() + "|" + window->Bitrate() + "|" + window->Song(); }

    // How many requests the stream server has had for `path`.
    static int Requests(const std::string& path) {
        const std::string log = server->Requests(), target = "\"target\": \"" + path + "\"";
        int count = 0;
        for (std::size_t at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) ++count;
        return count;
    }

    static testsupport::StreamServer* server;
    static TempFolder* catalog;
    static PlayerWindow* window;
    static std::string error;
};
testsupport::StreamServer* HostileServers::server = nullptr;
TempFolder* HostileServers::catalog = nullptr;
PlayerWindow* HostileServers::window = nullptr;
std::string HostileServers::error;

class HostileStream : public HostileServers, public testing::WithParamInterface<Scenario> {};

TEST_P(HostileStream, EndsAsExpectedAndTheNextPlayWorks) {
    const Scenario& s = GetParam();
    GapMonitor gaps;
    std::vector<Status>& statuses = window->Statuses();
    statuses.clear();

    gaps.Phase(std::string("Play on ") + s.name);
    Play(s.name);
    EXPECT_EQ(Text(window->Form().Memo1->Text()), std::string(s.name) + "\r" + server->Url(s.path));
    switch (s.expect) {
    case Expect::Unavailable:
        // The library gives up within its own limits (a stall: 10 s without data).
        ASSERT_TRUE(WaitUntil([] { return window->Station() == "temporary unavailable"; }, 90s)) << Labels();
        EXPECT_TRUE(WaitUntil([] { return window->Settled(); }, 10s));
        EXPECT_EQ(window->Form().Audio->CurrentStream(), 0u);
        EXPECT_EQ(window->Song(), "");
        for (const Status& st : statuses) {
            EXPECT_NE(st.code, StatusTitle) << st.text;
            EXPECT_NE(st.code, StatusStation) << st.text;
        }
        EXPECT_TRUE(WaitUntil([] { return OutputSilent(0.5); }, 10s)) << "something is heard";
        break;
    case Expect::Reconnects: {
        ASSERT_TRUE(WaitUntil([] { return window->Station() == "Hostile"; }, 60s)) << Labels();
        ToneCheck tone;
        ASSERT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.3, HostileHz, {GoodHz})).ok; }, 30s)) << tone.detail;
        gaps.Phase(std::string("silence after ") + s.name);
        // Two seconds of audio come before the fault.
        ASSERT_TRUE(WaitUntil([] { return OutputSilent(0.5); }, 60s)) << "the sound never ended";
        // The library notices (a close at once, a stall after its ten seconds without
        // data), waits a second and connects again: the same station plays on.
        gaps.Phase(std::string("reconnecting after ") + s.name);
        EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.3, HostileHz, {GoodHz})).ok; }, 40s))
            << "the sound never came back: " << tone.detail;
        EXPECT_GE(Requests(s.path), 2) << server->Requests();
        EXPECT_EQ(window->Station(), "Hostile") << "the station line stays";
        for (const Status& st : statuses) EXPECT_NE(st.code, StatusUnavailable) << "a reconnect is no failure";
        break;
    }
    case Expect::Title: {
        ASSERT_TRUE(WaitUntil([&] { return window->Song() == s.title; }, 60s))
            << "song line: " << window->Song().substr(0, 200);
        EXPECT_EQ(window->Station(), "Hostile");
        ToneCheck tone;
        EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.3, HostileHz, {GoodHz})).ok; }, 30s)) << tone.detail;
        break;
    }
    }

    gaps.Phase("Stop");
    const std::string before = Labels();
    const int stops = window->StopClicks();
    window->ClickStop();
    ASSERT_EQ(window->StopClicks(), stops + 1) << "the click missed the Stop button";
    EXPECT_TRUE(WaitUntil([] { return OutputSilent(0.3); }, 10s)) << "Stop did not silence the output";
    EXPECT_EQ(Labels(), before) << "Stop keeps the texts";

    gaps.Phase("Play on the good station");
    Play(GoodName);
    EXPECT_TRUE(WaitUntil([] { return window->Station() == GoodName && window->Song() == GoodSong; }, 60s)) << Labels();
    ToneCheck tone;
    EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.5, GoodHz, {HostileHz})).ok; }, 30s)) << tone.detail;

    EXPECT_TRUE(window->Boxes().empty()) << window->Boxes().front().text;
    std::cout << gaps.Report() << std::endl;
    RecordProperty("worst_gap_ms", static_cast<int>(gaps.WorstMs()));
    if (!Sanitized()) {
        EXPECT_LE(gaps.WorstMs(), 100) << gaps.Report();
    }
}

// A user who does not wait for a stalled connection: Play on another station plays at
// once, and the stalled one, when the library gives up on it, changes nothing.
TEST_F(HostileServers, PlayOnAnotherStationWhileOneStalls) {
    GapMonitor gaps;
    std::vector<Status>& statuses = window->Statuses();
    statuses.clear();
    gaps.Phase("Play on the stalling station");
    Play("StallsAfterHeaders");
    // Its server has answered and sends nothing more: the library waits for data.
    ASSERT_TRUE(WaitUntil([] { return window->Bitrate().rfind("HTTP/1.0 200", 0) == 0; }, 30s)) << Labels();
    const auto stalledSince = std::chrono::steady_clock::now();

    gaps.Phase("Play on the good station");
    Play(GoodName);
    EXPECT_TRUE(WaitUntil([] { return window->Station() == GoodName && window->Song() == GoodSong; }, 60s)) << Labels();
    ToneCheck tone;
    EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.5, GoodHz, {HostileHz})).ok; }, 30s)) << tone.detail;

    // The library ends a stall after 10 s; watch a while past that.
    gaps.Phase("after the stall's end");
    const std::string playing = Labels();
    EXPECT_TRUE(WaitUntil([&] { return Labels() != playing || std::chrono::steady_clock::now() - stalledSince > 15s; },
                          60s))
        << "the clock never passed 15 s after the stall";
    EXPECT_EQ(window->Station(), GoodName);
    EXPECT_EQ(window->Song(), GoodSong);
    for (const Status& st : statuses) EXPECT_NE(st.code, StatusUnavailable) << "a cancelled connection reported";
    EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.5, GoodHz, {HostileHz})).ok; }, 30s)) << tone.detail;
    std::cout << gaps.Report() << std::endl;
    RecordProperty("worst_gap_ms", static_cast<int>(gaps.WorstMs()));
    if (!Sanitized()) {
        EXPECT_LE(gaps.WorstMs(), 100) << gaps.Report();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileStream, testing::ValuesIn(Scenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
