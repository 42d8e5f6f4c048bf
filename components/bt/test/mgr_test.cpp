/* The classic device manager with a recording HAL and scripted controller
 * events: inquiry results of the three kinds, secure simple pairing from the
 * peer with the bond stored, the security gate (keys judged by
 * authentication, not by number), and SCO links. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_device_db.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "bt_store.h"
#include "bt_test_support.h"
#include "fs_mount.h"
#include "nvm.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "vfs.h"

namespace {

using Bytes = std::vector<UINT8>;
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};
constexpr UINT16 kHandle = 0x0021;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes peer() { return Bytes(kPeer, kPeer + 6); }
Bytes le16(UINT16 v) { return {UINT8(v), UINT8(v >> 8)}; }

void pumpCredits();

/* One controller event through the transport's bookkeeping and the
 * manager; then the controller takes every queued command. */
void ev(Bytes params, UINT8 code)
{
    Bytes e = cat({{code, UINT8(params.size())}, params});
    hci_data_t *h = bttest::event(e);
    if (hci_event_flow_handle(h) != 2)
        bt_mgr_handle_event(h);
    host_buf_hci_buf_free(h);
    pumpCredits();
}

void pumpCredits()
{
    for (int i = 0; i < 30; i++) {
        hci_data_t *s = bttest::event({0x0F, 4, 0, 1, 0, 0});
        hci_event_flow_handle(s);
        host_buf_hci_buf_free(s);
    }
}

/* The opcodes of the commands sent since the last call. */
std::vector<UINT16> opcodes(std::vector<Bytes> *params = nullptr)
{
    sim::HostAllocScope host;
    std::vector<UINT16> out;
    for (auto &s : bttest::sent()) {
        if (s.type == HCI_PKT_COMMAND && s.bytes.size() >= 3) {
            out.push_back(UINT16(s.bytes[0] | s.bytes[1] << 8));
            if (params != nullptr)
                params->push_back(Bytes(s.bytes.begin() + 3, s.bytes.end()));
        }
    }
    bttest::sent().clear();
    return out;
}

bool sentOp(const std::vector<UINT16> &ops, UINT16 op)
{
    for (UINT16 o : ops)
        if (o == op)
            return true;
    return false;
}

/* Access confirmations (message 4100) waiting in the queue. */
std::vector<int> accessAnswers()
{
    std::vector<int> out;
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->msg_id == MGR_ACCESS_CNF && m->length >= sizeof(mgr_access_cnf_t)) {
            sim::HostAllocScope host;
            out.push_back(static_cast<mgr_access_cnf_t *>(m->data)->status);
        }
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
    return out;
}

void startStack()
{
    bttest::installStack();
    hci_init_set_cmd_credits();
    bt_mgr_init();
    /* A controller with secure simple pairing. */
    const_cast<hci_controller_info_t *>(hci_get_controller_info())->features[6] |= 0x08;
}

/* An ACL link with the peer; both sides do secure simple pairing. */
bt_conn_t *linkUp()
{
    ev(cat({{0}, le16(kHandle), peer(), {1, 0}}), 0x03);
    bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
    c->dev.lmp_features[0][6] = 0x08;
    return c;
}

struct Inquiry {
    std::vector<bt_stack_inquiry_info_t> results;
    std::vector<UINT8> completes;
} *gInq;

