/* The GATT client: one outstanding ATT request per connection (the lock),
 * tagged with its procedure code; every response, notification and
 * indication goes back to the application unparsed in gatt.buff. */
#include <string.h>

#include "ble_att.h"
#include "ble_smp.h"
#include "ble_stack_interface.h"
#include "bt_l2cap.h"

namespace {

// Builds the client's ATT requests and takes in the answers. Request functions check their
// arguments, lay handles out least significant byte first and mostly go through request(), which
// takes gatt.lock and records the procedure code. After a successful send the lock stays held
// until a response handler clears it, so a second request is refused meanwhile, not queued. Writes
// without a response are the exception: the plain one releases the lock itself and the signed one
// never takes it.
enum : UINT8 {
    kExchangeMtu = 0,
    kAllPrimary = 1,
    kPrimaryByUuid = 2,
    kIncluded = 3,
    kAllChar = 4,
    kCharByUuid = 5,
    kAllDesc = 6,
    kRead = 7,
    kReadByUuid = 8,
    kReadLong = 9,
    kReadMultiple = 10,
    kWriteNoRsp = 11,
    kSignedWrite = 12,
    kWrite = 13,
    kLongWrite = 14,
    kReliableWrite = 15,
    kExecute = 16,
};

/* Takes the lock, sends one request, releases the lock when it failed. */
int request(ble_conn_t *c, UINT8 code, UINT8 opcode, const UINT8 *data, UINT16 len)
{
    // A busy link gives the same BT_INVALIDPARAM as a bad argument. Refusing before req_code is
    // written keeps the tag of the request still outstanding.
    if (ble_gatt_lock(c) != 0)
        return BT_INVALIDPARAM;
    c->gatt.req_code = code;
    const int r = ble_att_send(c, opcode, data, len);
    // A request that was not sent brings no response, so nothing else would release the lock.
    if (r != 0)
        ble_gatt_unlock(c);
    return r;
}

/* Range and type of a discovery request, then a UUID of 2 or 16 bytes. */
UINT16 putRange(UINT8 *b, const ble_gatt_discover_t *p)
{
    bt_put_le16(b, p->start_handle);
    bt_put_le16(b + 2, p->end_handle);
    return 4;
}

/* The UUID of `p` (by its type); 0 bytes when there is none to send. */
UINT16 putUuid(UINT8 *b, const ble_gatt_discover_t *p, bool zerosWhenMissing)
{
    // The uuid field has two meanings: for type 1 it is the 16-bit value itself, for type 2 an
    // address of 16 bytes, copied in the order they stand, which must stay readable during the
    // call.
    if (p->type == 1) {
        bt_put_le16(b, UINT16(p->uuid));
        return 2;
    }
    if (p->type == 2 && p->uuid != 0) {
        memcpy(b, reinterpret_cast<const UINT8 *>(p->uuid), 16);
        return 16;
    }
    if (zerosWhenMissing) {
        b[0] = b[1] = 0;
        return 2;
    }
    return 0;
}

// A type of 0 means the request carries the handle range alone, 4 bytes; otherwise the type
// follows and fills the 6-byte buffer, 0x2803 going out as 03 28.
int rangeRequest(ble_conn_t *c, const ble_gatt_discover_t *p, UINT8 code, UINT8 opcode, UINT16 type)
{
    if (c == nullptr || p == nullptr)
        return BT_INVALIDPARAM;
    UINT8 b[6];
    UINT16 n = putRange(b, p);
    if (type != 0) {
        bt_put_le16(b + n, type);
        n = UINT16(n + 2);
    }
    return request(c, code, opcode, b, n);
}

// Sends the handle followed by at most maxData bytes of the value. Callers that must not shorten a
// value check its length first and pass that length as the limit. A null data pointer is accepted
// only with length 0.
int valueWrite(ble_conn_t *c, const ble_gatt_rw_t *p, UINT8 code, UINT8 opcode, UINT16 maxData)
{
    if (c == nullptr || p == nullptr || (p->len > 0 && p->data == nullptr))
        return BT_INVALIDPARAM;
    const UINT16 n = p->len > maxData ? maxData : p->len;
    auto *b = static_cast<UINT8 *>(osi_malloc(2 + n));
    if (b == nullptr)
        return BT_NORESOURCES;
    bt_put_le16(b, p->att_handle);
    if (n > 0)
        memcpy(b + 2, p->data, n);
    const int r = request(c, code, opcode, b, UINT16(2 + n));
    osi_free(b);
    return r;
}

} // namespace

