// What servers on the internet do that players trip over, scripted by our stream
// server: a chunked HTTP/1.1 body, a Content-Type that lies or is missing, icy-br
// given twice or as a list, a server that ignores Icy-MetaData, icy-metaint with no
// blocks after it, a web page with status 200, an MP3 stream that starts inside a
// frame. Each case either plays the stream's tone cleanly or fails to open (which
// the player shows as "temporary unavailable"), within a bounded time: never a
// hang, never noise.
#include <gmock/gmock.h>

#include <cmath>

#include "BassTest.h"
#include "ServerSuite.h"
#include "Servers.h"
#include "Tone.h"

namespace {

using namespace basstest;

class BassRealServers : public testsupport::ServerSuite<BassRealServers> {
public:
    static testsupport::SuiteNeeds Needs() { return {.streams = true}; }

protected:
    void SetUpTest() override {
        ResetOptions();
        BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 2000);
    }
    void TearDown() override { ResetOptions(); }
};

// How a case must end.
enum class Ends { Plays, Unavailable };

struct Case {
    const char* what;
    const char* path;
    Ends ends;
    const char* title;   // the title text the stream must have (Plays), nullptr: none at all
    uint32_t end;        // the buffer's size (END) when it plays: from the bit rate it uses; 0 unchecked
};

