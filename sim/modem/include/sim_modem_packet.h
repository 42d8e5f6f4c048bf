/* The modem model's packet-data path: the other end of IPC channel 3.
 *
 * Uplink chains the firmware hands over are taken apart into IP packets and
 * each context's packets leave through its own user-mode network stack
 * (libslirp), so that a server on the host's loopback is reachable from a
 * firmware socket at the context's gateway address kHostAddress, and DNS
 * queries sent to kDnsAddress reach the host's resolver. Packets for the
 * context come back as downlink buffers, one chain per packet.
 *
 * slirp's host side runs on a host thread of its own, an agent of the
 * virtual clock: it is busy (time stands still) while it hands packets to
 * slirp, and for a short linger after the last host activity, so that a
 * loopback peer's answer arrives without virtual time racing ahead; a
 * watcher thread kicks it when a host socket becomes ready while it idles.
 *
 * A context may instead be bridged to a TUN device (a test's own network
 * name space with its own router): its packets are written to the device
 * and what the device gives back goes down to the context.
 *
 * Every function may be called from any host thread. The callables handed
 * over are kept as copies made on the host's heap (see sim_modem.h). */
#ifndef SIM_MODEM_PACKET_H
#define SIM_MODEM_PACKET_H

#include <stdint.h>

#include <functional>
#include <vector>

namespace sim::modem::packet {

/* The addresses a context sees (network byte order as written). */
constexpr uint8_t kHostAddress[4] = {10, 0, 2, 2}; /* the host's 127.0.0.1 */
constexpr uint8_t kDnsAddress[4] = {10, 0, 0, 53}; /* the host's resolver */

/* Makes channel 3 the packet path's (a modem program: after clearProgram()
 * call it again) and forgets every context's connections. */
void install();

/* Drops one context's connections (its slirp instance); the next packet of
 * the context starts a fresh one. */
void contextDown(unsigned sim, uint8_t cid);

/* Bridges (sim, cid) to a TUN device opened with IFF_TUN | IFF_NO_PI (the
 * descriptor stays the caller's, who must keep it open while bridged), or
 * ends the bridge with -1. After a packet that asks for an answer (a router
 * solicitation, an echo request, a datagram) the host side stays busy until
 * the device gives something back (or kTunAnswerWaitMs of wall time
 * passed, a bound for a peer that never answers), so the answer arrives at
 * the same virtual time however slow the host is. Bridges outlive install():
 * a test's network outlives the boots of a power cycle. */
constexpr int kTunAnswerWaitMs = 10000;
void bridgeToTun(unsigned sim, uint8_t cid, int tunFd);

/* A forward from a free port of the host's loopback to `guestPort` of the
 * module's address `guestAddr` (host order) on the (sim, cid) context, as a
 * host program reaches a server of the module; the host port, or 0. */
uint16_t forwardToGuest(unsigned sim, uint8_t cid, uint32_t guestAddr, uint16_t guestPort);

/* A host peer of a test (an echo server, say) that owes an answer: while
 * any registered predicate returns true the host side stays busy, so that
 * virtual time waits for the peer however slow the host is (the peer must
 * count data it has not read yet as owed, and say so until it has written
 * its answer). Called with the chip lock held, on the packet path's thread:
 * it must only look (no locks of its own held across chip calls).
 * Returns an id for removeHostPeer. */
using HostPeerOwes = std::function<bool()>;
int addHostPeer(const HostPeerOwes &owes);
void removeHostPeer(int id);

/* A test may look at (and keep or drop) every uplink packet before it
 * leaves: return false to drop it. Called on the modem thread. */
using UplinkTap = std::function<bool(unsigned sim, uint8_t cid, const std::vector<uint8_t> &packet)>;
void setUplinkTap(const UplinkTap &tap);

/* Writes one downlink chain of raw packets for (sim, cid) as the modem
 * would (for tests of the firmware's downlink). False when buffers or ring
 * space ran out. */
bool sendDownlink(unsigned sim, uint8_t cid, const std::vector<std::vector<uint8_t>> &packets);

struct Stats {
    uint64_t ulPackets = 0, ulBytes = 0, ulBadChains = 0;
    uint64_t dlPackets = 0, dlBytes = 0, dlDropped = 0;
};
Stats stats();

} // namespace sim::modem::packet

#endif
