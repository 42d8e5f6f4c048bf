/* The serial-type functions of the composite device: the module maker's
 * vendor-class serial ports, the debug serial ports and CDC ACM. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('U', 'S', 'R', 'L')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drv_debug_userial.h"
#include "drv_serial.h"
#include "osi_api.h"
#include "usb_serial.h"
#include "zorv_at_dispatch.h"

/* Without the module maker's USB settings (a weak alias of this built-in
 * answer, see drv_usb.cpp) the setting cannot be read: remote wake-up is then
 * enabled (0), and the ports stay open while the bus is suspended. */
extern "C" int zv_usb_get_remote_wakeup_builtin(void) { return 0; }
extern "C" int zv_usb_get_remote_wakeup(void) __attribute__((weak, alias("zv_usb_get_remote_wakeup_builtin")));

namespace {

// Constant at compile time, so that fixedInterface can use the tags as case labels.
constexpr uint32_t tag(char a, char b, char c, char d) { return DRV_SERIAL_NAME(a, b, c, d); }
constexpr uint32_t kUSL0 = tag('U', 'S', 'L', '0');
constexpr uint32_t kUSL5 = tag('U', 'S', 'L', '5');
constexpr uint32_t kUSL6 = tag('U', 'S', 'L', '6');
constexpr uint32_t kACM0 = tag('A', 'C', 'M', '0');

// One string object shared by all vendor-class functions; the leading 0 is the id before
// assignment.
usbString_t gGenericSerialStr = {0, 0, "Dravik Generic Serial"};
usbString_t gAcmCtrlStr = {0, 0, "CDC Abstract Control Model (ACM)"};
// Line coding at 115200 baud with 8 data bits. Entry 0 belongs to USL0, and entry 1 is shared by
// the other vendor-class and debug ports, so a rate set on one of those is read back on the rest.
// CDC ACM keeps its own in FAcm.
usbCdcLineState_t gUsbCfg[2] = {{115200, 0, 0, 8}, {115200, 0, 0, 8}};

constexpr usb_endpoint_descriptor_t kBulkIn = {7, USB_DT_ENDPOINT, 0x80, 2, 512, 0};
constexpr usb_endpoint_descriptor_t kBulkOut = {7, USB_DT_ENDPOINT, 0x00, 2, 512, 0};
constexpr usb_endpoint_descriptor_t kIntIn = {7, USB_DT_ENDPOINT, 0x80, 3, 512, 0};

struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

// Adapts the descriptors to the bus speed: bulk packets of 8 bytes at low, 64 at full and
// otherwise 512. A missing controller counts as high speed, and an unknown speed takes the
// high-speed interval as well.
void setSizes(udc_t *udc, usb_endpoint_descriptor_t *in, usb_endpoint_descriptor_t *out,
              usb_endpoint_descriptor_t *intr, uint8_t highInterval, uint8_t otherInterval)
{
    int speed = udc != nullptr ? udc->speed : USB_SPEED_HIGH;
    uint16_t mps = speed == USB_SPEED_LOW ? 8 : speed == USB_SPEED_FULL ? 64 : 512;
    in->wMaxPacketSize = mps;
    out->wMaxPacketSize = mps;
    if (intr != nullptr) {
        // A size of 16 or less is taken as deliberate and kept; a larger one follows the bus
        // speed, so the 512 of kIntIn becomes 64 at full speed.
        intr->wMaxPacketSize = intr->wMaxPacketSize <= 16 ? intr->wMaxPacketSize : mps;
        intr->bInterval = speed == USB_SPEED_HIGH || speed == USB_SPEED_UNKNOWN ? highInterval : otherInterval;
    }
}

uint32_t appendDesc(uint8_t *buf, uint32_t used, uint32_t size, const void *desc, uint32_t len)
{
    // A descriptor that does not fit is left out whole and the length stays as it was, so the
    // buffer never ends in a partial descriptor.
    if (used + len > size)
        return used;
    memcpy(buf + used, desc, len);
    return used + len;
}

/* ---- the vendor-class serial function ---- */

struct FSerial {
    // Must stay first, because fser casts the copsFunc_t pointer to FSerial and serialDestroy
    // frees through it.
    copsFunc_t func;
    usbSerial_t serial;
    // The port's own tag. func.name cannot tell the ports apart, since newSerial gives each of
    // them the same one.
    uint32_t serial_name;
    struct {
        usb_interface_descriptor_t intf;
        usb_endpoint_descriptor_t in_ep, out_ep, control_ep;
    } desc;
    usbEp_t *notify_ep;
    // -1 while no interface is assigned; serialUnbind uses this to decide whether there is an
    // interface and a string to remove.
    int intf_num;
    // Created by serialBind only for the AT layout. lineStateChanged locks it, so only functions
    // with that layout may be entered in gPinState.
    osiMutex_t *notify_lock;
    // Selects the layout with a third, interrupt endpoint and the lock; createSerialFunc sets it
    // for USL0 and USL5.
    bool at_layout;
};

FSerial *fser(copsFunc_t *f) { return reinterpret_cast<FSerial *>(f); }

uint32_t serialFill(copsFunc_t *f, void *buf, uint32_t size)
{
    FSerial *s = fser(f);
    setSizes(f->controller, &s->desc.in_ep, &s->desc.out_ep, s->at_layout ? &s->desc.control_ep : nullptr, 16,
             32);
    // 9 bytes of interface and two endpoints of 7 make 23; the interrupt endpoint brings it to 30.
    // Checking the total first means the appends below cannot drop a descriptor.
    uint32_t need = s->at_layout ? 30 : 23;
    if (need > size)
        return 0;
    uint8_t *b = static_cast<uint8_t *>(buf);
    uint32_t n = appendDesc(b, 0, size, &s->desc.intf, 9);
    n = appendDesc(b, n, size, &s->desc.in_ep, 7);
    n = appendDesc(b, n, size, &s->desc.out_ep, 7);
    if (s->at_layout)
        n = appendDesc(b, n, size, &s->desc.control_ep, 7);
    return n;
}

// Interface numbers for port modes 3 and 5, where each port has a fixed place. The 2 of USL0 and
// the 7 of USL5 equal kInterfaceAt and kInterfaceModem, by which lineStateChanged finds the port,
// so they have to change together.
int fixedInterface(uint32_t name)
{
    switch (name) {
    case tag('U', 'S', 'L', '0'): return 2;
    case tag('U', 'S', 'L', '1'): return 3;
    case tag('U', 'S', 'L', '2'): return 4;
    case tag('U', 'S', 'L', '3'): return 5;
    case tag('U', 'S', 'L', '4'): return 6;
    case tag('U', 'S', 'L', '5'): return 7;
    case tag('U', 'S', 'L', '6'): return 32;
    default: return -1;
    }
}

// Shared by failed binds and unbind. pathBound tells whether the data path's bind succeeded; its
// unbind must not run for a path that was never set up.
void serialUndo(FSerial *s, bool pathBound)
{
    if (s->notify_ep != nullptr)
        udcEpFree(s->func.controller, s->notify_ep);
    s->notify_ep = nullptr;
    if (s->notify_lock != nullptr)
        osiMutexDelete(s->notify_lock);
    s->notify_lock = nullptr;
    if (pathBound)
        s->serial.ops->unbind(&s->serial);
}

int serialBind(copsFunc_t *f, cops_t *c, udc_t *udc)
{
    FSerial *s = fser(f);
    // Set before the path is bound, because a path such as idleBind reaches the controller through
    // this pointer.
    s->serial.func = f;
    if (s->at_layout) {
        s->notify_lock = osiMutexCreate();
        if (s->notify_lock == nullptr) {
            OSI_LOGE("%p %d usb control ep lock create failed", f, __LINE__);
            return -1;
        }
        s->notify_ep = udcEpAlloc(udc, &s->desc.control_ep);
        if (s->notify_ep == nullptr) {
            OSI_LOGE("%p %d usb control ep create failed", f, __LINE__);
            serialUndo(s, false);
            return -1;
        }
        // The controller chooses the address at allocation, so it is copied into the descriptor
        // that serialFill sends to the host.
        s->desc.control_ep.bEndpointAddress = s->notify_ep->address;
    }
    // The data path allocates the bulk endpoints itself and is called with the port's tag, not
    // with the function's name.
    int rc = s->serial.ops->bind(s->serial_name, &s->serial);
    if (rc < 0) {
        serialUndo(s, false);
        return rc;
    }
    // In port modes 3 and 5 a tag without a fixed number fails the bind instead of receiving a
    // free number. In other modes the composition hands out the numbers.
    int intf = (f->port_mode == 3 || f->port_mode == 5)
                   ? (fixedInterface(s->serial_name) < 0 ? -1
                                                         : zorv_usb_assign_interface(fixedInterface(s->serial_name), c, f))
                   : copsAssignInterface(c, f);
    uint8_t str = intf >= 0 ? copsAssignStringId(c, &gGenericSerialStr) : 0;
    if (intf < 0 || str == 0) {
        // Only the string is missing in this case, so the interface is handed back here;
        // serialUndo knows nothing of interfaces.
        if (intf >= 0)
            copsRemoveInterface(c, intf);
        serialUndo(s, true);
        return -1;
    }
    s->intf_num = intf;
    s->desc.intf.bInterfaceNumber = uint8_t(intf);
    s->desc.intf.iInterface = str;
    return 0;
}

void serialUnbind(copsFunc_t *f)
{
    FSerial *s = fser(f);
    serialUndo(s, true);
    if (s->intf_num >= 0) {
        copsRemoveInterface(f->cops, s->intf_num);
        copsRemoveString(f->cops, &gGenericSerialStr);
    }
    s->intf_num = -1;
}

int serialSetAlt(copsFunc_t *f, uint8_t intf, uint8_t)
{
    FSerial *s = fser(f);
    if (s->notify_ep != nullptr)
        udcEpEnable(f->controller, s->notify_ep);
    // An interface that is not this function's own is an error, except for USL6, which accepts it
    // without doing anything.
    if (int(intf) != s->intf_num)
        return s->serial_name == kUSL6 ? 0 : -1;
    return s->serial.ops->enable(&s->serial);
}

void serialDisable(copsFunc_t *f)
{
    FSerial *s = fser(f);
    if (s->notify_ep != nullptr)
        udcEpDisable(f->controller, s->notify_ep);
    s->serial.ops->disable(&s->serial);
}

void serialSuspend(copsFunc_t *f) { fser(f)->serial.ops->suspend(&fser(f)->serial); }
void serialResume(copsFunc_t *f) { fser(f)->serial.ops->resume(&fser(f)->serial); }
void serialDestroy(copsFunc_t *f);

/* Control data stages: the line coding arrives after the setup. */
struct LineCodingTarget {
    usbCdcLineState_t *state;
};

void lineCodingDone(usbEp_t *, usbXfer_t *x)
{
    if (x->status != USB_XFER_DONE)
        return;
    auto *dst = static_cast<usbCdcLineState_t *>(x->param);
    // A data stage of another length leaves the previous line coding untouched, so a half-written
    // state is never stored.
    if (x->actual != sizeof(usbCdcLineState_t)) {
        OSI_LOGE("%p %d error linecoding, size is %d", x, __LINE__, (int)x->actual);
        return;
    }
    memcpy(dst, x->buf, sizeof(*dst));
}

void ctrlNop(usbEp_t *, usbXfer_t *) {}

// Queues the data stage of a control request in either direction. With data it copies an answer
// into the control buffer; with null it only provides room for bytes from the host, which the done
// callback then picks up.
int ctrlQueue(copsFunc_t *f, const void *data, uint32_t size, uint16_t wLength, usbXferComplete_t done,
              void *param)
{
    copsCtrl_t *ctrl = copsGetCtrl(f->cops);
    if (ctrl == nullptr)
        return -1;
    // The length is cut to what the host asked for and then to the buffer: the 7-byte line state
    // is sent whole for a wLength of 64 and cut to 4 bytes for a wLength of 4.
    if (size > wLength)
        size = wLength;
    if (size > ctrl->bufsize)
        size = ctrl->bufsize;
    if (data != nullptr && size != 0)
        memcpy(ctrl->buffer, data, size);
    ctrl->xfer->buf = ctrl->buffer;
    ctrl->xfer->length = size;
    // No closing packet is needed: the line state has 7 bytes, less than the smallest endpoint 0
    // packet of 8, so a full answer already ends in a short packet.
    ctrl->xfer->zlp = 0;
    ctrl->xfer->param = param;
    ctrl->xfer->complete = done;
    int rc = udcEpQueue(f->controller, f->controller->ep0, ctrl->xfer);
    if (rc < 0)
        OSI_LOGE("%p %d f_serial ctrl queue fail, %d", f, __LINE__, rc);
    return rc;
}

/* SET_LINE_CODING carries exactly the 7-byte line state; another length
 * is refused before its data stage (the request stalls). */
int lineCodingRequest(copsFunc_t *f, const usb_device_request_t *r, usbCdcLineState_t *state)
{
    if (r->wLength != sizeof(usbCdcLineState_t)) {
        OSI_LOGE("%p %d error linecoding, size is %d", f, __LINE__, (int)r->wLength);
        return -22;
    }
    // The state pointer travels as the transfer's param and is written in lineCodingDone, after
    // this call has returned. It must therefore point to lasting storage, as gUsbCfg and
    // FAcm::port_coding do.
    return ctrlQueue(f, nullptr, sizeof(usbCdcLineState_t), r->wLength, lineCodingDone, state);
}

/* The AT and modem ports' line levels (1 is the inactive level), which the
 * "zv_usb_prc" task keeps from the host's control line state. */
struct PinState {
    // Null until createSerialFunc enters the port, and null again after serialDestroy; events for
    // an empty entry are ignored.
    FSerial *serial;
    int interface;
    bool ri_level, dtr_level, dcd_level, rts_level, cts_level;
};

constexpr int kInterfaceAt = 2;
constexpr int kInterfaceModem = 7;
// Links the two ends of the line state path: serialSetup posts events with this id and usbPrcMain
// acts on no other.
constexpr uint32_t kEventLineState = 0x82070001u;
constexpr int kDevUsbAtBase = 3; /* AT channel device index of the USB AT port */

// Entry 0 is the AT port and entry 1 the modem port. lineStateChanged and createSerialFunc both
// index by that order.
PinState gPinState[2] = {{nullptr, kInterfaceAt, true, true, true, false, true},
                         {nullptr, kInterfaceModem, true, true, true, false, true}};
osiThread_t *gUsbPrcThread;

// Runs in the zv_usb_prc task with the interface and value of a SET_CONTROL_LINE_STATE request.
// Interfaces other than 2 and 7 are ignored.
void lineStateChanged(uint32_t intf, uint32_t value)
{
    int port = intf == uint32_t(kInterfaceAt) ? 0 : intf == uint32_t(kInterfaceModem) ? 1 : -1;
    if (port < 0 || gPinState[port].serial == nullptr)
        return;
    PinState &pin = gPinState[port];
    FSerial *s = pin.serial;
    osiMutexLock(s->notify_lock);
    bool dtr = (value & 1) != 0;
    // Bit 0 of the value is DTR, while the stored level is inverted, so equality means a change.
    // From the initial level 1, a request with DTR set finds true == true and moves the level to
    // 0; the same request again finds false against true and does nothing.
    if (pin.dtr_level == dtr) {
        pin.dtr_level = !dtr;
        if (dtr) {
            OSI_LOGI("%p %d USB DEV %d DTR 1 >> 0", s, __LINE__, port);
        } else {
            OSI_LOGI("%p %d USB DEV %d DTR 0 >> 1", s, __LINE__, port);
            // The host has dropped DTR, which is the rising edge of the stored level. The AT side
            // is told only if a data channel exists, with device index 3 for the AT port and 4 for
            // the modem port.
            zv_dispatch *ch = zorv_at_find_data_channel();
            if (ch != nullptr)
                zorv_dtr_rising_handler(ch, kDevUsbAtBase + port);
        }
    }
    // A port that is not open goes back to the inactive DTR level without calling the rising-edge
    // handler, so the next DTR from the host counts as a fresh change.
    if (!zv_usbSerialIsOpen(&s->serial)) {
        pin.dtr_level = true;
        pin.cts_level = false;
    }
    osiMutexUnlock(s->notify_lock);
}

// Defined down here because it needs gPinState. The entry is cleared before the memory is freed,
// so that a later line state event finds null and not a stale pointer.
void serialDestroy(copsFunc_t *f)
{
    for (auto &pin : gPinState)
        if (pin.serial == fser(f))
            pin.serial = nullptr;
    free(f);
}

void usbPrcMain(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        // A wait that returns without an event simply starts over; the task has no exit.
        if (!osiEventWait(self, &ev))
            continue;
        if (ev.id == kEventLineState)
            lineStateChanged(ev.param1, ev.param2);
    }
}

