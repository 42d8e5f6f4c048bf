/* The LE link manager: the table of LE connection records, the LE HCI
 * events, and the GAP operations (advertising, scanning, connections,
 * addresses, white and resolving lists). Operations run on the caller's
 * task and only build a command for the HCI transport; events run on the
 * Bluetooth Task. Every field of an event is bounds-checked before use. */
#include <string.h>

#include "ble_att.h"
#include "ble_smp.h"
#include "ble_smp_crypto.h"
#include "ble_stack_interface.h"
#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"

namespace {

// Turns controller events into changes on LE connection records and turns GAP calls into HCI
// commands. Events enter through ble_stack_msg_dispatch, are routed by event code and LE subevent,
// find their record in ble_dev_list, update it and then call the upper layer's callbacks.
// Operations build a command and send it; its outcome comes back later through a completion
// callback or an event, so many of them return 0 even when the command could not be built or sent.
// Both sides share ble_stack_data and the record table. ble_stack_open must create the table
// before ble_stack_load_storage fills it with stored peers, and ble_stack_close frees both records
// and table.
ble_stack_data_t ble_stack_data;
ble_conn_t **ble_dev_list;
UINT8 gListSize;

ble_le_config_t gLeConfig = {23, 247, 247, 8};
smp_config_t gSmpConfig = {3, 0, 9, 16, 7, 7, 0, 16, 480917, 160};

// An all-zero address marks an empty bond slot in storage; ble_stack_load_storage skips such
// slots.
const UINT8 kNoAddr[6] = {};

constexpr UINT8 kScanPhy1M = 0x01;
constexpr UINT8 kScanPhy2M = 0x02;
constexpr UINT8 kScanPhyCoded = 0x04;

// Used on 16-byte keys, where all zero stands for "no key held". With n equal to 0 the result is
// true.
bool allZero(const UINT8 *p, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

/* Sends a built command with its completion callback; 0 or the status. */
/* The command is read through `cmd` after the builder ran (an argument
 * built in the same call would be read in an unspecified order). */
int transmit(int built, hci_data_t **cmd, hci_cmd_cb_t cb)
{
    // A builder failure is passed straight back and nothing is sent, so *cmd is not read unless
    // the build succeeded.
    if (built != 0)
        return built;
    return hci_command_transmit(HCI_TRANSPORT_LE, *cmd, cb);
}

// Like transmit but with no completion callback: whatever the controller answers has to be picked
// up by the event handlers, as commandComplete does for the RSSI reply.
int sendRaw(int built, hci_data_t **cmd)
{
    if (built != 0)
        return built;
    return hci_send_raw_pdu(HCI_TRANSPORT_LE, HCI_PKT_COMMAND, *cmd);
}

// The channel block and the pairing state are released first because both calls still need the
// record. The table slot is not cleared here, so a caller that keeps the table must null the slot
// itself, or later lookups would read freed memory.
void freeConn(ble_conn_t *c)
{
    ble_stack_free_ccb(c);
    ble_smp_free_state(c);
    osi_free(c);
}

// Finds live links only. Callers mask the event field with 0x0FFF first, since an HCI handle is 12
// bits wide and the upper four bits are not part of it.
ble_conn_t *connByHandle(UINT16 handle) { return ble_stack_find_conn(&handle, nullptr); }

/* ---- events ---- */

void setEncryptedTrust(ble_conn_t *c)
{
    // The top four bits hold the key size above the minimum of 7, and bit 2 marks the link as
    // encrypted. A 16-byte key gives 9 << 12 | 4 = 0x9004; key_type 1 makes that 0x9006 and
    // key_type 2 makes it 0x900E. A 7-byte key leaves the top bits at 0.
    UINT16 t = UINT16(((c->smp.enc_size - 7) & 0x0F) << 12) | 0x4;
    if (c->smp.key_type == 1)
        t |= 0x2;
    else if (c->smp.key_type == 2)
        t |= 0xA;
    c->gatt.trust_flag = t;
}

int connectionComplete(const UINT8 *e, UINT16 len, bool enhanced)
{
    // Both forms share the layout up to the peer address, which ends at byte 13. The enhanced form
    // then carries two more 6-byte addresses, so its timing fields start at 26 instead of 14 and
    // the event is 12 bytes longer.
    const UINT16 need = enhanced ? 33 : 21;
    if (len < need)
        return BT_INVALIDPARAM;
    // A failed connection attempt, a cancelled one included, ends here with the controller's
    // status; no record is looked up or created.
    if (e[3] != 0)
        return e[3];
    const UINT8 role = e[6], addrType = e[7];
    const UINT8 *addr = e + 8;
    // The lookup also resolves private addresses, so a known peer that comes back under a new one
    // gets its old record, with its keys. A record is allocated only when neither the stored
    // address nor an IRK matches.
    ble_conn_t *c = ble_stack_find_conn(nullptr, addr);
    if (c == nullptr) {
        c = ble_stack_alloc_conn();
        if (c == nullptr) {
            BT_LOG("[ble_stack]%s no record for the new link", __func__);
            return BT_NORESOURCES;
        }
        memcpy(c->dev.addr, addr, 6);
        c->dev.addr_type = addrType;
    }
    // The address used on this link is kept apart from dev.addr, which stays as stored for a known
    // peer. The two differ when the peer was matched through its IRK.
    memcpy(c->dev.interim_addr, addr, 6);
    c->dev.interim_addr_type = addrType;
    // Per-link state is reset even on a reused record, so nothing negotiated on an earlier link
    // carries over.
    c->gatt.mtu = gLeConfig.default_mtu;
    c->gatt.lock = 0;
    // HCI reports 0 for central and 1 for peripheral; the record stores the reverse, so role 1
    // means central from here on. Role and handle must both be set before
    // ble_stack_start_encryption runs below, because it reads them.
    c->acl.role = role == 0 ? 1 : 0;
    c->acl.acl_handle = bt_get_le16(e + 4) & 0x0FFF;
    const UINT8 *times = enhanced ? e + 26 : e + 14;
    // The event reports the single interval in use, so both bounds take the same value.
    c->acl.connect_interval_min = c->acl.connect_interval_max = bt_get_le16(times);
    c->acl.slave_latency = bt_get_le16(times + 2);
    c->acl.super_timeout = bt_get_le16(times + 4);
    // From here the record can be found by its handle and is no longer a candidate for reuse in
    // ble_stack_alloc_conn.
    c->acl.acl_state = 1;
    c->smp.smp_is_pairing = 0;
    /* A new link starts unencrypted, whatever the peer's last link had. */
    c->acl.enc_state = BLE_ENC_NONE;
    c->acl.repairing_confirmed = 0;
    c->gatt.trust_flag = 0;
    ble_stack_add_ccb(c);
    /* A bonded central encrypts before anything else goes out, so that the
     * peer finds the link encrypted rather than asking for security. */
    if (c->acl.role == 1 && (c->dev.device_state & BLE_DEV_BONDED_MASK || !allZero(c->smp_remote.ltk, 16)))
        ble_stack_start_encryption(c);
    // The answer arrives as LE subevent 0x04 and is stored by readRemoteFeatures; the upper layer
    // hears of the link before that.
    hci_data_t *cmd = nullptr;
    sendRaw(hci_le_read_remote_used_features(&cmd, c->acl.acl_handle), &cmd);
    ble_stack_comm_connection_complete_cb(c, 0);
    return 0;
}

int disconnection(const UINT8 *e, UINT16 len)
{
    if (len < 6)
        return BT_INVALIDPARAM;
    ble_conn_t *c = connByHandle(bt_get_le16(e + 3) & 0x0FFF);
    if (c == nullptr)
        return BT_FAIL;
    // A non-zero status means the disconnect request failed. The link is still up, so the record
    // stays as it is.
    if (e[2] != 0)
        return 0;
    // The handle is copied now because the record may be freed below, before the message to L2CAP
    // is built.
    const UINT16 handle = c->acl.acl_handle;
    c->acl.acl_state = 0;
    // Losing the link in the middle of a pairing ends that pairing as failed. This comes before
    // the general disconnect callback, so the upper layer learns of the pairing result while the
    // record still exists.
    if (c->smp.smp_is_pairing == 1 && c->smp.smp_state != PAIR_SUCCESS) {
        if (c->smp_calc != nullptr)
            ble_smp_pair_close(c, UNSPECIFIED_REASON);
        ble_stack_smp_pair_complete_cb(c, UNSPECIFIED_REASON);
    }
    // The upper layer gets the record together with the reason byte. It must not keep the pointer,
    // since a fresh record is freed just below.
    ble_stack_comm_connection_complete_cb(c, e[5]);
    ble_stack_free_ccb(c);
    // An exact comparison, not a bit test: a record that has gained any other state bit, or has
    // lost the fresh bit as loaded peers do, stays in the table for the next connection.
    if (c->dev.device_state == BLE_DEV_FRESH) {
        for (UINT8 i = 0; i < gListSize; i++) {
            if (ble_dev_list[i] == c) {
                freeConn(c);
                ble_dev_list[i] = nullptr;
            }
        }
    }
    /* L2CAP drops the link's queued data; the main task sees the link go. */
    void *datum = reinterpret_cast<void *>(uintptr_t(handle | UINT32(e[5]) << 16));
    // Handle and reason travel inside the pointer value itself, so there is nothing to free.
    // Handle 0x0040 with reason 0x13 is sent as 0x00130040.
    host_send_message(MGR_DISCONNECT_IND, BT_MODULE_MGR, BT_MODULE_L2CAP, 0, datum);
    host_send_message(MGR_DISCONNECT_IND, BT_MODULE_MGR, BT_MODULE_MAIN, 0, nullptr);
    return 0;
}

int encryptionChange(const UINT8 *e, UINT16 len)
{
    // Five bytes cover status and handle, which is all that the key refresh event (0x30) carries.
    // The enabled byte of event 0x08 is a sixth one and is checked separately.
    if (len < 5)
        return BT_INVALIDPARAM;
    ble_conn_t *c = connByHandle(bt_get_le16(e + 3) & 0x0FFF);
    if (c == nullptr) {
        BT_LOG("[ble_stack]%s no LE link", __func__);
        return BT_FAIL;
    }
    // The failure is recorded and reported with 1; the trust flag is left alone.
    if (e[2] != 0) {
        c->acl.enc_state = BLE_ENC_FAILED;
        ble_stack_smp_encrypt_change_cb(c, 1);
        return 0;
    }
    // A key refresh happens only on an encrypted link and has no enabled byte, so it counts as on.
    // For event 0x08 a missing sixth byte counts as off.
    const bool enabled = e[0] == 0x30 || (len >= 6 && e[5] != 0);
    c->acl.enc_state = enabled ? BLE_ENC_ON : BLE_ENC_NONE;
    // Without encryption the trust gained from the key no longer holds, so it is dropped at once.
    // No callback is made for this change.
    if (!enabled) {
        c->gatt.trust_flag = 0;
        return 0;
    }
    // For a bonded peer the key is already known, so trust can be set now, before the callback
    // runs and may look at it. In a first pairing the keys are still to be exchanged, so control
    // goes back to the pairing code instead.
    if (c->dev.device_state & BLE_DEV_BONDED_MASK) {
        setEncryptedTrust(c);
        ble_stack_smp_encrypt_change_cb(c, 0);
    } else if (c->smp_calc != nullptr) {
        /* Pairing: the key distribution starts. */
        ble_smp_encryption_started(c);
    }
    return 0;
}

int commandComplete(const UINT8 *e, UINT16 len)
{
    if (len < 6)
        return BT_INVALIDPARAM;
    // Bytes 3 and 4 hold the opcode, byte 5 the status, and the return values start at byte 6.
    // Each case checks its own length; a reply that is too short is ignored and still returns 0.
    const UINT16 opcode = bt_get_le16(e + 3);
    if (e[5] != 0) {
        BT_LOG("[ble_stack]command %#x failed, status %#x", opcode, e[5]);
        return BT_FAIL;
    }
    switch (opcode) {
    // LE Read PHY: handle, then the transmit and receive PHY.
    case 0x2030:
        if (len >= 10) {
            if (ble_conn_t *c = connByHandle(bt_get_le16(e + 6) & 0x0FFF)) {
                c->dev.tx_phy = e[8];
                c->dev.rx_phy = e[9];
            }
        }
        break;
    // LE Read Buffer Size: a 16-bit packet length, then the number of packets the controller can
    // hold.
    case 0x2002:
        if (len >= 9) {
            ble_stack_data.acl_buff_size = bt_get_le16(e + 6);
            ble_stack_data.acl_buff_num = e[8];
        }
        break;
    // White list size, meaning how many entries the controller can store, not how many are in use.
    // Opcode 0x202A below gives the same for the resolving list.
    case 0x200F:
        if (len >= 7)
            ble_stack_data.white_list_size = e[6];
        break;
    case 0x202A:
        if (len >= 7)
            ble_stack_data.resolved_list_size = e[6];
        break;
    case 0x1009: /* Read BD_ADDR: the public address the controller uses */
        if (len >= 12)
            memcpy(ble_stack_data.local_addr, e + 6, 6);
        break;
    case 0x1405: /* Read RSSI on an LE handle */
        // The RSSI byte is signed: 0xC4 must reach the callback as -60, not 196.
        if (len >= 9) {
            if (ble_conn_t *c = connByHandle(bt_get_le16(e + 6) & 0x0FFF))
                ble_stack_read_rssi_cb(c, int8_t(e[8]));
        }
        break;
    default: break;
    }
    return 0;
}

int readExFeatures(const UINT8 *e, UINT16 len)
{
    if (len < 15 || e[2] != 0)
        return 0;
    if (ble_conn_t *c = connByHandle(bt_get_le16(e + 3) & 0x0FFF))
        memcpy(c->dev.ex_features, e + 7, 8);
    return 0;
}

/* Advertising reports: event type, address type, address, data length,
 * data, RSSI per report; the first right after the count. Reports that do
 * not fit the event end the walk. */
int advReport(const UINT8 *e, UINT16 len)
{
    // The shortest accepted event holds only the report count, in byte 3.
    if (len < 4)
        return BT_INVALIDPARAM;
    const UINT8 count = e[3];
    UINT16 at = 4;
    for (UINT8 i = 0; i < count; i++) {
        // Nine bytes must remain before the data length at offset 8 can be read. The sum is done
        // in int, so it cannot wrap near the top of the 16-bit range.
        if (at + 9 > len)
            break;
        const UINT8 dataLen = e[at + 8];
        // A report with 3 data bytes is 12 bytes long plus 1 for RSSI. The first one starts at 4,
        // so the event must have at least 17 bytes, and the next report starts at 17.
        const UINT16 reportLen = UINT16(9 + dataLen);
        if (at + reportLen + 1 > len) /* the RSSI byte follows the data */
            break;
        // The length handed on leaves out the RSSI byte, which lies directly behind the report.
        ble_stack_cli_scan_cb(e + at, reportLen);
        at = UINT16(at + reportLen + 1);
    }
    return 0;
}

int connectionUpdate(const UINT8 *e, UINT16 len)
{
    // A refused update keeps the old parameters, so the record is not touched and no callback is
    // made.
    if (len < 12 || e[3] != 0)
        return 0;
    ble_conn_t *c = connByHandle(bt_get_le16(e + 4) & 0x0FFF);
    if (c == nullptr)
        return BT_FAIL;
    c->acl.connect_interval_min = c->acl.connect_interval_max = bt_get_le16(e + 6);
    c->acl.slave_latency = bt_get_le16(e + 8);
    c->acl.super_timeout = bt_get_le16(e + 10);
    // Connection event lengths are not part of the event and stay 0 in the structure given to the
    // callback.
    ble_conn_update_param_t p = {};
    p.interval_min = p.interval_max = c->acl.connect_interval_min;
    p.latency = c->acl.slave_latency;
    p.timeout = c->acl.super_timeout;
    ble_stack_comm_conn_param_update_cb(c, &p);
    return 0;
}

int readRemoteFeatures(const UINT8 *e, UINT16 len)
{
    if (len < 14 || e[3] != 0)
        return 0;
    if (ble_conn_t *c = connByHandle(bt_get_le16(e + 4) & 0x0FFF))
        memcpy(c->dev.features, e + 6, 8);
    return 0;
}

int ltkRequest(const UINT8 *e, UINT16 len)
{
    if (len < 15)
        return BT_INVALIDPARAM;
    // Byte layout: handle at 3, the 8-byte Rand at 5, EDIV at 13. The request is answered either
    // way for a known link, with the key or with a refusal, because the controller waits for one
    // of the two replies.
    const UINT16 handle = bt_get_le16(e + 3) & 0x0FFF;
    ble_conn_t *c = connByHandle(handle);
    if (c == nullptr)
        return BT_FAIL;
    /* The key asked for is the one this side gave (or the pairing's, with
     * EDIV and Rand zero): both must match. */
    hci_data_t *cmd = nullptr;
    if (allZero(c->smp.ltk, 16) || memcmp(e + 5, c->smp.rand, 8) != 0 || bt_get_le16(e + 13) != c->smp.ediv)
        return sendRaw(hci_le_long_termkey_request_negative_reply(&cmd, handle), &cmd);
    return sendRaw(hci_le_long_termkey_request_reply(&cmd, handle, c->smp.ltk), &cmd);
}

int remoteConnParamRequest(const UINT8 *e, UINT16 len)
{
    if (len < 13)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    // The peer's proposed interval range, latency and timeout are accepted unchanged, with both
    // connection event lengths 0. The record is not altered here; connectionUpdate does that once
    // the new values take effect.
    return sendRaw(hci_le_remote_connect_parameter_request_reply(&cmd, bt_get_le16(e + 3), bt_get_le16(e + 5),
                                                                 bt_get_le16(e + 7), bt_get_le16(e + 9),
                                                                 bt_get_le16(e + 11), 0, 0),
                   &cmd);
}

int dataLengthChange(const UINT8 *e, UINT16 len)
{
    if (len < 13)
        return BT_INVALIDPARAM;
    ble_conn_t *c = connByHandle(bt_get_le16(e + 3) & 0x0FFF);
    if (c != nullptr) {
        // Sizes are in bytes and times in microseconds, each per direction, as the controller now
        // applies them.
        c->dev.tx_octs = bt_get_le16(e + 5);
        c->dev.tx_time = bt_get_le16(e + 7);
        c->dev.rx_octs = bt_get_le16(e + 9);
        c->dev.rx_time = bt_get_le16(e + 11);
    }
    ble_stack_comm_data_length_change_cb(c);
    return 0;
}

int phyUpdate(const UINT8 *e, UINT16 len)
{
    if (len < 8)
        return BT_INVALIDPARAM;
    ble_conn_t *c = connByHandle(bt_get_le16(e + 4) & 0x0FFF);
    if (c == nullptr)
        return BT_FAIL;
    c->dev.tx_phy = e[6];
    c->dev.rx_phy = e[7];
    ble_stack_comm_phy_update_cb(c);
    return 0;
}

int leMeta(const UINT8 *e, UINT16 len)
{
    if (len < 3)
        return BT_FAIL;
    // Byte 2 is the LE subevent code. The two connection-complete forms share one handler, and the
    // flag tells it which layout to read.
    switch (e[2]) {
    case 0x01: return connectionComplete(e, len, false);
    case 0x0A: return connectionComplete(e, len, true);
    case 0x02: return advReport(e, len);
    case 0x03: return connectionUpdate(e, len);
    case 0x04: return readRemoteFeatures(e, len);
    case 0x05: return ltkRequest(e, len);
    case 0x06: return remoteConnParamRequest(e, len);
    case 0x07: return dataLengthChange(e, len);
    case 0x0C: return phyUpdate(e, len);
    case 0x08: /* the controller's P-256: this host computes its own */
    case 0x09:
    case 0x0D: return 0;
    default: return BT_FAIL;
    }
}

} // namespace

extern "C" {

ble_le_config_t *ble_stack_le_config(void) { return &gLeConfig; }
smp_config_t *ble_stack_smp_config(void) { return &gSmpConfig; }
ble_stack_data_t *ble_stack_get_data(void) { return &ble_stack_data; }

void ble_stack_data_init(void)
{
    // The storage pointer is carried across the wipe; the addresses, list sizes and buffer counts
    // go back to 0 until they are loaded or read again.
    bt_stack_storage_t *storage = ble_stack_data.p_bt_storage;
    memset(&ble_stack_data, 0, sizeof ble_stack_data);
    ble_stack_data.p_bt_storage = storage;
}

int ble_stack_open(void)
{
    if (ble_dev_list == nullptr) {
        // A configured count of 0 still allocates one slot, so that a non-null table means "open".
        // gListSize stays 0 then, and every loop here sees an empty table.
        UINT8 n = btu_get_bt_stack_config()->manager_config.max_device_list;
        ble_dev_list = static_cast<ble_conn_t **>(osi_calloc(sizeof(ble_conn_t *) * (n == 0 ? 1 : n)));
        if (ble_dev_list == nullptr)
            return BT_NORESOURCES;
        gListSize = n;
    }
    memset(ble_dev_list, 0, sizeof(ble_conn_t *) * gListSize);
    return BT_SUCCESS;
}

int ble_stack_close(void)
{
    // The null table pointer doubles as the closed state: a second close is refused, and lookups
    // and allocations return null from then on.
    if (ble_dev_list == nullptr)
        return BT_DISALLOWED;
    for (UINT8 i = 0; i < gListSize; i++) {
        if (ble_dev_list[i] != nullptr)
            freeConn(ble_dev_list[i]);
    }
    osi_free(ble_dev_list);
    ble_dev_list = nullptr;
    gListSize = 0;
    ble_stack_clear_service();
    return BT_SUCCESS;
}

ble_conn_t **ble_stack_get_dev_list(void) { return ble_dev_list; }

int ble_stack_rpa_resolves(const UINT8 *addr, const UINT8 *irk)
{
    // Addresses are stored low byte first, so addr[5] is the top byte and its two highest bits
    // give the type; 01 means resolvable. 0x5A passes (0x5A & 0xC0 = 0x40), while 0xC3 is a static
    // address and is refused. An all-zero IRK means that the peer gave none.
    if (allZero(irk, 16) || (addr[5] & 0xC0) != 0x40)
        return 0;
    UINT8 key[16], prand[3], hash[3];
    memcpy(key, irk, 16);
    // The upper three bytes are the random part and the lower three its hash under the IRK.
    // Hashing the random part again and comparing shows whether the address was made with this
    // key.
    memcpy(prand, addr + 3, 3);
    mgr_le_encryption_ah(key, prand, hash);
    return memcmp(hash, addr, 3) == 0 ? 1 : 0;
}

ble_conn_t *ble_stack_find_conn(const UINT16 *handle, const UINT8 *addr)
{
    // Returns the first match, or null. When both arguments are given the handle decides and the
    // address is ignored.
    if (ble_dev_list == nullptr)
        return nullptr;
    for (UINT8 i = 0; i < gListSize; i++) {
        ble_conn_t *c = ble_dev_list[i];
        if (c == nullptr)
            continue;
        if (handle != nullptr) {
            // Records of closed links still hold their last handle, and the controller may hand
            // that number out again, so only live links may match.
            if (c->acl.acl_state != 0 && c->acl.acl_handle == *handle)
                return c;
        } else if (addr != nullptr) {
            // Unlike the handle search this also finds disconnected peers. The plain comparison
            // comes first, so the hash is computed only when it fails.
            if (memcmp(c->dev.addr, addr, 6) == 0 || ble_stack_rpa_resolves(addr, c->smp_remote.irk))
                return c;
        }
    }
    return nullptr;
}

ble_conn_t *ble_stack_alloc_conn(void)
{
    if (ble_dev_list == nullptr)
        return nullptr;
    // An empty slot is preferred. With none left, the first disconnected record is thrown out,
    // bonded or not, so a pointer to a disconnected record must not be kept across this call. If
    // every link is live the result is null.
    ble_conn_t **slot = nullptr;
    for (UINT8 i = 0; i < gListSize && slot == nullptr; i++)
        if (ble_dev_list[i] == nullptr)
            slot = &ble_dev_list[i];
    if (slot == nullptr) {
        // No null check is needed in this pass: the first one has just shown that each slot is in
        // use.
        for (UINT8 i = 0; i < gListSize && slot == nullptr; i++)
            if (ble_dev_list[i]->acl.acl_state == 0)
                slot = &ble_dev_list[i];
        if (slot == nullptr)
            return nullptr;
        freeConn(*slot);
        *slot = nullptr;
    }
    auto *c = static_cast<ble_conn_t *>(osi_calloc(sizeof(ble_conn_t)));
    if (c == nullptr)
        return nullptr;
    // Marks the peer as unknown so far; a record still in exactly this state is freed by
    // disconnection.
    c->dev.device_state = BLE_DEV_FRESH;
    // 23 is the ATT MTU that an LE link starts with before any exchange.
    c->gatt.mtu = 23;
    *slot = c;
    return c;
}

void ble_stack_load_storage(void)
{
    bt_stack_storage_t *db = DB_GetStorage();
    ble_stack_data.p_bt_storage = db;
    if (ble_dev_list == nullptr || db == nullptr) {
        BT_LOG("[ble_stack]%s no table or storage", __func__);
        return;
    }
    // The stored address serves until a Read BD_ADDR reply replaces it in commandComplete.
    memcpy(ble_stack_data.local_addr, db->local_br_addr, 6);
    memcpy(ble_stack_data.random_addr, db->le_random_addr, 6);
    UINT8 next = 0;
    for (unsigned i = 0; i < BT_DB_MAX_LE_BONDS; i++) {
        // Empty entries and peers already in the table are skipped, so calling this again adds no
        // duplicates. The lookup also uses the IRKs loaded so far, so an entry saved under a
        // private address of a loaded peer is skipped too.
        if (memcmp(db->ble_dev[i].addr, kNoAddr, 6) == 0 || ble_stack_find_conn(nullptr, db->ble_dev[i].addr))
            continue;
        // The slot index only moves forward, as the slots behind it are known to be taken. When
        // the table is full, the remaining stored peers are not loaded.
        while (next < gListSize && ble_dev_list[next] != nullptr)
            next++;
        if (next >= gListSize)
            break;
        auto *c = static_cast<ble_conn_t *>(osi_calloc(sizeof(ble_conn_t)));
        if (c == nullptr) {
            BT_LOG("[ble_stack]%s no memory for a stored peer", __func__);
            continue;
        }
        c->dev = db->ble_dev[i];
        c->smp = db->ble_smp[i];
        c->smp_remote = db->ble_smp_remote[i];
        // Without this, a stored state could still equal the fresh value, and disconnection would
        // free the record when its first link ends.
        c->dev.device_state = UINT16(c->dev.device_state & ~BLE_DEV_FRESH);
        /* A record stored before the peer's LTK alone counted as a bond
         * (a legacy central's pairing where only the peer handed out keys)
         * is one when both sides bond. */
        if ((c->dev.device_state & BLE_DEV_BONDED_MASK) == 0 && (c->dev.bonding_flag & 0x03) != 0 &&
            (ble_stack_smp_config()->authReq & 0x03) != 0 && !allZero(c->smp_remote.ltk, 16))
            c->dev.device_state |= BLE_DEV_PEER_LTK;
        c->acl.acl_state = 0;
        c->gatt.mtu = 23;
        ble_dev_list[next] = c;
    }
}

void ble_stack_generate_irk(UINT8 *le_irk)
{
    // An existing IRK is kept: bonded peers hold it and could no longer resolve this device's
    // address if it changed.
    if (le_irk == nullptr || !allZero(le_irk, 16))
        return;
    smp_get_rand_128_ex(le_irk);
}

int ble_stack_make_rpa(UINT8 *le_random_addr, const UINT8 *le_irk)
{
    // Returns 1 only when a new address was written. An address that already resolves under this
    // IRK is kept, so repeated calls do not change it.
    if (le_random_addr == nullptr || le_irk == nullptr || ble_stack_rpa_resolves(le_random_addr, le_irk))
        return 0;
    UINT8 addr[6];
    const UINT32 r = osi_rand();
    // Builds the random part and forces the top two bits to 01. With r = 0x00A51234 the bytes are
    // 0x34, 0x12 and (0xA5 & 0x3F) | 0x40 = 0x65, which passes the type check in
    // ble_stack_rpa_resolves.
    addr[3] = UINT8(r);
    addr[4] = UINT8(r >> 8);
    addr[5] = UINT8(((r >> 16) & 0x3F) | 0x40);
    UINT8 key[16], prand[3];
    memcpy(key, le_irk, 16);
    memcpy(prand, addr + 3, 3);
    // The 3-byte hash goes to the low end of the address, where ble_stack_rpa_resolves looks for
    // it. The caller's buffer is written only after the address is complete.
    mgr_le_encryption_ah(key, prand, addr);
    memcpy(le_random_addr, addr, 6);
    return 1;
}

void ble_stack_generate_rpa(UINT8 *le_random_addr, const UINT8 *le_irk)
{
    // The controller is told only of a new address. ble_stack_set_local_addr also makes the random
    // type the current one.
    if (ble_stack_make_rpa(le_random_addr, le_irk))
        ble_stack_set_local_addr(le_random_addr, 1);
}

void ble_stack_num_of_complete(UINT8 credits)
{
    l2cap_tx_credits_returned();
    ble_stack_comm_num_of_complete_cb(credits);
}

int ble_stack_hci_recv(const UINT8 *e, UINT16 len)
{
    // Two bytes are the event code and the parameter length. The handlers check against len, the
    // size of the buffer received, and do not use the length byte.
    if (e == nullptr || len < 2)
        return BT_FAIL;
    switch (e[0]) {
    case 0x05: return disconnection(e, len);
    case 0x08:
    case 0x30: return encryptionChange(e, len);
    case 0x0E: return commandComplete(e, len);
    case 0x23: return readExFeatures(e, len);
    case 0x3E: return leMeta(e, len);
    default: return BT_FAIL;
    }
}

void ble_stack_msg_dispatch(module_message_t *msg)
{
    // Other messages are ignored. The event buffer is only read here and is not freed.
    if (msg == nullptr || msg->msg_id != HCI_EVENT_MSG || msg->data == nullptr)
        return;
    auto *event = static_cast<const hci_data_t *>(msg->data);
    ble_stack_hci_recv(event->data, event->len);
}

/* ---- operations ---- */

int ble_stack_set_adv_param(const ble_adv_param_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    // Remembers the own address type for ble_stack_get_local_addr_type; ble_stack_create_connect
    // and ble_stack_set_local_addr write the same field.
    ble_stack_data.addr_type = p->own_type;
    hci_data_t *cmd = nullptr;
    return transmit(hci_le_set_advertising_parameters(&cmd, p->adv_min, p->adv_max, p->adv_type, p->own_type,
                                                      p->peer_type, p->peer_addr, p->map, p->filter),
                    &cmd, ble_stack_srv_set_adv_param_cb);
}

int ble_stack_set_adv_data_info(const UINT8 *data, UINT8 length)
{
    /* The controller refuses a length above 31; it is passed unchanged. */
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_advertising_data(&cmd, length, data), &cmd, ble_stack_srv_set_adv_data_cb);
    return 0;
}

int ble_stack_set_scan_rsp_data(const UINT8 *data, UINT8 length)
{
    hci_data_t *cmd = nullptr;
    // Cut to the 31 bytes that a legacy scan response can hold: a length of 40 sends the first 31
    // and drops the rest.
    transmit(hci_le_set_scan_response_data(&cmd, length > 31 ? 31 : length, data), &cmd,
             ble_stack_srv_set_scan_rsp_data_cb);
    return 0;
}

int ble_stack_set_adv_enable(UINT8 enable)
{
    // Holds the state that was asked for, set before the controller has agreed; the callback tells
    // whether it did.
    ble_stack_data.adv_enable = enable;
    hci_data_t *cmd = nullptr;
    return transmit(hci_le_set_advertise_enable(&cmd, enable), &cmd, ble_stack_srv_set_adv_enable_cb);
}

int ble_stack_set_ext_adv_param(const ble_ext_adv_param_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_extended_advertising_parameters(&cmd, p->handle, p->prop, p->interval_min, p->interval_max,
                                                        p->map, p->own_addr_type, p->peer_addr_type, p->peer_addr,
                                                        p->filter, p->tx_power, p->phy, p->secondary_skip,
                                                        p->secondary_phy, p->sid, p->scan_req_enable),
             &cmd, ble_stack_srv_set_ext_adv_param_cb);
    return 0;
}

