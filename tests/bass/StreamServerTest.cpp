// The library against our scripted stream server: what Icecast cannot be made
// to do (odd status lines, metadata at awkward places, faults), and the sync's
// timing checked against the sound.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BassTest.h"
#include "ServerSuite.h"
#include "Servers.h"
#include "Tone.h"

namespace {

using namespace basstest;

// Runs the library against the scripted server. BASS_SetConfig takes no stream handle, so a
// setting outlives the stream it was made for; the options are therefore reset both before and
// after each test, and a shortened time-out or a prebuffer level does not reach the next one.
class BassStreams : public testsupport::ServerSuite<BassStreams> {
public:
    static testsupport::SuiteNeeds Needs() { return {.streams = true}; }

protected:
    void SetUpTest() override { ResetOptions(); }
    void TearDown() override { ResetOptions(); }
    static std::string Url(const std::string& path) { return Streams().Url(path); }
};

void WaitSeconds(double s) {
    const long long until = DiskFrames() + static_cast<long long>(s * kRate);
    if (!WaitFor([&] { return DiskFrames() >= until; }, std::chrono::seconds(30)))
        ADD_FAILURE() << "the output did not play " << s << " s within 30 s";
}

TEST_F(BassStreams, FailuresGiveTheirErrorAndStatusLine) {
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 1000);
    // status: the line's start, "" none; stalls: ends by the one-second stall time-out.
    struct Case { const char* path; int error; const char* status; bool stalls = false; };
    // A refusing status gives the HTTP error, a 200 without recognisable audio gives the format
    // error, and silence gives the time-out. Whether a status line is reported depends on how far
    // the reply got: the stall after the headers has one, the stall before them has none.
    const Case cases[] = {
        {"/status/404", KSBASS_ERROR_HTTP, "HTTP/1.0 404"},
        {"/status/500", KSBASS_ERROR_HTTP, "HTTP/1.0 500"},
        {"/status/503", KSBASS_ERROR_HTTP, "HTTP/1.0 503"},
        {"/redirect-loop", KSBASS_ERROR_HTTP, "HTTP/1.0 302"},        // given up after ten redirects
        {"/redirect-self-chain", KSBASS_ERROR_HTTP, "HTTP/1.0 302"},
        {"/empty", KSBASS_ERROR_FORMAT, "HTTP/1.0 200"},
        {"/garbage?seed=7&rate=fast", KSBASS_ERROR_FORMAT, "HTTP/1.0 200"},
        {"/stall-before-headers", KSBASS_ERROR_TIMEOUT, "", true},
        {"/stall-after-headers", KSBASS_ERROR_TIMEOUT, "HTTP/1.0 200", true},
        {"/big-header", KSBASS_ERROR_FILEOPEN, ""},                  // a 1 MiB header line is refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new recorder for each case, since the lines are counted below and those of an earlier
        // case would add to them.
        StatusRecorder status;
        const auto start = Clock::now();
        EXPECT_EQ(BASS_StreamCreateURL(Url(c.path).c_str(), 0, KSBASS_STREAM_STATUS, &StatusRecorder::Proc,
                                       status.User()),
                  0u);
        const auto took = Clock::now() - start;
        EXPECT_EQ(BASS_ErrorGetCode(), c.error);
        EXPECT_LT(took, std::chrono::seconds(10));
        if (c.stalls) {
            // The one second set, not the default ten nor at once.
            EXPECT_GE(took, std::chrono::milliseconds(950));
            EXPECT_LT(took, std::chrono::seconds(4));
        }
        EXPECT_FALSE(status.wrongThread);
        // Only the start of the line is compared, as rfind with position 0 matches nowhere else.
        // Exactly one line must have come, even after ten redirects.
        if (*c.status) {
            ASSERT_EQ(status.lines.size(), 1u);
            EXPECT_EQ(status.lines[0].rfind(c.status, 0), 0u) << status.lines[0];
        } else {
            EXPECT_TRUE(status.lines.empty());
        }
    }
}

