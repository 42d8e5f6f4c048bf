/* L2CAP's LE fixed channels: the ATT channel (CID 4), the LE signalling
 * channel (CID 5) and the SMP channel (CID 6). Their records are created
 * and released by their owners; received PDUs go to the owning module as
 * fixed-channel data, and the LE signalling channel answers the peer's
 * connection-parameter requests. The LE stack reaches L2CAP's link
 * records through the hooks it registers. */
#include <string.h>

#include "ble_att.h"
#include "l2cap_internal.h"

namespace l2cap {
namespace {

// Keeps one static record per fixed CID and routes data both ways through it. An incoming PDU is
// measured by fixedAccepts and handed to the record's module by fixedDeliver; an outgoing one gets
// its buffer from fixedWriteBuffer and goes through fixedWrite to sendPdu. A record must be
// allocated before its handle or MTU can be set, and a write is refused until the handle is
// non-zero. LE signalling does not use the records: leSignalling walks the raw bytes and answers
// through l2cap_send_le_signal. Link lookups depend on gLeHooks, which may be empty.
struct FixedChannel {
    bool used;
    UINT8 module_id;
    UINT16 handle;
    UINT16 inMTU;
    UINT16 outMTU;
};

FixedChannel gFixed[3]; /* CIDs 4, 5, 6 */
l2cap_le_hooks_t gLeHooks;

// Gives null both for a CID outside 4 to 6 and for a record not allocated, so callers need a
// single check.
FixedChannel *fixed(UINT16 cid)
{
    if (cid < L2CAP_ATT_CID || cid > L2CAP_SMP_CID)
        return nullptr;
    FixedChannel *f = &gFixed[cid - L2CAP_ATT_CID];
    return f->used ? f : nullptr;
}

// Code 0x01 is Command Reject, and reason 0 means "command not understood", which carries no
// further data.
void sendReject(UINT16 handle, UINT8 identifier)
{
    const UINT8 reason[2] = {0, 0};
    l2cap_send_le_signal(handle, 0x01, identifier, reason, sizeof reason);
}

void connParamUpdateRequest(UINT16 handle, UINT8 identifier, const UINT8 *d, UINT16 len)
{
    if (len < 8) {
        sendReject(handle, identifier);
        return;
    }
    // Four little-endian 16-bit fields: minimum interval, maximum interval, latency and
    // supervision timeout. They are why at least 8 bytes are required above; bytes after them are
    // ignored.
    UINT16 params[4];
    for (int i = 0; i < 4; i++)
        params[i] = bt_get_le16(d + 2 * i);
    UINT8 result[2] = {0, 0};
    // params[2] is the latency: 501 is answered with result 1 (rejected), while 500 goes on. The
    // result is little-endian, so its low byte comes first.
    if (params[2] > 500) {
        result[0] = 1;
        l2cap_send_le_signal(handle, 0x13, identifier, result, sizeof result);
        return;
    }
    UINT8 role = 0;
    const bool known = gLeHooks.find_link != nullptr && gLeHooks.find_link(handle, nullptr, &role) != 0;
    if (known && role == 0) { /* only a central applies parameters */
        sendReject(handle, identifier);
        return;
    }
    // The response is sent before the hook is called, so the peer's request is answered before the
    // update begins.
    l2cap_send_le_signal(handle, 0x13, identifier, result, sizeof result);
    if (known && gLeHooks.conn_param_update != nullptr)
        gLeHooks.conn_param_update(handle, params);
}

} // namespace

// CID 5 is left out on purpose of this test, although the record lookup covers 4 to 6.
bool isFixedCid(UINT16 cid) { return cid == L2CAP_ATT_CID || cid == L2CAP_SMP_CID; }

bool fixedAccepts(UINT16 cid, UINT16 length)
{
    FixedChannel *f = fixed(cid);
    return f != nullptr && length <= f->inMTU;
}

bool leLinkAddr(UINT16 handle, UINT8 *addr)
{
    return gLeHooks.find_link != nullptr && gLeHooks.find_link(handle, addr, nullptr) != 0;
}

bool isLeHandle(UINT16 handle)
{
    return gLeHooks.find_link != nullptr && gLeHooks.find_link(handle, nullptr, nullptr) != 0;
}

// Owns buf from entry: it is freed when the channel is not allocated or the delivery fails, and
// otherwise passes to the receiver. The message body m lives on this stack frame, so a receiver
// must copy what it needs before returning.
void fixedDeliver(UINT16 handle, UINT16 cid, hci_data_t *buf)
{
    FixedChannel *f = fixed(cid);
    if (f == nullptr) {
        host_buf_hci_buf_free(buf);
        return;
    }
    l2cap_fixed_data_msg_t m = {handle, cid, buf};
    module_message_t msg = {};
    msg.msg_id = L2CA_FIXED_DATA_IND;
    msg.source_id = BT_MODULE_L2CAP;
    msg.dest_id = f->module_id;
    msg.data = &m;
    if (!bt_main_deliver_direct(&msg))
        host_buf_hci_buf_free(buf);
}

void leSignalling(UINT16 handle, const UINT8 *p, UINT16 len)
{
    while (len >= 4) {
        const UINT8 code = p[0], identifier = p[1];
        const UINT16 dlen = bt_get_le16(p + 2);
        // The sum is made in 32 bits, so a length of 0xFFFF gives 65539 and cannot wrap. A command
        // longer than the remaining bytes ends the walk without an answer.
        if (UINT32(dlen) + 4 > len)
            return;
        switch (code) {
        case 0x12: connParamUpdateRequest(handle, identifier, p + 4, dlen); break;
        case 0x13: BT_LOG("[bt_l2cap]connection parameter update response, result %d", dlen >= 2 ? p[4] : -1); break;
        case 0x01: break; /* a peer's Command Reject */
        default: sendReject(handle, identifier); break;
        }
        p += 4 + dlen;
        len = UINT16(len - 4 - dlen);
    }
}

bool fixedWriteBuffer(UINT16 cid, UINT16 len, hci_data_t **buf, int *result)
{
    if (cid < L2CAP_ATT_CID || cid > L2CAP_SMP_CID)
        return false;
    FixedChannel *f = fixed(cid);
    *buf = nullptr;
    if (f == nullptr) {
        *result = BT_INVALIDPARAM;
        return true;
    }
    *buf = host_buf_get_hci_buf(HCI_PKT_ACL, f->handle, UINT16(len + 4));
    if (*buf == nullptr) {
        *result = BT_NORESOURCES;
        return true;
    }
    // The 4 extra bytes are room for the L2CAP header that sendPdu puts before buf->data: a
    // 23-byte payload asks for 27.
    host_buf_reserve_header(*buf, 4);
    *result = 0;
    return true;
}

bool fixedWrite(UINT16 cid, hci_data_t *buf, int *result)
{
    if (cid < L2CAP_ATT_CID || cid > L2CAP_SMP_CID)
        return false;
    FixedChannel *f = fixed(cid);
    // A refused buffer is not freed here and stays with the caller; once sendPdu is called, it has
    // the buffer.
    if (f == nullptr || buf == nullptr || f->handle == 0)
        *result = BT_INVALIDPARAM;
    else if (buf->len > f->outMTU)
        *result = BT_INVALIDPARAM;
    else if (buf->flags != HCI_BUF_FLAG_HOST || buf->data - buf->base < 8)
        *result = BT_INVALIDPARAM;
    else
        *result = sendPdu(f->handle, cid, buf);
    return true;
}

bool fixedOutMtu(UINT16 cid, UINT16 *mtu)
{
    FixedChannel *f = fixed(cid);
    if (f == nullptr)
        return false;
    *mtu = f->outMTU;
    return true;
}

} // namespace l2cap

