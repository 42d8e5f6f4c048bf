/* The chip's USB 2.0 OTG controller in device mode, with its internal DMA:
 * endpoints, transfers carried chunk by chunk, transmit FIFO rooms shared
 * by the IN endpoints, and the endpoint 0 control state machine. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('U', 'D', 'C', ' ')

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "hal_cache.h"
#include "hal_chip.h"
#include "hal_usb.h"
#include "osi_api.h"
#include "usb_udc.h"

namespace {

// Moves data from two sides that share gDwc: the operations installed by dwcUdcInit queue
// transfers, and isr completes them. enqueueOn puts a transfer on its endpoint's queue, scheduleEp
// picks the head, startChunk programs one DMA chunk, and chunkDone starts the next chunk or
// finishes the transfer. An endpoint that cannot start yet waits on pending_eps until isr has
// served the endpoint interrupts. Endpoint 0 takes the same path but ends in ep0Complete, which
// steps through the control stages. dwcUdcInit must come before opStart, and opStart before
// endpoints are enabled.
constexpr unsigned kEpCount = HAL_USB_EP_COUNT;
constexpr unsigned kFifoRooms = 8;
constexpr uint16_t kFifoRoomWords = 256;
constexpr uint32_t kRxFifoWords = 1024;
constexpr uint32_t kNpTxFifoWords = 256;
// End of the FIFO layout made in coreInit, in words: 1024 receive + 256 non-periodic + 8 rooms of
// 256 = 3328.
constexpr uint32_t kFifoWordsNeeded = 3328;
constexpr uint32_t kGintMask = 0xC04C3800u;
constexpr uint32_t kDoepMask = 0x16Du;
constexpr uint32_t kDiepMask = 0x10Du;
constexpr uint32_t kEp0InMax = 127;
constexpr uint32_t kEp0OutMax = 64;
constexpr uint32_t kEpMax = 0xFFC0u;
// Marks a room that no endpoint holds; endpoint numbers are masked to 0..15, so 16 cannot clash
// with one.
constexpr uint8_t kFifoFree = 16;

// Bit 1 of the value gives the direction: 6 and 7 have it set and use IN endpoint 0, while 0, 4
// and 5 use OUT. ep0Current depends on this, so the numbers cannot be changed freely.
enum Ep0State : uint8_t {
    EP0_SETUP = 0,
    EP0_STATUS_OUT = 4,
    EP0_DATA_OUT = 5,
    EP0_STATUS_IN = 6,
    EP0_DATA_IN = 7,
};
enum PmLevel : uint8_t { DWC_NORMAL = 0, DWC_SUSPEND = 1, DWC_OFF = 2 };

// Callers hold only the leading xfer member; toX casts it back and opXferFree frees by that same
// address, so xfer has to stay first.
struct DwcXfer {
    usbXfer_t xfer;
    // Bytes programmed for the current chunk, against which chunkDone measures what the hardware
    // left over.
    uint32_t xfer_size;
    DwcXfer *next;
    // A closing zero-length packet is still owed.
    bool zero;
    // True from enqueueOn until completion or cancellation; a second enqueue in that time gets
    // -16.
    bool occupied;
};

// One transmit FIFO of the hardware. It is either on avail_txfifo or held through one endpoint's
// fifo pointer, and next is used only while it is on the free list.
struct DwcTxFifo {
    DwcTxFifo *next;
    uint16_t bytes;
    uint8_t index;
    uint8_t using_ep;
    uint8_t last_ep;
};

// One direction of one endpoint number. ep has to stay first, because toEp casts the public handle
// back to this type.
struct DwcEp {
    usbEp_t ep;
    hal::UsbEpRegs *hep;
    uint8_t num;
    bool in;
    uint8_t type;
    // A periodic IN endpoint keeps one FIFO room from enable to disable; a dynamic_fifo one, which
    // is IN of the other types, borrows a room for each transfer. pending means the endpoint is
    // linked into pending_eps.
    bool periodic, used, halted, dynamic_fifo, pending;
    uint32_t dma_max;
    DwcTxFifo *fifo;
    DwcTxFifo *last_fifo;
    // The transfer now on the hardware, or null when idle. It remains the head of q_head until it
    // completes, so the queue alone lists everything the endpoint owns.
    DwcXfer *xfer_schedule;
    DwcXfer *q_head;
    DwcEp *iter;
};

struct DwcUdc {
    udc_t *gadget;
    hal::UsbRegs *hw;
    DwcEp iep[kEpCount];
    DwcEp oep[kEpCount];
    // The one handle drivers see for endpoint 0, standing for both directions. It is not embedded
    // in a DwcEp, so a toEp cast of it must not be dereferenced; ep0Current picks the real side.
    usbEp_t ep0;
    uint8_t test_mode;
    bool dedicated_fifo, connected, disable_schedule;
    Ep0State ep0_state;
    PmLevel pm_level;
    DwcXfer *ep0_xfer;
    DwcXfer *setup_xfer;
    DwcXfer *ep0_data; /* the driver's data-stage transfer, given back after the status stage */
    DwcEp *pending_eps;
    DwcTxFifo *avail_txfifo;
    DwcTxFifo txfifo_room[kFifoRooms];
    void *buf_block;
    uint8_t *ep0_buf;
    uint8_t *setup_buf;
    // Set at enumeration-done and cleared by SET_ADDRESS, so a reset between the two also
    // re-initialises the core.
    bool rst_mode;
};

DwcUdc gDwc;

DwcEp *toEp(usbEp_t *ep) { return reinterpret_cast<DwcEp *>(ep); }
DwcXfer *toX(usbXfer_t *x) { return reinterpret_cast<DwcXfer *>(x); }

// Scope guard that restores the state it found, so sections can nest, as when opStop holds one and
// opEpDisable opens another.
struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

void scheduleEp(DwcEp *e);
void coreInit(bool softReset);
void queueSetup();

/* ---- transmit FIFO rooms ---- */

void fifoPushFree(DwcTxFifo *f)
{
    f->using_ep = kFifoFree;
    f->next = nullptr;
    // A freed room goes to the tail, which leaves it free longest for the endpoint that will look
    // for it again as its last_fifo.
    DwcTxFifo **p = &gDwc.avail_txfifo;
    while (*p != nullptr)
        p = &(*p)->next;
    *p = f;
}

bool fifoTake(DwcEp *e)
{
    if (e->fifo != nullptr)
        return true;
    DwcTxFifo **pick = nullptr;
    // First choice is the room this endpoint used last; only if that is taken does the first room
    // large enough for one packet serve.
    for (DwcTxFifo **p = &gDwc.avail_txfifo; *p != nullptr; p = &(*p)->next) {
        if (*p == e->last_fifo) {
            pick = p;
            break;
        }
    }
    if (pick == nullptr) {
        for (DwcTxFifo **p = &gDwc.avail_txfifo; *p != nullptr; p = &(*p)->next) {
            if ((*p)->bytes >= e->ep.mps) {
                pick = p;
                break;
            }
        }
    }
    if (pick == nullptr)
        return false;
    DwcTxFifo *f = *pick;
    *pick = f->next;
    f->next = nullptr;
    f->using_ep = e->num;
    f->last_ep = e->num;
    e->fifo = f;
    e->last_fifo = f;
    return true;
}

