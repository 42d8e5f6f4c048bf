/* The RNDIS network function: descriptors and interfaces, the control
 * requests that carry RNDIS messages, the interrupt endpoint that announces
 * responses, and the 44-byte packet header around every Ethernet frame of
 * the data channel (the USB Ethernet core). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'D', 'I', 'S')

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "drv_serial.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "usb_ether.h"

namespace {

// The limit handed to the Ethernet core as payload_max_size; the 44 header bytes are declared
// separately through dev_proto_head_len.
constexpr uint32_t kRndisPayloadMax = 2048;
// In 100 bit/s units 4259840 stands for about 426 Mbit/s, and 97280 below for about 9.7 Mbit/s.
// rndisNetupCb picks one of the two when the link comes up.
constexpr uint32_t kSpeedHigh = 4259840;  /* 100 bit/s units */
constexpr uint32_t kSpeedOther = 97280;
constexpr uint32_t kHead = RNDIS_PACKET_HEADER_LEN;

// Packed, and in the order the host reads it, because rndisFill copies the whole struct into the
// configuration descriptor with one memcpy. The sizes add up as 8+9+5+5+4+5+7+9+7+7 = 66; a
// reordered or padded member would corrupt what the host parses.
struct OSI_PACKED RndisDesc {
    uint8_t iad[8];
    usb_interface_descriptor_t ctrl;
    uint8_t header[5];
    uint8_t call_mgmt[5];
    uint8_t acm[4];
    uint8_t unio[5];
    usb_endpoint_descriptor_t notify;
    usb_interface_descriptor_t data;
    usb_endpoint_descriptor_t in;
    usb_endpoint_descriptor_t out;
};
static_assert(sizeof(RndisDesc) == 66, "RNDIS descriptors are 66 bytes");

struct FRndis {
    // Must stay the first member: frndis casts a copsFunc_t pointer straight to FRndis, and
    // rndisDestroy frees the allocation through that same pointer.
    copsFunc_t func;
    RndisDesc desc;
    // -1 means that no interface is assigned. Zero cannot serve as the empty value because it is a
    // valid interface number.
    int8_t ctrl_id, data_id;
    uint32_t vendorID;
    rndisParams_t *params;
    char manufacturer[16];
    usbEp_t *notify_ep, *in_ep, *out_ep;
    usbXfer_t *notify_xfer;
    // The notification transfer points into this buffer, so it lives in the function object and
    // not on the stack of queueNotify.
    uint8_t notify_buf[8];
    // Announcements still owed to the host, including the one in flight. There is a single
    // notify_xfer, so it is queued only on the step from 0 to 1 or from its own completion.
    uint32_t notify_count; /* changed with interrupts masked */
    usbEther_t *usbe;
    // rndisSetAlt gives the RNDIS layer the address of this field, so a filter request stored here
    // is visible there without another call.
    uint16_t cdc_filter;
    bool enable; /* the data channel's endpoints are enabled */
    usbString_t iad_str, data_str, ctrl_str;
};

FRndis *frndis(copsFunc_t *f) { return reinterpret_cast<FRndis *>(f); }

// Masks interrupts from its declaration to the end of the enclosing block and restores the saved
// state there. The announcement code closes the block before it queues a transfer, so interrupts
// are not masked during the queueing.
struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

// Assembles a little-endian word byte by byte, so the message needs no alignment and the CPU's
// byte order does not matter. Each byte is widened before its shift; otherwise a top byte of 0x80
// or more would be shifted into the sign bit of an int.
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

/* ---- response announcement ---- */

bool queueNotify(FRndis *r)
{
    put32(r->notify_buf, 1); /* RESPONSE_AVAILABLE */
    put32(r->notify_buf + 4, 0);
    r->notify_xfer->buf = r->notify_buf;
    r->notify_xfer->length = 8;
    r->notify_xfer->zlp = 0;
    return udcEpQueue(r->func.controller, r->notify_ep, r->notify_xfer) >= 0;
}

