/* The device manager against BlueZ's emulated controller: the module's
 * inquiry finds a second controller on the emulated air, and the module
 * bonds with it over secure simple pairing (the peer's host answers are
 * scripted over H4 by the test). */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "bounded_wait.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "raw_controller.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

using Bytes = bttest::RawController::Bytes;

// What the manager's callbacks hand to the test body. Those callbacks are lambdas without
// captures, passed as plain function pointers, so they reach this through gSeen, which is set
// before any of them is registered.
struct Seen {
    osiSemaphore_t *state = nullptr, *inquiry = nullptr, *link = nullptr, *bond = nullptr;
    std::vector<bt_stack_inquiry_info_t> found;
    UINT16 handle = 0;
    int bondStatus = -1;
    int confirms = 0;
} *gSeen;

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BtVirtPairing, InquiryFindsThePeerAndTheModuleBondsWithItBySimplePairing)
{
    BTVIRT_MODULE_AND_RAW_PEER(peer, raw);
    raw.command(0x0C01, Bytes(8, 0xFF)); /* every event, the pairing ones too */
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x0C56, {0x01}); /* secure simple pairing */
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x0C1A, {0x03}); /* discoverable and connectable */
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x1009);
    Bytes addrEvent = raw.waitEvent(0x0E);
    // The event's parameters are one byte of command credits, two of opcode, one of status and six
    // of address, ten in all, so the address starts at offset 4.
    ASSERT_EQ(addrEvent.size(), 10u);
    const Bytes peerAddr(addrEvent.begin() + 4, addrEvent.end());

    Seen seen;
    std::atomic<bool> fwReady{false}, done{false};
    UINT8 moduleAddr[6] = {};
    std::vector<UINT8> peerEvents;
    Bytes peerKey;
    bool peerConnected = false;
    /* The peer pages the module, then answers the pairing as its host. */
    bttest::Waits w("module");
    std::thread peerThread([&] {
        // The wait also ends on done, so that a firmware run that gives up before setting fwReady
        // does not hold up the join; in that case nothing is paged.
        if (!bttest::hostUntil("the module's readiness", [&] { return fwReady || done; }) || !fwReady)
            return;
        // moduleAddr is a plain array: it is filled before fwReady is set and read only after
        // fwReady was seen, which orders the two threads.
        const Bytes mod(moduleAddr, moduleAddr + 6);
        // Create Connection takes 13 bytes: the address, packet types 0xCC18 low byte first, page
        // scan repetition mode 1, a reserved byte, clock offset 0 and no role switch.
        raw.command(0x0405, cat(mod, {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00}));
        while (!done) {
            // The bounded wait brings the loop back to look at done even when the air is silent.
            Bytes e = raw.nextEvent(200);
            if (e.empty())
                continue;
            {
                sim::HostAllocScope host;
                peerEvents.push_back(e[0]);
            }
            // nextEvent puts the event code at e[0] and the parameters right behind it, without
            // the length byte. Connection Complete is thus 1 + 11 = 12 bytes with its status at
            // e[1], and in Link Key Notification the key follows the six address bytes, at e[7] to
            // e[22].
            switch (e[0]) {
            case 0x03: peerConnected = e.size() >= 12 && e[1] == 0; break;
            case 0x17: raw.command(0x040C, mod); break;                    /* no stored key */
            case 0x31: raw.command(0x042B, cat(mod, {0x01, 0x00, 0x04})); break; /* DisplayYesNo, bonding */
            case 0x33: raw.command(0x042C, mod); break;                    /* the numbers match */
            case 0x18:
                if (e.size() >= 23) {
                    sim::HostAllocScope host;
                    peerKey.assign(e.begin() + 7, e.begin() + 23);
                }
                break;
            default: break;
            }
        }
    });
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    bool on = false, inquiryDone = false, up = false, bonded = false;
    Bytes moduleKey;
    UINT8 keyType = 0, bondingFlag = 0;
    auto r = sim::runFirmware([&] {
        gSeen = &seen;
        seen.state = osiSemaphoreCreate(8, 0);
        seen.inquiry = osiSemaphoreCreate(8, 0);
        seen.link = osiSemaphoreCreate(8, 0);
        seen.bond = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        // The callback releases for any state, so exactly one release is taken after the enable
        // and one after the disable.
        bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(gSeen->state); }, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        bt_mgr_callbacks_t m = {};
        m.inquiry_result_cb = [](const bt_stack_inquiry_info_t *i) {
            sim::HostAllocScope host;
            gSeen->found.push_back(*i);
        };
        m.inquiry_complete_cb = [](UINT8) { osiSemaphoreRelease(gSeen->inquiry); };
        // The semaphore is released on a failed connection too, so that the wait below ends at
        // once instead of running out.
        m.connection_complete_cb = [](bt_conn_t *c, UINT8 s) {
            if (s == 0)
                gSeen->handle = c->acl.aclHandle;
            osiSemaphoreRelease(gSeen->link);
        };
        m.user_confirm_cb = [](bt_conn_t *, UINT32) { gSeen->confirms++; };
        m.bonding_complete_cb = [](bt_conn_t *, UINT8 s) {
            gSeen->bondStatus = s;
            osiSemaphoreRelease(gSeen->bond);
        };
        bt_mgr_set_callbacks(&m);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(seen.state, 20000);
        if (!on)
            w.fail("the stack did not switch on within 20 s of firmware time");
        memcpy(moduleAddr, hci_get_controller_info()->bd_addr, 6);
        /* Inquiry for 1.28 s x 2 over the general access code. */
        bt_stack_inquiry(0x9E8B33, 2, 0);
        inquiryDone = w.until("the inquiry's end", [] { return osiSemaphoreTryAcquire(gSeen->inquiry, 0); });
        // Set only after the inquiry has ended and page scan has been read back as enabled; a page
        // sent earlier could meet a controller that does not listen yet.
        fwReady = bttest::scanEnabled(w, 0x02);
        up = w.until("the peer's link", [] { return osiSemaphoreTryAcquire(gSeen->link, 0); });
        osiThreadSleep(500); /* the remote information chain */
        if (up) {
            bt_stack_bonding(peerAddr.data());
            bonded = w.until("the bonding's end", [] { return osiSemaphoreTryAcquire(gSeen->bond, 0); });
        }
        // The key is copied out while the stack is still on, since the record belongs to the
        // stack. Without a connection record moduleKey stays empty.
        if (bt_conn_t *c = bt_stack_find_conn_by_addr(peerAddr.data())) {
            sim::HostAllocScope host;
            moduleKey.assign(c->dev.linkKey, c->dev.linkKey + 16);
            keyType = c->dev.linkKeyType;
            bondingFlag = c->dev.bonding;
        }
        // A state change is awaited only when the disable was accepted.
        if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(seen.state, 20000))
            w.fail("the stack did not switch off within 20 s of firmware time");
        bt_chip_shutdown();
    }, paced);
    // The peer's loop runs until this is set, so it comes before the join. The assertions come
    // after the join: an early return with the thread still joinable would terminate the program,
    // and peerKey and peerConnected are settled only then.
    done = true;
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    EXPECT_TRUE(inquiryDone);
    bool foundPeer = false;
    // The inquiry may report several devices or one device repeatedly, so a single match is
    // enough.
    for (auto &i : seen.found)
        foundPeer |= Bytes(i.addr, i.addr + 6) == peerAddr;
    EXPECT_TRUE(foundPeer);
    EXPECT_TRUE(peerConnected);
    ASSERT_TRUE(up);
    EXPECT_TRUE(bonded);
    EXPECT_EQ(seen.bondStatus, 0);
    EXPECT_EQ(seen.confirms, 1);
    EXPECT_EQ(bondingFlag, 1);
    EXPECT_EQ(keyType, 4); /* Just Works on this side: unauthenticated */
    // Checked apart from the comparison below, which two empty keys would also pass.
    EXPECT_EQ(moduleKey.size(), 16u);
    EXPECT_EQ(moduleKey, peerKey); /* both ends hold the same key */
}

} // namespace