TEST(BtMgr, InquiryResultsOfEachKindAndTheirBoundsAndIncomingLinksRefusedMeanwhile)
{
    Inquiry inq;
    std::vector<UINT16> afterRequest;
    auto r = sim::runFirmware([&] {
        gInq = &inq;
        startStack();
        bt_mgr_callbacks_t cbs = {};
        cbs.inquiry_result_cb = [](const bt_stack_inquiry_info_t *i) {
            sim::HostAllocScope host;
            gInq->results.push_back(*i);
        };
        cbs.inquiry_complete_cb = [](UINT8 s) {
            sim::HostAllocScope host;
            gInq->completes.push_back(s);
        };
        bt_mgr_set_callbacks(&cbs);
        bt_stack_inquiry(0x9E8B33, 8, 0);
        opcodes();
        /* Standard: address, repetition mode, two reserved, class, offset. */
        ev(cat({{1}, peer(), {1, 0, 0}, {0x0C, 0x02, 0x5A}, le16(0x1234)}), 0x02);
        /* With RSSI: claims two responses, carries one. */
        ev(cat({{2}, {9, 9, 9, 9, 9, 9}, {1, 0}, {0x04, 0x01, 0x20}, le16(0x0042), {0xC4}}), 0x22);
        /* An incoming link meanwhile is refused with 0x0D. */
        ev(cat({{7, 7, 7, 7, 7, 7}, {0, 0, 0}, {1}}), 0x04);
        afterRequest = opcodes();
        /* Extended: the name structure, then one running past the data. */
        Bytes eir = cat({{6, 0x09, 'P', 'h', 'o', 'n', 'e'}, {0xFF, 0x0E, 1, 2}});
        eir.resize(240, 0);
        eir[7] = 0xFF;
        ev(cat({{1}, {8, 8, 8, 8, 8, 8}, {1, 0}, {0, 0, 0}, le16(0), {0xB0}, eir}), 0x2F);
        /* An extended result whose response data are cut short. */
        ev(cat({{1}, {5, 5, 5, 5, 5, 5}, {1, 0}, {0, 0, 0}, le16(0), {0xB0}, {40, 0x09, 'X'}}), 0x2F);
        ev({0}, 0x01);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(inq.results.size(), 4u);
    EXPECT_EQ(inq.results[0].cod, 0x5A020Cu);
    EXPECT_EQ(inq.results[0].clock_offset, 0x1234);
    EXPECT_EQ(inq.results[0].device_type, 0x02);
    EXPECT_EQ(inq.results[1].addr[0], 9);
    EXPECT_EQ(inq.results[1].cod, 0x200104u);
    EXPECT_EQ(inq.results[1].rssi, -60);
    EXPECT_EQ(std::string(inq.results[2].name), "Phone");
    EXPECT_EQ(inq.results[2].name_len, 5);
    EXPECT_EQ(inq.results[3].name_len, 0); /* a structure past the data is not read */
    EXPECT_EQ(afterRequest, (std::vector<UINT16>{0x040A}));
    EXPECT_EQ(inq.completes, (std::vector<UINT8>{0}));
}

/* Periodic inquiry: each period's results and its end are reported; once
 * the application leaves the mode (even mid-period, when the controller
 * sends no Inquiry Complete) incoming links are taken again. */
TEST(BtMgr, PeriodicInquiryReportsEachPeriodAndItsExitEndsTheInquiry)
{
    Inquiry inq;
    std::vector<UINT16> started, duringPeriod, exited, afterExit;
    std::vector<Bytes> startParams;
    auto r = sim::runFirmware([&] {
        gInq = &inq;
        startStack();
        bt_mgr_callbacks_t cbs = {};
        cbs.inquiry_result_cb = [](const bt_stack_inquiry_info_t *i) {
            sim::HostAllocScope host;
            gInq->results.push_back(*i);
        };
        cbs.inquiry_complete_cb = [](UINT8 s) {
            sim::HostAllocScope host;
            gInq->completes.push_back(s);
        };
        cbs.connection_request_cb = [](bt_conn_t *) { return 0; };
        bt_mgr_set_callbacks(&cbs);
        const bt_stack_interface_t *bt = bt_stack_get_interface();
        bt->inquiry_period(0x0020, 0x0010, 0x9E8B33, 8, 5);
        pumpCredits();
        started = opcodes(&startParams);
        ev(cat({{1}, le16(0x0403), {0}}), 0x0E);
        for (UINT8 period = 0; period < 2; period++) {
            ev(cat({{1}, {UINT8(0x50 + period), 2, 3, 4, 5, 6}, {1, 0, 0}, {0x0C, 0x02, 0x5A}, le16(0x1234)}),
               0x02);
            ev({0}, 0x01);
        }
        /* A third period is under way when the application leaves. */
        ev(cat({{1}, {0x52, 2, 3, 4, 5, 6}, {1, 0, 0}, {0x0C, 0x02, 0x5A}, le16(0x1234)}), 0x02);
        ev(cat({{7, 7, 7, 7, 7, 7}, {0, 0, 0}, {1}}), 0x04);
        duringPeriod = opcodes();
        bt->inquiry_period_cancel();
        pumpCredits();
        exited = opcodes();
        ev(cat({{1}, le16(0x0404), {0}}), 0x0E);
        ev(cat({{7, 7, 7, 7, 7, 7}, {0, 0, 0}, {1}}), 0x04);
        afterExit = opcodes();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(started, (std::vector<UINT16>{0x0403}));
    ASSERT_EQ(startParams.size(), 1u);
    EXPECT_EQ(startParams[0], (Bytes{0x20, 0, 0x10, 0, 0x33, 0x8B, 0x9E, 8, 5}));
    ASSERT_EQ(inq.results.size(), 3u);
    EXPECT_EQ(inq.results[0].addr[0], 0x50);
    EXPECT_EQ(inq.results[1].addr[0], 0x51);
    EXPECT_EQ(inq.results[2].addr[0], 0x52);
    EXPECT_EQ(duringPeriod, (std::vector<UINT16>{0x040A})); /* refused while inquiring */
    EXPECT_EQ(exited, (std::vector<UINT16>{0x0404}));
    EXPECT_EQ(afterExit, (std::vector<UINT16>{0x0409}));
    EXPECT_EQ(inq.completes, (std::vector<UINT8>{0, 0, 0}));
}

/* Role switch: the request names the peer and the role; the Role Change
 * event sets the link's role and reports the controller's status, also
 * when the switch failed (the link then keeps its role). */
TEST(BtMgr, RoleSwitchAsksForTheRoleAndReportsTheOutcome)
{
    static std::vector<std::pair<UINT8, UINT8>> changes; /* role, status */
    static std::vector<UINT16> ops;
    static std::vector<Bytes> params;
    static int result = -1, nullConn = -1;
    static UINT8 roleAfterSwitch, roleAfterFailure;
    changes.clear();
    ASSERT_TRUE(sim::runFirmware([] {
        startStack();
        bt_mgr_callbacks_t cbs = {};
        cbs.role_change_cb = [](bt_conn_t *, UINT8 role, UINT8 status) {
            sim::HostAllocScope host;
            changes.push_back({role, status});
        };
        bt_mgr_set_callbacks(&cbs);
        bt_conn_t *c = linkUp();
        c->acl.role = 1; /* the peer paged: this side is peripheral */
        opcodes();
        const bt_stack_interface_t *bt = bt_stack_get_interface();
        nullConn = bt->role_switch(nullptr, 0);
        result = bt->role_switch(c, 0);
        pumpCredits();
        ops = opcodes(&params);
        ev(cat({{0}, peer(), {0}}), 0x12);
        roleAfterSwitch = c->acl.role;
        /* Back to peripheral refused by the peer: the role stays central. */
        bt->role_switch(c, 1);
        pumpCredits();
        opcodes();
        ev(cat({{0x23}, peer(), {0}}), 0x12);
        roleAfterFailure = c->acl.role;
    }).finished);
    EXPECT_EQ(nullConn, BT_INVALIDPARAM);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ops, (std::vector<UINT16>{0x080B}));
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0], cat({peer(), {0}}));
    EXPECT_EQ(roleAfterSwitch, 2);
    EXPECT_EQ(roleAfterFailure, 2);
    EXPECT_EQ(changes, (std::vector<std::pair<UINT8, UINT8>>{{0, 0}, {0, 0x23}}));
}

class BtMgrStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    }
};

