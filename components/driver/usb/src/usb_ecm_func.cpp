/* The CDC ECM network function: a control interface with its notification
 * endpoint and a data interface whose alternate 1 carries Ethernet frames
 * through the USB Ethernet core without a protocol header. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('F', 'E', 'C', 'M')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "drv_serial.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "usb_ether.h"

namespace {

// Presents a CDC ECM network interface to the USB host and ties it to the Ethernet core.
// createEcmFunc lays out a descriptor template, ecmBind claims the resources and patches their
// numbers into it, and ecmFill copies it out. Selecting alternate 1 of the data interface enables
// the bulk endpoints and starts the core; another alternate or a disable stops them. Link changes
// reach the host as two messages in turn, connection then speed, which share one transfer and one
// buffer. The notify fields carry that sequence and are tested and changed inside critical
// sections, since completions advance it too.
constexpr uint32_t kEcmPayloadMax = 2048;
constexpr uint32_t kRateHigh = 425984000u;
constexpr uint32_t kRateOther = 9728000u;

// Packed so that ecmFill can copy the struct straight to the wire: 8+9+5+5+13+7+9+9+7+7 = 79
// bytes. The member order is the order in which the host parses the descriptors.
struct OSI_PACKED EcmDesc {
    uint8_t iad[8];
    usb_interface_descriptor_t ctrl;
    uint8_t header[5];
    uint8_t unio[5];
    uint8_t ether[13];
    usb_endpoint_descriptor_t notify;
    usb_interface_descriptor_t data_nop;
    usb_interface_descriptor_t data;
    usb_endpoint_descriptor_t in;
    usb_endpoint_descriptor_t out;
};
static_assert(sizeof(EcmDesc) == 79, "ECM descriptors are 79 bytes");

// Names the message to send next, not the one in flight: while the connection message is on its
// way the state is already kNotifySpeed.
enum NotifyState : uint8_t { kNotifyNone = 0, kNotifyConnect = 1, kNotifySpeed = 2 };

struct FEcm {
    // Must stay the first member: fecm() casts the function pointer back to FEcm, and ecmDestroy
    // frees the whole object through it.
    copsFunc_t func;
    EcmDesc desc;
    // Signed so that -1 can mean "not assigned"; 0 is a valid interface number.
    int8_t ctrl_id, data_id;
    usbEp_t *notify_ep, *in_ep, *out_ep;
    usbXfer_t *notify_xfer;
    // Holds an 8-byte header plus, for the speed message, two 32-bit rates. It must not be
    // rewritten while notify_busy is set.
    uint8_t notify_buf[16];
    usbEther_t *usbe;
    bool data_running;
    bool is_open;
    volatile NotifyState notify_state;
    // notify_pending folds any number of changes made during a running sequence into one more
    // sequence, which reports the state as it is then.
    volatile bool notify_busy, notify_pending;
    volatile bool notify_replaced; /* the connection message in flight was taken back */
    usbString_t iad_str, data_str, ctrl_str, mac_str;
    char mac_text[13];
};

FEcm *fecm(copsFunc_t *f) { return reinterpret_cast<FEcm *>(f); }

// Puts back the state it saved, so sections may nest: notifyComplete takes its own while
// replaceUnreadConnection still holds one.
struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

// Without a controller the high speed size of 512 is the answer, as it is for a speed that is
// neither low nor full.
uint16_t bulkMps(udc_t *udc)
{
    int speed = udc != nullptr ? udc->speed : USB_SPEED_HIGH;
    return speed == USB_SPEED_LOW ? 8 : speed == USB_SPEED_FULL ? 64 : 512;
}

