// The decoder alone, fed from memory: chained Ogg streams whose links differ
// in rate, channels and comments come out as one float stereo 44100 Hz sound.
#include "Decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
