// A playing stream whose connection drops or stalls reconnects by itself: the
// same handle plays on after a gap of silence, and titles keep coming. Against
// a real Icecast (its source and the whole server killed and restarted), our
// stream server's faults, and a scripted listener (ScriptedListener.h) that counts the
// tries and answers each as told.

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "BassTest.h"
#include "ScriptedListener.h"
#include "ServerSuite.h"
#include "Servers.h"
#include "Tone.h"

namespace {

using namespace basstest;
using testsupport::IcecastServer;
using testsupport::StreamServer;
using basstest::ScriptedListener;

constexpr double kUnityRms = 0.0625;  // the Icecast sources' level, see IcecastTest.cpp

void WaitSeconds(double s) {
    const long long until = DiskFrames() + static_cast<long long>(s * kRate);
    if (!WaitFor([&] { return DiskFrames() >= until; }, std::chrono::seconds(30)))
        ADD_FAILURE() << "the output did not play " << s << " s within 30 s";
}

// Stretches of sound in the output, in seconds from its start; silences
// shorter than `minGap` do not split a stretch.
struct Span {
    double from, to;
};
constexpr size_t kWindow = kRate / 100;

// Adds the stretches in `out`, which starts `offset` frames (a whole number of
// windows) after the output's start, to `spans`.
void AddSpans(std::vector<Span>& spans, const std::vector<float>& out, long long offset, double minGap) {
    const size_t frames = out.size() / 2;
    for (size_t at = 0; at < frames; at += kWindow) {
        const size_t end = std::min(frames, at + kWindow);
        bool sound = false;
        for (size_t i = at * 2; i < end * 2 && !sound; ++i) sound = std::fabs(out[i]) > 0.001f;
        if (!sound) continue;
        const double from = static_cast<double>(offset + static_cast<long long>(at)) / kRate;
        const double to = static_cast<double>(offset + static_cast<long long>(end)) / kRate;
        if (!spans.empty() && from - spans.back().to < minGap) spans.back().to = to;
        else spans.push_back({from, to});
    }
}

std::vector<Span> SoundSpans(const std::vector<float>& out, double minGap = 0.05) {
    std::vector<Span> spans;
    AddSpans(spans, out, 0, minGap);
    return spans;
}

// The stretches of the output from disk frame `from` on, brought up to date by
// reading only what the driver wrote since the last look (whole windows): a wait
// that looks every few milliseconds reads the output once, not once per look.
class SpanTracker {
public:
    explicit SpanTracker(long long from, double minGap = 0.05) : from_(from), minGap_(minGap) {}
    const std::vector<Span>& Update() {
        const long long ready = (DiskFrames() - from_ - scanned_) / static_cast<long long>(kWindow) *
                                static_cast<long long>(kWindow);
        if (ready > 0) {
            AddSpans(spans_, DiskSamples(from_ + scanned_, from_ + scanned_ + ready), scanned_, minGap_);
            scanned_ += ready;
        }
        return spans_;
    }
    // Seconds of output looked at so far.
    double Seconds() const { return static_cast<double>(scanned_) / kRate; }

private:
    const long long from_;
    const double minGap_;
    long long scanned_ = 0;
    std::vector<Span> spans_;
};

std::string Describe(const std::vector<Span>& spans) {
    std::string s;
    for (const Span& sp : spans) s += "[" + std::to_string(sp.from) + ", " + std::to_string(sp.to) + "] ";
    return s;
}

// Waits until the output since `from` holds `count` stretches of sound, the
// last one at least `lastSeconds` long; returns them (fewer at the time-out,
// which fails the test).
std::vector<Span> WaitForSpans(long long from, size_t count, double lastSeconds, std::chrono::seconds timeout) {
    SpanTracker tracker(from);
    if (!WaitFor(
            [&] {
                const std::vector<Span>& spans = tracker.Update();
                return spans.size() > count ||
                       (spans.size() == count && spans.back().to - spans.back().from >= lastSeconds);
            },
            timeout))
        ADD_FAILURE() << "the output did not hold " << count << " stretches of sound, the last " << lastSeconds
                      << " s long, within " << timeout.count() << " s: " << Describe(tracker.Update());
    return tracker.Update();
}

uint32_t OpenAndPlay(const std::string& url, long long* playFrame) {
    const uint32_t h = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, 0);
    EXPECT_NE(h, 0u) << url << " error " << BASS_ErrorGetCode();
    if (!h) return 0;
    EXPECT_FALSE(Buffer(h).timedOut);
    *playFrame = DiskFrames();
    EXPECT_TRUE(BASS_ChannelPlay(h, 0));
    return h;
}

