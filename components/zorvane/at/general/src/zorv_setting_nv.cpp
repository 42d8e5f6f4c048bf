// The module maker's settings files under "/config": each record is read
// whole into a scratch copy and taken only when the file held all of it, so
// a short or damaged file never leaves a half-updated record.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include "zorv_setting_nv.h"

#include <string.h>

#include "drv_uart.h"
#include "osi_trace.h"
#include "vfs.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

constinit zorv_at_setting_t zorv_at_current_setting = {0, 0};
constinit const zorv_at_setting_t zorv_at_default_setting = {0, 0};
constinit zorv_uart_setting_t zorv_uart_current_setting[ZORV_UART_COUNT] = {
    {115200, 3, 0, 0, 0},
    {115200, 3, 0, 0, 0},
    {115200, 3, 0, 0, 0},
};
constinit zv_usb_setting_t zorv_usb_current_setting = {0, 9000, 1000, {0, 0, {0, 0}}};
constinit uint32_t zorv_main_uart_cbaud = 115200;

namespace {

// Reads exactly `size` bytes of a whole-record file into `record`; the
// record is untouched unless all of them were there.
bool readWhole(const char *path, void *record, size_t size)
{
    uint8_t scratch[64];
    if (size > sizeof(scratch))
        return false;
    if (vfs_sfile_read(path, scratch, size) != (ssize_t)size)
        return false;
    memcpy(record, scratch, size);
    return true;
}

bool writeWhole(const char *path, const void *record, size_t size)
{
    return vfs_sfile_write(path, record, size) == (ssize_t)size;
}

} // namespace

extern "C" {

void zorv_at_setting_read(void)
{
    if (!readWhole(ZORV_AT_SETTING_FILE, &zorv_at_current_setting, sizeof(zorv_at_current_setting)))
        ZV_LOG("read at setting failed");
}

bool zorv_at_setting_save(void)
{
    if (!writeWhole(ZORV_AT_SETTING_FILE, &zorv_at_current_setting, sizeof(zorv_at_current_setting))) {
        ZV_LOG("save to nv error");
        return false;
    }
    return true;
}

bool zorv_at_setting_reset_default(void)
{
    zorv_at_current_setting = zorv_at_default_setting;
    return zorv_at_setting_save();
}

bool zorv_uart_setting_read(void)
{
    if (vfs_sfile_size(ZORV_UART_SETTING_FILE) < 0) {
        ZV_LOG("load uart setting size error");
        return false;
    }
    if (!readWhole(ZORV_UART_SETTING_FILE, zorv_uart_current_setting, sizeof(zorv_uart_current_setting))) {
        ZV_LOG("load uart setting size error");
        return false;
    }
    return true;
}

bool zorv_uart_setting_save(void)
{
    return writeWhole(ZORV_UART_SETTING_FILE, zorv_uart_current_setting, sizeof(zorv_uart_current_setting));
}

bool zorv_uart_custom_nv_read(void)
{
    if (vfs_sfile_size(ZORV_UART_CUSTOM_FILE) < 0 ||
        !readWhole(ZORV_UART_CUSTOM_FILE, &gUartCustomNv, sizeof(gUartCustomNv))) {
        ZV_LOG("load uart setting size error");
        return false;
    }
    return true;
}

bool zorv_usb_setting_read(void)
{
    // A longer file (a later layout) gives its first 28 bytes.
    if (vfs_sfile_size(ZORV_USB_SETTING_FILE) < 0 ||
        !readWhole(ZORV_USB_SETTING_FILE, &zorv_usb_current_setting, sizeof(zorv_usb_current_setting))) {
        ZV_LOG("read usb setting failed");
        return false;
    }
    return true;
}

uint8_t zorv_wdt_cfg_read(void)
{
    uint8_t value;
    if (!readWhole(ZORV_WDT_CFG_FILE, &value, 1)) {
        ZV_LOG("read wdt cfg state failed");
        return 1;
    }
    return value;
}

} // extern "C"
