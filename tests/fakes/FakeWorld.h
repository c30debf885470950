// The state behind the fake library and the recording window: one lock, one log.
// For FakeBass.cpp and FakeWindow.cpp only.
#pragma once

#include "FakeBass.h"
#include "FakeWindow.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake::detail {

struct Sync {
    KSBASS_SYNCPROC* proc = nullptr;
    std::uint32_t user = 0;
};

struct Stream {
    std::string url;
    std::size_t pass = 0;  // the pass the next end query belongs to
    // Tags joined with NULs; c_str() adds the empty string that ends it. Both texts are
    // freed with the stream, the metadata also when it is asked for again.
    std::unique_ptr<std::string> icyBlock;
    std::unique_ptr<std::string> meta;
    std::unique_ptr<std::string> bitrate;  // the last KSBASS_TAG_BITRATE handed out
    std::map<std::uint32_t, Sync> syncs;  // by sync type
};

struct World {
    std::mutex m;
    std::condition_variable changed;
    unsigned long changes = 0;

    // The library's script.
    std::uint32_t version = KSBASS_VERSION;
    int initResult = 1;
    int errorCode = KSBASS_OK;
    std::map<std::string, StreamScript> scripts;
    std::set<std::string> released;
    bool releaseAll = false;
    std::uint32_t cancelUpTo = 0;  // KSBASS_CONFIG_NET_CANCEL_UPTO
    bool Cancelled(std::uint32_t user) const { return user != 0 && user <= cancelUpTo; }

    // The library's streams. A freed stream stays in `streams` (its address and syncs
    // can still be asked for) but leaves `live`.
    std::uint32_t nextHandle = 100;
    std::map<std::uint32_t, Stream> streams;
    std::map<std::string, std::vector<std::uint32_t>> created;  // handles by address, in order
    std::set<std::uint32_t> live;
    std::vector<std::uint32_t> played;       // every successful ChannelPlay, in order
    std::multiset<std::string> waiting;      // creates blocked until released, by address
    int doubleFrees = 0;
    KSBASS_DOWNLOADPROC* downloadProc = nullptr;

    // The recording window's records.
    std::optional<std::uintptr_t> holdCode;
    int held = 0;
    std::vector<Box> boxes;
    std::vector<sys::WindowHandle> targets;

    // Library calls, statuses and notes, in the order they happen.
    std::vector<std::string> log;

    void Note(std::string entry) {
        log.push_back(std::move(entry));
        Changed();
    }
    void Changed() {
        ++changes;
        changed.notify_all();
    }
};

// Never destroyed: a worker of an engine that is never destroyed may still be inside
// the fake when the process exits.
inline World& W() {
    static World* w = new World;
    return *w;
}

}  // namespace fake::detail
