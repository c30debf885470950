/*
 * Turns raw recordings into interleaved float samples, measures their level and pitch, looks for
 * sound or a given tone in them, and makes sine waves to compare with. Analyze mixes a time range
 * to mono and hands it to DominantFrequency, which runs Fft on it; FindTone slides Analyze along
 * the recording. Times are in seconds and positions in frames, one sample per channel. No state is
 * kept between calls.
 */
#include "Tone.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace testsupport {

namespace {

// A file that cannot be opened reads as "", so the readers below return no samples for it.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// In-place radix-2 transform without scaling; the size has to be a power of two.
void Fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    // Puts the elements in bit-reversed order. j counts with the carry running from the top bit
    // down: for n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from
    // being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Joins neighbouring transforms of len / 2 into one of len, doubling until the whole array is
    // one. u and v are copies, as both places are overwritten.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// Dominant frequency of a mono signal: the peak of a Hann-windowed spectrum,
// refined between bins by a parabola through the log magnitudes.
double DominantFrequency(const std::vector<double>& mono, int rate) {
    const size_t n = mono.size();
    if (n < 16) return 0;
    size_t size = 1;
    while (size < n) size <<= 1;
    // At 44100 Hz, 4410 samples go to 8192 and then 16384, which makes a bin 2.69 Hz wide instead
    // of 5.38.
    size <<= 1;   // zero padding: finer bins for the parabola
    std::vector<std::complex<double>> spectrum(size);
    for (size_t i = 0; i < n; ++i) {
        // Fades both ends to zero, so that a tone cut off mid-cycle spreads less into other bins.
        double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
        spectrum[i] = mono[i] * w;
    }
    Fft(spectrum);
    const double binHz = static_cast<double>(rate) / static_cast<double>(size);
    // With bins of 2.69 Hz the search starts at bin 7. Starting at 1 or above, and stopping short
    // of size / 2, keeps both neighbours of the peak in range; the upper half only mirrors the
    // lower for real input.
    const size_t first = std::max<size_t>(1, static_cast<size_t>(20 / binHz));   // below hearing: DC, drift
    size_t best = 0;
    double bestMag = 0;
    for (size_t k = first; k + 1 < size / 2; ++k) {
        double m = std::abs(spectrum[k]);
        if (m > bestMag) {
            bestMag = m;
            best = k;
        }
    }
    if (best == 0 || bestMag <= 0) return 0;
    double a = std::log(std::abs(spectrum[best - 1]) + 1e-30);
    double b = std::log(bestMag + 1e-30);
    double c = std::log(std::abs(spectrum[best + 1]) + 1e-30);
    double denom = a - 2 * b + c;
    // The parabola's top, in bins from `best`, leans to the larger neighbour: logs 1, 3, 2 give
    // 0.5 * (1 - 2) / (1 - 6 + 2) = +0.17. The 1e-30 above keeps log away from zero.
    double offset = denom == 0 ? 0 : 0.5 * (a - c) / denom;
    return (static_cast<double>(best) + offset) * binHz;
}

}  // namespace

std::vector<float> ReadRawFloat(const std::string& path) {
    std::string data = ReadAll(path);
    // Rounds down, so a sample cut off at the end of the file is dropped.
    std::vector<float> out(data.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(float));
    return out;
}

std::vector<float> ReadRawS16(const std::string& path) {
    std::string data = ReadAll(path);
    std::vector<float> out(data.size() / sizeof(int16_t));
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, data.data() + i * sizeof v, sizeof v);
        // Maps -32768 to -1.0 and 32767 to just below 1.0.
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

// Covers the frames from fromSeconds up to, not including, toSeconds; a negative toSeconds means
// the end. Times past the end are clamped, and an empty range returns the default stats.
ToneStats Analyze(const std::vector<float>& samples, int rate, double fromSeconds, double toSeconds, int channels) {
    ToneStats stats;
    if (channels <= 0 || rate <= 0) return stats;
    const size_t ch = static_cast<size_t>(channels);
    const size_t total = samples.size() / ch;
    auto frameAt = [&](double seconds) {
        if (seconds <= 0) return size_t{0};
        return std::min(total, static_cast<size_t>(seconds * rate));
    };
    const size_t from = frameAt(fromSeconds);
    const size_t to = toSeconds < 0 ? total : frameAt(toSeconds);
    if (to <= from) return stats;
    stats.frames = to - from;
    stats.channelRms.assign(ch, 0);
    std::vector<double> mono(stats.frames);
    double sum = 0;
    for (size_t f = from; f < to; ++f) {
        double mix = 0;
        for (size_t c = 0; c < ch; ++c) {
            double v = samples[f * ch + c];
            // Channels in opposite phase cancel in the mix, so the frequency can come out as 0
            // while the levels do not.
            mix += v;
            sum += v * v;
            // Holds a sum of squares until the loop below turns it into a root mean square.
            stats.channelRms[c] += v * v;
            stats.peak = std::max(stats.peak, std::abs(v));
        }
        mono[f - from] = mix / static_cast<double>(ch);
    }
    for (double& r : stats.channelRms) r = std::sqrt(r / static_cast<double>(stats.frames));
    stats.rms = std::sqrt(sum / static_cast<double>(stats.frames * ch));
    if (stats.peak > 0) stats.frequency = DominantFrequency(mono, rate);
    return stats;
}

long long FirstNonSilent(const std::vector<float>& samples, int channels, float threshold, size_t fromFrame) {
    if (channels <= 0) return -1;
    const size_t ch = static_cast<size_t>(channels);
    // Dividing the sample index by the channel count gives the frame, whichever channel was loud:
    // stereo sample 7 is in frame 3.
    for (size_t i = fromFrame * ch; i < samples.size(); ++i)
        if (std::abs(samples[i]) > threshold) return static_cast<long long>(i / ch);
    return -1;
}

long long LastNonSilent(const std::vector<float>& samples, int channels, float threshold) {
    if (channels <= 0) return -1;
    const size_t ch = static_cast<size_t>(channels);
    // Tests before decrementing, so the unsigned index reaches 0 without wrapping and an empty
    // vector is skipped.
    for (size_t i = samples.size(); i-- > 0;)
        if (std::abs(samples[i]) > threshold) return static_cast<long long>(i / ch);
    return -1;
}

// Returns the start of the first window that fits, in steps of a quarter window; the tone itself
// may begin a little later, inside that window.
double FindTone(const std::vector<float>& samples, int rate, double hz, double fromSeconds, int channels,
                double toleranceHz, double windowSeconds, double minRms) {
    if (channels <= 0 || rate <= 0 || windowSeconds <= 0) return -1;
    const double total = static_cast<double>(samples.size() / static_cast<size_t>(channels)) / rate;
    const double hop = windowSeconds / 4;
    // The 1e-9 lets a window through that ends exactly at the end of the recording despite
    // rounding.
    for (double t = std::max(0.0, fromSeconds); t + windowSeconds <= total + 1e-9; t += hop) {
        ToneStats s = Analyze(samples, rate, t, t + windowSeconds, channels);
        // The level test keeps faint noise from matching by a chance peak.
        if (s.rms >= minRms && std::abs(s.frequency - hz) <= toleranceHz) return t;
    }
    return -1;
}

std::vector<float> Sine(double hz, double amplitude, double seconds, int rate, int channels) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<float> out(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; ++f) {
        // The phase is worked out from f each time, so rounding errors do not add up over a long
        // tone.
        float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate));
        for (int c = 0; c < channels; ++c) out[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
    }
    return out;
}

}  // namespace testsupport