/* Extended advertising or scan-response data: bad arguments are refused
 * (nothing sent), any other build failure only leaves the command unsent. */
static int extDataCommand(int built, hci_data_t **cmd, hci_cmd_cb_t cb)
{
    if (built == BT_INVALIDPARAM)
        return built;
    transmit(built, cmd, cb);
    return 0;
}

int ble_stack_set_ext_adv_data(const ble_ext_adv_data_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    return extDataCommand(
        hci_le_set_extended_advertising_data(&cmd, p->handle, p->operation, p->fragment, p->len, p->data), &cmd,
        ble_stack_srv_set_ext_adv_data_cb);
}

int ble_stack_set_ext_scan_rsp_data(const ble_ext_adv_data_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    return extDataCommand(
        hci_le_set_extended_scan_responsedata(&cmd, p->handle, p->operation, p->fragment, p->len, p->data), &cmd,
        ble_stack_srv_set_ext_scan_rsp_data_cb);
}

int ble_stack_set_ext_adv_enable(const ble_ext_adv_enable_t *p)
{
    // The handle list may be null only when no sets are named, which HCI allows for stopping all
    // sets at once. 63 is the largest set count that the HCI command accepts.
    if (p == nullptr || (p->num_of_set > 0 && p->handle == nullptr) || p->num_of_set > 63)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_extended_advertising_enable(&cmd, p->enable, p->num_of_set, p->handle, p->duration,
                                                    p->max_adv_event),
             &cmd, ble_stack_srv_set_ext_adv_enable_cb);
    // With several sets only the first handle is remembered; with none the previous handle stays.
    ble_stack_data.ext_adv_enable = p->enable;
    if (p->num_of_set > 0)
        ble_stack_data.ext_adv_handle = p->handle[0];
    return 0;
}

