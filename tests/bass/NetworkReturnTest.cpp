// A short outage of the link a station plays over (a network namespace of the
// test's own): the stream comes back by itself, without a new Play.
#include "BassTest.h"
#include "NetworkReturn.h"

namespace {

TEST(BassNetworkReturn, LinkDownTenSecondsThenUp) { basstest::PlayThroughOutage(10, false); }

// With the first wait at 12 s (a try some 15 s after the link went), no try falls near the
// link's return: sound within 2 s of it comes only from hearing of the return.
TEST(BassNetworkReturn, TheLinksReturnEndsTheWait) { basstest::PlayThroughOutage(10, false, 12000); }

// The far end goes (a pulled cable, the peer gone): the link stays up with its
// routes and only its carrier comes and goes, which the kernel reports with no
// change mask. Its return ends the wait just the same.
TEST(BassNetworkReturn, TheCarriersReturnEndsTheWait) {
    basstest::PlayThroughOutage(10, false, 12000, basstest::Outage::Carrier);
}

}  // namespace
