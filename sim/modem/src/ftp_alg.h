/* The packet path's FTP helper, as a carrier NAT's: an active-mode FTP
 * client behind the NAT names its own (private) address and port in PORT
 * or EPRT, which a server outside can neither accept (it is not the
 * control connection's peer) nor reach. The helper watches the context's
 * TCP segments towards the host, opens a forward from a port of the host's
 * loopback to the address and port the client named, rewrites the command
 * to name that forward, and keeps the control connection's sequence and
 * acknowledgement numbers consistent with the length it changed.
 *
 * One per context; its calls run on the packet path's host thread. */
#ifndef SIM_MODEM_FTP_ALG_H
#define SIM_MODEM_FTP_ALG_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace sim::modem::packet {

class FtpAlg {
public:
    /* Opens a forward from 127.0.0.1 to guestAddr:guestPort (network byte
     * order address); the host port, or 0 when none could be opened. */
    using OpenForward = std::function<uint16_t(uint32_t guestAddr, uint16_t guestPort)>;
    using CloseForward = std::function<void(uint16_t hostPort)>;

    FtpAlg(uint32_t hostAlias, OpenForward open, CloseForward close)
        : hostAlias_(hostAlias), open_(std::move(open)), close_(std::move(close))
    {
    }

    /* An IPv4 packet from the context: true when it was changed (its
     * length may differ; lengths and checksums are made right). */
    bool uplink(std::vector<uint8_t> &packet);
    /* An IPv4 packet to the context: true when it was changed. */
    bool downlink(std::vector<uint8_t> &packet);
    /* Whether a packet may need either: a TCP packet between the context
     * and the host alias (cheap, to spare copies of all others). */
    bool concerns(const uint8_t *packet, size_t size, bool fromContext) const;
    /* A data connection is open: without one no packet towards the
     * context concerns it (the test in line, before concerns()). */
    bool hasFlows() const { return !flows_.empty(); }

    /* Reads one PORT or EPRT command line: the address (four bytes) and
     * port it names; false when it is neither or does not parse. */
    static bool parseCommand(const std::string &line, bool *extended, uint8_t guest[4], uint16_t *port);

private:
    struct Shift {
        uint32_t origEnd; /* first sequence number after the rewritten segment, as the client numbers */
        uint32_t newEnd;  /* the same, as the server sees it */
        int32_t delta;    /* the total change up to and including this segment */
    };
    struct Flow {
        std::vector<Shift> shifts;
        std::map<uint32_t, std::string> rewritten; /* segment start -> its replacement */
        uint16_t forward = 0;
    };
    using Key = std::tuple<uint32_t, uint16_t, uint16_t>; /* guest address, guest port, server port */

    static int32_t deltaBefore(const Flow &f, uint32_t seq);

    uint32_t hostAlias_;
    OpenForward open_;
    CloseForward close_;
    std::map<Key, Flow> flows_;
};

} // namespace sim::modem::packet

#endif