int ble_stack_set_ext_adv_random_addr(UINT8 handle, const UINT8 *addr)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_advertising_set_random_address(&cmd, handle, addr), &cmd,
             ble_stack_srv_set_ext_adv_random_addr_cb);
    return 0;
}

int ble_stack_remove_ext_adv(UINT8 handle)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_remove_advertising_set(&cmd, handle), &cmd, ble_stack_srv_del_ext_adv_cb);
    return 0;
}

int ble_stack_clear_ext_adv(void)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_clear_advertising_sets(&cmd), &cmd, ble_stack_srv_clear_ext_adv_cb);
    return 0;
}

int ble_stack_set_period_adv_param(const ble_period_adv_param_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_periodic_advertising_parameters(&cmd, p->handle, p->interval_min, p->interval_max, p->prop),
             &cmd, ble_stack_srv_set_period_adv_param_cb);
    return 0;
}

int ble_stack_set_period_adv_data(const ble_period_adv_data_t *p)
{
    // 252 is what remains of the 255 parameter bytes of an HCI command after the handle, operation
    // and length bytes.
    if (p == nullptr || (p->len > 0 && p->data == nullptr) || p->len > 252)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_periodic_advertising_data(&cmd, p->handle, p->operation, p->len, p->data), &cmd,
             ble_stack_srv_set_period_adv_data_cb);
    return 0;
}

