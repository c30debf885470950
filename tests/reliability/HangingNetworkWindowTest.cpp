// The real window, offscreen, over the real library, on a network that hangs:
// stations with host names that a name server of the test's own resolves until it
// is made to swallow every query (a tunnel gone, a captive Wi-Fi, a dead resolver),
// and servers that trickle. Whatever the network does, the window thread never
// waits: Stop, Play on another station and the media keys' Stop answer at once,
// closing the window ends the process at once, a cancelled worker is gone within
// 1 s, and rapid use leaves no thread behind. The window's thread never goes more
// than 100 ms without handling events (outside sanitizer builds).
//
// The process runs in a private network and mount namespace (tests/support/HangingNetwork.h),
// made in main while it has one thread.
#include "HangingNetwork.h"
#include "WindowSupport.h"

#include <TVMprisUnit.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace reliability {
namespace {

using namespace testsupport;

using Clock = std::chrono::steady_clock;

const std::string NamedStation = "Named Station", DroppingStation = "Dropping Station",
                  NumericStation = "Numeric Station";
constexpr double NamedHz = 440, NumericHz = 660;

std::string Ms(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

class HangingNetwork : public testing::Test {
protected:
    static void SetUpTestSuite() {
        servers = new HangingServers;
        error = servers->Start();
        if (!error.empty()) return;
        const std::string port = std::to_string(servers->streams.Port());
        const std::string zone = NameServer::Zone;
        catalog = new TempFolder("hanging-catalog");
        const std::vector<CatalogStation> stations = {
            {"1", NamedStation,
             "http://named." + zone + ":" + port + "/icy?name=Named+Station&title=Named+Song&freqs=440", "[Hanging]"},
            // Two seconds of sound, then the server closes: the library connects again,
            // and looks the name up again.
            {"2", DroppingStation,
             "http://dropping." + zone + ":" + port + "/close-mid?after=32000&name=Dropping+Station&title=Dropping+Song",
             "[Hanging]"},
            {"3", NumericStation, servers->streams.Url("/icy?name=Numeric+Station&title=Numeric+Song&freqs=660"), "[Hanging]"},
            {"4", "Trickling Headers", servers->headers.Url(), "[Hanging]"},
            {"5", "Trickling Body", servers->body.Url(), "[Hanging]"},
        };
        WriteCatalog(catalog->Path(), {{"Hanging", {"Hanging Sub"}}}, stations, {{"Hanging", {"1", "2", "3", "4", "5"}}});
        window = &PlayerWindow::Open(catalog->Path());
    }
    static void TearDownTestSuite() {
        if (servers) servers->names.Swallow(false);
        if (window) window->Quiet();
        delete servers;
        servers = nullptr;
        delete catalog;
        catalog = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(error.empty()) << error;
        servers->names.Swallow(false);
        window->Statuses().clear();
    }
    void TearDown() override {
        if (!error.empty()) return;
        servers->names.Swallow(false);
        window->Quiet();
    }

    // Selects the row of `name` and presses Play.
    static void Play(const std::string& name) {
        ASSERT_TRUE(window->SelectStation("Hanging", name)) << "no row for " << name;
        const int clicks = window->PlayClicks();
        window->ClickPlay();
        ASSERT_EQ(window->PlayClicks(), clicks + 1) << "the click missed the Play button";
    }
    static void Stop() {
        const int clicks = window->StopClicks();
        window->ClickStop();
        ASSERT_EQ(window->StopClicks(), clicks + 1) << "the click missed the Stop button";
    }
    // The worker of the latest Play, if one is still connecting.
    static std::shared_ptr<TVConnection> Worker() { return window->Form().Audio->PendingWorker(); }
    // `worker` has ended, none is pending and no thread of one runs.
    static bool WorkerGone(const std::shared_ptr<TVConnection>& worker) {
        return (!worker || worker->Ended.load()) && window->Settled() && !ThreadRunning("ks-connect");
    }
    static std::string Labels() { return window->Station() + "|" + window->Bitrate() + "|" + window->Song(); }
    static bool SawStatus(std::uintptr_t code) {
        for (const Status& s : window->Statuses())
            if (s.code == code) return true;
        return false;
    }
    static void ExpectNoLongWait(const GapMonitor& gaps) {
        std::cout << gaps.Report() << std::endl;
        if (!Sanitized()) {
            EXPECT_LE(gaps.WorstMs(), 100) << gaps.Report();
        }
    }

    static HangingServers* servers;
    static TempFolder* catalog;
    static PlayerWindow* window;
    static std::string error;
};
HangingServers* HangingNetwork::servers = nullptr;
TempFolder* HangingNetwork::catalog = nullptr;
PlayerWindow* HangingNetwork::window = nullptr;
std::string HangingNetwork::error;

// Where the look-up hangs: the opening of a new connection, or a playing stream
// that lost its connection and looks its name up again to reconnect.
enum class Where { Opening, Reconnecting };
// What the user does meanwhile: Stop (its button, the media keys through MPRIS), Play
// on another station (its button, Enter on its row), the volume (the slider's keys).
enum class Action { StopButton, PlayAnotherStation, EnterOnAnotherStation, MediaKeysStop, VolumeKeys };

struct Case {
    Where where;
    Action action;
};

std::string NameOf(const Case& c) {
    const char* where = c.where == Where::Opening ? "DuringTheOpening" : "DuringAReconnect";
    const char* action = c.action == Action::StopButton              ? "StopButton"
                         : c.action == Action::PlayAnotherStation     ? "PlayAnotherStation"
                         : c.action == Action::EnterOnAnotherStation  ? "EnterOnAnotherStation"
                         : c.action == Action::MediaKeysStop          ? "MediaKeysStop"
                                                                      : "VolumeKeys";
    return std::string(action) + where;
}
std::string CaseName(const testing::TestParamInfo<Case>& info) { return NameOf(info.param); }
void PrintTo(const Case& c, std::ostream* os) { *os << NameOf(c); }

class HangingLookUp : public HangingNetwork, public testing::WithParamInterface<Case> {};

TEST_P(HangingLookUp, TheWindowAnswersAtOnce) {
    const Case c = GetParam();
    // The media keys: the player on a private session bus, a client calling it.
    std::unique_ptr<PrivateBus> bus;
    TVMpris* mpris = nullptr;
    std::unique_ptr<QDBusConnection> client;
    if (c.action == Action::MediaKeysStop) {
        bus = std::make_unique<PrivateBus>("hanging");
        ASSERT_FALSE(bus->Address().isEmpty()) << "no private session bus (dbus-daemon, tools/install-deps.sh)";
        mpris = new TVMpris(&window->Form());  // a child of the window
        QDBusConnection service = QDBusConnection::connectToBus(bus->Address(), QStringLiteral("hanging-service"));
        client = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus->Address(), QStringLiteral("hanging-client")));
        ASSERT_TRUE(service.isConnected() && client->isConnected());
        ASSERT_TRUE(mpris->Start(service));
    }