int serialSetup(copsFunc_t *f, const usb_device_request_t *r)
{
    FSerial *s = fser(f);
    usbCdcLineState_t *state = &gUsbCfg[s->serial_name == kUSL0 ? 0 : 1];
    uint16_t req = uint16_t(r->bRequestType << 8 | r->bRequest);
    switch (req) {
    case 0xA121: /* GET_LINE_CODING */
        // The host asked for no bytes, so there is no data stage to queue.
        if (r->wLength == 0)
            return 0;
        return ctrlQueue(f, state, sizeof(*state), r->wLength, ctrlNop, nullptr) < 0 ? -1 : 0;
    case 0x2122: /* SET_CONTROL_LINE_STATE */
        OSI_LOGI("%p %d GS %4.4s port change value %u", f, __LINE__, (const char *)&s->serial_name, r->wValue);
        // Any set bit opens the port, so a value of 2, without DTR, opens it too. acmSetup differs
        // and looks at bit 0 alone.
        if (r->wValue != 0)
            s->serial.ops->open(&s->serial);
        else
            s->serial.ops->close(&s->serial);
        // The level handling takes a mutex and calls into the AT side, so it is left to the
        // zv_usb_prc task. Before zv_usb_driver_init has created that task, the port is still
        // opened or closed above and only the event is omitted.
        if (gUsbPrcThread != nullptr) {
            osiEvent_t ev = {kEventLineState, r->wIndex, r->wValue, 0};
            osiEventTrySend(gUsbPrcThread, &ev, 0);
        }
        return 0;
    case 0x2120: /* SET_LINE_CODING */
        return lineCodingRequest(f, r, state) < 0 ? -1 : 0;
    default:
        // A negative result tells the composition that this function does not handle the request.
        return -95;
    }
}

