/*
 * Holds the tone analysis against signals whose answers follow from how they are built: sines,
 * silence joined to them, and small raw files written on the spot. The in-memory cases make
 * interleaved stereo with Sine and Concat and compare the measured level, frequency and positions
 * with computed ones. The file cases write samples as bytes and read them back, and the last one
 * also runs tone.py on the same file in a child process and compares its JSON with the library's
 * figures. Frame counts are half the float counts throughout, since there are two channels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "ChildProcess.h"
#include "Servers.h"
#include "Tone.h"

using namespace testsupport;

namespace {

// Takes `a` by value, so the caller's vector stays as it was. Both parts must share rate and
// channel count, because nothing marks the joint.
std::vector<float> Concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(SupportTone, FrequencyAndLevelOfSines) {
    struct Case { double hz, amplitude, seconds; int rate; };
    const Case cases[] = {
        {440, 0.125, 1.0, 44100},
        {550, 0.5, 0.25, 44100},
        {770, 1.0, 0.05, 44100},   // the window FindTone uses
        {1000, 0.01, 0.5, 48000},
        {60, 0.25, 1.0, 44100},
        {15000, 0.125, 0.2, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, amplitude " << c.amplitude << ", " << c.seconds << " s");
        std::vector<float> pcm = Sine(c.hz, c.amplitude, c.seconds, c.rate);
        ToneStats s = Analyze(pcm, c.rate, 0, -1);
        // Short signals pin the frequency down less finely, so the tolerance grows as they shrink:
        // 2 Hz for 1 s, 8 Hz for 0.25 s, 40 Hz for 0.05 s.
        EXPECT_NEAR(s.frequency, c.hz, std::max(1.0, 2.0 / c.seconds));
        // A sine's RMS is its amplitude over the square root of two: 0.125 gives 0.0884.
        EXPECT_NEAR(s.rms, c.amplitude / std::sqrt(2.0), c.amplitude * 0.01);
        EXPECT_NEAR(s.peak, c.amplitude, c.amplitude * 0.01);
        ASSERT_EQ(s.channelRms.size(), 2u);
        EXPECT_DOUBLE_EQ(s.channelRms[0], s.channelRms[1]);
    }
}

TEST(SupportTone, SilenceAndRanges) {
    const int rate = 44100;
    // The count is in floats, not frames: 44100 floats are 22050 stereo frames, so the sine starts
    // at frame 22050.
    std::vector<float> pcm = Concat(std::vector<float>(2 * rate / 2, 0.0f), Sine(440, 0.1, 1.0));   // 0.5 s silence
    EXPECT_EQ(FirstNonSilent(pcm), rate / 2 + 1);   // sin(0) = 0; the next sample is not
    // Frame 100 of the sine is 0.998 of a cycle in, where the sample is about -0.0014. Its
    // magnitude just passes the 0.001 threshold, so the search returns its own starting frame;
    // another offset or pitch could land on a quieter sample.
    EXPECT_EQ(FirstNonSilent(pcm, 2, 0.001f, rate / 2 + 100), rate / 2 + 100);
    EXPECT_EQ(LastNonSilent(pcm), static_cast<long long>(pcm.size() / 2 - 1));

    ToneStats silent = Analyze(pcm, rate, 0, 0.5);
    EXPECT_EQ(silent.frames, size_t(rate / 2));
    EXPECT_EQ(silent.rms, 0);
    EXPECT_EQ(silent.frequency, 0);

    // The data lasts 1.5 s, so this range holds nothing, and the one from 1.0 to 99 below keeps
    // 0.5 s.
    EXPECT_EQ(Analyze(pcm, rate, 2.0, 3.0).frames, 0u);       // past the end
    EXPECT_EQ(Analyze(pcm, rate, 1.0, 0.5).frames, 0u);       // reversed range
    EXPECT_EQ(Analyze(pcm, rate, 1.0, 99).frames, size_t(rate / 2));   // clamped to the data
    EXPECT_EQ(Analyze({}, rate, 0, -1).frames, 0u);

    std::vector<float> zeros(1000, 0.0f);
    EXPECT_EQ(FirstNonSilent(zeros), -1);
    EXPECT_EQ(LastNonSilent(zeros), -1);
}

TEST(SupportTone, OneChannelOnly) {
    std::vector<float> pcm = Sine(660, 0.2, 0.5);
    // Odd indices are the right channel of the interleaved pairs.
    for (size_t i = 1; i < pcm.size(); i += 2) pcm[i] = 0;   // right channel silent
    ToneStats s = Analyze(pcm, 44100, 0, -1);
    EXPECT_NEAR(s.frequency, 660, 2);
    EXPECT_NEAR(s.channelRms[0], 0.2 / std::sqrt(2.0), 0.002);
    EXPECT_EQ(s.channelRms[1], 0);
}

TEST(SupportTone, FindToneLocatesAChangeOfTone) {
    const int rate = 44100;
    // 22050 floats of silence are 11025 frames, or 0.25 s.
    std::vector<float> pcm = Concat(Concat(std::vector<float>(2 * rate / 4, 0.0f), Sine(440, 0.1, 1.0)),
                                    Sine(880, 0.1, 1.0));   // 440 Hz from 0.25 s, 880 Hz from 1.25 s
    struct Case { double hz, from, want; };
    // A search that starts inside the tone returns its own start (880 from 1.3). One that starts
    // after the tone has ended finds nothing (440 from 1.3), and neither does one for a pitch that
    // is not played.
    const Case cases[] = {
        {440, 0, 0.25},
        {880, 0, 1.25},
        {880, 1.3, 1.3},
        {440, 1.3, -1},
        {1760, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz from " << c.from);
        double at = FindTone(pcm, rate, c.hz, c.from);
        if (c.want < 0) {
            EXPECT_EQ(at, -1);
        } else {
            EXPECT_GE(at, c.want - 0.05);   // the window may straddle the change
            // Windows of 0.05 s hop by 0.0125 s, so the first one wholly inside the tone starts at
            // most one hop late; the rest is room for rounding.
            EXPECT_LE(at, c.want + 0.0126);
        }
    }
}

TEST(SupportTone, ReadsRawFiles) {
    const std::string path = testing::TempDir() + "tone_test-" + std::to_string(::getpid()) + ".raw";
    const float floats[] = {0.5f, -0.25f, 1.0f, -1.0f};
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(floats), sizeof floats);
        out.put('x');   // a torn last sample is dropped
    }
    // Exact comparison is right here, as the same bits are written and read back without scaling.
    EXPECT_EQ(ReadRawFloat(path), std::vector<float>(std::begin(floats), std::end(floats)));

    // Scaling divides by 32768: 16384 gives 0.5 and -32768 gives -1, while 32767 stops just short
    // of 1 and needs a tolerance.
    const int16_t shorts[] = {16384, -32768, 32767, 0};
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(shorts), sizeof shorts);
    }
    std::vector<float> s16 = ReadRawS16(path);
    ASSERT_EQ(s16.size(), 4u);
    EXPECT_FLOAT_EQ(s16[0], 0.5f);
    EXPECT_FLOAT_EQ(s16[1], -1.0f);
    EXPECT_NEAR(s16[2], 1.0f, 1e-4);
    EXPECT_EQ(s16[3], 0.0f);
    std::remove(path.c_str());

    EXPECT_TRUE(ReadRawFloat(path).empty());   // missing file
}

// tone.py, for scripts, measures what the library measures.
TEST(SupportTone, ScriptAgreesWithLibrary) {
    const std::string dir = testing::TempDir();
    // Named by the process: the builds' tests run side by side.
    const std::string tag = std::to_string(::getpid());
    const std::string raw = dir + "tone_script-" + tag + ".raw", out = dir + "tone_script-" + tag + ".json";
    std::vector<float> pcm = Concat(std::vector<float>(2 * 4410, 0.0f), Sine(550, 0.2, 1.0));   // 0.1 s silence
    // Unequal channels let the script's per-channel figures be told from the overall one: RMS is
    // about 0.141 left, 0.071 right and 0.112 over both.
    for (size_t i = 1; i < pcm.size(); i += 2) pcm[i] *= 0.5f;   // right channel at half level
    std::vector<int16_t> s16(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) s16[i] = static_cast<int16_t>(std::lround(pcm[i] * 32767));
    struct Case { const char* format; const void* data; size_t bytes; };
    // The cases point into `pcm` and `s16`, so neither vector may be resized while they are in
    // use.
    const Case cases[] = {
        {"f32", pcm.data(), pcm.size() * sizeof(float)},
        {"s16", s16.data(), s16.size() * sizeof(int16_t)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        {
            std::ofstream f(raw, std::ios::binary | std::ios::trunc);
            f.write(static_cast<const char*>(c.data), static_cast<std::streamsize>(c.bytes));
        }
        // The expected figures come from the file read back, not from `pcm`, so both sides measure
        // the same rounded 16-bit samples.
        std::vector<float> back = std::string(c.format) == "f32" ? ReadRawFloat(raw) : ReadRawS16(raw);
        ToneStats want = Analyze(back, 44100, 0.2, 0.9);
        // Runs tone.py with the subcommand first, then the file and its format, and returns what
        // it printed. The checks inside are EXPECT because ASSERT returns without a value, which a
        // lambda returning a string cannot do.
        auto run = [&](std::vector<std::string> args) {
            ChildProcess p;
            ChildProcess::Options o;
            o.argv = {PythonInterpreter(), SupportFile("tone.py")};
            o.argv.insert(o.argv.end(), args.begin(), args.end());
            o.argv.insert(o.argv.end(), {raw, "--format", c.format});
            o.stdoutPath = out;
            EXPECT_TRUE(p.Spawn(o)) << p.Error();
            EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0);
            std::ifstream in(out);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        // Finds a key written exactly as `"key": `; the 4 skips two quotes, the colon and the
        // space. The leading quote keeps "rms" from matching inside "channel_rms". A missing key
        // gives -999, far from any expected figure, so the comparison fails.
        auto number = [](const std::string& json, const std::string& key) {
            size_t at = json.find("\"" + key + "\": ");
            return at == std::string::npos ? -999.0 : std::atof(json.c_str() + at + key.size() + 4);
        };
        std::string a = run({"analyze", "--from", "0.2", "--to", "0.9"});
        EXPECT_NEAR(number(a, "frequency"), want.frequency, 0.5) << a;
        EXPECT_NEAR(number(a, "rms"), want.rms, 1e-4) << a;
        EXPECT_NEAR(number(a, "peak"), want.peak, 1e-4) << a;
        EXPECT_NE(a.find("\"channel_rms\": [0.14"), std::string::npos) << a;
        std::string f = run({"first-nonsilent"});
        EXPECT_EQ(number(f, "frame"), static_cast<double>(FirstNonSilent(back))) << f;
        std::string t = run({"find-tone", "--hz", "550"});
        // So tight a tolerance requires the script to step through the same window positions as
        // the library.
        EXPECT_NEAR(number(t, "seconds"), FindTone(back, 44100, 550), 1e-6) << t;
    }
    std::remove(raw.c_str());
    std::remove(out.c_str());
}