// Registered with the RNDIS layer in createRndisFunc, with the function object as its argument.
// Three responses in quick succession raise the count to 1, 2 and 3 but queue one transfer;
// notifyComplete then counts 2, 1, 0 and queues the transfer again after the first two steps.
void responseAvailable(void *param)
{
    auto *r = static_cast<FRndis *>(param);
    bool first;
    {
        Critical c;
        first = r->notify_count++ == 0;
    }
    if (first && !queueNotify(r)) {
        Critical c;
        // Takes back this call's own announcement. If the count stayed above zero with nothing in
        // flight, no later response would find it at 0 and queue the transfer.
        r->notify_count--;
        OSI_LOGW("rndis notify queue failed");
    }
}

void notifyComplete(usbEp_t *, usbXfer_t *x)
{
    auto *r = static_cast<FRndis *>(x->param);
    if (x->status != USB_XFER_DONE) {
        // A failed or cancelled transfer drops everything still owed. Nothing is in flight any
        // more, so the count has to be zero for the next response to start a new announcement.
        r->notify_count = 0;
        if (x->status != USB_XFER_CANCELLED)
            OSI_LOGW("rndis notify failed %d", x->status);
        return;
    }
    bool more;
    {
        Critical c;
        // The first test keeps the unsigned count from wrapping below zero when rndisSetAlt has
        // reset it in the meantime. The decrement removes the announcement just delivered, and
        // what remains decides whether another one follows.
        more = r->notify_count > 0 && --r->notify_count > 0;
    }
    if (more && !queueNotify(r)) {
        r->notify_count = 0;
        OSI_LOGW("rndis notify queue failed");
    }
}

/* ---- the data channel's hooks ---- */

int rndisNetupCb(usbEther_t *u)
{
    auto *r = static_cast<FRndis *>(usbEtherConfig(u)->dev_priv);
    // The data endpoints belong to the data interface's alternate setting. Until rndisSetAlt has
    // enabled them the network side is refused with a negative code, and no connection is
    // signalled to the host.
    if (!r->enable)
        return -19;
    udc_t *udc = r->func.controller;
    rndis_set_param_medium(r->params, 0, udc != nullptr && udc->speed == USB_SPEED_HIGH ? kSpeedHigh : kSpeedOther);
    rndis_signal_connect(r->params);
    return 0;
}

void rndisNetdownCb(usbEther_t *u)
{
    auto *r = static_cast<FRndis *>(usbEtherConfig(u)->dev_priv);
    rndis_set_param_medium(r->params, 0, 0);
    rndis_signal_disconnect(r->params);
}

void rndisWrapPre(usbEther_t *, void *head)
{
    auto *b = static_cast<uint8_t *>(head);
    // Clearing the header first leaves zero in the fields that neither this hook nor rndisWrap
    // writes.
    memset(b, 0, kHead);
    put32(b, RNDIS_MSG_PACKET);
    // The data offset counts from the offset field itself, which sits at byte 8. 8 + 36 = 44, so
    // the frame starts directly behind the header.
    put32(b + 8, 36);
}

// Completes a header that rndisWrapPre has prepared, writing only the two fields that depend on
// the frame. A 1514-byte frame gives message length 1558 and data length 1514.
void rndisWrap(usbEther_t *, void *head, uint32_t size)
{
    auto *b = static_cast<uint8_t *>(head);
    put32(b + 4, kHead + size);
    put32(b + 12, size);
}

/* A packet message from the host: its header's offset and length must
 * place the frame inside both the message and the transfer. */
bool rndisUnwrap(usbEther_t *, const void *buf, uint32_t size, const void **frame, uint32_t *frameSize)
{
    auto *b = static_cast<const uint8_t *>(buf);
    if (size < kHead) {
        OSI_LOGW("rndis packet of %u bytes refused", (unsigned)size);
        return false;
    }
    uint32_t type = get32(b), msgLen = get32(b + 4), off = get32(b + 8), len = get32(b + 12);
    if (type != RNDIS_MSG_PACKET) {
        OSI_LOGW("rndis data message type %08x refused", (unsigned)type);
        return false;
    }
    // The message may claim more bytes than arrived, and the transfer may hold more than the
    // message claims; the smaller of the two bounds the frame.
    uint32_t limit = msgLen < size ? msgLen : size;
    // The sum is formed in 64 bits so that large host values cannot wrap. With offset 36 and
    // length 1514 it is 36 + 8 + 1514 = 1558, which just fits a 1558-byte message. Frames shorter
    // than an Ethernet header are refused too. The accepted frame is returned as a pointer into
    // the receive buffer, without a copy.
    if (off > limit || len > limit || uint64_t(off) + 8 + len > limit || len < DRV_ETH_HDR_LEN) {
        OSI_LOGW("rndis packet offset %u length %u outside %u bytes", (unsigned)off, (unsigned)len, (unsigned)limit);
        return false;
    }
    *frame = b + 8 + off;
    *frameSize = len;
    return true;
}

