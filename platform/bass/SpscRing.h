// A fixed-capacity ring for one producer thread and one consumer thread.
//
// Never grows and never blocks: a full ring refuses what does not fit and an
// empty one gives nothing, so the output callback can read from it without
// waiting. The positions are running totals (they only grow), so the fill is
// always written - read, and a reader can tell how far the writer has got.
//
// Only the producer moves the write position (Write) and only the consumer the read
// position (Read); debug builds and every sanitizer build (KSBASS_RING_CHECKS)
// assert it. Either side may hand over to another
// thread once its own thread is done with the ring (ReleaseProducer, ReleaseConsumer). Any other
// reader takes a Snapshot, which can never show more read than written.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>

namespace ksbass {

template <typename T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit SpscRing(size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity), data_(new T[capacity_]) {}

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    size_t Capacity() const { return capacity_; }

    // Both positions as they stood together at one moment, from any thread:
    // read <= written <= read + capacity always holds.
    struct Positions {
        uint64_t read = 0, written = 0;
        size_t Size() const { return static_cast<size_t>(written - read); }
    };
    Positions Snapshot() const {
        Positions p;
        for (int tries = 0;; ++tries) {
            p.read = read_.load(std::memory_order_acquire);
            p.written = written_.load(std::memory_order_acquire);
            // The read position unchanged around the write position's load: both
            // held at that load.
            if (read_.load(std::memory_order_acquire) == p.read) return p;
            if (tries == 8) {
                // A consumer that keeps moving: clamp to what the ring can hold.
                p.written = std::clamp<uint64_t>(p.written, p.read, p.read + capacity_);
                return p;
            }
        }
    }

    // Any thread: how much is in the ring right now (a lower bound for the
    // consumer, an upper bound for the producer), from one snapshot.
    size_t Size() const { return Snapshot().Size(); }

    // Running totals since the ring was made, each on its own; for both at once
    // take a Snapshot.
    uint64_t TotalWritten() const { return written_.load(std::memory_order_acquire); }
    uint64_t TotalRead() const { return read_.load(std::memory_order_acquire); }

    // Producer only. Copies as much of [src, src+count) as fits; returns how much.
    size_t Write(const T* src, size_t count) {
        AssertSide(producer_);
        const uint64_t w = written_.load(std::memory_order_relaxed);
        const uint64_t r = read_.load(std::memory_order_acquire);
        const size_t space = capacity_ - static_cast<size_t>(w - r);
        const size_t n = std::min(count, space);
        const size_t at = static_cast<size_t>(w % capacity_);
        const size_t first = std::min(n, capacity_ - at);
        if (first) std::memcpy(data_.get() + at, src, first * sizeof(T));
        if (n > first) std::memcpy(data_.get(), src + first, (n - first) * sizeof(T));
        written_.store(w + n, std::memory_order_release);
        return n;
    }

    // Producer only.
    size_t Space() const {
        return capacity_ - static_cast<size_t>(written_.load(std::memory_order_relaxed) -
                                               read_.load(std::memory_order_acquire));
    }

    // Consumer only. Copies up to `count` items out; returns how many.
    size_t Read(T* dst, size_t count) {
        AssertSide(consumer_);
        const uint64_t r = read_.load(std::memory_order_relaxed);
        const uint64_t w = written_.load(std::memory_order_acquire);
        const size_t n = std::min(count, static_cast<size_t>(w - r));
        const size_t at = static_cast<size_t>(r % capacity_);
        const size_t first = std::min(n, capacity_ - at);
        if (first) std::memcpy(dst, data_.get() + at, first * sizeof(T));
        if (n > first) std::memcpy(dst + first, data_.get(), (n - first) * sizeof(T));
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // The producer's thread is done with the ring: the next Write may come from
    // another one (a reconnect's new download thread).
    void ReleaseProducer() {
#if !defined(NDEBUG) || defined(KSBASS_RING_CHECKS)
        producer_.store(std::thread::id(), std::memory_order_release);
#endif
    }
    // The same for the consumer (the opening thread hands the ring to the decoder thread).
    void ReleaseConsumer() {
#if !defined(NDEBUG) || defined(KSBASS_RING_CHECKS)
        consumer_.store(std::thread::id(), std::memory_order_release);
#endif
    }

private:
#if !defined(NDEBUG) || defined(KSBASS_RING_CHECKS)
    // The first thread to take a side owns it until released.
    static void AssertSide(std::atomic<std::thread::id>& side) {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected;
        if (!side.compare_exchange_strong(expected, self, std::memory_order_acq_rel) && expected != self) {
            std::fprintf(stderr, "SpscRing: a second thread moved one side of the ring\n");
            std::abort();
        }
    }
    std::atomic<std::thread::id> producer_{}, consumer_{};
#else
    struct NoSide {};
    static void AssertSide(NoSide&) {}
    NoSide producer_, consumer_;
#endif

    const size_t capacity_;
    const std::unique_ptr<T[]> data_;
    // Written by the producer only.
    alignas(64) std::atomic<uint64_t> written_{0};
    // Written by the consumer only.
    alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace ksbass
