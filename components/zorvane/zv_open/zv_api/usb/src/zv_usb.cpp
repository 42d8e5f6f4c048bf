// The USB settings family. The settings file is read once at start-up into
// one record under a lock; nothing in the firmware writes it (it is
// provisioned with the module). A file that is missing or short leaves the
// record zero: the network and serial layout, remote wake-up enabled.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'U', 'S', 'B')

#include "zv_usb.h"

#include <stddef.h>
#include <string.h>

#include "osi_api.h"
#include "vfs.h"
#include "zv_open_internal.h"

static_assert(sizeof(zv_usb_nv_t) == 328, "the USB settings file is 328 bytes");
static_assert(offsetof(zv_usb_nv_t, msc_cfg) == 4 && offsetof(zv_usb_nv_t, remote_wakeup) == 24 &&
                  offsetof(zv_usb_nv_t, hid_cfg) == 28,
              "USB settings layout");
static_assert(offsetof(zv_usb_hid_cfg_t, report_desc_size) == 260 &&
                  offsetof(zv_usb_hid_cfg_t, string_desc) == 264 &&
                  offsetof(zv_usb_hid_cfg_t, string_desc_size) == 296,
              "HID settings layout");

namespace {

zv_usb_nv_t gUsbNv;
osiMutex_t *gUsbNvLock;

// A copy of one byte of the record, or false before the record was loaded.
bool readByte(size_t offset, uint8_t *out)
{
    if (gUsbNvLock == nullptr)
        return false;
    osiMutexLock(gUsbNvLock);
    *out = reinterpret_cast<const uint8_t *>(&gUsbNv)[offset];
    osiMutexUnlock(gUsbNvLock);
    return true;
}

} // namespace

extern "C" {

void zv_usb_config_nvm_init(void)
{
    if (gUsbNvLock == nullptr)
        gUsbNvLock = osiMutexCreate();
    if (gUsbNvLock == nullptr) {
        ZV_LOG("mutex create fail");
        return;
    }
    zv_usb_nv_t file;
    osiMutexLock(gUsbNvLock);
    if (vfs_sfile_read(ZV_USB_CFG_FILE, &file, sizeof file) == ssize_t(sizeof file))
        gUsbNv = file;
    else
        memset(&gUsbNv, 0, sizeof gUsbNv);
    osiMutexUnlock(gUsbNvLock);
}

int zv_usb_get_config_nvm(void *param, ZV_USB_NV_TYPE_E type)
{
    if (param == nullptr || gUsbNvLock == nullptr)
        return -1;
    auto *out = static_cast<uint8_t *>(param);
    switch (type) {
    case ZV_USB_NV_TYPE_ENUM_MODE:
        return readByte(offsetof(zv_usb_nv_t, enum_mode), out) ? 0 : -1;
    case ZV_USB_NV_TYPE_REMOTE_WAKEUP:
        return readByte(offsetof(zv_usb_nv_t, remote_wakeup), out) ? 0 : -1;
    case ZV_USB_NV_TYPE_MSC: {
        auto *msc = static_cast<zv_usb_msc_cfg_t *>(param);
        osiMutexLock(gUsbNvLock);
        msc->msc_device = gUsbNv.msc_cfg.msc_device;
        msc->protocol = gUsbNv.msc_cfg.protocol;
        if (gUsbNv.msc_cfg.dev_name[0] != '\0') {
            memcpy(msc->dev_name, gUsbNv.msc_cfg.dev_name, sizeof msc->dev_name);
            msc->dev_name[sizeof msc->dev_name - 1] = '\0';
        }
        osiMutexUnlock(gUsbNvLock);
        return 0;
    }
    default:
        return -1;
    }
}

int zv_usb_get_enum_mode(void)
{
    uint8_t v;
    return zv_usb_get_config_nvm(&v, ZV_USB_NV_TYPE_ENUM_MODE) == 0 ? v : 0;
}

int zv_usb_get_remote_wakeup(void)
{
    uint8_t v;
    return zv_usb_get_config_nvm(&v, ZV_USB_NV_TYPE_REMOTE_WAKEUP) == 0 ? int(v) : int(ZV_USB_REMOTE_WAKEUP_ENABLE);
}

uint32_t zv_usb_get_detmode(zv_usb_detmdoe_t *mode)
{
    if (mode == nullptr) {
        ZV_LOG("invalid param");
        return ZV_USB_INVALID_PARAM;
    }
    *mode = zorv_usb_current_setting.usb_det_mode;
    return ZV_USB_SUCCESS;
}

/* What the USB manager reads when it starts: the detection mode of the
 * maker's USB record (charger detection by default, so the controller
 * starts only once VBUS is seen) and the time a host has to enumerate. */
int zv_usb_get_det_mode(void)
{
    zv_usb_detmdoe_t mode;
    zv_usb_get_detmode(&mode);
    return int(mode.det_mode);
}

uint32_t zv_usb_get_detect_time(void) { return zorv_usb_current_setting.usb_detect_time; }

} // extern "C"