TEST_F(BassStreams, OddButValidStreamsPlay) {
    struct Case {
        const char* path;
        const char* status;      // the status line the callback must see
        bool icyTags;            // kind 4 present
        const char* metaStart;   // kind 5 begins with this ("" = null)
    };
    const Case cases[] = {
        {"/icy200?rate=fast", "ICY 200 OK", true, "StreamTitle='Test Artist - Test Title';"},
        {"/redirect?n=3&to=/icy%3Frate%3Dfast", "HTTP/1.0 200 OK", true, "StreamTitle='Test Artist - Test Title';"},
        {"/metaint1?rate=fast&title=Tiny", "HTTP/1.0 200 OK", true, "StreamTitle='Tiny';"},
        {"/meta255?rate=fast", "HTTP/1.0 200 OK", true, "StreamTitle='"},
        {"/plain?rate=fast", "HTTP/1.0 200 OK", false, ""},
        {"/icy?rate=fast&type=application/octet-stream", "HTTP/1.0 200 OK", true, "StreamTitle="},  // detected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        StatusRecorder status;
        const uint32_t h = BASS_StreamCreateURL(Url(c.path).c_str(), 0, KSBASS_STREAM_STATUS, &StatusRecorder::Proc,
                                                status.User());
        ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
        EXPECT_EQ(status.lines, std::vector<std::string>{c.status});
        Buffer(h);
        const char* icy = BASS_ChannelGetTags(h, KSBASS_TAG_ICY);
        EXPECT_EQ(icy != nullptr, c.icyTags);
        if (c.icyTags) {
            const auto lines = TagLines(icy);
            EXPECT_NE(std::find(lines.begin(), lines.end(), "icy-br:128"), lines.end()) << testing::PrintToString(lines);
        }
        // Titles come with the first block, 16000 audio bytes in: wait for it.
        const char* meta = nullptr;
        if (*c.metaStart) {
            ASSERT_TRUE(WaitFor([&] { return (meta = BASS_ChannelGetTags(h, KSBASS_TAG_META)) != nullptr; },
                                std::chrono::seconds(5)))
                << "no title within 5 s";
            EXPECT_EQ(std::string(meta).rfind(c.metaStart, 0), 0u) << meta;
        } else {
            EXPECT_EQ(BASS_ChannelGetTags(h, KSBASS_TAG_META), nullptr);
        }
        const long long played = DiskFrames();
        ASSERT_TRUE(BASS_ChannelPlay(h, 0));
        WaitSeconds(0.6);
        const std::vector<float> out = DiskSamples(played);
        const long long first = testsupport::FirstNonSilent(out);
        ASSERT_GE(first, 0);
        const double from = static_cast<double>(first) / kRate + 0.05;
        EXPECT_NEAR(testsupport::Analyze(out, kRate, from, from + 0.3).frequency, 440, 5);
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

// An ICY block's length byte counts units of 16 bytes, so the largest value, 255, makes 255 * 16 =
// 4080 bytes. Nothing in such a block ends the text, so the library has to terminate it itself.
TEST_F(BassStreams, Length255BlockComesWhole) {
    const uint32_t h = BASS_StreamCreateURL(Url("/meta255?rate=fast").c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u);
    const char* meta = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (meta = BASS_ChannelGetTags(h, KSBASS_TAG_META)) != nullptr; },
                        std::chrono::seconds(5)));
    // A copy of the text, so that the checks do not depend on the library's own storage.
    const std::string text(meta);
    EXPECT_EQ(text.size(), 4080u);  // no NUL in the block: all of it is text
    EXPECT_EQ(text.rfind("StreamTitle='", 0), 0u);
    // The address holds a semicolon, so a library that cut the block at semicolons would lose this
    // ending.
    const std::string tail = "';StreamUrl='http://127.0.0.1/a;b';";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_TRUE(BASS_StreamFree(h));
}

