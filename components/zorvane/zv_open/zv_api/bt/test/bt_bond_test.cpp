/* Bonding through the open classic API against BlueZ's emulated controller:
 * a second controller on the same air (its host scripted by the test) pages
 * the module, the application bonds with it, sees the number to compare (the
 * API accepts it itself) and the bond's end; while the link is up the module
 * is neither discoverable nor connectable, and its scan mode comes back when
 * the link goes. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "bt_app_task.h"
#include "bt_hci_transport.h"
#include "bt_mgr.h"
#include "bt_store.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "raw_controller.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "zv_bt.h"
#include "zv_bt_classic.h"

namespace {

using Bytes = bttest::RawController::Bytes;

struct Seen {
    uint32_t id;
    Bytes addr;
    uint32_t value;
    uint8_t state;
};
std::vector<Seen> *gSeen;

void onEvent(zv_event_t *ev, void *)
{
    Seen s{ev->id, {}, 0, 0};
    if ((ev->id == ZORV_BT_BOND_CONFIRM_IND || ev->id == ZORV_BT_BOND_STATE_IND) && ev->param2 != 0) {
        auto *b = reinterpret_cast<zv_bt_bond_info_s *>(uintptr_t(ev->param2));
        s.value = b->value;
        s.state = b->state;
        sim::HostAllocScope host;
        s.addr.assign(b->addr.addr, b->addr.addr + 6);
    }
    sim::HostAllocScope host;
    gSeen->push_back(s);
}

int count(uint32_t id)
{
    int n = 0;
    for (size_t i = 0; i < gSeen->size(); i++)
        n += (*gSeen)[i].id == id;
    return n;
}

/* The module's waits (each bounded, a failure said; after one, no more). */
bttest::Waits *gWaits;

bool waitFor(const char *what, uint32_t id, int ms)
{
    return gWaits->until(what, [id] { return count(id) > 0; }, ms);
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BtApiBond, ThePeerPagesTheApplicationBondsAndTheScanModeFollowsTheLink)
{
    BTVIRT_MODULE_AND_RAW_PEER(peer, raw);
    raw.command(0x0C01, Bytes(8, 0xFF));
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x0C56, {0x01}); /* secure simple pairing */
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x1009);
    Bytes addrEvent = raw.waitEvent(0x0E);
    ASSERT_EQ(addrEvent.size(), 10u);
    const Bytes peerAddr(addrEvent.begin() + 4, addrEvent.end());

    std::vector<Seen> seen;
    gSeen = &seen;
    std::atomic<bool> fwReady{false}, done{false};
    UINT8 moduleAddr[6] = {};
    bttest::Waits waits("module");
    gWaits = &waits;
    std::thread peerThread([&] {
        if (!bttest::hostUntil("the module's readiness", [&] { return fwReady || done; }) || !fwReady)
            return;
        const Bytes mod(moduleAddr, moduleAddr + 6);
        raw.command(0x0405, cat(mod, {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00}));
        while (!done) {
            Bytes e = raw.nextEvent(100);
            if (e.empty())
                continue;
            switch (e[0]) {
            case 0x17: raw.command(0x040C, mod); break;                          /* no stored key */
            case 0x31: raw.command(0x042B, cat(mod, {0x01, 0x00, 0x04})); break; /* DisplayYesNo, bonding */
            case 0x33: raw.command(0x042C, mod); break;                          /* the numbers match */
            default: break;
            }
        }
    });
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    int32_t scanSet = -1, scanWhileUp = -1, bondNotInit = -1, bond = -1, scanAfter = -1;
    uint8_t modeWhileUp = 9, modeAfter = 9, savedMode = 9, aclAfter = 9;
    bool on = false, up = false, confirmed = false, bonded = false;
    /* The device database keeps the bond in the module's store: a bond it
     * cannot store is reported to the application as a failure. */
    ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    auto r = sim::runFirmware([&] {
        bttest::mountStore();
        /* The start-up's order: the task first, the API thread later (its
         * classic callbacks reach the host then). */
        bt_ap_init();
        zv_bt_init();
        zv_bt_addr_s pa;
        memcpy(pa.addr, peerAddr.data(), 6);
        bondNotInit = zv_classic_bt_start_bond(pa);
        zv_bt_ble_profile_register(onEvent, false, ZV_BT_ROLE_SPP);
        zv_bt_start();
        on = waitFor("the start's status", ZORV_BT_START_STATUS_IND, 20000);
        scanSet = zv_classic_bt_set_scanmode(ZV_BT_PAGE_AND_INQUIRY_ENABLE);
        memcpy(moduleAddr, hci_get_controller_info()->bd_addr, 6);
        osiThreadSleep(300);
        fwReady = on;
        up = waits.until("the peer's link", [&] {
            bt_conn_t *c = bt_stack_find_conn_by_addr(peerAddr.data());
            return c != nullptr && c->acl.aclState == ACL_STATE_CONNECTED;
        });
        osiThreadSleep(500); /* the remote information chain */
        scanWhileUp = zv_classic_bt_get_scanmode(&modeWhileUp);
        bond = zv_classic_bt_start_bond(pa);
        confirmed = waitFor("the bonding's confirmation", ZORV_BT_BOND_CONFIRM_IND, 30000);
        bonded = waitFor("the bonding's state", ZORV_BT_BOND_STATE_IND, 30000);
        /* The link goes (from this side: the API has no call for it). */
        if (bt_conn_t *c = bt_stack_find_conn_by_addr(peerAddr.data()))
            bt_stack_disconnect(c->acl.aclHandle, 0x13);
        waits.until("the link's end", [&] {
            bt_conn_t *c = bt_stack_find_conn_by_addr(peerAddr.data());
            return c == nullptr || c->acl.aclState != ACL_STATE_CONNECTED;
        }, 20000);
        osiThreadSleep(300);
        {
            bt_conn_t *c = bt_stack_find_conn_by_addr(peerAddr.data());
            aclAfter = c != nullptr ? c->acl.aclState : 99;
        }
        savedMode = zorv_bt_ctx.scanmode;
        scanAfter = zv_classic_bt_get_scanmode(&modeAfter);
        zv_bt_stop();
        waitFor("the stop's status", ZORV_BT_STOP_STATUS_IND, 20000);
    }, paced);
    done = true;
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(bondNotInit, ZV_BT_NOT_INIT_ERR);
    ASSERT_TRUE(on);
    EXPECT_EQ(scanSet, ZV_BT_SUCCESS);
    ASSERT_TRUE(up);
    EXPECT_EQ(scanWhileUp, ZV_BT_SUCCESS);
    EXPECT_EQ(modeWhileUp, ZV_BT_NONE_ENABLE);
    EXPECT_EQ(bond, ZV_BT_SUCCESS);
    EXPECT_TRUE(confirmed);
    ASSERT_TRUE(bonded);
    for (auto &s : seen) {
        if (s.id == ZORV_BT_BOND_STATE_IND) {
            EXPECT_EQ(s.state, 2);
            EXPECT_EQ(s.addr, peerAddr);
        }
        if (s.id == ZORV_BT_BOND_CONFIRM_IND) {
            EXPECT_EQ(s.addr, peerAddr);
            EXPECT_LT(s.value, 1000000u);
        }
    }
    EXPECT_NE(aclAfter, ACL_STATE_CONNECTED);
    EXPECT_EQ(savedMode, ZV_BT_PAGE_AND_INQUIRY_ENABLE);
    EXPECT_EQ(scanAfter, ZV_BT_SUCCESS);
    EXPECT_EQ(modeAfter, ZV_BT_PAGE_AND_INQUIRY_ENABLE);
}

} // namespace