/* A power-on after which the stack knows the bonds the store kept. */
void powerOnWithStoredBonds()
{
    bttest::mountStore();
    startStack();
    DB_Init();
    bt_stack_load_storage();
}

/* The peer pairs (Just Works): this side answers its IO capability with
 * NoInputNoOutput and MITM-with-bonding, confirms, and keeps the key; after a
 * restart the stored bond answers the peer's link key request. */
TEST_F(BtMgrStore, PeerPairsAndTheBondAnswersItsKeyRequestAfterARestart)
{
    static std::vector<UINT16> pairing, afterRestart;
    static std::vector<Bytes> params;
    static UINT8 stored[16];
    static int bonds;
    ASSERT_TRUE(sim::runFirmware([] {
        bttest::mountStore();
        startStack();
        DB_Init();
        bt_mgr_callbacks_t cbs = {};
        cbs.bonding_complete_cb = [](bt_conn_t *, UINT8 s) {
            if (s == 0)
                bonds++;
        };
        bt_mgr_set_callbacks(&cbs);
        linkUp();
        opcodes();
        ev(peer(), 0x31);                                   /* IO Capability Request */
        ev(cat({peer(), {1, 0, 4}}), 0x32);                 /* the peer: DisplayYesNo, bonding */
        ev(cat({peer(), {0x40, 0xE2, 0x01, 0}}), 0x33);     /* User Confirmation Request */
        ev(cat({peer(), Bytes(16, 0xA7), {4}}), 0x18);      /* Link Key Notification */
        pairing = opcodes(&params);
    }).finished);
    ASSERT_TRUE(sim::runFirmware([] {
        powerOnWithStoredBonds();
        linkUp();
        opcodes();
        ev(peer(), 0x17); /* Link Key Request */
        std::vector<Bytes> p;
        afterRestart = opcodes(&p);
        if (!p.empty() && p[0].size() == 22)
            memcpy(stored, p[0].data() + 6, 16);
    }).finished);
    EXPECT_EQ(pairing, (std::vector<UINT16>{0x042B, 0x042C}));
    ASSERT_GE(params.size(), 1u);
    EXPECT_EQ(params[0], cat({peer(), {3, 0, 5}}));
    EXPECT_EQ(bonds, 1);
    EXPECT_EQ(afterRestart, (std::vector<UINT16>{0x040B}));
    EXPECT_EQ(Bytes(stored, stored + 16), Bytes(16, 0xA7));
}

/* A link key from a pairing without MITM protection (whoever shows a bonded
 * peer's address can get one with Just Works) does not replace an
 * authenticated bond, neither on the stack's record nor in the store: the
 * key is not taken, no bond is reported, the link is dropped, and its
 * Authentication Complete leaves it unauthenticated. The stored bond is
 * judged too, so a record that lost its key to a failed authentication gets
 * it back rather than the weaker one. An authenticated key, a key over an
 * unauthenticated bond, and any key once the application removed the bond
 * are stored as before. */