TEST_F(BassStreams, AsksForMetadata) {
    // The name in the query marks this request, so that it can be found among the others in the
    // server's log.
    const uint32_t h = BASS_StreamCreateURL(Url("/icy?rate=fast&name=asks").c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(BASS_StreamFree(h));
    const std::string requests = Streams().Requests();
    const size_t at = requests.find("name=asks");
    ASSERT_NE(at, std::string::npos) << requests;
    // The slice ends at the next "time" key, so that a header from a later request cannot satisfy
    // the check. If no such key follows, the count is huge and substr stops at the end of the log.
    const std::string after = requests.substr(at, requests.find("\"time\"", at) - at);
    EXPECT_NE(after.find("[\"Icy-MetaData\", \"1\"]"), std::string::npos) << after;
}

TEST_F(BassStreams, BufferSizeFollowsTheBitRate) {
    struct Case { const char* path; uint32_t end; };
    // With these options the buffer holds one second of the stream: 16000 bytes at 128 kbit/s,
    // 8000 at 64.
    const Case cases[] = {
        {"/icy?rate=fast", 16000},          // icy-br: 128
        {"/icy?rate=fast&br=64", 8000},     // icy-br wins over what the decoder says
        {"/icy?rate=fast&br=", 16000},      // no icy-br: the MP3 frames say 128
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const uint32_t h = BASS_StreamCreateURL(Url(c.path).c_str(), 0, 0, nullptr, 0);
        ASSERT_NE(h, 0u);
        // Asked for right after the create call, without waiting: the size must be settled by the
        // time the handle is returned.
        EXPECT_EQ(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END), c.end);
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

TEST_F(BassStreams, PrebufferOptionDecidesWhenCreateReturns) {
    // Paced at 16000 bytes a second from nothing: filling takes most of a second.
    struct Case { uint32_t prebuf; bool filled; };
    for (const Case& c : {Case{0, false}, Case{75, true}}) {
        SCOPED_TRACE(c.prebuf);
        // Must come before the stream is created, because the option acts inside that call.
        BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, c.prebuf);
        const uint32_t h = BASS_StreamCreateURL(Url("/icy").c_str(), 0, 0, nullptr, 0);
        ASSERT_NE(h, 0u);
        const uint32_t end = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END);
        // What is held is what was downloaded less what was decoded, as a percentage of the
        // buffer: 12000 of 16000 bytes is 75. At the server's pace that takes about 0.75 s, so a
        // create call that does not wait should return well below half.
        const uint32_t fill = (BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD) -
                               BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DECODE)) * 100 / end;
        if (c.filled) EXPECT_GE(fill, 75u);
        else EXPECT_LT(fill, 50u);
        // The player's loop then sees the fill grow to past three quarters.
        const Buffering b = Buffer(h);
        EXPECT_FALSE(b.timedOut);
        EXPECT_GT(b.percents.back(), 75u);
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

TEST_F(BassStreams, SyncFiresWhenItsAudioPlays) {
    // Title and tone change together every second of audio: One 440 Hz, Two 880 Hz, Three 660 Hz.
    const uint32_t h = BASS_StreamCreateURL(
        Url("/icy?metaint=8000&titles=One|Two|Three&freqs=440,880,660&every=1&burst=48000").c_str(), 0, 0, nullptr,
        0);
    ASSERT_NE(h, 0u);
    ASSERT_FALSE(Buffer(h).timedOut);
    SyncRecorder syncs;
    // The title One heads the stream and is not among the calls expected below: they start with
    // the change to Two, about a second in, and come round to One again after three seconds.
    ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
    // Both the sync times and the tone times below are counted from this frame, which makes them
    // comparable.
    const long long played = DiskFrames();
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));
    // The burst put three seconds into the download at once; the syncs must
    // wait for the sound, not fire as the blocks arrive.
    ASSERT_TRUE(syncs.WaitCount(3, std::chrono::seconds(10)));
    // A little more output after the third sync, so that the tone belonging to it is in the
    // samples too.
    WaitSeconds(0.3);
    const std::vector<float> out = DiskSamples(played);
    const auto calls = syncs.Calls();
    struct Want { const char* text; double hz; };
    const Want wants[] = {{"StreamTitle='Two';", 880}, {"StreamTitle='Three';", 660}, {"StreamTitle='One';", 440}};
    // At least three, since a further change may be reported before the calls are copied.
    ASSERT_GE(calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(wants[i].text);
        EXPECT_EQ(calls[i].text, wants[i].text);
        const double at = static_cast<double>(calls[i].diskFrame - played) / kRate;
        // The search starts 0.8 s before the sync because a tone can occur twice. For One, a sync
        // at 3.0 s searches from 2.2 s, which skips the 440 Hz of the first second.
        const double tone = testsupport::FindTone(out, kRate, wants[i].hz, at - 0.8);
        ASSERT_GE(tone, 0);
        EXPECT_NEAR(at, tone, 0.15) << "sync at " << at << " s, its tone began at " << tone << " s";
    }
    EXPECT_TRUE(BASS_StreamFree(h));
}

