#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "ServerSuite.h"
#include "Servers.h"
#include "Tone.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Polls `check` until it holds or `timeout` passes.
template <class F>
bool Eventually(F check, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

// The non-empty ICY metadata blocks of a body read with icy-metaint `metaint`.
std::vector<std::string> MetadataBlocks(const std::string& body, size_t metaint) {
    std::vector<std::string> blocks;
    for (size_t at = metaint; at < body.size();) {
        size_t len = static_cast<unsigned char>(body[at]) * 16u;
        if (at + 1 + len > body.size()) break;
        std::string block = body.substr(at + 1, len);
        if (len) blocks.push_back(block.substr(0, block.find('\0')));
        at += 1 + len + metaint;
    }
    return blocks;
}

bool HasMp3Sync(const std::string& body) {
    for (size_t i = 0; i + 1 < body.size(); ++i)
        if (static_cast<unsigned char>(body[i]) == 0xFF && (static_cast<unsigned char>(body[i + 1]) & 0xE0) == 0xE0)
            return true;
    return false;
}

class SupportIcecast : public ServerSuite<SupportIcecast> {
public:
    static SuiteNeeds Needs() { return {.icecast = IcecastOptions{}}; }
};

}  // namespace

TEST_F(SupportIcecast, EveryMountAnswersWithAudioAndStationHeaders) {
    struct Case { const char* mount; const char* contentType; const char* br; std::string magic; };
    const Case cases[] = {
        {"mp3", "audio/mpeg", "128", ""},
        {"aac", "audio/aac", "128", ""},
        {"ogg", "application/ogg", "128", "OggS"},
        {"opus", "audio/ogg", "96", "OggS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount);
        HttpReply r = HttpGet(Ice().Url(c.mount), 8000, 10s, {"Icy-MetaData: 1"});
        EXPECT_EQ(r.status, 200) << r.statusLine;
        EXPECT_EQ(r.Header("Content-Type"), c.contentType);
        EXPECT_EQ(r.Header("icy-name"), "Kestrune Test Radio");
        EXPECT_EQ(r.Header("icy-genre"), "Test Genre");
        EXPECT_EQ(r.Header("icy-br"), c.br);
        EXPECT_EQ(std::to_string(IcecastServer::Bitrate(c.mount)), c.br);
        EXPECT_EQ(r.body.size(), 8000u);   // burst-on-connect: audio at once
        if (!c.magic.empty()) {
            EXPECT_EQ(r.body.substr(0, 4), c.magic);
        } else {
            EXPECT_TRUE(HasMp3Sync(r.body));   // MPEG audio and ADTS share the 12-bit sync
            EXPECT_EQ(r.Header("icy-metaint"), "16000");
        }
    }
    EXPECT_EQ(HttpGet(Ice().Url("/none.mp3"), 100, 5s).status, 404);
}

TEST_F(SupportIcecast, TitleChangesReachStatusAndListeners) {
    // The title set before the server reported ready is the first metadata a listener gets.
    HttpReply first = HttpGet(Ice().Url("mp3"), 16000 + 4096, 10s, {"Icy-MetaData: 1"});
    std::vector<std::string> blocks = MetadataBlocks(first.body, 16000);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0], "StreamTitle='Test Artist - First Title';");

    const std::string title = "Second Artist - Song; with 'quotes' & \xE9";   // bytes pass as given
    ASSERT_TRUE(Ice().SetTitle("mp3", title)) << Ice().Error();
    EXPECT_TRUE(Eventually([&] { return Ice().StatusJson().find("Song; with 'quotes'") != std::string::npos; }));
    // Icecast ties a title to the audio received after it, so a new listener meets
    // it only after the burst of older audio (64 KiB, four blocks).
    HttpReply next = HttpGet(Ice().Url("mp3"), 7 * 16000, 20s, {"Icy-MetaData: 1"});
    blocks = MetadataBlocks(next.body, 16000);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back(), "StreamTitle='" + title + "';");

    for (const char* mount : {"aac", "ogg", "opus"}) {
        SCOPED_TRACE(mount);
        EXPECT_TRUE(Ice().SetTitle(mount, std::string("Other - ") + mount)) << Ice().Error();
    }
    EXPECT_FALSE(Ice().SetTitle("wav", "x"));
    EXPECT_FALSE(Ice().SetTitle("mp3", "two\nlines"));
}