bool Ended(uint32_t h) { return BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END) == KSBASS_FILEPOS_ERROR; }

// Frees the stream however the test ends, so that a failed case does not play
// on into the next one.
struct Freed {
    uint32_t handle;
    ~Freed() { BASS_StreamFree(handle); }
};

// ---- Icecast ---------------------------------------------------------------

// The fault a test puts on Icecast and takes back.
enum class Fault { Source, Server };

void Break(IcecastServer& ice, Fault fault, const std::string& key) {
    if (fault == Fault::Source) ASSERT_TRUE(ice.KillSource(key)) << ice.Error();
    else ASSERT_TRUE(ice.KillServer()) << ice.Error();
}

void Mend(IcecastServer& ice, Fault fault, const std::string& key) {
    if (fault == Fault::Source) ASSERT_TRUE(ice.RestartSource(key)) << ice.Error();
    else ASSERT_TRUE(ice.RestartServer()) << ice.Error();
}

// Plays `key`, breaks Icecast a second in, mends it, and expects the same
// handle to play the mount's tone again and to hear of the next title.
void PlaysOnAfter(IcecastServer& ice, Fault fault, const std::string& key) {
    SCOPED_TRACE(key);
    long long played = 0;
    const uint32_t h = OpenAndPlay(ice.Url(key), &played);
    ASSERT_NE(h, 0u);
    const Freed freed{h};
    const std::string firstText = "StreamTitle='" + ice.Options().title + "';";
    ASSERT_TRUE(WaitFor([&] { return BASS_ChannelGetTags(h, KSBASS_TAG_META) != nullptr; }, std::chrono::seconds(10)));
    EXPECT_EQ(std::string(BASS_ChannelGetTags(h, KSBASS_TAG_META)), firstText);
    SyncRecorder syncs;
    ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
    WaitSeconds(1.0);

    Break(ice, fault, key);
    Mend(ice, fault, key);
    // The sound before the fault, a gap, then the same tone again, for good.
    const std::vector<Span> spans = WaitForSpans(played, 2, 1.5, std::chrono::seconds(60));
    ASSERT_EQ(spans.size(), 2u) << Describe(spans);
    const std::vector<float> out = DiskSamples(played);
    const testsupport::ToneStats resumed =
        testsupport::Analyze(out, kRate, spans[1].from + 0.2, spans[1].from + 1.4);
    EXPECT_NEAR(resumed.frequency, IcecastServer::ToneHz(key), 5);
    EXPECT_NEAR(resumed.rms, kUnityRms, kUnityRms * 0.2);
    EXPECT_FALSE(Ended(h));

    // The new connection starts with the title that was playing: no change.
    // The next one reaches the sync as ever.
    const std::string title = "After The Gap - " + key;
    ASSERT_TRUE(ice.SetTitle(key, title)) << ice.Error();
    ASSERT_TRUE(syncs.WaitCount(1, std::chrono::seconds(30)));
    WaitSeconds(1.5);
    std::vector<std::string> texts;
    for (const auto& c : syncs.Calls()) texts.push_back(c.text);
    EXPECT_EQ(texts, std::vector<std::string>{"StreamTitle='" + title + "';"});
    EXPECT_EQ(std::string(BASS_ChannelGetTags(h, KSBASS_TAG_META)), texts.back());
}

TEST(BassReconnect, PlaysOnAfterTheSourceIsKilledAndRestarted) {
    // A new source starts its stream afresh: MP3 and AAC frames anywhere in the
    // burst, Ogg with new headers for a new decoder. A short burst: a listener
    // meets a title change only after the burst has played, and 64 KiB of this
    // Vorbis sine (far below its nominal rate) would be twenty seconds.
    IcecastServer ice;
    testsupport::IcecastOptions options;
    options.burstSize = 16384;
    ASSERT_TRUE(ice.Start(options)) << ice.Error();
    ResetOptions();
    for (const char* key : {"mp3", "aac", "ogg", "opus"}) PlaysOnAfter(ice, Fault::Source, key);
}

TEST(BassReconnect, PlaysOnAfterTheServerIsKilledAndRestarted) {
    // Without burst-on-connect the new connection refills in real time.
    IcecastServer ice;
    testsupport::IcecastOptions options;
    options.mounts = {"mp3", "ogg"};
    options.burstSize = 0;
    ASSERT_TRUE(ice.Start(options)) << ice.Error();
    ResetOptions();
    for (const char* key : {"mp3", "ogg"}) PlaysOnAfter(ice, Fault::Server, key);
}