using namespace l2cap;

// Allocating again wipes the record, so its handle returns to 0 and fixedWrite refuses until
// l2cap_fixed_channel_set_handle is called.
extern "C" int l2cap_alloc_fixed_channel(UINT16 cid)
{
    if (cid < L2CAP_ATT_CID || cid > L2CAP_SMP_CID)
        return 0;
    FixedChannel &f = gFixed[cid - L2CAP_ATT_CID];
    const ble_le_config_t *cfg = ble_stack_le_config();
    f = FixedChannel{};
    f.used = true;
    f.module_id = cid == L2CAP_SMP_CID ? BT_MODULE_SMP : BT_MODULE_ATT;
    /* SMP's largest PDU (the public key) is 65 bytes on either side. */
    f.outMTU = cid == L2CAP_SMP_CID ? 65 : cfg->default_mtu;
    f.inMTU = cid == L2CAP_SMP_CID ? 65 : cfg->stack_mtu;
    return 0;
}

extern "C" int l2cap_free_fixed_channel(UINT16 cid)
{
    if (cid >= L2CAP_ATT_CID && cid <= L2CAP_SMP_CID)
        gFixed[cid - L2CAP_ATT_CID] = FixedChannel{};
    return 0;
}

extern "C" int l2cap_fixed_channel_set_handle(UINT16 cid, UINT16 handle)
{
    FixedChannel *f = fixed(cid);
    if (f == nullptr)
        return BT_INVALIDPARAM;
    f->handle = handle;
    return 0;
}

extern "C" int l2cap_fixed_channel_set_out_mtu(UINT16 cid, UINT16 mtu)
{
    FixedChannel *f = fixed(cid);
    if (f == nullptr)
        return BT_INVALIDPARAM;
    f->outMTU = mtu;
    return 0;
}

extern "C" void l2cap_set_le_hooks(const l2cap_le_hooks_t *hooks)
{
    // The hooks are copied, so the caller's structure need not outlive the call; null clears them,
    // and link lookups then report no link.
    gLeHooks = hooks != nullptr ? *hooks : l2cap_le_hooks_t{};
}

extern "C" int l2cap_send_le_signal(UINT16 handle, UINT8 code, UINT8 identifier, const UINT8 *data, UINT16 data_len)
{
    // 23 is the smallest LE signalling MTU, and 4 of it go to the command header, leaving 19 bytes
    // of data. The buffer below adds 8: that header and the L2CAP one.
    if (data_len > 23 - 4)
        return BT_INVALIDPARAM;
    hci_data_t *buf = host_buf_get_hci_buf(HCI_PKT_ACL, handle, UINT16(8 + data_len));
    if (buf == nullptr)
        return BT_NORESOURCES;
    host_buf_reserve_header(buf, 4);
    UINT8 *p = buf->data;
    p[0] = code;
    p[1] = identifier;
    bt_put_le16(p + 2, data_len);
    if (data_len > 0)
        memcpy(p + 4, data, data_len);
    return sendPdu(handle, L2CAP_LE_SIGNALLING_CID, buf);
}