/* A debug serial function whose tag has no debug-port slot ("USL0" of the
 * boot ROM's composition): its endpoints exist (the host sees the
 * interface) and are enabled with the configuration, and nothing moves on
 * them. The others carry the USB serial debug ports (drv_debug_userial.h). */
struct IdlePath {
    usbEp_t *in;
    usbEp_t *out;
};

int idleBind(uint32_t, usbSerial_t *serial)
{
    udc_t *udc = serial->func->controller;
    IdlePath *p = static_cast<IdlePath *>(calloc(1, sizeof(IdlePath)));
    if (p == nullptr)
        return -1;
    p->in = udcEpAlloc(udc, serial->epin_desc);
    p->out = udcEpAlloc(udc, serial->epout_desc);
    // Either allocation may have failed alone, so the one that succeeded is freed before the path
    // itself.
    if (p->in == nullptr || p->out == nullptr) {
        if (p->in != nullptr)
            udcEpFree(udc, p->in);
        if (p->out != nullptr)
            udcEpFree(udc, p->out);
        free(p);
        return -1;
    }
    // Both pointers lead into the function's own descriptors, so the addresses written here are
    // the ones serialFill reports to the host.
    serial->epin_desc->bEndpointAddress = p->in->address;
    serial->epout_desc->bEndpointAddress = p->out->address;
    serial->priv = p;
    return 0;
}