int ble_stack_set_period_adv_enable(UINT8 enable, UINT8 handle)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_periodic_advertising_enable(&cmd, enable, handle), &cmd, ble_stack_srv_period_adv_data_cb);
    // These are the same two fields that ble_stack_set_ext_adv_enable writes, so they describe
    // whichever of the two calls came last.
    ble_stack_data.ext_adv_enable = enable;
    ble_stack_data.ext_adv_handle = handle;
    return 0;
}

UINT32 ble_stack_get_ext_adv_size(void) { return ble_stack_data.ext_adv_size; }
UINT8 ble_stack_get_ext_adv_sets(void) { return ble_stack_data.ext_adv_sets; }

int ble_stack_set_scan_param(const ble_scan_param_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_scan_parameters(&cmd, p->type, p->interval, p->window, p->addr_type, p->filter), &cmd,
             ble_stack_cli_set_scan_param_cb);
    return 0;
}

int ble_stack_start_scan(UINT8 filter_enable)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_scan_enable(&cmd, 1, filter_enable), &cmd, nullptr);
    return 0;
}

int ble_stack_stop_scan(void)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_scan_enable(&cmd, 0, 0), &cmd, ble_stack_cli_stop_scan_cb);
    return 0;
}

int ble_stack_set_ext_scan_param(const ble_ext_scan_param_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    /* The record has a slot for each scanning PHY: 0 for LE 1M (bit 0), 1
     * for LE Coded (bit 2). Bit 1 (LE 2M) is no scanning PHY. */
    if (p->scan_phy & kScanPhy2M)
        return BT_INVALIDPARAM;
    // HCI expects one entry per selected PHY, packed in bit order, so the output index n runs
    // apart from the slot number. With scan_phy 0x04, slot 0 is skipped and the values of slot 1
    // land at index 0; with 0x05 both entries are filled.
    UINT8 types[2];
    UINT16 intervals[2], windows[2];
    unsigned n = 0;
    for (unsigned slot = 0; slot < 2; slot++) {
        if ((p->scan_phy & (slot == 0 ? kScanPhy1M : kScanPhyCoded)) == 0)
            continue;
        types[n] = p->scan_type[slot];
        intervals[n] = p->scan_interval[slot];
        windows[n] = p->scan_window[slot];
        n++;
    }
    hci_data_t *cmd = nullptr;
    sendRaw(hci_le_set_extended_scan_parameters(&cmd, p->own_addr_type, p->filter_policy, p->scan_phy, types,
                                                intervals, windows),
            &cmd);
    return 0;
}

