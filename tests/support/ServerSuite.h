// A test suite's shared servers: started once before its first test, stopped
// after its last, reached through accessors.
//
//   class MySuite : public testsupport::ServerSuite<MySuite> {
//   public:
//       static testsupport::SuiteNeeds Needs() { return {.streams = true}; }
//   };
//   TEST_F(MySuite, Plays) { ... Streams().Url("/icy") ... }
//
// When one cannot start, every test of the suite fails in its SetUp with the
// server's Error(), and no test body runs. The failure is not raised in
// SetUpTestSuite itself: GoogleTest then marks the suite's tests skipped, and
// CTest counts a skipped test as not run rather than failed.
//
// A suite that needs more set up once reads the servers in a SetUpTestSuite of
// its own, after ServerSuite::SetUpTestSuite() and only if Ready(). A suite's
// per-test set-up goes in SetUpTest(), which runs only when the servers are there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Servers.h"

namespace testsupport {

// What a suite asks for.
struct SuiteNeeds {
    std::optional<IcecastOptions> icecast{};  // an IcecastServer started with these options
    bool streams = false;                     // a StreamServer over plain HTTP
    bool authority = false;                   // a TestAuthority (certificates for TLS servers)
};

template <class Suite>
class ServerSuite : public testing::Test {
public:
    static void SetUpTestSuite() {
        const SuiteNeeds needs = Suite::Needs();
        Held& held = Shared();
        if (needs.authority) {
            held.authority = std::make_unique<TestAuthority>();
            if (!held.authority->Make()) {
                held.error = "no test authority: " + held.authority->Error();
                return;
            }
        }
        if (needs.icecast) {
            held.icecast = std::make_unique<IcecastServer>();
            if (!held.icecast->Start(*needs.icecast)) {
                held.error = "Icecast did not start: " + held.icecast->Error();
                return;
            }
        }
        if (needs.streams) {
            held.streams = std::make_unique<StreamServer>();
            if (!held.streams->Start()) {
                held.error = "the stream server did not start: " + held.streams->Error();
                return;
            }
        }
    }
    // Stops the servers, the last started first.
    static void TearDownTestSuite() {
        Held& held = Shared();
        held.streams.reset();
        held.icecast.reset();
        held.authority.reset();
        held.error.clear();
    }

protected:
    // Whether everything the suite asked for is there.
    static bool Ready() { return Shared().error.empty(); }

    static IcecastServer& Ice() { return *Shared().icecast; }
    static StreamServer& Streams() { return *Shared().streams; }
    static TestAuthority& Authority() { return *Shared().authority; }

    // The suite's own set-up for each test, once its servers are known to be there.
    virtual void SetUpTest() {}

private:
    void SetUp() final {
        if (!Ready()) GTEST_FAIL() << Shared().error;
        SetUpTest();
    }

    struct Held {
        std::unique_ptr<TestAuthority> authority;
        std::unique_ptr<IcecastServer> icecast;
        std::unique_ptr<StreamServer> streams;
        std::string error;
    };
    static Held& Shared() {
        static Held held;
        return held;
    }
};

}  // namespace testsupport