// ---- our stream server's faults ------------------------------------------------

TEST(BassReconnect, CloseAndStallMidStreamResumeWithTheirTitles) {
    // Each connection starts the stream over: "A" at 440 Hz for a second, then
    // "B" at 880 Hz, cut at 1.5 s. The new connection's first title tells what
    // its sound is from its first byte.
    StreamServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    ResetOptions();
    // A short stall time-out for the stall-mid case; it counts during the opening
    // too, where a busy sanitizer build once waited a second for the first bytes.
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 2000);
    const std::string segments = "after=24000&burst=24000&metaint=8000&titles=A|B&freqs=440,880&every=1";
    for (const std::string& path : {"/close-mid?" + segments, "/stall-mid?" + segments}) {
        SCOPED_TRACE(path);
        long long played = 0;
        const uint32_t h = OpenAndPlay(server.Url(path), &played);
        ASSERT_NE(h, 0u);
        SyncRecorder syncs;
        ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
        ASSERT_TRUE(syncs.WaitCount(2, std::chrono::seconds(20)));
        const std::vector<Span> spans = WaitForSpans(played, 2, 1.0, std::chrono::seconds(20));
        ASSERT_GE(spans.size(), 2u) << Describe(spans);
        const auto calls = syncs.Calls();
        EXPECT_EQ(calls[0].text, "StreamTitle='B';");
        EXPECT_EQ(calls[1].text, "StreamTitle='A';");
        // Every byte of the first connection played, then the gap.
        EXPECT_NEAR(spans[0].to - spans[0].from, 1.5, 0.1);
        const std::vector<float> out = DiskSamples(played);
        const double resumed = testsupport::FindTone(out, kRate, 440, spans[0].to);
        ASSERT_GE(resumed, 0);
        EXPECT_NEAR(resumed, spans[1].from, 0.1) << Describe(spans);
        const double at = static_cast<double>(calls[1].diskFrame - played) / kRate;
        EXPECT_NEAR(at, resumed, 0.15) << "the title came at " << at << " s, its sound at " << resumed << " s";
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

// ---- tries, counted -------------------------------------------------------------

using Reply = ScriptedListener::Reply;

class BassReconnectTries : public testsupport::ServerSuite<BassReconnectTries> {
public:
    static testsupport::SuiteNeeds Needs() { return {.streams = true}; }
    static void SetUpTestSuite() {
        ServerSuite::SetUpTestSuite();
        if (!Ready()) return;
        // Three seconds of the stream server's 440 Hz MP3 (16000 bytes a second).
        const testsupport::HttpReply reply = testsupport::HttpGet(Streams().Url("/plain?rate=fast"), 48000);
        if (reply.status == 200 && reply.body.size() >= 48000) body_ = reply.body.substr(0, 48000);
    }

protected:
    void SetUpTest() override {
        ASSERT_FALSE(body_.empty()) << "no audio from the stream server";
        ResetOptions();
    }
    void TearDown() override { ResetOptions(); }
    static std::string body_;
};
std::string BassReconnectTries::body_;

TEST_F(BassReconnectTries, FiveTriesThenSilenceAndAGoodConnectionGetsThemAgain) {
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, 100);
    struct Case {
        const char* name;
        std::vector<Reply> script;  // the rest are closed at once
        int connections;            // the first, then every try
        size_t stretches;           // of sound, one per stream served
    };
    const std::vector<Reply> fourFailed = {Reply::Close, Reply::Close, Reply::Close, Reply::Close};
    std::vector<Reply> again = {Reply::Stream};
    again.insert(again.end(), fourFailed.begin(), fourFailed.end());
    again.push_back(Reply::Stream);
    const Case cases[] = {
        {"every try refused", {Reply::Stream}, 1 + 5, 1},
        {"the fifth try gets through, later ones not", again, 1 + 5 + 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedListener listener(body_, c.script, Reply::Close);
        ASSERT_TRUE(listener.Start());
        long long played = 0;
        const uint32_t h = OpenAndPlay(listener.Url(), &played);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(WaitFor([&] { return Ended(h); }, std::chrono::seconds(60)));
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_NOTAVAIL);
        EXPECT_EQ(listener.Connections(), c.connections);
        WaitSeconds(0.5);
        // Every byte served is played, each stretch whole, and silence after the last.
        const std::vector<Span> spans = SoundSpans(DiskSamples(played));
        ASSERT_EQ(spans.size(), c.stretches) << Describe(spans);
        for (const Span& s : spans) EXPECT_NEAR(s.to - s.from, 3.0, 0.1) << Describe(spans);
        EXPECT_GT(static_cast<double>(DiskFrames() - played) / kRate - spans.back().to, 0.4);
        EXPECT_EQ(listener.Connections(), c.connections);
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

TEST_F(BassReconnectTries, TriesForTheReconnectTimeWithTheWaitCapped) {
    // Waits of 100, 200, then 400 ms at most, for 3 s from the drop: tries at
    // 0.1, 0.3, 0.7, 1.1 ... 2.7 s and a last one at the end of the time, 3.0 s.
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT, 100);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, 100);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_MAXDELAY, 400);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_TIME, 3000);
    ScriptedListener listener(body_, {Reply::Stream}, Reply::Close);
    ASSERT_TRUE(listener.Start());
    long long played = 0;
    const uint32_t h = OpenAndPlay(listener.Url(), &played);
    ASSERT_NE(h, 0u);
    const Freed freed{h};
    SyncRecorder ends;
    ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_END, 0, &SyncRecorder::Proc, ends.User()), 0u);
    ASSERT_TRUE(WaitFor([&] { return listener.Connections() >= 2; }, std::chrono::seconds(10)));
    const auto firstTry = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return Ended(h); }, std::chrono::seconds(20)));
    const double gaveUp = std::chrono::duration<double>(Clock::now() - firstTry).count();
    EXPECT_EQ(listener.Connections(), 1 + 9);
    EXPECT_NEAR(gaveUp, 2.9, 0.3);
    // The end sync tells of it, once: the player shows the station unavailable.
    ASSERT_TRUE(ends.WaitCount(1, std::chrono::seconds(5)));
    WaitSeconds(0.3);
    EXPECT_EQ(ends.Calls().size(), 1u);
    EXPECT_EQ(ends.Calls()[0].channel, h);
    // One set after the end hears of it at once.
    SyncRecorder late;
    ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_END, 0, &SyncRecorder::Proc, late.User()), 0u);
    EXPECT_TRUE(late.WaitCount(1, std::chrono::seconds(5)));
}