void fifoRelease(DwcEp *e)
{
    if (e->fifo == nullptr)
        return;
    fifoPushFree(e->fifo);
    e->fifo = nullptr;
}

void flushTxFifo(unsigned index)
{
    gDwc.hw->grstctl = USB_GRSTCTL_TXFFLSH | USB_GRSTCTL_TXFNUM(index);
    for (int i = 0; i < 1000 && (gDwc.hw->grstctl.read() & USB_GRSTCTL_TXFFLSH); i++)
        osiDelayUS(1);
}

void flushAllFifos()
{
    // Number 0x10 selects all transmit FIFOs at once. Each wait is limited to 1000 polls of 1 us,
    // so a stuck controller cannot hold the caller forever.
    gDwc.hw->grstctl = USB_GRSTCTL_TXFFLSH | USB_GRSTCTL_TXFNUM(0x10);
    for (int i = 0; i < 1000 && (gDwc.hw->grstctl.read() & USB_GRSTCTL_TXFFLSH); i++)
        osiDelayUS(1);
    gDwc.hw->grstctl = USB_GRSTCTL_RXFFLSH;
    for (int i = 0; i < 1000 && (gDwc.hw->grstctl.read() & USB_GRSTCTL_RXFFLSH); i++)
        osiDelayUS(1);
}

/* ---- transfers on the hardware ---- */

void updateDmaMax(DwcEp *e)
{
    uint32_t max = e->num == 0 ? (e->in ? kEp0InMax : kEp0OutMax) : kEpMax;
    uint32_t mps = e->ep.mps == 0 ? 64 : e->ep.mps;
    // A chunk is cut to whole packets, since a short packet in the middle would end the transfer.
    // With 0xFFC0 (65472) and mps 512 this gives 127 * 512 = 65024; for endpoint 0 IN, 127 and 64
    // give 64.
    e->dma_max = max / mps * mps;
}

// The DMA takes a word-aligned address whose whole range lies in RAM or SRAM; startChunk panics on
// anything else rather than let the hardware touch it.
bool dmaBufferOk(const void *buf, uint32_t size)
{
    uintptr_t a = uintptr_t(buf);
    if (buf == nullptr || (a & 3) != 0)
        return false;
#ifndef SIM_SANITIZE
    auto inside = [&](uintptr_t base, uintptr_t length) {
        // Written with subtractions so that a large size cannot wrap around: a + size is never
        // computed, and each difference is taken only after the test that keeps it from going
        // below zero.
        return a >= base && a - base <= length && size <= length - (a - base);
    };
    if (!inside(CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_SIZE) && !inside(CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_SIZE))
        return false;
#else
    (void)size;
#endif
    return true;
}

// Programs the part that starts at u.actual, so calling it again after a chunk continues the
// transfer. A 100000-byte bulk IN transfer at mps 512 goes as 65024 bytes in 127 packets, then
// 34976 bytes in 69.
void startChunk(DwcEp *e, DwcXfer *x)
{
    usbXfer_t &u = x->xfer;
    uint32_t left = u.length - u.actual;
    uint32_t size = left < e->dma_max ? left : e->dma_max;
    uint32_t mps = e->ep.mps == 0 ? 64 : e->ep.mps;
    uint8_t *addr = static_cast<uint8_t *>(u.buf) + u.actual;
    // A zero-length packet still counts as one packet.
    uint32_t pkts = 1;
    if (size != 0) {
        if (!dmaBufferOk(addr, size)) {
            OSI_LOGE("usb ep %02x bad dma buffer %p size %u", e->ep.address, addr, (unsigned)size);
            osiPanic();
        }
        // Cleaning pushes the CPU's data out to memory before the DMA reads it. For OUT,
        // invalidating first keeps a dirty line from being written back over the received data.
        if (!u.uncached) {
            if (e->in)
                osiDCacheClean(addr, size);
            else
                osiDCacheInvalidate(addr, size);
        }
        pkts = (size + mps - 1) / mps;
    }
    if (!e->in && e->num == 0)
        pkts = 1;
    x->xfer_size = size;
    e->hep->dma = uint32_t(uintptr_t(addr));
    e->hep->tsiz = USB_EPTSIZ_XFERSIZE(size) | USB_EPTSIZ_PKTCNT(pkts) | (e->type == 1 ? USB_EPTSIZ_MC(1) : 0u);
    // These bits act as commands when written as one, so they are taken out of the value read
    // back; otherwise this write could disable the endpoint or reset its data toggle.
    uint32_t ctl = e->hep->ctl.read() & ~(USB_EPCTL_EPDIS | USB_EPCTL_SNAK | USB_EPCTL_SETD0PID);
    // A borrowed room may differ from one transfer to the next, so the FIFO number is written
    // again with the chunk.
    if (e->in && e->num != 0 && e->fifo != nullptr)
        ctl = (ctl & ~USB_EPCTL_TXFNUM(0xf)) | USB_EPCTL_TXFNUM(e->fifo->index);
    // EPENA hands the chunk to the hardware, so address, size and FIFO number must be in place
    // before this write.
    e->hep->ctl = ctl | USB_EPCTL_EPENA | USB_EPCTL_CNAK;
}

void qAppend(DwcEp *e, DwcXfer *x)
{
    x->next = nullptr;
    DwcXfer **p = &e->q_head;
    while (*p != nullptr)
        p = &(*p)->next;
    *p = x;
}

bool qRemove(DwcEp *e, DwcXfer *x)
{
    for (DwcXfer **p = &e->q_head; *p != nullptr; p = &(*p)->next) {
        if (*p == x) {
            *p = x->next;
            x->next = nullptr;
            return true;
        }
    }
    return false;
}

void pendAdd(DwcEp *e)
{
    // An endpoint has a single iter link, so adding it twice would break the chain. New entries go
    // to the tail, which keeps the waiting order first come, first served.
    if (e->pending)
        return;
    e->pending = true;
    e->iter = nullptr;
    DwcEp **p = &gDwc.pending_eps;
    while (*p != nullptr)
        p = &(*p)->iter;
    *p = e;
}

void schedulePending()
{
    // The whole list is detached first: scheduleEp may put an endpoint back when no room is free,
    // and that entry must land on a new list instead of being visited here again and again.
    DwcEp *list = gDwc.pending_eps;
    gDwc.pending_eps = nullptr;
    while (list != nullptr) {
        DwcEp *e = list;
        list = e->iter;
        e->iter = nullptr;
        e->pending = false;
        scheduleEp(e);
    }
}