// Plays `h` like the player and returns 2 s of its output from the first sound.
std::vector<float> PlayedSound(uint32_t h) {
    const long long played = DiskFrames();
    EXPECT_TRUE(BASS_ChannelPlay(h, 0));
    if (!WaitFor([&] { return DiskFrames() > played + 2 * kRate; }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the output did not play 2 s within 10 s";
        return {};
    }
    std::vector<float> out = DiskSamples(played);
    const long long first = testsupport::FirstNonSilent(out);
    if (first < 0) return {};
    out.erase(out.begin(), out.begin() + first * 2);
    return out;
}

// The first problem in 1.5 s of `out` (from 0.1 s on), "" when there is none:
// every 0.1 s stretch holds the tone at the level of the clean stream, and
// nothing else (a decoder fed wrong data gives noise, clicks or silence).
std::string Unclean(const std::vector<float>& out, double cleanRms, double cleanPeak) {
    for (double at = 0.1; at + 0.1 <= 1.6; at += 0.1) {
        const testsupport::ToneStats s = testsupport::Analyze(out, kRate, at, at + 0.1);
        if (std::fabs(s.frequency - 440) > 10 || std::fabs(s.rms - cleanRms) > cleanRms * 0.1 ||
            s.peak > cleanPeak * 1.1)
            return "at " + std::to_string(at) + " s: " + std::to_string(s.frequency) + " Hz, rms " +
                   std::to_string(s.rms) + ", peak " + std::to_string(s.peak);
    }
    return "";
}

TEST_F(BassRealServers, EachPlaysCleanlyOrIsUnavailable) {
    // The same tone from a well-behaved server: the level to compare with.
    const uint32_t clean = BASS_StreamCreateURL(Streams().Url("/icy").c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(clean, 0u);
    ASSERT_FALSE(Buffer(clean).timedOut);
    const std::vector<float> reference = PlayedSound(clean);
    BASS_StreamFree(clean);
    ASSERT_FALSE(reference.empty());
    const testsupport::ToneStats ref = testsupport::Analyze(reference, kRate, 0.1, 1.6);
    ASSERT_NEAR(ref.frequency, 440, 5);
    ASSERT_GT(ref.rms, 0.03);

    const Case cases[] = {
        {"a chunked HTTP/1.1 body", "/icy?chunked=1&metaint=8000&title=Chunked", Ends::Plays, "StreamTitle='Chunked';",
         16000},
        {"no Content-Type", "/icy?type=&metaint=8000", Ends::Plays, "StreamTitle='Test Artist - Test Title';", 16000},
        {"Content-Type text/html on MP3", "/icy?type=text/html&metaint=8000", Ends::Plays,
         "StreamTitle='Test Artist - Test Title';", 16000},
        {"Content-Type audio/aac on MP3", "/icy?type=audio/aac&metaint=8000", Ends::Plays,
         "StreamTitle='Test Artist - Test Title';", 16000},
        {"Content-Type audio/aacp on MP3", "/icy?type=audio/aacp&metaint=8000", Ends::Plays,
         "StreamTitle='Test Artist - Test Title';", 16000},
        {"Content-Type application/ogg on MP3", "/icy?type=application/ogg&metaint=8000", Ends::Plays,
         "StreamTitle='Test Artist - Test Title';", 16000},
        {"icy-br twice", "/icy?br=128&br2=128", Ends::Plays, "StreamTitle='Test Artist - Test Title';", 16000},
        {"icy-br as \"128,128\"", "/icy?br=128,128", Ends::Plays, "StreamTitle='Test Artist - Test Title';", 16000},
        {"a server that ignores Icy-MetaData", "/icy?metaint=0", Ends::Plays, nullptr, 16000},
        {"icy-metaint but no blocks", "/icy?metaint=8000&nometa=1", Ends::Plays, nullptr, 16000},
        {"MP3 that starts inside a frame", "/icy?skip=201&metaint=8000", Ends::Plays,
         "StreamTitle='Test Artist - Test Title';", 16000},
        {"a web page with status 200", "/html", Ends::Unavailable, nullptr, 0},
        {"a chunked body of garbage", "/garbage?chunked=1&rate=fast", Ends::Unavailable, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.path);
        const auto start = Clock::now();
        const uint32_t h = BASS_StreamCreateURL(Streams().Url(c.path).c_str(), 0, 0, nullptr, 0);
        // Opening is bounded by the library's limits, whatever the server does.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
        if (c.ends == Ends::Unavailable) {
            EXPECT_EQ(h, 0u);
            EXPECT_NE(BASS_ErrorGetCode(), KSBASS_OK);
            if (h) BASS_StreamFree(h);
            continue;
        }
        ASSERT_NE(h, 0u) << "error " << BASS_ErrorGetCode();
        const Buffering b = Buffer(h, std::chrono::seconds(10));
        EXPECT_FALSE(b.timedOut);
        EXPECT_FALSE(b.endFailed);
        if (c.end) {
            EXPECT_EQ(b.end, c.end);
        }
        const std::vector<float> out = PlayedSound(h);
        const char* meta = BASS_ChannelGetTags(h, KSBASS_TAG_META);
        if (c.title) {
            EXPECT_EQ(meta ? std::string(meta) : "(none)", c.title);
        } else {
            EXPECT_EQ(meta, nullptr) << meta;
        }
        EXPECT_EQ(out.empty() ? "nothing was played" : Unclean(out, ref.rms, ref.peak), "");
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

TEST_F(BassRealServers, IcyHeadersReachThePlayerAsHttpMeansThem) {
    // However a server spells the names and pads the values, the tag block the
    // player reads has the names in lower case and the values alone; the HTTP
    // block keeps the lines as they came.
    struct Case { const char* query; const char* sentName; };
    const Case cases[] = {
        {"", "icy-name:Kestrune Stream Server"},
        {"&pad=1", "icy-name: Kestrune Stream Server "},
        {"&case=title&pad=2", "Icy-Name:  Kestrune Stream Server  "},
        {"&case=upper", "ICY-NAME:Kestrune Stream Server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const uint32_t h =
            BASS_StreamCreateURL(Streams().Url(std::string("/icy?metaint=0") + c.query).c_str(), 0, 0, nullptr, 0);
        ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
        const std::vector<std::string> icy = TagLines(BASS_ChannelGetTags(h, KSBASS_TAG_ICY));
        EXPECT_THAT(icy, testing::IsSupersetOf({"icy-name:Kestrune Stream Server", "icy-genre:Test", "icy-br:128",
                                               "icy-pub:0", "content-type:audio/mpeg"}));
        EXPECT_THAT(TagLines(BASS_ChannelGetTags(h, KSBASS_TAG_HTTP)), testing::Contains(c.sentName));
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

}  // namespace