int ble_stack_set_ext_scan_enable(const ble_ext_scan_enable_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_extended_scan_enable(&cmd, p->enable, p->filter_duplicates, p->duration, p->period), &cmd,
             nullptr);
    return 0;
}

int ble_stack_create_connect(const ble_conn_param_t *p)
{
    if (p == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    const int built = hci_le_create_connection(&cmd, p->scan_interval, p->scan_window, p->filter_policy,
                                               p->peer_addr_type, p->peer_addr, p->own_addr_type,
                                               p->conn_interval_min, p->conn_interval_max, p->conn_latency,
                                               p->timeout, p->min_ce_len, p->max_ce_len);
    // The address type is recorded only when a command was really built, so rejected parameters
    // leave the current type alone.
    if (built == 0)
        ble_stack_data.addr_type = p->own_addr_type;
    // No completion callback is needed: the result arrives as a connection-complete event, and
    // connectionComplete creates or updates the record.
    transmit(built, &cmd, nullptr);
    return 0;
}

int ble_stack_connect_cancel(void)
{
    hci_data_t *cmd = nullptr;
    // A successful cancel also ends in a connection-complete event with a non-zero status, which
    // leaves the table as it is.
    transmit(hci_le_create_connection_cancel(&cmd), &cmd, nullptr);
    return 0;
}

int ble_stack_disconnect(ble_conn_t *p_conn, UINT8 reason)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    // Only the request is sent. The record stays live until the disconnection event arrives, and
    // that handler does the cleanup.
    transmit(hci_disconnect(&cmd, p_conn->acl.acl_handle, reason), &cmd, nullptr);
    return 0;
}