TEST_F(SupportIcecast, SourceAndServerDieAndComeBack) {
    const int port = Ice().Port();
    ASSERT_TRUE(Ice().KillSource("aac")) << Ice().Error();
    EXPECT_EQ(HttpGet(Ice().Url("aac"), 100, 5s).status, 404);
    EXPECT_EQ(HttpGet(Ice().Url("mp3"), 100, 5s).status, 200);   // the others play on
    ASSERT_TRUE(Ice().RestartSource("aac")) << Ice().Error();
    EXPECT_EQ(HttpGet(Ice().Url("aac"), 100, 5s).status, 200);

    ASSERT_TRUE(Ice().SetTitle("mp3", "Before - Restart")) << Ice().Error();
    ASSERT_TRUE(Ice().KillServer()) << Ice().Error();
    EXPECT_FALSE(HttpGet(Ice().Url("mp3"), 100, 5s).connected);
    EXPECT_FALSE(Ice().SetTitle("mp3", "x"));   // no server, no source
    ASSERT_TRUE(Ice().RestartServer()) << Ice().Error();
    EXPECT_EQ(Ice().Port(), port);
    for (const char* mount : {"mp3", "aac", "ogg", "opus"}) {
        SCOPED_TRACE(mount);
        EXPECT_EQ(HttpGet(Ice().Url(mount), 100, 5s).status, 200);
    }
    // A station comes back with the song it was playing, from its first byte on.
    HttpReply r = HttpGet(Ice().Url("mp3"), 16000 + 64, 10s, {"Icy-MetaData: 1"});
    std::vector<std::string> blocks = MetadataBlocks(r.body, 16000);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0], "StreamTitle='Before - Restart';");
}

TEST(SupportIcecastOptions, BurstAndStationName) {
    // What a new listener gets within a second: a 128 kbit/s source sends 16000
    // bytes a second; a burst hands over up to 64 KiB of what came before at once.
    struct Case { int burstSize; int warmupMs; bool full; };
    const Case cases[] = {
        {0, 4500, false},     // however long the source has run
        {-1, 4500, true},     // Icecast's default burst, filled by the warm-up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "burst " << c.burstSize << ", warm-up " << c.warmupMs);
        IcecastOptions options;
        options.mounts = {"mp3"};
        options.burstSize = c.burstSize;
        options.warmup = std::chrono::milliseconds(c.warmupMs);
        options.stationName = "Other Station \xE9";   // an 8-bit name passes as it is
        IcecastServer server;
        ASSERT_TRUE(server.Start(options)) << server.Error();
        HttpReply r = HttpGet(server.Url("mp3"), 65536, 1s);
        EXPECT_EQ(r.Header("icy-name"), "Other Station \xE9");
        if (c.full) {
            EXPECT_GE(r.body.size(), 60000u);
        } else {
            EXPECT_LT(r.body.size(), 40000u);
        }
        EXPECT_EQ(HttpGet(server.Url("aac"), 100, 5s).status, 404);   // only the mounts asked for
    }

    IcecastServer unknown;
    IcecastOptions options;
    options.mounts = {"wav"};
    EXPECT_FALSE(unknown.Start(options));
}