/* ---- control requests ---- */

void commandDone(usbEp_t *, usbXfer_t *x)
{
    auto *r = static_cast<FRndis *>(x->param);
    if (x->status != USB_XFER_DONE)
        return;
    // Parses the bytes that really arrived, not the length the setup announced. A refused message
    // is only logged, since the data stage is already over by then.
    int rc = rndis_msg_parser(r->params, static_cast<const uint8_t *>(x->buf), x->actual);
    if (rc < 0)
        OSI_LOGW("rndis message refused %d", rc);
}

void ctrlNop(usbEp_t *, usbXfer_t *) {}

int rndisSetup(copsFunc_t *f, const usb_device_request_t *req)
{
    FRndis *r = frndis(f);
    copsCtrl_t *ctrl = copsGetCtrl(f->cops);
    // Request type and request are joined into one number, type in the high byte: 0x21 and 0x00
    // give 0x2100.
    uint16_t code = uint16_t(req->bRequestType << 8 | req->bRequest);
    if (ctrl != nullptr && req->wIndex == uint16_t(r->ctrl_id) && req->wValue == 0 && code == 0x2100) {
        /* SEND_ENCAPSULATED_COMMAND: the message arrives in the data stage,
         * which must fit the control buffer. */
        if (req->wLength == 0 || req->wLength > ctrl->bufsize) {
            OSI_LOGW("rndis command of %u bytes refused", req->wLength);
            return -1;
        }
        // Only the reception is queued here; commandDone parses the message once the data stage
        // has ended. It casts param back to FRndis, so param and complete have to be set together.
        ctrl->xfer->buf = ctrl->buffer;
        ctrl->xfer->length = req->wLength;
        ctrl->xfer->zlp = 0;
        ctrl->xfer->param = r;
        ctrl->xfer->complete = commandDone;
        return udcEpQueue(f->controller, f->controller->ep0, ctrl->xfer) < 0 ? -1 : 0;
    }
    if (ctrl != nullptr && req->wIndex == uint16_t(r->ctrl_id) && req->wValue == 0 && code == 0xA101) {
        /* GET_ENCAPSULATED_RESPONSE */
        uint32_t len = 0;
        uint8_t *buf = rndis_get_next_response(r->params, &len);
        if (buf == nullptr) {
            /* Nothing ready: the one zero byte RNDIS prescribes, so that the
             * request ends instead of leaving endpoint 0 without its data
             * stage (the host would time out and the control pipe stall). */
            static const uint8_t kNone = 0;
            buf = const_cast<uint8_t *>(&kNone);
            len = 1;
        }
        // The copy below would run past the end of the control buffer, so the system stops here
        // instead.
        if (len > ctrl->bufsize) {
            OSI_LOGE("rndis response of %u bytes exceeds the control buffer", (unsigned)len);
            osiPanic();
        }
        memcpy(ctrl->buffer, buf, len);
        // The static placeholder byte did not come from the RNDIS layer and must not be given back
        // to it; it is recognised as a single zero byte. A real response can be released at once
        // because the transfer sends the copy in the control buffer.
        if (len > 1 || buf[0] != 0)
            rndis_free_response(r->params, buf);
        uint32_t n = len < req->wLength ? len : req->wLength;
        ctrl->xfer->buf = ctrl->buffer;
        ctrl->xfer->length = n;
        // An answer shorter than the host asked for requests a closing zero-length packet. Without
        // one, an answer that exactly fills its last packet would not show the host where it ends.
        ctrl->xfer->zlp = n < req->wLength ? 1 : 0;
        ctrl->xfer->param = r;
        ctrl->xfer->complete = ctrlNop;
        return udcEpQueue(f->controller, f->controller->ep0, ctrl->xfer) < 0 ? -1 : 0;
    }
    if (code == 0x2143 && req->wLength == 0) {
        OSI_LOGI("rndis cdc filter %04x", req->wValue);
        r->cdc_filter = req->wValue;
        return 0;
    }
    OSI_LOGW("rndis request %02x %02x %04x %04x %u refused", req->bRequestType, req->bRequest, req->wValue,
             req->wIndex, req->wLength);
    return -1;
}

