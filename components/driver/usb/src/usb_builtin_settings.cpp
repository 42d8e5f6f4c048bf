/* The settings the USB stack reads while the module maker's USB settings
 * are not linked: each public name is a weak alias of its built-in answer,
 * which the settings family replaces (and which the start-up's list of
 * absent services compares against). They live in a file of their own, so
 * that the manager's and the builder's calls to them stay references the
 * tests can redirect. */
#include "drv_usb.h"

extern "C" int zv_usb_get_enum_mode_builtin(void) { return ZV_USB_ENUM_USBNET_COM; }
extern "C" int zv_usb_get_enum_mode(void) __attribute__((weak, alias("zv_usb_get_enum_mode_builtin")));
extern "C" int zv_usb_get_det_mode_builtin(void) { return ZV_USB_DET_AON; }
extern "C" int zv_usb_get_det_mode(void) __attribute__((weak, alias("zv_usb_get_det_mode_builtin")));
extern "C" uint32_t zv_usb_get_detect_time_builtin(void) { return 0; }
extern "C" uint32_t zv_usb_get_detect_time(void) __attribute__((weak, alias("zv_usb_get_detect_time_builtin")));
