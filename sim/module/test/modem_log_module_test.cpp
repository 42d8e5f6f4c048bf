/* The modem processor's log in the whole system, on the virtual clock: the
 * start-up opens the modem-log port "USL3" (the log is not written to the
 * file system), the modem model writes its log ring in "cp_debug", and the
 * USB host reading the port's bulk IN endpoint gets every byte in order, the
 * ring wrapping several times on the way. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_start.h"
#include "drv_debug_userial.h"
#include "hal_shmem.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_module.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "usb_udc.h"

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

using sim::usb::control;
using sim::usb::ok;
using sim::usb::setupPacket;

struct Seen {
    bool enumerated = false;
    int inEp = -1, outEp = -1;
    uint32_t ringLength = 0;
    std::string logged, atHost;
};
Seen gSeen;

/* The bulk endpoints of the fourth vendor-class interface ("USL3": after
 * "USL0", "USL1" and "USL2") in the configuration descriptor. */
void findModemLogEndpoints(const std::string &config)
{
    int vendor = -1;
    bool inIt = false;
    for (size_t at = 0; at + 2 <= config.size() && config[at] != 0; at += uint8_t(config[at])) {
        uint8_t type = uint8_t(config[at + 1]);
        if (type == 4) { /* interface */
            bool isVendor = uint8_t(config[at + 5]) == 0xff;
            if (isVendor && uint8_t(config[at + 3]) == 0)
                vendor++;
            inIt = isVendor && vendor == 3;
        } else if (type == 5 && inIt && (uint8_t(config[at + 3]) & 3) == 2) { /* bulk endpoint */
            uint8_t address = uint8_t(config[at + 2]);
            if (address & 0x80)
                gSeen.inEp = address & 0x0f;
            else
                gSeen.outEp = address & 0x0f;
        }
    }
}

void probe(void *)
{
    {
        sim::HostAllocScope host;
        sim::usb::plugHost(); /* VBUS: the module detects a host by its charger input */
        for (int i = 0; i < 200 && !sim::usb::attached(); i++)
            osiThreadSleep(10);
        sim::usb::busReset(sim::usb::Speed::High);
    }
    osiThreadSleep(20);
    std::string config;
    {
        sim::HostAllocScope host;
        gSeen.enumerated = ok(control(setupPacket(0x00, USB_REQ_SET_ADDRESS, 3, 0, 0)));
        sim::usb::ControlResult r = control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 1024));
        config = r.data;
        gSeen.enumerated = gSeen.enumerated && ok(r) && ok(control(setupPacket(0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0)));
        findModemLogEndpoints(config);
    }
    if (gSeen.enumerated && gSeen.inEp > 0 && gSeen.outEp > 0) {
        {
            sim::HostAllocScope host;
            sim::usb::hostOut(unsigned(gSeen.outEp), std::string(1, '\0')); /* the host opens the port */
        }
        const halShmemRegion_t *r = halShmemGetRegion(MODEM_LOG_REGION_CP);
        if (r != nullptr)
            gSeen.ringLength = reinterpret_cast<modemLogBuf_t *>(uintptr_t(r->address))->length;
        std::string rec;
        for (int i = 0; i < 600;) {
            {
                sim::HostAllocScope host;
                size_t size = 4 * (8 + (i * 53) % 200);
                rec.assign(size, '\0');
                for (size_t k = 0; k < size; k++)
                    rec[k] = char(i * 11 + k + 1);
            }
            if (sim::modem::writeLog(sim::modem::LogRing::Cp, rec)) {
                sim::HostAllocScope host;
                gSeen.logged += rec;
                i++;
            } else {
                osiThreadSleep(5);
            }
            if (i % 20 == 0) {
                sim::HostAllocScope host;
                gSeen.atHost += sim::usb::hostIn(unsigned(gSeen.inEp));
            }
        }
        for (int i = 0; i < 100; i++) {
            osiThreadSleep(10);
            sim::HostAllocScope host;
            gSeen.atHost += sim::usb::hostIn(unsigned(gSeen.inEp));
        }
    }
    sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
    osiThreadExit();
}

TEST(ModemLogModule, TheModemLogReachesTheUsbHostWhole)
{
    std::string dir = ::testing::TempDir() + "modem-log-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    gSeen = Seen();
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    options.console = false;
    options.limitMs = 120000;
    options.afterStartup = [](unsigned) { osiThreadCreate("probe", probe, nullptr, 20, 8192, 4); };
    sim::module::ModuleResult result = sim::module::runModule(options);
    sim::usb::unplugHost();
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(result.started);
    ASSERT_TRUE(gSeen.enumerated);
    ASSERT_GT(gSeen.inEp, 0);
    ASSERT_GT(gSeen.ringLength, 0u);
    EXPECT_GT(gSeen.logged.size(), 3 * size_t(gSeen.ringLength));
    /* The modem's own record of its start comes first, padded to a word. */
    std::string started("modem log: started");
    started.resize((started.size() + 3) & ~size_t(3), '\0');
    EXPECT_EQ(gSeen.atHost.size(), started.size() + gSeen.logged.size());
    EXPECT_TRUE(gSeen.atHost == started + gSeen.logged);
}

} // namespace
