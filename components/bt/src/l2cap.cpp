/* L2CAP: reassembly of inbound PDUs per link and the signalling answers
 * that need no channel. */
#include <string.h>

#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_osi.h"

namespace {

struct Link {
    bool in_use;
    UINT16 handle;
    UINT8 *cur_buf; /* a PDU being reassembled */
    UINT16 cur_len; /* bytes collected */
    UINT16 length;  /* its announced length */
    UINT16 segment_cid;
};

Link gLinks[L2CAP_MAX_LINKS];

Link *findLink(UINT16 handle, bool create)
{
    for (Link &l : gLinks) {
        if (l.in_use && l.handle == handle)
            return &l;
    }
    /* A handle the device manager does not know is no link of ours. */
    if (!create || bt_stack_find_conn_by_handle(handle) == nullptr)
        return nullptr;
    for (Link &l : gLinks) {
        if (!l.in_use) {
            l = Link{};
            l.in_use = true;
            l.handle = handle;
            return &l;
        }
    }
    return nullptr;
}

void dropPartial(Link *l)
{
    osi_free(l->cur_buf);
    l->cur_buf = nullptr;
    l->cur_len = l->length = 0;
}

void reject(UINT16 handle, UINT8 identifier, UINT16 reason)
{
    UINT8 d[2];
    bt_put_le16(d, reason);
    l2cap_send_signal(handle, L2CAP_COMMAND_REJECT, identifier, d, 2);
}

/* One signalling PDU: command after command while they parse. */
void signalling(UINT16 handle, const UINT8 *p, UINT16 len)
{
    while (len > 0) {
        l2cap_pdu_t pdu = {};
        UINT16 used = host_l2cap_parse_command(p, len, &pdu);
        if (used == 0) {
            /* A command that does not fit its own length or fields. */
            reject(handle, len >= 2 ? p[1] : 0, 0);
            return;
        }
        switch (pdu.opcode) {
        case L2CAP_ECHO_REQUEST:
            l2cap_send_signal(handle, L2CAP_ECHO_RESPONSE, pdu.identifier, pdu.p_data, pdu.length);
            break;
        case L2CAP_INFORMATION_REQUEST: {
            UINT8 d[12] = {};
            UINT16 n = 4;
            bt_put_le16(d, pdu.info_type);
            if (pdu.info_type == 1) { /* connectionless MTU */
                bt_put_le16(d + 4, btu_get_bt_stack_config()->l2cap_config.max_broadcast_mtu);
                n = 6;
            } else if (pdu.info_type == 2) { /* extended features */
                bt_put_le32(d + 4, btu_get_bt_stack_config()->l2cap_config.extended_features);
                n = 8;
            } else if (pdu.info_type == 3) { /* fixed channels: signalling */
                d[4] = 0x02;
                n = 12;
            } else {
                bt_put_le16(d + 2, 1); /* not supported */
            }
            l2cap_send_signal(handle, L2CAP_INFORMATION_RESPONSE, pdu.identifier, d, n);
            break;
        }
        case L2CAP_CONNECTION_REQUEST: {
            UINT8 d[8] = {};
            bt_put_le16(d + 2, pdu.src_cid);
            bt_put_le16(d + 4, 2); /* PSM not supported */
            l2cap_send_signal(handle, L2CAP_CONNECTION_RESPONSE, pdu.identifier, d, 8);
            break;
        }
        case L2CAP_COMMAND_REJECT:
        case L2CAP_ECHO_RESPONSE:
        case L2CAP_INFORMATION_RESPONSE:
            break;
        case L2CAP_CONFIGURATION_REQUEST:
        case L2CAP_DISCONNECTION_REQUEST: {
            /* No channel carries that CID. */
            UINT8 d[6];
            bt_put_le16(d, 2);
            bt_put_le16(d + 2, pdu.dest_cid);
            bt_put_le16(d + 4, pdu.src_cid);
            l2cap_send_signal(handle, L2CAP_COMMAND_REJECT, pdu.identifier, d, 6);
            return;
        }
        default:
            reject(handle, pdu.identifier, 0);
            return;
        }
        p += used;
        len = UINT16(len - used);
    }
}

void deliver(UINT16 handle, UINT16 cid, const UINT8 *p, UINT16 len)
{
    if (cid == L2CAP_SIGNALLING_CID)
        signalling(handle, p, len);
    /* Other channels are dropped until the channel layer exists. */
}

} // namespace

