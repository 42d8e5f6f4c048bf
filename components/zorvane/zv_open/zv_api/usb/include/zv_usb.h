/* The open API's USB settings: the composite layout the module presents
 * (enumeration mode), the remote wake-up switch and the mass-storage and HID
 * settings kept in "/config/zusbcfg.nv", the detection setting of the maker's
 * USB record, and USB plug changes reported to one callback. */
#ifndef ZV_USB_H
#define ZV_USB_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_setting_nv.h"

OSI_EXTERN_C_BEGIN

#define ZV_USB_CFG_FILE "/config/zusbcfg.nv"

typedef enum {
    ZV_USB_ENUM_MODE_NONE = -1,
    ZV_USB_ENUM_MODE_USBNET_COM = 0,
    ZV_USB_ENUM_MODE_USBNET_COM_UAC = 1,
    ZV_USB_ENUM_MODE_USBNET_COM_PRINTER = 2,
    ZV_USB_ENUM_MODE_ACM_ONLY = 3,
    ZV_USB_ENUM_MODE_MASS_STORAGE = 4,
    ZV_USB_ENUM_MODE_HID = 5,
    ZV_USB_ENUM_MODE_USBNET_COM_CCID = 6,
    ZV_USB_ENUM_MODE_MAX = 7,
} ZV_USB_ENMU_MODE_E;

typedef enum {
    ZV_USB_REMOTE_WAKEUP_ENABLE = 0,
    ZV_USB_REMOTE_WAKEUP_DISABLE = 1,
} ZV_USB_REMOTE_WAKEUP_E;

typedef enum {
    ZV_USB_NV_TYPE_ENUM_MODE = 0,
    ZV_USB_NV_TYPE_MSC = 1,
    ZV_USB_NV_TYPE_REMOTE_WAKEUP = 2,
    ZV_USB_NV_TYPE_HID = 3,
} ZV_USB_NV_TYPE_E;

typedef struct {
    int32_t msc_device;
    char dev_name[15];
    uint8_t protocol; /* 0 MTP, 1 MSC */
} zv_usb_msc_cfg_t;

typedef struct {
    bool enabled;
    char report_desc[256];
    uint32_t report_desc_size; /* at 260 */
    char string_desc[32];
    uint32_t string_desc_size;
} zv_usb_hid_cfg_t;

/* The settings file's record, 328 bytes, little-endian. */
typedef struct {
    uint8_t enum_mode;
    zv_usb_msc_cfg_t msc_cfg;  /* at 4 */
    uint8_t remote_wakeup;     /* at 24 */
    zv_usb_hid_cfg_t hid_cfg;  /* at 28 */
} zv_usb_nv_t;

typedef enum {
    ZV_USB_HOTPLUG_OUT = 0,
    ZV_USB_HOTPLUG_IN = 1,
    ZV_USB_HOTPLUG_IN_ENUMED = 2,
} ZV_USB_HOTPLUG_E;

typedef enum {
    ZV_USB_SUCCESS = 0,
    ZV_USB_INVALID_PARAM = 0x820703E8,
    ZV_USB_SYS_ERROR = 0x820703E9,
    ZV_USB_DETECT_SAVE_NV_ERR = 0x820703EA,
    ZV_USB_NO_SPACE = 0x820703EB,
    ZV_USB_NOT_SUPPORT = 0x820703EC,
    ZV_USB_REOPEN_ERR = 0x820703ED,
} zv_errcode_usb_e;

typedef void (*zv_usb_hotplug_cb)(ZV_USB_HOTPLUG_E state, void *ctx);

/* Start-up: the lock, then the settings file (missing: all zero). */
void zv_usb_config_nvm_init(void);
/* Type 0 enumeration mode and 2 remote wake-up into param[0]; type 1 the
 * mass-storage device, protocol and (when set) name. -1 for NULL or any
 * other type, else 0. */
int zv_usb_get_config_nvm(void *param, ZV_USB_NV_TYPE_E type);
/* The setting, or 0 when it cannot be read (0: the network and serial
 * layout; remote wake-up enabled). */
int zv_usb_get_enum_mode(void);
int zv_usb_get_remote_wakeup(void);
uint32_t zv_usb_get_detmode(zv_usb_detmdoe_t *mode);
/* For the USB manager: the detection setting's `det_mode` (0 charger,
 * 1 always on, 2 no VBUS) and `usb_detect_time` of the maker's USB record. */
int zv_usb_get_det_mode(void);
uint32_t zv_usb_get_detect_time(void);
void zv_usb_hotplug_init(void);
ZV_USB_HOTPLUG_E zv_usb_get_hotplug_state(void);
uint32_t zv_usb_bind_hotplug_cb(zv_usb_hotplug_cb cb);
uint32_t zv_usb_unbind_hotplug_cb(void);

OSI_EXTERN_C_END

#endif
