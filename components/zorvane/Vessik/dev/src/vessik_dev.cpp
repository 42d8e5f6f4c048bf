/* The application image's device identity over the open API's device family. */
#include "vessik_dev.h"

#include <string.h>

#include "zv_dev.h"

namespace {

constexpr char mob_usb_product[] = "KX310N-TRBB";

int mapped(uint32_t rc) { return rc == 0 ? 0 : -1; }

} // namespace

extern "C" {

int Vessik_Dev_GetIMEI(char *buffer, size_t len, uint8_t sim) { return mapped(zv_dev_get_imei(buffer, len, sim)); }

int Vessik_Dev_GetSN(char *buffer, size_t len, uint8_t sim) { return mapped(zv_dev_get_sn(buffer, len, sim)); }

int Vessik_Dev_GetModel(char *buffer, size_t len) { return mapped(zv_dev_get_model(buffer, len)); }

int Vessik_Dev_GetZvpVersion(char *buffer, size_t len)
{
    (void)buffer;
    (void)len;
    return 0;
}

int Vessik_Dev_GetProductName(char *buffer, size_t len)
{
    if (buffer == nullptr || len == 0)
        return -1;
    memset(buffer, 0, len);
    // The text and its terminator when they fit; otherwise cut, the last
    // byte kept 0 so that the caller always gets a terminated text.
    const size_t n = sizeof mob_usb_product <= len ? sizeof mob_usb_product : len - 1;
    memcpy(buffer, mob_usb_product, n);
    return 0;
}

int Vessik_Dev_GetPID(char *buffer, size_t len) { return mapped(zv_dev_get_product_id(buffer, len)); }

int Vessik_Dev_GetFwVersion(char *buffer, size_t len) { return mapped(zv_dev_get_firmware_version(buffer, len)); }

int Vessik_Dev_SetModemFunction(Vessik_DevModemFunction function, uint8_t reset, uint8_t sim)
{
    return mapped(zv_dev_set_modem_fun(function, reset, sim));
}

int Vessik_Dev_GetModemFunction(Vessik_DevModemFunction *function, uint8_t sim)
{
    uint8_t value = 0;
    if (function == nullptr || zv_dev_get_modem_fun(&value, sim) != 0)
        return -1;
    *function = value;
    return 0;
}

} // extern "C"
