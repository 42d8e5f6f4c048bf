/* The composite device: functions, interface numbers, string ids, the
 * descriptors and the standard requests the controller passes up. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('C', 'O', 'P', 'S')

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "usb_cops.h"
#include "zv_model_feature.h"

namespace {

/* The descriptor texts of the model's feature record; a build without the
 * record (or a record without a text) gets the defaults every model ships
 * with. */
bool haveFeatureRecord() { return &zv_model_feature_ctx != nullptr; }
// Only a null text takes the fallback; an empty one is kept as it is.
const char *textOr(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }

} // namespace

extern "C" const char *zv_usbdesc_manufacturer(void)
{
    // The record's address is tested before any member is read, so a build without the record
    // never dereferences it.
    return haveFeatureRecord() ? textOr(zv_model_feature_ctx.usbdesc.manufacturer, "Android") : "Android";
}
extern "C" const char *zv_usbdesc_product(void)
{
    return haveFeatureRecord() ? textOr(zv_model_feature_ctx.usbdesc.product, "Android") : "Android";
}
extern "C" const char *zv_usbdesc_serial(void)
{
    return haveFeatureRecord() ? textOr(zv_model_feature_ctx.usbdesc.serialstr, "") : "";
}

namespace {

constexpr uint16_t kDefaultVid = 0x0525;
constexpr uint16_t kDefaultPid = 0xA4A7;
constexpr uint8_t kConfigValue = 1;
constexpr uint8_t kMaxPower = 200; /* 400 mA */
/* A string descriptor's length is one byte: at most 126 characters. */
constexpr size_t kStringCharsMax = 126;

// Static because the string map keeps pointers to these entries; copsCreate fills them in again
// for each new composite.
usbString_t gStringDefs[3];

// Valid because driver is the first member of cops_t.
cops_t *fromDriver(udevDrv_t *drv) { return reinterpret_cast<cops_t *>(drv); }

// Holds the critical section for the life of the object, so every early return in a scope using it
// also restores the saved state.
struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

// Also reaches functions that were never enabled, for example after set_alt failed halfway, so a
// disable operation has to tolerate that.
void disableAll(cops_t *c)
{
    for (copsFunc_t *f = c->funcs; f != nullptr; f = f->next)
        if (f->ops.disable != nullptr)
            f->ops.disable(f);
}

// Lets each function append its descriptors behind the 9-byte header, passing it the space still
// left. The header is written last because the total is known only then: functions adding 300
// bytes give 309 = 0x135, stored low byte first as 0x35, 0x01.
void buildConfig(cops_t *c)
{
    uint32_t used = 9;
    for (copsFunc_t *f = c->funcs; f != nullptr; f = f->next) {
        if (f->ops.fill_desc != nullptr)
            used += f->ops.fill_desc(f, c->config_desc + used, COPS_CONFIG_DESC_SIZE - used);
    }
    uint8_t *d = c->config_desc;
    d[0] = 9;
    d[1] = USB_DT_CONFIG;
    d[2] = uint8_t(used);
    d[3] = uint8_t(used >> 8);
    // Counts just the interfaces entered through the counting assign functions;
    // copsAssignInterface_ex leaves this number alone.
    d[4] = c->n_intf;
    d[5] = kConfigValue;
    d[6] = 0;
    d[7] = uint8_t(c->driver.udc != nullptr ? c->driver.udc->feature & 0xff : 0xE0);
    d[8] = kMaxPower;
    OSI_LOGI("usb config descriptor %u bytes of %u", (unsigned)used, (unsigned)COPS_CONFIG_DESC_SIZE);
}

uint16_t configTotal(const cops_t *c) { return uint16_t(c->config_desc[2] | c->config_desc[3] << 8); }

// Nothing to release: buffer and transfer belong to the composite and serve the next reply.
void ctrlDone(usbEp_t *, usbXfer_t *) {}

// Queues a reply on endpoint 0, cut to the length the host asked for. There is one buffer and one
// transfer, so a new reply overwrites the previous one.
int reply(cops_t *c, const void *data, uint32_t size, uint16_t wLength)
{
    if (size > wLength)
        size = wLength;
    // Checked after the cut, so what counts is the bytes to be sent, not the size of the source.
    if (size > c->ctrl.bufsize) {
        OSI_LOGE("usb reply of %u bytes beyond the control buffer", (unsigned)size);
        osiPanic();
    }
    usbXfer_t *x = c->ctrl.xfer;
    // Callers may build the reply directly in the control buffer; copying it onto itself is then
    // skipped.
    if (data != c->ctrl.buffer && size != 0)
        memcpy(c->ctrl.buffer, data, size);
    x->buf = c->ctrl.buffer;
    x->length = size;
    x->param = c;
    // An 18-byte device descriptor asked for with wLength 64 sets this; asked for with wLength 8
    // it is cut to 8 and leaves it clear.
    x->zlp = size != wLength;
    x->uncached = 0;
    x->complete = ctrlDone;
    return udcEpQueue(c->driver.udc, c->driver.udc->ep0, x);
}

int getStringDescriptor(cops_t *c, uint8_t index, uint16_t wLength)
{
    uint8_t *buf = static_cast<uint8_t *>(c->ctrl.buffer);
    // Index 0 is the list of languages, here the single id 0x0409 (US English), not a text.
    if (index == 0) {
        const uint8_t langs[4] = {4, USB_DT_STRING, 0x09, 0x04};
        return reply(c, langs, 4, wLength);
    }
    // Ids start at 1, so index 64 reads the last slot, 63.
    if (index > COPS_STRING_MAX || c->string_map[index - 1] == nullptr)
        return -1;
    const char *s = c->string_map[index - 1]->s != nullptr ? c->string_map[index - 1]->s : "";
    size_t len = strlen(s);
    if (len > kStringCharsMax)
        len = kStringCharsMax;
    if (wLength < 2)
        return wLength == 0 ? 0 : reply(c, buf, 0, wLength);
    // The header states the full length even when the text is cut, so the host can ask again with
    // enough room. "Android" with wLength 10 has room for 4 characters: 10 bytes go out, while
    // bLength says 16.
    size_t fit = (wLength - 2u) / 2u;
    size_t n = len < fit ? len : fit;
    buf[0] = uint8_t(2 * (len + 1));
    buf[1] = USB_DT_STRING;
    for (size_t i = 0; i < n; i++) {
        // Each byte becomes one UTF-16 unit with a zero high byte, so texts outside Latin-1 would
        // not come out right.
        buf[2 + 2 * i] = uint8_t(s[i]);
        buf[3 + 2 * i] = 0;
    }
    return reply(c, buf, uint32_t(2 + 2 * n), wLength);
}

int getDescriptor(cops_t *c, const usb_device_request_t *r)
{
    uint8_t type = uint8_t(r->wValue >> 8);
    uint8_t index = uint8_t(r->wValue);
    switch (type) {
    case USB_DT_DEVICE:
        return reply(c, &c->device_desc, sizeof(c->device_desc), r->wLength);
    case USB_DT_CONFIG:
    case USB_DT_OTHER_SPEED_CONFIG: {
        if (configTotal(c) < 9)
            buildConfig(c);
        // The control buffer must be no smaller than COPS_CONFIG_DESC_SIZE, since the whole
        // descriptor is copied here before reply cuts it to wLength.
        memcpy(c->ctrl.buffer, c->config_desc, configTotal(c));
        // The type is patched in the copy, so the stored descriptor keeps USB_DT_CONFIG for later
        // requests.
        static_cast<uint8_t *>(c->ctrl.buffer)[1] = type;
        return reply(c, c->ctrl.buffer, configTotal(c), r->wLength);
    }
    case USB_DT_STRING:
        return getStringDescriptor(c, index, r->wLength);
    case USB_DT_DEVICE_QUALIFIER: {
        const usb_device_descriptor_t &d = c->device_desc;
        const uint8_t q[10] = {10,
                               USB_DT_DEVICE_QUALIFIER,
                               uint8_t(d.bcdUSB),
                               uint8_t(d.bcdUSB >> 8),
                               d.bDeviceClass,
                               d.bDeviceSubClass,
                               d.bDeviceProtocol,
                               d.bMaxPacketSize0,
                               d.bNumConfigurations,
                               0};
        return reply(c, q, sizeof(q), r->wLength);
    }
    default:
        return -1;
    }
}

// Selecting the active configuration again changes nothing; any other value while configured
// disables all functions and leaves the device unconfigured.
int setConfiguration(cops_t *c, uint8_t value)
{
    if (c->configed) {
        if (value == kConfigValue)
            return 0;
        disableAll(c);
        c->configed = false;
        return 0;
    }
    if (value != kConfigValue)
        return 0;
    // Goes by interface number rather than by function, so a function with two interfaces gets
    // set_alt twice, each time with alternate setting 0.
    for (unsigned i = 0; i < COPS_INTF_MAX; i++) {
        copsFunc_t *f = c->intf_func_map[i];
        if (f == nullptr)
            continue;
        int rc = f->ops.set_alt != nullptr ? f->ops.set_alt(f, uint8_t(i), 0) : -1;
        if (rc < 0) {
            // The name is four raw characters without a terminator, so the precision in the format
            // keeps the print from running on.
            OSI_LOGE("usb function %4.4s set_alt %u failed %d", (const char *)&f->name, i, rc);
            // One refusal undoes the whole configuration; configed is still false, so the host may
            // try again.
            disableAll(c);
            return -1;
        }
    }
    c->configed = true;
    return 0;
}

// Class requests go to the function that owns the interface in wIndex; standard ones are answered
// here. A negative result refuses the request.
int driverSetup(udevDrv_t *drv, const usb_device_request_t *r)
{
    cops_t *c = fromDriver(drv);
    uint8_t type = r->bRequestType & USB_TYPE_MASK;
    uint8_t recip = r->bRequestType & USB_RECIP_MASK;
    if (type == USB_TYPE_CLASS) {
        // The full 16-bit wIndex is compared, so a value with a nonzero high byte is refused
        // instead of being cut down to some valid interface.
        if (recip != USB_RECIP_INTERFACE || r->wIndex >= COPS_INTF_MAX || c->intf_func_map[r->wIndex] == nullptr)
            return -95;
        copsFunc_t *f = c->intf_func_map[r->wIndex];
        int rc = f->ops.setup != nullptr ? f->ops.setup(f, r) : -1;
        if (rc < 0) {
            OSI_LOGW("usb class request %02x %02x to %4.4s failed", r->bRequestType, r->bRequest,
                     (const char *)&f->name);
            return -1;
        }
        return rc;
    }
    if (type != USB_TYPE_STANDARD) {
        OSI_LOGW("usb request type %02x %02x not handled", r->bRequestType, r->bRequest);
        return -1;
    }
    switch (r->bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
        if (!(r->bRequestType & USB_DIR_IN))
            return -1;
        return getDescriptor(c, r);
    case USB_REQ_SET_CONFIGURATION:
        if (recip != USB_RECIP_DEVICE)
            return -1;
        return setConfiguration(c, uint8_t(r->wValue));
    case USB_REQ_SET_INTERFACE: {
        if (recip != USB_RECIP_INTERFACE)
            break;
        // Alternate settings exist only in the configured state, so a request before
        // SET_CONFIGURATION is refused without reaching the function.
        if (!c->configed || r->wIndex >= COPS_INTF_MAX || c->intf_func_map[r->wIndex] == nullptr) {
            OSI_LOGW("usb set interface %u: no such interface", r->wIndex);
            return -22;
        }
        copsFunc_t *f = c->intf_func_map[r->wIndex];
        int rc = f->ops.set_alt != nullptr ? f->ops.set_alt(f, uint8_t(r->wIndex), uint8_t(r->wValue)) : -1;
        if (rc < 0)
            OSI_LOGW("usb set interface %u alt %u failed %d", r->wIndex, r->wValue, rc);
        return rc < 0 ? rc : 0;
    }
    default:
        break;
    }
    OSI_LOGW("usb standard request %02x %02x %04x %04x %u not handled", r->bRequestType, r->bRequest, r->wValue,
             r->wIndex, r->wLength);
    return -1;
}

int driverBind(udevDrv_t *drv)
{
    cops_t *c = fromDriver(drv);
    if (c->ctrl.xfer == nullptr)
        c->ctrl.xfer = udcXferAlloc(drv->udc, drv->udc->ep0);
    if (c->ctrl.xfer == nullptr)
        return -1;
    c->ep0 = drv->udc->ep0;
    return 0;
}

void driverUnbind(udevDrv_t *drv)
{
    cops_t *c = fromDriver(drv);
    if (c->ctrl.xfer != nullptr)
        udcXferFree(drv->udc, c->ctrl.xfer);
    // Cleared so that the next bind allocates afresh and copsGetCtrl reports that no control
    // transfer is available.
    c->ctrl.xfer = nullptr;
}

// Rebuilding at every connect picks up functions added or removed since the last one, before the
// host reads the descriptor.
void driverConnect(udevDrv_t *drv) { buildConfig(fromDriver(drv)); }

void driverDisconnect(udevDrv_t *drv)
{
    cops_t *c = fromDriver(drv);
    // Functions are disabled once per configuration; a disconnect before the host configured the
    // device leaves them alone.
    if (c->configed) {
        disableAll(c);
        c->configed = false;
    }
}

void driverSuspend(udevDrv_t *drv)
{
    for (copsFunc_t *f = fromDriver(drv)->funcs; f != nullptr; f = f->next)
        if (f->ops.suspend != nullptr)
            f->ops.suspend(f);
}

void driverResume(udevDrv_t *drv)
{
    for (copsFunc_t *f = fromDriver(drv)->funcs; f != nullptr; f = f->next)
        if (f->ops.resume != nullptr)
            f->ops.resume(f);
}

void driverNop(udevDrv_t *) {}

// Appends at the tail, so functions keep the order they were added in and the configuration
// descriptor follows it.
void appendFunc(cops_t *c, copsFunc_t *f)
{
    f->next = nullptr;
    copsFunc_t **p = &c->funcs;
    while (*p != nullptr)
        p = &(*p)->next;
    *p = f;
    c->n_func++;
}

void setTotal(cops_t *c, uint16_t total)
{
    c->config_desc[2] = uint8_t(total);
    c->config_desc[3] = uint8_t(total >> 8);
}

} // namespace

