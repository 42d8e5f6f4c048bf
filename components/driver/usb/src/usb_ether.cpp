/* The USB Ethernet core: fixed pools of receive and transmit requests on a
 * pair of bulk endpoints, framed by the function's protocol hook, seen by
 * the network side as a drvEther_t. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('U', 'E', 'T', 'H')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "osi_api.h"
#include "usb_ether.h"

// Carries Ethernet frames between two bulk endpoints and the network side with requests allocated
// once at creation. For receive, queueRxIdle arms idle requests, rxComplete collects the filled
// ones, and rxWork passes them up and returns them. For transmit, the network side allocates a
// request, fills it and submits it, and txComplete makes it idle again. Receives are armed only
// while both net_link_on, set by the network side, and dev_online, set by the USB side, are true.
// Start, stop, suspend and resume are queued as work, which delivers the events. Critical sections
// guard the lists.
const uint8_t kEcmDevMac[6] = {0xfa, 0x32, 0x47, 0x15, 0xe1, 0x88};

namespace {

constexpr unsigned kReqCount = USB_ETHER_RX_REQ_COUNT + USB_ETHER_TX_REQ_COUNT;
constexpr uint32_t kBufAlign = 32;

struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

// A request is on one list at most, since it has a single pair of links. It is on none while the
// controller holds its transfer or rxWork is passing it up.
struct EtherReq {
    drvEthReq_t req; /* first: the network side's pointer is the request's */
    usbEther_t *usbe;
    usbXfer_t *xfer;
    EtherReq *prev, *next;
    void *_ra; /* who allocated it, for the netdown trace */
    uint8_t *buf;
    bool tx;
};

/* Intrusive list; callers mask interrupts around it. */
struct ReqList {
    EtherReq *head = nullptr, *tail = nullptr;
    // Added at the tail and popped from the head, so received frames go up in the order in which
    // they completed.
    void push(EtherReq *r)
    {
        r->next = nullptr;
        r->prev = tail;
        (tail != nullptr ? tail->next : head) = r;
        tail = r;
    }
    // The request must be on this very list: a null prev or next is taken to mean the head or tail
    // and rewrites it.
    void remove(EtherReq *r)
    {
        (r->prev != nullptr ? r->prev->next : head) = r->next;
        (r->next != nullptr ? r->next->prev : tail) = r->prev;
        r->prev = r->next = nullptr;
    }
    EtherReq *pop()
    {
        EtherReq *r = head;
        if (r != nullptr)
            remove(r);
        return r;
    }
    bool empty() const { return head == nullptr; }
};

} // namespace

struct usb_ether {
    // Must stay first: fromEther casts the network side's pointer back to the whole core.
    drvEther_t ether;
    usbEtherConfig_t config;
    osiWorkQueue_t *wq;
    osiWork_t *rx_work, *start_work, *stop_work, *suspend_work, *resume_work;
    // rx_frame holds completed receives that wait for rxWork; tx_busy holds requests the network
    // side has allocated but not yet submitted.
    ReqList rx_idle, rx_frame, tx_idle, tx_busy;
    drvEthEventCB_t event_cb;
    void *event_cb_ctx;
    drvEthULDataCB_t uldata_cb;
    void *uldata_cb_ctx;
    // Keeps an address set at run time, so that config.host_mac need not point into the caller's
    // memory.
    uint8_t alter_host_mac[6];
    volatile bool rx_processing, net_link_on, dev_online;
    // The pointer as malloc returned it, kept for free(); the buffers begin at an aligned address
    // at or after it.
    void *pool_mem;
    EtherReq reqs[kReqCount];
};

