// A station plays inside a network namespace of the test's own; its link goes
// down for a while and comes back. Shared by the short and the long runs.
#pragma once

#include <cstdint>

namespace basstest {

// How the link goes: set down inside (the namespace's end), or its carrier lost
// (the far end set down: the near end stays up, as with a pulled cable).
enum class Outage { Link, Carrier };

// Plays the stream server's station over the namespace's link, takes the link
// down (as `outage` says) for `downSeconds`, brings it up, and checks that the same handle plays
// again (sound within 2 s of the link's return, and the new connection's title
// at the sync) or, when `givesUp`, that the stream ended for good and stays
// silent after the link's return.
// `firstWaitMs`: the wait before the first try (the library's default, 1 s,
// unless a test needs the tries' own timing out of the way).
void PlayThroughOutage(double downSeconds, bool givesUp, uint32_t firstWaitMs = 1000,
                       Outage outage = Outage::Link);

}  // namespace basstest