cops_t *copsCreate(void)
{
    cops_t *c = static_cast<cops_t *>(calloc(1, sizeof(cops_t)));
    if (c == nullptr)
        return nullptr;
    c->ctrl_mem = malloc(COPS_CTRL_BUFSIZE + 32);
    if (c->ctrl_mem == nullptr) {
        free(c);
        return nullptr;
    }
    // Rounds up to a 32-byte boundary, for which 32 spare bytes were allocated. Memory at 0x1008
    // gives a buffer at 0x1020: 24 bytes skipped, and 24 + 512 still fits in 544.
    c->ctrl.buffer = reinterpret_cast<void *>((uintptr_t(c->ctrl_mem) + 31) & ~uintptr_t(31));
    c->ctrl.bufsize = COPS_CTRL_BUFSIZE;
    c->vid = kDefaultVid;
    c->pid = kDefaultPid;
    usb_device_descriptor_t &d = c->device_desc;
    d.bLength = 18;
    d.bDescriptorType = USB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = c->vid;
    d.idProduct = c->pid;
    d.bcdDevice = 0x0318;
    d.bNumConfigurations = 1;
    // Ids go back to 0 first; one left over from an earlier composite would make
    // copsAssignStringId merely count a reference and leave the new map empty.
    gStringDefs[0] = usbString_t{0, 0, zv_usbdesc_manufacturer()};
    gStringDefs[1] = usbString_t{0, 0, zv_usbdesc_product()};
    gStringDefs[2] = usbString_t{0, 0, zv_usbdesc_serial()};
    d.iManufacturer = copsAssignStringId(c, &gStringDefs[0]);
    d.iProduct = copsAssignStringId(c, &gStringDefs[1]);
    d.iSerialNumber = copsAssignStringId(c, &gStringDefs[2]);
    c->config_desc[0] = 9;
    c->config_desc[1] = USB_DT_CONFIG;
    setTotal(c, 9);
    c->driver.ops = udevDrvOps_t{driverBind,    driverUnbind,     driverSetup,   driverNop,   driverNop,
                                 driverConnect, driverDisconnect, driverResume, driverSuspend};
    return c;
}

