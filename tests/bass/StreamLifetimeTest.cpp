// A stream's voice and the output's mix: once Play and Shutdown have both
// returned, whatever order they ran in on their two threads, the mix holds no
// pointer to the stream's voice (the stream is freed right after).
#include "Output.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

void NoWake() {}

TEST(StreamLifetime, PlayRacingShutdownLeavesNoVoiceInTheMix) {
    // The real-time mixer of the silent output, so the sink's lock is taken
    // and given up all along, as a sound card's thread would.
    setenv("KESTRUNE_BASS_OUTPUT", "none", 1);
    ksbass::Output output;
    ASSERT_EQ(output.Open(-1, 44100), KSBASS_OK);
    int left = 0;
    for (int round = 0; round < 3000 && left == 0; ++round) {
        auto stream = std::make_shared<ksbass::Stream>(round + 1, ksbass::StreamSettings{}, output, &NoWake);
        std::atomic<bool> go{false};
        // The engine's worker plays the stream it has just opened while the window
        // thread frees it (Stop, or a second Play).
        std::thread worker([&] {
            while (!go.load()) {}
            stream->Play();
        });
        go = true;
        stream->Shutdown();
        worker.join();
        left = static_cast<int>(output.Voices().size());
        if (left != 0) ADD_FAILURE() << "round " << round << ": a shut-down stream's voice is still in the mix";
        stream.reset();
    }
    output.Close();
}

}  // namespace