TEST_F(BassReconnectTries, FreeIsPromptWhileWaitingOrTrying) {
    struct Case {
        const char* name;
        uint32_t delayMs;
        Reply tries;
        int waitForConnections;  // the state to free in: this many connections made
    };
    const Case cases[] = {
        {"waiting out the back-off", 60000, Reply::Close, 1},
        {"waiting for the server's answer", 100, Reply::Hold, 2},
        {"waiting for the first audio", 100, Reply::Headers, 2},
    };
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 30000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, c.delayMs);
        ScriptedListener listener(body_, {Reply::Stream}, c.tries);
        ASSERT_TRUE(listener.Start());
        long long played = 0;
        const uint32_t h = OpenAndPlay(listener.Url(), &played);
        ASSERT_NE(h, 0u);
        // The stream has played out and gone quiet; a try is under way if one is due.
        SpanTracker tracker(played);
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<Span>& spans = tracker.Update();
                return !spans.empty() && tracker.Seconds() - spans.back().to > 0.3 &&
                       listener.Connections() >= c.waitForConnections;
            },
            std::chrono::seconds(20)));
        WaitSeconds(0.2);
        EXPECT_EQ(listener.Connections(), c.waitForConnections);
        const auto start = Clock::now();
        EXPECT_TRUE(BASS_StreamFree(h));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    }
}

TEST_F(BassReconnectTries, AStreamThatEndsBeforePlayDoesNotReconnect) {
    // Half a second, all of it in the buffer: the connection is over before
    // the player starts the stream, which plays what there is and stops.
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, 100);
    ScriptedListener listener(body_.substr(0, 8000), {Reply::Stream}, Reply::Stream);
    ASSERT_TRUE(listener.Start());
    const uint32_t h = BASS_StreamCreateURL(listener.Url().c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(WaitFor([&] { return Ended(h); }, std::chrono::seconds(10)));
    const long long played = DiskFrames();
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));
    WaitSeconds(2.0);
    const std::vector<Span> spans = SoundSpans(DiskSamples(played));
    ASSERT_EQ(spans.size(), 1u) << Describe(spans);
    EXPECT_NEAR(spans[0].to - spans[0].from, 0.5, 0.1);
    EXPECT_EQ(listener.Connections(), 1);
    EXPECT_TRUE(Ended(h));
    EXPECT_TRUE(BASS_StreamFree(h));
}

}  // namespace
