// The output's own contract, without a stream: what any thread may call while
// another opens or closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "Output.h"

namespace {

// SetVolume may come from the window's thread while the device is being opened
// or closed on another: the sink it tells of the new gain is read under the
// output's lock (the TSan build sees a race otherwise).
TEST(BassOutput, SetVolumeWhileTheOutputOpensAndCloses) {
    setenv("KESTRUNE_BASS_OUTPUT", "none", 1);
    ksbass::Output output;
    std::atomic<bool> done{false};
    std::thread volume([&] {
        for (uint32_t v = 0; !done.load(); v = (v + 7) % 101) output.SetVolume(v);
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(output.Open(-1, 44100), 0);
        EXPECT_TRUE(output.IsOpen());
        output.Close();
        EXPECT_FALSE(output.IsOpen());
    }
    done.store(true);
    volume.join();
    output.SetVolume(50);
    EXPECT_FLOAT_EQ(output.Gain(), 0.125f);
}

}  // namespace
