/* The open Bluetooth API's core and classic side: the refusals and result
 * conversions on their own, then Bluetooth switched on and off through the
 * application task against BlueZ's emulated controller, with the name, the
 * scan mode and an inquiry that finds a second controller on the same air. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ats_prod.h"
#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "raw_controller.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "zv_bt.h"
#include "zv_bt_classic.h"
#include "zv_wifiscan.h"
#include "../../../../../fs/vfs/test/vfs_memfs.h"
#include "bt_device_db.h"
#include "nvm.h"
#include "vfs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A copy of one event that stays valid after the callback. The address is empty and the state 0
// when the event has no payload that onEvent reads.
struct Seen {
    uint32_t id;
    uint32_t param1;
    Bytes addr; /* the payload's address, when it has one */
    int32_t state;
};

// Points at the running test's own vector. A test that registers onEvent sets it before the
// firmware runs, because the callback appends without a check.
std::vector<Seen> *gEvents;

// Records each event, and for two offsets from ZV_BT_BASE also reads the payload behind param2 as
// an inquiry info: offset 8 gives the address, offset 9 the status. With param2 zero the payload
// is left alone.
void onEvent(zv_event_t *ev, void *ctx)
{
    EXPECT_EQ(ctx, nullptr);
    Seen s{ev->id, ev->param1, {}, 0};
    // Unsigned on purpose of the comparison: an id below the base wraps to a large number and
    // matches neither offset.
    const uint32_t n = ev->id - ZV_BT_BASE;
    if (n == 8 && ev->param2 != 0) {
        auto *i = reinterpret_cast<zv_bt_inquiry_info_s *>(uintptr_t(ev->param2));
        sim::HostAllocScope host;
        s.addr.assign(i->addr.addr, i->addr.addr + 6);
    }
    if (n == 9 && ev->param2 != 0)
        s.state = reinterpret_cast<zv_bt_inquiry_info_s *>(uintptr_t(ev->param2))->status;
    sim::HostAllocScope host;
    gEvents->push_back(s);
}

// Counts since the start of the test; nothing is removed, so waitFor() also accepts events that
// came before it was called.
int count(uint32_t id)
{
    int n = 0;
    for (size_t i = 0; i < gEvents->size(); i++)
        n += (*gEvents)[i].id == id;
    return n;
}

/* Waits in firmware time for the n-th event of an id. */
bool waitFor(uint32_t id, int n = 1, int ms = 20000)
{
    // Looks every 20 ms and once more after the last sleep. The limit rounds up to whole steps: 50
    // ms gives looks at 0, 20 and 40 and a last one at 60, and 0 ms gives a single look.
    for (int t = 0; t < ms; t += 20) {
        if (count(id) >= n)
            return true;
        osiThreadSleep(20);
    }
    return count(id) >= n;
}

// Calls plain conversion functions, so it needs neither a firmware run nor a controller.
TEST(BtApiCore, ConversionsTableAndAbsoluteResults)
{
    struct Case {
        int32_t in;
        int32_t out;
    };
    // Zero is not a success here: it converts to ZV_BT_ERROR like 1. The value 13 checks a gap
    // between codes with results of their own, and 81 and -1 check numbers outside their range.
    const Case table[] = {
        {0, ZV_BT_ERROR},           {1, ZV_BT_ERROR},           {2, ZV_BT_PENDING},
        {12, ZV_BT_CANCELLED_ERR},  {13, ZV_BT_ERROR},          {19, ZV_BT_IN_PROGRESS_ERR},
        {20, ZV_BT_RESTRICTED_ERR}, {30, ZV_BT_INVALID_HANDLE_ERR}, {32, ZV_BT_NO_PAIR_ERR},
        {65, ZV_BT_FAILED_ERR},     {67, ZV_BT_DISCONNECT},     {70, ZV_BT_MEDIA_BUSY_ERR},
        {80, ZV_BT_OFF_ERR},        {81, ZV_BT_ERROR},          {-1, ZV_BT_ERROR},
    };
    for (const Case &c : table)
        EXPECT_EQ(zv_bt_sys_err_to_zv_error(c.in), c.out) << c.in;
    // The same number means something else in this conversion: 1 was the general error and 2 was
    // pending above, but here they are a failure and a completion. The two functions cannot be
    // exchanged.
    EXPECT_EQ(zv_bt_sys_abs_err_to_zv_error(1), ZV_BT_SYS_FAIL_ERR);
    EXPECT_EQ(zv_bt_sys_abs_err_to_zv_error(2), ZV_BT_SYS_DONE_ERR);
    EXPECT_EQ(zv_bt_sys_abs_err_to_zv_error(13), ZV_BT_SYS_READY_ERR);
    EXPECT_EQ(zv_bt_sys_abs_err_to_zv_error(23), ZV_BT_SYS_NO_CONNECTION_ERR);
    uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    // Reverses the six bytes in place. The null call further down has no result to check; it
    // passes by returning.
    zorv_bt_revert_mac_addr(a);
    EXPECT_EQ(Bytes(a, a + 6), (Bytes{6, 5, 4, 3, 2, 1}));
    zorv_bt_revert_mac_addr(nullptr);
}

