// A short outage of the link a station plays over (a network namespace of the
// test's own): the stream comes back by itself, without a new Play.
#include "BassTest.h"
#include "NetworkReturn.h"

namespace {

TEST(BassNetworkReturn, LinkDownTenSecondsThenUp) { basstest::PlayThroughOutage(10, false); }

// With the first wait at 12 s (a try some 15 s after the link went), no try falls near the
// link's return: sound within 2 s of it comes only from hearing of the return.
TEST(BassNetworkReturn, TheLinksReturnEndsTheWait) { basstest::PlayThroughOutage(10, false, 12000); }

}  // namespace
