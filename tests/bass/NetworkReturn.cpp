#include "NetworkReturn.h"

#include <thread>

#include "BassTest.h"
#include "NetworkNamespace.h"
#include "Servers.h"
#include "Tone.h"

namespace basstest {

void PlayThroughOutage(double downSeconds, bool givesUp, uint32_t firstWaitMs, Outage outage) {
    // The library's own defaults for reconnecting (3 minutes, waits up to 15 s);
    // a stall is seen after 3 s (ResetOptions).
    ResetOptions();
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT, 100);
    BASS_SetConfig(KSBASS_CONFIG_NET_RECONNECT_DELAY, firstWaitMs);
    NetworkNamespace ns;
    ASSERT_TRUE(ns.Make()) << ns.Error();
    // The server stays in our namespace, on the host's end of the link.
    testsupport::StreamServer server;
    ASSERT_TRUE(server.StartOn(ns.HostAddress())) << server.Error();
    ASSERT_TRUE(ns.Enter()) << ns.Error();
    struct Back {
        NetworkNamespace& ns;
        ~Back() { ns.Leave(); }
    } leave{ns};

    // Every connection starts with "One" (440 Hz) for 2 s, then "Two" (880 Hz).
    const std::string url = server.Url("/icy?metaint=8000&titles=One|Two&freqs=440,880&every=2&burst=16000");
    const uint32_t h = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(h, 0u) << url << " error " << BASS_ErrorGetCode();
    struct Freed {
        uint32_t h;
        ~Freed() { BASS_StreamFree(h); }
    } freed{h};
    ASSERT_FALSE(Buffer(h).timedOut);
    SyncRecorder syncs;
    ASSERT_NE(BASS_ChannelSetSync(h, KSBASS_SYNC_META, 0, &SyncRecorder::Proc, syncs.User()), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(h, 0));
    // "Two" is on when the link goes.
    ASSERT_TRUE(syncs.WaitCount(1, std::chrono::seconds(10)));
    ASSERT_EQ(syncs.Calls()[0].text, "StreamTitle='Two';");

    ASSERT_TRUE(outage == Outage::Link ? ns.LinkDown() : ns.CarrierDown()) << ns.Error();
    const auto down = Clock::now();
    // Silence comes once what was buffered has played and the stall is seen.
    ASSERT_TRUE(WaitFor(
        [&] {
            const long long now = DiskFrames();
            return testsupport::FirstNonSilent(DiskSamples(std::max(0LL, now - kRate / 2))) < 0;
        },
        std::chrono::seconds(15)));
    const auto upAt = down + std::chrono::milliseconds(static_cast<long long>(downSeconds * 1000));
    while (Clock::now() < upAt) {
        // Waiting out the outage: the stream must neither end early nor play.
        if (!givesUp) {
            ASSERT_NE(BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END), KSBASS_FILEPOS_ERROR)
                << "ended after " << std::chrono::duration<double>(Clock::now() - down).count() << " s";
        }
        // The outage itself is the scenario: the link stays down this long.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const bool endedBeforeUp = BASS_StreamGetFilePosition(h, KSBASS_FILEPOS_END) == KSBASS_FILEPOS_ERROR;
    ASSERT_TRUE(outage == Outage::Link ? ns.LinkUp() : ns.CarrierUp()) << ns.Error();
    const long long upFrame = DiskFrames();
    const auto up = Clock::now();

    if (givesUp) {
        // Three minutes of tries from the drop are over: the stream has ended
        // and the network's return brings nothing back.
        EXPECT_TRUE(endedBeforeUp);
        ASSERT_TRUE(WaitFor([&] { return DiskFrames() > upFrame + 4 * kRate; }, std::chrono::seconds(10)))
            << "the output did not play 4 s within 10 s";
        EXPECT_EQ(testsupport::FirstNonSilent(DiskSamples(upFrame)), -1);
        EXPECT_EQ(syncs.Calls().size(), 1u);
        return;
    }
    // Sound again within 2 s of the link's return, on the same handle, with the
    // new connection's title ("One") at the sync.
    ASSERT_TRUE(WaitFor([&] { return testsupport::FirstNonSilent(DiskSamples(upFrame)) >= 0; },
                        std::chrono::seconds(10)));
    const double back = std::chrono::duration<double>(Clock::now() - up).count();
    const long long first = testsupport::FirstNonSilent(DiskSamples(upFrame));
    const double soundAfterUp = static_cast<double>(first) / kRate;
    std::printf("%s down %.0f s: sound %.3f s after it came back\n", outage == Outage::Link ? "link" : "carrier",
                downSeconds, soundAfterUp);
    EXPECT_LT(soundAfterUp, 2.0) << "seen after " << back << " s";
    ASSERT_TRUE(syncs.WaitCount(2, std::chrono::seconds(5)));
    EXPECT_EQ(syncs.Calls()[1].text, "StreamTitle='One';");
    ASSERT_TRUE(WaitFor([&] { return DiskFrames() > upFrame + first + kRate; }, std::chrono::seconds(5)))
        << "the output did not play 1 s of the returned sound within 5 s";
    const testsupport::ToneStats s =
        testsupport::Analyze(DiskSamples(upFrame + first), kRate, 0.1, 0.9);
    EXPECT_NEAR(s.frequency, 440, 5);
}

}  // namespace basstest