// Walks one firmware run through the states in which calls are refused. The order matters, since
// each refusal depends on what has been registered, opened or started so far.
TEST(BtApiCore, RefusalsBeforeAndDuringInitialisation)
{
    int32_t startUninit = 0, noCb = 0, wifi = 0, ok = 0, again = 0, startAgain = 0, stopStopped = 0, filterBad = 0,
            filterNull = 0, wifiOpen = -1, wifiWhileBt = 0, scanBad = 0, scanStopped = 0, nameStopped = 0,
            inquiryStopped = 0, addrNull = 0, removeAllUninit = 0;
    uint8_t filter = 9;
    // These start at the opposite of what is expected, so a query that leaves its variable
    // untouched fails its check.
    bool wifiInitedAfter = true, usingWhileInited = false, usingAfter = true, inited = false;
    zv_bt_state_e state = ZV_BT_STARTED;
    std::vector<Seen> events;
    gEvents = &events;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        // zv_bt_init() alone is not enough for a start; the profile has to be initialised first.
        startUninit = zv_bt_start();
        removeAllUninit = zv_classic_bt_remove_all_bond_device();
        // Has to come before the callback is registered on the next line, or this refusal could
        // not be seen.
        noCb = zv_bt_ble_profile_init();
        zv_bt_ble_register_event_cb(onEvent);
        zv_wifiscan_task_init();
        wifiOpen = zv_wifiscan_open();
        // With the Wi-Fi scan open the initialisation is refused and must leave the API
        // uninitialised, which the next line checks. Closing the scan clears the way for the
        // registration that follows.
        wifi = zv_bt_ble_profile_init();
        wifiInitedAfter = zv_bt_ble_is_inited();
        zv_wifiscan_close();
        // The null callback is accepted here, with onEvent already registered by the separate call
        // above.
        ok = zv_bt_ble_profile_register(nullptr, false, ZV_BT_ROLE_SPP);
        again = zv_bt_ble_profile_register(onEvent, false, ZV_BT_ROLE_SPP);
        inited = zv_bt_ble_is_inited();
        usingWhileInited = zv_bt_ble_is_using();
        // The exclusion works in both directions: now the API is initialised and the scan has to
        // give way.
        wifiWhileBt = zv_wifiscan_open();
        zv_bt_get_state(&state);
        stopStopped = zv_bt_stop();
        filterBad = zv_bt_same_dev_filter_set(2);
        filterNull = zv_bt_same_dev_filter_get(nullptr);
        zv_bt_same_dev_filter_set(ZV_BT_SAME_DEV_FILTER_OFF);
        zv_bt_same_dev_filter_get(&filter);
        // The argument is judged before the state: mode 4 gives the parameter error although
        // Bluetooth is off, while the valid mode 2 gets as far as the not-started error. The null
        // address below follows the same order.
        scanBad = zv_classic_bt_set_scanmode(4);
        scanStopped = zv_classic_bt_set_scanmode(2);
        nameStopped = zv_bt_ble_set_localname_protocol("name");
        inquiryStopped = zv_classic_bt_start_inquiry(0);
        addrNull = zv_classic_bt_get_localaddr(nullptr);
        /* No task behind: the start is accepted and stays pending. */
        zv_bt_start();
        // The first start has not completed, yet it already counts: a second one is refused as
        // already started.
        startAgain = zv_bt_start();
        zv_bt_ble_clear_role(ZV_BT_ROLE_SPP);
        zv_bt_release();
        usingAfter = zv_bt_ble_is_using();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(startUninit, ZV_BT_NOT_INIT_ERR);
    EXPECT_EQ(removeAllUninit, ZV_BT_NOT_INIT_ERR);
    EXPECT_EQ(noCb, ZV_BT_NOT_REGISTER_CB_ERR);
    // Fatal, because the refusal checked next means nothing unless the Wi-Fi scan was really open.
    ASSERT_EQ(wifiOpen, 0);
    EXPECT_EQ(wifi, ZV_BT_WIFI_USING_ERR);
    EXPECT_FALSE(wifiInitedAfter);
    EXPECT_NE(wifiWhileBt, 0); /* the Wi-Fi scan refuses while the API is initialised */
    EXPECT_EQ(ok, ZV_BT_SUCCESS);
    EXPECT_EQ(again, ZV_BT_ALREADY_REGISTERED_ERR);
    EXPECT_TRUE(inited);
    EXPECT_TRUE(usingWhileInited);
    EXPECT_EQ(state, ZV_BT_STOPED);
    EXPECT_EQ(stopStopped, ZV_BT_ALREADY_STOPED_ERR);
    EXPECT_EQ(filterBad, ZV_BT_FILTER_PARAM_ERR);
    EXPECT_EQ(filterNull, ZV_BT_FILTER_PARAM_ERR);
    EXPECT_EQ(filter, ZV_BT_SAME_DEV_FILTER_OFF);
    EXPECT_EQ(scanBad, ZV_BT_PRAMA_TYPE_ERR);
    EXPECT_EQ(scanStopped, ZV_BT_NOT_START_ERR);
    EXPECT_EQ(nameStopped, ZV_BT_NOT_START_ERR);
    EXPECT_EQ(inquiryStopped, ZV_BT_NOT_START_ERR);
    EXPECT_EQ(addrNull, ZV_BT_PRAMA_NULL_ERR);
    EXPECT_EQ(startAgain, ZV_BT_ALREADY_STARTED_ERR);
    EXPECT_FALSE(usingAfter);
}

