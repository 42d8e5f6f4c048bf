/* Fuzz target over the Security Manager: a run of pairing steps as a peer
 * and the controller make them, through the live SMP layer on an LE link,
 * once with this side peripheral and once with it central (which starts
 * the pairing itself). The input's first byte picks this side's IO
 * capability and authentication bits; then each step is {kind, length,
 * bytes}:
 *   0-2  an SMP PDU from the peer, as it stands (any code, any length);
 *   3    the Pairing Confirm an honest legacy peer sends for the random in
 *        the step's bytes (c1 over the pairing's own values), so that the
 *        layer gets past the confirm check to encryption and the keys;
 *   4    that peer's Pairing Random;
 *   5    the application's answer: the step's first byte picks the mode
 *        (or answers the mode last asked for), the next four the passkey;
 *   6    a controller event: Encryption Change (success or failure), the
 *        LTK request, or the link dropping;
 *   7    time passes (up to 25.6 s, past the pairing time-out).
 * Every allocation the layers made for an input is given back when they
 * stop. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "ble_smp.h"
#include "ble_smp_crypto.h"
#include "ble_stack_interface.h"

namespace {
constexpr UINT16 kHandle = 1;
constexpr UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

UINT8 gAskedMode = 0;
UINT32 gShownPasskey = 0;
void onConfirm(ble_conn_t *, UINT8 mode, UINT32 value)
{
    gAskedMode = mode;
    if (mode == 2 || mode == 7)
        gShownPasskey = value;
}
void onPairDone(ble_conn_t *, UINT8) {}
void onEncrypt(ble_conn_t *, UINT8) {}

void deliver(module_message_t *m)
{
    if (m->dest_id == BT_MODULE_L2CAP)
        bt_l2cap_module_msg_dispatch(m);
}
void pump() { btfuzz::pump(deliver); }

void event(std::vector<uint8_t> e)
{
    e[1] = uint8_t(e.size() - 2);
    ble_stack_hci_recv(e.data(), UINT16(e.size()));
    pump();
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    static const ble_stack_smp_callbacks_t smp = {onEncrypt, onPairDone, onConfirm};
    static const ble_stack_callbacks_t cbs = {nullptr, nullptr, nullptr, &smp};
    ble_stack_init(&cbs);
    ble_stack_le_enable();
}

ble_conn_t *link()
{
    UINT16 handle = kHandle;
    return ble_stack_find_conn(&handle, nullptr);
}

void smpPdu(const uint8_t *p, size_t n)
{
    btfuzz::peerPdu(kHandle, L2CAP_SMP_CID, p, n, 1000, pump);
}

/* The confirm an honest legacy peer computes for random `r`: c1 over the
 * TK, both pairing PDUs and both addresses, as the layer holds them. */
bool honestConfirm(ble_conn_t *c, const UINT8 *r, UINT8 *out)
{
    ble_smp_vars_t *v = c->smp_calc;
    if (v == nullptr)
        return false;
    const bool central = c->acl.role == 1; /* (the record's role: 1 central) */
    UINT8 k[16], rr[16], preq[7], pres[7], own[7], peer[7];
    memcpy(k, v->tk, 16);
    memcpy(rr, r, 16);
    memcpy(preq, central ? v->local_pair_info : v->peer_pair_info, 7);
    memcpy(pres, central ? v->peer_pair_info : v->local_pair_info, 7);
    const ble_stack_data_t *d = ble_stack_get_data();
    own[0] = d->addr_type;
    memcpy(own + 1, d->addr_type == 1 ? d->random_addr : d->local_addr, 6);
    peer[0] = c->dev.interim_addr_type;
    memcpy(peer + 1, c->dev.interim_addr, 6);
    UINT8 *a = central ? own : peer, *b = central ? peer : own;
    UINT8 iat = a[0], rat = b[0];
    mgr_le_encryption_c1(k, rr, preq, pres, &iat, a + 1, &rat, b + 1, out);
    return true;
}

