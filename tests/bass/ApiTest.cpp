// The calls' contracts that need no server: handles, error codes, options,
// addresses that cannot be opened, and cancelling an opening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "BassTest.h"

namespace {

using namespace basstest;

// A TCP port that accepts connections (the kernel completes them) and never
// answers: a server that hangs before its status line.
class SilentListener {
public:
    // The zeroed sin_port lets the kernel pick a free port at bind, so parallel test processes
    // don't clash over a fixed one. getsockname must come after bind to learn which port that was.
    // There is no accept call: a client's connect completes into the backlog of 8 and then waits
    // for an answer.
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live"; }
    // A port nothing listens on: this one, once closed.
    static std::string RefusedUrl() {
        // The port is copied out so that the inner scope can end first: the destructor closes the
        // socket there, and a later connect to that number is refused.
        int port;
        {
            SilentListener l;
            port = l.port_;
        }
        return "http://127.0.0.1:" + std::to_string(port) + "/live";
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(BassApi, VersionAndAlreadyInitialised) {
    // The high word is compared alone, so the low word may change without failing this.
    EXPECT_EQ(BASS_GetVersion() >> 16, 0x0203u);
    // The test environment has already called BASS_Init once by the time a test runs, so this
    // second call has to be the one refused.
    EXPECT_FALSE(BASS_Init(-1, kRate, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_ALREADY);
}

TEST(BassApi, BadHandlesFailSafely) {
    // 0 and handles never made: every call refuses them (a freed one: the server tests).
    const uint32_t handles[] = {0, 0xDEADBEEF, 12345};
    for (uint32_t h : handles) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(BASS_StreamFree(h));
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_HANDLE);
        EXPECT_FALSE(BASS_ChannelPlay(h, 0));
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_HANDLE);
        // A position query reports failure with its own value, not with 0 as the calls above do.
        for (uint32_t mode : {KSBASS_FILEPOS_END, KSBASS_FILEPOS_DOWNLOAD, KSBASS_FILEPOS_DECODE}) {
            EXPECT_EQ(BASS_StreamGetFilePosition(h, mode), KSBASS_FILEPOS_ERROR);
            EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_HANDLE);
        }
        EXPECT_EQ(BASS_ChannelGetTags(h, KSBASS_TAG_ICY), nullptr);
        EXPECT_EQ(BASS_ChannelGetTags(h, KSBASS_TAG_META), nullptr);
        // User number 0 belongs to no recorder, as the numbers handed out start at 1.
        EXPECT_EQ(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_HANDLE);
    }
}

TEST(BassApi, OptionsAndVolumeRanges) {
    // Most rows sit on an edge of an option's range: a reconnect delay of 60000 is taken and 60001
    // is refused. The last row is an option number the library doesn't know, which must give the
    // same error as a bad value.
    struct Case { uint32_t option, value; bool ok; };
    const Case cases[] = {
        {KSBASS_CONFIG_NET_PREBUF, 0, true},
        {KSBASS_CONFIG_NET_PREBUF, 100, true},
        {KSBASS_CONFIG_NET_PREBUF, 101, false},
        {KSBASS_CONFIG_NET_BUFFER, 50, false},
        {KSBASS_CONFIG_NET_CONNECT_TIMEOUT, 0, false},
        {KSBASS_CONFIG_NET_RECONNECT, 0, true},  // never
        {KSBASS_CONFIG_NET_RECONNECT, 100, true},
        {KSBASS_CONFIG_NET_RECONNECT, 101, false},
        {KSBASS_CONFIG_NET_RECONNECT_DELAY, 0, false},
        {KSBASS_CONFIG_NET_RECONNECT_DELAY, 60000, true},
        {KSBASS_CONFIG_NET_RECONNECT_DELAY, 60001, false},
        {KSBASS_CONFIG_NET_RECONNECT_TIME, 0, false},
        {KSBASS_CONFIG_NET_RECONNECT_TIME, 3600000, true},
        {KSBASS_CONFIG_NET_RECONNECT_TIME, 3600001, false},
        {KSBASS_CONFIG_NET_RECONNECT_MAXDELAY, 0, false},
        {KSBASS_CONFIG_NET_RECONNECT_MAXDELAY, 600000, true},
        {KSBASS_CONFIG_NET_RECONNECT_MAXDELAY, 600001, false},
        {9999, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.option << "=" << c.value);
        EXPECT_EQ(BASS_SetConfig(c.option, c.value) != 0, c.ok);
        // Success has to overwrite the error left by the row before: after the refused connect
        // time-out of 0, the accepted reconnect count of 0 must read KSBASS_OK.
        EXPECT_EQ(BASS_ErrorGetCode(), c.ok ? KSBASS_OK : KSBASS_ERROR_ILLPARAM);
    }
    EXPECT_TRUE(BASS_SetVolume(0));
    EXPECT_TRUE(BASS_SetVolume(100));
    EXPECT_FALSE(BASS_SetVolume(101));
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_ILLPARAM);
    // The accepted rows have really changed the process's options, for example the reconnect delay
    // to 60000, and later tests would inherit them.
    ResetOptions();
}

