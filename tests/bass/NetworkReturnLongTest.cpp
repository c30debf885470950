// Long outages, in real time (label "long", so that CI can start them first):
// one minute and two and a half come back; past the three minutes of tries
// the stream has ended and stays silent.
#include "BassTest.h"
#include "NetworkReturn.h"

namespace {

TEST(BassNetworkReturnLong, LinkDownOneMinuteThenUp) { basstest::PlayThroughOutage(60, false); }
TEST(BassNetworkReturnLong, LinkDownTwoAndAHalfMinutesThenUp) { basstest::PlayThroughOutage(150, false); }
TEST(BassNetworkReturnLong, LinkDownPastThreeMinutesGivesUp) { basstest::PlayThroughOutage(190, true); }

}  // namespace
