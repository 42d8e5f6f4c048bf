/* The flat application interface before the stack exists, the beacon
 * payload, and the application task's answers and events without a
 * controller. */
#include <gtest/gtest.h>

#include <vector>

#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "bt_hfp_if.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "zv_rtos.h"

/* The hands-free table as the flat interface fetches it: the real one with
 * its role slot counted, or none at all. */
extern "C" const bt_hfp_if_t *__real_bthfp_get_interface(void);

namespace {

bool gHfpTableMissing;
int gHfpRoleSlotCalls;

int countedHfpSetRole(bt_hfp_role_t role)
{
    gHfpRoleSlotCalls++;
    return __real_bthfp_get_interface()->set_role(role);
}

} // namespace

extern "C" const bt_hfp_if_t *__wrap_bthfp_get_interface(void)
{
    static bt_hfp_if_t counted;
    if (gHfpTableMissing)
        return nullptr;
    counted = *__real_bthfp_get_interface();
    counted.set_role = countedHfpSetRole;
    return &counted;
}

namespace {

using Bytes = std::vector<UINT8>;

TEST(BtAppIf, EveryForwarderAnswersFailBeforeTheTablesAreFetched)
{
    std::vector<int> results;
    auto r = sim::runFirmware([&] {
        UINT8 v = 0, addr[6] = {};
        const int got[] = {
            bt_set_role(1),
            bt_start(),
            bt_stop(),
            bt_visibility_get(&v),
            bt_visibility_set(0x11),
            bt_local_name_change("x"),
            bt_public_addr_get(addr),
            bt_device_search_start(10, 0),
            bt_device_search_cancel(),
            bt_device_acl_connect(nullptr),
            bt_paired_device_remove(addr),
            bt_device_pair(addr),
            bt_ssp_display_result_confirm(1, addr),
            bt_spp_cb_register(nullptr),
            bt_spp_connect_req(addr),
            bt_spp_data_send(nullptr, addr, 1, 0),
            bt_spp_disconnect_req(nullptr),
            bt_a2dp_cb_register(nullptr),
            bt_avrcp_cb_register(nullptr),
            bt_avrcp_connect_req(nullptr, 0, nullptr),
            bt_avrcp_disconnect_req(nullptr),
            bt_avrcp_send_notification_resp(nullptr, nullptr),
            bt_avrcp_send_notification_req(nullptr, nullptr),
            bt_avrcp_send_passthrough(nullptr, nullptr),
            ble_get_addr(addr, 0),
            ble_white_list_clear(),
            ble_adv_enable(),
            ble_adv_disable(),
            ble_start_scan(0),
            ble_stop_scan(),
            ble_connect_cancel(),
            ble_smp_start_pair(nullptr),
            bt_hfp_connect_req(addr, 0, nullptr),
            bt_hfp_disconnect_req(nullptr),
            bt_hfp_call_resp(nullptr, 0, 0),
            bt_hfp_call_num(nullptr, "1"),
            bt_hfp_adjust_vol(nullptr, BTHFP_VOLUME_TYPE_SPK, 1),
            bt_hfp_voice_recognition_enable(nullptr),
            bt_hfp_voice_recognition_disable(nullptr),
        };
        sim::HostAllocScope host;
        results.assign(got, got + sizeof(got) / sizeof(got[0]));
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < results.size(); i++)
        EXPECT_EQ(results[i], BT_FAIL) << "forwarder " << i;
}

/* A phone is the source and the gateway; the module otherwise takes the
 * headset side (sink and hands-free unit; the controller for AVRCP). The
 * hands-free role goes through the profile's table like the other two. */
TEST(BtAppIf, TheRoleReachesTheHeadsetProfiles)
{
    gHfpTableMissing = false;
    gHfpRoleSlotCalls = 0;
    int headset = -1, phone = -1;
    bt_a2dp_role_t a2dpHeadset = BT_A2DP_ROLE_SOURCE, a2dpPhone = BT_A2DP_ROLE_SINK;
    bt_hfp_role_t hfpHeadset = BT_HFP_ROLE_AG, hfpPhone = BT_HFP_ROLE_HF;
    auto r = sim::runFirmware([&] {
        bt_port_tables_init(bt_port_hal_interface());
        bt_core_init(nullptr, bt_stack_default_config(), nullptr);
        headset = bt_set_role(0);
        a2dpHeadset = a2dp_get_role();
        hfpHeadset = hfp_get_role();
        phone = bt_set_role(1);
        a2dpPhone = a2dp_get_role();
        hfpPhone = hfp_get_role();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(headset, BT_SUCCESS);
    EXPECT_EQ(a2dpHeadset, BT_A2DP_ROLE_SINK);
    EXPECT_EQ(hfpHeadset, BT_HFP_ROLE_HF);
    EXPECT_EQ(phone, BT_SUCCESS);
    EXPECT_EQ(a2dpPhone, BT_A2DP_ROLE_SOURCE);
    EXPECT_EQ(hfpPhone, BT_HFP_ROLE_AG);
    EXPECT_EQ(gHfpRoleSlotCalls, 2);
}

/* Without the hands-free table no profile's role changes. */
TEST(BtAppIf, TheRoleNeedsAllThreeTables)
{
    gHfpTableMissing = true;
    int phone = -1;
    bt_a2dp_role_t a2dpAfter = BT_A2DP_ROLE_SOURCE;
    bt_hfp_role_t hfpAfter = BT_HFP_ROLE_AG;
    auto r = sim::runFirmware([&] {
        bt_port_tables_init(bt_port_hal_interface());
        bt_core_init(nullptr, bt_stack_default_config(), nullptr);
        a2dp_set_role(BT_A2DP_ROLE_SINK);
        avrcp_set_role(BT_AVRCP_ROLE_CT);
        hfp_set_role(BT_HFP_ROLE_HF);
        phone = bt_set_role(1);
        a2dpAfter = a2dp_get_role();
        hfpAfter = hfp_get_role();
    });
    gHfpTableMissing = false;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(phone, BT_FAIL);
    EXPECT_EQ(a2dpAfter, BT_A2DP_ROLE_SINK);
    EXPECT_EQ(hfpAfter, BT_HFP_ROLE_HF);
}

TEST(BtAppIf, BeaconPayloadIsThirtyBytesEndingWithTheMeasuredPower)
{
    UINT8 uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = UINT8(0xA0 + i);
    UINT8 out[BLE_BEACON_DATA_SIZE + 1];
    memset(out, 0xEE, sizeof(out));
    ble_beacon_data_build(uuid, 0x3412, 0x7856, out);
    Bytes want = {0x02, 0x01, 0x06, 0x1A, 0xFF, 0x06, 0x00, 0x02, 0x15};
    want.insert(want.end(), uuid, uuid + 16);
    want.insert(want.end(), {0x12, 0x34, 0x56, 0x78, 0xC5});
    EXPECT_EQ(Bytes(out, out + BLE_BEACON_DATA_SIZE), want);
    EXPECT_EQ(out[BLE_BEACON_DATA_SIZE], 0xEE); /* nothing past the 30 bytes */
}

struct Received {
    std::vector<UINT32> ids;
} *gRx;

void receiver(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        if (osiEventWait(self, &ev) && ev.id != 0) {
            sim::HostAllocScope host;
            gRx->ids.push_back(ev.id);
        }
    }
}

TEST(BtAppTask, StartStopAnswersAndTheTaskEventsWhileStopped)
{
    Received rx;
    gRx = &rx;
    int stopWhileStopped = -1;
    std::vector<UINT32> whileStopped;
    auto r = sim::runFirmware([&] {
        bt_port_tables_init(bt_port_hal_interface());
        osiThread_t *api = osiThreadCreate("api", receiver, nullptr, 20, 4096, 16);
        bt_app_set_event_sender(zv_rtos_event_send); // as the open API's Bluetooth start does
        zv_bt_ble_app_set_bt_thread(api);
        bt_app_task_create();
        stopWhileStopped = app_bt_stop();
        /* Stopped: the GATT client's go is dropped, controller data freed
         * unparsed, an error reported as an error stop. */
        bt_SendMsgToSchedTask(BT_SCHED_EV_GATT_CLI_START, nullptr);
        auto *msg = static_cast<UINT32 *>(osi_calloc(16));
        msg[1] = BT_SCHED_RX_SUBID_DATA;
        bt_SendMsgToSchedTask(BT_SCHED_EV_RX_DATA, msg);
        app_bt_err_ind();
        osiThreadSleep(100);
        {
            sim::HostAllocScope host;
            whileStopped = rx.ids;
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(stopWhileStopped, 1);
    EXPECT_EQ(whileStopped, (std::vector<UINT32>{BT_APP_EV_ERROR_STOP}));
}

TEST(BtAppTask, ASecondStartWhileStartingAnswersZero)
{
    int first = -1, second = -1;
    bool stateWhileStarting = false;
    BT_STATE_E state = BT_STOPED;
    /* No task behind: the start only changes the state. */
    auto r = sim::runFirmware([&] {
        first = app_bt_start();
        second = app_bt_start();
        stateWhileStarting = app_bt_state_get() != 0;
        state = bt_state_get();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, BT_APP_RESULT_PENDING);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(stateWhileStarting);
    EXPECT_EQ(state, BT_STARTING);
}

/* The controller counts as off (for the trace output's switch) exactly while
 * the application is stopped: once started it is on, although this test's
 * start never opened the WCN block. */
TEST(BtAppTask, TheControllerIsOffExactlyWhileTheApplicationIsStopped)
{
    struct Step {
        const char *what;
        void (*action)();
        bool off;
    };
    static const Step steps[] = {
        {"stop confirmed", app_bt_stop_cfm, true},
        {"start confirmed", app_bt_start_cfm, false},
        {"stopped again", app_bt_stop_cfm, true},
    };
    static bool seen[3];
    ASSERT_TRUE(sim::runFirmware([] {
        for (size_t i = 0; i < 3; i++) {
            steps[i].action();
            seen[i] = bt_chip_poweroff() != 0;
        }
    }).finished);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(steps[i].what);
        EXPECT_EQ(seen[i], steps[i].off);
    }
}

} // namespace
