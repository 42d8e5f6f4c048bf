/* What the LE stack's tests share: the LE layers up over the recording HAL
 * (no controller), scripted controller events and peer PDUs, the commands
 * and PDUs the stack sent, and what its callbacks reported. */
#ifndef BLE_TEST_SUPPORT_H
#define BLE_TEST_SUPPORT_H

#include <string.h>

#include <vector>

#include "ble_smp_crypto.h"
#include "ble_stack_interface.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace bletest {

using Bytes = std::vector<UINT8>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes le16(UINT16 v) { return {UINT8(v), UINT8(v >> 8)}; }

/* What the callbacks reported. */
struct Reports {
    std::vector<std::pair<ble_conn_t *, UINT8>> connState;
    std::vector<UINT8> pairDone;
    std::vector<std::pair<UINT8, UINT32>> confirms;
    std::vector<Bytes> gatt;
    std::vector<Bytes> adv;
    std::vector<UINT8> encrypt;
    int mtuChanges = 0;
};

inline Reports &reports()
{
    static Reports r;
    return r;
}

inline void onConnState(ble_conn_t *c, UINT8 reason)
{
    sim::HostAllocScope host;
    reports().connState.push_back({c, reason});
}
inline void onPairDone(ble_conn_t *, UINT8 code)
{
    sim::HostAllocScope host;
    reports().pairDone.push_back(code);
}
inline void onConfirm(ble_conn_t *, UINT8 mode, UINT32 value)
{
    sim::HostAllocScope host;
    reports().confirms.push_back({mode, value});
}
inline void onGatt(ble_conn_t *c)
{
    sim::HostAllocScope host;
    reports().gatt.push_back(Bytes(c->gatt.buff, c->gatt.buff + c->gatt.buff_len));
}
inline void onAdv(const UINT8 *r, UINT16 len)
{
    sim::HostAllocScope host;
    reports().adv.push_back(Bytes(r, r + len));
}
inline void onEncrypt(ble_conn_t *, UINT8 err)
{
    sim::HostAllocScope host;
    reports().encrypt.push_back(err);
}
inline void onMtu(ble_conn_t *) { reports().mtuChanges++; }

/* Command and ACL credits back after every step, as a controller would. */
inline void pumpCredits()
{
    auto *ctx = const_cast<hci_context_t *>(hci_get_context());
    if (ctx->le_acl_buffer_count != 0) {
        ctx->acl_le_credits = UINT16(ctx->le_acl_buffer_count);
        ctx->acl_classic_credits = ctx->acl_buffer_count;
        l2cap_tx_credits_returned();
    }
    for (int i = 0; i < 30; i++) {
        hci_data_t *s = bttest::event({0x0F, 4, 0, 1, 0, 0});
        hci_event_flow_handle(s);
        host_buf_hci_buf_free(s);
    }
}

/* The LE layers up as the stack enable brings them, with LE buffers in the
 * controller; no controller initialisation runs. */
inline void up()
{
    {
        sim::HostAllocScope host;
        reports() = Reports{};
    }
    bttest::installStack();
    hci_init_set_cmd_credits();
    bt_mgr_init();
    static const ble_stack_client_callbacks_t cli = {nullptr, onAdv, nullptr, nullptr, nullptr, onGatt};
    static const ble_stack_common_callbacks_t comm = {onConnState, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr,     nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr,     nullptr, onMtu,   nullptr};
    static const ble_stack_smp_callbacks_t smp = {onEncrypt, onPairDone, onConfirm};
    static const ble_stack_callbacks_t cbs = {nullptr, &cli, &comm, &smp};
    ble_stack_init(&cbs);
    bt_main_register_modules();
    ble_stack_le_enable();
    bt_main_modules_execute(BT_LAYER_START);
    auto *ctx = const_cast<hci_context_t *>(hci_get_context());
    ctx->le_acl_buffer_count = 8;
    ctx->acl_le_credits = 8;
    ctx->le_acl_data_size = 251;
    ctx->acl_buffer_count = 8;
    ctx->acl_classic_credits = 8;
    ctx->acl_data_size = 1021;
}

/* Runs `body` on the firmware's side with the LE layers up (up()); the run
 * must finish. */
template <typename F> void onLayers(F body)
{
    auto r = sim::runFirmware([&] {
        up();
        body();
    });
    ASSERT_TRUE(r.finished);
}