void controllerEvent(const uint8_t *p, size_t n)
{
    const UINT8 pick = n > 0 ? p[0] % 5 : 0;
    switch (pick) {
    case 0: event({0x08, 0, 0x00, kHandle, 0, 0x01}); break;
    case 1: event({0x08, 0, 0x06, kHandle, 0, 0x00}); break;
    case 2: {
        std::vector<uint8_t> e = {0x3E, 0, 0x05, kHandle, 0};
        for (size_t i = 0; i < 10; i++)
            e.push_back(i + 1 < n ? p[i + 1] : 0);
        event(e);
        break;
    }
    case 3: event({0x08, 0, 0x00, kHandle, 0, 0x00}); break;
    default: event({0x05, 0, 0x00, kHandle, 0, 0x13}); break;
    }
}

/* One role's pass over the steps. */
void pairing(UINT8 role, const uint8_t *data, size_t size)
{
    gAskedMode = 0;
    gShownPasskey = 0;
    event({0x3E, 0, 0x01, 0x00, kHandle, 0, role, 0x00, kPeer[0], kPeer[1], kPeer[2], kPeer[3], kPeer[4], kPeer[5],
           0x18, 0, 0, 0, 0x48, 0, 0});
    ble_conn_t *c = link();
    if (c == nullptr)
        abort();
    if (role == 0)
        ble_smp_start_pairing(c);
    pump();
    UINT8 honestRandom[17] = {0x04};
    for (size_t at = 0; at + 2 <= size;) {
        const UINT8 kind = data[at] % 8;
        size_t n = data[at + 1];
        at += 2;
        if (n > size - at)
            n = size - at;
        const uint8_t *p = data + at;
        at += n;
        /* The record goes when the link drops (a peer that never paired). */
        c = link();
        if (c == nullptr)
            break;
        switch (kind) {
        case 3: {
            memset(honestRandom + 1, 0, 16);
            memcpy(honestRandom + 1, p, n < 16 ? n : 16);
            UINT8 confirm[17] = {0x03};
            if (honestConfirm(c, honestRandom + 1, confirm + 1))
                smpPdu(confirm, sizeof confirm);
            break;
        }
        case 4: smpPdu(honestRandom, sizeof honestRandom); break;
        case 5: {
            const UINT8 mode = n > 0 && p[0] < 0xF0 ? UINT8(p[0] % 11) : gAskedMode;
            UINT32 passkey = gShownPasskey;
            if (n >= 5)
                passkey = UINT32(p[1] | p[2] << 8 | p[3] << 16 | UINT32(p[4]) << 24);
            ble_smp_user_confirm(c, mode, passkey);
            pump();
            break;
        }
        case 6: controllerEvent(p, n); break;
        case 7:
            uki_handle_expired_timers(1u + (n > 0 ? p[0] : 0));
            pump();
            break;
        default: smpPdu(p, n); break;
        }
    }
    if (link() != nullptr)
        event({0x05, 0, 0x00, kHandle, 0, 0x13});
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    if (size > 1200)
        size = 1200;
    btfuzz::restartTransport();
    const long before = btfuzz::gLive;
    auto *ctx = const_cast<hci_context_t *>(hci_get_context());
    ctx->le_acl_buffer_count = 4;
    ctx->acl_le_credits = 4;
    ctx->le_acl_data_size = 27;
    const UINT8 config = size > 0 ? data[0] : 0;
    /* IO capability 0..4 (5..7 out of range), authentication bits. */
    ble_smp_configpara_set(UINT8(config % 8), UINT8(config >> 3), 0, 160);
    ble_stack_open();
    host_l2cap_layer_ctrl(BT_LAYER_START);
    ble_smp_layer_ctrl(BT_LAYER_START);
    const uint8_t *steps = size > 0 ? data + 1 : data;
    const size_t stepBytes = size > 0 ? size - 1 : 0;
    pairing(1, steps, stepBytes);
    pairing(0, steps, stepBytes);
    ble_smp_clear_paired_list();
    ble_smp_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    ble_stack_close();
    ble_stack_open();
    pump();
    btfuzz::restartTransportAndTimers();
    btfuzz::requireAllBack("smp_pdu_fuzz", before);
    return 0;
}
