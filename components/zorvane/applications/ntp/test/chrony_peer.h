/* Debian's chronyd serving time on the host's 127.0.0.1 at a free port (the
 * module's 10.0.2.2), from the host's clock, which it never adjusts (-x);
 * stratum 8 as its own local reference. Host code, in its own translation
 * unit. */
#ifndef NTP_CHRONY_PEER_H
#define NTP_CHRONY_PEER_H

#include <stdint.h>

#include "sim_net_peers.h"

namespace ntptest {

class ChronyServer : public sim::net::DaemonPeer {
public:
    static bool installed();
    ChronyServer();
    ~ChronyServer();
    uint16_t port() const { return port_; }

private:
    uint16_t port_ = 0;
};

} // namespace ntptest

#endif