/* Sends the notification of the current state; called with the xfer free. */
void notifyStep(FEcm *e)
{
    uint8_t *b = e->notify_buf;
    uint32_t len;
    {
        // Message, next state and busy flag change in one section, so two callers can never both
        // fill the buffer or queue the transfer.
        Critical c;
        if (e->notify_state == kNotifyNone || e->notify_busy)
            return;
        if (e->notify_state == kNotifyConnect) {
            // The connected flag is read from is_open when the message is built, not when the
            // change was reported, so a delayed message still carries the current state.
            const uint8_t m[8] = {0xA1, 0x00, uint8_t(e->is_open ? 1 : 0), 0, uint8_t(e->ctrl_id), 0, 0, 0};
            memcpy(b, m, 8);
            len = 8;
            e->notify_state = kNotifySpeed;
        } else {
            // Speed change message: the length field of 8 covers the two rates that follow, and
            // both directions report the same one.
            const uint8_t m[8] = {0xA1, 0x2A, 0, 0, uint8_t(e->ctrl_id), 0, 8, 0};
            memcpy(b, m, 8);
            uint32_t rate = e->func.controller != nullptr && e->func.controller->speed == USB_SPEED_HIGH ? kRateHigh
                                                                                                        : kRateOther;
            put32(b + 8, rate);
            put32(b + 12, rate);
            len = 16;
            e->notify_state = kNotifyNone;
        }
        e->notify_busy = true;
    }
    OSI_LOGI("ecm notify:%d,%d", b[1], b[2]);
    e->notify_xfer->buf = b;
    e->notify_xfer->length = len;
    e->notify_xfer->zlp = 0;
    // Queued outside the section; notify_busy alone keeps the transfer reserved here. If the queue
    // refuses it, no completion will follow, so busy and state are reset by hand, or later
    // notifications would wait forever.
    if (udcEpQueue(e->func.controller, e->notify_ep, e->notify_xfer) < 0) {
        OSI_LOGW("ecm notify queue failed");
        Critical c;
        e->notify_busy = false;
        e->notify_state = kNotifyNone;
    }
}

/* A connection message still waiting for the host's poll says a state that
 * is no longer true: it is taken back and the current state goes in its
 * place. A host told "disconnected" and at once "connected" may lose the
 * second (Linux's usbnet drops a carrier-on that arrives while it still
 * handles the carrier-off), and keeps its link down for good. Returns false
 * when the message in flight is not one that can be replaced. */
bool replaceUnreadConnection(FEcm *e)
{
    Critical c; /* the dequeue completes the transfer at once, in here */
    // Busy together with kNotifySpeed means that the connection message is in flight. With the
    // speed message in flight the state is kNotifyNone, and there is nothing out of date to take
    // back.
    if (!e->notify_busy || e->notify_state != kNotifySpeed || e->notify_replaced)
        return false;
    // Set before the dequeue because notifyComplete runs inside it and reads the flag. On a
    // cancelled status it clears the flag, goes back to kNotifyConnect and queues a fresh message.
    // Example: "disconnected" is unread when is_open turns true; it is cancelled, and a message
    // with value 1 takes its place before the dequeue returns.
    e->notify_replaced = true;
    udcEpDequeue(e->func.controller, e->notify_ep, e->notify_xfer);
    if (e->notify_replaced) { /* the host had taken it after all: nothing was cancelled */
        e->notify_replaced = false;
        return false;
    }
    return true;
}

void notifyConnect(FEcm *e)
{
    if (replaceUnreadConnection(e))
        return;
    {
        Critical c;
        // A sequence is under way: leave a mark, and notifyComplete starts a new one after the
        // speed message.
        if (e->notify_busy || e->notify_state != kNotifyNone) {
            e->notify_pending = true;
            OSI_LOGI("emc notify busy:%d", e->notify_state);
            return;
        }
        e->notify_state = kNotifyConnect;
    }
    notifyStep(e);
}

void notifyComplete(usbEp_t *, usbXfer_t *x)
{
    auto *e = static_cast<FEcm *>(x->param);
    {
        Critical c;
        e->notify_busy = false;
        // Tells a deliberate replacement from a cancel with another cause, such as the endpoint
        // being disabled. The latter falls to the next branch, which drops the sequence and the
        // pending mark.
        if (x->status == USB_XFER_CANCELLED && e->notify_replaced) {
            e->notify_replaced = false;
            e->notify_state = kNotifyConnect;
        } else if (x->status != USB_XFER_DONE) {
            e->notify_state = kNotifyNone;
            e->notify_pending = false;
            return;
        }
        // Reached with kNotifyNone only after the speed message is done, so a pending change never
        // cuts between the two messages.
        if (e->notify_state == kNotifyNone && e->notify_pending) {
            e->notify_pending = false;
            e->notify_state = kNotifyConnect;
        }
    }
    // Sends the speed message after a connection message, or the first message of a restarted
    // sequence; with kNotifyNone it returns at once.
    notifyStep(e);
}