namespace {

class SupportStreamServer : public ServerSuite<SupportStreamServer> {
public:
    static SuiteNeeds Needs() { return {.streams = true}; }
};

// The body with its metadata blocks taken out.
std::string AudioOnly(const std::string& body, size_t metaint) {
    std::string audio;
    for (size_t at = 0; at < body.size();) {
        audio += body.substr(at, metaint);
        at += metaint;
        if (at >= body.size()) break;
        at += 1 + static_cast<unsigned char>(body[at]) * 16u;
    }
    return audio;
}

// Whether `audio` is a chain of MPEG-1 Layer III frames from its first byte.
bool IsMp3FrameChain(const std::string& audio) {
    static const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    size_t at = 0, frames = 0;
    while (at + 4 <= audio.size()) {
        auto b = [&](size_t i) { return static_cast<unsigned char>(audio[at + i]); };
        if (b(0) != 0xFF || (b(1) & 0xFE) != 0xFA || kbps[b(2) >> 4] == 0 || ((b(2) >> 2) & 3) != 0) return false;
        at += 144 * kbps[b(2) >> 4] * 1000 / 44100 + ((b(2) >> 1) & 1);
        ++frames;
    }
    return frames > 10;
}

}  // namespace

TEST_F(SupportStreamServer, ScenariosAnswerAsScripted) {
    const std::string base = Streams().Url("");
    struct Case {
        const char* path;
        bool icyMeta;            // send Icy-MetaData: 1
        const char* statusLine;  // prefix
        const char* header;      // a header that must be there ("" none)
        const char* value;       // its value ("" any)
        const char* absent;      // a header that must not be there ("" none)
        size_t maxBody;
        int wantBody;            // exact body size; -1: maxBody; -2: any
    };
    const Case cases[] = {
        {"/icy", true, "HTTP/1.0 200", "icy-metaint", "16000", "", 20000, -1},
        {"/icy", false, "HTTP/1.0 200", "icy-name", "Kestrune Stream Server", "icy-metaint", 4000, -1},
        {"/icy?name=Other&br=64", false, "HTTP/1.0 200", "icy-br", "64", "", 100, -1},
        {"/icy?br=", false, "HTTP/1.0 200", "icy-name", "", "icy-br", 100, -1},
        {"/icy200", true, "ICY 200 OK", "icy-br", "128", "", 100, -1},
        {"/plain", true, "HTTP/1.0 200", "Content-Type", "audio/mpeg", "icy-name", 100, -1},
        {"/status/404", false, "HTTP/1.0 404 Not Found", "", "", "icy-name", 100, -2},
        {"/status/500", false, "HTTP/1.0 500", "", "", "", 100, -2},
        {"/redirect-loop", false, "HTTP/1.0 302", "Location", "/redirect-loop-b", "", 100, -2},
        {"/redirect-loop-b", false, "HTTP/1.0 302", "Location", "/redirect-loop", "", 100, -2},
        {"/redirect-self-chain", false, "HTTP/1.0 302", "Location", "/redirect-self-chain/1", "", 100, -2},
        {"/redirect-self-chain/41", false, "HTTP/1.0 302", "Location", "/redirect-self-chain/42", "", 100, -2},
        {"/redirect?n=1&to=/icy200", false, "HTTP/1.0 302", "Location", "/icy200", "", 100, -2},
        {"/redirect?n=3&to=/icy&code=301", false, "HTTP/1.0 301", "Location", "/redirect?n=2&to=%2Ficy&code=301", "", 100, -2},
        {"/close-mid?after=20000", true, "HTTP/1.0 200", "icy-metaint", "16000", "", 100000, 20000 + 1 + 48},
        {"/close-mid?after=5000", false, "HTTP/1.0 200", "", "", "", 100000, 5000},
        {"/empty", false, "HTTP/1.0 200", "icy-name", "", "", 100000, 0},
        {"/garbage", false, "HTTP/1.0 200", "Content-Type", "audio/mpeg", "", 3000, -1},
        {"/nothing-here", false, "HTTP/1.0 404", "", "", "", 100, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> extra;
        if (c.icyMeta) extra.push_back("Icy-MetaData: 1");
        HttpReply r = HttpGet(base + c.path, c.maxBody, 10s, extra);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.statusLine.rfind(c.statusLine, 0), 0u) << r.statusLine;
        if (*c.header) {
            EXPECT_TRUE(r.HasHeader(c.header));
            if (*c.value) {
                std::string v = r.Header(c.header);
                // Locations are absolute; compare their path.
                if (std::string(c.header) == "Location") v = v.substr(v.find('/', 7));
                EXPECT_EQ(v, c.value);
            }
        }
        if (*c.absent) {
            EXPECT_FALSE(r.HasHeader(c.absent));
        }
        if (c.wantBody == -1) {
            EXPECT_EQ(r.body.size(), c.maxBody);
        } else if (c.wantBody >= 0) {
            EXPECT_EQ(r.body.size(), size_t(c.wantBody));
        }
    }
}

