// The library against a real Icecast: every format played and checked in the
// file output's sound, buffering, tags, title changes, volume, back-pressure.
#include <cmath>
#include <thread>

#include "BassTest.h"
#include "ServerSuite.h"
#include "Servers.h"
#include "Tone.h"

namespace {

using namespace basstest;
using testsupport::IcecastServer;

// The sources play a mono sine at amplitude 1/8 spread over two channels at
// -3 dB each: an RMS of 0.0625 on every channel at unity gain.
constexpr double kUnityRms = 0.0625;

class BassIcecast : public testsupport::ServerSuite<BassIcecast> {
public:
    static testsupport::SuiteNeeds Needs() { return {.icecast = testsupport::IcecastOptions{}}; }

protected:
    void SetUpTest() override { ResetOptions(); }

    // Opens, buffers and plays like the player; the disk frame where Play was called.
    uint32_t OpenAndPlay(const std::string& key, long long* playFrame, Buffering* buffering = nullptr) {
        const uint32_t h = BASS_StreamCreateURL(Ice().Url(key).c_str(), 0, KSBASS_STREAM_STATUS, nullptr, 0);
        EXPECT_NE(h, 0u) << key << " error " << BASS_ErrorGetCode();
        if (!h) return 0;
        Buffering b = Buffer(h);
        EXPECT_FALSE(b.timedOut);
        if (buffering) *buffering = b;
        *playFrame = DiskFrames();
        EXPECT_TRUE(BASS_ChannelPlay(h, 0));
        return h;
    }
};

void WaitSeconds(double s) {
    const long long until = DiskFrames() + static_cast<long long>(s * kRate);
    if (!WaitFor([&] { return DiskFrames() >= until; }, std::chrono::seconds(30)))
        ADD_FAILURE() << "the output did not play " << s << " s within 30 s";
}

TEST_F(BassIcecast, PlaysEveryFormatAtItsToneAndLevel) {
    for (const char* key : {"mp3", "aac", "ogg", "opus"}) {
        SCOPED_TRACE(key);
        StatusRecorder status;
        const auto start = Clock::now();
        const uint32_t h = BASS_StreamCreateURL(Ice().Url(key).c_str(), 0, KSBASS_STREAM_STATUS,
                                                &StatusRecorder::Proc, status.User());
        ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(status.lines, std::vector<std::string>{"HTTP/1.0 200 OK"});
        EXPECT_FALSE(status.wrongThread);
        EXPECT_TRUE(status.dataCalls.empty());
        ASSERT_FALSE(Buffer(h).timedOut);
        const long long played = DiskFrames();
        ASSERT_TRUE(BASS_ChannelPlay(h, 0));
        WaitSeconds(1.5);
        const std::vector<float> out = DiskSamples(played);
        const long long first = testsupport::FirstNonSilent(out);
        ASSERT_GE(first, 0) << "nothing was played";
        EXPECT_LT(first, kRate / 2) << "sound began late";
        const double from = static_cast<double>(first) / kRate + 0.2;
        const testsupport::ToneStats stats = testsupport::Analyze(out, kRate, from, from + 1.0);
        EXPECT_NEAR(stats.frequency, IcecastServer::ToneHz(key), 5);
        EXPECT_NEAR(stats.rms, kUnityRms, kUnityRms * 0.2);
        ASSERT_EQ(stats.channelRms.size(), 2u);
        EXPECT_NEAR(stats.channelRms[0], stats.channelRms[1], kUnityRms * 0.05);
        EXPECT_TRUE(BASS_StreamFree(h));
        // A freed handle is refused from then on.
        EXPECT_FALSE(BASS_ChannelPlay(h, 0));
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_HANDLE);
        EXPECT_EQ(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END), KSBASS_FILEPOS_ERROR);
        EXPECT_FALSE(BASS_StreamFree(h));
    }
    // Freed means silent at once.
    const long long after = DiskFrames() + kRate / 10;
    WaitSeconds(0.3);
    EXPECT_EQ(testsupport::FirstNonSilent(DiskSamples(after)), -1);
}