int ble_stack_update_connect_param(ble_conn_t *p_conn, const ble_conn_update_param_t *p)
{
    if (p_conn == nullptr || p == nullptr)
        return BT_INVALIDPARAM;
    if (p_conn->dev.features[0] & 0x01) {
        hci_data_t *cmd = nullptr;
        return sendRaw(hci_le_connection_update(&cmd, p_conn->acl.acl_handle, p->interval_min, p->interval_max,
                                                p->latency, p->timeout, p->min_ce_len, p->max_ce_len),
                       &cmd);
    }
    // The L2CAP request (code 0x12) carries four little-endian 16-bit fields and no connection
    // event lengths. A minimum interval of 24, which is 30 ms in units of 1.25 ms, goes out as
    // 0x18 0x00.
    UINT8 b[8];
    bt_put_le16(b, p->interval_min);
    bt_put_le16(b + 2, p->interval_max);
    bt_put_le16(b + 4, p->latency);
    bt_put_le16(b + 6, p->timeout);
    return l2cap_send_le_signal(p_conn->acl.acl_handle, 0x12, host_l2cap_enc_derive_identifier(), b, sizeof b);
}

int ble_stack_set_resolved_addr_timeout(UINT16 timeout)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_resolvable_private_address_timeout(&cmd, timeout), &cmd, ble_stack_comm_set_rpa_period_cb);
    return 0;
}