namespace {

usbEther_t *fromEther(drvEther_t *e) { return reinterpret_cast<usbEther_t *>(e); }

uint8_t *frameOf(EtherReq *r) { return r->buf + r->usbe->config.dev_proto_head_len; }

void sendEvent(usbEther_t *u, uint32_t event)
{
    drvEthEventCB_t cb;
    void *ctx;
    {
        // Callback and context are copied together so they always match, then used outside the
        // section, so the callback runs with interrupts enabled as before.
        Critical c;
        cb = u->event_cb;
        ctx = u->event_cb_ctx;
    }
    if (cb != nullptr)
        cb(event, ctx);
}

void rxComplete(usbEp_t *, usbXfer_t *x);

/* Arms every idle receive request on the OUT endpoint; false when the
 * controller refused one (it stays idle). Interrupt-safe. */
bool queueRxIdle(usbEther_t *u)
{
    for (;;) {
        EtherReq *r;
        {
            Critical c;
            // Tested again for each request, in the same section as the pop, so a link going down
            // stops the loop. A link that is down returns true: nothing was refused.
            if (!u->net_link_on || !u->dev_online)
                return true;
            r = u->rx_idle.pop();
        }
        if (r == nullptr)
            return true;
        r->xfer->buf = r->buf;
        r->xfer->length = u->config.payload_max_size;
        r->xfer->zlp = 0;
        int rc = udcEpQueue(u->config.udc, u->config.rx_ep, r->xfer);
        if (rc < 0) {
            Critical c;
            // Back on the idle list, and out of the loop: trying again at once would pop requests
            // without end while the controller refuses them.
            u->rx_idle.push(r);
            OSI_LOGW("usb ether rx queue failed %d", rc);
            return false;
        }
    }
}

/* Interrupt context: only lists and works. A transfer that completed
 * waits in rx_frame until the receive work passes it up; until then it is
 * not armed again, so the host is held off (NAKed) rather than dropped. */
void rxComplete(usbEp_t *, usbXfer_t *x)
{
    auto *r = static_cast<EtherReq *>(x->param);
    usbEther_t *u = r->usbe;
    {
        Critical c;
        if (x->status == USB_XFER_DONE) {
            u->rx_frame.push(r);
            // While rxWork is running it finds the frame itself, as it checks the list once more
            // before it clears the flag.
            if (!u->rx_processing)
                osiWorkEnqueue(u->rx_work, u->wq);
        } else {
            u->rx_idle.push(r);
            if (x->status != USB_XFER_CANCELLED)
                u->ether.stats.rx_errors++;
        }
    }
    if (x->status != USB_XFER_DONE && x->status != USB_XFER_CANCELLED)
        OSI_LOGW("usb ether rx error %d", x->status);
    // Cancelled transfers come from a dequeue; arming them again would work against the caller
    // that is emptying the endpoint.
    if (x->status != USB_XFER_CANCELLED)
        queueRxIdle(u);
}

void passUp(usbEther_t *u, EtherReq *r)
{
    const void *frame = r->buf;
    uint32_t size = r->xfer->actual;
    // Without an unwrap hook the buffer is the frame, and only the length of an Ethernet header is
    // required. A hook may move the start and change the size.
    bool ok = u->config.ops.unwrap != nullptr ? u->config.ops.unwrap(u, r->buf, size, &frame, &size)
                                              : size >= DRV_ETH_HDR_LEN;
    if (!ok) {
        u->ether.stats.rx_errors++;
        u->ether.stats.rx_length_errors++;
        OSI_LOGW("usb ether rx frame refused, size %u", (unsigned)r->xfer->actual);
        return;
    }
    u->ether.stats.rx_packets++;
    u->ether.stats.rx_bytes += size;
    drvEthULDataCB_t cb;
    void *ctx;
    {
        Critical c;
        cb = u->uldata_cb;
        ctx = u->uldata_cb_ctx;
    }
    // The frame lies in the request's buffer, which rxWork arms again afterwards, so the callback
    // must consume or copy it before returning.
    if (cb != nullptr)
        cb(frame, size, ctx);
}

void rxWork(void *ctx)
{
    auto *u = static_cast<usbEther_t *>(ctx);
    {
        Critical c;
        u->rx_processing = true;
    }
    for (;;) {
        EtherReq *r;
        {
            Critical c;
            r = u->rx_frame.pop();
        }
        if (r == nullptr) {
            queueRxIdle(u);
            Critical c;
            // Closes a race: a frame that completed after the pop queued no work because
            // rx_processing was set. Check and clear share one section, so such a frame is either
            // seen here or queues the work itself.
            if (!u->rx_frame.empty())
                continue;
            /* Nothing more: a completion from now on queues the work again.
             * The flag is the work's last touch of the core (see destroy). */
            u->rx_processing = false;
            break;
        }
        passUp(u, r);
        {
            Critical c;
            u->rx_idle.push(r);
        }
        // Arms the buffer again after each frame rather than after the whole batch, so the host
        // can go on sending during a long run.
        queueRxIdle(u);
    }
}

void txComplete(usbEp_t *, usbXfer_t *x)
{
    auto *r = static_cast<EtherReq *>(x->param);
    usbEther_t *u = r->usbe;
    Critical c;
    // etherTxSubmit already took the request off tx_busy, so it is on no list here and can be
    // pushed directly.
    u->tx_idle.push(r);
    // Cancelled transfers return to the pool without touching the counters.
    if (x->status == USB_XFER_CANCELLED)
        return;
    u->ether.stats.tx_packets++;
    if (x->status != USB_XFER_DONE)
        u->ether.stats.tx_errors++;
    else
        u->ether.stats.tx_bytes += x->actual;
}

void writeDest(usbEther_t *u, const uint8_t *mac)
{
    // The destination address is written into each transmit buffer in advance, so a new host
    // address has to reach them all. Callers hold a critical section.
    for (EtherReq &r : u->reqs)
        if (r.tx)
            memcpy(frameOf(&r), mac, 6);
}

void startWork(void *ctx)
{
    auto *u = static_cast<usbEther_t *>(ctx);
    {
        Critical c;
        // config.host_mac is a pointer, so its bytes may have changed since creation; a new
        // address is picked up at each start.
        if (memcmp(u->config.host_mac, u->ether.host_mac, 6) != 0) {
            memcpy(u->ether.host_mac, u->config.host_mac, 6);
            writeDest(u, u->ether.host_mac);
        }
        // Set before queueRxIdle, which arms nothing while this is false. If the network side is
        // not up yet, etherNetup does the arming later.
        u->dev_online = true;
    }
    queueRxIdle(u);
    sendEvent(u, DRV_ETHER_EVENT_CONNECT);
}

void stopWork(void *ctx)
{
    auto *u = static_cast<usbEther_t *>(ctx);
    // Cleared before the event goes out, so a submit made from the callback is already refused.
    u->dev_online = false;
    sendEvent(u, DRV_ETHER_EVENT_DISCONNECT);
}

// Suspend and resume only report events; dev_online and the armed receives stay as they are.
void suspendWork(void *ctx) { sendEvent(static_cast<usbEther_t *>(ctx), DRV_ETHER_EVENT_SUSPEND_DISCONNECT); }
void resumeWork(void *ctx) { sendEvent(static_cast<usbEther_t *>(ctx), DRV_ETHER_EVENT_RESUME_CONNECT); }

/* ---- the drvEther_t operations ---- */

bool etherNetup(drvEther_t *e)
{
    usbEther_t *u = fromEther(e);
    OSI_LOGI("usb ether netup, up %d online %d", u->net_link_on, u->dev_online);
    if (u->net_link_on)
        return true;
    // Must precede queueRxIdle, which tests it. When the USB side is still offline nothing is
    // armed here, and startWork does it once the host has selected the data interface.
    u->net_link_on = true;
    if (u->dev_online && !queueRxIdle(u)) {
        OSI_LOGE("usb ether netup: receive not armed");
        u->net_link_on = false;
        udcEpDequeueAll(u->config.udc, u->config.rx_ep);
        return false;
    }
    int rc = u->config.ops.netup_cb != nullptr ? u->config.ops.netup_cb(u) : 0;
    if (rc < 0) {
        OSI_LOGE("usb ether netup refused %d", rc);
        // Clearing the flag before the dequeue keeps completions from arming requests again; the
        // cancelled ones go back to rx_idle.
        u->net_link_on = false;
        udcEpDequeueAll(u->config.udc, u->config.rx_ep);
        return false;
    }
    return true;
}

void etherNetdown(drvEther_t *e)
{
    usbEther_t *u = fromEther(e);
    OSI_LOGI("usb ether netdown");
    if (!u->net_link_on) {
        OSI_LOGI("usb ether netdown: not up");
        return;
    }
    // First of all, so that neither completions nor rxWork arm a receive while the endpoints are
    // being emptied.
    u->net_link_on = false;
    udcEpDequeueAll(u->config.udc, u->config.tx_ep);
    udcEpDequeueAll(u->config.udc, u->config.rx_ep);
    {
        Critical c;
        // Frames received but not yet passed up are dropped, and their requests become idle.
        while (EtherReq *r = u->rx_frame.pop())
            u->rx_idle.push(r);
    }
    for (;;) {
        EtherReq *r;
        {
            Critical c;
            // Takes back requests the network side still holds. Such a request is on tx_idle from
            // now on and must not be submitted or freed by its old holder. One is moved per
            // section, so the logging stays outside.
            r = u->tx_busy.pop();
            if (r != nullptr)
                u->tx_idle.push(r);
        }
        if (r == nullptr)
            break;
        OSI_LOGI("usb ether netdown: tx request %p held by %p returned", r, r->_ra);
    }
    if (u->config.ops.netdown_cb != nullptr)
        u->config.ops.netdown_cb(u);
}

drvEthReq_t *etherTxAlloc(drvEther_t *e)
{
    usbEther_t *u = fromEther(e);
    Critical c;
    // The pool is the limit: with no idle request the packet counts as dropped and the caller gets
    // null, without waiting.
    EtherReq *r = u->tx_idle.pop();
    if (r == nullptr) {
        e->stats.tx_dropped++;
        return nullptr;
    }
    u->tx_busy.push(r);
    r->_ra = __builtin_return_address(0);
    r->req.payload = reinterpret_cast<drvEthPacket_t *>(frameOf(r));
    // Room for the payload after both headers: with 2048 bytes, no protocol header and a 14-byte
    // Ethernet header it is 2034.
    r->req.payload_size = u->config.payload_max_size - u->config.dev_proto_head_len - DRV_ETH_HDR_LEN;
    return &r->req;
}

// For a request that was allocated and not submitted, as it must still be on tx_busy. Null is
// ignored.
void etherTxFree(drvEther_t *e, drvEthReq_t *req)
{
    if (req == nullptr)
        return;
    usbEther_t *u = fromEther(e);
    auto *r = reinterpret_cast<EtherReq *>(req);
    Critical c;
    u->tx_busy.remove(r);
    u->tx_idle.push(r);
}

// Derives the frame type from the payload itself: a first byte of 0x45 has version 4 and means
// IPv4, 0x60 means IPv6, and 00 01 08 00 is the start of an ARP packet for IPv4 over Ethernet.
// Anything else, or an empty payload, gives 0.
uint16_t etherTypeOf(const uint8_t *p, uint32_t size)
{
    if (size >= 1 && (p[0] >> 4) == 4)
        return DRV_ETH_TYPE_IP;
    if (size >= 1 && (p[0] >> 4) == 6)
        return DRV_ETH_TYPE_IPV6;
    if (size >= 4 && p[0] == 0 && p[1] == 1 && p[2] == 0x08 && p[3] == 0)
        return DRV_ETH_TYPE_ARP;
    return 0;
}

// Takes the request over whatever the result: on failure it is already back in the pool, so the
// caller must not free it.
bool etherTxSubmit(drvEther_t *e, drvEthReq_t *req, uint32_t size)
{
    usbEther_t *u = fromEther(e);
    auto *r = reinterpret_cast<EtherReq *>(req);
    const uint32_t room = u->config.payload_max_size - u->config.dev_proto_head_len - DRV_ETH_HDR_LEN;
    // An oversized packet gets type 0 without its data being read, and so takes the same drop path
    // as an unknown one.
    uint16_t type = size <= room ? etherTypeOf(req->payload->data, size) : 0;
    if (!u->net_link_on || !u->dev_online || type == 0) {
        if (type == 0)
            OSI_LOGW("usb ether tx: %u bytes of no known type dropped", (unsigned)size);
        etherTxFree(e, req);
        Critical c;
        e->stats.tx_dropped++;
        return false;
    }
    // Swaps to network order: 0x0800 becomes 0x0008, which a little-endian CPU stores as 08 00.
    // The two addresses before it were written in advance.
    req->payload->ethhd.h_proto = uint16_t(type >> 8 | (type & 0xff) << 8);
    req->data_size = size;
    uint32_t frame = DRV_ETH_HDR_LEN + size;
    if (u->config.ops.wrap != nullptr)
        u->config.ops.wrap(u, r->buf, frame);
    {
        Critical c;
        // Must leave tx_busy before it is queued: the completion may come at once and push it to
        // tx_idle, and a netdown must not hand out a request the controller still owns.
        u->tx_busy.remove(r);
    }
    r->xfer->buf = r->buf;
    r->xfer->length = u->config.dev_proto_head_len + frame;
    // A frame that is an exact multiple of the packet size, such as 512 bytes at 512, needs an
    // empty packet after it for the host to see its end.
    r->xfer->zlp = 1;
    int rc = udcEpQueue(u->config.udc, u->config.tx_ep, r->xfer);
    if (rc < 0) {
        Critical c;
        u->tx_idle.push(r);
        e->stats.tx_dropped++;
        OSI_LOGW("usb ether tx queue failed %d", rc);
        return false;
    }
    return true;
}

void etherSetEventCB(drvEther_t *e, drvEthEventCB_t cb, void *ctx)
{
    usbEther_t *u = fromEther(e);
    Critical c;
    u->event_cb = cb;
    u->event_cb_ctx = ctx;
}

void etherSetULDataCB(drvEther_t *e, drvEthULDataCB_t cb, void *ctx)
{
    usbEther_t *u = fromEther(e);
    Critical c;
    u->uldata_cb = cb;
    u->uldata_cb_ctx = ctx;
}

void etherSetHostMac(drvEther_t *e, const uint8_t *mac)
{
    usbEther_t *u = fromEther(e);
    if (mac == nullptr || memcmp(mac, e->host_mac, 6) == 0)
        return;
    OSI_LOGI("set host mac [%02x:%02x:%02x:%02x:%02x:%02x]", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    Critical c;
    memcpy(u->alter_host_mac, mac, 6);
    // Pointing the configuration at the copy keeps startWork from restoring the address given at
    // creation.
    u->config.host_mac = u->alter_host_mac;
    memcpy(e->host_mac, mac, 6);
    writeDest(u, mac);
}

// Also serves a creation that failed halfway, so transfers, works and queue may each be null. The
// core is freed last because the requests are part of it.
void releaseAll(usbEther_t *u)
{
    for (EtherReq &r : u->reqs) {
        if (r.xfer != nullptr)
            udcXferFree(u->config.udc, r.xfer);
        r.xfer = nullptr;
    }
    for (osiWork_t *w : {u->rx_work, u->start_work, u->stop_work, u->suspend_work, u->resume_work})
        if (w != nullptr)
            osiWorkDelete(w);
    /* The queue's thread ends with it: no thread is left behind per bind. */
    if (u->wq != nullptr)
        osiWorkQueueDelete(u->wq);
    free(u->pool_mem);
    free(u);
}

} // namespace

usbEther_t *usbEtherCreate(const usbEtherConfig_t *config)
{
    // The payload size must exceed both headers; otherwise the unsigned room computed in
    // etherTxAlloc and etherTxSubmit would wrap to a huge value.
    if (config == nullptr || config->udc == nullptr || config->tx_ep == nullptr || config->rx_ep == nullptr ||
        config->payload_max_size <= config->dev_proto_head_len + DRV_ETH_HDR_LEN) {
        OSI_LOGE("usb ether create: bad configuration");
        return nullptr;
    }
    auto *u = static_cast<usbEther_t *>(calloc(1, sizeof(usbEther_t)));
    if (u == nullptr) {
        OSI_LOGE("usb ether create: no memory");
        return nullptr;
    }
    // A shallow copy: the bytes behind host_mac are read again at each start, so they must outlive
    // the core or be replaced through etherSetHostMac.
    u->config = *config;
    memcpy(u->ether.host_mac, config->host_mac, 6);
    memcpy(u->ether.dev_mac, config->dev_mac, 6);
    u->ether.impl = drvEthImpl_t{etherNetup,   etherNetdown,    etherTxAlloc,     etherTxFree,
                                 etherTxSubmit, etherSetEventCB, etherSetULDataCB, etherSetHostMac};
    u->ether.impl_ctx = u;
    const char *t = reinterpret_cast<const char *>(&config->name);
    char name[24];
    snprintf(name, sizeof(name), "usb-ether(%c%c%c%c)", t[0], t[1], t[2], t[3]);
    u->wq = osiWorkQueueCreate(name, 1, 40, 4096);
    u->rx_work = osiWorkCreate(rxWork, nullptr, u);
    u->start_work = osiWorkCreate(startWork, nullptr, u);
    u->stop_work = osiWorkCreate(stopWork, nullptr, u);
    u->suspend_work = osiWorkCreate(suspendWork, nullptr, u);
    u->resume_work = osiWorkCreate(resumeWork, nullptr, u);
    // Rounds up to a multiple of 32 so that each buffer starts aligned: 2048 stays 2048, 2049
    // becomes 2080. The extra 32 bytes in the allocation leave room to align the first one.
    const uint32_t bufSize = (config->payload_max_size + kBufAlign - 1) & ~(kBufAlign - 1);
    u->pool_mem = malloc(size_t(bufSize) * kReqCount + kBufAlign);
    bool ok = u->wq != nullptr && u->rx_work != nullptr && u->start_work != nullptr && u->stop_work != nullptr &&
              u->suspend_work != nullptr && u->resume_work != nullptr && u->pool_mem != nullptr;
    uint8_t *base = reinterpret_cast<uint8_t *>((uintptr_t(u->pool_mem) + kBufAlign - 1) & ~uintptr_t(kBufAlign - 1));
    for (unsigned i = 0; ok && i < kReqCount; i++) {
        EtherReq &r = u->reqs[i];
        r.usbe = u;
        // The first USB_ETHER_RX_REQ_COUNT requests serve the OUT endpoint, the rest the IN
        // endpoint; a request never changes sides.
        r.tx = i >= USB_ETHER_RX_REQ_COUNT;
        r.buf = base + size_t(bufSize) * i;
        r.xfer = udcXferAlloc(config->udc, r.tx ? config->tx_ep : config->rx_ep);
        if (r.xfer == nullptr) {
            ok = false;
            break;
        }
        r.xfer->param = &r;
        r.xfer->complete = r.tx ? txComplete : rxComplete;
        if (r.tx) {
            /* Prepared once: addresses and the protocol's constant fields. */
            if (config->ops.wrap_pre != nullptr)
                config->ops.wrap_pre(u, r.buf);
            // Destination, then source, as in an Ethernet header. etherTxSubmit later adds only
            // the type.
            memcpy(frameOf(&r), config->host_mac, 6);
            memcpy(frameOf(&r) + 6, config->dev_mac, 6);
            u->tx_idle.push(&r);
        } else {
            u->rx_idle.push(&r);
        }
    }
    if (!ok) {
        OSI_LOGE("usb ether create failed");
        releaseAll(u);
        return nullptr;
    }
    return u;
}

void usbEtherDestroy(usbEther_t *u)
{
    if (u == nullptr)
        return;
    // Returns early when the link is already down, which is why both endpoints are emptied again
    // below.
    etherNetdown(&u->ether);
    u->dev_online = false;
    udcEpDequeueAll(u->config.udc, u->config.tx_ep);
    udcEpDequeueAll(u->config.udc, u->config.rx_ep);
    // No work may start once the memory is gone, so queued ones are cancelled before the wait for
    // a running receive work.
    for (osiWork_t *w : {u->rx_work, u->start_work, u->stop_work, u->suspend_work, u->resume_work})
        osiWorkCancel(w);
    /* A receive work already running on the core's thread finishes before
     * the memory goes (nothing re-arms receives now: the link is down). */
    for (int i = 0; i < 1000 && u->rx_processing; i++)
        osiThreadSleep(1);
    releaseAll(u);
}

drvEther_t *usbEtherGetEther(usbEther_t *u) { return u == nullptr ? nullptr : &u->ether; }
const usbEtherConfig_t *usbEtherConfig(usbEther_t *u) { return u == nullptr ? nullptr : &u->config; }
// Start, stop, suspend and resume return before anything has happened; the work queue does the
// rest later. Unlike the getters, they need a non-null core.
void usbEtherStart(usbEther_t *u) { osiWorkEnqueueLast(u->start_work, u->wq); }
void usbEtherStop(usbEther_t *u) { osiWorkEnqueueLast(u->stop_work, u->wq); }
void usbEtherSuspend(usbEther_t *u) { osiWorkEnqueueLast(u->suspend_work, u->wq); }
void usbEtherResume(usbEther_t *u) { osiWorkEnqueueLast(u->resume_work, u->wq); }
bool usbEtherIsOnline(usbEther_t *u) { return u != nullptr && u->dev_online; }
bool usbEtherIsUp(usbEther_t *u) { return u != nullptr && u->net_link_on; }
