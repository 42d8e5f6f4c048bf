/* The host stack against BlueZ's emulated controller behind the WCN model:
 * bring-up over the H4 link, the 23-step controller initialisation, and the
 * shutdown's controller reset. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

osiSemaphore_t *gStateSem;
std::vector<int> *gStates;

void onState(bt_state_t s)
{
    {
        sim::HostAllocScope host;
        gStates->push_back(int(s));
    }
    osiSemaphoreRelease(gStateSem);
}

TEST(BtVirt, ControllerInitialisationRunsAllStepsAgainstTheEmulatedController)
{
    bttest::BtVirt peer;
    if (!peer.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(sim::wcn::connectController(peer.socket("bredr")));
    std::vector<int> states;
    bool started = false, on = false, off = false;
    unsigned step = 0;
    hci_controller_info_t info = {};
    UINT16 aclSize = 0, aclCount = 0, credits = 0;
    UINT32 hostState = 0;
    auto r = sim::runFirmware([&] {
        gStates = &states;
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {onState, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        started = bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        step = hci_init_current_step();
        info = *hci_get_controller_info();
        aclSize = hci_get_context()->acl_data_size;
        aclCount = hci_get_context()->acl_buffer_count;
        credits = hci_get_context()->acl_classic_credits;
        bt_stack_disable();
        off = osiSemaphoreTryAcquire(gStateSem, 20000);
        hostState = bt_stack_get_host_state();
        bt_chip_shutdown();
    });
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(started);
    ASSERT_TRUE(on);
    EXPECT_EQ(step, 24u); /* every step done */
    EXPECT_TRUE(off);
    EXPECT_EQ(states, (std::vector<int>{BT_STATE_ON, BT_STATE_OFF}));
    EXPECT_EQ(hostState, UINT32(HOST_STATE_INIT));
    /* What only the emulated controller could have answered. */
    EXPECT_NE(std::vector<UINT8>(info.bd_addr, info.bd_addr + 6), std::vector<UINT8>(6, 0));
    EXPECT_EQ(std::string(info.local_name), "LTE-BT"); /* written, then read back */
    EXPECT_GE(info.hci_version, 4);
    EXPECT_GT(aclSize, 0);
    EXPECT_GT(aclCount, 0);
    EXPECT_EQ(credits, aclCount);
    /* The address command of the first step stayed the model's. */
    auto vendor = sim::wcn::vendorCommandsAnswered();
    EXPECT_EQ(vendor, std::vector<uint16_t>{0xFCA0});
}

} // namespace
