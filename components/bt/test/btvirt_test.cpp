/* The host stack against BlueZ's emulated controller behind the WCN model:
 * bring-up over the H4 link, the 23-step controller initialisation, and the
 * shutdown's controller reset. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_stack.h"
#include "bounded_wait.h"
#include "btvirt_peer.h"
#include "bt_mgr.h"
#include "raw_controller.h"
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
        if (!on)
            ADD_FAILURE() << "the stack did not switch on within 20 s of firmware time";
        step = hci_init_current_step();
        info = *hci_get_controller_info();
        aclSize = hci_get_context()->acl_data_size;
        aclCount = hci_get_context()->acl_buffer_count;
        credits = hci_get_context()->acl_classic_credits;
        bt_stack_disable();
        off = osiSemaphoreTryAcquire(gStateSem, 20000);
        if (!off)
            ADD_FAILURE() << "the stack did not switch off within 20 s of firmware time";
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

namespace {

osiSemaphore_t *gLinkSem;
struct LinkSeen {
    int requests = 0, completes = 0, drops = 0;
    UINT8 status = 0xFF, reason = 0;
    UINT16 handle = 0;
    std::string name;
} *gLink;

int onRequest(bt_conn_t *)
{
    gLink->requests++;
    return 0;
}
void onComplete(bt_conn_t *c, UINT8 status)
{
    gLink->completes++;
    gLink->status = status;
    gLink->handle = c->acl.aclHandle;
    osiSemaphoreRelease(gLinkSem);
}
void onDrop(bt_conn_t *, UINT8 reason, UINT16)
{
    gLink->drops++;
    gLink->reason = reason;
    osiSemaphoreRelease(gLinkSem);
}

/* On the firmware's thread: switches the stack on with the device
 * manager's link callbacks counting into `seen`, and reads the module's
 * address into moduleAddr. False (told to `w`) when the stack did not come
 * up. */
bool switchOnWatchingLinks(LinkSeen &seen, bttest::Waits &w, UINT8 *moduleAddr)
{
    gLink = &seen;
    gStates = new std::vector<int>;
    gStateSem = osiSemaphoreCreate(8, 0);
    gLinkSem = osiSemaphoreCreate(8, 0);
    bt_ap_init(bt_port_hal_interface());
    bt_stack_callbacks_t cbs = {onState, nullptr};
    bt_stack_init(bt_stack_default_config(), &cbs);
    bt_mgr_callbacks_t mcbs = {};
    mcbs.connection_request_cb = onRequest;
    mcbs.connection_complete_cb = onComplete;
    mcbs.acl_disconnection_cb = onDrop;
    bt_mgr_set_callbacks(&mcbs);
    bt_chip_startup();
    bt_stack_enable();
    if (!osiSemaphoreTryAcquire(gStateSem, 20000)) {
        w.fail("the stack did not switch on within 20 s of firmware time");
        return false;
    }
    memcpy(moduleAddr, hci_get_controller_info()->bd_addr, 6);
    return true;
}

/* A second controller on btvirt's air, driven by the test, pages the module,
 * which accepts; the link carries ACL data both ways (the module's packet
 * under a controller credit that Number Of Completed Packets returns, the
 * peer's L2CAP echo request answered by L2CAP), and the peer's
 * disconnection reaches the device manager. */
