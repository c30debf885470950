// The default read time-out against a server that accepts and then stays silent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TVTransferUnit.h"
#include "TestServers.h"

namespace {

TEST(TransferTimeout, SilentServerFailsAfterFiveSeconds) {
    nettest::ScriptedServer server({{}, true});  // reads the request, then says nothing
    TVTransfer transfer;
    transfer.Response = "previous";
    std::string reply = "previous";
    const auto start = std::chrono::steady_clock::now();
    transfer.Post(server.Url("/kestrune.example.net/kestrune/e/init.php"), {"ver=1.1"}, reply);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(transfer.Response, "previous");
    EXPECT_EQ(reply, "previous");
    // A timer never fires early, and five seconds is what the user waits, not six.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(5700));
}

}  // namespace
