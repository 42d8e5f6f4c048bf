// Steps the USB network tests share: the module's USB stack up as a network
// device with serial ports and a host on it, and context 1 activated.
// Each asserts on its own; callers wrap them in ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "../../ats/test/gprs_test_fixture.h"
#include "drv_usb.h"
#include "netdev.h"
#include "usb_host_frames.h"

namespace usbnettest {

// The host plugged in and the module's network device connected to it.
inline void plugEcmHost(unsigned *in, uint8_t *out)
{
    drvUsbInit();
    ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS));
    drvUsbEnable(0);
    ASSERT_TRUE(plugHost(in, out));
    ASSERT_TRUE(gprstest::waitFor([] { return netdevIsConnected(); }));
}

// Context 1 of `pdpType` ("IP", "IPV6", ...) defined and its activation
// asked for; what the activation brings up is for the caller to wait for.
inline void activateContext1(const char *pdpType)
{
    EXPECT_EQ(gprstest::exchange(std::string("AT+CGDCONT=1,\"") + pdpType + "\",\"internet\""),
              gprstest::line("OK"));
    gprstest::exchange("AT+CGACT=1,1", 1000);
}

} // namespace usbnettest
