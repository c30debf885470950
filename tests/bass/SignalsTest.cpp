// The library leaves the process's signals alone: opening the output device must
// not install handlers for the signals that end a program (a library that catches
// SIGTERM and turns it into an event of its own leaves the program unkillable but
// by SIGKILL), nor block them in the calling thread.
//
// A test executable of its own: nothing may have called BASS_Init before the test
// records how the process stands. The output is the real one: a sound server of
// the test's own, which the library connects to in BASS_Init.
#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <iterator>

#include "SoundServer.h"
#include "bass.h"

namespace {

struct Disposition {
    void (*handler)(int);
    int flags;
};

Disposition Current(int sig) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    // SA_SIGINFO handlers share the union; the pointer read either way names it.
    return {now.sa_handler, now.sa_flags};
}

TEST(BassSignals, InitLeavesTerminationSignalsAlone) {
    struct Case {
        int sig;
        const char* name;
    };
    const Case cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

    // From the defaults, which is where a library that takes signals over takes them.
    for (const Case& c : cases) std::signal(c.sig, SIG_DFL);
    Disposition before[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) before[i] = Current(cases[i].sig);
    sigset_t maskBefore;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore), 0);

    testsupport::SoundServer server;
    ASSERT_TRUE(server.Start(testsupport::SoundServer::Kind::PulseAudio)) << server.Error();
    server.ApplyToThisProcess();
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr)) << "error " << BASS_ErrorGetCode();

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Disposition after = Current(cases[i].sig);
        EXPECT_EQ(after.handler, before[i].handler) << "the library installed a handler";
        EXPECT_EQ(after.flags, before[i].flags);
    }
    sigset_t maskAfter;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sigismember(&maskAfter, c.sig), sigismember(&maskBefore, c.sig))
            << "the library changed whether the calling thread blocks the signal";
    }
}

}  // namespace