int ecmNetupCb(usbEther_t *u)
{
    auto *e = static_cast<FEcm *>(usbEtherConfig(u)->dev_priv);
    // Until the host selects alternate 1 the link can't come up; the negative result makes
    // etherNetup undo its own steps.
    if (!e->data_running)
        return -128;
    e->is_open = true;
    notifyConnect(e);
    return 0;
}

void ecmNetdownCb(usbEther_t *u)
{
    auto *e = static_cast<FEcm *>(usbEtherConfig(u)->dev_priv);
    // Cleared before notifying, because the message takes its value from this flag.
    e->is_open = false;
    notifyConnect(e);
}

// Harmless when already stopped, so ecmSetAlt and ecmDisable call it without checking.
// usbEtherStop only queues work: the disconnect event comes later, on the core's work queue.
void dataStop(FEcm *e)
{
    if (!e->data_running)
        return;
    e->data_running = false;
    udcEpDisable(e->func.controller, e->in_ep);
    udcEpDisable(e->func.controller, e->out_ep);
    usbEtherStop(e->usbe);
}

uint32_t ecmFill(copsFunc_t *f, void *buf, uint32_t size)
{
    FEcm *e = fecm(f);
    // The bus speed decides the packet size, so both bulk descriptors are refreshed on each call,
    // even when the buffer then proves too small and 0 is returned.
    uint16_t mps = bulkMps(f->controller);
    e->desc.in.wMaxPacketSize = mps;
    e->desc.out.wMaxPacketSize = mps;
    if (size < sizeof(EcmDesc))
        return 0;
    memcpy(buf, &e->desc, sizeof(EcmDesc));
    return sizeof(EcmDesc);
}

// Releases whatever a complete or half-finished bind obtained, skipping what is null or
// unassigned. The core goes before the endpoints because destroying it still dequeues and frees
// transfers on them.
void ecmUndo(FEcm *e)
{
    cops_t *c = e->func.cops;
    udc_t *udc = e->func.controller;
    if (e->usbe != nullptr) {
        /* The network side lets go first: a downlink in progress finishes
         * with the transmit requests before they are freed. */
        netdevExit();
        usbEtherDestroy(e->usbe);
    }
    e->usbe = nullptr;
    if (e->notify_xfer != nullptr)
        udcXferFree(udc, e->notify_xfer);
    e->notify_xfer = nullptr;
    for (usbEp_t **ep : {&e->notify_ep, &e->in_ep, &e->out_ep}) {
        if (*ep != nullptr)
            udcEpFree(udc, *ep);
        *ep = nullptr;
    }
    if (e->ctrl_id >= 0)
        copsRemoveInterface(c, e->ctrl_id);
    if (e->data_id >= 0)
        copsRemoveInterface(c, e->data_id);
    e->ctrl_id = e->data_id = -1;
    for (usbString_t *s : {&e->iad_str, &e->data_str, &e->ctrl_str, &e->mac_str})
        if (s->id != 0)
            copsRemoveString(c, s);
}