void idleUnbind(usbSerial_t *serial)
{
    IdlePath *p = static_cast<IdlePath *>(serial->priv);
    // priv is null before a successful bind and after an unbind, so a repeated unbind does
    // nothing.
    if (p == nullptr)
        return;
    udcEpFree(serial->func->controller, p->in);
    udcEpFree(serial->func->controller, p->out);
    free(p);
    serial->priv = nullptr;
}

int idleEnable(usbSerial_t *serial)
{
    IdlePath *p = static_cast<IdlePath *>(serial->priv);
    udcEpEnable(serial->func->controller, p->in);
    return udcEpEnable(serial->func->controller, p->out);
}

void idleDisable(usbSerial_t *serial)
{
    IdlePath *p = static_cast<IdlePath *>(serial->priv);
    if (p == nullptr)
        return;
    udcEpDisable(serial->func->controller, p->in);
    udcEpDisable(serial->func->controller, p->out);
}

void idleNop(usbSerial_t *) {}

// The last four entries do nothing. Opening, closing, suspending or resuming such a port therefore
// has no effect, while its endpoints still follow enable and disable.
const usbSerialDriverOps_t gDebugIdleOps = {idleBind, idleUnbind, idleEnable, idleDisable,
                                             idleNop,  idleNop,    idleNop,    idleNop};

