// The ADTS rate probe: fed a stream's bytes in any slices, it measures the same.
#include "Framing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ksbass;

// An ADTS frame of `size` bytes at 44100 Hz, stereo, 1024 samples; the payload is
// of no interest to the probe.
void AppendFrame(std::vector<uint8_t>& out, uint32_t size) {
    const uint8_t header[7] = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | (size >> 11)),
                               static_cast<uint8_t>(size >> 3), static_cast<uint8_t>((size & 7) << 5 | 0x1F), 0xFC};
    out.insert(out.end(), header, header + 7);
    out.insert(out.end(), size - 7, 0x21);
}

TEST(AdtsRateProbe, MeasuresTheFirstSecondWhateverTheSlices) {
    // Garbage first (a stream joined inside a frame), then frames of 350 and 392 bytes
    // in turn: 371 bytes per 1024 samples, 127.9 kbit/s.
    std::vector<uint8_t> data = {0x00, 0xFF, 0xF1, 0x13, 0x37};
    for (int i = 0; i < 60; ++i) AppendFrame(data, i % 2 ? 392 : 350);
    for (size_t slice : {size_t{1}, size_t{2}, size_t{7}, size_t{100}, size_t{371}, size_t{1000}, data.size()}) {
        SCOPED_TRACE(slice);
        AdtsRateProbe probe;
        for (size_t at = 0; at < data.size(); at += slice)
            probe.Feed(data.data() + at, std::min(slice, data.size() - at));
        EXPECT_TRUE(probe.Done()) << "a second of frames is enough";
        EXPECT_NEAR(probe.Seconds(), 1.0, 0.03);
        EXPECT_EQ(probe.Kbps(), 128u);
    }
}

TEST(AdtsRateProbe, AFrameCountsOnlyOnceTheNextHeaderConfirmsIt) {
    std::vector<uint8_t> data;
    AppendFrame(data, 300);
    AdtsRateProbe probe;
    probe.Feed(data.data(), data.size());
    EXPECT_EQ(probe.Kbps(), 0u);
    AppendFrame(data, 300);
    probe.Feed(data.data() + 300, 7);
    EXPECT_EQ(probe.Kbps(), 103u);  // 300 bytes per 1024 samples at 44100 Hz
    EXPECT_FALSE(probe.Done());
}

TEST(AdtsRateProbe, GivesUpOnDataWithoutAdts) {
    // MPEG audio headers (layer III) and bytes that are no header: nothing measured,
    // and after a bounded amount the probe stops looking.
    std::vector<uint8_t> data;
    for (int i = 0; i < 300 * 1024 / 4; ++i) data.insert(data.end(), {0xFF, 0xFB, 0x90, 0x64});
    AdtsRateProbe probe;
    for (size_t at = 0; at < data.size() && !probe.Done(); at += 4096) probe.Feed(data.data() + at, 4096);
    EXPECT_TRUE(probe.Done());
    EXPECT_EQ(probe.Kbps(), 0u);
}

}  // namespace