// Destroys the functions too. The control transfer is released in driverUnbind, not here, so the
// driver has to be unbound first.
void copsDestroy(cops_t *c)
{
    if (c == nullptr)
        return;
    copsRemoveAllFunction(c);
    free(c->ctrl_mem);
    free(c);
}

udevDrv_t *copsGetGadgetDriver(cops_t *c) { return c == nullptr ? nullptr : &c->driver; }

void copsSetVendorId(cops_t *c, uint16_t vid)
{
    c->vid = vid;
    // The device descriptor is read afresh for each request, so the new id shows up the next time
    // the host asks, without a rebuild.
    c->device_desc.idVendor = vid;
}

void copsSetProductId(cops_t *c, uint16_t pid)
{
    c->pid = pid;
    c->device_desc.idProduct = pid;
}

// The function joins the list only after its bind succeeded. On false it is neither unbound nor
// destroyed: bind has to undo its own partial work, and the caller still owns the function.
bool copsAddFunction(cops_t *c, copsFunc_t *f)
{
    if (c == nullptr || f == nullptr)
        return false;
    if (c->n_func >= COPS_FUNC_MAX) {
        OSI_LOGE("usb composite full, %4.4s refused", (const char *)&f->name);
        return false;
    }
    f->cops = c;
    f->controller = c->driver.udc;
    if (f->ops.bind == nullptr || f->ops.bind(f, c, c->driver.udc) < 0) {
        f->cops = nullptr;
        f->controller = nullptr;
        OSI_LOGE("usb function %4.4s bind failed", (const char *)&f->name);
        return false;
    }
    appendFunc(c, f);
    return true;
}