TEST_F(BtMgrStore, AnUnauthenticatedLinkKeyDoesNotReplaceAnAuthenticatedBond)
{
    enum Before { kAsStored, kRecordLostItsKey, kBondRemoved };
    struct Case {
        const char *what;
        UINT8 storedType;
        UINT8 newType;
        Before before;
        bool replaced;
    };
    static const Case cases[] = {
        {"authenticated bond, unauthenticated key", 5, 4, kAsStored, false},
        {"authenticated P-256 bond, unauthenticated P-256 key", 8, 7, kAsStored, false},
        {"authenticated bond, legacy combination key", 5, 0, kAsStored, false},
        {"authenticated bond, the record's key lost to a failed authentication", 5, 4, kRecordLostItsKey, false},
        {"authenticated bond, authenticated key", 5, 8, kAsStored, true},
        {"unauthenticated bond, unauthenticated key", 4, 7, kAsStored, true},
        {"authenticated bond removed by the application first", 5, 4, kBondRemoved, true},
    };
    for (const Case &k : cases) {
        SetUp();
        static const Case *cur;
        static int bonds, weakSave;
        static std::vector<UINT16> ops;
        static UINT8 recordKey, recordType, storedKey, storedType, authMode;
        cur = &k;
        bonds = 0;
        ASSERT_TRUE(sim::runFirmware([] {
            bttest::mountStore();
            DB_Init();
            bt_stack_device_info_t d = {};
            memcpy(d.bdAddress, kPeer, 6);
            memset(d.linkKey, 0xA1, 16);
            d.linkKeyType = cur->storedType;
            d.bonding = 1;
            d.deviceState = MGR_DEVICE_FLAG_LINKKEY_VALID;
            DB_SaveBtDevInfo(&d);
        }).finished);
        ASSERT_TRUE(sim::runFirmware([] {
            powerOnWithStoredBonds();
            DB_SetForgetBondHook(bt_stack_delete_bonding);
            bt_mgr_callbacks_t cbs = {};
            cbs.bonding_complete_cb = [](bt_conn_t *, UINT8 s) {
                if (s == 0)
                    bonds++;
            };
            bt_mgr_set_callbacks(&cbs);
            bt_conn_t *c = linkUp();
            if (cur->before == kRecordLostItsKey)
                ev(cat({{0x05}, le16(kHandle)}), 0x06); /* Authentication Complete: failure */
            if (cur->before == kBondRemoved)
                DB_RemovePairedInfo(kPeer);
            opcodes();
            ev(cat({peer(), Bytes(16, 0xB2), {cur->newType}}), 0x18); /* Link Key Notification */
            ev(cat({{0}, le16(kHandle)}), 0x06);                      /* Authentication Complete */
            ops = opcodes();
            recordKey = c->dev.linkKey[0];
            recordType = c->dev.linkKeyType;
            authMode = c->acl.authMode;
            UINT8 i = 0;
            storedKey = storedType = 0xEE;
            if (DB_SearchBtPairInfo(kPeer, &i) == 0) {
                storedKey = DB_GetStorage()->bt_dev[i].linkKey[0];
                storedType = DB_GetStorage()->bt_dev[i].linkKeyType;
            }
            /* The store keeps the rule for whoever saves a record. */
            bt_stack_device_info_t weak = c->dev;
            memset(weak.linkKey, 0xC3, 16);
            weak.linkKeyType = 4;
            weakSave = DB_SaveBtDevInfo(&weak);
        }).finished);
        SCOPED_TRACE(k.what);
        const UINT8 key = k.replaced ? 0xB2 : 0xA1, type = k.replaced ? k.newType : k.storedType;
        EXPECT_EQ(recordKey, key);
        EXPECT_EQ(recordType, type);
        EXPECT_EQ(storedKey, key);
        EXPECT_EQ(storedType, type);
        EXPECT_EQ(bonds, k.replaced ? 1 : 0);
        EXPECT_EQ(sentOp(ops, 0x0406), !k.replaced);
        EXPECT_EQ(authMode == MGR_AUTH_DONE, k.replaced);
        EXPECT_EQ(weakSave, bt_stack_key_is_authenticated(type) ? 1 : 0);
    }
}

/* The security gate: the level a service registered against the link's key
 * (without an entry: an encrypted link with a simple-pairing key).
 * An encrypted link with an unauthenticated key (type 7, numerically above
 * the authenticated 5) is not enough for level 3: the link is authenticated
 * again, Just Works is refused meanwhile, and a pairing that still gives an
 * unauthenticated key refuses the service. */
