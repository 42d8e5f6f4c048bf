/* Test support for AT commands typed on UART1 and answered through the real
 * engine, the modem-services client and the RPC channel by the modem model's
 * world. For tests inside sim::runFirmware; the fixture owns the world and
 * the disk, each test says how far the AT side starts. */
#ifndef ATS_UART_TEST_SUPPORT_H
#define ATS_UART_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../../fs/vfs/test/vfs_memfs.h"
#include "../../rpc/test/rpc_test_support.h"
#include "app_start.h"
#include "at_cfg.h"
#include "cfw_rpc_modem.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem_rpc.h"
#include "sim_modem_world.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"
#include "zv_nw.h"

namespace attest {

constexpr uint32_t kURT1 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('1') << 24;

// What came back on the line for one typed line.
struct Exchange {
    std::string typed;
    std::string answer;
    unsigned ms = 200; // how long the answer may take
};

// Sends `line` (CR added) and collects what comes back within `ms` of
// virtual time.
inline std::string exchange(const std::string &line, unsigned ms = 200)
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

// What comes on the line, unasked, within `ms` of virtual time.
inline std::string take(unsigned ms)
{
    osiThreadSleep(ms);
    return sim::uartTakeTx(0);
}

// Types every row and collects what came back, waiting `ms` of virtual
// time for each answer (0: each row's own time).
inline void runTable(const std::vector<Exchange> &expected, std::vector<Exchange> &got, unsigned ms = 0)
{
    for (const Exchange &e : expected) {
        std::string answer = exchange(e.typed, ms != 0 ? ms : e.ms);
        sim::HostAllocScope host;
        got.push_back({e.typed, answer});
    }
}

// The answers row by row, each failure naming the typed line.
inline void compare(const std::vector<Exchange> &expected, const std::vector<Exchange> &got)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << got[i].typed;
}

inline std::string line(const std::string &text) { return "\r\n" + text + "\r\n"; }
inline std::string okAfter(const std::string &text) { return line(text) + line("OK"); }
inline std::string cme(int n) { return line("+CME ERROR: " + std::to_string(n)); }

// The disk the settings live on, mounted afresh for every test.
inline memfs::Fs gDisk;

// Mounts the disk with "/nvm" and `moreDirs`, loads the settings (UART1 at
// 115200 without flow control) and starts the modem model with its RPC end.
inline void startSettingsAndModem(std::initializer_list<const char *> moreDirs = {})
{
    vfs_ops_t ops = memfs::plainOps();
    vfs_register("/", &ops, &gDisk);
    vfs_mkdir("/nvm", 0777);
    for (const char *dir : moreDirs)
        vfs_mkdir(dir, 0777);
    mlInit();
    atCfgInit();
    gAtSetting.ipr = 115200;
    gAtSetting.ifc_rx = gAtSetting.ifc_tx = 0;
    ASSERT_TRUE(rpctest::startModem());
}

// The AT engine with its UART1 channel, the modem-services client and the
// AT side's message handling.
inline void openUart1Channel()
{
    zv_uart_init();
    zorv_at_engine_init();
    ASSERT_TRUE(atEngineCreateUartChannel(kURT1));
    CFW_RpcInit();
    malInit();
    zorv_msg_process_init();
}

// The network part and the modem's power-on event: start-up stage 4 on the
// AT side, then the start-up marked done.
inline void startNetworkAndAnnounce()
{
    ASSERT_NE(zv_nw_init(), nullptr);
    ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel, 51));
    zorv_init_done = ZORV_INIT_DONE_VALUE;
}

// Lets the start-up settle and turns the echo off, so that answers are
// compared without the typed line.
inline void settleWithoutEcho()
{
    osiThreadSleep(100);
    exchange("ATE0");
}

// The world installed and the disk emptied around every test; `start`
// brings the AT side up on the firmware thread (by default with the
// network part, as after a normal power-on).
class ModemWorldAt : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::world::reset();
        sim::modem::world::install();
        memfs::init(&gDisk);
    }
    void TearDown() override
    {
        sim::modem::rpc::cfw::calls() = {};
        sim::modem::rpc::setCallHook(nullptr);
        sim::modem::world::reset();
    }

    // The AT side's start: the settings and the modem (with `moreDirs` made
    // first), UART1's channel, the network announced, echo off; each step
    // only when the ones before it succeeded.
    void startWith(std::initializer_list<const char *> moreDirs)
    {
        startSettingsAndModem(moreDirs);
        if (HasFatalFailure())
            return;
        openUart1Channel();
        if (HasFatalFailure())
            return;
        startNetworkAndAnnounce();
        if (HasFatalFailure())
            return;
        settleWithoutEcho();
    }

    virtual void start() { startWith({}); }

    // Starts the AT side, then runs `body` unless the start failed.
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            start();
            if (HasFatalFailure())
                return;
            body();
        });
    }

    // Types each line of `expected` on UART1 after the start (`ms`: how long
    // each answer may take) and compares the answers with the table.
    void expectTable(const std::vector<Exchange> &expected, unsigned ms = 0)
    {
        std::vector<Exchange> got;
        auto r = run([&] { runTable(expected, got, ms); });
        ASSERT_TRUE(r.finished);
        compare(expected, got);
    }
};

} // namespace attest

#endif
