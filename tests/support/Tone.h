// Analysis of what an output really played: raw interleaved PCM as the audio
// library's file output writes it (KESTRUNE_BASS_OUTPUT=file:<path>), or as
// parec records it. Samples are in full scale [-1, 1].
//
// The tone sources of the test servers are ffmpeg's sine generator at amplitude
// 1/8: RMS 0.0884 (-21 dBFS) at unity gain.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// The whole file as native-endian float32 samples; empty if it cannot be read.
std::vector<float> ReadRawFloat(const std::string& path);
// The whole file as native-endian signed 16-bit samples, scaled to [-1, 1).
std::vector<float> ReadRawS16(const std::string& path);

struct ToneStats {
    size_t frames = 0;          // frames analysed
    double frequency = 0;       // dominant frequency in Hz (channels mixed); 0 when silent
    double rms = 0;             // over every sample of every channel
    double peak = 0;            // largest magnitude of any sample
    std::vector<double> channelRms;
};

// Statistics of the frames from `fromSeconds` up to `toSeconds` (clamped to the
// data; toSeconds < 0 means to the end). `samples` are interleaved with `channels`.
ToneStats Analyze(const std::vector<float>& samples, int rate, double fromSeconds, double toSeconds,
                  int channels = 2);

// Index of the first frame in which any channel's magnitude exceeds `threshold`
// (default about -60 dBFS), searching from frame `fromFrame`; -1 when there is none.
long long FirstNonSilent(const std::vector<float>& samples, int channels = 2, float threshold = 0.001f,
                         size_t fromFrame = 0);
// Index of the last such frame; -1 when there is none.
long long LastNonSilent(const std::vector<float>& samples, int channels = 2, float threshold = 0.001f);

// Start, in seconds, of the first window of `windowSeconds` (hopping by a quarter
// window) from `fromSeconds` on whose dominant frequency is within `toleranceHz` of
// `hz` and whose RMS is at least `minRms`; -1 when the tone never appears. Its
// resolution is a quarter of the window.
double FindTone(const std::vector<float>& samples, int rate, double hz, double fromSeconds = 0,
                int channels = 2, double toleranceHz = 15, double windowSeconds = 0.05, double minRms = 0.005);

// A synthesized sine, interleaved with the same signal on every channel; for tests.
std::vector<float> Sine(double hz, double amplitude, double seconds, int rate = 44100, int channels = 2);

}  // namespace testsupport
