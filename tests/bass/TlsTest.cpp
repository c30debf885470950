// https streams against real TLS servers on 127.0.0.1: Icecast with a TLS
// listen socket and our stream server wrapped in TLS, with certificates from an
// authority made for this run. The library trusts that authority only because
// the test names it (KESTRUNE_BASS_CA_FILE); verification is never off.
#include <cstdlib>

#include "BassTest.h"
#include "ServerSuite.h"
#include "Servers.h"
#include "Tone.h"

namespace {

using namespace basstest;
using testsupport::IcecastServer;
using testsupport::StreamServer;

// Time here is counted in frames of the disk output, not on the clock: 0.2 s means waiting until
// 0.2 * kRate more frames have come out. The 30 s limit is real time and guards against an output
// that stands still; running into it marks the test as failed but lets the caller carry on.
void WaitSeconds(double s) {
    const long long until = DiskFrames() + static_cast<long long>(s * kRate);
    if (!WaitFor([&] { return DiskFrames() >= until; }, std::chrono::seconds(30)))
        ADD_FAILURE() << "the output did not play " << s << " s within 30 s";
}

// Frees the stream when the scope ends, also when an ASSERT returns early. In the loops this
// happens on each pass, so one stream is gone before the next is opened and its tone cannot mix
// into the next measurement.
struct Freed {
    uint32_t handle;
    ~Freed() { BASS_StreamFree(handle); }
};

class BassTls : public testsupport::ServerSuite<BassTls> {
public:
    static testsupport::SuiteNeeds Needs() { return {.authority = true}; }

protected:
    void SetUpTest() override {
        ResetOptions();
        Trust(true);
    }
    // Environment and library options outlive a test, so both are put back here; otherwise a stall
    // timeout of 1000 set by one test would still hold in the next.
    void TearDown() override {
        Trust(false);
        ResetOptions();
    }
    // Whether the library trusts the test authority (read for each new stream).
    static void Trust(bool on) {
        if (on) setenv("KESTRUNE_BASS_CA_FILE", Authority().CaFile().c_str(), 1);
        else unsetenv("KESTRUNE_BASS_CA_FILE");
    }

    // Plays `url` like the player and returns the handle, the disk frame of Play in *played.
    static uint32_t OpenAndPlay(const std::string& url, long long* played, StatusRecorder* status = nullptr) {
        // The library gets a bare pointer to the recorder, so the recorder must outlive the
        // stream. Callers declare it before their Freed, and reverse destruction then frees the
        // stream first.
        const uint32_t h = BASS_StreamCreateURL(url.c_str(), 0, KSBASS_STREAM_STATUS,
                                                status ? &StatusRecorder::Proc : nullptr, status ? status->User() : 0);
        EXPECT_NE(h, 0u) << url << " error " << BASS_ErrorGetCode();
        // An ASSERT cannot be used in a function that returns a value, so failure is handed back
        // as 0 with *played untouched; callers must check the handle before going on.
        if (!h) return 0;
        EXPECT_FALSE(Buffer(h).timedOut);
        *played = DiskFrames();
        EXPECT_TRUE(BASS_ChannelPlay(h, 0));
        return h;
    }
};

// Polls, since the title may arrive after the stream is open. On a timeout the empty result also
// makes the caller's comparison fail.
std::string Meta(uint32_t h) {
    const char* meta = nullptr;
    if (!WaitFor([&] { return (meta = BASS_ChannelGetTags(h, KSBASS_TAG_META)) != nullptr; }, std::chrono::seconds(10)))
        ADD_FAILURE() << "no title within 10 s";
    return meta ? meta : "";
}

// The frequency that dominates a second of the output after its first sound.
double PlayedTone(long long played) {
    // The analysis ends 1.2 s after the first sound, so 1.6 s of output leaves 0.4 s for the sound
    // to begin. With a first sound at 0.3 s, the window is 0.5 to 1.5 s.
    WaitSeconds(1.6);
    const std::vector<float> out = DiskSamples(played);
    const long long first = testsupport::FirstNonSilent(out);
    // Silence gives 0 Hz, which lies far outside the tolerance around an expected tone such as 440
    // Hz.
    if (first < 0) return 0;
    const double from = static_cast<double>(first) / kRate + 0.2;
    return testsupport::Analyze(out, kRate, from, from + 1.0).frequency;
}

TEST_F(BassTls, IcecastOverTlsPlaysMp3AndAacWithTitles) {
    IcecastServer ice;
    testsupport::IcecastOptions options;
    options.mounts = {"mp3", "aac"};
    options.burstSize = 16384;
    options.tlsCertificate = Authority().Good();
    ASSERT_TRUE(ice.Start(options)) << ice.Error();
    for (const char* key : {"mp3", "aac"}) {
        SCOPED_TRACE(key);
        StatusRecorder status;
        long long played = 0;
        const uint32_t h = OpenAndPlay(ice.TlsUrl(key), &played, &status);
        ASSERT_NE(h, 0u);
        const Freed freed{h};
        EXPECT_EQ(status.lines, std::vector<std::string>{"HTTP/1.0 200 OK"});
        const std::vector<std::string> lines = TagLines(BASS_ChannelGetTags(h, KSBASS_TAG_ICY));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "icy-name:" + options.stationName), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "icy-br:128"), lines.end());
        EXPECT_EQ(Meta(h), "StreamTitle='" + options.title + "';");
        SyncRecorder syncs;
        // Set after Meta has seen the opening title, so the first recorded call is expected to be
        // the change made by SetTitle below.
        ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
        EXPECT_NEAR(PlayedTone(played), IcecastServer::ToneHz(key), 5);
        const std::string title = std::string("Secure Artist - ") + key;
        ASSERT_TRUE(ice.SetTitle(key, title)) << ice.Error();
        ASSERT_TRUE(syncs.WaitCount(1, std::chrono::seconds(20)));
        EXPECT_EQ(syncs.Calls()[0].text, "StreamTitle='" + title + "';");
    }
}

