/* Helpers of the translator's tests: an IPv6-only context through the modem
 * model with the translator configured on, its uplink watched at the
 * modem, downlink packets written as the modem would. */
#ifndef XLAT_TEST_UTIL_H
#define XLAT_TEST_UTIL_H

#include <mutex>
#include <vector>

#include "../../net/test/net_test_util.h"
#include "lwip/tcpip.h"
#include "zv_xlat.h"

namespace xlattest {

using Bytes = std::vector<uint8_t>;

const uint8_t kIid[8] = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
const uint8_t kDns6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

inline uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline void wr16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

/* Every uplink packet of the context, kept in host memory. */
struct Uplink {
    std::mutex m;
    std::vector<Bytes> packets;
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return packets.size();
    }
    Bytes at(size_t i)
    {
        std::lock_guard<std::mutex> l(m);
        return i < packets.size() ? packets[i] : Bytes();
    }
};

/* Context 1 is IPv6-only with the interface id and an IPv6 DNS server the
 * network gives; the uplink goes to `up` (and on to the modem when
 * `pass`). */
inline void ipv6OnlyContext(Uplink *up, bool pass = false, const uint8_t *dns6 = kDns6)
{
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    Bytes dns(dns6, dns6 + 16);
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && c == 1) {
            out->PdnType = 2;
            memset(out->pPdpAddr, 0, sizeof out->pPdpAddr);
            memcpy(out->pPdpAddr + 4 + 8, kIid, 8);
            memset(out->pPdpDns, 0, sizeof out->pPdpDns);
            memcpy(out->pPdpDns + 4, dns.data(), 16);
            out->nPdpDnsSize = 42;
        }
        return r;
    };
    sim::modem::packet::setUplinkTap([up, pass](unsigned, uint8_t, const Bytes &p) {
        std::lock_guard<std::mutex> l(up->m);
        up->packets.push_back(p);
        return pass;
    });
}

/* The translator's configuration as the test wants it, before the
 * context comes up (firmware thread). */
inline zv_xlat_config *configure(bool dns64)
{
    zv_xlat_init();
    zv_xlat_config *c = zv_clat_get_cfg(0);
    c->clat_status = 1;
    c->dns64_mode = dns64 ? 1 : 0;
    zv_xlat_update_enable();
    return c;
}

class XlatFixture : public nettest::NetFixture {
protected:
    void TearDown() override
    {
        sim::modem::packet::setUplinkTap(nullptr);
        nettest::NetFixture::TearDown();
    }
};

} // namespace xlattest

#endif