/* ---- function operations ---- */

uint32_t rndisFill(copsFunc_t *f, void *buf, uint32_t size)
{
    FRndis *r = frndis(f);
    // Without a controller the high-speed sizes are assumed. Low speed gives 8, full speed 64, and
    // other values, unknown included, give 512.
    int speed = f->controller != nullptr ? f->controller->speed : USB_SPEED_HIGH;
    uint16_t mps = speed == USB_SPEED_LOW ? 8 : speed == USB_SPEED_FULL ? 64 : 512;
    r->desc.in.wMaxPacketSize = mps;
    r->desc.out.wMaxPacketSize = mps;
    // A buffer that is too small receives nothing, so a partial descriptor set is never produced.
    if (size < sizeof(RndisDesc))
        return 0;
    memcpy(buf, &r->desc, sizeof(RndisDesc));
    return sizeof(RndisDesc);
}

void dataStop(FRndis *r)
{
    // Makes a second stop harmless. The flag falls before the endpoints are disabled, so
    // rndisNetupCb already refuses while the rest is being taken down.
    if (!r->enable)
        return;
    r->enable = false;
    udcEpDisable(r->func.controller, r->in_ep);
    udcEpDisable(r->func.controller, r->out_ep);
    usbEtherStop(r->usbe);
}

// Serves both a failed bind and a normal unbind, so it has to cope with a half-built function:
// each resource is tested before its release and then marked empty.
void rndisUndo(FRndis *r)
{
    cops_t *c = r->func.cops;
    udc_t *udc = r->func.controller;
    if (r->usbe != nullptr) {
        /* The network side lets go first: a downlink in progress finishes
         * with the transmit requests before they are freed. */
        netdevExit();
        usbEtherDestroy(r->usbe);
    }
    r->usbe = nullptr;
    // The transfer was allocated for the notification endpoint, so it goes before that endpoint is
    // freed in the loop below.
    if (r->notify_xfer != nullptr)
        udcXferFree(udc, r->notify_xfer);
    r->notify_xfer = nullptr;
    for (usbEp_t **ep : {&r->notify_ep, &r->in_ep, &r->out_ep}) {
        if (*ep != nullptr)
            udcEpFree(udc, *ep);
        *ep = nullptr;
    }
    if (r->ctrl_id >= 0)
        copsRemoveInterface(c, r->ctrl_id);
    if (r->data_id >= 0)
        copsRemoveInterface(c, r->data_id);
    r->ctrl_id = r->data_id = -1;
    for (usbString_t *s : {&r->iad_str, &r->data_str, &r->ctrl_str})
        if (s->id != 0)
            copsRemoveString(c, s);
}