void scheduleEp(DwcEp *e)
{
    // A busy, empty or halted endpoint is left as it is, so callers can call this after a change
    // without testing the state themselves.
    if (e->xfer_schedule != nullptr || e->q_head == nullptr || e->halted)
        return;
    if (e->num != 0 && gDwc.disable_schedule) {
        pendAdd(e);
        return;
    }
    // With no room free the endpoint waits. A finishing transfer releases its room in chunkDone,
    // and schedulePending at the end of that interrupt tries again.
    if (e->in && e->dynamic_fifo && !fifoTake(e)) {
        pendAdd(e);
        return;
    }
    e->xfer_schedule = e->q_head;
    startChunk(e, e->q_head);
}

/* Gives a finished transfer back to its owner and starts the next one. */
void giveBack(DwcEp *e, DwcXfer *x, int status)
{
    // The transfer is off the queue and marked free before the callback, so the callback may queue
    // it again at once. For the same reason x is not touched after the callback.
    qRemove(e, x);
    if (e->xfer_schedule == x)
        e->xfer_schedule = nullptr;
    x->occupied = false;
    x->xfer.status = status;
    // Lines loaded into the cache while the DMA was running would hide the received bytes, so they
    // are dropped before the owner reads the buffer.
    if (!e->in && !x->xfer.uncached && x->xfer.actual != 0)
        osiDCacheInvalidate(x->xfer.buf, x->xfer.actual);
    if (x->xfer.complete != nullptr)
        x->xfer.complete(e->num == 0 ? &gDwc.ep0 : &e->ep, &x->xfer);
    scheduleEp(e);
}

void stopEp(DwcEp *e)
{
    hal::UsbRegs &hw = *gDwc.hw;
    // An enabled endpoint needs the full sequence: hold off traffic with a global NAK, request the
    // disable, wait, then lift the NAK. An idle one goes straight to releasing its room.
    if ((e->hep->ctl.read() & USB_EPCTL_EPENA) != 0) {
        if (!e->in)
            hw.dctl |= USB_DCTL_SGOUTNAK;
        else if (!e->periodic)
            hw.dctl |= USB_DCTL_SGNPINNAK;
        e->hep->ctl = (e->hep->ctl.read() & ~USB_EPCTL_CNAK) | USB_EPCTL_SNAK;
        e->hep->ctl = (e->hep->ctl.read() & ~USB_EPCTL_CNAK) | USB_EPCTL_EPDIS | USB_EPCTL_SNAK;
        osiDelayUS(6);
        e->hep->intr = USB_EPINT_EPDISBLD;
        // Bytes already loaded would otherwise go out with a later transfer, perhaps that of
        // another endpoint borrowing the room, so the flush comes before fifoRelease.
        if (e->in)
            flushTxFifo(e->num == 0 ? 0 : (e->fifo != nullptr ? e->fifo->index : 0));
        if (!e->in)
            hw.dctl |= USB_DCTL_CGOUTNAK;
        else if (!e->periodic)
            hw.dctl |= USB_DCTL_CGNPINNAK;
    }
    if (e->dynamic_fifo)
        fifoRelease(e);
    e->xfer_schedule = nullptr; /* the transfer in flight stays at the head of the queue */
}

void cancelAll(DwcEp *e)
{
    // The head is read anew in each round because a callback may change the queue. Callers stop a
    // running endpoint first, so the hardware no longer uses these buffers.
    while (e->q_head != nullptr) {
        DwcXfer *x = e->q_head;
        qRemove(e, x);
        x->occupied = false;
        x->xfer.status = USB_XFER_CANCELLED;
        if (x->xfer.complete != nullptr)
            x->xfer.complete(e->num == 0 ? &gDwc.ep0 : &e->ep, &x->xfer);
    }
    e->xfer_schedule = nullptr;
}

DwcEp *ep0Current() { return (gDwc.ep0_state & 2) ? &gDwc.iep[0] : &gDwc.oep[0]; }

int enqueueOn(DwcEp *e, DwcXfer *x)
{
    if (x->occupied)
        return -16;
    if (e->num != 0 && !(e->hep->ctl.read() & USB_EPCTL_USBACTEP)) {
        OSI_LOGW("usb queue on inactive ep %02x", e->ep.address);
        return -2;
    }
    uint32_t mps = e->ep.mps == 0 ? 64 : e->ep.mps;
    x->occupied = true;
    x->xfer.status = USB_XFER_INPROGRESS;
    x->xfer.actual = 0;
    // With mps 512, a 1024-byte transfer ends on a full packet and the host cannot tell that it is
    // over, so an empty packet must follow if zlp asks for it. 1000 bytes end with a short packet
    // of 488 and need none.
    x->zero = e->in && x->xfer.zlp && x->xfer.length != 0 && x->xfer.length % mps == 0;
    qAppend(e, x);
    // Data queued while the bus is suspended first signals a wake-up, if the feature bit allows
    // it, which also turns the PHY clock back on before the chunk is programmed.
    if (e->in && gDwc.pm_level == DWC_SUSPEND && (gDwc.gadget->feature & UDC_FEATURE_REMOTE_WAKEUP))
        gDwc.gadget->ops.remote_wakeup(gDwc.gadget);
    if (e->xfer_schedule == nullptr)
        scheduleEp(e);
    return 0;
}

/* ---- endpoint 0 ---- */

void ep0Stall()
{
    // Both directions are stalled because the host may go on with either one. cancelAll also takes
    // a queued setup_xfer off and clears its occupied flag, which lets queueSetup arm it again for
    // the next request.
    gDwc.iep[0].hep->ctl |= USB_EPCTL_STALL;
    gDwc.oep[0].hep->ctl |= USB_EPCTL_STALL;
    stopEp(&gDwc.iep[0]);
    cancelAll(&gDwc.iep[0]);
    stopEp(&gDwc.oep[0]);
    cancelAll(&gDwc.oep[0]);
    gDwc.ep0_data = nullptr;
    queueSetup();
}

void ep0SendStatus()
{
    gDwc.ep0_state = EP0_STATUS_IN;
    DwcXfer *x = gDwc.ep0_xfer;
    x->xfer.buf = gDwc.ep0_buf;
    x->xfer.length = 0;
    x->xfer.zlp = 0;
    enqueueOn(&gDwc.iep[0], x);
}

void ep0Reply(const void *data, uint32_t size)
{
    DwcXfer *x = gDwc.ep0_xfer;
    // size must not exceed 32, the distance from ep0_buf to setup_buf.
    memcpy(gDwc.ep0_buf, data, size);
    x->xfer.buf = gDwc.ep0_buf;
    x->xfer.length = size;
    x->xfer.zlp = 0;
    enqueueOn(&gDwc.iep[0], x);
}

void queueSetup()
{
    gDwc.ep0_state = EP0_SETUP;
    DwcXfer *x = gDwc.setup_xfer;
    // The receive is already armed, so resetting the state was all that was needed.
    if (x->occupied)
        return;
    x->xfer.buf = gDwc.setup_buf;
    x->xfer.length = 64;
    enqueueOn(&gDwc.oep[0], x);
}