TEST_F(BassStreams, RepeatedBlocksAreNoChange) {
    // The full block every 2000 bytes, the text changing once a second.
    const uint32_t h = BASS_StreamCreateURL(
        Url("/icy?metaint=2000&titles=A|B&every=1&repeat=1&burst=32000").c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(WaitFor([&] { return BASS_ChannelGetTags(h, KSBASS_TAG_META) != nullptr; }, std::chrono::seconds(5)));
    EXPECT_EQ(std::string(BASS_ChannelGetTags(h, KSBASS_TAG_META)), "StreamTitle='A';");
    SyncRecorder syncs;
    ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
    const long long played = DiskFrames();
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));
    ASSERT_TRUE(WaitFor([&] { return DiskFrames() > played + kRate * 5 / 2; }, std::chrono::seconds(10)))
        << "the output did not play 2.5 s within 10 s";
    std::vector<std::string> texts;
    for (const auto& c : syncs.Calls()) texts.push_back(c.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"StreamTitle='B';", "StreamTitle='A';"}));
    EXPECT_TRUE(BASS_StreamFree(h));
}

// The gate that holds BlockingSync until the test opens it. gateOpen is guarded by gateMutex;
// gateCalls is atomic because the test reads it without the lock.
std::mutex gateMutex;
std::condition_variable gateCv;
bool gateOpen = false;
std::atomic<int> gateCalls{0};

void BlockingSync(uint32_t, uint32_t, uintptr_t, uint32_t) {
    // Counted before the wait, so the test can tell that the callback has been entered while it is
    // still blocked.
    ++gateCalls;
    std::unique_lock lock(gateMutex);
    // The predicate covers spurious wake-ups, and a gate already open lets later calls straight
    // through.
    gateCv.wait(lock, [] { return gateOpen; });
}

TEST_F(BassStreams, FreeWhileASyncIsBlockedDoesNotWait) {
    // These are globals and keep their values when the test is repeated in one process.
    gateOpen = false;
    gateCalls = 0;
    const uint32_t h =
        BASS_StreamCreateURL(Url("/icy?metaint=2000&titles=A|B&every=0.25&burst=16000").c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u);
    ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &BlockingSync, 0), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));
    // The free below is only worth testing once a callback is really inside the gate.
    ASSERT_TRUE(WaitFor([] { return gateCalls.load() > 0; }, std::chrono::seconds(10)));
    // The engine's callback is blocked in a window message; the window thread frees.
    const auto start = Clock::now();
    // The gate is opened further down by this same thread, so a free that waited for the callback
    // would never return.
    EXPECT_TRUE(BASS_StreamFree(h));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // Read while the callback is still blocked: a call delivered for the freed stream after the
    // gate opens would raise the count above this.
    const int callsAtFree = gateCalls.load();
    {
        // Set under the mutex, otherwise the change could fall between the callback's check and
        // its wait, and the notification would be lost.
        std::lock_guard lock(gateMutex);
        gateOpen = true;
    }
    gateCv.notify_all();
    // Nothing more comes from the freed stream, and the notifier goes on for others.
    const uint32_t next = BASS_StreamCreateURL(Url("/icy?metaint=2000&titles=C|D&every=0.25&burst=16000").c_str(),
                                               0, 0, nullptr, 0);
    ASSERT_NE(next, 0u);
    SyncRecorder syncs;
    ASSERT_NE(BASS_ChannelSetSync(next, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(next, 0));
    EXPECT_TRUE(syncs.WaitCount(1, std::chrono::seconds(10)));
    // Compared only after the second stream's sync has come, which gives a leftover call from the
    // first one time to show up.
    EXPECT_EQ(gateCalls.load(), callsAtFree);
    EXPECT_TRUE(BASS_StreamFree(next));
}

// Syncs counted per user word (0: the stream raced, 1: another one). The other
// stream's sync can be held, as the engine's is while the window thread is busy.
std::atomic<int> raceCalls[2];
std::mutex raceMutex;
std::condition_variable raceCv;
bool raceHold = false;      // guarded by raceMutex
bool raceHeld = false;      // guarded by raceMutex: the other stream's sync waits