int rndisBind(copsFunc_t *f, cops_t *c, udc_t *udc)
{
    FRndis *r = frndis(f);
    // The data endpoints come first because the Ethernet core takes them in its configuration.
    r->in_ep = udcEpAlloc(udc, &r->desc.in);
    r->out_ep = udcEpAlloc(udc, &r->desc.out);
    if (r->in_ep != nullptr && r->out_ep != nullptr) {
        usbEtherConfig_t cfg = {};
        cfg.ops = usbEtherDevOps_t{rndisNetupCb, rndisNetdownCb, rndisWrap, rndisUnwrap, rndisWrapPre};
        cfg.name = f->name;
        cfg.udc = udc;
        cfg.tx_ep = r->in_ep;
        cfg.rx_ep = r->out_ep;
        cfg.payload_max_size = kRndisPayloadMax;
        cfg.dev_proto_head_len = kHead;
        cfg.host_mac = g_ecmHostMac;
        cfg.dev_mac = kEcmDevMac;
        cfg.dev_priv = r;
        r->usbe = usbEtherCreate(&cfg);
    }
    if (r->usbe != nullptr)
        netdevInit(usbEtherGetEther(r->usbe));
    uint8_t sIad = copsAssignStringId(c, &r->iad_str);
    uint8_t sCtrl = copsAssignStringId(c, &r->ctrl_str);
    uint8_t sData = copsAssignStringId(c, &r->data_str);
    // Control and data interface are requested one after the other because the association
    // descriptor names just the first number and a count of 2, so the pair has to be consecutive.
    r->ctrl_id = int8_t(copsAssignInterface(c, f));
    r->data_id = int8_t(copsAssignInterface(c, f));
    r->notify_ep = udcEpAlloc(udc, &r->desc.notify);
    r->notify_xfer = r->notify_ep != nullptr ? udcXferAlloc(udc, r->notify_ep) : nullptr;
    // The steps above run on after a failure and leave 0, -1 or null behind. One test here catches
    // them all, and rndisUndo releases what did succeed.
    if (r->usbe == nullptr || sIad == 0 || sCtrl == 0 || sData == 0 || r->ctrl_id < 0 || r->data_id < 0 ||
        r->notify_xfer == nullptr) {
        OSI_LOGE("rndis bind failed");
        rndisUndo(r);
        return -1;
    }
    r->notify_xfer->param = r;
    r->notify_xfer->complete = notifyComplete;
    rndis_set_param_medium(r->params, 0, 0);
    rndis_set_param_vendor(r->params, r->vendorID, r->manufacturer);
    // Puts the numbers known only after assignment into the descriptor template: iad[2] is the
    // first interface, iad[7] its string, unio[3] the controlling interface and unio[4] the
    // subordinate one.
    RndisDesc &d = r->desc;
    d.iad[2] = uint8_t(r->ctrl_id);
    d.iad[7] = sIad;
    d.ctrl.bInterfaceNumber = uint8_t(r->ctrl_id);
    d.ctrl.iInterface = sCtrl;
    d.unio[3] = uint8_t(r->ctrl_id);
    d.unio[4] = uint8_t(r->data_id);
    d.notify.bEndpointAddress = r->notify_ep->address;
    d.data.bInterfaceNumber = uint8_t(r->data_id);
    d.data.iInterface = sData;
    d.in.bEndpointAddress = r->in_ep->address;
    d.out.bEndpointAddress = r->out_ep->address;
    return 0;
}

void rndisUnbind(copsFunc_t *f) { rndisUndo(frndis(f)); }

void rndisDestroy(copsFunc_t *f)
{
    // The RNDIS layer holds this object as its callback argument, so it is deregistered before the
    // memory goes.
    rndis_deregister(frndis(f)->params);
    free(f);
}

int rndisSetAlt(copsFunc_t *f, uint8_t intf, uint8_t alt)
{
    FRndis *r = frndis(f);
    OSI_LOGI("rndis set alt %u/%u", intf, alt);
    if (intf == uint8_t(r->ctrl_id)) {
        // A newly selected setting starts with no announcement in flight, so a leftover count
        // would block the first one.
        r->notify_count = 0;
        int rc = udcEpEnable(f->controller, r->notify_ep);
        if (rc < 0) {
            OSI_LOGE("rndis notify ep enable failed %d", rc);
            return -1;
        }
        return 0;
    }
    if (intf != uint8_t(r->data_id))
        return 0;
    // The host may select the setting again while the endpoints are running; they are then left as
    // they are.
    if (!r->enable) {
        if (udcEpEnable(f->controller, r->in_ep) < 0 || udcEpEnable(f->controller, r->out_ep) < 0) {
            // Either of the two may have been enabled before the failure, so both are disabled.
            udcEpDisable(f->controller, r->in_ep);
            udcEpDisable(f->controller, r->out_ep);
            OSI_LOGE("rndis data ep enable failed");
            return -1;
        }
        // Set before usbEtherStart, because the netup hook refuses as long as the flag is false.
        r->enable = true;
    }
    if (!usbEtherIsOnline(r->usbe))
        usbEtherStart(r->usbe);
    rndis_set_param_dev(r->params, r->usbe, &r->cdc_filter);
    return 0;
}