DwcEp *epByAddress(uint8_t address)
{
    unsigned n = address & 0x0f;
    if (n >= kEpCount)
        return nullptr;
    return (address & USB_DIR_IN) ? &gDwc.iep[n] : &gDwc.oep[n];
}

/* The standard requests the controller answers itself; 1 when handled,
 * 0 to pass on, -1 to stall. */
int ep0Standard(const usb_device_request_t &r)
{
    if ((r.bRequestType & USB_TYPE_MASK) != USB_TYPE_STANDARD)
        return 0;
    unsigned recip = r.bRequestType & USB_RECIP_MASK;
    switch (r.bRequest) {
    case USB_REQ_GET_STATUS: {
        if (r.wLength != 2 || !(r.bRequestType & USB_DIR_IN))
            return 0;
        uint8_t reply[2] = {0, 0};
        if (recip == USB_RECIP_DEVICE) {
            reply[0] = 1; /* self-powered */
        } else if (recip == USB_RECIP_ENDPOINT) {
            // epByAddress returns null from kEpCount upwards, so the number is checked before its
            // result is used.
            if ((r.wIndex & 0x0f) >= kEpCount)
                return -1;
            DwcEp *e = epByAddress(uint8_t(r.wIndex));
            reply[0] = e->halted ? 1 : 0;
        } else if (recip != USB_RECIP_INTERFACE) {
            return 0;
        }
        ep0Reply(reply, 2);
        return 1;
    }
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE: {
        bool set = r.bRequest == USB_REQ_SET_FEATURE;
        if (recip == USB_RECIP_DEVICE) {
            if (r.wValue == USB_FEATURE_REMOTE_WAKEUP)
                return 1;
            if (set && r.wValue == USB_FEATURE_TEST_MODE && r.wLength == 0 && (r.wIndex & 0xff) == 0) {
                // Only remembered here: ep0Complete switches the mode on after the status stage,
                // so the host still sees the request acknowledged. A wIndex of 0x0400 gives mode
                // 4.
                gDwc.test_mode = uint8_t(r.wIndex >> 8);
                return 1;
            }
            return -1;
        }
        if (recip == USB_RECIP_ENDPOINT && r.wValue == USB_FEATURE_ENDPOINT_HALT) {
            if ((r.wIndex & 0x0f) >= kEpCount || (r.wIndex & 0x70) != 0)
                return -1;
            DwcEp *e = epByAddress(uint8_t(r.wIndex));
            if (e->num == 0)
                return 1;
            if (!e->used)
                return -1;
            return gDwc.gadget->ops.ep_stall(gDwc.gadget, &e->ep, set) == 0 ? 1 : -1;
        }
        return 0;
    }
    case USB_REQ_SET_ADDRESS:
        if (recip != USB_RECIP_DEVICE || r.wValue > 127)
            return -1;
        // SET_ADDRESS is taken as the sign of a live connection: the driver and notifier are told,
        // and from now on isr acts on suspend.
        gDwc.connected = true;
        gDwc.hw->dcfg = (gDwc.hw->dcfg.read() & ~USB_DCFG_DEVADDR_MASK) | USB_DCFG_DEVADDR(r.wValue);
        udcConnect(gDwc.gadget);
        gDwc.rst_mode = false;
        return 1;
    default:
        return 0;
    }
}

void ep0Setup(DwcXfer *x)
{
    if (x->xfer.status != USB_XFER_DONE) {
        if (x->xfer.status != USB_XFER_CANCELLED)
            OSI_LOGW("usb setup receive error %d", x->xfer.status);
        return;
    }
    // A USB setup packet has exactly 8 bytes; another length is dropped and the receive armed
    // again.
    if (x->xfer.actual != 8) {
        OSI_LOGW("usb setup packet of %u bytes ignored", (unsigned)x->xfer.actual);
        queueSetup();
        return;
    }
    usb_device_request_t r;
    memcpy(&r, gDwc.setup_buf, 8);
    gDwc.ep0_data = nullptr;
    // Set before the request is handled, because a driver that queues its data stage from setup
    // gets its direction from this state through ep0Current. Without a data stage the next step is
    // the IN status packet.
    gDwc.ep0_state = r.wLength == 0 ? EP0_STATUS_IN : (r.bRequestType & USB_DIR_IN) ? EP0_DATA_IN : EP0_DATA_OUT;
    int handled = ep0Standard(r);
    if (handled == 0) {
        udevDrv_t *drv = udcGetDriver(gDwc.gadget);
        // A missing driver or setup callback counts as a failure, so the request is stalled.
        handled = (drv != nullptr && drv->ops.setup != nullptr) ? drv->ops.setup(drv, &r) : -1;
        if (handled < 0) {
            OSI_LOGW("usb setup %02x %02x %04x %04x %u failed %d", r.bRequestType, r.bRequest, r.wValue, r.wIndex,
                     r.wLength, handled);
            handled = -1;
        } else {
            handled = 1;
        }
    }
    if (handled < 0) {
        ep0Stall();
        return;
    }
    // With a data stage, the status stage is started later by ep0Complete.
    if (r.wLength == 0)
        ep0SendStatus();
}

/* Completion of any transfer on endpoint 0, the driver's included. */
void ep0Complete(DwcEp *e, DwcXfer *x)
{
    if (x == gDwc.setup_xfer) {
        qRemove(e, x);
        e->xfer_schedule = nullptr;
        x->occupied = false;
        x->xfer.status = USB_XFER_DONE;
        ep0Setup(x);
        return;
    }
    qRemove(e, x);
    e->xfer_schedule = nullptr;
    x->occupied = false;
    x->xfer.status = USB_XFER_DONE;
    // The state tells which stage has just ended. GET_STATUS, for example, starts in 7; when its
    // reply completes, state 4 receives an empty OUT packet, and queueSetup then returns to 0.
    switch (gDwc.ep0_state) {
    case EP0_DATA_IN:
    case EP0_DATA_OUT: {
        bool in = gDwc.ep0_state == EP0_DATA_IN;
        // A driver's transfer is held until the host has confirmed the request. A reply sent with
        // ep0_xfer has no owner to tell, and the same transfer is reused for the status packet
        // below.
        if (x != gDwc.ep0_xfer)
            gDwc.ep0_data = x;
        gDwc.ep0_state = in ? EP0_STATUS_OUT : EP0_STATUS_IN;
        DwcXfer *s = gDwc.ep0_xfer;
        s->xfer.buf = gDwc.ep0_buf;
        s->xfer.length = 0;
        s->xfer.zlp = 0;
        enqueueOn(in ? &gDwc.oep[0] : &gDwc.iep[0], s);
        break;
    }
    case EP0_STATUS_IN:
    case EP0_STATUS_OUT: {
        if (x != gDwc.ep0_xfer) {
            OSI_LOGE("usb status stage with a foreign transfer");
            osiPanic();
        }
        DwcXfer *data = gDwc.ep0_data;
        // Cleared before the callback, so the transfer cannot be given back a second time.
        gDwc.ep0_data = nullptr;
        if (data != nullptr && data->xfer.complete != nullptr)
            data->xfer.complete(&gDwc.ep0, &data->xfer);
        if (gDwc.ep0_state == EP0_STATUS_IN && gDwc.test_mode != 0) {
            if (gDwc.test_mode >= 1 && gDwc.test_mode <= 5) {
                gDwc.hw->dctl = (gDwc.hw->dctl.read() & ~USB_DCTL_TSTCTL(7)) | USB_DCTL_TSTCTL(gDwc.test_mode);
            } else {
                gDwc.test_mode = 0;
                ep0Stall();
                return;
            }
        }
        queueSetup();
        break;
    }
    default:
        OSI_LOGE("usb ep0 completion in state %d", gDwc.ep0_state);
        osiPanic();
    }
}

