/* A scripted A2DP peer for the tests: a recording HAL and one ACL link on
 * which the peer opens (or accepts) the signalling and media channels on
 * PSM 0x0019 and speaks AVDTP; what the module answers is read back packet
 * by packet, and the profile callbacks are logged. */
#ifndef BT_TEST_A2DP_SCRIPTED_PEER_H
#define BT_TEST_A2DP_SCRIPTED_PEER_H

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "bt_a2dp.h"
#include "bt_avrcp.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_sdp.h"
#include "bt_stack.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace a2dptest {


using Bytes = std::vector<UINT8>;
constexpr UINT16 kHandle = 1;
constexpr UINT16 kPeerSignal = 0x0070, kPeerMedia = 0x0071;
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

struct Event {
    char kind; /* S signalling up, s down, M media up, m down, D data, G signal, E error */
    UINT32 value;
};

struct Log {
    std::vector<Event> events;
    std::vector<Bytes> signals;             /* L2CAP signalling commands the module sent */
    std::map<UINT16, std::vector<Bytes>> to; /* PDUs by the peer's CID */
    std::vector<avdtp_media_data_t> media;
    std::vector<Bytes> mediaPayload;
    UINT16 modSignal = 0, modMedia = 0; /* the module's CIDs */
    UINT8 nextId = 0x40;
};
inline Log *gLog;

inline void note(char kind, UINT32 value)
{
    sim::HostAllocScope host;
    gLog->events.push_back({kind, value});
}

const bt_a2dp_cb_t kCallbacks = {
    [](bt_conn_t *) { note('S', 0); },
    [](bt_conn_t *) { note('s', 0); },
    [](bt_conn_t *) { note('M', 0); },
    [](bt_conn_t *) { note('m', 0); },
    [](bt_conn_t *, avdtp_media_data_t *m) {
        sim::HostAllocScope host;
        gLog->media.push_back(*m);
        gLog->mediaPayload.emplace_back(m->pkt, m->pkt + m->pkt_len);
        gLog->events.push_back({'D', m->pkt_len});
    },
    [](bt_conn_t *, UINT8 id) { note('G', id); },
    [](bt_conn_t *, UINT8 code, UINT8) { note('E', code); },
};

inline int count(char kind, UINT32 value = ~0u)
{
    int n = 0;
    for (auto &e : gLog->events)
        n += e.kind == kind && (value == ~0u || e.value == value);
    return n;
}

inline void pump()
{
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_AVDTP)
            bt_avdtp_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_SDP_SRV)
            bt_sdp_srv_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_SDP_CLI)
            bt_sdp_cli_module_msg_dispatch(m);
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

inline void completed(UINT8 n)
{
    bttest::packetsCompleted(kHandle, n);
    pump();
}

/* What the module sent since the last call, sorted by channel. */
inline void drain()
{
    for (int round = 0; round < 50; round++) {
        std::vector<bttest::Sent> s;
        {
            sim::HostAllocScope host;
            s.swap(bttest::sent());
        }
        if (s.empty())
            break;
        UINT8 n = 0;
        for (auto &p : s) {
            if (p.type != HCI_PKT_ACL || p.bytes.size() < 8)
                continue;
            n++;
            const UINT16 cid = UINT16(p.bytes[6] | p.bytes[7] << 8);
            sim::HostAllocScope host;
            Bytes payload(p.bytes.begin() + 8, p.bytes.end());
            if (cid == 1)
                gLog->signals.push_back(payload);
            else
                gLog->to[cid].push_back(payload);
        }
        completed(n);
    }
}

inline hci_data_t *acl(const Bytes &bytes) { return bttest::receivedAcl(kHandle, bytes); }

inline void peerPdu(UINT16 cid, const Bytes &payload)
{
    Bytes pdu = {UINT8(payload.size()), UINT8(payload.size() >> 8), UINT8(cid), UINT8(cid >> 8)};
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    host_l2cap_sar_data_ind(kHandle, acl(pdu), 0x2000);
    pump();
    drain();
}

/* The last L2CAP signalling command of a code the module sent. */
inline Bytes lastSignal(UINT8 code)
{
    sim::HostAllocScope host;
    for (auto it = gLog->signals.rbegin(); it != gLog->signals.rend(); ++it)
        if (it->size() >= 4 && (*it)[0] == code)
            return *it;
    return {};
}

/* The peer opens an AVDTP channel from its CID and configures it both
 * ways: the module's CID. */