TEST(BtVirt, AclLinkFromAPeerIsAcceptedCarriesDataAndDrops)
{
    BTVIRT_MODULE_AND_RAW_PEER(peer, raw);
    raw.command(0x0C1A, {0x03}); /* the peer is connectable too */
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());

    LinkSeen seen;
    std::atomic<bool> fwReady{false};
    UINT8 moduleAddr[6] = {};
    UINT16 creditsDuring = 0, creditsAfter = 0, peerHandle = 0, bufferCount = 0;
    bool peerConnected = false, peerGotAcl = false, peerGotEcho = false, on = false, up = false, down = false;
    /* The peer's steps take the host's time: the firmware's time follows
     * the wall clock while it idles, as the virtual module's does. */
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    bttest::Waits w("module");
    std::thread peerThread([&] {
        if (!bttest::hostUntil("the module's readiness", [&] { return bool(fwReady); }))
            return;
        bttest::RawController::Bytes cc = {moduleAddr, moduleAddr + 6};
        cc.insert(cc.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
        raw.command(0x0405, cc);
        auto done = raw.waitEvent(0x03);
        peerConnected = done.size() >= 11 && done[0] == 0;
        if (!peerConnected)
            ADD_FAILURE() << "peer: the page of the module failed (status " << (done.empty() ? -1 : int(done[0]))
                          << ")";
        if (peerConnected) {
            peerHandle = UINT16(done[1] | (done[2] & 0x0F) << 8);
            /* An L2CAP echo request on the signalling channel. */
            raw.acl(peerHandle, {0x08, 0x00, 0x01, 0x00, 0x08, 0x07, 0x04, 0x00, 'p', 'i', 'n', 'g'});
            /* Two packets come back: the module's own data and the echo. */
            for (int i = 0; i < 2; i++) {
                auto a = raw.waitAcl();
                if (a.size() < 9)
                    break;
                bttest::RawController::Bytes l2(a.begin() + 5, a.end());
                if (l2 == bttest::RawController::Bytes{0x04, 0x00, 0x40, 0x00, 'd', 'a', 't', 'a'})
                    peerGotAcl = true;
                if (l2 == bttest::RawController::Bytes{0x08, 0x00, 0x01, 0x00, 0x09, 0x07, 0x04, 0x00, 'p', 'i', 'n', 'g'})
                    peerGotEcho = true;
            }
            raw.command(0x0406, {uint8_t(peerHandle), uint8_t(peerHandle >> 8), 0x13});
            auto dc = raw.waitEvent(0x05);
        }
    });
    auto r = sim::runFirmware([&] {
        on = switchOnWatchingLinks(seen, w, moduleAddr);
        if (!on || !bttest::scanEnabled(w, 0x02))
            return;
        fwReady = true;
        up = w.until("the peer's link", [] { return osiSemaphoreTryAcquire(gLinkSem, 0); });
        /* The module's own ACL packet to the peer, under a credit (the
         * emulated controller has one buffer, which the echo answer may
         * hold for a moment). */
        hci_data_t *b = nullptr;
        for (int i = 0; i < 200 && bt_hci_get_write_buffer(HCI_TRANSPORT_CLASSIC, seen.handle, 4, 0, &b) != 0; i++)
            osiThreadSleep(10);
        if (b != nullptr) {
            const UINT8 l2[8] = {0x04, 0x00, 0x40, 0x00, 'd', 'a', 't', 'a'};
            memcpy(b->data, l2, 8);
            hci_acl_transmit(HCI_TRANSPORT_CLASSIC, b);
        }
        creditsDuring = hci_get_context()->acl_classic_credits;
        down = w.until("the peer's disconnection", [] { return osiSemaphoreTryAcquire(gLinkSem, 0); });
        osiThreadSleep(200);
        creditsAfter = hci_get_context()->acl_classic_credits;
        bufferCount = hci_get_context()->acl_buffer_count;
        if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
            w.fail("the stack did not switch off within 20 s of firmware time");
        bt_chip_shutdown();
    }, paced);
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    EXPECT_TRUE(peerConnected);
    EXPECT_TRUE(up);
    EXPECT_EQ(seen.requests, 1);
    EXPECT_EQ(seen.status, 0);
    EXPECT_TRUE(peerGotAcl);
    EXPECT_TRUE(peerGotEcho); /* L2CAP answered the peer's echo request */
    EXPECT_TRUE(down);
    EXPECT_EQ(seen.drops, 1);
    EXPECT_EQ(seen.reason, 0x13);
    EXPECT_LT(creditsDuring, bufferCount); /* the packet took a credit */
    EXPECT_EQ(creditsAfter, bufferCount);  /* and its completion gave it back */
}

/* A side on the air must tell its address only once its controller
 * listens: the stack's Write Scan Enable waits in the chip's ring until the
 * firmware idles, and a peer that pages meanwhile (on a loaded host, the
 * module's process descheduled right after telling) gets Page Timeout at
 * once. Here the firmware's thread holds the core while the peer pages
 * after the plain write, which makes that order certain; after
 * bttest::scanEnabled (the scan enable read back) the same page succeeds. */
TEST(BtVirt, APeerToldOnlyAfterTheScanEnableIsReadBackFindsTheModuleListening)
{
    BTVIRT_MODULE_AND_RAW_PEER(peer, raw);

    LinkSeen seen;
    UINT8 moduleAddr[6] = {};
    std::atomic<int> pageNow{0}, pageResult{-1};
    /* The peer pages at each request and reports the Connection Complete's
     * status. */
    std::thread peerThread([&] {
        for (int page = 1; page <= 2; page++) {
            if (!bttest::hostUntil("the module's request to page", [&] { return pageNow >= page || pageNow < 0; }))
                return;
            if (pageNow < 0)
                return;
            bttest::RawController::Bytes cc = {moduleAddr, moduleAddr + 6};
            cc.insert(cc.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
            raw.command(0x0405, cc);
            auto done = raw.waitEvent(0x03, 30000);
            pageResult = done.empty() ? 0x100 : done[0];
        }
    });
    bttest::Waits w("module");
    int plainWrite = -1, readBack = -1;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        if (!switchOnWatchingLinks(seen, w, moduleAddr))
            return;
        /* The plain write, and the peer told at once: this thread keeps
         * the core (a host wait) until the page is answered. */
        bt_stack_write_scan_enable(0x02);
        pageNow = 1;
        for (int i = 0; i < 30000 && pageResult < 0; i++)
            usleep(1000);
        plainWrite = pageResult.exchange(-1);
        /* The write read back, then the peer told. */
        if (!bttest::scanEnabled(w, 0x02))
            return;
        pageNow = 2;
        w.until("the peer's page", [&] { return pageResult >= 0; });
        readBack = pageResult;
        w.until("the module's end of the link", [] { return osiSemaphoreTryAcquire(gLinkSem, 0); });
        if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
            w.fail("the stack did not switch off within 20 s of firmware time");
        bt_chip_shutdown();
    }, paced);
    if (pageNow < 2)
        pageNow = -1; /* the peer stops */
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(plainWrite, 0x04); /* Page Timeout: the controller did not listen yet */
    EXPECT_EQ(readBack, 0x00);
    EXPECT_EQ(seen.requests, 1);
}

} // namespace