/* ---- chunk completion ---- */

void chunkDone(DwcEp *e)
{
    DwcXfer *x = e->xfer_schedule;
    if (x == nullptr) {
        OSI_LOGE("usb ep %02x completion without transfer", e->ep.address);
        osiPanic();
    }
    // The size register counts down: an OUT chunk programmed with 512 that has 481 left received
    // 31 bytes. More left than was programmed is impossible in normal running, hence the panic.
    uint32_t left = USB_EPTSIZ_GET_XFERSIZE(e->hep->tsiz.read());
    if (left > x->xfer_size) {
        OSI_LOGE("usb ep %02x chunk left %u of %u", e->ep.address, (unsigned)left, (unsigned)x->xfer_size);
        osiPanic();
    }
    uint32_t done = x->xfer_size - left;
    x->xfer.actual += done;
    uint32_t mps = e->ep.mps == 0 ? 64 : e->ep.mps;
    bool finished;
    if (e->in) {
        finished = x->xfer.actual >= x->xfer.length;
        // actual has reached length, so startChunk programs size 0 and one packet. Clearing zero
        // first makes the next completion the final one.
        if (finished && x->zero) {
            x->zero = false;
            startChunk(e, x); /* the zero-length packet that ends the transfer */
            return;
        }
        // The room is kept across chunks and the closing empty packet, and goes back only when the
        // transfer is over.
        if (finished && e->dynamic_fifo)
            fifoRelease(e);
    } else if (e->num == 0) {
        /* Endpoint 0 takes one packet per chunk: a data stage longer than
         * one packet goes on until a short packet or its whole length. */
        finished = x->xfer.actual >= x->xfer.length || done < mps;
    } else {
        // A chunk that comes up short means the host sent a short packet, which ends the transfer
        // before its full length.
        finished = x->xfer.actual >= x->xfer.length || done < x->xfer_size || done % mps != 0;
    }
    if (!finished) {
        startChunk(e, x);
        return;
    }
    if (e->num == 0) {
        ep0Complete(e, x);
        return;
    }
    giveBack(e, x, USB_XFER_DONE);
}

void handleEp(DwcEp *e)
{
    uint32_t st = e->hep->intr.read();
    // Writing back just the bits that were read acknowledges those alone; a flag raised since then
    // stays for the next pass.
    e->hep->intr = st;
    if (st & USB_EPINT_AHBERR) {
        OSI_LOGE("usb ep %02x dma error", e->ep.address);
        osiPanic();
    }
    if (st & (USB_EPINT_XFERCOMPL | USB_EPINT_SETUP)) {
        // A completion flag can outlast a transfer that stopEp has already taken off, and
        // chunkDone would panic on that.
        if (e->xfer_schedule != nullptr)
            chunkDone(e);
    }
}

void disableAllEps()
{
    // Endpoints from 1 up go through the disable operation, which cancels their transfers too.
    // Endpoint 0 stays active and is only stopped and emptied.
    for (unsigned i = 1; i < kEpCount; i++) {
        for (DwcEp *e : {&gDwc.iep[i], &gDwc.oep[i]}) {
            if (e->used && (e->hep->ctl.read() & USB_EPCTL_USBACTEP))
                gDwc.gadget->ops.ep_disable(gDwc.gadget, &e->ep);
        }
    }
    for (DwcEp *e : {&gDwc.iep[0], &gDwc.oep[0]}) {
        stopEp(e);
        cancelAll(e);
    }
    gDwc.ep0_data = nullptr;
}

void setSpeedSizes(int speed)
{
    // Sizes by bus speed; opEpAlloc later replaces them with the descriptor's size. dma_max is a
    // multiple of mps, so it has to be recomputed whenever mps changes.
    uint16_t ep0 = speed == USB_SPEED_LOW ? 8 : 64;
    uint16_t others = speed == USB_SPEED_LOW ? 8 : speed == USB_SPEED_FULL ? 64 : 512;
    for (unsigned i = 0; i < kEpCount; i++) {
        for (DwcEp *e : {&gDwc.iep[i], &gDwc.oep[i]}) {
            e->ep.mps = i == 0 ? ep0 : others;
            updateDmaMax(e);
        }
    }
    gDwc.ep0.mps = ep0;
}