// All or nothing: every function is bound before the first is appended, so a failure needs no list
// repair. With 8 functions present, adding 3 is refused before any bind.
bool copsAddFunctions(cops_t *c, copsFunc_t **funcs, unsigned count)
{
    if (c == nullptr || funcs == nullptr || count == 0)
        return false;
    if (c->n_func + count > COPS_FUNC_MAX) {
        OSI_LOGE("usb composite: %u functions exceed %u", (unsigned)(c->n_func + count), (unsigned)COPS_FUNC_MAX);
        return false;
    }
    unsigned bound = 0;
    for (; bound < count; bound++) {
        copsFunc_t *f = funcs[bound];
        f->cops = c;
        f->controller = c->driver.udc;
        if (f->ops.bind == nullptr || f->ops.bind(f, c, c->driver.udc) < 0) {
            OSI_LOGE("usb function %4.4s bind failed", (const char *)&f->name);
            f->cops = nullptr;
            f->controller = nullptr;
            break;
        }
    }
    if (bound < count) {
        // Unbinds just those that had succeeded. Their unbind must give back the interfaces and
        // strings they claimed, as nothing here clears the maps.
        for (unsigned i = 0; i < bound; i++) {
            if (funcs[i]->ops.unbind != nullptr)
                funcs[i]->ops.unbind(funcs[i]);
            funcs[i]->cops = nullptr;
            funcs[i]->controller = nullptr;
        }
        return false;
    }
    for (unsigned i = 0; i < count; i++)
        appendFunc(c, funcs[i]);
    return true;
}

