// Every bit rate a station sends plays, with the buffer as the library ships it
// (600 ms at the stream's rate): the player's buffering loop, which waits for a fill
// above 75 %, ends and the tone sounds. The rates of the MP3 and AAC ladders from 8
// to 320 kbit/s, a stream with no icy-br and streams whose icy-br is wrong. Each
// stream comes from our stream server with a burst, as Icecast sends one: the buffer
// is full at once and rests wherever the decoder's first reads and the transfer's
// pause leave it.
#include <cmath>
#include <string>

#include "BassTest.h"
#include "ServerSuite.h"
#include "Servers.h"
#include "Tone.h"

namespace {

using namespace basstest;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kShipped = StartFromShippedOptions();

class BassBitrates : public testsupport::ServerSuite<BassBitrates> {
public:
    static testsupport::SuiteNeeds Needs() { return {.streams = true}; }
};

struct Case {
    const char* codec;   // "mp3" or "aac"
    int kbps;            // the stream's own rate
    const char* br;      // the icy-br it is sent with: nullptr its own rate, "" none
    int hz;
    int own = 0;         // the rate the stream really has, when not `kbps`
};

std::string Path(const Case& c) {
    std::string path = "/icy?codec=" + std::string(c.codec) + "&kbps=" + std::to_string(c.kbps) +
                       "&freqs=" + std::to_string(c.hz) + "&burst=" + std::to_string(c.kbps * 1000 / 8 * 2);
    if (c.br) path += "&br=" + std::string(c.br);
    return path;
}

TEST_F(BassBitrates, EveryRateLeavesBufferingAndSounds) {
    const int ladder[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    std::vector<Case> cases;
    for (int kbps : ladder) cases.push_back({"mp3", kbps, nullptr, 440});
    for (int kbps : ladder) {
        // ffmpeg's AAC encoder makes no less than 16 and no more than about 224 kbit/s of a sine.
        const int own = kbps < 16 ? 16 : kbps > 224 ? 224 : 0;
        cases.push_back({"aac", kbps, nullptr, 550, own});
    }
    const Case odd[] = {
        {"mp3", 112, "", 440},     // no icy-br: the rate the decoder reads
        {"aac", 112, "", 550},
        {"mp3", 128, "112", 440},  // a wrong icy-br: the buffer is sized for 112
        {"mp3", 320, "24", 440},   // far too low: the smallest buffer
        {"aac", 32, "320", 550},   // far too high: a buffer of 4.8 s of the stream
    };
    cases.insert(cases.end(), std::begin(odd), std::end(odd));

    for (const Case& c : cases) {
        const std::string path = Path(c);
        SCOPED_TRACE(path);
        const uint32_t h = BASS_StreamCreateURL(Streams().Url(path).c_str(), 0, 0, nullptr, 0);
        ASSERT_NE(h, 0u) << "error " << BASS_ErrorGetCode();
        const Buffering b = Buffer(h, 5s);
        EXPECT_FALSE(b.endFailed);
        EXPECT_FALSE(b.timedOut) << "the fill rests at " << (b.percents.empty() ? 0 : b.percents.back())
                                 << " % of " << b.end << " bytes";
        if (b.timedOut || b.endFailed) {
            BASS_StreamFree(h);
            continue;
        }
        // The rate the player shows without icy-br, at the moment it asks: an MP3
        // frame header's; for ADTS what the frames in the buffer measure.
        const std::string want = std::to_string(c.own ? c.own : c.kbps);
        const char* own = BASS_ChannelGetTags(h, KSBASS_TAG_BITRATE);
        EXPECT_EQ(own ? own : "(none)", want);
        const long long played = DiskFrames();
        ASSERT_TRUE(BASS_ChannelPlay(h, 0));
        // A third of a second of sound, however late it starts (a loaded machine).
        std::vector<float> out;
        long long first = -1;
        EXPECT_TRUE(WaitFor(
            [&] {
                out = DiskSamples(played);
                first = testsupport::FirstNonSilent(out);
                return first >= 0 && static_cast<long long>(out.size() / 2) > first + kRate * 35 / 100;
            },
            5s));
        BASS_StreamFree(h);
        ASSERT_GE(first, 0) << "no sound";
        const double from = double(first) / kRate;
        const testsupport::ToneStats s = testsupport::Analyze(out, kRate, from + 0.05, from + 0.3);
        EXPECT_NEAR(s.frequency, c.hz, 10);
        EXPECT_GT(s.rms, 0.04) << "the tone is at rms 0.088";
    }
}

}  // namespace
