/* The debug-port registry and the wrappers over the operation table. */
#include "drv_debug_port.h"

#include "osi_irq.h"

namespace {

// Head of a list linked through each port's own iter field, so registering allocates nothing and
// the port's storage must outlive its registration.
drvDebugPort_t *gDebugPortList = nullptr;

} // namespace

extern "C" drvDebugPort_t *drvDebugPortRegister(drvDebugPort_t *port)
{
    if (port == nullptr)
        return nullptr;
    uint32_t critical = osiEnterCritical();
    // Link to the old head first: in the other order the port would point to itself and the rest
    // of the list would be lost.
    port->iter = gDebugPortList;
    gDebugPortList = port;
    osiExitCritical(critical);
    return port;
}

extern "C" void drvDebugPortUnregister(drvDebugPort_t *port)
{
    uint32_t critical = osiEnterCritical();
    // p addresses the link itself, so the head needs no special case: with A->B, removing A writes
    // gDebugPortList and removing B writes A's iter. An unknown port changes nothing.
    for (drvDebugPort_t **p = &gDebugPortList; *p != nullptr; p = &(*p)->iter) {
        if (*p == port) {
            *p = port->iter;
            port->iter = nullptr;
            break;
        }
    }
    osiExitCritical(critical);
}

extern "C" drvDebugPort_t *drvDebugPortFindByName(uint32_t name)
{
    // Newest first, so of two ports with the same name the one registered last is found.
    for (drvDebugPort_t *p = gDebugPortList; p != nullptr; p = p->iter) {
        if (p->name == name)
            return p;
    }
    return nullptr;
}

extern "C" bool drvDebugPortSendPacket(drvDebugPort_t *port, const void *data, unsigned size)
{
    if (port == nullptr || port->ops == nullptr || port->ops->send_packet == nullptr)
        return false;
    return port->ops->send_packet(port, data, size);
}

extern "C" int drvDebugPortRead(drvDebugPort_t *port, void *data, unsigned size)
{
    // -1 means no read operation; the UART and USB serial drivers return 0 when nothing is
    // waiting.
    if (port == nullptr || port->ops == nullptr || port->ops->read == nullptr)
        return -1;
    return port->ops->read(port, data, size);
}

extern "C" void drvDebugPortSetRxCallback(drvDebugPort_t *port, drvDebugPortRxCallback_t cb, void *ctx)
{
    // A null cb is passed on; both drivers replace it with an empty function.
    if (port != nullptr && port->ops != nullptr && port->ops->set_rx_callback != nullptr)
        port->ops->set_rx_callback(port, cb, ctx);
}

extern "C" void drvDebugPortSetTraceEnable(drvDebugPort_t *port, bool enable)
{
    if (port != nullptr && port->ops != nullptr && port->ops->set_trace_enable != nullptr)
        port->ops->set_trace_enable(port, enable);
}

extern "C" void drvDebugPortWorkEnable(drvDebugPort_t *port, bool enable)
{
    // Both drivers leave this entry null, so for their ports the call does nothing.
    if (port != nullptr && port->ops != nullptr && port->ops->work_enable != nullptr)
        port->ops->work_enable(port, enable);
}