extern "C" {

// Returns 0 when the lock was taken and 1 for a null connection or a lock already held; it does
// not wait.
int ble_gatt_lock(ble_conn_t *p_conn)
{
    if (p_conn == nullptr || p_conn->gatt.lock != 0) {
        BT_LOG("[ble_gatt]client busy or no link");
        return 1;
    }
    p_conn->gatt.lock = 1;
    return 0;
}

void ble_gatt_unlock(ble_conn_t *p_conn)
{
    if (p_conn == nullptr)
        return;
    if (p_conn->gatt.lock == 0)
        BT_LOG("[ble_gatt]unlock without a request");
    p_conn->gatt.lock = 0;
}

int ble_gatt_exchange_mtu_req(ble_conn_t *p_conn, UINT16 mtu)
{
    ble_le_config_t *cfg = ble_stack_le_config();
    if (p_conn == nullptr || mtu < cfg->default_mtu || mtu > cfg->stack_mtu)
        return BT_INVALIDPARAM;
    // Checked before cust_mtu is changed, because the response handler uses cust_mtu as this
    // side's limit and an exchange still outstanding on this link would be settled with the wrong
    // value.
    if (p_conn->gatt.lock != 0)
        return BT_INVALIDPARAM;
    cfg->cust_mtu = mtu;
    UINT8 b[2];
    bt_put_le16(b, mtu);
    return request(p_conn, kExchangeMtu, 0x02, b, 2);
}

int ble_gatt_discover_all_primary_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return rangeRequest(p_conn, param, kAllPrimary, 0x10, 0x2800);
}

int ble_gatt_discover_primary_service_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    // Room for the range (4), the service type (2) and the longest UUID (16). With the 16-bit UUID
    // 0x180F the bytes after the range are 00 28 0F 18.
    UINT8 b[6 + 16];
    UINT16 n = putRange(b, param);
    bt_put_le16(b + n, 0x2800);
    n = UINT16(n + 2);
    n = UINT16(n + putUuid(b + n, param, false));
    return request(p_conn, kPrimaryByUuid, 0x06, b, n);
}

int ble_gatt_find_include_service(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return rangeRequest(p_conn, param, kIncluded, 0x08, 0x2802);
}

int ble_gatt_discover_all_char(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return rangeRequest(p_conn, param, kAllChar, 0x08, 0x2803);
}

int ble_gatt_discover_char_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    /* The characteristic declaration type; the wanted UUID is matched by
     * the application in the returned declarations. */
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    UINT8 b[6 + 16];
    UINT16 n = putRange(b, param);
    bt_put_le16(b + n, 0x2803);
    n = UINT16(n + 2);
    n = UINT16(n + putUuid(b + n, param, true));
    return request(p_conn, kCharByUuid, 0x08, b, n);
}

int ble_gatt_discover_all_char_desc(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    return rangeRequest(p_conn, param, kAllDesc, 0x04, 0);
}

int ble_gatt_read_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    UINT8 b[2];
    bt_put_le16(b, param->att_handle);
    return request(p_conn, kRead, 0x0A, b, 2);
}

int ble_gatt_read_char_by_uuid(ble_conn_t *p_conn, const ble_gatt_discover_t *param)
{
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    UINT8 b[4 + 16];
    UINT16 n = putRange(b, param);
    n = UINT16(n + putUuid(b + n, param, true));
    return request(p_conn, kReadByUuid, 0x08, b, n);
}

int ble_gatt_read_long_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr || param->len > 2 || (param->len > 0 && param->data == nullptr))
        return BT_INVALIDPARAM;
    // The read offset comes from param->data, least significant byte first. The zero fill supplies
    // what is absent: no data means offset 0, and the single byte 0x16 means offset 22.
    UINT8 b[4] = {};
    bt_put_le16(b, param->att_handle);
    memcpy(b + 2, param->data, param->len);
    return request(p_conn, kReadLong, 0x0C, b, 4);
}

int ble_gatt_read_multiple_char(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr || param->data == nullptr)
        return BT_INVALIDPARAM;
    // The handle list is sent as given, so the caller must already have it in wire order, two
    // bytes per handle.
    return request(p_conn, kReadMultiple, 0x0E, param->data, param->len);
}

int ble_gatt_write_char_without_rsp(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    // Opcode and handle take 3 bytes, so with an MTU of 23 a value of 20 bytes passes and one of
    // 21 is refused.
    if (param->len >= p_conn->gatt.mtu - 2)
        return BT_FAIL;
    // The lock is still taken for the send, so this write is refused while another request waits
    // for its response. As no response will come, it is released straight afterwards.
    const int r = valueWrite(p_conn, param, kWriteNoRsp, 0x52, param->len);
    if (r == 0)
        ble_gatt_unlock(p_conn);
    return r;
}

int ble_gatt_write_char_req(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    /* A value the link cannot carry in one PDU is refused here rather
     * than cut short. */
    if (param->len > p_conn->gatt.mtu - 3)
        return BT_INVALIDPARAM;
    return valueWrite(p_conn, param, kWrite, 0x12, param->len);
}