// Builds the vendor-class functions of both kinds: ops selects the data path behind the port, and
// atLayout the number of endpoints. Endpoints and interface numbers come later, in serialBind.
copsFunc_t *newSerial(uint32_t name, const usbSerialDriverOps_t *ops, bool atLayout)
{
    FSerial *s = static_cast<FSerial *>(calloc(1, sizeof(FSerial)));
    if (s == nullptr)
        return nullptr;
    s->func.name = DRV_SERIAL_NAME('G', 'S', 'R', 'L');
    s->serial_name = name;
    s->at_layout = atLayout;
    // The endpoint count has to agree with what serialFill appends: 3 with the interrupt endpoint,
    // 2 without it.
    s->desc.intf = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 0, uint8_t(atLayout ? 3 : 2), 0xFF, 0, 0, 0};
    s->desc.in_ep = kBulkIn;
    s->desc.out_ep = kBulkOut;
    s->desc.control_ep = kIntIn;
    // The data path writes its endpoint addresses through these pointers into the same object, so
    // an FSerial must not be copied or moved once it is built.
    s->serial.epin_desc = &s->desc.in_ep;
    s->serial.epout_desc = &s->desc.out_ep;
    s->serial.func = &s->func;
    s->serial.ops = ops;
    // The zero left by calloc would pass for a real interface number.
    s->intf_num = -1;
    s->func.ops = copsFuncOpt_t{serialFill,    serialBind,    serialUnbind,  serialDestroy, serialSetup,
                                serialSetAlt,  serialDisable, serialResume, serialSuspend};
    return &s->func;
}