TEST(BtMgr, SecurityGateJudgesKeysByAuthentication)
{
    struct Case {
        const char *what;
        UINT8 level;
        UINT8 keyType;
        int expect;
        bool registered = true; /* else the gate's default level */
        bool authenticated = true; /* false: this side answered the peer's pairing */
        bool legacyHost = false;   /* the peer's host features say no simple pairing */
    };
    static const Case cases[] = {
        {"level 2, unauthenticated key, encrypted", 2, 4, 0},
        {"level 2, legacy combination key", 2, 0, BT_PENDING},
        {"level 3, unauthenticated P-256 key", 3, 7, BT_PENDING},
        {"level 3, authenticated P-256 key", 3, 8, 0},
        {"refused service", 255, 8, BT_DISALLOWED},
        {"no security", 0, 0, 0},
        {"no entry, unauthenticated key, encrypted", 0, 4, 0, false},
        {"no entry, legacy combination key", 0, 0, BT_PENDING, false},
        {"the peer paired: encrypted, unauthenticated key", 2, 4, 0, true, false},
        {"the peer paired: encrypted, key too weak", 3, 4, BT_PENDING, true, false},
        {"level 1, a host without simple pairing", 1, 0, 0, true, false, true},
        {"level 1, a host with simple pairing", 1, 0, BT_PENDING, true, false},
    };
    for (const Case &c : cases) {
        static int result;
        static std::vector<UINT16> ops;
        static const Case *cur;
        cur = &c;
        ASSERT_TRUE(sim::runFirmware([] {
            startStack();
            bt_conn_t *conn = linkUp();
            /* Page 1 of the peer's extended features: its host's features. */
            ev(cat({{0}, le16(kHandle), {1, 1, UINT8(cur->legacyHost ? 0 : 1)}, Bytes(7, 0)}), 0x23);
            conn->acl.authMode = cur->authenticated ? MGR_AUTH_DONE : MGR_AUTH_NONE;
            conn->acl.encryptionMode = cur->level == 1 ? 0 : 1;
            conn->dev.linkKeyType = cur->keyType;
            conn->dev.bonding = cur->keyType != 0;
            if (cur->registered)
                bt_stack_register_service_securitylevel(1, 0x1001, cur->level);
            opcodes();
            result = bt_stack_incoming_access_request(1, 0x1001, kPeer, nullptr);
            pumpCredits();
            ops = opcodes();
        }).finished);
        EXPECT_EQ(result, c.expect) << c.what;
        EXPECT_EQ(sentOp(ops, 0x0411), c.expect == BT_PENDING) << c.what;
    }

    static int first, second, unknown;
    static std::vector<UINT16> confirm;
    static std::vector<int> answers;
    ASSERT_TRUE(sim::runFirmware([] {
        startStack();
        bt_conn_t *conn = linkUp();
        conn->acl.authMode = MGR_AUTH_DONE;
        conn->acl.encryptionMode = 1;
        conn->dev.linkKeyType = 7;
        bt_stack_register_service_securitylevel(1, 0x1001, 3);
        const UINT8 stranger[6] = {9, 9, 9, 9, 9, 9};
        unknown = bt_stack_incoming_access_request(1, 0x1001, stranger, nullptr);
        first = bt_stack_incoming_access_request(1, 0x1001, kPeer, nullptr);
        second = bt_stack_incoming_access_request(1, 0x1001, kPeer, nullptr);
        pumpCredits();
        opcodes();
        ev(cat({peer(), {0x40, 0xE2, 0x01, 0}}), 0x33); /* Just Works asked */
        confirm = opcodes();
        ev(cat({peer(), Bytes(16, 1), {4}}), 0x18);     /* an unauthenticated key came anyway */
        ev(cat({{0}, le16(kHandle)}), 0x06);            /* Authentication Complete */
        answers = accessAnswers();
    }).finished);
    EXPECT_EQ(unknown, BT_NORESOURCES);
    EXPECT_EQ(first, BT_PENDING);
    EXPECT_EQ(second, 13);
    EXPECT_EQ(confirm, (std::vector<UINT16>{0x042D}));
    EXPECT_EQ(answers, (std::vector<int>{BT_SECFAIL}));
}

/* The stack's own layers register their levels at start (SDP, the RFCOMM
 * multiplexer, AVDTP, AVCTP, the hands-free channel); the serial port's
 * channel and an application's channels still find room, and a channel that
 * asks for no security is open to an unpaired peer (a full table left it at
 * the default level, which Just Works can never meet). */
TEST(BtMgr, SecurityGateHasRoomForApplicationServicesBesideTheStacksOwn)
{
    struct Registration {
        UINT8 protocolId;
        UINT16 channelId;
        UINT8 level;
    };
    static const Registration registrations[] = {
        {1, 0x0001, 0}, {1, 0x0003, 0}, {1, 0x0019, 2}, {1, 0x0017, 2}, {2, 3, 2}, /* the stack's own */
        {2, 1, 0},      {2, 5, 0},      {1, 0x1001, 0}, {1, 0x1003, 0},            /* ports and the application's */
    };
    static std::vector<int> registered, granted;
    ASSERT_TRUE(sim::runFirmware([] {
        startStack();
        linkUp(); /* unpaired, no encryption */
        for (const Registration &r : registrations)
            registered.push_back(bt_stack_register_service_securitylevel(r.protocolId, r.channelId, r.level));
        granted.push_back(bt_stack_incoming_access_request(1, 0x1001, kPeer, nullptr));
        granted.push_back(bt_stack_incoming_access_request(1, 0x1003, kPeer, nullptr));
        granted.push_back(bt_stack_incoming_access_request(2, 5, kPeer, nullptr));
    }).finished);
    EXPECT_EQ(registered, std::vector<int>(std::size(registrations), BT_SUCCESS));
    EXPECT_EQ(granted, (std::vector<int>{BT_SUCCESS, BT_SUCCESS, BT_SUCCESS}));
}

/* SCO: the peer's request on a connected device is accepted with the
 * configured voice setting, an unknown device's refused; the link's policy
 * forbids sniff and role switch while audio runs and allows them after. */