// This thread fails first, then another one succeeds. The join makes sure that success has
// happened before the last check, where a code shared between threads would read KSBASS_OK instead
// of the handle error.
TEST(BassApi, ErrorCodeIsPerThread) {
    EXPECT_FALSE(BASS_StreamFree(0));
    std::thread([] {
        EXPECT_TRUE(BASS_SetVolume(100));
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_OK);
    }).join();
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_HANDLE);
}

TEST(BassApi, AddressesThatCannotBeOpened) {
    // Two kinds of failure are kept apart: text that isn't an http address gives FILEFORM, while a
    // well-formed address that can't be reached gives FILEOPEN. The empty string counts as the
    // second kind. The .invalid domain is reserved, so that name doesn't resolve.
    struct Case { const char* name; std::string url; int error; };
    const Case cases[] = {
        {"empty", "", KSBASS_ERROR_FILEOPEN},
        {"not a url", "radio", KSBASS_ERROR_FILEFORM},
        {"other scheme", "ftp://127.0.0.1/a.mp3", KSBASS_ERROR_FILEFORM},
        {"a file", "file:///etc/passwd", KSBASS_ERROR_FILEFORM},
        {"no host", "http://", KSBASS_ERROR_FILEFORM},
        {"refused", SilentListener::RefusedUrl(), KSBASS_ERROR_FILEOPEN},
        {"unknown host", "http://no-such-host.invalid/live", KSBASS_ERROR_FILEOPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusRecorder status;
        EXPECT_EQ(BASS_StreamCreateURL(c.url.c_str(), 0, KSBASS_STREAM_STATUS, &StatusRecorder::Proc, status.User()),
                  0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.error);
        EXPECT_TRUE(status.lines.empty());  // no server, no status line
    }
    // A null address is refused with the same code as an empty one.
    EXPECT_EQ(BASS_StreamCreateURL(nullptr, 0, 0, nullptr, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_FILEOPEN);
}

TEST(BassApi, SilentServerTimesOut) {
    // Connecting to the listener succeeds at once, so the stall time-out is the one that has to
    // end the wait. It must be set before the opening starts.
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 1000);
    SilentListener server;
    const auto start = Clock::now();
    EXPECT_EQ(BASS_StreamCreateURL(server.Url().c_str(), 0, 0, nullptr, 0), 0u);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_TIMEOUT);
    // The one second set: not the default ten, not at once, and not twice the setting.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    // The bounds leave 50 ms for timer rounding below and 800 ms for a slow machine above, still
    // short of the 2000 ms that two waits would take.
    EXPECT_LT(waited, std::chrono::milliseconds(1800));
    ResetOptions();
}

TEST(BassApi, FreeCancelsAnOpeningPromptly) {
    // Nothing but the free can end this opening: no time-out for a minute.
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 60000);
    BASS_SetConfig(KSBASS_CONFIG_NET_CONNECT_TIMEOUT, 60000);
    SilentListener server;
    // The rounds wait 0, 100 and 200 ms before freeing, so the free meets the opening at different
    // stages, from barely started to waiting for the server's answer.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Starts at 1 because 0 is the expected result, so the check below can't pass on a value
        // the opener didn't store.
        std::atomic<uint32_t> result{1};
        std::atomic<int> error{-2};
        std::atomic<bool> returned{false};
        std::thread opener([&] {
            result = BASS_StreamCreateURL(server.Url().c_str(), 0, KSBASS_STREAM_STATUS, nullptr, 0);
            // The error code is per thread, so it has to be read here and not by the test's
            // thread. The flag is set last: once it reads true, both values are in place.
            error = BASS_ErrorGetCode();
            returned = true;
        });
        // The opening's handle is not known to anyone yet; free every handle
        // that could be it until the opener returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
        const auto freedAt = Clock::now();
        bool freed = false;
        ASSERT_TRUE(WaitFor(
            [&] {
                // The scan tries 1 to 4095 and stops at the first handle that frees, so no other
                // stream may be open here. WaitFor repeats it, since in round 0 the handle may not
                // exist yet. An opening that returns by itself also ends the wait, and the check
                // on freed then fails.
                for (uint32_t h = 1; h < 4096 && !freed; ++h)
                    if (BASS_StreamFree(h)) freed = true;
                return freed || returned.load();
            },
            std::chrono::seconds(10)));
        ASSERT_TRUE(WaitFor([&] { return returned.load(); }, std::chrono::seconds(5)));
        opener.join();
        EXPECT_TRUE(freed);
        EXPECT_EQ(result.load(), 0u);
        EXPECT_EQ(error.load(), KSBASS_ERROR_CANCEL);
        // Counted from before the first free attempt; two seconds is far below the minute either
        // time-out would take.
        EXPECT_LT(Clock::now() - freedAt, std::chrono::seconds(2));
    }
    ResetOptions();
}

}  // namespace