int ecmBind(copsFunc_t *f, cops_t *c, udc_t *udc)
{
    FEcm *e = fecm(f);
    // The two numbers must be consecutive, control first: the association descriptor names only
    // the first interface and a count of 2.
    e->ctrl_id = int8_t(copsAssignInterface(c, f));
    e->data_id = int8_t(copsAssignInterface(c, f));
    // mac_str points at this buffer: 12 hex digits without separators plus the terminator fill its
    // 13 bytes.
    snprintf(e->mac_text, sizeof(e->mac_text), "%02x%02x%02x%02x%02x%02x", g_ecmHostMac[0], g_ecmHostMac[1],
             g_ecmHostMac[2], g_ecmHostMac[3], g_ecmHostMac[4], g_ecmHostMac[5]);
    uint8_t sIad = copsAssignStringId(c, &e->iad_str);
    uint8_t sData = copsAssignStringId(c, &e->data_str);
    uint8_t sCtrl = copsAssignStringId(c, &e->ctrl_str);
    uint8_t sMac = copsAssignStringId(c, &e->mac_str);
    e->notify_ep = udcEpAlloc(udc, &e->desc.notify);
    e->in_ep = udcEpAlloc(udc, &e->desc.in);
    e->out_ep = udcEpAlloc(udc, &e->desc.out);
    e->notify_xfer = e->notify_ep != nullptr ? udcXferAlloc(udc, e->notify_ep) : nullptr;
    // Everything is requested first and checked once, so one failure path serves all. A missing
    // notify endpoint shows up here as a null notify_xfer.
    if (e->ctrl_id < 0 || e->data_id < 0 || sIad == 0 || sData == 0 || sCtrl == 0 || sMac == 0 ||
        e->in_ep == nullptr || e->out_ep == nullptr || e->notify_xfer == nullptr) {
        OSI_LOGE("ecm bind failed");
        ecmUndo(e);
        return -1;
    }
    e->notify_xfer->param = e;
    e->notify_xfer->complete = notifyComplete;
    usbEtherConfig_t cfg = {};
    cfg.ops.netup_cb = ecmNetupCb;
    cfg.ops.netdown_cb = ecmNetdownCb;
    cfg.name = f->name;
    cfg.udc = udc;
    cfg.tx_ep = e->in_ep;
    cfg.rx_ep = e->out_ep;
    cfg.payload_max_size = kEcmPayloadMax;
    // No header and no wrap or unwrap hooks: frames start at the first byte of the buffer, and the
    // core only checks their minimum length.
    cfg.dev_proto_head_len = 0;
    cfg.host_mac = g_ecmHostMac;
    cfg.dev_mac = kEcmDevMac;
    cfg.dev_priv = e;
    e->usbe = usbEtherCreate(&cfg);
    if (e->usbe == nullptr) {
        ecmUndo(e);
        return -1;
    }
    // Comes after the core exists; ecmUndo pairs it with netdevExit whenever usbe is set.
    netdevInit(usbEtherGetEther(e->usbe));
    EcmDesc &d = e->desc;
    // From here the numbers known only after binding replace the zeros left by createEcmFunc.
    d.iad[2] = uint8_t(e->ctrl_id);
    d.iad[7] = sIad;
    d.ctrl.bInterfaceNumber = uint8_t(e->ctrl_id);
    d.ctrl.iInterface = sCtrl;
    d.unio[3] = uint8_t(e->ctrl_id);
    d.unio[4] = uint8_t(e->data_id);
    d.ether[3] = sMac;
    d.notify.bEndpointAddress = e->notify_ep->address;
    d.data_nop.bInterfaceNumber = uint8_t(e->data_id);
    d.data_nop.iInterface = sData;
    d.data.bInterfaceNumber = uint8_t(e->data_id);
    d.data.iInterface = sData;
    d.in.bEndpointAddress = e->in_ep->address;
    d.out.bEndpointAddress = e->out_ep->address;
    return 0;
}

void ecmUnbind(copsFunc_t *f) { ecmUndo(fecm(f)); }
void ecmDestroy(copsFunc_t *f) { free(f); }

int ecmSetAlt(copsFunc_t *f, uint8_t intf, uint8_t alt)
{
    FEcm *e = fecm(f);
    OSI_LOGI("ecm set alt %u/%u", intf, alt);
    // The control interface ignores the alternate number; selecting it just enables the
    // notification endpoint.
    if (intf == uint8_t(e->ctrl_id)) {
        int rc = udcEpEnable(f->controller, e->notify_ep);
        if (rc < 0)
            OSI_LOGE("ecm notify ep enable failed %d", rc);
        return rc < 0 ? rc : 0;
    }
    if (intf != uint8_t(e->data_id))
        return -22;
    // Stops first even for alternate 1, so selecting it again gives a clean restart of the
    // endpoints and the core.
    dataStop(e);
    if (alt != 1)
        return 0;
    // If the first enable fails the second is not tried, yet both are disabled, so neither stays
    // half set up.
    if (udcEpEnable(f->controller, e->in_ep) < 0 || udcEpEnable(f->controller, e->out_ep) < 0) {
        udcEpDisable(f->controller, e->in_ep);
        udcEpDisable(f->controller, e->out_ep);
        OSI_LOGE("ecm data ep enable failed");
        return -32;
    }
    // Must be true before the core starts: its connect event may lead the network side to bring
    // the link up, which ecmNetupCb refuses while this is false.
    e->data_running = true;
    usbEtherStart(e->usbe);
    notifyConnect(e);
    return 0;
}

