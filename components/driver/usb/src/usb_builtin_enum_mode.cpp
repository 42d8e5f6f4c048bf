/* The composition the USB stack builds while the module maker's USB settings
 * are not linked: a weak alias of the built-in answer, which the settings
 * family replaces. */
#include "drv_usb.h"

extern "C" int zv_usb_get_enum_mode_builtin(void) { return ZV_USB_ENUM_USBNET_COM; }
extern "C" int zv_usb_get_enum_mode(void) __attribute__((weak, alias("zv_usb_get_enum_mode_builtin")));