    GapMonitor gaps;
    if (c.where == Where::Opening) {
        servers->names.Swallow(true);
        gaps.Phase("Play on a station whose name is not answered");
        Play(NamedStation);
        ASSERT_TRUE(WaitUntil([] { return servers->names.Swallowed() > 0; }, 10s)) << "no look-up reached the name server";
        EXPECT_EQ(window->Station(), "connecting...");
    } else {
        gaps.Phase("Play on a station with a host name");
        Play(DroppingStation);
        ASSERT_TRUE(WaitUntil([] { return window->Station() == DroppingStation; }, 30s)) << Labels();
        ToneCheck tone;
        ASSERT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.3, NamedHz, {NumericHz})).ok; }, 30s)) << tone.detail;
        // The server closes after two seconds of sound; the library waits a second and
        // looks the name up again, which is no longer answered.
        servers->names.Swallow(true);
        gaps.Phase("the stream reconnecting");
        ASSERT_TRUE(WaitUntil([] { return servers->names.Swallowed() > 0; }, 30s)) << "the reconnect never looked the name up";
    }
    // The look-up now hangs for about 30 s.
    Pump(300ms);
    const std::string before = Labels();
    const int stops = window->StopClicks();
    window->Statuses().clear();
    const std::shared_ptr<TVConnection> worker = Worker();
    ASSERT_EQ(worker != nullptr, c.where == Where::Opening) << "a worker is connecting only while the opening hangs";

    const Clock::time_point acted = Clock::now();
    switch (c.action) {
    case Action::StopButton:
        gaps.Phase("Stop");
        Stop();
        break;
    case Action::PlayAnotherStation:
        gaps.Phase("Play on a station with a numeric address");
        Play(NumericStation);
        break;
    case Action::EnterOnAnotherStation: {
        gaps.Phase("Enter on a station with a numeric address");
        ASSERT_TRUE(window->SelectStation("Hanging", NumericStation));
        window->Form().ListView1->setFocus();
        QTest::keyClick(window->Form().ListView1, Qt::Key_Return);
        break;
    }
    case Action::VolumeKeys:
        gaps.Phase("the volume slider's keys");
        window->Form().spSkinSlider1->setFocus();
        QTest::keyClick(window->Form().spSkinSlider1, Qt::Key_Left);
        QTest::keyClick(window->Form().spSkinSlider1, Qt::Key_Left);
        break;
    case Action::MediaKeysStop: {
        gaps.Phase("Stop through the media keys");
        const QDBusPendingCall call = client->asyncCall(QDBusMessage::createMethodCall(
            QStringLiteral("org.mpris.MediaPlayer2.kestrune"), QStringLiteral("/org/mpris/MediaPlayer2"),
            QStringLiteral("org.mpris.MediaPlayer2.Player"), QStringLiteral("Stop")));
        EXPECT_TRUE(WaitUntil([&] { return call.isFinished(); }, 1s, 10ms)) << "the bus's Stop had no answer within 1 s";
        EXPECT_EQ(window->StopClicks(), stops + 1) << "the bus's Stop did not press Stop";
        break;
    }
    }

    if (c.action == Action::VolumeKeys) {
        // The volume follows at once; the connection is left as it is.
        EXPECT_EQ(Text(window->Form().VolumeStatic->text()), std::to_string(window->Form().spSkinSlider1->value()) + "%");
        EXPECT_LT(window->Form().spSkinSlider1->value(), 50);
        EXPECT_EQ(Labels(), before);
    } else {
        // A worker that was opening is gone within 1 s.
        EXPECT_TRUE(WaitUntil([&] { return !worker || worker->Ended.load(); }, 1s, 10ms))
            << "the cancelled worker is still there " << Ms(Clock::now() - acted) << " later";
    }
    if (c.action == Action::VolumeKeys) {
    } else if (c.action == Action::PlayAnotherStation || c.action == Action::EnterOnAnotherStation) {
        EXPECT_TRUE(WaitUntil([] { return SawStatus(StatusConnecting); }, 1s, 10ms))
            << "no \"connecting...\" within 1 s: " << Labels();
        ASSERT_TRUE(WaitUntil([] { return window->Station() == NumericStation; }, 10s)) << Labels();
        ToneCheck tone;
        EXPECT_TRUE(WaitUntil([&] { return (tone = OnlyTone(0.3, NumericHz, {NamedHz})).ok; }, 10s)) << tone.detail;
        std::cout << "the other station heard " << Ms(Clock::now() - acted) << " after Play" << std::endl;
    } else {
        // No worker is left, the sound is over and the labels keep their texts.
        EXPECT_TRUE(WaitUntil([&] { return WorkerGone(worker); }, 1s, 10ms))
            << "a worker is left " << Ms(Clock::now() - acted) << " after Stop";
        EXPECT_EQ(window->Form().Audio->CurrentStream(), 0u);
        EXPECT_TRUE(WaitUntil([] { return OutputSilent(0.3); }, 10s)) << "Stop did not silence the output";
        EXPECT_EQ(Labels(), before) << "Stop keeps the texts";
    }
    gaps.Phase("after the action");
    Pump(500ms);
    EXPECT_TRUE(window->Boxes().empty()) << window->Boxes().front().text;
    ExpectNoLongWait(gaps);
    RecordProperty("worst_gap_ms", static_cast<int>(gaps.WorstMs()));

    if (mpris) {
        delete mpris;
        QDBusConnection::disconnectFromBus(QStringLiteral("hanging-service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("hanging-client"));
    }
}

INSTANTIATE_TEST_SUITE_P(Window, HangingLookUp,
                         testing::Values(Case{Where::Opening, Action::StopButton},
                                         Case{Where::Opening, Action::PlayAnotherStation},
                                         Case{Where::Opening, Action::EnterOnAnotherStation},
                                         Case{Where::Opening, Action::MediaKeysStop},
                                         Case{Where::Opening, Action::VolumeKeys},
                                         Case{Where::Reconnecting, Action::StopButton},
                                         Case{Where::Reconnecting, Action::PlayAnotherStation},
                                         Case{Where::Reconnecting, Action::EnterOnAnotherStation},
                                         Case{Where::Reconnecting, Action::MediaKeysStop},
                                         Case{Where::Reconnecting, Action::VolumeKeys}),
                         CaseName);

// Closing the window while a look-up hangs ends the process at once, with exit code 0.
// The window lives in a process of its own (a death test's), which starts no server
// but its name server, so that nothing it leaves behind holds the test up.
TEST(HangingNetworkEnd, ClosingTheWindowDuringAHangingLookUpEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder("hanging-close");
    // The death test's process writes the time it closes the window here.
    const std::string closedAt = folder.Path() + "/closed-at";
    setenv("KESTRUNE_TEST_CLOSED_AT", closedAt.c_str(), 0);  // the death test's process keeps its parent's
    EXPECT_EXIT(
        {
            NameServer names;
            if (!names.Start()) {
                std::fprintf(stderr, "%s\n", names.Error().c_str());
                std::_Exit(4);
            }
            names.Swallow(true);
            TempFolder catalog("hanging-close-catalog");
            const std::string url = std::string("http://named.") + NameServer::Zone + ":8000/";
            WriteCatalog(catalog.Path(), {{"Hanging", {"Hanging Sub"}}}, {{"1", NamedStation, url, "[Hanging]"}},
                         {{"Hanging", {"1"}}});
            PlayerWindow& window = PlayerWindow::Open(catalog.Path());
            window.SelectGenre("Hanging");
            window.SelectRow(0);
            window.ClickPlay();
            if (!WaitUntil([&] { return names.Swallowed() > 0; }, 10s)) {
                std::fprintf(stderr, "no look-up reached the name server\n");
                std::_Exit(5);
            }
            Pump(300ms);
            sys::SetHandlers(QtHandlers());  // the program's own end: no waiting for anyone
            EndProcessWhenClosed(window.Form());
            // Its folders, as the process will not: the catalog, and the one it made as
            // it ran the test up to here (it writes into its parent's).
            std::filesystem::remove_all(catalog.Path());
            std::filesystem::remove_all(folder.Path());
            std::ofstream(std::getenv("KESTRUNE_TEST_CLOSED_AT")) << Clock::now().time_since_epoch().count() << std::endl;
            window.Form().close();
            std::fprintf(stderr, "the window closed and the process went on\n");
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    const auto now = Clock::now();
    unsetenv("KESTRUNE_TEST_CLOSED_AT");
    long long at = 0;
    std::ifstream(closedAt) >> at;
    ASSERT_NE(at, 0) << "the process never came to closing the window";
    EXPECT_LE(now - Clock::time_point(Clock::duration(at)), 1s) << "the process took long to end";
}

// A server that trickles while the stream opens (its headers, or a body without a
// frame to find) holds a cancelled worker no longer than 1 s, nor its connection.
TEST_F(HangingNetwork, StopWhileAServerTricklesEndsTheWorkerWithinASecond) {
    for (TrickleServer* server : {&servers->headers, &servers->body}) {
        const bool ofHeaders = server == &servers->headers;
        SCOPED_TRACE(ofHeaders ? "headers trickle" : "a body trickles");
        GapMonitor gaps;
        const int accepted = server->Accepted();
        gaps.Phase("Play on a trickling server");
        Play(ofHeaders ? "Trickling Headers" : "Trickling Body");
        ASSERT_TRUE(WaitUntil([&] { return server->Accepted() > accepted; }, 10s)) << "never connected";
        Pump(1s);
        const std::shared_ptr<TVConnection> worker = Worker();
        ASSERT_NE(worker, nullptr) << "the opening ended by itself: " << Labels();
        gaps.Phase("Stop");
        const Clock::time_point stopped = Clock::now();
        Stop();
        EXPECT_TRUE(WaitUntil([&] { return WorkerGone(worker); }, 1s, 10ms))
            << "a worker is left " << Ms(Clock::now() - stopped) << " after Stop";
        EXPECT_TRUE(WaitUntil([&] { return server->Open() == 0; }, 2s, 10ms)) << "the connection is still open";
        ExpectNoLongWait(gaps);
    }
}

// Fifty Plays in a row against trickling servers, then Stop: 2 s later no thread
// is left of the workers and the streams, and every thread they had bore our name.
TEST_F(HangingNetwork, FiftyRapidPlaysAgainstTricklingServersLeaveNoThread) {
    // Once through, so that the threads the library keeps (its output, notifier and
    // ender) are there before the count.
    Play("Trickling Headers");
    Pump(300ms);
    std::shared_ptr<TVConnection> worker = Worker();
    Stop();
    ASSERT_TRUE(WaitUntil([&] { return WorkerGone(worker); }, 5s));
    Pump(2s);
    const std::map<int, std::string> before = Threads();

    GapMonitor gaps;
    gaps.Phase("50 Plays");
    std::vector<std::string> named;
    std::vector<std::shared_ptr<TVConnection>> workers;
    for (int i = 0; i < 50; ++i) {
        Play(i % 2 ? "Trickling Body" : "Trickling Headers");
        workers.push_back(Worker());
        Pump(std::chrono::milliseconds(20 + (i * 37) % 60));
        if (i == 25)
            for (const std::string& name : NewThreads(before, Threads())) named.push_back(name);
    }
    gaps.Phase("Stop");
    Stop();
    const Clock::time_point stopped = Clock::now();
    Pump(2s);
    const std::vector<std::string> left = NewThreads(before, Threads());
    EXPECT_TRUE(left.empty()) << left.size() << " threads left " << Ms(Clock::now() - stopped)
                              << " after the last Stop, the first " << left.front();
    int ended = 0;
    for (const auto& w : workers) ended += !w || w->Ended.load();
    EXPECT_EQ(ended, 50) << "workers still connecting 2 s after the last Stop";
    EXPECT_TRUE(WorkerGone(nullptr));
    EXPECT_EQ(servers->headers.Open() + servers->body.Open(), 0) << "connections are still open";
    EXPECT_FALSE(named.empty()) << "no thread seen during the Plays";
    for (const std::string& name : named) EXPECT_EQ(name.rfind("ks-", 0), 0u) << "a thread without our name: " << name;
    ExpectNoLongWait(gaps);
}

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) { return testsupport::RunTestsInPrivateNetwork(argc, argv); }