TEST_F(BassIcecast, TagsAsTheServerSentThem) {
    for (const char* key : {"mp3", "ogg"}) {
        SCOPED_TRACE(key);
        const uint32_t h = BASS_StreamCreateURL(Ice().Url(key).c_str(), 0, 0, nullptr, 0);
        ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
        Buffer(h);
        const std::vector<std::string> lines = TagLines(BASS_ChannelGetTags(h, KSBASS_TAG_ICY));
        const std::string name = "icy-name:" + Ice().Options().stationName;
        EXPECT_NE(std::find(lines.begin(), lines.end(), name), lines.end()) << testing::PrintToString(lines);
        const std::string br = "icy-br:" + std::to_string(IcecastServer::Bitrate(key));
        EXPECT_NE(std::find(lines.begin(), lines.end(), br), lines.end()) << testing::PrintToString(lines);
        // MP3 carries the title in ICY blocks, Vorbis in its comments: the same text either way.
        // A freshly started Icecast may not yet hold the 16000 bytes before the
        // first ICY block: then it comes a moment later.
        const char* meta = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (meta = BASS_ChannelGetTags(h, KSBASS_TAG_META)) != nullptr; },
                            std::chrono::seconds(5)))
            << "no title within 5 s";
        EXPECT_EQ(std::string(meta), "StreamTitle='" + Ice().Options().title + "';");
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

TEST_F(BassIcecast, BufferOptionSetsItsSizeAndFillsPastThreeQuarters) {
    // 1.5 s at icy-br 128: 24000 bytes. The fill never passes the buffer's size.
    // (The size the player gets, as the library ships: ShippedOptionsTest.cpp.)
    BASS_SetConfig(KSBASS_CONFIG_NET_BUFFER, 1500);
    long long played = 0;
    Buffering b;
    const uint32_t h = OpenAndPlay("mp3", &played, &b);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(b.end, 24000u);
    ASSERT_FALSE(b.percents.empty());
    EXPECT_GT(b.percents.back(), 75u);
    for (uint32_t p : b.percents) EXPECT_LE(p, 100u);
    WaitSeconds(2.0);
    const uint32_t end = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END);
    const uint32_t download = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD);
    const uint32_t decode = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DECODE);
    EXPECT_EQ(end, 24000u);
    EXPECT_LE(download - decode, end);
    EXPECT_GT(decode, 32000u);  // two seconds and more at 16000 bytes a second
    EXPECT_EQ(BASS_StreamGetFilePosition(h, 7), KSBASS_FILEPOS_ERROR);
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_ILLPARAM);
    EXPECT_TRUE(BASS_StreamFree(h));
}

TEST_F(BassIcecast, FullBufferPausesTheDownload) {
    // Icecast bursts about four seconds at once; an unplayed stream takes one and waits.
    // A short stall time-out (options apply to streams created after them).
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 1000);
    const uint32_t h = BASS_StreamCreateURL(Ice().Url("mp3").c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u);
    auto fill = [&] {
        return (BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD) -
                BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DECODE)) * 100 / 16000;
    };
    // Full: the download has stopped (at 16 kB/s a running one moves every few
    // milliseconds) with at least three quarters of the buffer held. It takes more
    // only once a fifth is free, so what the decoder read ahead meanwhile may stay
    // missing.
    uint32_t lastDownload = 0;
    auto lastMove = Clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            const uint32_t now = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD);
            if (now != lastDownload) {
                lastDownload = now;
                lastMove = Clock::now();
            }
            return fill() >= 75u && Clock::now() - lastMove >= std::chrono::seconds(1);
        },
        std::chrono::seconds(20)))
        << fill() << " % held, the download at " << lastDownload;
    const uint32_t download = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD);
    // Full for longer than the stall time-out: a paused download is not a stalled
    // one, so the stream does not end meanwhile.
    EXPECT_FALSE(WaitFor([&] { return BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END) == KSBASS_FILEPOS_ERROR; },
                         std::chrono::milliseconds(2500)))
        << "the full buffer was taken for a stall";
    EXPECT_EQ(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD), download) << "the download went on";
    EXPECT_GE(fill(), 75u);
    EXPECT_LT(download, 30000u) << "the download went on into a full buffer";
    const long long played = DiskFrames();
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));
    WaitSeconds(2.0);
    EXPECT_GT(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD), download + 16000);
    const std::vector<float> out = DiskSamples(played);
    const long long first = testsupport::FirstNonSilent(out);
    ASSERT_GE(first, 0);
    // No gap once it has started.
    const double from = static_cast<double>(first) / kRate;
    for (double t = from; t + 0.1 < from + 1.8; t += 0.1)
        EXPECT_GT(testsupport::Analyze(out, kRate, t, t + 0.1).rms, kUnityRms * 0.5) << "at " << t;
    EXPECT_TRUE(BASS_StreamFree(h));
}