void copsRemoveAllFunction(cops_t *c)
{
    if (c == nullptr)
        return;
    while (c->funcs != nullptr) {
        copsFunc_t *f = c->funcs;
        // Unlinked before the callbacks run, because destroy may free the function and its next
        // pointer could then no longer be read.
        c->funcs = f->next;
        f->next = nullptr;
        if (f->ops.disable != nullptr)
            f->ops.disable(f);
        if (f->ops.unbind != nullptr)
            f->ops.unbind(f);
        if (f->ops.destroy != nullptr)
            f->ops.destroy(f);
    }
    memset(c->intf_func_map, 0, sizeof(c->intf_func_map));
    c->n_intf = 0;
    c->n_func = 0;
    c->configed = false;
    // Shrinks the descriptor to a bare header with no interfaces until the next build.
    c->config_desc[4] = 0;
    setTotal(c, 9);
}

// Takes the lowest free number without raising n_intf, so an interface claimed this way is missing
// from the count sent to the host.
int copsAssignInterface_ex(cops_t *c, copsFunc_t *f)
{
    if (c == nullptr || f == nullptr)
        return -1;
    for (unsigned i = 0; i < COPS_INTF_MAX; i++) {
        if (c->intf_func_map[i] == nullptr) {
            c->intf_func_map[i] = f;
            return int(i);
        }
    }
    return -1;
}