int ble_stack_set_local_addr(const UINT8 *addr, UINT8 type)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    // The public address is only stored, while a random one must also be given to the controller.
    // Either call makes its type the current one; any other type changes nothing and still returns
    // 0.
    if (type == 0) {
        memcpy(ble_stack_data.local_addr, addr, 6);
        ble_stack_data.addr_type = 0;
    } else if (type == 1) {
        memcpy(ble_stack_data.random_addr, addr, 6);
        ble_stack_data.addr_type = 1;
        hci_data_t *cmd = nullptr;
        transmit(hci_le_set_random_address(&cmd, addr), &cmd, ble_stack_comm_set_random_addr_cb);
    }
    return 0;
}

int ble_stack_get_local_addr(UINT8 *addr, UINT8 type)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    // Any other type leaves the caller's buffer untouched and still returns 0, so the buffer
    // should hold a defined value beforehand.
    if (type == 1)
        memcpy(addr, ble_stack_data.random_addr, 6);
    else if (type == 0)
        memcpy(addr, ble_stack_data.local_addr, 6);
    return 0;
}

int ble_stack_get_local_addr_type(UINT8 *type)
{
    if (type == nullptr)
        return BT_INVALIDPARAM;
    *type = ble_stack_data.addr_type;
    return 0;
}

