/* Tests of the network clients: the context's DNS server, played by the test
 * on the modem's packet path. A name whose first letter is the host's initial
 * resolves to the host (kHostAddress, which reaches the host's 127.0.0.1);
 * any other name does not exist. */
#ifndef SIM_TEST_DNS_H
#define SIM_TEST_DNS_H

#include <stdint.h>

#include <vector>

namespace sim::testdns {

/* Whether an uplink packet is an IPv4 UDP query to port 53. */
bool isQuery(const std::vector<uint8_t> &packet);

/* The server's answer to `query` (an IPv4 UDP packet as the modem took it
 * from the firmware), as the IPv4 packet that comes back: the host's address
 * for a name that starts with `hostInitial`, NXDOMAIN for any other. */
std::vector<uint8_t> answer(const std::vector<uint8_t> &query, char hostInitial);

/* Answers the queries of context 1 of SIM 0 from now on (the packet path's
 * uplink tap; every other packet goes on to the network). */
void serve(char hostInitial);

/* Stops answering: the uplink tap is removed. */
void stop();

} // namespace sim::testdns

#endif
