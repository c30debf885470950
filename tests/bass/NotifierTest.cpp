// The notifier against BASS_StreamFree, through the library's own parts (not the
// shared library), so that its test hook can hold the notifier between choosing
// a sync and starting it: the race between a free and a sync that is due, which
// is a few instructions wide on its own, then happens every time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "Servers.h"
#include "TestHooks.h"
#include "bass.h"

namespace {

using namespace std::chrono_literals;

// The first sync of `target` that the notifier chooses waits in the hook until
// released. Guarded by mutex.
struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    uint32_t target = 0;
    bool holding = false;   // the notifier waits in the hook
    bool released = false;
    int chosenAfter = 0;    // syncs chosen after the release (of any stream)
};
Hold hold;

void HoldTheFirstSyncOfTheTarget(uint32_t channel) {
    std::unique_lock lock(hold.mutex);
    if (hold.released) {
        ++hold.chosenAfter;
        hold.cv.notify_all();
        return;
    }
    if (channel != hold.target || hold.holding) return;
    hold.holding = true;
    hold.cv.notify_all();
    // A test that fails lets the notifier go after a while rather than never.
    hold.cv.wait_for(lock, 10s, [] { return hold.released; });
}

std::atomic<bool> freeReturned{false};
std::atomic<int> startedAfterFree{0};

// user 0: the freed stream's sync; 1: the other stream's.
void Sync(uint32_t, uint32_t, uintptr_t, uint32_t user) {
    if (user == 0 && freeReturned.load()) ++startedAfterFree;
}

// A sync of a stream is chosen by the notifier (the stream still has its handle
// then) and held there; BASS_StreamFree of the stream returns meanwhile. Once the
// notifier goes on, that sync does not start: the free came before its start, and
// bass.h promises that no sync of a freed stream starts after the free returned.
TEST(Notifier, ASyncChosenBeforeTheFreeDoesNotStartAfterTheFreeReturned) {
    setenv("KESTRUNE_BASS_OUTPUT", "none", 1);
    testsupport::StreamServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr) || BASS_ErrorGetCode() == KSBASS_ERROR_ALREADY)
        << BASS_ErrorGetCode();
    BASS_SetConfig(KSBASS_CONFIG_NET_PREBUF, 0);
    {
        std::lock_guard lock(hold.mutex);
        hold.target = 0;
        hold.holding = hold.released = false;
        hold.chosenAfter = 0;
    }
    freeReturned = false;
    startedAfterFree = 0;
    ksbass::testhooks::syncChosen.store(&HoldTheFirstSyncOfTheTarget);

    // Titles every 10 ms, so that syncs of both streams are due all along.
    const std::string url = server.Url("/icy?metaint=100&titles=A|B&every=0.01&burst=32000");
    const uint32_t freed = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, 0);
    const uint32_t other = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, 0);
    ASSERT_NE(freed, 0u) << BASS_ErrorGetCode();
    ASSERT_NE(other, 0u) << BASS_ErrorGetCode();
    {
        std::lock_guard lock(hold.mutex);
        hold.target = freed;
    }
    ASSERT_NE(BASS_ChannelSetSync(freed, KSBASS_SYNC_META, 0, &Sync, 0), 0u);
    ASSERT_NE(BASS_ChannelSetSync(other, KSBASS_SYNC_META, 0, &Sync, 1), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(freed, 0));
    ASSERT_TRUE(BASS_ChannelPlay(other, 0));
    {
        std::unique_lock lock(hold.mutex);
        ASSERT_TRUE(hold.cv.wait_for(lock, 10s, [] { return hold.holding; })) << "no sync of the stream was chosen";
    }

    EXPECT_TRUE(BASS_StreamFree(freed));
    freeReturned = true;
    {
        std::unique_lock lock(hold.mutex);
        hold.released = true;
        hold.cv.notify_all();
        // Syncs run one at a time: once the next is chosen, the held one has been
        // started or dropped.
        ASSERT_TRUE(hold.cv.wait_for(lock, 10s, [] { return hold.chosenAfter > 0; }))
            << "the notifier did not go on";
    }
    EXPECT_EQ(startedAfterFree.load(), 0) << "a sync of the freed stream started after BASS_StreamFree returned";
    EXPECT_TRUE(BASS_StreamFree(other));
    ksbass::testhooks::syncChosen.store(nullptr);
}

}  // namespace
