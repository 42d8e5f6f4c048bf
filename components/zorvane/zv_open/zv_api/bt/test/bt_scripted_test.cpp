/* The open classic and serial-port API and the service-search step over a
 * scripted stack: the flat interface's calls are recorded and answered by the test
 * (the linker wraps them), and the stack's callbacks are driven as the
 * Bluetooth task would, so every path from the ACL connect through bonding
 * and the service search to the port's data runs on the API thread. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bt_app_task.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "zv_bt.h"
#include "zv_bt_classic.h"
#include "zv_bt_spp.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Script {
    std::vector<std::string> calls;
    bt_stack_inquiry_info_t aclInfo = {};
    int aclResult = BT_PENDING;
    std::vector<int> sendResults; /* answers of successive sends (default 0) */
    std::vector<UINT16> leftOnRetry;
    std::vector<Bytes> sent;
    std::vector<UINT16> sentPorts;
    int disconnectResult = 0;
    const bt_spp_cb_t *spp = nullptr;
    const bt_sdp_cb_t *sdp = nullptr;
    bool started = true;
    bt_spp_t port = {};
    UINT8 visibility = MGR_SET_ALL_VISIABLE;
    std::vector<UINT8> visibilitySet;
    int searchResult = 0;
    UINT8 searchMax = 0, searchLiac = 9;
    std::vector<UINT16> taken; /* ports of the data reported taken */
    int ownerTakes = -1;
    int clearAllResult = 0; /* the device database's answer to removing all bonds */
    int saveResult = 0;     /* the device database's answer to storing a device */
    BOOL storedAuthenticated = 0; /* whether the peer's stored bond is authenticated */
} *gS;

struct Ev {
    uint32_t id;
    int32_t state;
    Bytes addr, data;
    size_t takenBefore; /* data reported taken when the callback ran */
};
std::vector<Ev> *gEv;

void note(const std::string &s)
{
    sim::HostAllocScope host;
    gS->calls.push_back(s);
}

int countCalls(const std::string &s)
{
    int n = 0;
    for (auto &c : gS->calls)
        n += c == s;
    return n;
}

void onEvent(zv_event_t *ev, void *)
{
    Ev e{ev->id, 0, {}, {}, gS->taken.size()};
    const uint32_t n = ev->id - ZV_BT_BASE;
    if ((n == 500 || n == 501 || n == 200 || n == 303) && ev->param2 != 0) {
        auto *i = reinterpret_cast<zv_bt_spp_event_info_t *>(uintptr_t(ev->param2));
        e.state = i->state;
        sim::HostAllocScope host;
        e.addr.assign(i->addr.addr, i->addr.addr + 6);
    }
    if (n == 502 && ev->param2 != 0) {
        auto *d = reinterpret_cast<zv_bt_spp_data_info_t *>(uintptr_t(ev->param2));
        sim::HostAllocScope host;
        e.data.assign(d->buf, d->buf + d->dataLen + 1); /* the terminator too */
    }
    if (n == 11 && ev->param2 != 0)
        e.state = reinterpret_cast<zv_bt_bond_info_s *>(uintptr_t(ev->param2))->state;
    if ((n == 8 || n == 9) && ev->param2 != 0) {
        auto *i = reinterpret_cast<zv_bt_inquiry_info_s *>(uintptr_t(ev->param2));
        e.state = i->status;
        sim::HostAllocScope host;
        e.addr.assign(i->addr.addr, i->addr.addr + 6);
        e.data.assign(i->device_name, i->device_name + sizeof(i->device_name));
    }
    sim::HostAllocScope host;
    gEv->push_back(e);
}

int countEv(uint32_t id)
{
    int n = 0;
    for (auto &e : *gEv)
        n += e.id == id;
    return n;
}

void settle() { osiThreadSleep(50); }

} // namespace

