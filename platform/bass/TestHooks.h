// Points where the library's own unit tests hold one of its threads, so that a
// race that is a few instructions wide happens every time. The player never sets
// them: each costs a relaxed load of a null pointer. Not in bass.h and not
// exported; a test reaches them only by linking the library's parts
// (kestrune_bass_impl and kestrune_bass_calls), never through the shared library.
#pragma once

#include <atomic>
#include <cstdint>

namespace ksbass::testhooks {

// Called on the notifier thread with each sync it has collected and is about to
// run, before it looks whether the sync's stream is still named by its handle.
// `channel` is the stream's handle. May block (it holds the notifier, nothing else);
// must not throw. Set it before the streams it is meant for are made.
using SyncChosen = void (*)(uint32_t channel);
inline std::atomic<SyncChosen> syncChosen{nullptr};

inline void OnSyncChosen(uint32_t channel) {
    if (const SyncChosen hook = syncChosen.load(std::memory_order_relaxed)) hook(channel);
}

}  // namespace ksbass::testhooks