/* ---- CDC ACM ---- */

struct OSI_PACKED CdcAcmDesc {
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
// acmFill sends the struct as one block, so its packed size has to equal the sum of its
// descriptors: 8+9+5+5+4+5+7+9+7+7.
static_assert(sizeof(CdcAcmDesc) == 66, "ACM descriptors are 66 bytes");

struct FAcm {
    // First member for the same reason as in FSerial: facm casts to it and acmDestroy frees
    // through it.
    copsFunc_t func;
    CdcAcmDesc desc;
    usbSerial_t serial;
    usbCdcLineState_t port_coding;
    usbEp_t *notify_ep;
    usbXfer_t *notify_xfer;
    usbString_t data_str;
    usbString_t iad_str;
    // The string descriptors point at these two texts, so they are kept for as long as the
    // function exists.
    char data_text[32];
    char iad_text[32];
    uint16_t handshake;
    int8_t ctrl_id;
    int8_t data_id;
    // Tells acmUndo whether the data path has to be unbound.
    bool path_bound;
};

FAcm *facm(copsFunc_t *f) { return reinterpret_cast<FAcm *>(f); }

uint32_t acmFill(copsFunc_t *f, void *buf, uint32_t size)
{
    FAcm *a = facm(f);
    setSizes(f->controller, &a->desc.in, &a->desc.out, nullptr, 0, 0);
    int speed = f->controller != nullptr ? f->controller->speed : USB_SPEED_HIGH;
    // Only the interval follows the speed here; the notification packet size stays at 16 from
    // creation.
    a->desc.notify.bInterval = (speed == USB_SPEED_HIGH || speed == USB_SPEED_UNKNOWN) ? 10 : 32;
    if (size < sizeof(CdcAcmDesc))
        return 0;
    memcpy(buf, &a->desc, sizeof(CdcAcmDesc));
    return sizeof(CdcAcmDesc);
}

// Used for a failed bind and for unbind, so it accepts any mix of present and absent resources.
// The transfer is freed before the endpoint it was allocated for, and the data path goes last.
void acmUndo(FAcm *a)
{
    cops_t *c = a->func.cops;
    udc_t *udc = a->func.controller;
    if (a->notify_xfer != nullptr)
        udcXferFree(udc, a->notify_xfer);
    a->notify_xfer = nullptr;
    if (a->notify_ep != nullptr)
        udcEpFree(udc, a->notify_ep);
    a->notify_ep = nullptr;
    if (a->ctrl_id >= 0)
        copsRemoveInterface(c, a->ctrl_id);
    if (a->data_id >= 0)
        copsRemoveInterface(c, a->data_id);
    a->ctrl_id = a->data_id = -1;
    copsRemoveString(c, &a->data_str);
    copsRemoveString(c, &a->iad_str);
    copsRemoveString(c, &gAcmCtrlStr);
    if (a->path_bound)
        a->serial.ops->unbind(&a->serial);
    a->path_bound = false;
}

int acmBind(copsFunc_t *f, cops_t *c, udc_t *udc)
{
    FAcm *a = facm(f);
    a->serial.func = f;
    if (f->name != kACM0)
        return -22;
    // On failure nothing else has been acquired yet, so returning without acmUndo is enough.
    if (a->serial.ops->bind(f->name, &a->serial) < 0)
        return -22;
    a->path_bound = true;
    // Control and data take the fixed numbers 20 and 21, a consecutive pair as the association
    // descriptor requires. A failed step does not stop the sequence; the common test below checks
    // every result.
    a->ctrl_id = int8_t(zorv_usb_assign_interface(20, c, f));
    a->data_id = int8_t(zorv_usb_assign_interface(21, c, f));
    a->notify_ep = udcEpAlloc(udc, &a->desc.notify);
    a->notify_xfer = a->notify_ep != nullptr ? udcXferAlloc(udc, a->notify_ep) : nullptr;
    uint8_t sData = copsAssignStringId(c, &a->data_str);
    uint8_t sIad = copsAssignStringId(c, &a->iad_str);
    uint8_t sCtrl = copsAssignStringId(c, &gAcmCtrlStr);
    if (a->ctrl_id < 0 || a->data_id < 0 || a->notify_xfer == nullptr || sData == 0 || sIad == 0 || sCtrl == 0) {
        acmUndo(a);
        return -22;
    }
    CdcAcmDesc &d = a->desc;
    d.iad[2] = uint8_t(a->ctrl_id);
    d.iad[7] = sIad;
    d.ctrl.bInterfaceNumber = uint8_t(a->ctrl_id);
    d.ctrl.iInterface = sCtrl;
    // The call management descriptor names the data interface, and so does unio[4] below. Both
    // must follow the assigned number, or the host would look for the data channel elsewhere.
    d.call_mgmt[4] = uint8_t(a->data_id);
    d.unio[3] = uint8_t(a->ctrl_id);
    d.unio[4] = uint8_t(a->data_id);
    d.notify.bEndpointAddress = a->notify_ep->address;
    d.data.bInterfaceNumber = uint8_t(a->data_id);
    d.data.iInterface = sData;
    return 0;
}

void acmUnbind(copsFunc_t *f) { acmUndo(facm(f)); }
void acmDestroy(copsFunc_t *f) { free(f); }

int acmSetAlt(copsFunc_t *f, uint8_t intf, uint8_t alt)
{
    FAcm *a = facm(f);
    OSI_LOGI("acm set alt %u/%u", intf, alt);
    // Selecting the control interface is accepted without any work. The notification endpoint is
    // enabled together with the data path, when the data interface is selected.
    if (intf != uint8_t(a->data_id))
        return 0;
    udcEpEnable(f->controller, a->notify_ep);
    if (a->serial.ops->enable(&a->serial) < 0) {
        OSI_LOGE("acm data path enable failed");
        return -1;
    }
    return 0;
}

void acmDisable(copsFunc_t *f)
{
    FAcm *a = facm(f);
    a->serial.ops->disable(&a->serial);
    a->handshake = 0;
    if (a->notify_ep != nullptr)
        udcEpDisable(f->controller, a->notify_ep);
}

int acmSetup(copsFunc_t *f, const usb_device_request_t *r)
{
    FAcm *a = facm(f);
    uint16_t req = uint16_t(r->bRequestType << 8 | r->bRequest);
    switch (req) {
    case 0xA121:
        if (r->wLength == 0)
            return 0;
        return ctrlQueue(f, &a->port_coding, sizeof(a->port_coding), r->wLength, ctrlNop, nullptr) < 0 ? -1 : 0;
    case 0x2122:
        a->handshake = r->wValue;
        // Only DTR, bit 0, decides: a value of 3 opens the port, while 2 (RTS alone) closes it.
        if (r->wValue & 1)
            a->serial.ops->open(&a->serial);
        else
            a->serial.ops->close(&a->serial);
        return 0;
    case 0x2120:
        return lineCodingRequest(f, r, &a->port_coding) < 0 ? -1 : 0;
    default:
        return -95;
    }
}

void acmSuspend(copsFunc_t *f) { facm(f)->serial.ops->suspend(&facm(f)->serial); }
void acmResume(copsFunc_t *f) { facm(f)->serial.ops->resume(&facm(f)->serial); }

} // namespace

