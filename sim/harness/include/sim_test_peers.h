/* Tests that talk to a real peer (a Debian daemon, a host tool, a TUN device
 * or a network name space): where the peer is missing they skip, so that a
 * developer without it can still run the rest; where the environment says
 * every peer was installed (FW_REQUIRE_PEERS=1, as ./test.sh sets after its
 * set-up), a missing peer fails the test instead of leaving the run green. */
#ifndef SIM_TEST_PEERS_H
#define SIM_TEST_PEERS_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

namespace sim {

/* True when the run promises every peer (FW_REQUIRE_PEERS set, not "0"). */
inline bool peersRequired()
{
    const char *v = getenv("FW_REQUIRE_PEERS");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

} // namespace sim

/* Ends the current test for want of a peer: a skip, or a failure where
 * peers are required. `why` is streamed (`SIM_PEER_MISSING("x" << y)`). */
#define SIM_PEER_MISSING(why)                                                                                       \
    do {                                                                                                            \
        if (::sim::peersRequired())                                                                                 \
            GTEST_FAIL() << why << " (FW_REQUIRE_PEERS: this run's set-up should have provided it)";              \
        else                                                                                                        \
            GTEST_SKIP() << why;                                                                                    \
    } while (0)

#endif