TEST_F(BassTls, RedirectsFromHttpToHttpsAndBack) {
    StreamServer plain, secure;
    ASSERT_TRUE(plain.Start()) << plain.Error();
    ASSERT_TRUE(secure.StartTls(Authority().Good())) << secure.Error();
    struct Case { std::string url; const char* title; size_t redirects; std::string final; };
    const std::string toSecure = secure.Url("/icy?title=Secure"), toPlain = plain.Url("/icy?title=Plain");
    // One case crosses from plain to TLS in a single step, the other from TLS to plain with two
    // redirects.
    const Case cases[] = {
        {plain.Url("/redirect?to=" + toSecure), "Secure", 1, toSecure},
        {secure.Url("/redirect?n=2&to=" + toPlain), "Plain", 2, toPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        StatusRecorder status;
        long long played = 0;
        const uint32_t h = OpenAndPlay(c.url, &played, &status);
        ASSERT_NE(h, 0u);
        const Freed freed{h};
        // Only the final answer is the station's status line.
        EXPECT_EQ(status.lines, std::vector<std::string>{"HTTP/1.0 200 OK"});
        EXPECT_EQ(Meta(h), std::string("StreamTitle='") + c.title + "';");
        // Where the stream came from, redirect by redirect.
        const std::vector<std::string> where = TagLines(BASS_ChannelGetTags(h, KSBASS_TAG_LOCATION));
        // Fatal on a mismatch, because the checks below index into the list. With two redirects it
        // holds three lines: where[0] and where[1] are redirects, the latter naming the final
        // address, and where[2] is the "url:" line.
        ASSERT_EQ(where.size(), c.redirects + 1) << testing::PrintToString(where);
        // A prefix test: rfind from position 0 can match at the start alone, and "http" fits https
        // targets too.
        for (size_t i = 0; i < c.redirects; ++i) EXPECT_EQ(where[i].rfind("redirect:302 http", 0), 0u) << where[i];
        EXPECT_EQ(where[c.redirects - 1], "redirect:302 " + c.final);
        EXPECT_EQ(where.back(), "url:" + c.final);
        EXPECT_NEAR(PlayedTone(played), 440, 5);
    }
}

TEST_F(BassTls, BadCertificatesAreRefusedAndTellThemselvesFromARefusedConnection) {
    struct Case { const char* name; std::string pem; bool trusted; };
    const Case cases[] = {
        {"for another name", Authority().WrongName(), true},
        {"expired", Authority().Expired(), true},
        {"from an unknown authority", Authority().UnknownAuthority(), true},
        // The system's store alone does not know the test authority.
        {"good, but its authority not named", Authority().Good(), false},
    };
    // Taken before the first attempt, so the silence check at the end covers all the refused
    // streams.
    const long long before = DiskFrames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamServer server;
        ASSERT_TRUE(server.StartTls(c.pem)) << server.Error();
        Trust(c.trusted);
        StatusRecorder status;
        const uint32_t h = BASS_StreamCreateURL(server.Url("/icy").c_str(), 0, KSBASS_STREAM_STATUS,
                                                &StatusRecorder::Proc, status.User());
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_CERT);
        // The certificate is judged during the handshake, before any HTTP answer, so not even a
        // status line may reach the callback.
        EXPECT_TRUE(status.lines.empty()) << "an answer came through: " << testing::PrintToString(status.lines);
        if (h) BASS_StreamFree(h);
    }
    // The last case left the authority untrusted.
    Trust(true);
    // A port where no one listens: the connection itself is refused.
    const int port = testsupport::FreePort();
    EXPECT_EQ(BASS_StreamCreateURL(("https://127.0.0.1:" + std::to_string(port) + "/icy").c_str(), 0, 0, nullptr, 0),
              0u);
    // A different code from the certificate cases, so a caller can tell a refused certificate from
    // a server that is not there.
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_FILEOPEN);
    // Nothing of any of them was ever heard.
    WaitSeconds(0.2);
    EXPECT_EQ(testsupport::FirstNonSilent(DiskSamples(before)), -1);
}