extern "C" {
int __wrap_bt_device_acl_connect(const bt_stack_inquiry_info_t *info)
{
    note("acl");
    gS->aclInfo = *info;
    return gS->aclResult;
}
int __wrap_bt_spp_cb_register(const bt_spp_cb_t *cb)
{
    gS->spp = cb;
    return 0;
}
int __wrap_bt_sdp_init(const bt_sdp_cb_t *cb)
{
    gS->sdp = cb;
    return 0;
}
int __wrap_bt_spp_connect_req(const UINT8 *)
{
    note("spp_connect");
    return 0;
}
int __wrap_bt_spp_data_send(bt_conn_t *, const UINT8 *data, UINT16 length, UINT16 port)
{
    {
        sim::HostAllocScope host;
        gS->sent.emplace_back(data, data + length);
        gS->sentPorts.push_back(port);
    }
    int r = 0;
    if (!gS->sendResults.empty()) {
        sim::HostAllocScope host;
        r = gS->sendResults.front();
        gS->sendResults.erase(gS->sendResults.begin());
    }
    if (r == BT_RETRY && !gS->leftOnRetry.empty()) {
        UINT16 left = 0;
        {
            sim::HostAllocScope host;
            left = gS->leftOnRetry.front();
            gS->leftOnRetry.erase(gS->leftOnRetry.begin());
        }
        gS->spp->resend_callback(left); /* from inside the send, as the port layer does */
    }
    return r;
}
int __wrap_bt_spp_data_taken(UINT16 port)
{
    sim::HostAllocScope host;
    gS->taken.push_back(port);
    return 0;
}
void __wrap_bt_spp_owner_takes_data(UINT8 on) { gS->ownerTakes = on; }
int __wrap_bt_spp_disconnect_req(bt_conn_t *)
{
    note("spp_disconnect");
    return gS->disconnectResult;
}
int __wrap_bt_sdp_get_srv_list(void *)
{
    note("sdp");
    return 0;
}
int __wrap_bt_device_pair(const UINT8 *)
{
    note("pair");
    return BT_DONE;
}
bt_spp_t *__wrap_bt_spp_port_of(const bt_conn_t *) { return &gS->port; }
BOOL __wrap_app_bt_state_get(void) { return gS->started ? 1 : 0; }
int __wrap_bt_visibility_get(UINT8 *v)
{
    *v = gS->visibility;
    return 0;
}
int __wrap_bt_visibility_set(UINT8 v)
{
    {
        sim::HostAllocScope host;
        gS->visibilitySet.push_back(v);
    }
    gS->visibility = v;
    return 1; /* refused: the API answers success all the same */
}
int __wrap_bt_device_search_start(UINT8 max_result, UINT8 is_liac)
{
    note("inquiry");
    gS->searchMax = max_result;
    gS->searchLiac = is_liac;
    return gS->searchResult;
}
int __wrap_bt_device_search_cancel(void)
{
    note("cancel");
    return 0;
}
int __wrap_DB_SaveBtDevInfo(const bt_stack_device_info_t *)
{
    note("save");
    return gS->saveResult;
}
int __wrap_DB_RemovePairedInfo(const UINT8 *)
{
    note("forget");
    return 0;
}
BOOL __wrap_DB_BtBondIsAuthenticated(const UINT8 *) { return gS->storedAuthenticated; }
int __wrap_DB_ClearBtPairedInfo(void)
{
    note("forget all");
    return gS->clearAllResult;
}
}

namespace {

const UINT8 kPeer[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

/* The API initialised for the serial port (plus `more` roles), Bluetooth
 * on (the on event registers the tables), the scripted stack behind. */
template <typename F> void run(Script &s, std::vector<Ev> &ev, F body, uint32_t more = 0)
{
    gS = &s;
    gEv = &ev;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        ASSERT_EQ(zv_bt_spp_init(onEvent), ZV_BT_SUCCESS);
        zv_bt_ble_set_role(more);
        const zv_event_t on = {ZORV_BT_START_STATUS_IND, 0, 0, 0};
        zv_bt_ble_send_event(&on);
        settle();
        body();
    });
    ASSERT_TRUE(r.finished);
}

bt_conn_t *peerConn()
{
    static bt_conn_t c;
    memset(&c, 0, sizeof(c));
    memcpy(c.dev.bdAddress, kPeer, 6);
    return &c;
}

bt_service_record records(std::vector<UINT32> &classes)
{
    bt_service_record r = {};
    r.device_type = 1;
    r.list_count = UINT16(classes.size());
    r.service_class_list = classes.data();
    return r;
}

