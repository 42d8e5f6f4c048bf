// The image's USB plug detection on the charger's plug events: a cable
// plugged into a host that has enumerated the module already (always-on
// detection) is "in", as a plugged cable is; its removal is "out". The
// status call passes the open API's plug state on unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "../../../../usbnet/test/usb_host_frames.h"
#include "drv_adc.h"
#include "drv_charger.h"
#include "drv_gpio.h"
#include "drv_pmic_intr.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "sim_harness.h"
#include "sim_pmic.h"
#include "srv_kpd.h"
#include "srv_pm.h"
#include "vessik_usb.h"
#include "zv_usb.h"

// The USB manager is started by hand, with no USB service to pass VBUS
// changes on: always-on detection, so the host enumerates the module before
// the charger's plug event.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {

std::vector<int> *gPlugs = nullptr;

void onPlug(Vessik_USB_Status_e status)
{
    sim::HostAllocScope host;
    gPlugs->push_back(int(status));
}

void onPowerOn(void *) {}

TEST(VessikUsb, AnEnumeratedCableIsIn)
{
    std::vector<int> plugs;
    gPlugs = &plugs;
    int statusIn = -1, statusOut = -1, init = -1;
    bool enumerated = false;
    auto r = sim::runFirmware([&] {
        zorv_drvGpioInit(0xffffffffu);
        drvPmicIntrInit();
        drvAdcInit();
        drvChargerInit();
        srvKpdInit();
        gSysnvPoffChargeEnable = false;
        ASSERT_TRUE(srvPmInit(onPowerOn, nullptr));
        zv_usb_hotplug_init();
        srvPmRun();
        Vessik_USBInitStruct cfg = {onPlug};
        init = Vessik_USB_Init(&cfg);
        drvUsbInit();
        ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS));
        drvUsbEnable(0);
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_TRUE(usbnettest::plugHost(&in, &out));
        for (int i = 0; i < 300 && !drvUsbIsConnected(); i++)
            osiThreadSleep(10);
        enumerated = drvUsbIsConnected();
        sim::pmicSetCharger(true);
        osiThreadSleep(500);
        statusIn = Vessik_USB_GetStatus();
        sim::pmicSetCharger(false);
        osiThreadSleep(500);
        statusOut = Vessik_USB_GetStatus();
        Vessik_USB_DeInit();
    });
    gPlugs = nullptr;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(init, 0);
    ASSERT_TRUE(enumerated) << "the host enumerated the module first";
    EXPECT_EQ(statusIn, int(ZV_USB_HOTPLUG_IN_ENUMED));
    EXPECT_EQ(statusOut, int(ZV_USB_HOTPLUG_OUT));
    EXPECT_EQ(plugs, (std::vector<int>{VESSIK_USB_IN, VESSIK_USB_OUT}));
}

} // namespace
