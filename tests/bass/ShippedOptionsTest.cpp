// The library with the settings it ships with, as the player uses it: the player
// turns prebuffering off and leaves the buffer, the time-outs and the reconnecting
// as they come. The other tests of the library set their own, shorter ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>

#include "BassTest.h"
#include "ScriptedListener.h"
#include "Servers.h"

namespace {

using namespace basstest;
using namespace std::chrono_literals;
using Reply = ScriptedListener::Reply;

// This executable's output opens with the library's options as it ships them.
[[maybe_unused]] const bool kShipped = StartFromShippedOptions();

bool Ended(uint32_t h) { return BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END) == KSBASS_FILEPOS_ERROR; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(BassShippedOptions, BufferStallAndReconnectTries) {
    // Three seconds of the stream server's 440 Hz MP3 (16000 bytes a second).
    std::string body;
    {
        testsupport::StreamServer server;
        ASSERT_TRUE(server.Start()) << server.Error();
        const testsupport::HttpReply reply = testsupport::HttpGet(server.Url("/plain?rate=fast"), 48000);
        ASSERT_EQ(reply.status, 200);
        ASSERT_GE(reply.body.size(), 48000u);
        body = reply.body.substr(0, 48000);
    }
    // The first connection gets the three seconds and then nothing, never closed;
    // every later one is closed at once.
    ScriptedListener listener(body, {Reply::StreamThenHold}, Reply::Close);
    ASSERT_TRUE(listener.Start());
    const uint32_t h = BASS_StreamCreateURL(listener.Url().c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
    const Buffering b = Buffer(h);
    EXPECT_FALSE(b.timedOut);
    EXPECT_EQ(b.end, 9600u) << "the buffer holds 600 ms at icy-br 128";
    const auto playedAt = Clock::now();
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));

    // The last bytes come in as the buffer makes room for them, about 2.4 s in; ten
    // seconds without data make a stall, one second later comes the first try, and
    // each refused try doubles the wait up to 15 s: 2, 4, 8, 15, 15 s. The tries go
    // on for three minutes from the drop, so after six of them the stream is still
    // trying.
    const double waits[] = {2, 4, 8, 15, 15};
    constexpr size_t kTries = 1 + std::size(waits);
    EXPECT_TRUE(WaitFor([&] { return listener.Accepted().size() >= 1 + kTries || Ended(h); }, 90s));
    EXPECT_FALSE(Ended(h)) << "still trying, a minute after the drop";
    const std::vector<Clock::time_point> at = listener.Accepted();
    ASSERT_GE(at.size(), 1 + kTries) << "the first connection and six tries";
    const double firstTry = Seconds(at[1] - playedAt);
    EXPECT_GE(firstTry, 11.0) << "a stall is ten seconds without data, then a second's wait";
    EXPECT_LT(firstTry, 16.0);
    for (size_t i = 2; i <= kTries; ++i) {
        const double want = waits[i - 2], got = Seconds(at[i] - at[i - 1]);
        SCOPED_TRACE(testing::Message() << "try " << i << ": " << got << " s after the one before");
        EXPECT_GE(got, want * 0.95);
        EXPECT_LT(got, want * 1.2 + 0.5);
    }
    EXPECT_TRUE(BASS_StreamFree(h));
}

TEST(BassShippedOptions, AConnectionNeverMadeGivesUpAfterTenSeconds) {
    // A listener that never accepts, with a backlog of none and one connection
    // waiting in it: the kernel drops every further connection request.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live";

    const auto start = Clock::now();
    EXPECT_EQ(BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, 0), 0u);
    const double took = Seconds(Clock::now() - start);
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_TIMEOUT);
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 14.0);
    close(filler);
    close(fd);
}

}  // namespace
