// The library through a real sound server, PulseAudio and PipeWire each: what
// was played is checked at the monitor of the null sink the server plays on,
// where a user would hear it. Every test starts its own server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Servers.h"
#include "SoundServer.h"
#include "Tone.h"
#include "bass.h"

namespace {

using testsupport::MonitorRecorder;
using testsupport::SoundServer;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;
constexpr double kToneHz = 440;  // the stream server's tone

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[nodiscard]] bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// RMS of each 10 ms block of the left channel.
std::vector<double> BlockLevels(const std::vector<float>& samples) {
    constexpr size_t kBlock = kRate / 100;
    std::vector<double> levels;
    for (size_t at = 0; (at + kBlock) * 2 <= samples.size(); at += kBlock) {
        double sum = 0;
        for (size_t i = 0; i < kBlock; ++i) sum += double{samples[(at + i) * 2]} * samples[(at + i) * 2];
        levels.push_back(std::sqrt(sum / kBlock));
    }
    return levels;
}

// The longest run of silent 10 ms blocks between the first and the last sound, in seconds.
double LongestGap(const std::vector<double>& levels, double silence = 0.0005) {
    size_t first = 0, last = levels.size();
    while (first < levels.size() && levels[first] < silence) ++first;
    while (last > first && levels[last - 1] < silence) --last;
    size_t run = 0, longest = 0;
    for (size_t i = first; i < last; ++i) {
        run = levels[i] < silence ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / 100.0;
}

class SoundServerTest : public testing::TestWithParam<SoundServer::Kind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(sound_.Start(GetParam())) << sound_.Error();
        sound_.ApplyToThisProcess();
        unsetenv("KESTRUNE_BASS_OUTPUT");
        unsetenv("SDL_AUDIODRIVER");
        ASSERT_TRUE(stream_.Start()) << stream_.Error();
        ASSERT_TRUE(BASS_Init(-1, kRate, 0, nullptr, nullptr)) << BASS_ErrorGetCode();
        BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, 0);
        BASS_SetVolume(100);
        char dir[] = "/tmp/kestrune-monitor-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }

    void TearDown() override {
        // The recordings stay for a look when the test failed.
        if (!HasFailure() && !dir_.empty()) {
            testsupport::ChildProcess rm;
            if (rm.Spawn({{"rm", "-rf", dir_}, {}, "", false, "", ""})) rm.Wait(std::chrono::seconds(10));
        } else if (!dir_.empty()) {
            std::fprintf(stderr, "recordings kept in %s\n", dir_.c_str());
        }
    }

    // Opens, buffers past 75 % and plays, as the player does.
    uint32_t Play(const std::string& path) {
        const uint32_t h = BASS_StreamCreateURL(stream_.Url(path).c_str(), 0, 0, nullptr, 0);
        EXPECT_NE(h, 0u) << BASS_ErrorGetCode();
        if (!h) return 0;
        EXPECT_TRUE(WaitFor(
            [&] {
                const uint32_t end = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END);
                const uint32_t have = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD) -
                                      BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DECODE);
                return end != 0 && end != KSBASS_FILEPOS_ERROR && have * 100 / end > 75;
            },
            std::chrono::seconds(10)));
        EXPECT_TRUE(sound_.SinkInputs().empty()) << "a stream in the server before Play";
        EXPECT_TRUE(BASS_ChannelPlay(h, 0));
        return h;
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    SoundServer sound_;
    testsupport::StreamServer stream_;
    std::string dir_;
};