void servicesFound(bt_conn_t *c, std::vector<UINT32> classes)
{
    bt_service_record r = records(classes);
    bt_property_t p = {BT_PRO_UUIDS, &r, int(sizeof(r))};
    gS->sdp->srv_discover_cb(c, &p);
}

TEST(BtApiSpp, ConnectRunsAclPairingServiceSearchAndPortThenDataBothWays)
{
    Script s;
    std::vector<Ev> ev;
    int32_t connect = -1, busy = -1, sendBig = -1, send = -1, discNone = -1, disc = -1;
    uint32_t statusAfterAcl = 0, statusAfterPort = 9;
    Bytes payload(100);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i);
    run(s, ev, [&] {
        ASSERT_NE(s.spp, nullptr);
        ASSERT_NE(s.sdp, nullptr);
        discNone = zv_bt_spp_disconnect();
        zv_bt_addr_s a;
        memcpy(a.addr, kPeer, 6);
        connect = zv_bt_spp_connect(a);
        statusAfterAcl = g_zv_bt_status;
        /* The link is up, not bonded: pairing; the bond: the service search. */
        bt_conn_t *c = peerConn();
        bt_app_comm_callbacks()->mgr.connection_complete_cb(c, 0);
        c->dev.bonding = 1;
        bt_app_comm_callbacks()->mgr.bonding_complete_cb(c, 0);
        servicesFound(c, {0x1200, 0x1101});
        /* The port connects (reported twice: one event). */
        s.port.now_port = 3;
        memcpy(s.port.address, kPeer, 6);
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, 0x0102);
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, 0x0102);
        statusAfterPort = g_zv_bt_status;
        busy = zv_bt_spp_connect(a);
        sendBig = zv_bt_spp_data_send(payload.data(), ZV_BT_SPP_MAX_SEND + 1);
        send = zv_bt_spp_data_send(payload.data(), 100);
        const UINT8 in[5] = {'h', 'e', 'l', 'l', 'o'};
        s.spp->data_recv_callback(3, in, 5);
        s.spp->data_recv_callback(3, nullptr, 5);
        disc = zv_bt_spp_disconnect();
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_DISCONNECTED, 0);
        settle();
    });
    EXPECT_EQ(discNone, ZV_BT_BUSY_ERR);
    EXPECT_EQ(connect, ZV_BT_SUCCESS);
    EXPECT_EQ(Bytes(s.aclInfo.addr, s.aclInfo.addr + 6), Bytes(kPeer, kPeer + 6));
    EXPECT_EQ(s.aclInfo.page_scan_repetition_mode, 1);
    EXPECT_EQ(statusAfterAcl, ZV_BT_STATUS_CONNECTING);
    EXPECT_EQ(statusAfterPort, ZV_BT_STATUS_IDLE);
    /* The bond is stored before it is reported and the service search starts. */
    const std::vector<std::string> calls = {"acl", "pair", "save", "save", "sdp", "spp_connect", "spp_disconnect"};
    EXPECT_EQ(s.calls, calls);
    EXPECT_EQ(busy, ZV_BT_BUSY_ERR);
    EXPECT_EQ(sendBig, ZV_BT_INVALID_PARM_ERR);
    EXPECT_EQ(send, ZV_BT_SUCCESS);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0], payload);
    EXPECT_EQ(s.sentPorts[0], 3);
    EXPECT_EQ(disc, ZV_BT_SUCCESS);
    EXPECT_EQ(countEv(ZORV_BT_BOND_STATE_IND), 1);
    ASSERT_EQ(countEv(ZORV_BT_SPP_CONNECT_IND), 1);
    ASSERT_EQ(countEv(ZORV_BT_SPP_RECV_DATA_IND), 1);
    ASSERT_EQ(countEv(ZORV_BT_SPP_DISCONNECT_IND), 1);
    for (auto &e : ev) {
        if (e.id == ZORV_BT_SPP_CONNECT_IND) {
            EXPECT_EQ(e.state, 2);
            EXPECT_EQ(e.addr, Bytes(kPeer, kPeer + 6));
        }
        if (e.id == ZORV_BT_SPP_RECV_DATA_IND) {
            EXPECT_EQ(e.data, (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
        }
        if (e.id == ZORV_BT_SPP_DISCONNECT_IND) {
            EXPECT_EQ(e.state, 0);
        }
    }
}

/* A burst of received frames while the API thread cannot run (the stack's
 * task outranks it): far more than its queue of 16 events holds, all reach
 * the application in order, and each frame's credit goes back to the peer
 * only once the callback has had its data. */
TEST(BtApiSpp, ABurstOfReceivedDataAllReachesTheApplicationAndIsCreditedAsTaken)
{
    Script s;
    std::vector<Ev> ev;
    size_t takenDuringBurst = 99;
    constexpr int kFrames = 40;
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, 0x0102);
        settle();
        for (int i = 0; i < kFrames; i++) {
            const UINT8 frame[3] = {'f', UINT8(i), UINT8(~i)};
            s.spp->data_recv_callback(3, frame, 3);
        }
        takenDuringBurst = s.taken.size();
        settle();
    });
    EXPECT_EQ(s.ownerTakes, 1);
    EXPECT_EQ(takenDuringBurst, 0u);
    std::vector<const Ev *> data;
    for (auto &e : ev)
        if (e.id == ZORV_BT_SPP_RECV_DATA_IND)
            data.push_back(&e);
    ASSERT_EQ(data.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++) {
        EXPECT_EQ(data[i]->data, (Bytes{'f', uint8_t(i), uint8_t(~i), 0})) << i;
        EXPECT_EQ(data[i]->takenBefore, size_t(i)) << i;
    }
    EXPECT_EQ(s.taken, std::vector<UINT16>(kFrames, 3));
}