// Writes one file text after another, initialises the profile after each and notes whether the
// address was taken. The stored address is read once at the end.
TEST(BtApiCore, FactoryAddressFileCountsOnlyWithTwelveHexDigitsOfARealAddress)
{
    struct Case {
        const char *text;
        uint8_t used;
    };
    // The good address comes first, so the four refused ones also show that they do not overwrite
    // it. Two have twelve hex digits but are all zeros or all ones, one is a digit short, and one
    // has the right length but ends in letters that are not hex.
    const Case cases[] = {
        {"001122334455", 1}, {"000000000000", 0}, {"FFFFFFFFFFFF", 0}, {"00112233445", 0}, {"0011223344GG", 0},
    };
    std::vector<uint8_t> used;
    Bytes stored;
    std::vector<Seen> events;
    gEvents = &events;
    auto r = sim::runFirmware([&] {
        memfs::mount("/");
        vfs_mkdir("/factory", 0777);
        bt_nv_param_t param = {};
        // Five bytes: the four letters and the terminator.
        memcpy(param.local_name, "name", 5);
        // A failed ASSERT in here leaves just the lambda, not the test, so the checks after the
        // run still execute.
        ASSERT_EQ(nvmWriteFixedItem(BT_NV_ITEM_PARAM, &param, sizeof(param)), int(sizeof(param)));
        zv_bt_init();
        zv_bt_ble_register_event_cb(onEvent);
        for (const Case &c : cases) {
            vfs_file_write("/factory/zbtaddr.bin", c.text, strlen(c.text));
            // There is no release between the rounds. The flag must follow the file just written
            // and not keep the 1 of the first round.
            zv_bt_ble_profile_init();
            sim::HostAllocScope host;
            used.push_back(zv_bt_ble_info.public_addr_used);
        }
        /* Only the usable file address was written (the controller's
         * address is all zeros here): least significant byte first. */
        bt_nv_param_t after = {};
        nvmReadItem(BT_NV_ITEM_PARAM, &after, sizeof(after));
        sim::HostAllocScope host;
        stored.assign(after.bd_addr, after.bd_addr + 6);
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < used.size(); i++)
        EXPECT_EQ(used[i], cases[i].used) << cases[i].text;
    // The text "001122334455" is stored back to front, so its last pair, 55, comes first.
    EXPECT_EQ(stored, (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
}

// The order in which the handlers ran. They are lambdas without captures and reach it through the
// global pointer.
struct HookSeen {
    std::vector<std::string> order;
} *gHooks;

void noteHook(const char *who)
{
    sim::HostAllocScope host;
    gHooks->order.push_back(who);
}

// Sends two events with both roles set and one with the server role alone, then compares who was
// called. The marked event ends at the client's handler; the other two go on to the callback,
// which makes three handler calls and two recorded events.
TEST(BtApiCore, GattHandlersSeeEventsFirstAndTheClientWinsWhenBothRolesAreSet)
{
    HookSeen hooks;
    gHooks = &hooks;
    std::vector<Seen> events;
    gEvents = &events;
    int32_t second = 0, nullCb = 0;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        // Returning true consumes the event and keeps it from the callback; false lets it through.
        zv_bt_profile_hooks.gatt_client_event = [](zv_event_t *ev) {
            noteHook("client");
            return ev->param3 == 1; /* consumes the events marked 1 */
        };
        zv_bt_profile_hooks.gatt_server_event = [](zv_event_t *) {
            noteHook("server");
            return false;
        };
        ASSERT_EQ(zv_bt_ble_profile_register(onEvent, true, ZV_BT_ROLE_GATT_CLIENT), ZV_BT_SUCCESS);
        second = zv_bt_ble_profile_register(onEvent, true, ZV_BT_ROLE_GATT_SERVER);
        nullCb = zv_bt_ble_profile_register(nullptr, true, ZV_BT_ROLE_GATT_SERVER);
        // The registration for the server role was refused above, so the role is added directly to
        // have both set.
        zv_bt_ble_set_role(ZV_BT_ROLE_GATT_SERVER);
        // The two events differ only in param3, so the handler's answer alone decides which one is
        // delivered.
        const zv_event_t consumed = {ZORV_BLE_GATT_MTU, 0, 0, 1};
        const zv_event_t delivered = {ZORV_BLE_GATT_MTU, 0, 0, 2};
        zv_bt_ble_send_event(&consumed);
        zv_bt_ble_send_event(&delivered);
        // Gives the events time to be handled before the role changes below, which could otherwise
        // alter which handler they meet.
        osiThreadSleep(50);
        /* Server role alone: the server's handler, then the callback. */
        zv_bt_ble_clear_role(ZV_BT_ROLE_GATT_CLIENT);
        zv_bt_ble_send_event(&delivered);
        osiThreadSleep(50);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(second, ZV_BT_ALREADY_REGISTERED_ERR);
    EXPECT_EQ(nullCb, ZV_BT_MEM_ADDR_NULL_ERR);
    EXPECT_EQ(hooks.order, (std::vector<std::string>{"client", "client", "server"}));
    EXPECT_EQ(events.size(), 2u); /* the consumed one never reached the callback */
}

// Runs a whole on and off cycle, with each call repeated or misplaced at the point where it should
// be refused. Results are collected in the firmware and judged after the controller is
// disconnected.
TEST(BtApiBtVirt, OnThroughTheTaskScanModeNameInquiryFindsThePeerOnceAndOff)
{
    BTVIRT_MODULE_AND_RAW_PEER(peer, raw);
    raw.command(0x0C1A, {0x03}); /* discoverable and connectable */
    // Waits for the command complete event before the next command is sent.
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x1009);
    Bytes addrEvent = raw.waitEvent(0x0E);
    // The packet count, the two-byte opcode and the status take 4 bytes and the address 6, which
    // makes 10. The address stays least significant byte first, the order in which inquiry events
    // are compared with it.
    ASSERT_EQ(addrEvent.size(), 10u);
    const Bytes peerAddr(addrEvent.begin() + 4, addrEvent.end());

    std::vector<Seen> events;
    gEvents = &events;
    int32_t init = -1, start = -1, startAgain = -1, scanSet = -1, scanGet = -1, nameSet = -1, nameLong = -1,
            inquiry = -1, inquiryBusy = -1, stopBusy = -1, cancel = -1, cancelAgain = -1, stop = -1, stopAgain = -1,
            addr = -1;
    bool on = false, found = false, off = false;
    uint8_t mode = 9;
    zv_bt_state_e during = ZV_BT_STOPED, after = ZV_BT_STARTED;
    zv_bt_addr_s local = {};
    UINT8 taskAddr[6] = {}, ctrlAddr[6] = {};
    char nameAtOn[32] = {}, nameAfter[32] = {};
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        bt_ap_init();
        init = zv_bt_ble_profile_register(onEvent, false, ZV_BT_ROLE_SPP);
        start = zv_bt_start();
        // Called right after the first start, without waiting for its status event.
        startAgain = zv_bt_start();
        on = waitFor(ZORV_BT_START_STATUS_IND);
        /* The API thread applied the stored name before the callback ran:
         * none stored here, so the default one. */
        bt_property_t nameProp = {BT_PRO_BDNAME, nameAtOn, int(sizeof(nameAtOn))};
        bt_stack_get_property(&nameProp);
        zv_bt_get_state(&during);
        scanSet = zv_classic_bt_set_scanmode(ZV_BT_PAGE_ENABLE);
        scanGet = zv_classic_bt_get_scanmode(&mode);
        nameSet = zv_bt_ble_set_localname_protocol("zv-api-test");
        // This name has 23 characters and is refused for its length. The name is read back after
        // this call, so the check also shows that the refusal left "zv-api-test" in place.
        nameLong = zv_bt_ble_set_localname_protocol("a name of twenty-three ");
        bt_property_t nameProp2 = {BT_PRO_BDNAME, nameAfter, int(sizeof(nameAfter))};
        bt_stack_get_property(&nameProp2);
        addr = zv_classic_bt_get_localaddr(&local);
        zorv_bt_public_addr_get(taskAddr);
        memcpy(ctrlAddr, hci_get_controller_info()->bd_addr, 6);
        inquiry = zv_classic_bt_start_inquiry(ZV_BT_SERVICE_ALL);
        inquiryBusy = zv_classic_bt_start_inquiry(ZV_BT_SERVICE_ALL);
        // A stop is refused while the inquiry runs, so the stop that should succeed comes after
        // the cancel.
        stopBusy = zv_bt_stop();
        // Looks through the whole list up to 600 times, 50 ms apart, and ends early once the
        // peer's address shows up.
        for (int t = 0; t < 30000 && !found; t += 50) {
            for (size_t i = 0; i < events.size(); i++)
                found |= events[i].id == ZORV_BT_INQUIRY_IND && events[i].addr == peerAddr;
            osiThreadSleep(50);
        }
        osiThreadSleep(3000); /* the peer answers again: the filter keeps it out */
        cancel = zv_classic_bt_cancel_inquiry();
        // The first cancel has already ended the inquiry, so this one has nothing to cancel.
        cancelAgain = zv_classic_bt_cancel_inquiry();
        stop = zv_bt_stop();
        off = waitFor(ZORV_BT_STOP_STATUS_IND);
        zv_bt_get_state(&after);
        stopAgain = zv_bt_stop();
    }, paced);
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(init, ZV_BT_SUCCESS);
    EXPECT_EQ(start, ZV_BT_SUCCESS);
    EXPECT_EQ(startAgain, ZV_BT_ALREADY_STARTED_ERR);
    ASSERT_TRUE(on);
    EXPECT_EQ(during, ZV_BT_STARTED);
    EXPECT_EQ(scanSet, ZV_BT_SUCCESS);
    EXPECT_EQ(scanGet, ZV_BT_SUCCESS);
    EXPECT_EQ(mode, ZV_BT_PAGE_ENABLE);
    EXPECT_EQ(nameSet, ZV_BT_SUCCESS);
    EXPECT_EQ(nameLong, ZV_BT_PRAMA_LENGTH_ERR);
    EXPECT_STREQ(nameAtOn, "zorv_bt_def");
    EXPECT_STREQ(nameAfter, "zv-api-test");
    EXPECT_EQ(addr, ZV_BT_SUCCESS);
    /* The emulated controller keeps its own address: the stack reports the
     * controller's, whatever the task chose at boot. */
    EXPECT_EQ(Bytes(local.addr, local.addr + 6), Bytes(ctrlAddr, ctrlAddr + 6));
    EXPECT_NE(Bytes(taskAddr, taskAddr + 6), Bytes(6, 0));
    EXPECT_EQ(inquiry, ZV_BT_SUCCESS);
    EXPECT_EQ(inquiryBusy, ZV_BT_BUSY_ERR);
    EXPECT_EQ(stopBusy, ZV_BT_BUSY_ERR);
    EXPECT_TRUE(found);
    // Counts the peer's own reports, so another device on the air would not disturb the check for
    // exactly one.
    int peerReports = 0;
    for (auto &e : events)
        peerReports += e.id == ZORV_BT_INQUIRY_IND && e.addr == peerAddr;
    EXPECT_EQ(peerReports, 1);
    EXPECT_EQ(cancel, ZV_BT_SUCCESS);
    EXPECT_EQ(cancelAgain, ZV_BT_NOT_INQURY_ERR);
    EXPECT_EQ(stop, ZV_BT_SUCCESS);
    EXPECT_TRUE(off);
    EXPECT_EQ(after, ZV_BT_STOPED);
    EXPECT_EQ(stopAgain, ZV_BT_ALREADY_STOPED_ERR);
    // A stop that was asked for must not also be reported as an error stop.
    EXPECT_EQ(count(ZORV_BT_ERROR_STOP_IND), 0);
}

} // namespace
