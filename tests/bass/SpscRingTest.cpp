#include "SpscRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// A third thread (the one that asks for the buffering positions) never sees more read
// than written, however the two sides move meanwhile.
TEST(SpscRing, AThirdThreadsSnapshotNeverUnderflows) {
    SpscRing<uint8_t> ring(64);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        uint8_t chunk[7] = {};
        while (!done.load(std::memory_order_relaxed)) ring.Write(chunk, sizeof chunk);
    });
    std::thread consumer([&] {
        uint8_t chunk[5];
        while (!done.load(std::memory_order_relaxed)) ring.Read(chunk, sizeof chunk);
    });
    std::size_t worst = 0;
    for (int i = 0; i < 2000000; ++i) {
        const auto snap = ring.Snapshot();
        ASSERT_LE(snap.read, snap.written) << "after " << i << " snapshots";
        worst = std::max(worst, ring.Size());
    }
    done = true;
    producer.join();
    consumer.join();
    EXPECT_LE(worst, ring.Capacity());
}

#ifndef NDEBUG
// Only the producer moves the write position: a second writer is stopped at once.
TEST(SpscRingDeathTest, ASecondWriterIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SpscRing<int> ring(4);
            const int one = 1;
            ring.Write(&one, 1);
            std::thread([&] { ring.Write(&one, 1); }).join();
        },
        "a second thread moved one side of the ring");
}
#endif