TEST_P(SoundServerTest, PlaysWithoutGapsAndHoldsNoStreamBeforePlayNorAfterStop) {
    EXPECT_TRUE(sound_.SinkInputs().empty()) << "a stream in the server right after BASS_Init";
    MonitorRecorder rec;
    ASSERT_TRUE(rec.Start(sound_, "kestrune_test", Path("monitor.raw")));
    const uint32_t h = Play("/icy");
    ASSERT_NE(h, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // what it plays meanwhile is the test
    EXPECT_TRUE(BASS_StreamFree(h));
    // Closed, not corked: nothing of ours stays in the server, nothing wakes it.
    EXPECT_TRUE(WaitFor([&] { return sound_.SinkInputs().empty(); }, std::chrono::milliseconds(500)))
        << sound_.SinkInputs();
    rec.Stop();
    const std::vector<float> samples = rec.Samples();
    const std::vector<double> levels = BlockLevels(samples);
    const double start = testsupport::FindTone(samples, kRate, kToneHz);
    ASSERT_GE(start, 0) << "no 440 Hz at the monitor";
    const long long first = testsupport::FirstNonSilent(samples), last = testsupport::LastNonSilent(samples);
    // PulseAudio's monitor of an idle null sink starts delivering a moment late.
    EXPECT_GT(static_cast<double>(last - first) / kRate, 1.5) << "too little was played";
    EXPECT_LE(LongestGap(levels), 0.02) << "a gap in what was played";
}

TEST_P(SoundServerTest, VolumeActsAtOnceAndStopCutsTheSoundAtOnce) {
    // Loud, then quiet for a second, then freed: the quiet stretch at the
    // monitor is as long as the second only if the new volume reached what the
    // server already held and the free dropped what it held.
    MonitorRecorder rec;
    ASSERT_TRUE(rec.Start(sound_, "kestrune_test", Path("monitor.raw")));
    const uint32_t h = Play("/icy");
    ASSERT_NE(h, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto quietAt = Clock::now();
    BASS_SetVolume(30);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto freedAt = Clock::now();
    EXPECT_TRUE(BASS_StreamFree(h));
    ASSERT_TRUE(WaitFor([&] { return sound_.SinkInputs().empty(); }, std::chrono::milliseconds(500)));
    rec.Stop();
    const std::vector<double> levels = BlockLevels(rec.Samples());
    double loud = 0;
    for (double l : levels) loud = std::max(loud, l);
    ASSERT_GT(loud, 0.05) << "the tone never played loud";
    // Volume 30 is 0.027 of full scale on the cubic curve; 100 is unity. The quiet
    // stretch runs from the last loud block (10 ms each) to the last sound at all:
    // later volume shortens it, a free that leaves sound in the server lengthens
    // it. A dropout inside it (a busy machine) is neither. The quiet sound begins
    // with 50 ms of it in a row: a dropout in the loud part leaves a block or two
    // of part sound, part silence, which is no lower volume.
    constexpr size_t kQuietRun = 5;
    size_t quiet = 0, loudAfterQuiet = 0, quietRun = 0;
    long lastLoud = -1, lastSound = -1;
    bool seenQuiet = false;
    for (size_t i = 0; i < levels.size(); ++i) {
        const double l = levels[i];
        const bool isQuiet = l > 0.0005 && l < loud / 10;
        if (l > 0.0005) lastSound = static_cast<long>(i);
        quietRun = isQuiet ? quietRun + 1 : 0;
        if (isQuiet) ++quiet;
        if (quietRun >= kQuietRun) seenQuiet = true;
        if (l >= loud / 10) {
            lastLoud = static_cast<long>(i);
            if (seenQuiet) ++loudAfterQuiet;
        }
    }
    const double expected = Seconds(freedAt - quietAt);
    const double stretch = (lastSound - lastLoud) / 100.0;
    EXPECT_NEAR(stretch, expected, 0.15) << "quiet from " << lastLoud / 100.0 << " s to " << lastSound / 100.0
                                         << " s at the monitor, " << expected << " s between the calls";
    EXPECT_GT(quiet / 100.0, expected / 2) << "quiet sound for only " << quiet / 100.0 << " s";
    EXPECT_EQ(loudAfterQuiet, 0u) << "loud sound after the volume went down";
}

TEST_P(SoundServerTest, FollowsTheDefaultOutput) {
    ASSERT_TRUE(sound_.AddNullSink("kestrune_other"));
    const uint32_t h = Play("/icy");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(WaitFor([&] { return sound_.SinkOfOurStream() == "kestrune_test"; }, std::chrono::seconds(2)));
    MonitorRecorder rec;
    ASSERT_TRUE(rec.Start(sound_, "kestrune_other", Path("other.raw")));
    ASSERT_TRUE(sound_.SetDefaultSink("kestrune_other"));
    // The server (WirePlumber, for PipeWire) moves it; on a busy machine that takes a moment.
    EXPECT_TRUE(WaitFor([&] { return sound_.SinkOfOurStream() == "kestrune_other"; }, std::chrono::seconds(5)))
        << "still on " << sound_.SinkOfOurStream();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rec.Stop();
    EXPECT_GE(testsupport::FindTone(rec.Samples(), kRate, kToneHz), 0) << "no 440 Hz at the new default";
    BASS_StreamFree(h);
}

TEST_P(SoundServerTest, PlaysOnWithinTwoSecondsWhenTheServerRestarts) {
    const uint32_t h = Play("/icy");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(WaitFor([&] { return !sound_.SinkOfOurStream().empty(); }, std::chrono::seconds(2)));
    ASSERT_TRUE(sound_.Kill());
    ASSERT_TRUE(sound_.Restart()) << sound_.Error();
    const auto back = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return sound_.SinkOfOurStream() == "kestrune_test"; }, std::chrono::seconds(4)))
        << "no stream of ours after the restart";
    EXPECT_LT(Seconds(Clock::now() - back), 2.0) << "reconnected late";
    MonitorRecorder rec;
    ASSERT_TRUE(rec.Start(sound_, "kestrune_test", Path("after.raw")));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rec.Stop();
    const std::vector<float> samples = rec.Samples();
    EXPECT_GE(testsupport::FindTone(samples, kRate, kToneHz), 0) << "no 440 Hz after the restart";
    EXPECT_LE(LongestGap(BlockLevels(samples)), 0.02) << "a gap after the restart";
    EXPECT_NE(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END), KSBASS_FILEPOS_ERROR) << "the stream gave up";
    BASS_StreamFree(h);
}

