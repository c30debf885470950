/*
 * Judges the tone from the end of a raw float file that grows while the library plays, so each
 * call reads a fresh snapshot and callers poll until enough has been written.
 */
#include "EngineOutput.h"

#include <Tone.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace enginetest {

const std::string& OutputFile() {
    static const std::string path =
        std::string(ENGINE_OUTPUT_DIR) + "/engine-output-" + std::to_string(::getpid()) + ".raw";
    return path;
}

void UseOutputFile() {
    ::setenv("KESTRUNE_BASS_OUTPUT", ("file:" + OutputFile()).c_str(), 1);
}

void RemoveOutputFile() { std::remove(OutputFile().c_str()); }

std::vector<float> PlayedTail(double seconds) {
    std::ifstream in(OutputFile(), std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff frameBytes = Channels * sizeof(float);
    // The output may still be writing, so a partial last frame is dropped: 1003 bytes count as
    // 1000, which keeps the two channels aligned.
    const std::streamoff size = in.tellg() / frameBytes * frameBytes;
    const std::streamoff want = static_cast<std::streamoff>(seconds * Rate) * frameBytes;
    const std::streamoff from = size > want ? size - want : 0;
    std::vector<float> samples(static_cast<std::size_t>((size - from) / sizeof(float)));
    in.seekg(from);
    in.read(reinterpret_cast<char*>(samples.data()), size - from);
    return samples;
}

bool PlayingTone(double hz, double minRms) {
    const std::vector<float> tail = PlayedTail(0.5);
    // Half a second is 44100 samples over both channels; a shorter tail is no tone yet.
    if (tail.size() < static_cast<std::size_t>(Rate / 2 * Channels)) return false;
    const testsupport::ToneStats s = testsupport::Analyze(tail, Rate, 0, -1, Channels);
    return s.rms >= minRms && std::abs(s.frequency - hz) < 15;
}

}  // namespace enginetest