/* One controller event as the transport hands it to the device manager. */
inline void ev(Bytes e)
{
    hci_data_t *h = bttest::event(e);
    module_message_t m = {};
    m.msg_id = HCI_EVENT_MSG;
    m.dest_id = BT_MODULE_MGR;
    m.data = h;
    bt_stack_msg_dispatch(&m);
    pumpCredits();
}

/* LE Connection Complete: role 0 this side central, 1 peripheral. */
inline void connect(UINT16 handle, UINT8 role, const Bytes &addr, UINT8 addrType = 0)
{
    ev(cat({{0x3E, 19, 0x01, 0x00}, le16(handle), {role, addrType}, addr, le16(0x18), le16(0), le16(0x48), {0}}));
}

inline void disconnect(UINT16 handle, UINT8 reason = 0x13) { ev(cat({{0x05, 4, 0}, le16(handle), {reason}})); }

/* A peer's PDU on an L2CAP channel of the link. */
inline void acl(UINT16 handle, UINT16 cid, const Bytes &payload)
{
    hci_data_t *b = host_buf_get_hci_buf(HCI_PKT_ACL, handle, UINT16(4 + payload.size()));
    bt_put_le16(b->data, UINT16(payload.size()));
    bt_put_le16(b->data + 2, cid);
    memcpy(b->data + 4, payload.data(), payload.size());
    b->len = UINT16(4 + payload.size());
    host_l2cap_sar_data_ind(handle, b, 0x2000);
    pumpCredits();
}

/* The payloads the stack sent on `cid` since the last call (taken). */
inline std::vector<Bytes> pdus(UINT16 cid)
{
    sim::HostAllocScope host;
    std::vector<Bytes> out;
    auto &s = bttest::sent();
    for (auto it = s.begin(); it != s.end();) {
        if (it->type == HCI_PKT_ACL && it->bytes.size() >= 8 && bt_get_le16(it->bytes.data() + 6) == cid) {
            out.push_back(Bytes(it->bytes.begin() + 8, it->bytes.end()));
            it = s.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

/* The commands sent since the last call (taken): opcode and parameters. */
inline std::vector<Bytes> commands()
{
    sim::HostAllocScope host;
    std::vector<Bytes> out;
    auto &s = bttest::sent();
    for (auto it = s.begin(); it != s.end();) {
        if (it->type == HCI_PKT_COMMAND) {
            out.push_back(it->bytes);
            it = s.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

inline UINT16 opcode(const Bytes &cmd) { return cmd.size() >= 2 ? bt_get_le16(cmd.data()) : 0; }

inline ble_conn_t *conn(UINT16 handle) { return ble_stack_find_conn(&handle, nullptr); }

/* The scripted Security Manager peer: its P-256 key pair is the debug key's
 * (private key most significant byte first). */
inline const Bytes kPeerPrivateKey = {0x3f, 0x49, 0xf6, 0xd4, 0xa3, 0xc5, 0x5f, 0x38, 0x74, 0xc9, 0xb3,
                                      0xe3, 0xd2, 0x10, 0x3f, 0x50, 0x4a, 0xff, 0x60, 0x7b, 0xeb, 0x40,
                                      0xb7, 0x99, 0x58, 0x99, 0xb8, 0xa6, 0xcd, 0x3c, 0x1a, 0xbd};

inline Bytes reversed(const Bytes &b) { return Bytes(b.rbegin(), b.rend()); }

/* The peer's public key as SMP carries it (X then Y, least significant byte
 * first). */
inline Bytes peerPublicKey()
{
    Bytes x(32), y(32);
    ECC_PointMult_Bin_NAF(x.data(), y.data(), nullptr, nullptr, kPeerPrivateKey.data(), 8);
    return cat({reversed(x), reversed(y)});
}

/* The DHKey of the peer's private key and the module's public key (both as
 * SMP carries them). */
inline Bytes peerDhKey(const Bytes &modulePk)
{
    Bytes x = reversed(Bytes(modulePk.begin(), modulePk.begin() + 32));
    Bytes y = reversed(Bytes(modulePk.begin() + 32, modulePk.end()));
    Bytes dh(32);
    ECC_PointMult_Bin_NAF(dh.data(), nullptr, x.data(), y.data(), kPeerPrivateKey.data(), 8);
    return reversed(dh);
}

/* A PDU of the peer on the SMP channel of link `handle`: the PDUs the stack
 * sent on that channel in return. */
inline std::vector<Bytes> smpExchange(UINT16 handle, const Bytes &pdu)
{
    acl(handle, L2CAP_SMP_CID, pdu);
    return pdus(L2CAP_SMP_CID);
}

} // namespace bletest

#endif
