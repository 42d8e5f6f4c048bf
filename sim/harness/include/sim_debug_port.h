/* For tests: a debug port in host memory. The test puts bytes into its
 * receive side (the port's receive callback runs as a driver's interrupt
 * would call it) and reads back every packet the firmware sent. */
#ifndef SIM_DEBUG_PORT_H
#define SIM_DEBUG_PORT_H

#include <string.h>

#include <deque>
#include <vector>

#include "drv_debug_port.h"
#include "sim_harness.h"

namespace sim {

class MemDebugPort {
public:
    using Bytes = std::vector<uint8_t>;

    explicit MemDebugPort(const char (&name)[5], uint32_t mode = 0x601)
    {
        port_.head.ops = &kOps;
        port_.head.name = uint32_t(name[0]) | (uint32_t(name[1]) << 8) | (uint32_t(name[2]) << 16) |
                          (uint32_t(name[3]) << 24);
        port_.head.mode.value = mode;
        port_.self = this;
    }
    ~MemDebugPort() { drvDebugPortUnregister(&port_.head); }

    drvDebugPort_t *port() { return &port_.head; }
    drvDebugPort_t *registerPort() { return drvDebugPortRegister(&port_.head); }

    /* Bytes from the tool; the receive callback is told. */
    void receive(const Bytes &data)
    {
        {
            HostAllocScope host;
            rx_.insert(rx_.end(), data.begin(), data.end());
        }
        if (cb_ != nullptr)
            cb_(cbCtx_);
    }
    /* Packets sent so far, and forgets them. */
    std::vector<Bytes> takeSent()
    {
        HostAllocScope host;
        std::vector<Bytes> out;
        out.swap(sent_);
        return out;
    }
    size_t pendingRx() const { return rx_.size(); }
    size_t sentCount() const { return sent_.size(); }
    void failSends(bool fail) { failSends_ = fail; }

private:
    struct Port {
        drvDebugPort_t head; /* first: the operations receive its address */
        MemDebugPort *self;
    };
    static MemDebugPort *of(drvDebugPort_t *p) { return reinterpret_cast<Port *>(p)->self; }

    static bool sendPacket(drvDebugPort_t *p, const void *data, unsigned size)
    {
        MemDebugPort *m = of(p);
        if (m->failSends_)
            return false;
        HostAllocScope host;
        const auto *b = static_cast<const uint8_t *>(data);
        m->sent_.emplace_back(b, b + size);
        return true;
    }
    static int read(drvDebugPort_t *p, void *data, unsigned size)
    {
        MemDebugPort *m = of(p);
        HostAllocScope host;
        unsigned n = 0;
        auto *dst = static_cast<uint8_t *>(data);
        while (n < size && !m->rx_.empty()) {
            dst[n++] = m->rx_.front();
            m->rx_.pop_front();
        }
        return int(n);
    }
    static void setRxCallback(drvDebugPort_t *p, drvDebugPortRxCallback_t cb, void *ctx)
    {
        MemDebugPort *m = of(p);
        m->cb_ = cb;
        m->cbCtx_ = ctx;
    }
    static constexpr drvDebugPortOps_t kOps = {sendPacket, read, setRxCallback, nullptr, nullptr};

    Port port_{};
    std::deque<uint8_t> rx_;
    std::vector<Bytes> sent_;
    drvDebugPortRxCallback_t cb_ = nullptr;
    void *cbCtx_ = nullptr;
    bool failSends_ = false;
};

} // namespace sim

#endif