/* The port's disconnect and its next connect, right after a burst the
 * application has not had yet (its thread cannot run meanwhile), wait
 * behind the burst like its data: all the data, then the disconnect, then
 * the new connection and its data, in order, none lost. */
TEST(BtApiSpp, ADisconnectAfterABurstComesAfterAllItsData)
{
    Script s;
    std::vector<Ev> ev;
    constexpr int kFrames = 30;
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, 0x0102);
        settle();
        for (int i = 0; i < kFrames; i++) {
            const UINT8 frame[2] = {'f', UINT8(i)};
            s.spp->data_recv_callback(3, frame, 2);
        }
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_DISCONNECTED, 0);
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, 0x0102);
        const UINT8 next[2] = {'n', 0};
        s.spp->data_recv_callback(3, next, 2);
        settle();
    });
    std::vector<std::string> seen, want;
    for (auto &e : ev) {
        if (e.id == ZORV_BT_SPP_RECV_DATA_IND)
            seen.push_back(std::string(e.data.begin(), e.data.begin() + 2));
        else if (e.id == ZORV_BT_SPP_DISCONNECT_IND)
            seen.push_back("disconnect");
        else if (e.id == ZORV_BT_SPP_CONNECT_IND)
            seen.push_back("connect");
    }
    want.push_back("connect");
    for (int i = 0; i < kFrames; i++)
        want.push_back(std::string{'f', char(i)});
    want.insert(want.end(), {"disconnect", "connect", std::string{'n', 0}});
    EXPECT_EQ(seen, want);
    EXPECT_EQ(s.taken, std::vector<UINT16>(kFrames + 1, 3));
}

TEST(BtApiSpp, ARefusedSendWaitsForTheFlowAndSendsOnlyTheRest)
{
    Script s;
    std::vector<Ev> ev;
    int32_t first = -1, whileResending = -1, after = -1;
    bool flagAfterGo = true;
    Bytes payload(1500);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i * 7);
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        s.spp->connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, 0x0102);
        {
            sim::HostAllocScope host;
            s.sendResults = {BT_RETRY, 0, 0};
            s.leftOnRetry = {1000};
        }
        first = zv_bt_spp_data_send(payload.data(), 1500);
        whileResending = zv_bt_spp_data_send(payload.data(), 10);
        s.spp->flowctrl_ind_callback(BT_RFCOMM_FLOW_DATA_STOP);
        s.spp->flowctrl_ind_callback(BT_RFCOMM_FLOW_DATA_GO);
        flagAfterGo = zv_bt_spp.send_flag;
        /* A second go has nothing left to send. */
        s.spp->flowctrl_ind_callback(BT_RFCOMM_FLOW_DATA_GO);
        after = zv_bt_spp_data_send(payload.data(), 10);
    });
    EXPECT_EQ(first, ZV_BT_PENDING);
    EXPECT_EQ(whileResending, ZV_BT_BUSY_ERR);
    EXPECT_FALSE(flagAfterGo);
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_EQ(s.sent[1], Bytes(payload.begin() + 500, payload.end()));
    EXPECT_EQ(after, ZV_BT_SUCCESS);
}