TEST_F(BassIcecast, VolumeFollowsACubicCurve) {
    long long played = 0;
    const uint32_t h = OpenAndPlay("mp3", &played);
    ASSERT_NE(h, 0u);
    WaitSeconds(0.5);
    struct Step { uint32_t volume; double gain; };
    const Step steps[] = {{100, 1.0}, {50, 0.125}, {20, 0.008}, {0, 0.0}};
    std::vector<std::pair<long long, long long>> spans;
    for (const Step& s : steps) {
        BASS_SetVolume(s.volume);
        const long long from = DiskFrames() + kRate / 10;  // what the device had taken before is past
        WaitSeconds(0.6);
        spans.emplace_back(from, DiskFrames());
    }
    // Full volume is the source's own level: within 10 % of the tone's (the MP3 mount
    // plays it at 0.95 of it; a ceiling of 95 would give 0.86 x 0.95). Each step is
    // its gain times that level, within 3 % (measured: 0.05 %).
    const double unity = testsupport::Analyze(DiskSamples(spans[0].first, spans[0].second), kRate, 0, -1).rms;
    EXPECT_NEAR(unity, kUnityRms, kUnityRms * 0.1) << "full volume is not the source's level";
    for (size_t i = 1; i < spans.size(); ++i) {
        SCOPED_TRACE(steps[i].volume);
        const std::vector<float> out = DiskSamples(spans[i].first, spans[i].second);
        const double rms = testsupport::Analyze(out, kRate, 0, -1).rms;
        if (steps[i].gain == 0) EXPECT_EQ(testsupport::FirstNonSilent(out, 2, 1e-6f), -1);
        else EXPECT_NEAR(rms / unity, steps[i].gain, steps[i].gain * 0.03) << "against full volume";
    }
    BASS_SetVolume(100);
    EXPECT_TRUE(BASS_StreamFree(h));
}

TEST(BassIcecastNoBurst, TitleChangeReachesTheSyncOnce) {
    // Without burst-on-connect and with a short buffer the new title's audio is
    // only a moment behind the source, whatever the format's real bit rate.
    IcecastServer ice;
    testsupport::IcecastOptions options;
    options.mounts = {"mp3", "ogg", "opus"};
    options.burstSize = 0;
    ASSERT_TRUE(ice.Start(options)) << ice.Error();
    ResetOptions();
    BASS_SetConfig(KSBASS_CONFIG_NET_BUFFER, 300);
    // MP3: an ICY block; Vorbis: new comments from Icecast; Opus: a new chained stream.
    for (const char* key : {"mp3", "ogg", "opus"}) {
        SCOPED_TRACE(key);
        const uint32_t h = BASS_StreamCreateURL(ice.Url(key).c_str(), 0, 0, nullptr, 0);
        ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
        ASSERT_FALSE(Buffer(h).timedOut);
        const std::string firstText = "StreamTitle='" + options.title + "';";
        SyncRecorder syncs;
        // The first title may not have come yet with so short a buffer (the first
        // ICY block follows 16000 audio bytes); then the sync brings it.
        const char* first = BASS_ChannelGetTags(h, KSBASS_TAG_META);
        ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
        const long long played = DiskFrames();
        ASSERT_TRUE(BASS_ChannelPlay(h, 0));
        size_t before = 0;
        if (first) {
            EXPECT_EQ(std::string(first), firstText);
        } else {
            ASSERT_TRUE(syncs.WaitCount(1, std::chrono::seconds(10)));
            EXPECT_EQ(syncs.Calls()[0].text, firstText);
            before = 1;
        }
        WaitSeconds(0.5);
        const std::string title = std::string("Next Artist - Song on ") + key;
        ASSERT_TRUE(ice.SetTitle(key, title));
        ASSERT_TRUE(syncs.WaitCount(before + 1, std::chrono::seconds(20)));
        WaitSeconds(2.0);  // a repeat of the same block would have come by now
        const auto calls = syncs.Calls();
        ASSERT_EQ(calls.size(), before + 1);
        const auto& change = calls.back();
        EXPECT_EQ(change.text, "StreamTitle='" + title + "';");
        EXPECT_EQ(change.channel, h);
        EXPECT_EQ(std::string(BASS_ChannelGetTags(h, KSBASS_TAG_META)), change.text);
        // A new link of a chained stream plays on at the same tone.
        const std::vector<float> out = DiskSamples(played);
        const double at = static_cast<double>(change.diskFrame - played) / kRate;
        EXPECT_NEAR(testsupport::Analyze(out, kRate, at + 0.1, at + 1.0).frequency, IcecastServer::ToneHz(key), 5);
        EXPECT_TRUE(BASS_StreamFree(h));
    }
    ResetOptions();
}

}  // namespace
