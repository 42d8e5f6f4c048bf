// Start-up of the AT channels: serial settings, then the AT channel on the
// first UART and the extra AT ports (USB serial).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'E', 'V')

#include "at_cfg.h"
#include "at_event_internal.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_setting_nv.h"

namespace {

constexpr uint32_t tag(const char (&s)[5]) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

// Production test boots talk over the diag port only.
bool uartChannelsWanted(osiBootMode_t mode)
{
    return mode != OSI_BOOTMODE_BBAT && mode != OSI_BOOTMODE_CALIB_POST;
}

} // namespace

extern "C" void zorv_at_device_init(void)
{
    (void)zorv_uart_custom_nv_read();
    (void)zorv_uart_setting_read();
    zorv_main_uart_cbaud = gAtSetting.ipr;
    if (!uartChannelsWanted(osiGetBootMode()))
        return;
    if (!atEngineCreateUartChannel(tag("URT1")))
        ZV_EVT_LOG("create uart1 at channel fail");
    if (zorv_extend_at_port_init != nullptr)
        zorv_extend_at_port_init();
}