copsFunc_t *createSerialFunc(uint32_t name)
{
    // USL0 and USL5 are the AT and modem ports. They alone get the interrupt endpoint and the lock
    // that lineStateChanged depends on, and for that reason only they are entered in gPinState.
    copsFunc_t *f = newSerial(name, usbSerialGetOps(), name == kUSL0 || name == kUSL5);
    if (f != nullptr && (name == kUSL0 || name == kUSL5))
        gPinState[name == kUSL0 ? 0 : 1].serial = fser(f);
    return f;
}

// Creates the task that serialSetup posts line state events to; serialSetup posts nothing while
// the thread pointer is null.
int zv_usb_driver_init(void)
{
    gUsbPrcThread = osiThreadCreate("zv_usb_prc", usbPrcMain, nullptr, 26, 2048, 30);
    if (gUsbPrcThread == nullptr) {
        OSI_LOGE("%p %d task created failed", (void *)zv_usb_driver_init, __LINE__);
        return -1;
    }
    return 0;
}

copsFunc_t *createDebugSerialFunc(uint32_t name)
{
    // A tag without a debug slot still gets a complete function, only with the idle path behind
    // it. Neither kind has the interrupt endpoint, so the descriptors take 23 bytes.
    return newSerial(name, drvDebugUserialHasSlot(name) ? usbDebugSerialGetOps() : &gDebugIdleOps, false);
}

