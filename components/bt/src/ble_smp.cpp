/* The LE Security Manager: pairing in either role over the SMP fixed
 * channel (legacy pairing and Secure Connections; Just Works, Passkey Entry
 * and Numeric Comparison), encryption, and key distribution. Keys and
 * passkeys are never logged. Every PDU is length-checked before use. */
#include <string.h>

#include "ble_att.h"
#include "ble_smp.h"
#include "ble_smp_crypto.h"
#include "ble_stack_interface.h"
#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_device_db.h"
#include "bt_l2cap.h"

namespace {

enum : UINT8 {
    kPairingRequest = 0x01,
    kPairingResponse = 0x02,
    kPairingConfirm = 0x03,
    kPairingRandom = 0x04,
    kPairingFailed = 0x05,
    kEncryptionInformation = 0x06,
    kMasterIdentification = 0x07,
    kIdentityInformation = 0x08,
    kIdentityAddressInformation = 0x09,
    kSigningInformation = 0x0A,
    kSecurityRequest = 0x0B,
    kPairingPublicKey = 0x0C,
    kPairingDhKeyCheck = 0x0D,
};

constexpr UINT8 kPduLength[14] = {0, 7, 7, 17, 17, 2, 17, 11, 17, 8, 17, 2, 65, 17};

constexpr UINT8 kModelJustWorks = 0, kModelPasskey = 1, kModelNumeric = 2;
constexpr UINT8 kMethodSc = 0x04, kMethodCentral = 0x08;

constexpr UINT8 kAuthMitm = 0x04, kAuthSc = 0x08;
constexpr UINT8 kKeyEnc = 0x01, kKeyId = 0x02, kKeySign = 0x04;

/* The Core specification's mapping tables: row the peer's IO capability,
 * column this side's. */
constexpr UINT8 kLegacyModel[5][5] = {
    {0, 0, 1, 0, 1}, {0, 0, 1, 0, 1}, {1, 1, 1, 0, 1}, {0, 0, 0, 0, 0}, {1, 1, 1, 0, 1}};
constexpr UINT8 kScModel[5][5] = {{0, 0, 1, 0, 1}, {0, 2, 1, 0, 2}, {1, 1, 1, 0, 1}, {0, 0, 0, 0, 0}, {1, 2, 1, 0, 2}};

/* The own confirm value (legacy) or own DHKey Check value (Secure
 * Connections) of the pairing in progress. */
UINT8 sconfirm_t_f6[16];

/* Whether the application chose the passkey this side shows; otherwise a
 * fresh one is drawn for every pairing. */
bool gPasskeyConfigured;

bool allZero(const UINT8 *p, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

bool central(const ble_conn_t *c) { return c->acl.role == 1; }
ble_smp_vars_t *vars(ble_conn_t *c) { return c->smp_calc; }
bool isSc(const ble_smp_vars_t *v) { return (v->pair_method & kMethodSc) != 0; }
UINT8 model(const ble_smp_vars_t *v) { return v->pair_method & 0x03; }

/* The Pairing Request of this pairing (central's own, or the peer's). */
const UINT8 *requestPdu(ble_conn_t *c)
{
    return central(c) ? vars(c)->local_pair_info : vars(c)->peer_pair_info;
}
const UINT8 *responsePdu(ble_conn_t *c)
{
    return central(c) ? vars(c)->peer_pair_info : vars(c)->local_pair_info;
}

int encode(ble_conn_t *c, UINT8 code, const UINT8 *data)
{
    if (code < 1 || code > 13 || data == nullptr)
        return BT_INVALIDPARAM;
    const UINT16 len = kPduLength[code];
    l2cap_fixed_channel_set_handle(L2CAP_SMP_CID, c->acl.acl_handle);
    hci_data_t *buf = nullptr;
    if (l2cap_get_write_buffer(L2CAP_SMP_CID, len, &buf) != 0 || buf == nullptr)
        return BT_NORESOURCES;
    buf->data[0] = code;
    memcpy(buf->data + 1, data, len - 1);
    buf->len = len;
    const int r = l2cap_write(L2CAP_SMP_CID, buf);
    if (r != 0)
        l2cap_free_write_buffer(buf);
    return r;
}

void sendFailed(ble_conn_t *c, UINT8 reason) { encode(c, kPairingFailed, &reason); }

void disconnect(ble_conn_t *c)
{
    if (c->acl.acl_state == 1)
        ble_stack_disconnect(c, 0x05);
}

/* Failure: Pairing Failed with `reason`, keys cleared, the outcome
 * reported once, link dropped. */
void fail(ble_conn_t *c, UINT8 reason, int closeCode)
{
    if (c->acl.acl_state == 1)
        sendFailed(c, reason);
    ble_smp_pair_close(c, closeCode);
    ble_stack_smp_pair_complete_cb(c, reason);
    disconnect(c);
}

void pairTimeout(void *arg)
{
    const UINT16 handle = UINT16(uintptr_t(arg));
    ble_conn_t *c = ble_stack_find_conn(&handle, nullptr);
    if (c == nullptr || vars(c) == nullptr)
        return;
    vars(c)->smp_timerout = 0;
    ble_smp_pair_close(c, BT_TIMEOUT);
    disconnect(c);
}

void startTimer(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    if (v->smp_timerout != 0)
        uki_cancel_timer(v->smp_timerout);
    v->smp_timerout = uki_timer_create(ble_stack_smp_config()->pairing_timeout, pairTimeout,
                                       reinterpret_cast<void *>(uintptr_t(c->acl.acl_handle)), UKI_TIMER_ONESHOT);
}

/* This side's address in use (type, address) and the peer's connection
 * address, as 7-byte fields {type, address least significant first}. */
void ownAddress(UINT8 *out)
{
    const ble_stack_data_t *d = ble_stack_get_data();
    out[0] = d->addr_type;
    memcpy(out + 1, d->addr_type == 1 ? d->random_addr : d->local_addr, 6);
}
void peerAddress(const ble_conn_t *c, UINT8 *out)
{
    out[0] = c->dev.interim_addr_type;
    memcpy(out + 1, c->dev.interim_addr, 6);
}
void centralAndPeripheral(ble_conn_t *c, UINT8 *a, UINT8 *b)
{
    if (central(c)) {
        ownAddress(a);
        peerAddress(c, b);
    } else {
        peerAddress(c, a);
        ownAddress(b);
    }
}

UINT32 passkeyToShow()
{
    if (gPasskeyConfigured)
        return ble_stack_smp_config()->passkey % 1000000u;
    return osi_rand() % 1000000u;
}

/* ---- legacy ---- */

/* c1 over the pairing's values with `r`: the confirm of that random. */
void legacyConfirm(ble_conn_t *c, const UINT8 *r, UINT8 *out)
{
    ble_smp_vars_t *v = vars(c);
    UINT8 k[16], rr[16], preq[7], pres[7], a[7], b[7];
    memcpy(k, v->tk, 16);
    memcpy(rr, r, 16);
    memcpy(preq, requestPdu(c), 7);
    memcpy(pres, responsePdu(c), 7);
    centralAndPeripheral(c, a, b);
    UINT8 iat = a[0], rat = b[0];
    mgr_le_encryption_c1(k, rr, preq, pres, &iat, a + 1, &rat, b + 1, out);
}

void sendOwnConfirm(ble_conn_t *c)
{
    legacyConfirm(c, vars(c)->local_rnd, sconfirm_t_f6);
    encode(c, kPairingConfirm, sconfirm_t_f6);
}

void legacyUserStep(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    if (model(v) == kModelJustWorks) {
        ble_stack_smp_user_confirm_cb(c, 1, 0);
        return;
    }
    const UINT8 own = ble_stack_smp_config()->ioCap, peer = v->peer_pair_info[1];
    const bool enters =
        own == 2 || (own == 4 && (central(c) ? (peer == 0 || peer == 1) : peer != 2));
    if (enters) {
        ble_stack_smp_user_confirm_cb(c, 3, 0);
        return;
    }
    const UINT32 passkey = passkeyToShow();
    c->smp.passkey = passkey;
    memset(v->tk, 0, 16);
    bt_put_le32(v->tk, passkey);
    ble_stack_smp_user_confirm_cb(c, 2, passkey);
    if (central(c))
        sendOwnConfirm(c);
    else
        c->smp.user_confgirm_state = 1;
}

/* STK = s1(TK, Srand, Mrand), cut to the agreed key size. */
void makeStk(ble_conn_t *c, UINT8 *stk)
{
    ble_smp_vars_t *v = vars(c);
    UINT8 k[16], srand[16], mrand[16];
    memcpy(k, v->tk, 16);
    memcpy(srand, central(c) ? v->remote_rnd : v->local_rnd, 16);
    memcpy(mrand, central(c) ? v->local_rnd : v->remote_rnd, 16);
    mgr_le_encryption_s1(k, srand, mrand, stk);
    for (UINT8 i = v->enc_key_size; i < 16; i++)
        stk[i] = 0;
}

void startEncryption(ble_conn_t *c, const UINT8 *ltk)
{
    hci_data_t *cmd = nullptr;
    if (hci_le_start_encryption(&cmd, c->acl.acl_handle, c->smp.rand, c->smp.ediv, ltk) == 0 &&
        hci_send_raw_pdu(HCI_TRANSPORT_LE, HCI_PKT_COMMAND, cmd) == 0)
        c->acl.enc_state = BLE_ENC_STARTING;
}

int legacyExchange(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    ble_smp_vars_t *v = vars(c);
    if (p[0] == kPairingConfirm) {
        memcpy(v->confirm, p + 1, 16);
        if (central(c)) {
            encode(c, kPairingRandom, v->local_rnd);
        } else if (c->smp.user_confgirm_state == 1) {
            sendOwnConfirm(c);
        } else {
            c->smp.user_confgirm_state = 1;
        }
        return 0;
    }
    if (p[0] != kPairingRandom)
        return BT_FAIL;
    (void)len;
    memcpy(v->remote_rnd, p + 1, 16);
    UINT8 expect[16];
    legacyConfirm(c, v->remote_rnd, expect);
    if (memcmp(expect, v->confirm, 16) != 0) {
        fail(c, CONFIRM_VALUE_FAILED, CONFIRM_VALUE_FAILED);
        return BT_FAIL;
    }
    UINT8 stk[16];
    makeStk(c, stk);
    memcpy(c->smp.ltk, stk, 16);
    v->key_ready = 1;
    if (central(c)) {
        startEncryption(c, stk);
    } else {
        encode(c, kPairingRandom, v->local_rnd);
        c->smp.ediv = 0;
        memset(c->smp.rand, 0, 8);
        const bool mitm = ((v->peer_pair_info[3] | v->local_pair_info[3]) & kAuthMitm) != 0;
        c->smp.key_type = mitm && model(v) != kModelJustWorks ? 2 : 1;
    }
    memset(stk, 0, sizeof stk);
    return 0;
}

/* ---- Secure Connections ---- */

const UINT8 *pkX(const UINT8 *key) { return key; }
const UINT8 *pkA(ble_conn_t *c) { return central(c) ? vars(c)->local_plublic_key : vars(c)->peer_plublic_key; }
const UINT8 *pkB(ble_conn_t *c) { return central(c) ? vars(c)->peer_plublic_key : vars(c)->local_plublic_key; }
const UINT8 *na(ble_conn_t *c) { return central(c) ? vars(c)->local_rnd : vars(c)->remote_rnd; }
const UINT8 *nb(ble_conn_t *c) { return central(c) ? vars(c)->remote_rnd : vars(c)->local_rnd; }

UINT8 passkeyBit(ble_conn_t *c) { return UINT8(0x80 | ((c->smp.passkey >> vars(c)->shift_i) & 1)); }

bool computeDhKey(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    return crypto_if_generate_p256_dhkey(v->peer_plublic_key, v->peer_plublic_key + 32, v->dh_key) == BT_SUCCESS;
}

bool ownPublicKey(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    return crypto_if_generate_p256_public_key(v->local_plublic_key, v->local_plublic_key + 32) == BT_SUCCESS;
}

/* f6 of one side: the central's check value (Ea) or the peripheral's (Eb). */
void checkValue(ble_conn_t *c, bool ofCentral, UINT8 *out)
{
    ble_smp_vars_t *v = vars(c);
    UINT8 r[16] = {}, a[7], b[7], io[3];
    if (model(v) == kModelPasskey)
        bt_put_le32(r, c->smp.passkey);
    centralAndPeripheral(c, a, b);
    const UINT8 *pdu = ofCentral ? requestPdu(c) : responsePdu(c);
    io[0] = pdu[3];
    io[1] = pdu[2];
    io[2] = pdu[1];
    if (ofCentral)
        ble_smp_f6(v->mackey_f5_result, na(c), nb(c), r, io, a, b, out);
    else
        ble_smp_f6(v->mackey_f5_result, nb(c), na(c), r, io, b, a, out);
}

bool deriveKeys(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    UINT8 a[7], b[7];
    centralAndPeripheral(c, a, b);
    return ble_smp_f5(v->dh_key, na(c), nb(c), a, b, v->mackey_f5_result, v->ltk_f5_result) == BT_SUCCESS;
}

UINT32 numericValue(ble_conn_t *c) { return ble_smp_g2(pkX(pkA(c)), pkX(pkB(c)), na(c), nb(c)); }

/* The peripheral's confirm for the current step: Cb(i) = f4(PKb, PKa, Nb, z). */
void sendPeripheralConfirm(ble_conn_t *c, UINT8 z)
{
    ble_smp_vars_t *v = vars(c);
    smp_get_rand_128_ex(v->local_rnd);
    UINT8 cb[16];
    ble_smp_encrption_f4(pkX(pkB(c)), pkX(pkA(c)), v->local_rnd, z, cb);
    encode(c, kPairingConfirm, cb);
}

/* The central's passkey step: Ca(i) = f4(PKa, PKb, Na(i), r(i)). */
void sendCentralPasskeyConfirm(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    smp_get_rand_128_ex(v->local_rnd);
    UINT8 ca[16];
    ble_smp_encrption_f4(pkX(pkA(c)), pkX(pkB(c)), v->local_rnd, passkeyBit(c), ca);
    encode(c, kPairingConfirm, ca);
}

void sendCentralCheck(ble_conn_t *c)
{
    checkValue(c, true, sconfirm_t_f6);
    encode(c, kPairingDhKeyCheck, sconfirm_t_f6);
}

bool peerKeyAcceptable(ble_conn_t *c)
{
    /* A peer that echoes this side's own key would learn the passkey. */
    return memcmp(vars(c)->peer_plublic_key, vars(c)->local_plublic_key, 32) != 0 && computeDhKey(c);
}

int scPublicKey(ble_conn_t *c, const UINT8 *p)
{
    ble_smp_vars_t *v = vars(c);
    memcpy(v->peer_plublic_key, p + 1, 64);
    const UINT8 own = ble_stack_smp_config()->ioCap, peer = v->peer_pair_info[1];
    if (central(c)) {
        if (!peerKeyAcceptable(c)) {
            fail(c, DHKEY_CHECK_FAILD, DHKEY_CHECK_FAILD);
            return BT_FAIL;
        }
        if (model(v) == kModelPasskey) {
            const bool enters = own == 2 || (own == 4 && peer == 0);
            if (enters) {
                ble_stack_smp_user_confirm_cb(c, 8, 0);
            } else {
                c->smp.passkey = passkeyToShow();
                ble_stack_smp_user_confirm_cb(c, 7, c->smp.passkey);
                v->shift_i = 0;
                sendCentralPasskeyConfirm(c);
            }
        }
        return 0;
    }
    if (!ownPublicKey(c)) {
        fail(c, UNSPECIFIED_REASON, UNSPECIFIED_REASON);
        return BT_FAIL;
    }
    if (!peerKeyAcceptable(c)) {
        fail(c, DHKEY_CHECK_FAILD, DHKEY_CHECK_FAILD);
        return BT_FAIL;
    }
    encode(c, kPairingPublicKey, v->local_plublic_key);
    if (model(v) != kModelPasskey) {
        sendPeripheralConfirm(c, 0);
        return 0;
    }
    v->smp_passkey_state = 0;
    v->shift_i = 0;
    const bool enters = own == 2 || (own == 4 && peer == 0);
    if (!enters) {
        v->smp_passkey_state = 1;
        c->smp.user_confgirm_state = 1;
        c->smp.passkey = passkeyToShow();
        ble_stack_smp_user_confirm_cb(c, 7, c->smp.passkey);
    } else if (peer == 2) {
        ble_stack_smp_user_confirm_cb(c, 8, 0);
    }
    return 0;
}

int scExchange(ble_conn_t *c, const UINT8 *p)
{
    ble_smp_vars_t *v = vars(c);
    switch (p[0]) {
    case kPairingPublicKey: return scPublicKey(c, p);
    case kPairingConfirm:
        memcpy(v->confirm, p + 1, 16);
        if (central(c)) {
            encode(c, kPairingRandom, v->local_rnd);
        } else if (model(v) == kModelPasskey) {
            if (v->smp_passkey_state == 0 && c->smp.user_confgirm_state == 0) {
                /* The user enters the passkey now (unless already asked);
                 * the answer sends Cb. */
                c->smp.user_confgirm_state = 1;
                if (v->peer_pair_info[1] != 2)
                    ble_stack_smp_user_confirm_cb(c, 8, 0);
                return 0;
            }
            v->smp_passkey_state = 1;
            sendPeripheralConfirm(c, passkeyBit(c));
        }
        return 0;
    case kPairingRandom: {
        memcpy(v->remote_rnd, p + 1, 16);
        UINT8 expect[16];
        if (model(v) == kModelPasskey) {
            if (central(c))
                ble_smp_encrption_f4(pkX(pkB(c)), pkX(pkA(c)), v->remote_rnd, passkeyBit(c), expect);
            else
                ble_smp_encrption_f4(pkX(pkA(c)), pkX(pkB(c)), v->remote_rnd, passkeyBit(c), expect);
            if (memcmp(expect, v->confirm, 16) != 0) {
                fail(c, CONFIRM_VALUE_FAILED, 15);
                return BT_FAIL;
            }
            if (!central(c))
                encode(c, kPairingRandom, v->local_rnd);
            v->shift_i++;
            if (v->shift_i < 20) {
                if (central(c))
                    sendCentralPasskeyConfirm(c);
                return 0;
            }
            if (!deriveKeys(c)) {
                fail(c, UNSPECIFIED_REASON, UNSPECIFIED_REASON);
                return BT_FAIL;
            }
            if (central(c))
                sendCentralCheck(c);
            return 0;
        }
        if (central(c)) {
            ble_smp_encrption_f4(pkX(pkB(c)), pkX(pkA(c)), v->remote_rnd, 0, expect);
            if (memcmp(expect, v->confirm, 16) != 0) {
                fail(c, CONFIRM_VALUE_FAILED, CONFIRM_VALUE_FAILED);
                return BT_FAIL;
            }
            if (!deriveKeys(c)) {
                fail(c, UNSPECIFIED_REASON, UNSPECIFIED_REASON);
                return BT_FAIL;
            }
            checkValue(c, true, sconfirm_t_f6);
            if (model(v) == kModelNumeric)
                ble_stack_smp_user_confirm_cb(c, 6, numericValue(c));
            else
                ble_stack_smp_user_confirm_cb(c, 5, 0);
            return 0;
        }
        if (model(v) == kModelNumeric)
            ble_stack_smp_user_confirm_cb(c, 6, numericValue(c));
        else
            ble_stack_smp_user_confirm_cb(c, 5, 0);
        if (!deriveKeys(c)) {
            fail(c, UNSPECIFIED_REASON, UNSPECIFIED_REASON);
            return BT_FAIL;
        }
        encode(c, kPairingRandom, v->local_rnd);
        return 0;
    }
    case kPairingDhKeyCheck: {
        memcpy(v->remote_check_dhkey_info, p + 1, 16);
        UINT8 expect[16];
        checkValue(c, !central(c), expect);
        if (memcmp(expect, v->remote_check_dhkey_info, 16) != 0) {
            fail(c, DHKEY_CHECK_FAILD, DHKEY_CHECK_FAILD);
            return DHKEY_CHECK_FAILD;
        }
        memcpy(c->smp.ltk, v->ltk_f5_result, 16);
        for (UINT8 i = v->enc_key_size; i < 16; i++)
            c->smp.ltk[i] = 0;
        c->smp.ediv = 0;
        memset(c->smp.rand, 0, 8);
        v->key_ready = 1;
        if (central(c)) {
            startEncryption(c, c->smp.ltk);
            return 0;
        }
        checkValue(c, false, sconfirm_t_f6);
        if (c->smp.user_confgirm_state == 1)
            encode(c, kPairingDhKeyCheck, sconfirm_t_f6);
        else
            c->smp.user_confgirm_state = 1;
        return 0;
    }
    default: return BT_FAIL;
    }
}

/* ---- method selection and the start of a pairing ---- */

void selectMethod(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    const UINT8 *peer = v->peer_pair_info, *own = v->local_pair_info;
    if (peer[1] > 4 || own[1] > 4)
        return;
    const bool sc = (peer[3] & kAuthSc) && (own[3] & kAuthSc);
    const bool mitm = ((peer[3] | own[3]) & kAuthMitm) != 0;
    const UINT8 m = mitm ? ble_smp_select_model(sc ? 1 : 0, peer[1], own[1]) : kModelJustWorks;
    if (m != kModelJustWorks) {
        memset(v->tk, 0, 16);
        bt_put_le32(v->tk, ble_stack_smp_config()->passkey);
    }
    v->tk_flag = 1;
    v->pair_method = UINT8(m | (sc ? kMethodSc : 0) | (central(c) ? kMethodCentral : 0));
}

ble_smp_vars_t *newState(ble_conn_t *c)
{
    auto *v = static_cast<ble_smp_vars_t *>(osi_calloc(sizeof(ble_smp_vars_t)));
    if (v == nullptr)
        return nullptr;
    c->smp_calc = v;
    memset(&c->smp, 0, sizeof c->smp);
    memset(&c->smp_remote, 0, sizeof c->smp_remote);
    c->dev.device_state = UINT16(c->dev.device_state & ~BLE_DEV_BONDED_MASK);
    c->smp.smp_is_pairing = 1;
    return v;
}

/* The smaller of the two maximum key sizes, when it is at least the
 * configured minimum (16 unless a product sets it lower, never below 7). */
bool keySizeOk(ble_conn_t *c, UINT8 a, UINT8 b)
{
    const UINT8 size = a < b ? a : b;
    const UINT8 configured = ble_stack_smp_config()->minEncryptKeySize;
    const UINT8 least = configured < 7 ? 7 : configured > 16 ? 16 : configured;
    if (size < least || size > 16) {
        fail(c, ENCRYPTION_KEY_SIZE, ENCRYPTION_KEY_SIZE);
        return false;
    }
    vars(c)->enc_key_size = size;
    return true;
}

/* The index of the peer's stored bond when its key came from an
 * authenticated pairing. */
bool authenticatedBond(const UINT8 *addr, UINT8 *index)
{
    const bt_stack_storage_t *db = DB_GetStorage();
    if (db == nullptr || DB_SearchBlePairInfo(addr, index) != 0 || *index >= BT_DB_MAX_LE_BONDS)
        return false;
    return db->ble_smp[*index].key_type == 2;
}

/* A pairing that would give an unauthenticated key (Just Works) while the
 * peer's stored bond is authenticated is refused with "authentication
 * requirements": whoever shows the peer's address must not trade that bond
 * for a weaker one, whichever side started the pairing (an application that
 * asks for security on every link would otherwise hand the bond to the first
 * impostor that answers with Just Works). The stored keys stay, in the store
 * and (put back after the pairing's start cleared them) on the link's
 * record. Only the application decides otherwise: it removes the bond first,
 * or confirms the re-pairing on the link (ble_smp_confirm_repairing). */
bool refusedAsWeakerThanTheBond(ble_conn_t *c)
{
    UINT8 i = 0;
    if (c->acl.repairing_confirmed != 0 || model(vars(c)) != kModelJustWorks || !authenticatedBond(c->dev.addr, &i))
        return false;
    BT_LOG("[smp]%s unauthenticated pairing over an authenticated bond refused", __func__);
    fail(c, AUTHENTICATION_REQ, AUTHENTICATION_REQ);
    const bt_stack_storage_t *db = DB_GetStorage();
    c->smp = db->ble_smp[i];
    c->smp_remote = db->ble_smp_remote[i];
    c->dev.device_state =
        UINT16((c->dev.device_state & ~BLE_DEV_BONDED_MASK) | (db->ble_dev[i].device_state & BLE_DEV_BONDED_MASK));
    return true;
}

int startAsCentral(ble_conn_t *c, UINT8 authReq)
{
    ble_smp_vars_t *v = newState(c);
    if (v == nullptr)
        return BT_NORESOURCES;
    const smp_config_t *cfg = ble_stack_smp_config();
    const UINT8 req[7] = {kPairingRequest,   cfg->ioCap,          cfg->oobDataFlg,         authReq,
                          cfg->maxEncryptKeySize, cfg->initKeyDistribution, cfg->rspKeyDistribution};
    memcpy(v->local_pair_info, req, 7);
    startTimer(c);
    return encode(c, kPairingRequest, req + 1);
}

int pairingRequest(ble_conn_t *c, const UINT8 *p)
{
    if (vars(c) != nullptr)
        return BT_PENDING;
    if (central(c))
        return BT_FAIL;
    memcpy(c->dev.addr, c->dev.interim_addr, 6);
    c->dev.addr_type = c->dev.interim_addr_type;
    ble_smp_vars_t *v = newState(c);
    if (v == nullptr)
        return BT_NORESOURCES;
    memcpy(v->peer_pair_info, p, 7);
    const smp_config_t *cfg = ble_stack_smp_config();
    const UINT8 rsp[7] = {kPairingResponse,
                          cfg->ioCap,
                          cfg->oobDataFlg,
                          UINT8(p[3] & cfg->authReq),
                          cfg->maxEncryptKeySize,
                          UINT8(p[5] & cfg->initKeyDistribution),
                          UINT8(cfg->rspKeyDistribution & p[6])};
    memcpy(v->local_pair_info, rsp, 7);
    if (!keySizeOk(c, cfg->maxEncryptKeySize, p[4]))
        return BT_FAIL;
    smp_get_rand_128_ex(v->local_rnd);
    selectMethod(c);
    if (refusedAsWeakerThanTheBond(c))
        return BT_FAIL;
    encode(c, kPairingResponse, rsp + 1);
    startTimer(c);
    c->dev.bonding_flag = p[3] & 0x03;
    if (!isSc(v))
        legacyUserStep(c);
    return 0;
}

int pairingResponse(ble_conn_t *c, const UINT8 *p)
{
    ble_smp_vars_t *v = vars(c);
    if (v == nullptr || !central(c))
        return BT_FAIL;
    memcpy(c->dev.addr, c->dev.interim_addr, 6);
    c->dev.addr_type = c->dev.interim_addr_type;
    memcpy(v->peer_pair_info, p, 7);
    c->smp.user_confgirm_state = 0;
    c->smp.smp_state = 0;
    c->smp.smp_is_pairing = 1;
    if (!keySizeOk(c, p[4], v->local_pair_info[4]))
        return BT_FAIL;
    smp_get_rand_128_ex(v->local_rnd);
    selectMethod(c);
    if (refusedAsWeakerThanTheBond(c))
        return BT_FAIL;
    c->dev.bonding_flag = p[3] & 0x03;
    if (isSc(v)) {
        if (!ownPublicKey(c)) {
            fail(c, UNSPECIFIED_REASON, UNSPECIFIED_REASON);
            return BT_FAIL;
        }
        return encode(c, kPairingPublicKey, v->local_plublic_key);
    }
    legacyUserStep(c);
    return 0;
}

/* Whether the key this central holds for a bonded peer gives what the
 * peer's authentication requirements ask: a key from a pairing with MITM
 * protection when MITM is asked, a Secure Connections key when Secure
 * Connections is asked. As central the key is the peer's (legacy) or the
 * pairing's own with EDIV and Rand zero (Secure Connections). */
bool bondMeets(const ble_conn_t *c, UINT8 authReq)
{
    if ((c->dev.device_state & BLE_DEV_BONDED_MASK) == 0)
        return false;
    const bool peersKey = !allZero(c->smp_remote.ltk, 16);
    const bool scKey = !peersKey && !allZero(c->smp.ltk, 16) && c->smp.ediv == 0 && allZero(c->smp.rand, 8);
    if (!peersKey && !scKey)
        return false;
    if ((authReq & kAuthMitm) && c->smp.key_type != 2)
        return false;
    return (authReq & kAuthSc) == 0 || scKey;
}

int securityRequest(ble_conn_t *c, const UINT8 *p)
{
    if (!central(c) || c->acl.acl_state != 1)
        return BT_FAIL;
    if (vars(c) != nullptr)
        return BT_PENDING;
    /* A bonded peer asks for security while this side encrypts the link
     * from the bond (or has done so): the stored key answers it, and a
     * pairing now would throw the bond away. The peer's request races with
     * the encryption started at connection, so it may come either side of
     * it. A stored key weaker than the request, or one the peer no longer
     * has, is replaced by a new pairing. */
    if (bondMeets(c, p[1])) {
        if (c->acl.enc_state == BLE_ENC_STARTING || c->acl.enc_state == BLE_ENC_ON)
            return 0;
        if (c->acl.enc_state == BLE_ENC_NONE)
            return ble_stack_start_encryption(c);
    }
    /* The peripheral's requirements are honoured: its MITM and bonding bits
     * are added to this side's, and Secure Connections stays offered when
     * configured (the response decides whether both support it). */
    const UINT8 authReq = UINT8(ble_stack_smp_config()->authReq | (p[1] & (kAuthMitm | 0x03)));
    return startAsCentral(c, authReq);
}

/* ---- key distribution ---- */

/* The keys still expected from the peer: the responder's set for a central,
 * the initiator's for a peripheral; Secure Connections sends no LTK. */
UINT8 expectedFromPeer(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    UINT8 set = central(c) ? responsePdu(c)[6] : responsePdu(c)[5];
    if (isSc(v))
        set = UINT8(set & ~kKeyEnc);
    return set;
}

UINT8 ownSet(ble_conn_t *c)
{
    UINT8 set = central(c) ? responsePdu(c)[5] : responsePdu(c)[6];
    if (isSc(vars(c)))
        set = UINT8(set & ~kKeyEnc);
    return set;
}

/* Both sides asked for bonding in this pairing. */
bool bothBond(ble_conn_t *c)
{
    return (vars(c)->local_pair_info[3] & 0x03) != 0 && (vars(c)->peer_pair_info[3] & 0x03) != 0;
}

void closeSuccess(ble_conn_t *c)
{
    ble_smp_vars_t *v = vars(c);
    if (v != nullptr) {
        c->smp.enc_size = v->enc_key_size;
        c->smp.key_type = model(v) != kModelJustWorks ? 2 : 1;
        /* A Secure Connections pairing's LTK is both sides' own (it is
         * never distributed): when both bond, this side keeps it as its
         * LTK with EDIV and Rand zero, even when no key was handed out,
         * and the record is a bond that outlives the link. */
        if (isSc(v) && bothBond(c) && !allZero(c->smp.ltk, 16))
            c->dev.device_state |= BLE_DEV_LOCAL_LTK;
        /* A legacy central encrypts with the key the peripheral handed out
         * (with its EDIV and Rand): when both bond, that key alone makes
         * the record a bond, even when the peer asked for no key back. */
        if (!isSc(v) && central(c) && bothBond(c) && !allZero(c->smp_remote.ltk, 16))
            c->dev.device_state |= BLE_DEV_PEER_LTK;
    }
    ble_smp_pair_close(c, 0);
    ble_stack_smp_pair_complete_cb(c, PAIR_SUCCESS);
}

/* Central: after the peripheral's last key its own go out, then close. */
void peerKeysDone(ble_conn_t *c)
{
    if (central(c))
        ble_smp_distribute_key(c, ownSet(c));
    closeSuccess(c);
}

/* The key-distribution bit a key PDU belongs to. */
UINT8 keyBit(UINT8 code)
{
    switch (code) {
    case kEncryptionInformation:
    case kMasterIdentification: return kKeyEnc;
    case kIdentityInformation:
    case kIdentityAddressInformation: return kKeyId;
    case kSigningInformation: return kKeySign;
    default: return 0;
    }
}

int keyDistribution(ble_conn_t *c, const UINT8 *p)
{
    ble_smp_vars_t *v = vars(c);
    /* Keys travel only over the link this pairing encrypted, and only those
     * agreed: anything else is dropped. */
    if (v == nullptr || !v->encrypted || (v->keys_expected & keyBit(p[0])) == 0)
        return BT_FAIL;
    UINT8 &pending = v->keys_expected;
    switch (p[0]) {
    case kEncryptionInformation: memcpy(c->smp_remote.ltk, p + 1, 16); return 0;
    case kMasterIdentification:
        c->smp_remote.ediv = bt_get_le16(p + 1);
        memcpy(c->smp_remote.rand, p + 3, 8);
        pending = UINT8(pending & ~kKeyEnc);
        break;
    case kIdentityInformation: memcpy(c->smp_remote.irk, p + 1, 16); return 0;
    case kIdentityAddressInformation:
        c->dev.addr_type = p[1];
        memcpy(c->dev.addr, p + 2, 6);
        pending = UINT8(pending & ~kKeyId);
        break;
    case kSigningInformation:
        memcpy(c->smp_remote.csrk, p + 1, 16);
        pending = UINT8(pending & ~kKeySign);
        break;
    default: return BT_FAIL;
    }
    if (pending == 0)
        peerKeysDone(c);
    return 0;
}

} // namespace

extern "C" {

UINT8 ble_smp_select_model(UINT8 sc, UINT8 peer_io, UINT8 own_io)
{
    if (peer_io > 4 || own_io > 4)
        return kModelJustWorks;
    return sc ? kScModel[peer_io][own_io] : kLegacyModel[peer_io][own_io];
}

void ble_smp_set_trust(ble_conn_t *c)
{
    UINT16 t = UINT16(((c->smp.enc_size - 7) & 0x0F) << 12) | 0x4;
    if (c->smp.key_type == 1)
        t |= 0x2;
    else if (c->smp.key_type == 2)
        t |= 0xA;
    c->gatt.trust_flag = t;
}

void ble_smp_free_state(ble_conn_t *c)
{
    if (c == nullptr || c->smp_calc == nullptr)
        return;
    if (c->smp_calc->smp_timerout != 0)
        uki_cancel_timer(c->smp_calc->smp_timerout);
    memset(c->smp_calc, 0, sizeof(ble_smp_vars_t));
    osi_free(c->smp_calc);
    c->smp_calc = nullptr;
}

void ble_smp_pair_close(ble_conn_t *c, int err)
{
    if (c == nullptr)
        return;
    ble_smp_free_state(c);
    memset(sconfirm_t_f6, 0, sizeof sconfirm_t_f6);
    if (err != 0) {
        memset(&c->smp, 0, sizeof c->smp);
        memset(&c->smp_remote, 0, sizeof c->smp_remote);
        c->dev.device_state = UINT16(c->dev.device_state & ~BLE_DEV_BONDED_MASK);
        c->smp.smp_is_pairing = 1; /* a following disconnection reports it */
        return;
    }
    c->smp.smp_state = PAIR_SUCCESS;
    ble_smp_set_trust(c);
}

int ble_smp_start_pairing(ble_conn_t *p_conn)
{
    if (p_conn == nullptr || p_conn->acl.acl_state != 1)
        return BT_INVALIDPARAM;
    if (p_conn->smp_calc != nullptr)
        return BT_PENDING;
    if (central(p_conn))
        return startAsCentral(p_conn, ble_stack_smp_config()->authReq);
    const UINT8 auth = ble_stack_smp_config()->authReq;
    return encode(p_conn, kSecurityRequest, &auth);
}

int ble_smp_confirm_repairing(ble_conn_t *p_conn)
{
    if (p_conn == nullptr || p_conn->acl.acl_state != 1)
        return BT_INVALIDPARAM;
    p_conn->acl.repairing_confirmed = 1;
    return 0;
}

int ble_smp_remove_pair_dev(ble_conn_t *p_conn)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    if (p_conn->dev.device_state & BLE_DEV_BONDED_MASK) {
        p_conn->dev.device_state = 0;
        memset(&p_conn->smp, 0, sizeof p_conn->smp);
        memset(&p_conn->smp_remote, 0, sizeof p_conn->smp_remote);
        ble_smp_free_state(p_conn);
    }
    return 0;
}

int ble_smp_clear_paired_list(void)
{
    ble_conn_t **list = ble_stack_get_dev_list();
    const UINT8 n = btu_get_bt_stack_config()->manager_config.max_device_list;
    for (UINT8 i = 0; list != nullptr && i < n; i++)
        if (list[i] != nullptr)
            ble_smp_remove_pair_dev(list[i]);
    return 0;
}

int ble_smp_configpara_set(UINT8 io_cap, UINT8 auth_req, UINT32 pass_key, UINT32 pairing_timeout)
{
    smp_config_t *cfg = ble_stack_smp_config();
    cfg->ioCap = io_cap;
    cfg->authReq = auth_req;
    cfg->passkey = pass_key;
    cfg->pairing_timeout = pairing_timeout;
    gPasskeyConfigured = true;
    return 0;
}

int ble_smp_configpara_get(smp_config_t *config)
{
    if (config == nullptr)
        return BT_INVALIDPARAM;
    *config = *ble_stack_smp_config();
    return 0;
}

int ble_smp_user_confirm(ble_conn_t *c, UINT8 mode, UINT32 passkey)
{
    if (mode > 9)
        return BT_FAIL;
    if (c == nullptr || c->smp_calc == nullptr)
        return BT_INVALIDPARAM;
    ble_smp_vars_t *v = vars(c);
    c->smp.passkey = passkey;
    switch (mode) {
    case 0:
        ble_smp_pair_close(c, 14);
        disconnect(c);
        return 0;
    case 3:
        if (passkey > 999999)
            return BT_INVALIDPARAM;
        memset(v->tk, 0, 16);
        bt_put_le32(v->tk, passkey);
        [[fallthrough]];
    case 1:
        if (central(c))
            sendOwnConfirm(c);
        else if (c->smp.user_confgirm_state == 1)
            sendOwnConfirm(c);
        else
            c->smp.user_confgirm_state = 1;
        return 0;
    case 5:
    case 6:
        if (central(c)) {
            encode(c, kPairingDhKeyCheck, sconfirm_t_f6);
        } else if (c->smp.user_confgirm_state == 1) {
            encode(c, kPairingDhKeyCheck, sconfirm_t_f6);
        } else {
            c->smp.user_confgirm_state = 1;
        }
        return 0;
    case 8:
        if (passkey > 999999)
            return BT_INVALIDPARAM;
        if (central(c)) {
            v->shift_i = 0;
            sendCentralPasskeyConfirm(c);
        } else if (c->smp.user_confgirm_state == 1) {
            v->smp_passkey_state = 1;
            sendPeripheralConfirm(c, passkeyBit(c));
        } else {
            c->smp.user_confgirm_state = 1;
        }
        return 0;
    default: return 0;
    }
}

int ble_smp_data_sign(ble_conn_t *c, const UINT8 *input, UINT8 *output, UINT16 len)
{
    if (c == nullptr || input == nullptr || output == nullptr)
        return BT_INVALIDPARAM;
    if ((c->dev.device_state & BLE_DEV_LOCAL_CSRK) == 0)
        return 15;
    const int r = ble_smp_sign(c->smp.csrk, c->smp.sign_counter, input, len, output);
    if (r == 0)
        c->smp.sign_counter++;
    return r;
}

int ble_smp_verify_signature(ble_conn_t *c, const UINT8 *signed_bytes, UINT16 len, const UINT8 *signature)
{
    if (c == nullptr || allZero(c->smp_remote.csrk, 16))
        return 0;
    const UINT32 counter = bt_get_le32(signature);
    /* A counter below the last one seen is a replay. */
    if (counter < c->smp_remote.sign_counter)
        return 0;
    UINT8 expect[12];
    if (ble_smp_sign(c->smp_remote.csrk, counter, signed_bytes, len, expect) != 0)
        return 0;
    if (memcmp(expect, signature, 12) != 0)
        return 0;
    c->smp_remote.sign_counter = counter + 1;
    return 1;
}

void ble_smp_encryption_started(ble_conn_t *c)
{
    /* Only the encryption with this pairing's own key opens the key
     * distribution. */
    if (c == nullptr || vars(c) == nullptr || vars(c)->key_ready == 0)
        return;
    vars(c)->encrypted = 1;
    vars(c)->keys_expected = expectedFromPeer(c);
    if (central(c)) {
        /* The peripheral's keys come first; with none to come, ours go. */
        if (vars(c)->keys_expected == 0)
            peerKeysDone(c);
        return;
    }
    ble_smp_distribute_key(c, ownSet(c));
    if (vars(c)->keys_expected == 0)
        closeSuccess(c);
}

int ble_smp_distribute_key(ble_conn_t *c, UINT8 distribute)
{
    UINT8 b[16];
    if (distribute & kKeyEnc) {
        /* A fresh long-term key, cut to the agreed size, with its EDIV and
         * Rand. */
        smp_get_rand_128_ex(c->smp.ltk);
        const UINT8 size = vars(c) != nullptr ? vars(c)->enc_key_size : 16;
        for (UINT8 i = size; i < 16; i++)
            c->smp.ltk[i] = 0;
        c->smp.enc_size = size;
        encode(c, kEncryptionInformation, c->smp.ltk);
        c->dev.device_state |= BLE_DEV_LOCAL_LTK;
        smp_get_rand_16(b);
        c->smp.ediv = bt_get_le16(b);
        smp_get_rand_64_ex(c->smp.rand);
        UINT8 mi[10];
        bt_put_le16(mi, c->smp.ediv);
        memcpy(mi + 2, c->smp.rand, 8);
        encode(c, kMasterIdentification, mi);
    }
    if (distribute & kKeyId) {
        bt_stack_storage_t *db = ble_stack_get_data()->p_bt_storage;
        if (db != nullptr)
            memcpy(c->smp.irk, db->le_irk, 16);
        c->dev.device_state |= BLE_DEV_LOCAL_IRK;
        encode(c, kIdentityInformation, c->smp.irk);
        UINT8 ia[7] = {0};
        memcpy(ia + 1, ble_stack_get_data()->local_addr, 6);
        encode(c, kIdentityAddressInformation, ia);
    }
    if (distribute & kKeySign) {
        smp_get_rand_128_ex(c->smp.csrk);
        c->dev.device_state |= BLE_DEV_LOCAL_CSRK;
        encode(c, kSigningInformation, c->smp.csrk);
    }
    return 0;
}

void ble_smp_layer_ctrl(UINT8 flags)
{
    if (flags & (BT_LAYER_START | BT_LAYER_RESTART)) {
        l2cap_alloc_fixed_channel(L2CAP_SMP_CID);
        bt_aes_init();
    } else {
        l2cap_free_fixed_channel(L2CAP_SMP_CID);
    }
}

void ble_smp_msg_dispatch(module_message_t *msg)
{
    if (msg == nullptr || msg->msg_id != L2CA_FIXED_DATA_IND || msg->data == nullptr)
        return;
    auto *m = static_cast<l2cap_fixed_data_msg_t *>(msg->data);
    hci_data_t *buf = m->p_buf;
    ble_conn_t *c = ble_stack_find_conn(&m->handle, nullptr);
    if (c != nullptr && buf != nullptr && buf->len >= 1) {
        const UINT8 *p = buf->data;
        const UINT8 code = p[0];
        if (code >= 1 && code <= 13 && buf->len >= kPduLength[code]) {
            switch (code) {
            case kPairingRequest: pairingRequest(c, p); break;
            case kPairingResponse: pairingResponse(c, p); break;
            case kPairingConfirm:
            case kPairingRandom:
            case kPairingPublicKey:
            case kPairingDhKeyCheck:
                if (vars(c) != nullptr && vars(c)->tk_flag != 0) {
                    if (isSc(vars(c)))
                        scExchange(c, p);
                    else if (code == kPairingConfirm || code == kPairingRandom)
                        legacyExchange(c, p, buf->len);
                }
                break;
            case kPairingFailed:
                if (vars(c) != nullptr) {
                    ble_smp_pair_close(c, 1);
                    ble_stack_smp_pair_complete_cb(c, p[1]);
                }
                break;
            case kSecurityRequest: securityRequest(c, p); break;
            default: keyDistribution(c, p); break;
            }
        }
    }
    host_buf_hci_buf_free(buf);
}

} // extern "C"