void isr(void *)
{
    hal::UsbRegs &hw = *gDwc.hw;
    udc_t *udc = gDwc.gadget;
    // Further rounds pick up events raised while earlier ones were handled; the limit keeps a flag
    // that returns at once from holding the CPU.
    for (int pass = 0; pass < 4; pass++) {
        uint32_t raw = hw.gintsts.read();
        if (raw & USB_GINT_CURMOD_HOST)
            return;
        uint32_t sts = raw & hw.gintmsk.read();
        if (sts == 0)
            break;
        hw.gintsts = sts;
        if (sts & (USB_GINT_USBRST | USB_GINT_RESETDET)) {
            OSI_LOGI("usb reset, connected %d pm %d", gDwc.connected, gDwc.pm_level);
            // A reset can arrive during suspend, so the PHY clock and the platform are brought
            // back before the endpoints are touched.
            if (gDwc.pm_level == DWC_SUSPEND) {
                hw.pcgcctl = 0;
                if (udc->plat_ops.resume != nullptr)
                    udc->plat_ops.resume(udc);
                gDwc.pm_level = DWC_NORMAL;
            }
            // Saved because connected is cleared below, before the decision about re-initialising
            // is made.
            bool wasConnected = gDwc.connected;
            disableAllEps();
            udc->speed = USB_SPEED_UNKNOWN;
            gDwc.test_mode = 0;
            gDwc.connected = false;
            udcDisconnect(udc);
            flushAllFifos();
            bool reinit = false;
            if (wasConnected && (hw.gotgctl.read() & USB_GOTGCTL_BSESVLD)) {
                coreInit(false);
                gDwc.pm_level = DWC_NORMAL;
                reinit = true;
            } else if (gDwc.rst_mode) {
                coreInit(false);
                OSI_LOGI("usbrst when not connect %x", (unsigned)sts);
                reinit = true;
            }
            /* The re-initialised core has cleared every flag. A reset whose
             * interrupt came late (a long critical section) may have ended
             * already: its enumeration-done, read with it, is all that is
             * left to handle, or the device never takes a setup packet. */
            if (reinit) {
                if (!(sts & USB_GINT_ENUMDONE))
                    return;
                sts = USB_GINT_ENUMDONE;
            }
        }
        if (sts & USB_GINT_ENUMDONE) {
            // After enumeration the device answers at address 0 until SET_ADDRESS gives it a new
            // one.
            hw.dcfg = hw.dcfg.read() & ~USB_DCFG_DEVADDR_MASK;
            unsigned spd = USB_DSTS_ENUMSPD(hw.dsts.read());
            if (spd == 2) {
                udc->speed = USB_SPEED_LOW;
            } else if (spd == 0) {
                udc->speed = USB_SPEED_HIGH;
            } else {
                udc->speed = USB_SPEED_FULL;
                hw.gusbcfg = hw.gusbcfg.read() | USB_GUSBCFG_PHYSEL;
            }
            setSpeedSizes(udc->speed);
            gDwc.rst_mode = true;
            flushAllFifos();
            // Endpoint 0 holds its packet size as a code: 0 stands for 64 bytes and 3 for 8.
            uint32_t mpsCode = udc->speed == USB_SPEED_LOW ? 3u : 0u;
            hw.in[0].ctl = USB_EPCTL_MPS(mpsCode) | USB_EPCTL_USBACTEP | USB_EPCTL_SNAK;
            hw.out[0].ctl = USB_EPCTL_MPS(mpsCode) | USB_EPCTL_USBACTEP | USB_EPCTL_SNAK;
            gDwc.ep0_data = nullptr;
            queueSetup();
        }
        if (sts & USB_GINT_USBSUSP) {
            if (gDwc.connected) {
                if (zv_usb_get_remote_wakeup() == 1)
                    udcSuspend(udc);
                gDwc.pm_level = DWC_SUSPEND;
                hw.gintsts = USB_GINT_USBSUSP;
                osiDelayUS(10);
                hw.pcgcctl = hw.pcgcctl.read() | USB_PCGCCTL_STOPPCLK;
                if (udc->plat_ops.suspend != nullptr)
                    udc->plat_ops.suspend(udc);
                // The PHY clock is stopped now, so the endpoint work of this pass is skipped and
                // the flags are read afresh.
                continue;
            }
        }
        if (sts & USB_GINT_WKUPINT) {
            if (gDwc.pm_level != DWC_SUSPEND) {
                coreInit(false);
            } else {
                hw.pcgcctl = 0;
                if (udc->plat_ops.resume != nullptr)
                    udc->plat_ops.resume(udc);
                if (zv_usb_get_remote_wakeup() == 1)
                    udcResume(udc);
                gDwc.pm_level = DWC_NORMAL;
            }
        }
        if (sts & (USB_GINT_IEPINT | USB_GINT_OEPINT)) {
            // IN endpoints use the low 16 bits and OUT endpoints the high 16, so OUT endpoint 2 is
            // bit 18.
            uint32_t daint = hw.daint.read() & hw.daintmsk.read();
            // While this is set, endpoints other than 0 are put on the pending list instead of
            // being started. They start after all have been served, when the rooms freed in this
            // pass can be shared out in waiting order.
            gDwc.disable_schedule = true;
            if (daint & (1u << 16))
                handleEp(&gDwc.oep[0]);
            if (daint & 1u)
                handleEp(&gDwc.iep[0]);
            for (unsigned i = 1; i < kEpCount; i++)
                if (daint & (1u << i))
                    handleEp(&gDwc.iep[i]);
            for (unsigned i = 1; i < kEpCount; i++)
                if (daint & (1u << (16 + i)))
                    handleEp(&gDwc.oep[i]);
            gDwc.disable_schedule = false;
            schedulePending();
        }
        if (sts & (USB_GINT_SESSREQ | USB_GINT_FETSUSP))
            OSI_LOGI("usb session request / fetch suspended %x", (unsigned)sts);
    }
}

void coreInit(bool softReset)
{
    hal::UsbRegs &hw = *gDwc.hw;
    hw.pcgcctl = 0;
    // A soft reset takes the device off the bus and is used by opStart. The calls from isr skip it
    // and leave the device attached, as the host is already talking to it.
    if (softReset) {
        hw.grstctl = USB_GRSTCTL_CSRST;
        for (int i = 0; i < 1000 && !(hw.grstctl.read() & USB_GRSTCTL_AHBIDLE); i++)
            osiDelayUS(1);
        hw.gahbcfg = 0;
        hw.dcfg = 0;
        hw.dctl = USB_DCTL_SFTDISCON;
        osiDelayUS(100);
        hw.grstctl = USB_GRSTCTL_CSRST;
        for (int i = 0; i < 1000 && !(hw.grstctl.read() & USB_GRSTCTL_AHBIDLE); i++)
            osiDelayUS(1);
        hw.dctl = 0;
    } else {
        hw.gahbcfg = 0;
    }
    hw.gusbcfg = 0x40002407u;
    hw.grxfsiz = kRxFifoWords;
    hw.gnptxfsiz = (kNpTxFifoWords << 16) | 0x400u;
    // The free list is rebuilt from nothing, so the endpoints' room pointers have to be cleared
    // below as well; a stale one would let fifoRelease link a room twice.
    gDwc.avail_txfifo = nullptr;
    for (unsigned i = 0; i < kFifoRooms; i++) {
        DwcTxFifo &f = gDwc.txfifo_room[i];
        f.bytes = kFifoRoomWords * 4;
        f.index = uint8_t(i + 1);
        f.last_ep = kFifoFree;
        // The upper half is the depth and the lower half the start, in words. Rooms begin at
        // 0x500, behind 0x400 for receive and 0x100 non-periodic; the last starts at 0xC00 and
        // ends at 0xD00, which is 3328.
        hw.dieptxf[i] = (uint32_t(kFifoRoomWords) << 16) | (0x500u + i * 0x100u);
        fifoPushFree(&f);
    }
    for (unsigned i = 0; i < kEpCount; i++) {
        gDwc.iep[i].fifo = nullptr;
        gDwc.iep[i].last_fifo = nullptr;
    }
    if ((hw.ghwcfg3.read() >> 16) <= kFifoWordsNeeded) {
        OSI_LOGE("usb fifo ram too small");
        osiPanic();
    }
    flushAllFifos();
    hw.gotgint = 0xffffffffu;
    hw.gintmsk = kGintMask;
    for (unsigned i = 0; i < 16; i++) {
        hw.in[i].ctl = USB_EPCTL_SNAK;
        hw.out[i].ctl = USB_EPCTL_SNAK;
    }
    hw.doepmsk = kDoepMask;
    hw.diepmsk = kDiepMask;
    // Only endpoint 0 can interrupt at first; opEpEnable adds the bits of the others.
    hw.daintmsk = (1u << 0) | (1u << 16);
    // Old flags are cleared before gahbcfg, held at 0 during the set-up, gets its working value.
    hw.gintsts = 0xffffffffu;
    hw.gahbcfg = 0x2Fu;
}

