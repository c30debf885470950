// The engine with the real audio library against the servers and source clients
// that stations run (tests/support/station_servers.py): mpd's httpd output,
// liquidsoap's harbor, liquidsoap's output.icecast and ezstream into Icecast, and
// Icecast's admin metadata updates on a mount of its default charset and on a UTF-8
// one. Each plays the tone, and the station, bit-rate and song texts the window is
// sent are what the station meant, byte for byte as the server sent them (the
// window decodes the song's text itself).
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
#include <thread>

using namespace std::chrono_literals;

namespace {

using namespace enginetest;

constexpr sys::WindowHandle TestWnd = 0x78;

// The last half second the output wrote is the tone of `hz`.
bool PlayingTone(double hz) { return enginetest::PlayingTone(hz, 0.02); }

// The catalog's figures, which a server's own must win over.
const TVCatalogEntry Catalog{"Catalog Name", "64"};

class EngineStationServers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        UseOutputFile();
        engine = fake::StartRecordedEngine(RealBass(), TestWnd, startError);
        if (engine) engine->SetVolume(100);
    }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
        RemoveOutputFile();
    }
    void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }
    void TearDown() override {
        if (engine) engine->Stop();
    }

    // Plays `url` and returns the station and bit-rate texts sent after buffering;
    // the tone must reach the output.
    static std::pair<std::string, std::string> PlayAndRead(const std::string& url) {
        engine->Stop();
        fake::Reset();
        fake::InstallRecordingWindow();
        engine->Play(url, Catalog);
        EXPECT_TRUE(Eventually([] { return engine->PendingWorker() == nullptr; }));
        EXPECT_NE(engine->CurrentStream(), 0u) << testing::PrintToString(fake::Statuses());
        EXPECT_TRUE(Eventually([] { return PlayingTone(440); })) << "the tone never reached the output";
        std::string station, bitrate;
        for (const std::string& s : fake::Statuses()) {
            if (s.rfind("station[", 0) == 0) station = s;
            if (s.rfind("bitrate[", 0) == 0) bitrate = s;
        }
        return {station, bitrate};
    }
    static bool Sent(const std::string& status) { return fake::Sent(status); }
    static bool TitleSent(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return Eventually([&] { return Sent("title[" + text + "]"); }, timeout);
    }

    static TVAudio* engine;
    static std::string startError;
};
TVAudio* EngineStationServers::engine = nullptr;
std::string EngineStationServers::startError;

// The file's tags, "Motörhead" and "Café – Déjà vu", in UTF-8 (what mpd and liquidsoap read)
// and as Icecast turns them into Latin-1 for a mount of its default charset.
const std::string Utf8Title = "Mot\xC3\xB6rhead - Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 vu";
const std::string Latin1Title = "Mot\xF6rhead - Caf\xE9 &#8211; D\xE9j\xE0 vu";

TEST_F(EngineStationServers, MpdHttpd) {
    testsupport::StationServers s;
    ASSERT_TRUE(s.Start("mpd-httpd")) << s.Error();
    // mpd sends "icy-name: MPD httpd MP3" and no icy-br: the stream's own rate stands in.
    EXPECT_EQ(PlayAndRead(s.Url("mpd")), std::make_pair(std::string("station[MPD httpd MP3]"),
                                                        std::string("bitrate[bitrate: 128]")));
    EXPECT_TRUE(TitleSent(Utf8Title)) << testing::PrintToString(fake::Statuses());
}

TEST_F(EngineStationServers, LiquidsoapHarbor) {
    testsupport::StationServers s;
    ASSERT_TRUE(s.Start("harbor")) << s.Error();
    EXPECT_EQ(PlayAndRead(s.Url("harbor")), std::make_pair(std::string("station[Liquidsoap Harbor]"),
                                                           std::string("bitrate[bitrate: 128]")));
    // liquidsoap sends the artist in Latin-1 and the title in UTF-8, in one text.
    EXPECT_TRUE(TitleSent("Mot\xF6rhead - Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 vu"))
        << testing::PrintToString(fake::Statuses());
}

TEST_F(EngineStationServers, LiquidsoapIntoIcecast) {
    testsupport::StationServers s;
    ASSERT_TRUE(s.Start("liquidsoap-icecast")) << s.Error();
    EXPECT_EQ(PlayAndRead(s.Url("liquidsoap")), std::make_pair(std::string("station[Liquidsoap Radio]"),
                                                               std::string("bitrate[bitrate: 128]")));
    EXPECT_TRUE(TitleSent(Latin1Title)) << testing::PrintToString(fake::Statuses());
}

TEST_F(EngineStationServers, EzstreamIntoIcecast) {
    testsupport::StationServers s;
    ASSERT_TRUE(s.Start("ezstream-icecast")) << s.Error();
    EXPECT_EQ(PlayAndRead(s.Url("ezstream")), std::make_pair(std::string("station[Ezstream Radio]"),
                                                             std::string("bitrate[bitrate: 128]")));
    EXPECT_TRUE(TitleSent(Latin1Title)) << testing::PrintToString(fake::Statuses());
}

TEST_F(EngineStationServers, IcecastAdminTitlesOnDefaultAndUtf8Mounts) {
    testsupport::StationServers s;
    ASSERT_TRUE(s.Start("icecast-admin")) << s.Error();
    // A title outside Latin-1, given in UTF-8 as source clients give it: Icecast keeps
    // it on a UTF-8 mount and turns what Latin-1 lacks into references on the other.
    // ("song" replaces the title; the artist ezstream gave stays in front of it.)
    struct Case { const char* mount; const char* name; std::string want; };
    const Case cases[] = {
        {"/latin1.mp3", "latin1", "Mot\xF6rhead - Bj\xF6rk &#8211; J\xF3ga &#26481;&#20140;"},
        {"/utf8.mp3", "utf8", "Mot\xC3\xB6rhead - Bj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga \xE6\x9D\xB1\xE4\xBA\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount);
        EXPECT_EQ(PlayAndRead(s.Url(c.name)), std::make_pair(std::string("station[Icecast Radio]"),
                                                             std::string("bitrate[bitrate: 128]")));
        ASSERT_TRUE(s.SetTitle(c.mount, "Bj\xC3\xB6rk \xE2\x80\x93 J\xC3\xB3ga \xE6\x9D\xB1\xE4\xBA\xAC"));
        EXPECT_TRUE(TitleSent(c.want, 40s)) << testing::PrintToString(fake::Statuses());
    }
}

}  // namespace