void RaceSync(uint32_t, uint32_t, uintptr_t, uint32_t user) {
    if (user == 1) {
        std::unique_lock lock(raceMutex);
        raceHeld = raceHold;
        raceCv.notify_all();
        raceCv.wait(lock, [] { return !raceHold; });
        raceHeld = false;
    }
    ++raceCalls[user];
}

// BASS_StreamFree while the notifier is busy with another stream's sync, with
// syncs of the freed stream due every few milliseconds (some collected already):
// none of them starts after the free has returned, and the notifier goes on with
// the other stream. (The other stream is made after the raced one, so that its
// syncs come first in a pass.)
TEST_F(BassStreams, NoSyncOfAFreedStreamStartsAfterTheFree) {
    const std::string fast = "/icy?metaint=100&titles=A|B&every=0.01&burst=32000";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        raceCalls[0] = 0;
        raceCalls[1] = 0;
        uint32_t streams[2] = {};
        for (uint32_t user : {0u, 1u}) {
            streams[user] = BASS_StreamCreateURL(Url(fast).c_str(), 0, 0, nullptr, 0);
            ASSERT_NE(streams[user], 0u);
            ASSERT_NE(BASS_ChannelSetSync(streams[user], KSBASS_SYNC_META, 0, &RaceSync, user), 0u);
            ASSERT_TRUE(BASS_ChannelPlay(streams[user], 0));
        }
        ASSERT_TRUE(WaitFor([] { return raceCalls[0].load() >= 3 && raceCalls[1].load() >= 3; },
                            std::chrono::seconds(10)));
        {
            std::unique_lock lock(raceMutex);
            raceHold = true;
            ASSERT_TRUE(raceCv.wait_for(lock, std::chrono::seconds(10), [] { return raceHeld; }));
        }
        // The notifier is inside the other stream's sync: none of this one's is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(BASS_StreamFree(streams[0]));
        const int atFree = raceCalls[0].load();
        const int otherAtFree = raceCalls[1].load();
        {
            std::lock_guard lock(raceMutex);
            raceHold = false;
        }
        raceCv.notify_all();
        ASSERT_TRUE(WaitFor([&] { return raceCalls[1].load() >= otherAtFree + 3; }, std::chrono::seconds(10)));
        EXPECT_EQ(raceCalls[0].load(), atFree) << "a sync of the freed stream started after the free returned";
        EXPECT_TRUE(BASS_StreamFree(streams[1]));
    }
}

TEST_F(BassStreams, ServerThatClosesOrStallsEndsInSilence) {
    BASS_SetConfig(KSBASS_CONFIG_NET_STALL_TIMEOUT, 1000);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT, 0);  // the stream server would answer every try
    for (const char* path : {"/close-mid?after=24000&burst=24000", "/stall-mid?after=24000&burst=24000"}) {
        SCOPED_TRACE(path);
        const uint32_t h = BASS_StreamCreateURL(Url(path).c_str(), 0, 0, nullptr, 0);
        ASSERT_NE(h, 0u);
        Buffer(h);
        const long long played = DiskFrames();
        ASSERT_TRUE(BASS_ChannelPlay(h, 0));
        // 1.5 s of audio, then the end: once the download is over, END says so.
        ASSERT_TRUE(WaitFor([&] { return BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END) == KSBASS_FILEPOS_ERROR; },
                            std::chrono::seconds(10)));
        EXPECT_EQ(BASS_ErrorGetCode(), KSBASS_ERROR_NOTAVAIL);
        ASSERT_TRUE(WaitFor([&] { return DiskFrames() > played + 3 * kRate; }, std::chrono::seconds(10)))
            << "the output did not play 3 s within 10 s";
        const std::vector<float> out = DiskSamples(played);
        const long long first = testsupport::FirstNonSilent(out);
        const long long last = testsupport::LastNonSilent(out);
        ASSERT_GE(first, 0);
        EXPECT_NEAR(static_cast<double>(last - first) / kRate, 1.5, 0.1);  // every byte played, then silence
        EXPECT_EQ(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_DOWNLOAD), 24000u);
        EXPECT_TRUE(BASS_StreamFree(h));
    }
}

}  // namespace