int ecmSetup(copsFunc_t *f, const usb_device_request_t *r)
{
    FEcm *e = fecm(f);
    // Only the packet filter request addressed to the control interface is accepted. Its value is
    // logged and not stored.
    if (r->bRequestType == 0x21 && r->bRequest == 0x43 && r->wLength == 0 && r->wIndex == uint16_t(e->ctrl_id)) {
        OSI_LOGI("ecm packet filter %04x", r->wValue);
        return 0;
    }
    OSI_LOGW("ecm request %02x %02x %04x %04x %u refused", r->bRequestType, r->bRequest, r->wValue, r->wIndex,
             r->wLength);
    return -22;
}

void ecmDisable(copsFunc_t *f)
{
    FEcm *e = fecm(f);
    dataStop(e);
    if (e->notify_ep != nullptr)
        udcEpDisable(f->controller, e->notify_ep);
}

void ecmSuspend(copsFunc_t *f)
{
    OSI_LOGI("ecm Data Suspend");
    if (fecm(f)->usbe != nullptr)
        usbEtherSuspend(fecm(f)->usbe);
}

void ecmResume(copsFunc_t *f)
{
    OSI_LOGI("ecm Data Resume");
    // usbe is null before a bind and after ecmUndo, when there is no core to inform.
    if (fecm(f)->usbe != nullptr)
        usbEtherResume(fecm(f)->usbe);
}

} // namespace

copsFunc_t *createEcmFunc(void)
{
    // Zeroed memory gives null handles, no string ids and an idle notification state; only the
    // interface ids need another start value.
    auto *e = static_cast<FEcm *>(calloc(1, sizeof(FEcm)));
    if (e == nullptr) {
        OSI_LOGE("ecm create: no memory");
        return nullptr;
    }
    e->func.name = DRV_SERIAL_NAME('F', 'E', 'C', 'M');
    e->ctrl_id = e->data_id = -1;
    e->iad_str.s = "CDC Ethernet Control Modle (ECM)";
    e->data_str.s = "CDC Ethernet Data";
    e->ctrl_str.s = "CDC ECM";
    e->mac_str.s = e->mac_text;
    EcmDesc &d = e->desc;
    const uint8_t iad[8] = {8, USB_DT_INTERFACE_ASSOCIATION, 0, 2, 2, 6, 0, 0};
    const uint8_t header[5] = {5, 0x24, 0x00, 0x10, 0x01};
    const uint8_t unio[5] = {5, 0x24, 0x06, 0, 0};
    // The bytes EA 05 are the largest frame, 0x05EA = 1514: 1500 bytes of payload and a 14-byte
    // Ethernet header.
    const uint8_t ether[13] = {13, 0x24, 0x0F, 0, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0};
    memcpy(d.iad, iad, sizeof(iad));
    memcpy(d.header, header, sizeof(header));
    memcpy(d.unio, unio, sizeof(unio));
    memcpy(d.ether, ether, sizeof(ether));
    d.ctrl = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 0, 1, 0x02, 0x06, 0x00, 0};
    d.notify = usb_endpoint_descriptor_t{7, USB_DT_ENDPOINT, 0x80, 3, 16, 32};
    // Alternate 0 has no endpoints, so no data can flow until the host picks alternate 1 with its
    // two bulk endpoints.
    d.data_nop = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 0, 0, 0x0A, 0, 0, 0};
    d.data = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 1, 2, 0x0A, 0, 0, 0};
    d.in = usb_endpoint_descriptor_t{7, USB_DT_ENDPOINT, 0x80, 2, 512, 0};
    d.out = usb_endpoint_descriptor_t{7, USB_DT_ENDPOINT, 0x00, 2, 512, 0};
    // Filled by position: resume stands before suspend here, and swapping two entries of the same
    // signature would still compile.
    e->func.ops = copsFuncOpt_t{ecmFill,   ecmBind,    ecmUnbind, ecmDestroy, ecmSetup,
                                ecmSetAlt, ecmDisable, ecmResume, ecmSuspend};
    return &e->func;
}