int ble_gatt_write_char_long(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    const UINT16 mtu = p_conn->gatt.mtu;
    // With an MTU of 23, up to 20 bytes go whole, while 40 bytes are cut to 18. The return value
    // does not report the cut. No offset is added here, so the data must begin with the two offset
    // bytes that a prepare write carries.
    const UINT16 n = param->len < mtu - 2 ? param->len : UINT16(mtu - 5 > 0 ? mtu - 5 : 0);
    return valueWrite(p_conn, param, kLongWrite, 0x16, n);
}

int ble_gatt_write_char_reliable(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    // Uses the same opcode as the long write, but refuses data that does not fit instead of
    // cutting it.
    if (param->len > p_conn->gatt.mtu - 3)
        return BT_INVALIDPARAM;
    return valueWrite(p_conn, param, kReliableWrite, 0x16, param->len);
}

int ble_gatt_write_execute_req(ble_conn_t *p_conn, UINT8 flag)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    // In ATT, flag 1 carries out the queued prepared writes and 0 cancels them.
    return request(p_conn, kExecute, 0x18, &flag, 1);
}

int ble_gatt_write_char_signed(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    if (p_conn == nullptr || param == nullptr || (param->len > 0 && param->data == nullptr))
        return BT_INVALIDPARAM;
    // The 15 bytes are opcode (1), handle (2) and signature (12), so an MTU of 23 leaves 8 for the
    // value.
    if (UINT32(param->len) + 15 > p_conn->gatt.mtu)
        return BT_INVALIDPARAM;
    l2cap_fixed_channel_set_handle(L2CAP_ATT_CID, p_conn->acl.acl_handle);
    hci_data_t *buf = nullptr;
    int r = l2cap_get_write_buffer(L2CAP_ATT_CID, UINT16(param->len + 15), &buf);
    if (r != 0)
        return BT_NORESOURCES;
    UINT8 *p = buf->data;
    p[0] = 0xD2;
    bt_put_le16(p + 1, param->att_handle);
    if (param->len > 0)
        memcpy(p + 3, param->data, param->len);
    // The signature covers opcode, handle and value and is written directly behind them. Signing
    // needs a local CSRK on the connection, and success advances the sign counter even if the
    // write below then fails.
    r = ble_smp_data_sign(p_conn, p, p + 3 + param->len, UINT16(param->len + 3));
    if (r != 0) {
        l2cap_free_write_buffer(buf);
        return r;
    }
    p_conn->gatt.req_code = kSignedWrite;
    buf->len = UINT16(param->len + 15);
    r = l2cap_write(L2CAP_ATT_CID, buf);
    if (r != 0)
        l2cap_free_write_buffer(buf);
    return r;
}

int ble_att_exchange_mtu_rsp_handle(ble_conn_t *p_conn, const UINT8 *pdu, UINT16 len)
{
    if (p_conn == nullptr || pdu == nullptr || len < 3)
        return BT_INVALIDPARAM;
    ble_gatt_unlock(p_conn);
    const ble_le_config_t *cfg = ble_stack_le_config();
    const UINT16 s = bt_get_le16(pdu + 1);
    // The smaller of the server's MTU and cust_mtu, but not below the default. With a default of
    // 23 and cust_mtu 247, a server's 185 gives 185, 512 gives 247 and 10 gives 23.
    UINT16 mtu = s < cfg->default_mtu ? cfg->default_mtu : (s < cfg->cust_mtu ? s : cfg->cust_mtu);
    p_conn->gatt.mtu = mtu;
    l2cap_fixed_channel_set_out_mtu(L2CAP_ATT_CID, mtu);
    ble_stack_comm_mtu_change_cb(p_conn);
    return 0;
}

int ble_att_rsp_handle(ble_conn_t *p_conn, const UINT8 *pdu, UINT16 len)
{
    if (p_conn == nullptr || pdu == nullptr || len == 0)
        return BT_INVALIDPARAM;
    // Cleared before anything else, since both the cancel below and a request made from the
    // application's callback need the lock free.
    p_conn->gatt.lock = 0;
    if (pdu[0] == 0x01 && len >= 5) {
        // In an error response byte 1 is the refused opcode and byte 4 the error. 0x0F
        // (insufficient encryption) starts encryption, but the request is not repeated here. 0x11
        // (prepare queue full) on a prepare write cancels the queue; that takes the lock again and
        // changes req_code to kExecute before the callback runs.
        if (pdu[4] == 0x0F)
            ble_stack_start_encryption(p_conn);
        else if (pdu[4] == 0x11 && pdu[1] == 0x16)
            ble_gatt_write_execute_req(p_conn, 0);
    }
    // A PDU longer than the buffer is cut, and buff_len holds the shortened length.
    const UINT16 n = len > BLE_GATT_BUFF_SIZE ? BLE_GATT_BUFF_SIZE : len;
    memcpy(p_conn->gatt.buff, pdu, n);
    p_conn->gatt.buff_len = n;
    ble_stack_cli_gatt_rsp_cb(p_conn);
    return 0;
}

} // extern "C"