// Two voices in the mix, one joining and one leaving while the other is in it:
// only the sound server loop's thread reads the voices' PCM rings (the rings'
// thread checks, live in debug and sanitizer builds, end the process otherwise),
// and the one left is heard. The first voice's server stalls after a second of
// audio, so the sound server is asking for more than the mix has when the second
// joins (a fill is then due at once).
TEST_P(SoundServerTest, TwoVoicesJoinAndLeaveWhileTheOtherPlays) {
    const uint32_t first = Play("/stall-mid?after=16000");
    ASSERT_NE(first, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const uint32_t second = BASS_StreamCreateURL(stream_.Url("/plain").c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(second, 0u) << BASS_ErrorGetCode();
    EXPECT_TRUE(WaitFor([&] { return BASS_StreamGetFilePosition(second, KSBASS_FILEPOS_DOWNLOAD) > 8000; },
                        std::chrono::seconds(10)));
    EXPECT_TRUE(BASS_ChannelPlay(second, 0));  // joins while the first plays
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(BASS_StreamFree(first));       // leaves while the second plays
    MonitorRecorder rec;
    ASSERT_TRUE(rec.Start(sound_, "kestrune_test", Path("monitor.raw")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rec.Stop();
    EXPECT_GE(testsupport::FindTone(rec.Samples(), kRate, kToneHz), 0) << "the second voice is not heard";
    EXPECT_TRUE(BASS_StreamFree(second));
    EXPECT_TRUE(WaitFor([&] { return sound_.SinkInputs().empty(); }, std::chrono::milliseconds(500)))
        << sound_.SinkInputs();
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerTest,
                         testing::Values(SoundServer::Kind::PulseAudio, SoundServer::Kind::PipeWire),
                         [](const testing::TestParamInfo<SoundServer::Kind>& info) {
                             return std::string(SoundServer::Name(info.param));
                         });

TEST(SoundServerInit, FailsWhenNoServerAnswers) {
    char dir[] = "/tmp/kestrune-nosound-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("PULSE_SERVER", (std::string("unix:") + dir + "/pulse/native").c_str(), 1);
    unsetenv("KESTRUNE_BASS_OUTPUT");
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_FALSE(BASS_Init(-1, kRate, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_DRIVER);
    rmdir(dir);
}

}  // namespace