TEST(BtApiSpp, ServiceSearchRequestsOnlyForTheRoleWordAsAWhole)
{
    Script s;
    std::vector<Ev> ev;
    int withGattServer = -1;
    run(s, ev, [&] {
        servicesFound(peerConn(), {0x1101});
        withGattServer = countCalls("spp_connect");
    }, ZV_BT_ROLE_GATT_SERVER);
    EXPECT_EQ(withGattServer, 0);
}

TEST(BtApiSpp, AFailedAclConnectIsReportedOnceAsASerialPortEvent)
{
    Script s;
    std::vector<Ev> ev;
    uint32_t status = 9;
    run(s, ev, [&] {
        zv_bt_addr_s a;
        memcpy(a.addr, kPeer, 6);
        zv_bt_spp_connect(a);
        bt_app_comm_callbacks()->mgr.connection_complete_cb(peerConn(), 0x04);
        status = g_zv_bt_status;
        settle();
    }, ZV_BT_ROLE_HFP);
    EXPECT_EQ(status, ZV_BT_STATUS_IDLE);
    EXPECT_EQ(countEv(ZORV_BT_SPP_CONNECT_IND), 1);
    EXPECT_EQ(countEv(ZORV_BT_HFP_CONNECT_IND), 0);
    for (auto &e : ev)
        if (e.id == ZORV_BT_SPP_CONNECT_IND) {
            EXPECT_EQ(e.state, 4);
        }
}

/* A refused ACL connect, and each way a bond can fail (the stack's failure, or a
 * bond the device database could not store), leave the API idle: the bond is
 * reported as failed, forgotten, and no service search starts. */