// Stops traffic but keeps endpoints, transfer and interface numbers, so a later rndisSetAlt can
// start again. Only rndisUndo releases them.
void rndisDisable(copsFunc_t *f)
{
    FRndis *r = frndis(f);
    rndis_uninit(r->params);
    if (r->notify_ep != nullptr)
        udcEpDisable(f->controller, r->notify_ep);
    dataStop(r);
    r->cdc_filter = 0;
}

void rndisSuspend(copsFunc_t *f)
{
    FRndis *r = frndis(f);
    OSI_LOGI("rndis Suspend, notify cnt %d", (int)r->notify_count);
    OSI_LOGI("rndis Data Suspend");
    if (r->usbe != nullptr)
        usbEtherSuspend(r->usbe);
}

void rndisResume(copsFunc_t *f)
{
    FRndis *r = frndis(f);
    OSI_LOGI("rndis Resume, notify cnt %d", (int)r->notify_count);
    OSI_LOGI("rndis Data Resume");
    if (r->usbe != nullptr)
        usbEtherResume(r->usbe);
}

} // namespace

copsFunc_t *createRndisFunc(void)
{
    // The zeroed memory matters: null pointers and zero string ids are what rndisUndo takes as
    // nothing to release.
    auto *r = static_cast<FRndis *>(calloc(1, sizeof(FRndis)));
    if (r == nullptr) {
        OSI_LOGE("rndis create: no memory");
        return nullptr;
    }
    r->func.name = DRV_SERIAL_NAME('N', 'D', 'I', 'S');
    r->ctrl_id = r->data_id = -1;
    r->vendorID = DRV_USB_CHIP_VID;
    // Copies at most 15 characters, so the zeroed last byte always ends the string.
    strncpy(r->manufacturer, "DRAVIK", sizeof(r->manufacturer) - 1);
    r->params = rndis_register(responseAvailable, r);
    if (r->params == nullptr) {
        OSI_LOGE("rndis create: no parameters");
        free(r);
        return nullptr;
    }
    r->iad_str.s = "RNDIS";
    r->ctrl_str.s = "RNDIS Communications Control";
    r->data_str.s = "RNDIS Ethernet Data";
    RndisDesc &d = r->desc;
    // Bytes 2 and 7 are placeholders that rndisBind fills in; the 2 at byte 3 is the number of
    // interfaces grouped here.
    const uint8_t iad[8] = {8, USB_DT_INTERFACE_ASSOCIATION, 0, 2, 0xE0, 0x01, 0x03, 0};
    const uint8_t header[5] = {5, 0x24, 0x00, 0x10, 0x01};
    const uint8_t callMgmt[5] = {5, 0x24, 0x01, 0x00, 0x01};
    const uint8_t acm[4] = {4, 0x24, 0x02, 0x00};
    const uint8_t unio[5] = {5, 0x24, 0x06, 0, 0};
    memcpy(d.iad, iad, sizeof(iad));
    memcpy(d.header, header, sizeof(header));
    memcpy(d.call_mgmt, callMgmt, sizeof(callMgmt));
    memcpy(d.acm, acm, sizeof(acm));
    memcpy(d.unio, unio, sizeof(unio));
    d.ctrl = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 0, 1, 0xE0, 0x01, 0x03, 0};
    // The packet size of 8 matches the notification, which therefore fits one packet.
    d.notify = usb_endpoint_descriptor_t{7, USB_DT_ENDPOINT, 0x80, 3, 8, 0x10};
    d.data = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 0, 2, 0x0A, 0, 0, 0};
    d.in = usb_endpoint_descriptor_t{7, USB_DT_ENDPOINT, 0x80, 2, 512, 0};
    d.out = usb_endpoint_descriptor_t{7, USB_DT_ENDPOINT, 0x00, 2, 512, 0};
    // Filled by position, with resume ahead of suspend. Both have the same signature, so swapping
    // them would still compile.
    r->func.ops = copsFuncOpt_t{rndisFill,   rndisBind,    rndisUnbind, rndisDestroy, rndisSetup,
                                rndisSetAlt, rndisDisable, rndisResume, rndisSuspend};
    return &r->func;
}