/* ---- operations ---- */

int opStart(udc_t *udc)
{
    // The platform hooks run first so that the controller is clocked and powered before coreInit
    // touches its registers.
    if (udc->plat_ops.setclk != nullptr)
        udc->plat_ops.setclk(udc, true);
    if (udc->plat_ops.enable != nullptr)
        udc->plat_ops.enable(udc);
    if (udc->plat_ops.setpower != nullptr)
        udc->plat_ops.setpower(udc, true);
    osiIrqSetHandler(HAL_SYSIRQ_USB, isr, nullptr);
    osiIrqSetPriority(HAL_SYSIRQ_USB, 64);
    osiIrqEnable(HAL_SYSIRQ_USB);
    coreInit(true);
    gDwc.pm_level = DWC_NORMAL;
    return 0;
}

void opStop(udc_t *udc)
{
    // The interrupt goes off first, so isr cannot run while the endpoints are torn down. The
    // platform hooks follow after the last register write, since they take clock and power away.
    osiIrqDisable(HAL_SYSIRQ_USB);
    gDwc.pm_level = DWC_OFF;
    {
        Critical c;
        disableAllEps();
        gDwc.connected = false;
        gDwc.rst_mode = false;
        gDwc.pending_eps = nullptr;
        gDwc.hw->dctl = USB_DCTL_SFTDISCON;
        gDwc.hw->gahbcfg = 0;
    }
    if (udc->plat_ops.disable != nullptr)
        udc->plat_ops.disable(udc);
    if (udc->plat_ops.setclk != nullptr)
        udc->plat_ops.setclk(udc, false);
    if (udc->plat_ops.setpower != nullptr)
        udc->plat_ops.setpower(udc, false);
}

int opRemoteWakeup(udc_t *udc)
{
    if (gDwc.pm_level != DWC_SUSPEND)
        return -1;
    // The clock has to run again before the wake-up signal is raised. The signal is held for 1000
    // us, the least the USB standard asks for, and this wait lies inside opEnqueue's critical
    // section when enqueueOn calls here.
    gDwc.hw->pcgcctl = 0;
    if (udc->plat_ops.resume != nullptr)
        udc->plat_ops.resume(udc);
    gDwc.hw->dctl |= USB_DCTL_RMTWKUPSIG;
    osiDelayUS(1000);
    gDwc.hw->dctl &= ~USB_DCTL_RMTWKUPSIG;
    gDwc.pm_level = DWC_NORMAL;
    return 0;
}

int opEnqueue(udc_t *, usbEp_t *ep, usbXfer_t *xfer)
{
    if (ep == nullptr || xfer == nullptr)
        return -22;
    Critical c;
    DwcEp *e = ep == &gDwc.ep0 ? ep0Current() : toEp(ep);
    return enqueueOn(e, toX(xfer));
}

void dequeueOne(DwcEp *e, DwcXfer *x, bool reschedule)
{
    if (!x->occupied)
        return;
    // Only the transfer on the hardware needs the endpoint stopped; one still waiting is just
    // unlinked.
    if (e->xfer_schedule == x)
        stopEp(e);
    qRemove(e, x);
    x->occupied = false;
    x->xfer.status = USB_XFER_CANCELLED;
    if (x->xfer.complete != nullptr)
        x->xfer.complete(e->num == 0 ? &gDwc.ep0 : &e->ep, &x->xfer);
    if (reschedule)
        scheduleEp(e);
}

// Compares pointers without reading x, so opDequeue can test a transfer that has already completed
// and leave it alone.
bool queued(DwcEp *e, DwcXfer *x)
{
    for (DwcXfer *q = e->q_head; q != nullptr; q = q->next)
        if (q == x)
            return true;
    return false;
}

void opDequeue(udc_t *, usbEp_t *ep, usbXfer_t *xfer)
{
    if (ep == nullptr || xfer == nullptr)
        return;
    Critical c;
    DwcEp *e = toEp(ep);
    if (ep == &gDwc.ep0)
        e = queued(&gDwc.iep[0], toX(xfer)) ? &gDwc.iep[0] : &gDwc.oep[0];
    if (queued(e, toX(xfer)))
        dequeueOne(e, toX(xfer), true);
}

void opDequeueAll(udc_t *, usbEp_t *ep)
{
    if (ep == nullptr || ep == &gDwc.ep0)
        return;
    Critical c;
    DwcEp *e = toEp(ep);
    if (e->xfer_schedule != nullptr)
        stopEp(e);
    cancelAll(e);
}

usbEp_t *opEpAlloc(udc_t *, const usb_endpoint_descriptor_t *desc)
{
    if (desc == nullptr)
        return nullptr;
    Critical c;
    bool in = (desc->bEndpointAddress & USB_DIR_IN) != 0;
    DwcEp *eps = in ? gDwc.iep : gDwc.oep;
    // Only the direction is taken from the descriptor's address: the lowest free number is handed
    // out, so the caller has to read the real address from the returned endpoint. Null means all
    // are in use.
    for (unsigned i = 1; i < kEpCount; i++) {
        DwcEp *e = &eps[i];
        if (e->used)
            continue;
        e->used = true;
        e->type = desc->bmAttributes & 3u;
        // In USB endpoint attributes, type 1 is isochronous and type 3 interrupt.
        e->periodic = in && (e->type == 1 || e->type == 3);
        e->dynamic_fifo = in && !e->periodic;
        e->halted = false;
        e->ep.attributes = desc->bmAttributes;
        if (desc->wMaxPacketSize != 0)
            e->ep.mps = desc->wMaxPacketSize;
        updateDmaMax(e);
        return &e->ep;
    }
    return nullptr;
}

void opEpFree(udc_t *, usbEp_t *ep)
{
    if (ep == nullptr || ep == &gDwc.ep0)
        return;
    toEp(ep)->used = false;
}

int opEpEnable(udc_t *, usbEp_t *ep)
{
    if (ep == nullptr || ep == &gDwc.ep0)
        return -22;
    Critical c;
    DwcEp *e = toEp(ep);
    // Enabling an active endpoint again succeeds without disturbing its transfers.
    if (e->hep->ctl.read() & USB_EPCTL_USBACTEP)
        return 0;
    // The room is held until opEpDisable, since periodic endpoints do not take one in scheduleEp.
    if (e->periodic && !fifoTake(e)) {
        OSI_LOGE("usb no fifo for periodic ep %02x", e->ep.address);
        osiPanic();
    }
    updateDmaMax(e);
    uint32_t ctl = USB_EPCTL_MPS(e->ep.mps) | USB_EPCTL_EPTYPE(e->type) | USB_EPCTL_USBACTEP | USB_EPCTL_SNAK;
    // Bulk and interrupt endpoints start with DATA0, which is what the host expects after
    // configuring them.
    if (e->type == 2 || e->type == 3)
        ctl |= USB_EPCTL_SETD0PID;
    if (e->periodic)
        ctl |= USB_EPCTL_TXFNUM(e->fifo->index);
    e->hep->ctl = ctl;
    e->halted = false;
    gDwc.hw->daintmsk |= e->in ? (1u << e->num) : (1u << (16 + e->num));
    return 0;
}

