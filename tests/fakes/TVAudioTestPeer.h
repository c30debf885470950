// The engine's tests reach the members that only they call through this peer, so
// that the engine's public face is what the window uses.
#pragma once

#include <TVAudioUnit.h>

#include <cstdint>

struct TVAudioTestPeer {
    // Sends the title of a metadata text, stamped with `generation`, as a sync would.
    static void ParseMeta(TVAudio& engine, const char* text, std::uint32_t generation) {
        engine.ParseMeta(text, generation);
    }
};
