/* The modem's logs in the whole system, on the virtual clock: the start-up
 * opens the modem-log port "USL3" (the log is not written to the file
 * system), the modem model writes its log ring in "cp_debug", and the USB
 * host reading the port's bulk IN endpoint gets every byte in order, the
 * ring wrapping several times on the way. The modem OS's log ring in
 * "dt_data" leaves the same way through a port of the MOS-log protocol. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_start.h"
#include "drv_debug_userial.h"
#include "drv_serial.h"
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

/* One ring and the port that drains it. */
struct Case {
    const char *name;
    sim::modem::LogRing ring;
    const char *region;
    uint32_t portTag;   /* 0: the start-up's own port */
    uint32_t portMode;  /* of the port the test opens */
    int vendorIndex;    /* the port's vendor-class interface ("USL0" is 0) */
    const char *startRecord;
};
Case gCase;

struct Seen {
    bool portCreated = false;
    bool enumerated = false;
    int inEp = -1, outEp = -1;
    uint32_t ringLength = 0;
    std::string logged, atHost;
};
Seen gSeen;

/* The bulk endpoints of the case's vendor-class interface ("USL3" is the
 * fourth: after "USL0", "USL1" and "USL2") in the configuration descriptor. */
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
            inIt = isVendor && vendor == gCase.vendorIndex;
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
    if (gCase.portTag != 0)
        gSeen.portCreated = drvDebugUserialPortCreate(gCase.portTag, gCase.portMode) != nullptr;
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
        const halShmemRegion_t *r = halShmemGetRegion(gCase.region);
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
            if (sim::modem::writeLog(gCase.ring, rec)) {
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

constexpr uint32_t kUsl2 = DRV_SERIAL_NAME('U', 'S', 'L', '2');

TEST(ModemLogModule, EachModemLogReachesTheUsbHostWhole)
{
    const Case cases[] = {
        {"the modem's log on the start-up's port", sim::modem::LogRing::Cp, MODEM_LOG_REGION_CP, 0, 0, 3,
         "modem log: started"},
        {"the modem OS's log on a MOS-log port", sim::modem::LogRing::Mos, MODEM_LOG_REGION_MOS, kUsl2, 0x411, 2,
         "modem os log: started"},
    };
    for (const Case &c : cases) {
        std::string dir = ::testing::TempDir() + "modem-log-" + std::to_string(getpid());
        std::filesystem::remove_all(dir);
        gCase = c;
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
        EXPECT_TRUE(result.started) << c.name;
        if (c.portTag != 0) {
            EXPECT_TRUE(gSeen.portCreated) << c.name;
        }
        ASSERT_TRUE(gSeen.enumerated) << c.name;
        ASSERT_GT(gSeen.inEp, 0) << c.name;
        ASSERT_GT(gSeen.ringLength, 0u) << c.name << ": no ring in the region";
        EXPECT_GT(gSeen.logged.size(), 3 * size_t(gSeen.ringLength)) << c.name;
        /* The modem's own record of the ring's start comes first, padded to a
         * word. */
        std::string started(c.startRecord);
        started.resize((started.size() + 3) & ~size_t(3), '\0');
        EXPECT_EQ(gSeen.atHost.size(), started.size() + gSeen.logged.size()) << c.name;
        EXPECT_TRUE(gSeen.atHost == started + gSeen.logged) << c.name;
    }
}

} // namespace
