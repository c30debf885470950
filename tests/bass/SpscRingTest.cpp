#include "SpscRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using ksbass::SpscRing;

TEST(SpscRing, RefusesWhatDoesNotFitAndWraps) {
    SpscRing<int> ring(5);
    const int a[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(ring.Write(a, 7), 5u);  // full: the rest is refused, nothing grows
    EXPECT_EQ(ring.Space(), 0u);
    int out[8] = {};
    EXPECT_EQ(ring.Read(out, 3), 3u);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(ring.Write(a + 5, 2), 2u);  // wraps around the end
    EXPECT_EQ(ring.Read(out, 8), 4u);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(ring.Read(out, 1), 0u);
    EXPECT_EQ(ring.TotalWritten(), 7u);
    EXPECT_EQ(ring.TotalRead(), 7u);
}

TEST(SpscRing, TwoThreadsSeeEveryItemInOrder) {
    SpscRing<uint32_t> ring(61);  // a size that does not divide the chunks
    constexpr uint32_t kItems = 200000;
    std::thread producer([&] {
        uint32_t next = 0;
        uint32_t chunk[17];
        while (next < kItems) {
            uint32_t n = 0;
            for (; n < 17 && next + n < kItems; ++n) chunk[n] = next + n;
            size_t done = 0;
            while (done < n) done += ring.Write(chunk + done, n - done);
            next += n;
        }
    });
    uint32_t expect = 0;
    uint32_t buf[23];
    while (expect < kItems) {
        const size_t n = ring.Read(buf, 23);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], expect++);
    }
    producer.join();
}

}  // namespace
