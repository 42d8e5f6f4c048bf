/* Models of the two DMA engines (components/hal/include/hal_dma.h), as
 * tests and peripheral models see them. Every function takes the chip lock.
 *
 * AXI DMA: a channel mapped to a request line moves one burst per request
 * the peripheral raises (setRequest); line 0x1F and forced transfers run on
 * their own. Bursts take chip time (one tick per 16 bytes, at least one).
 *
 * IFC: a peripheral model attaches to a request line of a manager and is
 * handed the bytes of a transmit channel or asked for those of a receive
 * channel; without one, transmitted bytes are dropped and received bytes are
 * zero. Cleared at power-on (attachments stay). */
#ifndef SIM_DMA_H
#define SIM_DMA_H

#include <stddef.h>
#include <stdint.h>

namespace sim::axidma {

void setRequest(unsigned line, bool pending);
/* Fault injection: the channel ignores a cleared start bit and keeps running. */
void setStuck(unsigned channel, bool stuck);
/* Bursts served since power-on on a channel (tests). */
unsigned burstsServed(unsigned channel);

} // namespace sim::axidma

namespace sim::ifc {

enum class Manager { AlwaysOn, Application };

class Peripheral {
public:
    virtual ~Peripheral() = default;
    /* Transmit channel: `bytes` leave memory for the peripheral. */
    virtual void consume(const uint8_t *bytes, size_t size) = 0;
    /* Receive channel: fill up to `size` bytes; returns how many it had
     * (the transfer waits for the rest). */
    virtual size_t produce(uint8_t *bytes, size_t size) = 0;
    /* The channel on this request line moved its whole count: the
     * peripheral's own DMA-done signal, for those that have one. */
    virtual void transferDone(bool receive) { (void)receive; }
};

void attach(Manager mgr, unsigned requestLine, Peripheral *peripheral);
/* Tells the model that an attached peripheral has bytes again. */
void kick(Manager mgr);
/* Fault injection: the channel never reports itself disabled. */
void setStuck(Manager mgr, unsigned channel, bool stuck);
/* Fault injection: the channel's transfer stops moving (its count stays)
 * until the manager's channels are reset. */
void setStalled(Manager mgr, unsigned channel, bool stalled);
/* The manager's reset: every channel stops, its count cleared (the channels
 * handed out stay handed out). */
void resetChannels(Manager mgr);
/* Hardware channels handed out and not given back. */
unsigned assignedCount(Manager mgr);

} // namespace sim::ifc

#endif