TEST_F(SupportStreamServer, AudioIsRealMp3AndGarbageIsNot) {
    EXPECT_TRUE(IsMp3FrameChain(HttpGet(Streams().Url("/icy?rate=fast"), 40000).body));
    HttpReply meta = HttpGet(Streams().Url("/icy?rate=fast"), 40000, 10s, {"Icy-MetaData: 1"});
    EXPECT_TRUE(IsMp3FrameChain(AudioOnly(meta.body, 16000)));
    EXPECT_FALSE(IsMp3FrameChain(HttpGet(Streams().Url("/garbage?rate=fast"), 40000).body));
}

TEST_F(SupportStreamServer, MetadataOddities) {
    // icy-metaint 1: a block after every audio byte, mostly empty.
    HttpReply one = HttpGet(Streams().Url("/metaint1"), 200, 10s, {"Icy-MetaData: 1"});
    EXPECT_EQ(one.Header("icy-metaint"), "1");
    ASSERT_GE(one.body.size(), 3u + 48);
    EXPECT_EQ(static_cast<unsigned char>(one.body[1]), 3);   // 39 bytes of text in 3 x 16
    EXPECT_EQ(one.body.substr(2, 48), "StreamTitle='Test Artist - Test Title';" + std::string(9, '\0'));
    EXPECT_EQ(one.body[2 + 48 + 1], '\0');   // unchanged: an empty block after the next byte

    // A block of the greatest length, 4080 bytes without NUL, full of quotes and semicolons.
    HttpReply full = HttpGet(Streams().Url("/meta255"), 16000 + 1 + 4080 + 10, 10s, {"Icy-MetaData: 1"});
    ASSERT_GE(full.body.size(), 16000u + 1 + 4080);
    EXPECT_EQ(static_cast<unsigned char>(full.body[16000]), 255);
    std::string text = full.body.substr(16001, 4080);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.rfind("StreamTitle='", 0), 0u);
    EXPECT_EQ(text.find("';"), text.size() - std::string("';StreamUrl='http://127.0.0.1/a;b';").size());
    EXPECT_GT(std::count(text.begin(), text.end(), ';'), 100);
    EXPECT_GT(std::count(text.begin(), text.end(), '\''), 100);

    // Raw metadata and a fixed block length; repeated blocks on request.
    HttpReply raw = HttpGet(Streams().Url("/icy?metaint=100&meta=StreamTitle%3D%27A%3BB%27%3B&block=2&repeat=1&rate=fast"),
                            3 * (100 + 33), 10s, {"Icy-MetaData: 1"});
    ASSERT_EQ(raw.body.size(), 3u * 133);
    for (size_t at = 100; at < raw.body.size(); at += 133) {
        EXPECT_EQ(static_cast<unsigned char>(raw.body[at]), 2);
        EXPECT_EQ(raw.body.substr(at + 1, 32), std::string("StreamTitle='A;B';") + std::string(14, '\0'));
    }
}