TEST_F(BassTls, ServerThatStallsAfterTheHandshakeTimesOut) {
    StreamServer server;
    ASSERT_TRUE(server.StartTls(Authority().Good())) << server.Error();
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 1000);
    for (const char* path : {"/stall-before-headers", "/stall-after-headers"}) {
        SCOPED_TRACE(path);
        const auto start = Clock::now();
        EXPECT_EQ(BASS_StreamCreateURL(server.Url(path).c_str(), 0, 0, nullptr, 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_TIMEOUT);
        // The measured time includes connecting and the handshake, hence a bound well above the
        // stall timeout.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(BassTls, CloseAndStallMidStreamReconnectOverTls) {
    // As over plain HTTP: "A" at 440 Hz for a second, then "B" at 880 Hz, cut at
    // 1.5 s; each new TLS connection starts the stream over with "A".
    StreamServer server;
    ASSERT_TRUE(server.StartTls(Authority().Good())) << server.Error();
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 1000);
    // At 16000 bytes a second, 24000 bytes are the 1.5 s before the cut, and a metaint of 8000
    // gives a chance for a title every half second.
    const std::string segments = "after=24000&burst=24000&metaint=8000&titles=A|B&freqs=440,880&every=1";
    for (const std::string& path : {"/close-mid?" + segments, "/stall-mid?" + segments}) {
        SCOPED_TRACE(path);
        long long played = 0;
        const uint32_t h = OpenAndPlay(server.Url(path), &played);
        ASSERT_NE(h, 0u);
        const Freed freed{h};
        SyncRecorder syncs;
        ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
        // The first change is "A" to "B" within one connection; the second, back to "A", can come
        // only from a new connection.
        ASSERT_TRUE(syncs.WaitCount(2, std::chrono::seconds(20)));
        const auto calls = syncs.Calls();
        EXPECT_EQ(calls[0].text, "StreamTitle='B';");
        EXPECT_EQ(calls[1].text, "StreamTitle='A';");
        // The second connection's sound: the 440 Hz of "A" again, after the gap.
        const long long from = calls[1].diskFrame;
        // One second of output past the title change holds the window below, which ends 0.6 s
        // after the first sound, if the gap is under 0.4 s.
        ASSERT_TRUE(WaitFor([&] { return DiskFrames() > from + kRate; }, std::chrono::seconds(10)))
            << "the output did not play 1 s after reconnecting within 10 s";
        const std::vector<float> out = DiskSamples(from);
        const long long first = testsupport::FirstNonSilent(out);
        ASSERT_GE(first, 0) << "no sound after reconnecting";
        const double at = static_cast<double>(first) / kRate;
        EXPECT_NEAR(testsupport::Analyze(out, kRate, at + 0.1, at + 0.6).frequency, 440, 5);
        // The position counts on across the reconnect: 24000 bytes of the first connection, plus
        // the 8000 that precede the first title of the second.
        EXPECT_GE(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD), 24000u + 8000u);
    }
}

}  // namespace