void opEpDisable(udc_t *, usbEp_t *ep)
{
    if (ep == nullptr || ep == &gDwc.ep0)
        return;
    Critical c;
    DwcEp *e = toEp(ep);
    gDwc.hw->daintmsk &= ~(e->in ? (1u << e->num) : (1u << (16 + e->num)));
    stopEp(e);
    fifoRelease(e);
    // The active bit is cleared before cancelAll, so a callback that queues its transfer again
    // gets -2 instead of restarting the endpoint.
    e->hep->ctl = (e->hep->ctl.read() & ~(USB_EPCTL_USBACTEP | USB_EPCTL_EPENA | USB_EPCTL_CNAK)) | USB_EPCTL_SNAK;
    // The endpoint may still be waiting to be started; left on the list, it would be scheduled
    // after it was disabled.
    if (e->pending) {
        for (DwcEp **p = &gDwc.pending_eps; *p != nullptr; p = &(*p)->iter) {
            if (*p == e) {
                *p = e->iter;
                break;
            }
        }
        e->pending = false;
    }
    cancelAll(e);
}

int opEpStall(udc_t *, usbEp_t *ep, bool halt)
{
    if (ep == nullptr)
        return -22;
    Critical c;
    if (ep == &gDwc.ep0) {
        ep0Stall();
        return 0;
    }
    DwcEp *e = toEp(ep);
    // Isochronous transfers have no handshake, so there is nothing to answer with a stall.
    if (e->type == 1)
        return -22;
    if (halt) {
        if (e->in) {
            e->hep->ctl = (e->hep->ctl.read() & ~USB_EPCTL_CNAK) | USB_EPCTL_STALL | USB_EPCTL_SNAK;
        } else {
            e->hep->ctl = (e->hep->ctl.read() & ~USB_EPCTL_CNAK) | USB_EPCTL_STALL;
        }
        // Set before the cancelling, so that a transfer queued from a callback is not started
        // while the endpoint is halted.
        e->halted = true;
        stopEp(e);
        cancelAll(e);
    } else {
        uint32_t ctl = e->hep->ctl.read() & ~(USB_EPCTL_STALL | USB_EPCTL_EPENA | USB_EPCTL_CNAK);
        // Clearing a halt also resets the data toggle to DATA0, as the USB standard requires;
        // scheduleEp then starts whatever is queued.
        if (e->type == 2 || e->type == 3)
            ctl |= USB_EPCTL_SETD0PID;
        e->hep->ctl = ctl;
        e->halted = false;
        scheduleEp(e);
    }
    return 0;
}

usbXfer_t *opXferAlloc(udc_t *, usbEp_t *)
{
    DwcXfer *x = static_cast<DwcXfer *>(calloc(1, sizeof(DwcXfer)));
    return x == nullptr ? nullptr : &x->xfer;
}

void opXferFree(udc_t *, usbXfer_t *xfer)
{
    free(toX(xfer));
}

void opGdbPoll(udc_t *)
{
    if (gDwc.connected)
        isr(nullptr);
}

} // namespace

/* After a panic the USB debug port keeps working by polling the interrupt
 * handler; the debug port registers this with the blue screen when it
 * binds (a poll loop with nothing behind it would only keep the core
 * spinning). */
void dwcUdcBlueScreenPoll(void *) { opGdbPoll(gDwc.gadget); }

int dwcUdcInit(udc_t *udc)
{
    memset(&gDwc, 0, sizeof(gDwc));
    gDwc.gadget = udc;
    gDwc.hw = &hal::usbc();
    gDwc.pm_level = DWC_OFF;
    for (unsigned i = 0; i < kEpCount; i++) {
        for (int dir = 0; dir < 2; dir++) {
            DwcEp *e = dir ? &gDwc.iep[i] : &gDwc.oep[i];
            e->num = uint8_t(i);
            e->in = dir != 0;
            e->ep.address = uint8_t(i | (dir ? USB_DIR_IN : 0));
            e->ep.mps = 64;
            e->hep = dir ? &gDwc.hw->in[i] : &gDwc.hw->out[i];
            updateDmaMax(e);
        }
    }
    gDwc.iep[0].used = gDwc.oep[0].used = true;
    gDwc.ep0.address = 0;
    gDwc.ep0.mps = 64;
    /* ep0_buf and setup_buf share one block, 32-byte aligned for the DMA. */
    gDwc.buf_block = malloc(96 + 32);
    gDwc.ep0_xfer = toX(opXferAlloc(udc, nullptr));
    gDwc.setup_xfer = toX(opXferAlloc(udc, nullptr));
    // dwcUdcExit releases whichever of the three were obtained, as free accepts null. The
    // operations are not installed yet on this path.
    if (gDwc.buf_block == nullptr || gDwc.ep0_xfer == nullptr || gDwc.setup_xfer == nullptr) {
        dwcUdcExit(udc);
        return -12;
    }
    // Rounding up costs at most 31 bytes; ep0_buf takes 32 and setup_buf 64, so at worst 127 of
    // the 128 bytes are used.
    uint8_t *aligned = reinterpret_cast<uint8_t *>((uintptr_t(gDwc.buf_block) + 31) & ~uintptr_t(31));
    gDwc.ep0_buf = aligned;
    gDwc.setup_buf = aligned + 32;
    gDwc.ep0_xfer->xfer.complete = nullptr;
    udc->controller_priv = &gDwc;
    udc->ep0 = &gDwc.ep0;
    udc->ops = udcOps_t{opStart,      opStop,     opRemoteWakeup, opEnqueue,  opDequeue,
                        opDequeueAll, opEpAlloc,  opEpFree,       opEpEnable, opEpDisable,
                        opEpStall,    opXferAlloc, opXferFree,    opGdbPoll};
    return 0;
}

void dwcUdcExit(udc_t *udc)
{
    // The controller has to be stopped before this, as udcDestroy does, or its DMA could still
    // write into the freed buffers. The pointers are nulled so that a second call frees nothing.
    free(gDwc.ep0_xfer);
    free(gDwc.setup_xfer);
    free(gDwc.buf_block);
    gDwc.ep0_xfer = gDwc.setup_xfer = nullptr;
    gDwc.buf_block = nullptr;
    if (udc != nullptr)
        udc->controller_priv = nullptr;
}

bool udcUsbIsSuspend(udc_t *) { return gDwc.pm_level == DWC_SUSPEND; }