TEST(BtMgr, ScoLinksFromThePeerAndTheLinkPolicyAroundThem)
{
    static std::vector<UINT16> accept, refuse, up, down, ownSetup;
    static std::vector<Bytes> upParams, downParams;
    static UINT8 scoState[2];
    static int again;
    ASSERT_TRUE(sim::runFirmware([] {
        startStack();
        bt_conn_t *conn = linkUp();
        opcodes();
        ev(cat({peer(), {0, 0, 0}, {2}}), 0x04);
        accept = opcodes();
        ev(cat({{7, 7, 7, 7, 7, 7}, {0, 0, 0}, {2}}), 0x04);
        refuse = opcodes();
        ev(cat({{0}, le16(0x0050), peer(), {2, 12, 2}, le16(60), le16(60), {2}}), 0x2C);
        up = opcodes(&upParams);
        scoState[0] = conn->acl.scoState;
        again = bt_stack_create_sco_connection(conn);
        pumpCredits();
        ev(cat({{0}, le16(0x0050), {0x13}}), 0x05);
        down = opcodes(&downParams);
        scoState[1] = conn->acl.scoState;
        bt_stack_create_sco_connection(conn);
        pumpCredits();
        ownSetup = opcodes();
    }).finished);
    EXPECT_EQ(accept, (std::vector<UINT16>{0x0429}));
    EXPECT_EQ(refuse, (std::vector<UINT16>{0x042A}));
    EXPECT_EQ(up, (std::vector<UINT16>{0x080D}));
    ASSERT_EQ(upParams.size(), 1u);
    EXPECT_EQ(upParams[0], cat({le16(kHandle), le16(0)}));
    EXPECT_EQ(scoState[0], SCO_STATE_UP);
    EXPECT_EQ(again, BT_DONE);
    EXPECT_EQ(down, (std::vector<UINT16>{0x080D}));
    EXPECT_EQ(scoState[1], SCO_STATE_NONE);
    EXPECT_EQ(ownSetup, (std::vector<UINT16>{0x0428}));
}

/* The operation table's checks: visibility modes, a PIN too long, a
 * supervision time-out out of range, a name longer than 31 characters, and a
 * disable before the stack is on. */
TEST(BtMgr, StackInterfaceChecksItsArguments)
{
    static int allVisible, limited, longPin, longTimeout, disableEarly, nullConn;
    static UINT8 visible;
    static std::vector<UINT16> afterVisible, afterPin, afterName;
    static std::vector<Bytes> nameParams;
    ASSERT_TRUE(sim::runFirmware([] {
        startStack();
        bt_conn_t *conn = linkUp();
        opcodes();
        const bt_stack_interface_t *bt = bt_stack_get_interface();
        allVisible = bt->set_visible(MGR_SET_ALL_VISIABLE);
        pumpCredits();
        afterVisible = opcodes();
        limited = bt->set_visible(MGR_SET_LIMITEDDISCOVERY_NOCONNECTABLE);
        visible = bt->get_visable();
        const UINT8 pin[17] = {'1'};
        longPin = bt->pin_response(conn, 1, pin, 17);
        nullConn = bt->pin_response(nullptr, 1, pin, 4);
        longTimeout = bt->set_link_timeout(conn, 0xA000);
        pumpCredits();
        afterPin = opcodes();
        const char name[] = "A name of more than thirty-one characters";
        bt_property_t prop = {BT_PRO_BDNAME, const_cast<char *>(name), int(sizeof(name))};
        bt->set_property(&prop);
        pumpCredits();
        afterName = opcodes(&nameParams);
        bt_stack_set_host_state(HOST_STATE_ENABLING);
        disableEarly = bt->disable();
    }).finished);
    EXPECT_EQ(allVisible, 0);
    EXPECT_EQ(afterVisible, (std::vector<UINT16>{0x0C1A}));
    EXPECT_EQ(limited, BT_INVALIDPARAM);
    EXPECT_EQ(visible, 0x02); /* stored before it was refused */
    EXPECT_EQ(longPin, BT_INVALIDPARAM);
    EXPECT_EQ(nullConn, BT_INVALIDPARAM);
    EXPECT_EQ(longTimeout, BT_INVALIDPARAM);
    EXPECT_TRUE(afterPin.empty());
    ASSERT_EQ(afterName, (std::vector<UINT16>{0x0C13}));
    ASSERT_EQ(nameParams[0].size(), 248u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(nameParams[0].data())),
              std::string("A name of more than thirty-one characters").substr(0, 31));
    EXPECT_EQ(disableEarly, BT_NOT_READY);
}

} // namespace

namespace {

/* The parameters of the Sniff Mode commands among `params`/`ops`. */
std::vector<Bytes> sniffRequests(const std::vector<UINT16> &ops, const std::vector<Bytes> &params)
{
    std::vector<Bytes> out;
    for (size_t i = 0; i < ops.size(); i++)
        if (ops[i] == 0x0803)
            out.push_back(params[i]);
    return out;
}

/* Advances the host clock by `tenths`, a tenth at a time. */
void advance(unsigned tenths)
{
    for (unsigned i = 0; i < tenths; i++)
        uki_handle_expired_timers(1);
}

} // namespace

/* An idle link goes to sniff: 30 s after its link policy was written, with
 * the configured interval; a mode change to sniff stops the wait; leaving
 * sniff is asked on request, and back in active mode the link goes to
 * sniff again after 10 s of silence, which traffic postpones. A refused
 * Sniff Mode leaves the link active, to be asked again later. */