// Only fills in the object; a name other than ACM0 is accepted here and refused later by acmBind.
copsFunc_t *createCdcAcmFunc(uint32_t name)
{
    FAcm *a = static_cast<FAcm *>(calloc(1, sizeof(FAcm)));
    if (a == nullptr)
        return nullptr;
    a->func.name = name;
    a->ctrl_id = a->data_id = -1;
    a->port_coding = usbCdcLineState_t{115200, 0, 0, 8};
    // The tag is printed in hexadecimal, at most 8 digits, so the text needs up to 25 bytes with
    // its terminator and fits the 32 available.
    snprintf(a->data_text, sizeof(a->data_text), "ACM Data port (%lx)", (unsigned long)name);
    snprintf(a->iad_text, sizeof(a->iad_text), "ACM Serial (%lx)", (unsigned long)name);
    a->data_str.s = a->data_text;
    a->iad_str.s = a->iad_text;
    CdcAcmDesc &d = a->desc;
    const uint8_t iad[8] = {8, USB_DT_INTERFACE_ASSOCIATION, 0, 2, 2, 2, 1, 0};
    memcpy(d.iad, iad, 8);
    d.ctrl = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 0, 1, 2, 2, 1, 0};
    const uint8_t header[5] = {5, 0x24, 0x00, 0x10, 0x01};
    // The last byte is a placeholder for the data interface number, which acmBind writes.
    const uint8_t callMgmt[5] = {5, 0x24, 0x01, 0x00, 0};
    // Capability 0x02 announces the line coding and control line state requests, the ones acmSetup
    // answers.
    const uint8_t acm[4] = {4, 0x24, 0x02, 0x02};
    const uint8_t unio[5] = {5, 0x24, 0x06, 0, 0};
    memcpy(d.header, header, 5);
    memcpy(d.call_mgmt, callMgmt, 5);
    memcpy(d.acm, acm, 4);
    memcpy(d.unio, unio, 5);
    d.notify = usb_endpoint_descriptor_t{7, USB_DT_ENDPOINT, 0x80, 3, 16, 10};
    d.data = usb_interface_descriptor_t{9, USB_DT_INTERFACE, 0, 0, 2, 0x0A, 0, 0, 0};
    d.in = kBulkIn;
    d.out = kBulkOut;
    // The data path stores its bulk endpoint addresses through these pointers directly in the
    // block that acmFill copies.
    a->serial.epin_desc = &d.in;
    a->serial.epout_desc = &d.out;
    a->serial.func = &a->func;
    a->serial.ops = usbSerialGetOps();
    a->func.ops = copsFuncOpt_t{acmFill,   acmBind,    acmUnbind, acmDestroy, acmSetup,
                                acmSetAlt, acmDisable, acmResume, acmSuspend};
    return &a->func;
}