TEST_F(SupportStreamServer, TitlesAndTonesChangeAtTheSameKnownOffsets) {
    // Segments of 16000 audio bytes (one second), announced by the block at their start.
    HttpReply r = HttpGet(Streams().Url("/icy?metaint=8000&titles=One|Two&freqs=440,880&every=1&rate=fast"),
                          4 * 16000 + 200, 10s, {"Icy-MetaData: 1"});
    EXPECT_EQ(r.Header("X-Segment-Bytes"), "16000");
    std::vector<std::string> blocks = MetadataBlocks(r.body, 8000);
    blocks.resize(4);   // at 8000 (in segment 0), 16000, 32000, 48000; the others are empty
    EXPECT_EQ(blocks, (std::vector<std::string>{"StreamTitle='One';", "StreamTitle='Two';", "StreamTitle='One';",
                                                "StreamTitle='Two';"}));
    std::string audio = AudioOnly(r.body, 8000);

    // Decode with ffmpeg and look at the tones on each side of the boundaries.
    const std::string dir = testing::TempDir();
    const std::string tag = std::to_string(::getpid());   // the builds' tests run side by side
    const std::string mp3 = dir + "segments-" + tag + ".mp3", raw = dir + "segments-" + tag + ".raw";
    {
        FILE* f = std::fopen(mp3.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(audio.data(), 1, audio.size(), f);
        std::fclose(f);
    }
    ChildProcess ffmpeg;
    ChildProcess::Options decode;
    // The body ends inside a frame; "fatal" keeps the decoder quiet about it.
    decode.argv = {"ffmpeg", "-nostdin", "-loglevel", "fatal", "-y", "-f", "mp3", "-i", mp3,
                   "-f", "f32le", "-ac", "2", "-ar", "44100", raw};
    ASSERT_TRUE(ffmpeg.Spawn(decode)) << ffmpeg.Error();
    ASSERT_EQ(ffmpeg.Wait(30s), 0);
    std::vector<float> pcm = ReadRawFloat(raw);
    // MP3 decoders lag by the encoder's delay plus one granule: about 50 ms.
    EXPECT_NEAR(Analyze(pcm, 44100, 0.2, 0.9).frequency, 440, 2);
    EXPECT_NEAR(Analyze(pcm, 44100, 1.2, 1.9).frequency, 880, 2);
    EXPECT_NEAR(Analyze(pcm, 44100, 2.2, 2.9).frequency, 440, 2);
    double at = FindTone(pcm, 44100, 880, 0.5, 2, 15, 0.02);
    EXPECT_GT(at, 0.98);
    EXPECT_LT(at, 1.1);
    std::remove(mp3.c_str());
    std::remove(raw.c_str());
}

TEST_F(SupportStreamServer, StallsHoldTheConnection) {
    struct Case { const char* path; size_t body; };
    const Case cases[] = {
        {"/stall-after-headers", 0},
        {"/stall-mid?after=5000", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        HttpReply r = HttpGet(Streams().Url(c.path), 100000, 1500ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);   // ended by our time-out, not a close
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), c.body);
    }
    const auto start = std::chrono::steady_clock::now();
    HttpReply none = HttpGet(Streams().Url("/stall-before-headers"), 100, 1500ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    EXPECT_TRUE(none.connected);
    EXPECT_FALSE(none.complete);
}

TEST_F(SupportStreamServer, BigHeaderAndRequestLog) {
    HttpReply r = HttpGet(Streams().Url("/big-header"), 1000, 20s);
    EXPECT_EQ(r.Header("X-Big").size(), size_t(1) << 20);
    EXPECT_EQ(r.body.size(), 1000u);

    HttpGet(Streams().Url("/requests?clear=1"), 100);
    HttpGet(Streams().Url("/status/404"), 100, 5s, {"Icy-MetaData: 1", "X-Probe: seen"});
    std::string log = Streams().Requests();
    EXPECT_NE(log.find("\"path\": \"/status/404\""), std::string::npos) << log;
    EXPECT_NE(log.find("[\"X-Probe\", \"seen\"]"), std::string::npos) << log;
    EXPECT_EQ(log.find("/big-header"), std::string::npos);   // cleared
}