extern "C" int l2cap_send_signal(UINT16 handle, UINT8 code, UINT8 identifier, const UINT8 *data, UINT16 data_len)
{
    const UINT16 l2len = UINT16(4 + data_len);
    if (l2len > L2CAP_SIGNALLING_MTU + 4)
        return BT_INVALIDPARAM;
    hci_data_t *buf = nullptr;
    int r = bt_hci_get_write_buffer(HCI_TRANSPORT_CLASSIC, handle, l2len, 0, &buf);
    if (r != 0)
        return r;
    UINT8 *p = buf->data;
    bt_put_le16(p, l2len);
    bt_put_le16(p + 2, L2CAP_SIGNALLING_CID);
    p[4] = code;
    p[5] = identifier;
    bt_put_le16(p + 6, data_len);
    if (data_len > 0)
        memcpy(p + 8, data, data_len);
    buf->len = UINT16(4 + l2len);
    buf->hci_handle_flags = UINT16((handle & 0x0FFF) | 0x2000);
    return hci_acl_transmit(HCI_TRANSPORT_CLASSIC, buf);
}

extern "C" int host_l2cap_sar_data_ind(UINT16 handle, hci_data_t *buf, UINT16 flags)
{
    BT_LOG("%s, handle: %d", __func__, handle);
    if (buf == nullptr)
        return BT_UNKNOWNERROR;
    Link *l = findLink(handle, true);
    if (l == nullptr) {
        BT_LOG("%s,BT_INVALIDPARAM,handle:%d,", __func__, handle);
        host_buf_hci_buf_free(buf);
        return BT_INVALIDPARAM;
    }
    if (buf->len == 0) {
        host_buf_hci_buf_free(buf);
        return BT_UNKNOWNERROR;
    }
    if (flags == 0x1000) { /* continuing fragment */
        if (l->cur_buf == nullptr || UINT32(l->cur_len) + buf->len > l->length) {
            dropPartial(l);
            host_buf_hci_buf_free(buf);
            return 0;
        }
        memcpy(l->cur_buf + l->cur_len, buf->data, buf->len);
        l->cur_len = UINT16(l->cur_len + buf->len);
        host_buf_hci_buf_free(buf);
        if (l->cur_len == l->length) {
            UINT8 *pdu = l->cur_buf;
            l->cur_buf = nullptr;
            deliver(handle, l->segment_cid, pdu, l->length);
            osi_free(pdu);
            l->cur_len = l->length = 0;
        }
        return 0;
    }
    if (flags < 0x2000) {
        host_buf_hci_buf_free(buf);
        return BT_INVALIDPARAM;
    }
    dropPartial(l);
    if (buf->len < 4) {
        host_buf_hci_buf_free(buf);
        return BT_PROTOERROR;
    }
    const UINT16 length = bt_get_le16(buf->data), cid = bt_get_le16(buf->data + 2);
    const UINT16 n = UINT16(buf->len - 4);
    int err = 0;
    if (length < n)
        err = BT_PROTOERROR;
    else if ((cid == L2CAP_SIGNALLING_CID || cid == L2CAP_LE_SIGNALLING_CID) && length > L2CAP_SIGNALLING_MTU)
        err = BT_PROTOERROR;
    else if (cid == 0x0002 && length > btu_get_bt_stack_config()->l2cap_config.max_broadcast_mtu + 4)
        err = BT_PROTOERROR;
    if (err != 0) {
        BT_LOG("%s, dropped: length %d, fragment %d, cid %#x", __func__, length, n, cid);
        host_buf_hci_buf_free(buf);
        return err;
    }
    if (length == n) {
        deliver(handle, cid, buf->data + 4, length);
        host_buf_hci_buf_free(buf);
        return 0;
    }
    l->cur_buf = static_cast<UINT8 *>(osi_malloc(length));
    if (l->cur_buf == nullptr) {
        host_buf_hci_buf_free(buf);
        return BT_UNKNOWNERROR;
    }
    memcpy(l->cur_buf, buf->data + 4, n);
    l->cur_len = n;
    l->length = length;
    l->segment_cid = cid;
    host_buf_hci_buf_free(buf);
    return 0;
}

extern "C" void bt_l2cap_module_msg_dispatch(module_message_t *msg)
{
    if (msg->msg_id == HCI_ACL_MSG) {
        auto *d = static_cast<l2cap_data_msg_t *>(msg->data);
        host_l2cap_sar_data_ind(d->handle, d->pdu, d->flags);
    } else if (msg->msg_id == MGR_DISCONNECT_IND) {
        const UINT16 handle = UINT16(uintptr_t(msg->data) & 0x0FFF);
        if (Link *l = findLink(handle, false)) {
            dropPartial(l);
            l->in_use = false;
        }
    }
}

extern "C" void host_l2cap_layer_ctrl(UINT8 flag)
{
    if (flag & (BT_LAYER_START | BT_LAYER_STOP)) {
        for (Link &l : gLinks) {
            osi_free(l.cur_buf);
            l = Link{};
        }
        host_l2cap_enc_set_cur_ident(68);
    }
}