TEST(BtApiSpp, ARefusedAclConnectAndABondFailureLeaveTheApiIdle)
{
    struct Case {
        const char *what;
        UINT8 status;   /* the stack's bonding status */
        int saveResult; /* the device database's answer to storing the device */
        int32_t state;  /* the state the application hears */
    };
    const Case cases[] = {
        {"the stack's failure", 0x05, 0, 5},
        {"a bond the store could not keep", 0, 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Script s;
        std::vector<Ev> ev;
        int32_t refused = -1;
        uint32_t afterBondFail = 9;
        run(s, ev, [&] {
            zv_bt_addr_s a;
            memcpy(a.addr, kPeer, 6);
            s.aclResult = BT_NORESOURCES;
            refused = zv_bt_spp_connect(a);
            s.aclResult = BT_PENDING;
            zv_bt_spp_connect(a);
            s.saveResult = k.saveResult;
            bt_app_comm_callbacks()->mgr.bonding_complete_cb(peerConn(), k.status);
            afterBondFail = g_zv_bt_status;
            settle();
        });
        EXPECT_EQ(refused, ZV_BT_CONNECTION_FAILED_ERR);
        EXPECT_EQ(afterBondFail, ZV_BT_STATUS_IDLE);
        EXPECT_EQ(countCalls("forget"), 1);
        EXPECT_EQ(countCalls("sdp"), 0);
        ASSERT_EQ(countEv(ZORV_BT_BOND_STATE_IND), 1);
        for (auto &e : ev)
            if (e.id == ZORV_BT_BOND_STATE_IND) {
                EXPECT_EQ(e.state, k.state);
            }
    }
}

/* A bonding this side started that fails never removes the peer's stored
 * authenticated bond: whoever shows the peer's address can fail a pairing
 * at will (the stack keeps the bond on the link's record when it refuses a
 * weaker key, but a plain failure leaves the record without one), and
 * removing the stored bond would hand the next Just Works pairing the
 * downgrade the stack refused. A weaker stored bond still goes, as before;
 * the failure is reported either way. */
TEST(BtApiClassic, AFailedBondingKeepsAStoredAuthenticatedBond)
{
    struct Case {
        const char *what;
        BOOL storedAuthenticated;
        UINT8 recordBonding, recordKeyType; /* the link's record after the failure */
        UINT8 status;                       /* the stack's bonding status */
        int saveResult;
        int forgotten; /* removals asked of the device database */
        int32_t state; /* the state the application hears */
    };
    const Case cases[] = {
        {"a weaker key refused, the record keeps the bond", 1, 1, 5, BT_AUTHENTICATIONFAIL, 0, 0,
         BT_AUTHENTICATIONFAIL},
        {"a failed pairing, the record lost its key", 1, 0, 0, 0x05, 0, 0, 5},
        {"a bond the store could not keep", 1, 1, 8, 0, 1, 0, 1},
        {"a failure over an unauthenticated bond", 0, 0, 0, 0x05, 0, 1, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Script s;
        std::vector<Ev> ev;
        uint32_t after = 9;
        s.storedAuthenticated = k.storedAuthenticated;
        s.saveResult = k.saveResult;
        run(s, ev, [&] {
            zv_bt_addr_s a;
            memcpy(a.addr, kPeer, 6);
            zv_bt_spp_connect(a);
            bt_conn_t *c = peerConn();
            c->dev.bonding = k.recordBonding;
            c->dev.linkKeyType = k.recordKeyType;
            bt_app_comm_callbacks()->mgr.bonding_complete_cb(c, k.status);
            after = g_zv_bt_status;
            settle();
        });
        EXPECT_EQ(after, ZV_BT_STATUS_IDLE);
        EXPECT_EQ(countCalls("forget"), k.forgotten);
        EXPECT_EQ(countCalls("sdp"), 0);
        ASSERT_EQ(countEv(ZORV_BT_BOND_STATE_IND), 1);
        for (auto &e : ev)
            if (e.id == ZORV_BT_BOND_STATE_IND) {
                EXPECT_EQ(e.state, k.state);
            }
    }
}

bt_stack_inquiry_info_t found(UINT8 last, const char *name)
{
    bt_stack_inquiry_info_t i = {};
    memcpy(i.addr, kPeer, 6);
    i.addr[0] = last;
    i.cod = 0x5A020C;
    i.rssi = -60;
    i.name_len = UINT8(strlen(name));
    memcpy(i.name, name, i.name_len);
    return i;
}

TEST(BtApiClassic, InquiryReportsEachDeviceOnceDropsLateResultsAndStartsAfreshEachTime)
{
    Script s;
    std::vector<Ev> ev;
    int32_t first = -1, busy = -1, cancel = -1, notRunning = -1, second = -1, refused = -1;
    uint32_t afterRefusal = 9;
    run(s, ev, [&] {
        auto &mgr = bt_app_comm_callbacks()->mgr;
        first = zv_classic_bt_start_inquiry(ZV_BT_SERVICE_NONE);
        busy = zv_classic_bt_start_inquiry(ZV_BT_SERVICE_NONE);
        const bt_stack_inquiry_info_t a = found(1, "a name longer than twenty-three bytes"), b = found(2, "b");
        mgr.inquiry_result_cb(&a);
        mgr.inquiry_result_cb(&b);
        mgr.inquiry_result_cb(&a);
        mgr.inquiry_result_cb(nullptr);
        cancel = zv_classic_bt_cancel_inquiry();
        mgr.inquiry_result_cb(&b); /* after the cancel: dropped */
        notRunning = zv_classic_bt_cancel_inquiry();
        second = zv_classic_bt_start_inquiry(ZV_BT_SERVICE_ALL);
        mgr.inquiry_result_cb(&a); /* a new inquiry: reported again */
        mgr.inquiry_complete_cb(0);
        s.searchResult = 12;
        refused = zv_classic_bt_start_inquiry(ZV_BT_SERVICE_ALL);
        afterRefusal = g_zv_bt_status;
        settle();
    });
    EXPECT_EQ(first, ZV_BT_SUCCESS);
    EXPECT_EQ(s.searchMax, 50);
    EXPECT_EQ(s.searchLiac, 0);
    EXPECT_EQ(busy, ZV_BT_BUSY_ERR);
    EXPECT_EQ(cancel, ZV_BT_SUCCESS);
    EXPECT_EQ(notRunning, ZV_BT_NOT_INQURY_ERR);
    EXPECT_EQ(second, ZV_BT_SUCCESS);
    EXPECT_EQ(refused, ZV_BT_CANCELLED_ERR); /* the stack's 12 through the table */
    EXPECT_EQ(afterRefusal, ZV_BT_STATUS_IDLE);
    std::vector<UINT8> reported;
    for (auto &e : ev) {
        if (e.id == ZORV_BT_INQUIRY_IND) {
            reported.push_back(e.addr[0]);
            EXPECT_EQ(e.data.size(), size_t(ZV_BT_NAME_MAX));
            if (e.addr[0] == 1) {
                const std::string cut("a name longer than twenty-three bytes", 23);
                EXPECT_EQ(std::string(e.data.begin(), e.data.end()), cut);
            }
        }
    }
    EXPECT_EQ(reported, (std::vector<UINT8>{1, 2, 1}));
    EXPECT_EQ(countEv(ZORV_BT_INQUIRY_END_IND), 1);
}

TEST(BtApiClassic, ScanModeMapsToVisibilityAndSurvivesAClassicLink)
{
    Script s;
    std::vector<Ev> ev;
    int32_t set2 = -1, bad = -1, limited = -1, whileUp = -1, after = -1;
    uint8_t modeLimited = 9, modeUp = 9, modeAfter = 9;
    run(s, ev, [&] {
        set2 = zv_classic_bt_set_scanmode(ZV_BT_PAGE_ENABLE);
        bad = zv_classic_bt_set_scanmode(4);
        s.visibility = MGR_SET_LIMITEDDISCOVERY_NOCONNECTABLE;
        limited = zv_classic_bt_get_scanmode(&modeLimited);
        s.visibility = MGR_SET_DISCOVERABLE;
        bt_conn_t *c = peerConn();
        bt_app_comm_callbacks()->mgr.connection_complete_cb(c, 0);
        whileUp = zv_classic_bt_get_scanmode(&modeUp);
        bt_app_comm_callbacks()->mgr.acl_disconnection_cb(c, 0x13, 1);
        after = zv_classic_bt_get_scanmode(&modeAfter);
    });
    EXPECT_EQ(set2, ZV_BT_SUCCESS); /* the stack refused it: still a success */
    EXPECT_EQ(bad, ZV_BT_PRAMA_TYPE_ERR);
    EXPECT_EQ(limited, ZV_BT_ERROR);
    EXPECT_EQ(modeLimited, 9);
    EXPECT_EQ(whileUp, ZV_BT_SUCCESS);
    EXPECT_EQ(modeUp, ZV_BT_NONE_ENABLE);
    EXPECT_EQ(after, ZV_BT_SUCCESS);
    EXPECT_EQ(modeAfter, ZV_BT_INQUIRY_ENABLE);
    EXPECT_EQ(s.visibilitySet, (std::vector<UINT8>{0x10, 0x00, 0x01}));
}

/* Removing all classic bonds asks the device database (the store and the
 * stack's records) and says whether it could; not while a connection or an
 * inquiry is being set up. */
TEST(BtApiClassic, RemovingAllBondsReachesTheDeviceDatabaseAndReportsItsOutcome)
{
    Script s;
    std::vector<Ev> ev;
    int32_t removed = -1, refused = -1, busy = -1;
    int callsWhenBusy = -1;
    run(s, ev, [&] {
        removed = zv_classic_bt_remove_all_bond_device();
        s.clearAllResult = 1;
        refused = zv_classic_bt_remove_all_bond_device();
        zv_classic_bt_start_inquiry(ZV_BT_SERVICE_NONE);
        const int before = countCalls("forget all");
        busy = zv_classic_bt_remove_all_bond_device();
        callsWhenBusy = countCalls("forget all") - before;
        zv_classic_bt_cancel_inquiry();
    });
    EXPECT_EQ(removed, ZV_BT_SUCCESS);
    EXPECT_EQ(refused, ZV_BT_ERROR);
    EXPECT_EQ(busy, ZV_BT_BUSY_ERR);
    EXPECT_EQ(callsWhenBusy, 0);
    EXPECT_EQ(countCalls("forget all"), 2);
}

} // namespace