int copsAssignInterface(cops_t *c, copsFunc_t *f)
{
    int n = copsAssignInterface_ex(c, f);
    if (n >= 0)
        c->n_intf++;
    return n;
}

// Claims one particular number and counts it; a number already taken yields -1 rather than a
// different one.
int zorv_usb_assign_interface(int intf, cops_t *c, copsFunc_t *f)
{
    if (c == nullptr || f == nullptr || intf < 0 || intf >= COPS_INTF_MAX)
        return -1;
    if (c->intf_func_map[intf] != nullptr) {
        OSI_LOGW("interface %d busy", intf);
        return -1;
    }
    c->intf_func_map[intf] = f;
    c->n_intf++;
    return intf;
}

void copsRemoveInterface(cops_t *c, int intf)
{
    if (c == nullptr || intf < 0 || intf >= COPS_INTF_MAX || c->intf_func_map[intf] == nullptr)
        return;
    c->intf_func_map[intf] = nullptr;
    c->n_intf--;
}

// Returns the 1-based id for use in a descriptor. A string that already has an id gains a
// reference and keeps it; 0, which means no string in USB, is returned when all 64 slots are
// taken.
uint8_t copsAssignStringId(cops_t *c, usbString_t *str)
{
    if (c == nullptr || str == nullptr)
        return 0;
    Critical cs;
    if (str->id != 0) {
        str->ref_count++;
        return str->id;
    }
    for (unsigned i = 0; i < COPS_STRING_MAX; i++) {
        if (c->string_map[i] == nullptr) {
            c->string_map[i] = str;
            str->id = uint8_t(i + 1);
            str->ref_count = 1;
            return str->id;
        }
    }
    return 0;
}

void copsRemoveString(cops_t *c, usbString_t *str)
{
    if (c == nullptr || str == nullptr || str->id == 0)
        return;
    Critical cs;
    // Skipping the decrement at zero keeps the 8-bit counter from wrapping to 255, which would
    // hold the slot for good.
    if (str->ref_count == 0)
        OSI_LOGW("usb string %u without references", str->id);
    else
        str->ref_count--;
    if (str->ref_count == 0) {
        // The slot is cleared only while it still points to this very string, so another string's
        // entry is left intact.
        if (str->id <= COPS_STRING_MAX && c->string_map[str->id - 1] == str)
            c->string_map[str->id - 1] = nullptr;
        str->id = 0;
    }
}

// Null until the driver has been bound, and again after unbind, so callers have to check the
// result.
copsCtrl_t *copsGetCtrl(cops_t *c) { return (c != nullptr && c->ctrl.xfer != nullptr) ? &c->ctrl : nullptr; }
