// The packet-data tests' module: the modem model's world with its packet
// path, the AT engine on UART1 with the modem glue, "net" and the data-call
// service, booted on the virtual clock. Shared by the AT, open-API and
// network tests of data calls.
#ifndef GPRS_TEST_FIXTURE_H
#define GPRS_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "../../fs/vfs/test/vfs_memfs.h"
#include "../../rpc/test/rpc_test_support.h"
#include "app_start.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "drv_ps_path.h"
#include "ml.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "sim_harness.h"
#include "sim_modem_packet.h"
#include "sim_modem_world.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"
#include "zv_datacall.h"
#include "zv_nw.h"

namespace gprstest {

namespace world = sim::modem::world;

constexpr uint32_t kURT1 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('1') << 24;

inline memfs::Fs &disk()
{
    static memfs::Fs fs;
    return fs;
}

// Sends `line` (CR added) and collects what comes back within `ms` of
// virtual time.
inline std::string exchange(const std::string &line, unsigned ms = 300)
{
    std::string in;
    {
        sim::HostAllocScope host;
        in = line + "\r";
    }
    sim::uartTakeTx(0);
    sim::uartInject(0, in.data(), in.size());
    osiThreadSleep(ms);
    return sim::uartTakeTx(0);
}

inline std::string take(unsigned ms)
{
    osiThreadSleep(ms);
    return sim::uartTakeTx(0);
}

inline std::string line(const std::string &text) { return "\r\n" + text + "\r\n"; }
inline std::string okAfter(const std::string &text) { return line(text) + line("OK"); }

template <typename F>
bool waitFor(F done, uint32_t ms = 3000)
{
    for (uint32_t t = 0; !done() && t < ms; t += 10)
        osiThreadSleep(10);
    return done();
}

class GprsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        world::reset();
        world::install();
        sim::modem::packet::install();
        memfs::init(&disk());
    }
    void TearDown() override
    {
        sim::modem::rpc::cfw::calls() = {};
        sim::modem::rpc::setCallHook(nullptr);
        world::reset();
        sim::modem::packet::install();
    }

    template <typename Body>
    sim::RunResult run(Body body, const sim::RunOptions &options = {})
    {
        return sim::runFirmware([&] {
            vfs_ops_t ops = memfs::plainOps();
            vfs_register("/", &ops, &disk());
            vfs_mkdir("/nvm", 0777);
            vfs_mkdir("/config", 0777);
            vfs_mkdir("/zvconfig", 0777);
            mlInit();
            atCfgInit();
            gAtSetting.ipr = 115200;
            gAtSetting.ifc_rx = gAtSetting.ifc_tx = 0;
            ASSERT_TRUE(rpctest::startModem());
            zv_uart_init();
            zorv_at_engine_init();
            ASSERT_TRUE(atEngineCreateUartChannel(kURT1));
            zorv_data_engine_start();
            CFW_RpcInit();
            malInit();
            zorv_msg_process_init();
            ASSERT_NE(zv_nw_init(), nullptr);
            zv_datacall_init();
            drvPsPathInit();
            net_init();
            // The modem's power-on event: start-up stage 4 on the AT side.
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel, 51));
            zorv_init_done = ZORV_INIT_DONE_VALUE;
            osiThreadSleep(100);
            exchange("ATE0");
            body();
        }, options);
    }
};

} // namespace gprstest

#endif
