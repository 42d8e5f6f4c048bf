/* The RF-test interface over the H4 link against the controller model's
 * test mode (sim_wcn.h), the stack up over a controller of the emulated
 * air: what the controller's firmware answers to the test commands, the
 * refusals of bad lengths and of a second test, the packets a receive test
 * counts of the tester's signal, and LE Test End's count. */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_npi.h"
#include "bt_stack.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_le_air.h"
#include "sim_wcn.h"

namespace {

using Bytes = std::vector<UINT8>;

osiSemaphore_t *gDone;
Bytes *gLast;

/* Keeps the whole Command Complete. */
void keep(const hci_data_t *e)
{
    {
        sim::HostAllocScope host;
        *gLast = e != nullptr ? Bytes(e->data, e->data + e->len) : Bytes{};
    }
    osiSemaphoreRelease(gDone);
}

/* Sends one command and returns its return parameters (status first). */
Bytes ask(UINT16 opcode, Bytes params)
{
    if (btnpi_send_hci_cmd(opcode, params.data(), UINT8(params.size()), keep) != BT_SUCCESS)
        return {0xEE};
    if (!osiSemaphoreTryAcquire(gDone, 5000))
        return {0xEF};
    sim::HostAllocScope host;
    return gLast->size() > 5 ? Bytes(gLast->begin() + 5, gLast->end()) : Bytes{};
}

UINT32 le32(const Bytes &b, size_t at) { return UINT32(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24); }

TEST(BtNpiController, TestModeCommandsAnsweredAsTheControllerDoes)
{
    sim::leair::Air air;
    ASSERT_TRUE(air.ready());
    ASSERT_TRUE(sim::wcn::connectController(air.path()));
    sim::wcn::RfTestSignal tester;
    tester.on = true;
    tester.le = true;
    tester.channel = 20;
    tester.rssi = -52;
    tester.packetsPerSecond = 2000;
    tester.bitsPerPacket = 296;
    tester.errorPacketsPerMille = 10;
    tester.errorBitsPerMillion = 1000;
    sim::wcn::setRfTestSignal(tester);

    Bytes last;
    bool on = false;
    Bytes noRx, shortRx, leRx, secondTest, counters, end, wrongAntennas, path, brRx, brCounters;
    sim::wcn::RfTestState st;
    auto r = sim::runFirmware([&] {
        gLast = &last;
        gDone = osiSemaphoreCreate(1, 0);
        static osiSemaphore_t *state;
        state = osiSemaphoreCreate(4, 0);
        bt_ap_init(bt_port_hal_interface());
        static const bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(state); }, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        npi_btLoad_register();
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(state, 20000);
        noRx = ask(0xFCD9, {});
        shortRx = ask(0xFCD3, Bytes(10, 0));
        leRx = ask(0x201D, {20});
        secondTest = ask(0x201E, {20, 37, 0});
        osiThreadSleep(500);
        counters = ask(0xFCD9, {});
        wrongAntennas = ask(0x2050, {1, 37, 0, 1, 2, 0, 3, 1, 2}); /* three ids announced, two sent */
        end = ask(0x201F, {});
        ask(0xFCDB, {3});
        path = ask(0xFCDC, {});
        brRx = ask(0xFCD3, {1, 20, 4, 0, 0, 1, 2, 3, 4, 5, 6});
        {
            sim::HostAllocScope host;
            st = sim::wcn::rfTestState();
        }
        osiThreadSleep(100);
        brCounters = ask(0xFCD4, {}); /* the tester sends LE: nothing heard */
        ask(0xFCD5, {});
        bt_stack_disable();
        osiSemaphoreTryAcquire(state, 20000);
        bt_chip_shutdown();
        npi_btLoad_deregister();
    });
    sim::wcn::disconnectController();
    sim::wcn::setRfTestSignal({});
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    EXPECT_EQ(noRx, Bytes{0x0C});
    EXPECT_EQ(shortRx, Bytes{0x12});
    EXPECT_EQ(leRx, Bytes{0x00});
    EXPECT_EQ(secondTest, Bytes{0x0C});
    ASSERT_EQ(counters.size(), 18u);
    EXPECT_EQ(counters[0], 0);
    EXPECT_EQ(int8_t(counters[1]), -52);
    const UINT32 packets = le32(counters, 2);
    /* Half a second of 2000 packets a second on the virtual clock: the
     * sleep ends on a 20 ms tick, the commands take a few milliseconds. */
    EXPECT_GE(packets, 940u);
    EXPECT_LE(packets, 1100u);
    EXPECT_EQ(le32(counters, 6), packets / 100);
    EXPECT_EQ(le32(counters, 10), packets * 296);
    EXPECT_EQ(le32(counters, 14), packets * 296 / 1000);
    EXPECT_EQ(wrongAntennas, Bytes{0x12});
    ASSERT_EQ(end.size(), 3u);
    EXPECT_EQ(end[0], 0);
    EXPECT_GE(UINT32(end[1] | end[2] << 8), packets);
    EXPECT_EQ(path, (Bytes{0x00, 0x03}));
    EXPECT_EQ(brRx, Bytes{0x00});
    ASSERT_EQ(brCounters.size(), 18u);
    EXPECT_EQ(le32(brCounters, 2), 0u);
    EXPECT_EQ(int8_t(brCounters[1]), -100);
    EXPECT_EQ(std::vector<uint8_t>(st.rxAddress, st.rxAddress + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

} // namespace
