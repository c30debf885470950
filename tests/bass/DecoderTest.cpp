// The decoder alone, fed from memory: chained Ogg streams whose links differ
// in rate, channels and comments come out as one float stereo 44100 Hz sound.
#include "Decoder.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tone.h"
#include "bass.h"

namespace {

using namespace ksbass;

class MemoryHost : public DecoderHost {
public:
    explicit MemoryHost(std::string data) : data_(std::move(data)) {}
    int ReadInput(uint8_t* buf, int size) override {
        const size_t n = std::min<size_t>(static_cast<size_t>(size), data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buf);
        pos_ += n;
        return static_cast<int>(n);
    }
    bool StopRequested() override { return false; }
    uint64_t InputConsumed() override { return pos_; }
    void OnPacket(int64_t) override {}
    void OnCommentTitle(std::string text) override { titles.emplace_back(pcm.size() / 2, std::move(text)); }
    bool DrainAtEnd() override { return true; }
    bool WritePcm(const float* interleaved, size_t frames) override {
        pcm.insert(pcm.end(), interleaved, interleaved + frames * 2);
        return true;
    }
    std::vector<float> pcm;
    std::vector<std::pair<size_t, std::string>> titles;  // output frame, text

private:
    std::string data_;
    size_t pos_ = 0;
};

// One link: a second of sine made by ffmpeg.
std::string Link(const std::string& dir, const std::string& name, const std::string& args) {
    const std::string path = dir + "/" + name;
    const std::string cmd = "ffmpeg -loglevel error -nostdin -y " + args + " " + path;
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Decoder, ChainedOggLinksPlayOnAtTheOutputRate) {
    char tmpl[] = "/tmp/kestrune-decoder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char* name;
        std::string first, second;  // ffmpeg arguments of each link
        const char* firstTitle;
        const char* secondTitle;
    };
    const Case cases[] = {
        {"vorbis 22050 mono then 48000 stereo",
         "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 -ac 1 -c:a libvorbis -metadata ARTIST=A "
         "-metadata TITLE=One -f ogg",
         "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=1 -ac 2 -c:a libvorbis -metadata TITLE=Two -f ogg",
         "StreamTitle='A - One';", "StreamTitle='Two';"},
        {"opus mono then stereo",
         "-f lavfi -i sine=frequency=440:duration=1 -ac 1 -c:a libopus -metadata ARTIST=A -metadata TITLE=One -f ogg",
         "-f lavfi -i sine=frequency=880:duration=1 -ac 2 -c:a libopus -metadata ARTIST=B -metadata TITLE=Two -f ogg",
         "StreamTitle='A - One';", "StreamTitle='B - Two';"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = Link(dir, "a.ogg", c.first), b = Link(dir, "b.ogg", c.second);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        MemoryHost host(a + b);
        Decoder decoder(host, 44100);
        const Decoder::Result opened = decoder.Open(Container::Ogg, 16384, 65536);
        ASSERT_EQ(opened.error, KSBASS_OK);
        EXPECT_EQ(opened.commentTitle, c.firstTitle);
        decoder.Run();
        // Two seconds in all, the first at 440 Hz and the second at 880 Hz.
        EXPECT_NEAR(static_cast<double>(host.pcm.size() / 2) / 44100, 2.0, 0.05);
        EXPECT_NEAR(testsupport::Analyze(host.pcm, 44100, 0.1, 0.9).frequency, 440, 3);
        EXPECT_NEAR(testsupport::Analyze(host.pcm, 44100, 1.1, 1.9).frequency, 880, 3);
        EXPECT_GT(testsupport::Analyze(host.pcm, 44100, 1.1, 1.9).rms, 0.03);  // sound, not silence
        ASSERT_EQ(host.titles.size(), 1u);
        EXPECT_EQ(host.titles[0].second, c.secondTitle);
        EXPECT_NEAR(static_cast<double>(host.titles[0].first) / 44100, 1.0, 0.05);
    }
    std::remove((dir + "/a.ogg").c_str());
    std::remove((dir + "/b.ogg").c_str());
    rmdir(dir.c_str());
}

TEST(Decoder, AFrameStreamThatStartsAgainWithOtherSettingsPlaysOn) {
    // A source that reconnects to its server with other settings (a fallback
    // encoder): the frames change rate or channels in mid-stream, ID3 tag included.
    char tmpl[] = "/tmp/kestrune-decoder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case { const char* name; Container container; std::string first, second; };
    const Case cases[] = {
        {"mp3 44100 stereo then 22050 mono", Container::Mp3,
         "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -c:a libmp3lame -b:a 128k -f mp3",
         "-f lavfi -i sine=frequency=880:sample_rate=22050:duration=1 -ac 1 -c:a libmp3lame -b:a 64k -f mp3"},
        {"adts 44100 mono then 48000 stereo", Container::Adts,
         "-f lavfi -i sine=frequency=440:duration=1 -ac 1 -c:a aac -b:a 64k -f adts",
         "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=1 -ac 2 -c:a aac -b:a 128k -f adts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = Link(dir, "a", c.first), b = Link(dir, "b", c.second);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        MemoryHost host(a + b);
        Decoder decoder(host, 44100);
        ASSERT_EQ(decoder.Open(c.container, 16384, 65536).error, KSBASS_OK);
        decoder.Run();
        // Each MP3 file brings its encoder's delay and padding, some 50 ms.
        EXPECT_NEAR(static_cast<double>(host.pcm.size() / 2) / 44100, 2.0, 0.15);
        EXPECT_NEAR(testsupport::Analyze(host.pcm, 44100, 0.2, 0.8).frequency, 440, 3);
        EXPECT_NEAR(testsupport::Analyze(host.pcm, 44100, 1.2, 1.8).frequency, 880, 3);
        EXPECT_GT(testsupport::Analyze(host.pcm, 44100, 1.2, 1.8).rms, 0.06);
    }
    std::remove((dir + "/a").c_str());
    std::remove((dir + "/b").c_str());
    rmdir(dir.c_str());
}

TEST(Decoder, DataNoDecoderTakesIsRefused) {
    struct Case { const char* name; Container container; std::string data; };
    std::string noise(80000, '\0');
    uint32_t x = 12345;
    for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const Case cases[] = {
        {"noise as MP3", Container::Mp3, noise},
        {"noise, detected", Container::Unknown, noise},
        {"html", Container::Unknown, std::string(3000, ' ') + "<html><body>Not a stream</body></html>"},
        {"nothing", Container::Adts, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryHost host(c.data);
        Decoder decoder(host, 44100);
        EXPECT_EQ(decoder.Open(c.container, 16384, 65536).error, KSBASS_ERROR_FORMAT);
        EXPECT_LE(host.InputConsumed(), 65536u + 16384u);  // gives up without reading everything
    }
}

TEST(Decoder, PlaysEveryChannelLayoutOnBothSides) {
    // ffmpeg's sine is mono: in a stream of more channels it is the centre
    // alone. Mono plays on both sides as it is; from more channels the centre
    // is mixed into both (a decoder that kept the front pair only would be silent).
    char tmpl[] = "/tmp/kestrune-decoder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case { const char* name; Container container; const char* args; double minRms; };
    const Case cases[] = {
        {"mp3 mono", Container::Mp3, "-ac 1 -c:a libmp3lame -b:a 64k -f mp3", 0.08},
        {"aac mono", Container::Adts, "-ac 1 -c:a aac -b:a 64k -f adts", 0.08},
        {"aac 5.1", Container::Adts, "-ac 6 -c:a aac -b:a 256k -f adts", 0.02},
        {"vorbis 5.1", Container::Ogg, "-ac 6 -c:a libvorbis -f ogg", 0.02},
        {"opus 5.1", Container::Ogg, "-ac 6 -c:a libopus -mapping_family 1 -f ogg", 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = Link(dir, "layout", std::string("-f lavfi -i sine=frequency=440:duration=1 ") + c.args);
        ASSERT_FALSE(data.empty());
        MemoryHost host(data);
        Decoder decoder(host, 44100);
        ASSERT_EQ(decoder.Open(c.container, 16384, 65536).error, KSBASS_OK);
        decoder.Run();
        const testsupport::ToneStats tone = testsupport::Analyze(host.pcm, 44100, 0.2, 0.8);
        EXPECT_NEAR(tone.frequency, 440, 3);
        ASSERT_EQ(tone.channelRms.size(), 2u);
        EXPECT_GT(tone.channelRms[0], c.minRms);
        EXPECT_NEAR(tone.channelRms[1], tone.channelRms[0], tone.channelRms[0] * 0.05);
        EXPECT_LT(tone.peak, 0.2);  // the tone's 1/8, not summed over the channels
    }
    std::remove((dir + "/layout").c_str());
    rmdir(dir.c_str());
}

// The two frame-based formats of live stations, 440 Hz at 128 kbit/s as ffmpeg makes them.
struct LiveFormat {
    const char* name;
    Container container;
    const char* codec;  // the decoder that must open it
    const char* encode;
};
constexpr LiveFormat kLiveFormats[] = {
    {"mp3", Container::Mp3, "mp3float", "-c:a libmp3lame -b:a 128k -f mp3"},
    {"adts", Container::Adts, "aac", "-c:a aac -b:a 128k -f adts"},
};

// `seconds` of the format, made in a folder of its own that is removed again.
std::string SineStream(const LiveFormat& format, int seconds) {
    char tmpl[] = "/tmp/kestrune-decoder-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    const std::string dir = tmpl, name = std::string("sine.") + format.name;
    const std::string data = Link(dir, name, "-f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                                                 " -ac 2 " + format.encode);
    std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
    return data;
}

TEST(Decoder, OpensAStreamThatStartsAnywhereInAFrame) {
    // Icecast hands a new listener the stream from wherever its burst begins, in
    // the middle of a frame as often as not. From every byte of the first frames
    // on, the stream opens as what the server says it is and decodes.
    for (const LiveFormat& f : kLiveFormats) {
        SCOPED_TRACE(f.name);
        const std::string data = SineStream(f, 4);
        ASSERT_GT(data.size(), 50000u);
        std::vector<size_t> failed;
        // Two frames and more at 128 kbit/s (an MP3 frame is 418 bytes, an AAC one about 370).
        for (size_t from = 0; from < 1000; ++from) {
            MemoryHost host(data.substr(from));
            Decoder decoder(host, 44100);
            const Decoder::Result r = decoder.Open(f.container, 16384, 65536);
            if (r.error != KSBASS_OK || r.codecName != f.codec) failed.push_back(from);
        }
        EXPECT_TRUE(failed.empty()) << failed.size() << " of 1000 starts did not open as " << f.codec
                                    << ", the first at byte " << (failed.empty() ? 0 : failed[0]);
    }
}

TEST(Decoder, AStreamJoinedInTheMiddleSoundsFromItsFirstFrames) {
    // A listener joins a station wherever its burst begins. An MP3 frame's bits may
    // begin in the frames before it (the bit reservoir), so the first frames of a
    // joined stream cannot be decoded; they must not be played as silence before the
    // station's sound, a late start the user hears. A few milliseconds of the
    // codec's own fade-in may remain.
    constexpr size_t kMostSilentFrames = 441;  // 10 ms
    for (const LiveFormat& f : kLiveFormats) {
        SCOPED_TRACE(f.name);
        const std::string data = SineStream(f, 4);
        ASSERT_GT(data.size(), 50000u);
        for (size_t from = 20000; from < 24000; from += 397) {
            SCOPED_TRACE(from);
            MemoryHost host(data.substr(from));
            Decoder decoder(host, 44100);
            ASSERT_EQ(decoder.Open(f.container, 16384, 65536).error, KSBASS_OK);
            decoder.Run();
            size_t silent = 0;
            while (silent * 2 + 1 < host.pcm.size() && std::abs(host.pcm[silent * 2]) < 1e-3f &&
                   std::abs(host.pcm[silent * 2 + 1]) < 1e-3f)
                ++silent;
            ASSERT_GT(host.pcm.size(), 44100u);
            EXPECT_LE(silent, kMostSilentFrames) << "silence before the first sound";
        }
    }
}

// The heap in use, as the allocator of this build counts it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
size_t HeapInUse() { return mallinfo2().uordblks; }
#endif

// Keeps no sound, only counts it, and notes the heap in use at two points of it.
class HeapWatchingHost : public MemoryHost {
public:
    HeapWatchingHost(std::string data, size_t firstFrame, size_t secondFrame)
        : MemoryHost(std::move(data)), at_{firstFrame, secondFrame} {}
    bool WritePcm(const float*, size_t frames) override {
        for (int i = 0; i < 2; ++i)
            if (frames_ < at_[i] && frames_ + frames >= at_[i]) heap[i] = HeapInUse();
        frames_ += frames;
        return true;
    }
    size_t Frames() const { return frames_; }
    size_t heap[2] = {0, 0};

private:
    size_t at_[2];
    size_t frames_ = 0;
};

TEST(Decoder, HoldsNoGrowingStateOnALongStream) {
    // A live stream plays for days and is never sought: nothing the decoder
    // holds may grow with the frames it has decoded (an index of frame
    // positions would by an entry per frame, some 1500 between the two points).
    for (const LiveFormat& f : kLiveFormats) {
        SCOPED_TRACE(f.name);
        const std::string data = SineStream(f, 60);
        ASSERT_GT(data.size(), 100000u);
        HeapWatchingHost host(data, 44100 * 10, 44100 * 50);
        Decoder decoder(host, 44100);
        ASSERT_EQ(decoder.Open(f.container, 16384, 65536).error, KSBASS_OK);
        decoder.Run();
        EXPECT_GT(host.Frames(), 44100u * 59) << "did not decode the minute";
        ASSERT_GT(host.heap[0], 0u) << "the heap was not measured";
        EXPECT_LE(host.heap[1], host.heap[0] + 4096) << "grew by " << (host.heap[1] - host.heap[0]) << " bytes";
    }
}

}  // namespace