TEST(BtMgr, IdleLinksGoToSniffAndTrafficKeepsThemActive)
{
    std::vector<Bytes> at29, at30, afterSniff, exitAsked, beforeIdle, afterIdle, refusedRetry;
    std::vector<UINT16> exitOps;
    UINT8 modeAsked = 0, modeSniff = 0, modeExit = 0, modeRefused = 0;
    auto r = sim::runFirmware([&] {
        startStack();
        bt_conn_t *c = linkUp();
        opcodes();
        ev({1, 0x0D, 0x08, 0, UINT8(kHandle), 0}, 0x0E); /* Write Link Policy Settings done */
        std::vector<Bytes> p;
        advance(299);
        auto ops = opcodes(&p);
        at29 = sniffRequests(ops, p);
        p.clear();
        advance(1);
        ops = opcodes(&p);
        at30 = sniffRequests(ops, p);
        modeAsked = c->acl.deviceMode;
        ev(cat({{0}, le16(kHandle), {2}, le16(100)}), 0x14); /* now in sniff */
        modeSniff = c->acl.deviceMode;
        p.clear();
        advance(400);
        ops = opcodes(&p);
        afterSniff = sniffRequests(ops, p);
        bt_stack_exit_sniff(c);
        exitOps = opcodes();
        modeExit = c->acl.deviceMode;
        ev(cat({{0}, le16(kHandle), {0}, le16(0)}), 0x14); /* active again */
        /* Traffic every 5 s for 20 s keeps it active. */
        p.clear();
        for (int i = 0; i < 4; i++) {
            advance(50);
            bt_stack_update_sniff_timer(c);
        }
        ops = opcodes(&p);
        beforeIdle = sniffRequests(ops, p);
        p.clear();
        advance(100);
        ops = opcodes(&p);
        afterIdle = sniffRequests(ops, p);
        /* The controller refuses: the link is active and asked again. */
        ev({0x0C, 1, 0x03, 0x08}, 0x0F);
        modeRefused = c->acl.deviceMode;
        bt_stack_update_sniff_timer(c);
        p.clear();
        advance(100);
        ops = opcodes(&p);
        refusedRetry = sniffRequests(ops, p);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(at29.empty());
    ASSERT_EQ(at30.size(), 1u);
    /* Handle, maximum and minimum interval 100 slots, attempt 1, time-out 4. */
    EXPECT_EQ(at30[0], cat({le16(kHandle), le16(100), le16(100), le16(1), le16(4)}));
    EXPECT_EQ(modeAsked, MGR_MODE_SNIFF_ASKED);
    EXPECT_EQ(modeSniff, MGR_MODE_SNIFF);
    EXPECT_TRUE(afterSniff.empty());
    EXPECT_EQ(exitOps, std::vector<UINT16>{0x0804});
    EXPECT_EQ(modeExit, MGR_MODE_EXIT_ASKED);
    EXPECT_TRUE(beforeIdle.empty());
    EXPECT_EQ(afterIdle.size(), 1u);
    EXPECT_EQ(modeRefused, MGR_MODE_ACTIVE);
    EXPECT_EQ(refusedRetry.size(), 1u);
}

/* A link the peer already encrypted (it paired first) with a key this side
 * does not hold: the gate's own authentication ends in Refresh Encryption Key, whose completion (not an
 * Encryption Change) grants the waiting request; a controller that refuses
 * the command refuses the request instead of leaving it waiting. */
TEST(BtMgr, EncryptionKeyRefreshAnswersTheWaitingRequest)
{
    static std::vector<int> refreshed, refused;
    static std::vector<UINT16> afterAuth;
    static int pending[2];
    ASSERT_TRUE(sim::runFirmware([] {
        for (int round = 0; round < 2; round++) {
            startStack();
            bt_conn_t *conn = linkUp();
            conn->acl.host_features[0] = 0x01;
            conn->acl.encryptionMode = 1; /* encrypted by the peer's pairing */
            conn->dev.bonding = 0;          /* with a key this side has not stored */
            conn->dev.linkKeyType = 0;
            bt_stack_register_service_securitylevel(1, 0x1003, 2);
            pending[round] = bt_stack_incoming_access_request(1, 0x1003, kPeer, reinterpret_cast<void *>(0x41));
            pumpCredits();
            opcodes();
            ev(cat({peer(), Bytes(16, 1), {4}}), 0x18);  /* the new key */
            ev(cat({{0}, le16(kHandle)}), 0x06); /* Authentication Complete */
            if (round == 0) {
                afterAuth = opcodes();
                ev(cat({{0}, le16(kHandle)}), 0x30); /* Encryption Key Refresh Complete */
                refreshed = accessAnswers();
            } else {
                ev({0x0C, 1, 0x53, 0x0C}, 0x0F); /* Command Status: disallowed */
                refused = accessAnswers();
            }
        }
    }).finished);
    EXPECT_EQ(pending[0], BT_PENDING);
    EXPECT_EQ(pending[1], BT_PENDING);
    EXPECT_TRUE(sentOp(afterAuth, 0x0C53));
    EXPECT_EQ(refreshed, (std::vector<int>{0}));
    EXPECT_EQ(refused, (std::vector<int>{0x0C}));
}

namespace {

/* The link confirmations (message 4097) waiting in the queue: result and
 * handle. */
std::vector<std::pair<UINT8, UINT16>> linkConfirms()
{
    std::vector<std::pair<UINT8, UINT16>> out;
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->msg_id == MGR_CONNECT_CFM && m->length >= sizeof(l2cap_connect_cfm_msg_t)) {
            auto *cfm = static_cast<l2cap_connect_cfm_msg_t *>(m->data);
            sim::HostAllocScope host;
            out.push_back({cfm->result, cfm->handle});
        }
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
    return out;
}

} // namespace

/* L2CAP hears of a link it asked for once the link's policy is written,
 * not at Connection Complete; a controller that refuses the policy (with
 * its Command Complete or a Command Status) still lets the channel go on. */
TEST(BtMgr, L2capHearsOfItsLinkOnceThePolicyIsWritten)
{
    struct Case {
        const char *what;
        Bytes event;
        UINT8 code;
    };
    const std::vector<Case> cases = {
        {"policy written", {1, 0x0D, 0x08, 0, UINT8(kHandle), 0}, 0x0E},
        {"policy refused", {1, 0x0D, 0x08, 0x12, UINT8(kHandle), 0}, 0x0E},
        {"policy refused by status", {0x01, 1, 0x0D, 0x08}, 0x0F},
    };
    static std::vector<std::vector<std::pair<UINT8, UINT16>>> atComplete, afterPolicy;
    static std::vector<int> created;
    atComplete.clear();
    afterPolicy.clear();
    created.clear();
    static const std::vector<Case> *gCases;
    gCases = &cases;
    ASSERT_TRUE(sim::runFirmware([] {
        static int waiting;
        for (const Case &c : *gCases) {
            startStack();
            const int r = bt_stack_create_acl(kPeer, &waiting);
            pumpCredits();
            opcodes();
            ev(cat({{0}, le16(kHandle), peer(), {1, 0}}), 0x03);
            auto first = linkConfirms();
            ev(c.event, c.code);
            auto second = linkConfirms();
            sim::HostAllocScope host;
            created.push_back(r);
            atComplete.push_back(first);
            afterPolicy.push_back(second);
        }
    }).finished);
    ASSERT_EQ(afterPolicy.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(created[i], BT_PENDING);
        EXPECT_TRUE(atComplete[i].empty());
        EXPECT_EQ(afterPolicy[i], (std::vector<std::pair<UINT8, UINT16>>{{0, kHandle}}));
    }
}

namespace {

/* The peer's disconnection of the link, handled by the stack's task while
 * the disabling task sends its own disconnection: the sender below plays
 * that task when the Disconnect command goes out. */
bool gPeerLeavesAtDisconnect;

void deliverQueuedMessages()
{
    while (module_message_t *m = bthost_get_front_message()) {
        if (!bt_main_deliver_direct(m)) {
            if (m->length > 0)
                osi_free(m->data);
        }
        osi_free(m);
    }
}

int sendWhileThePeerLeaves(UINT8 type, const UINT8 *data, UINT16 length)
{
    bttest::recordSend(type, data, length);
    if (type != HCI_PKT_COMMAND || length < 2 || (data[0] | data[1] << 8) != 0x0406 || !gPeerLeavesAtDisconnect)
        return 0;
    gPeerLeavesAtDisconnect = false;
    hci_data_t *h = bttest::event(cat({{0x05, 4, 0}, le16(kHandle), {0x13}}));
    if (hci_event_flow_handle(h) != 2)
        bt_mgr_handle_event(h);
    host_buf_hci_buf_free(h);
    deliverQueuedMessages();
    return 0;
}

} // namespace

/* A disable whose link the peer takes down at the same moment still powers
 * the controller off (a reset): the disconnection the disable sends fails,
 * as the link is gone, so the peer's is the only one the stack sees. A
 * disable with no link up powers off at once; either way only once. */
TEST(BtMgr, DisableEndsInOnePowerOffWhenThePeerLeavesMeanwhile)
{
    static std::vector<UINT16> racedOps, idleOps;
    static UINT32 racedState, idleState;
    ASSERT_TRUE(sim::runFirmware([] {
        for (bool linkUpAtDisable : {true, false}) {
            bttest::installStack();
            static const bt_stack_hal_interface_t hal = {nullptr, sendWhileThePeerLeaves, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr};
            bt_stack_hal_init(&hal);
            bt_stack_set_host_state(HOST_STATE_INIT);
            bt_stack_enable();
            pumpCredits();
            deliverQueuedMessages();
            bt_stack_set_host_state(HOST_STATE_ON);
            if (linkUpAtDisable)
                linkUp();
            opcodes();
            gPeerLeavesAtDisconnect = linkUpAtDisable;
            bt_stack_disable();
            /* The disable's own disconnection: the link is gone. */
            ev({0x02, 1, 0x06, 0x04}, 0x0F);
            deliverQueuedMessages();
            std::vector<UINT16> ops = opcodes();
            const UINT32 state = bt_stack_get_host_state();
            bt_stack_cleanup();
            sim::HostAllocScope host;
            (linkUpAtDisable ? racedOps : idleOps) = ops;
            (linkUpAtDisable ? racedState : idleState) = state;
        }
    }).finished);
    EXPECT_EQ(racedOps, (std::vector<UINT16>{0x0406, 0x0C03}));
    EXPECT_EQ(racedState, UINT32(HOST_CTRL_SHUTING_DOWN));
    EXPECT_EQ(idleOps, (std::vector<UINT16>{0x0C03}));
    EXPECT_EQ(idleState, UINT32(HOST_CTRL_SHUTING_DOWN));
}
