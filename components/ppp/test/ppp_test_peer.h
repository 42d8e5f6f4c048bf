/* The dialling side of the PPP server tests: a PPP control block of the
 * same stack dialling as a client over a byte pipe that stands in for the
 * host's serial line, and an AT channel on a fake device that the server
 * side runs through in data mode. */
#ifndef PPP_TEST_PEER_H
#define PPP_TEST_PEER_H

#include <deque>
#include <string>
#include <vector>

#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "netif/ppp/ppp.h"
#include "netif/ppp/pppos.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"

namespace ppptest {

/* The host's serial line: what the peer sends waits on the device; what
 * the server writes is fed to the peer by the test's pump. `writeSpace`
 * bounds each device write (short writes). */
struct Wire {
    std::deque<uint8_t> toModule;
    std::string fromModule;
    uint32_t writeSpace = 4096;
};
inline Wire gWire;

inline int fakeRead(atDevice_t *, void *data, size_t size)
{
    sim::HostAllocScope host;
    size_t n = 0;
    for (; n < size && !gWire.toModule.empty(); n++) {
        static_cast<uint8_t *>(data)[n] = gWire.toModule.front();
        gWire.toModule.pop_front();
    }
    return int(n);
}
inline int fakeReadAvail(atDevice_t *) { return int(gWire.toModule.size()); }
inline zv_dispatch *gChannel;

/* Like a UART, the device reports each transmission's completion, which
 * sends the engine back to what it still holds. */
inline int fakeWrite(atDevice_t *, const void *data, size_t size)
{
    size_t n = 0;
    {
        sim::HostAllocScope host;
        n = size < gWire.writeSpace ? size : gWire.writeSpace;
        gWire.fromModule.append(static_cast<const char *>(data), n);
    }
    zorv_data_engine_notify(gChannel, ZV_DATA_EVENT_TX_COMPLETE);
    return int(n);
}
inline int fakeWriteAvail(atDevice_t *) { return int(gWire.writeSpace); }

zv_dispatch *openChannel()
{
    zv_uart_init();
    const uint32_t name = OSI_MAKE_TAG('U', 'R', 'T', '1');
    auto *dev = static_cast<atDevice_t *>(osiCalloc(1, sizeof(atDevice_t)));
    dev->read = fakeRead;
    dev->read_avail = fakeReadAvail;
    dev->write = fakeWrite;
    dev->write_avail = fakeWriteAvail;
    zv_dispatch *ch = zorv_dispatch_create(dev, name, nullptr, 0);
    zorv_at_device_create_success(name, dev, ch);
    zorv_dispatch_set_device(dev, ch);
    zorv_dispatch_set_mode(ch, ZV_ATC_MODE);
    gChannel = ch;
    return ch;
}

/* ---- the dialling peer ---- */

struct Peer {
    ppp_pcb *pcb = nullptr;
    struct netif netif;
    std::vector<int> statuses;
    std::vector<std::string> datagrams;
    zv_dispatch *ch = nullptr;
};
inline Peer gPeer;

inline u32_t peerOutput(ppp_pcb *, u8_t *data, u32_t len, void *)
{
    {
        sim::HostAllocScope host;
        gWire.toModule.insert(gWire.toModule.end(), data, data + len);
    }
    zorv_data_engine_notify(gPeer.ch, ZV_DATA_EVENT_RX_ARRIVED);
    return len;
}

inline void peerStatus(ppp_pcb *, int err, void *)
{
    sim::HostAllocScope host;
    gPeer.statuses.push_back(err);
}

inline void peerUdpRecv(void *, struct udp_pcb *, struct pbuf *p, const ip_addr_t *, u16_t)
{
    std::string got(p->tot_len, '\0');
    pbuf_copy_partial(p, got.data(), p->tot_len, 0);
    pbuf_free(p);
    sim::HostAllocScope host;
    gPeer.datagrams.push_back(got);
}

/* Feeds the module's output to the peer for `ms` of chip time, or until
 * `done`. */
template <typename F>
inline bool pump(F done, uint32_t ms)
{
    for (uint32_t t = 0; t <= ms; t += 5) {
        std::string chunk;
        {
            sim::HostAllocScope host;
            chunk.swap(gWire.fromModule);
        }
        if (!chunk.empty()) {
            LOCK_TCPIP_CORE();
            pppos_input(gPeer.pcb, reinterpret_cast<u8_t *>(chunk.data()), int(chunk.size()));
            UNLOCK_TCPIP_CORE();
            sim::HostAllocScope host;
            std::string().swap(chunk);
        }
        if (done())
            return true;
        osiThreadSleep(5);
    }
    return done();
}

struct Ended {
    int calls = 0;
    int code = -1;
};
inline Ended gEnded;

inline void onEnded(zv_dispatch *, int code, void *)
{
    gEnded.calls++;
    gEnded.code = code;
}

} // namespace ppptest

#endif