int ble_stack_get_local_buff_size(UINT32 *packets_size, UINT32 *packets_num)
{
    if (packets_size == nullptr || packets_num == nullptr)
        return BT_INVALIDPARAM;
    *packets_size = ble_stack_data.acl_buff_size;
    *packets_num = ble_stack_data.acl_buff_num;
    return 0;
}

int ble_stack_add_white_list(const UINT8 *addr, UINT8 addr_type)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_add_device_to_white_list(&cmd, addr_type, addr), &cmd, ble_stack_comm_add_white_list_cb);
    return 0;
}

int ble_stack_remove_white_list(const UINT8 *addr, UINT8 addr_type)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_remove_device_from_white_list(&cmd, addr_type, addr), &cmd, ble_stack_comm_remove_white_list_cb);
    return 0;
}

int ble_stack_clear_white_list(void)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_clear_white_list(&cmd), &cmd, ble_stack_comm_clear_white_list_cb);
    return 0;
}

// The controller's capacity as read by opcode 0x200F, not the number of peers added.
UINT32 ble_stack_get_white_list_size(void) { return ble_stack_data.white_list_size; }

int ble_stack_add_resolved_list(UINT8 peer_ida_type, const UINT8 *peer_ida, const UINT8 *peer_irk,
                                const UINT8 *local_irk)
{
    // Both IRKs are needed: the peer's to resolve its addresses, the local one so that the
    // controller can make this device's private addresses towards that peer.
    if (peer_ida == nullptr || peer_irk == nullptr || local_irk == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_add_device_to_resolving_list(&cmd, peer_ida_type, peer_ida, peer_irk, local_irk), &cmd,
             ble_stack_comm_add_resolved_list_cb);
    return 0;
}

int ble_stack_remove_resolved_list(UINT8 peer_ida_type, const UINT8 *peer_ida)
{
    if (peer_ida == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    transmit(hci_le_remove_device_from_resolving_list(&cmd, peer_ida_type, peer_ida), &cmd,
             ble_stack_comm_remove_resolved_list_cb);
    return 0;
}

int ble_stack_clear_resolved_list(void)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_clear_resolving_list(&cmd), &cmd, ble_stack_comm_clear_resolved_list_cb);
    return 0;
}

int ble_stack_enable_resolved_list(UINT8 enable)
{
    hci_data_t *cmd = nullptr;
    transmit(hci_le_set_address_resolution_enable(&cmd, enable), &cmd, ble_stack_comm_enable_resolved_list_cb);
    return 0;
}

UINT32 ble_stack_get_resolved_list_size(void) { return ble_stack_data.resolved_list_size; }

int ble_stack_set_data_length(ble_conn_t *p_conn, UINT16 tx_octs, UINT16 time)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    // The sizes are a request. What the link really uses arrives in subevent 0x07, and
    // dataLengthChange stores it.
    transmit(hci_le_set_datalength(&cmd, p_conn->acl.acl_handle, tx_octs, time), &cmd, nullptr);
    return 0;
}

int ble_stack_read_rssi(ble_conn_t *p_conn)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    // The value comes back in the command-complete event for opcode 0x1405 and reaches the upper
    // layer through ble_stack_read_rssi_cb.
    return sendRaw(hci_read_rssi(&cmd, p_conn->acl.acl_handle), &cmd);
}

int ble_stack_start_encryption(ble_conn_t *p_conn)
{
    if (p_conn == nullptr)
        return BT_DISCONNECTED;
    /* As central the key is the one the peripheral gave (legacy pairing),
     * else the pairing's own (Secure Connections). */
    const ble_smp_t *k = !allZero(p_conn->smp_remote.ltk, 16) ? &p_conn->smp_remote : &p_conn->smp;
    // Only the central may start encryption, and only with a key. Nothing is sent otherwise, and
    // enc_state keeps its value.
    if (p_conn->acl.role != 1 || allZero(k->ltk, 16))
        return BT_ENCRYPTFAIL;
    hci_data_t *cmd = nullptr;
    // Rand and EDIV must come from the same record as the key, because the peripheral uses them to
    // find its own copy, as ltkRequest does in that role.
    const int r = sendRaw(hci_le_start_encryption(&cmd, p_conn->acl.acl_handle, k->rand, k->ediv, k->ltk), &cmd);
    // Set only once the command is on its way; encryptionChange later moves the state to on,
    // failed or none.
    if (r == 0)
        p_conn->acl.enc_state = BLE_ENC_STARTING;
    return r;
}

} // extern "C"
