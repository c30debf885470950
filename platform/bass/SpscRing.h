// A fixed-capacity ring for one producer thread and one consumer thread.
//
// Never grows and never blocks: a full ring refuses what does not fit and an
// empty one gives nothing, so the output callback can read from it without
// waiting. The positions are running totals (they only grow), so the fill is
// always written - read, and a reader can tell how far the writer has got.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

    // Either side: how much is in the ring right now (a lower bound for the
    // consumer, an upper bound for the producer).
    size_t Size() const {
        return static_cast<size_t>(written_.load(std::memory_order_acquire) -
                                   read_.load(std::memory_order_acquire));
    }

    // Running totals since the ring was made.
    uint64_t TotalWritten() const { return written_.load(std::memory_order_acquire); }
    uint64_t TotalRead() const { return read_.load(std::memory_order_acquire); }

    // Producer only. Copies as much of [src, src+count) as fits; returns how much.
    size_t Write(const T* src, size_t count) {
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

private:
    const size_t capacity_;
    const std::unique_ptr<T[]> data_;
    // Written by the producer only.
    alignas(64) std::atomic<uint64_t> written_{0};
    // Written by the consumer only.
    alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace ksbass