inline UINT16 peerOpensChannel(UINT16 peerCid)
{
    const UINT8 id = gLog->nextId++;
    peerPdu(1, {0x02, id, 4, 0, 0x19, 0x00, UINT8(peerCid), UINT8(peerCid >> 8)});
    const Bytes rsp = lastSignal(0x03);
    if (rsp.size() < 12 || rsp[1] != id || rsp[8] != 0)
        return 0;
    const UINT16 cid = UINT16(rsp[4] | rsp[5] << 8);
    const Bytes cfg = lastSignal(0x04);
    peerPdu(1, {0x04, gLog->nextId++, 8, 0, UINT8(cid), UINT8(cid >> 8), 0, 0, 0x01, 2, 0xF5, 0x03});
    peerPdu(1, {0x05, cfg.size() > 1 ? cfg[1] : UINT8(0), 6, 0, UINT8(cid), UINT8(cid >> 8), 0, 0, 0, 0});
    return cid;
}

/* The module asked for a channel on PSM 0x0019: the peer accepts it from
 * its CID and configures it both ways. The module's CID, 0 if not asked. */
inline UINT16 peerAcceptsChannel(UINT16 peerCid)
{
    const Bytes req = lastSignal(0x02);
    if (req.size() < 8 || req[4] != 0x19)
        return 0;
    const UINT16 cid = UINT16(req[6] | req[7] << 8);
    gLog->signals.clear();
    peerPdu(1, {0x03, req[1], 8, 0, UINT8(peerCid), UINT8(peerCid >> 8), UINT8(cid), UINT8(cid >> 8), 0, 0, 0, 0});
    const Bytes cfg = lastSignal(0x04);
    peerPdu(1, {0x05, cfg.size() > 1 ? cfg[1] : UINT8(0), 6, 0, UINT8(cid), UINT8(cid >> 8), 0, 0, 0, 0});
    peerPdu(1, {0x04, gLog->nextId++, 8, 0, UINT8(cid), UINT8(cid >> 8), 0, 0, 0x01, 2, 0xF5, 0x03});
    return cid;
}

inline void signal(const Bytes &avdtp) { peerPdu(gLog->modSignal, avdtp); }

/* The AVDTP packets the module sent on the signalling channel since the
 * last call. */
inline std::vector<Bytes> answers()
{
    sim::HostAllocScope host;
    std::vector<Bytes> out;
    out.swap(gLog->to[kPeerSignal]);
    return out;
}

inline Bytes lastAnswer()
{
    auto a = answers();
    sim::HostAllocScope host;
    return a.empty() ? Bytes{} : a.back();
}

inline bt_conn_t *conn() { return bt_stack_find_conn(nullptr, kPeer); }
inline bt_a2dp_t *record() { return a2dp_get_record(conn()); }

/* The stack with AVDTP in `role` and the peer's ACL link up. */
inline void startStack(bt_a2dp_role_t role, bool openGate = true)
{
    bttest::installStack();
    static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
    hci_set_upper_callbacks(&up);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_mgr_init();
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    bt_sdp_cli_layer_ctrl(BT_LAYER_START);
    a2dp_set_role(role);
    bt_main_set_module(BT_MODULE_AVDTP, host_avdtp_layer_ctrl, bt_avdtp_module_msg_dispatch);
    host_avdtp_layer_ctrl(BT_LAYER_START);
    if (openGate)
        bt_stack_register_service_securitylevel(1, AVDTP_PSM, 0);
    bta2dp_get_interface()->init(&kCallbacks);
    hci_read_buf_size_event_handle(1021, 60, 8, 2);
    hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(kHandle), 0, 1, 2, 3, 4, 5, 6, 1, 0});
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
    pump();
    drain();
}

inline void stopStack()
{
    host_avdtp_layer_ctrl(BT_LAYER_STOP);
    bta2dp_get_interface()->cleanup(nullptr);
}

template <typename F> inline void run(F body)
{
    static Log log;
    {
        sim::HostAllocScope host;
        log = Log();
    }
    gLog = &log;
    auto r = sim::runFirmware([&] { body(); });
    ASSERT_TRUE(r.finished);
}

/* The local SDP server's service search attribute answer for one service
 * class. */
inline Bytes askSdp(UINT16 uuid)
{
    const UINT8 req[] = {0x06, 0x00, 0x01, 0x00, 0x0F, 0x35, 0x03, 0x19, UINT8(uuid >> 8), UINT8(uuid), 0x00, 0x80,
                         0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00};
    UINT8 out[128];
    const UINT16 n = bt_sdp_answer_request(req, sizeof(req), sizeof(out), out);
    sim::HostAllocScope host;
    return Bytes(out, out + n);
}

} // namespace a2dptest

#endif
