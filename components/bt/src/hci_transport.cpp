/* HCI command and ACL flow, and routing of what the controller sends. */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_main.h"
#include "bt_osi.h"

namespace {

// Sends HCI commands, ACL and SCO packets to the controller and passes received events and ACL
// data upwards. A command is recorded in a locked list and goes out at once or waits for a credit.
// Its completion, read by hci_event_flow_handle, runs the callback and lets a waiting command go,
// while one guard timer watches for a missing answer. ACL packets take a credit of their transport
// and are counted per link, so that completions and disconnections can give credits back. This
// state lives in gCtx, so hci_transport_init must run before commands are accepted.
struct PendingCmd {
    UINT16 opcode;
    hci_cmd_cb_t cb;
    hci_data_t *param;
    bool sent;
};

hci_context_t gCtx;
// Kept outside gCtx, so hci_transport_init leaves registered callbacks in place. A member may be
// null and is tested before it is called.
hci_upper_callbacks_t gUpper;

void reportState(int state)
{
    if (gUpper.state_changed != nullptr)
        gUpper.state_changed(state);
}

// Picks the link table by transport; a value other than LE falls through to the classic table. The
// length travels with the pointer because the two tables have their own sizes.
acl_nack_info_t *slots(UINT8 transport, unsigned *count)
{
    if (transport == HCI_TRANSPORT_LE) {
        *count = HCI_LE_LINKS;
        return gCtx.acl_le_nack;
    }
    *count = HCI_CLASSIC_LINKS;
    return gCtx.acl_classic_nack;
}

// Compares bare 12-bit handles, so the flag bits must be masked off first: 0x2001 has to arrive as
// 0x0001. The in_use test matters because a cleared slot would otherwise match handle 0.
acl_nack_info_t *findSlot(UINT8 transport, UINT16 handle)
{
    unsigned n = 0;
    acl_nack_info_t *s = slots(transport, &n);
    for (unsigned i = 0; i < n; i++) {
        if (s[i].in_use && s[i].handle == handle)
            return &s[i];
    }
    return nullptr;
}

void cmdTimeout(void *record);

// One timer guards the commands in flight. A running timer is only extended and keeps the record
// it was created with; a new one is created when there is none or the extension fails. Dividing by
// 100 turns the configured time into tenths of a second, so 3000 becomes 30.
void armGuard(PendingCmd *rec)
{
    UINT32 tenths = btu_get_bt_stack_config()->hci_config.hci_cmd_timeout / 100;
    if (gCtx.cmd_timer != 0 && uki_change_timer(gCtx.cmd_timer, tenths) == 0)
        return;
    gCtx.cmd_timer = uki_timer_create(tenths, cmdTimeout, rec, UKI_TIMER_ONESHOT);
}

void halSend(hci_data_t *buf)
{
    bt_stack_hal_interface_t *hal = bt_stack_hal_get_interface();
    if (hal->send != nullptr)
        hal->send(buf->hci_type, buf->data, buf->len);
}

void cmdTimeout(void *record)
{
    // The one-shot timer has fired, so its handle is forgotten first; armGuard would otherwise try
    // to extend a timer that is gone.
    gCtx.cmd_timer = 0;
    // Reads the record before the loop below frees it, so this must stay ahead of the loop.
    BT_LOG("[hci_transport]-%s, opcode %#x", __func__, record != nullptr ? static_cast<PendingCmd *>(record)->opcode : 0);
    osi_mutex_lock(&gCtx.cmd_list_lock);
    if (gCtx.cmd_list != nullptr) {
        for (list_node_t *n = list_begin(gCtx.cmd_list); n != nullptr; n = n->next) {
            auto *rec = static_cast<PendingCmd *>(n->data);
            // An unsent command still owns its packet. The packet of a sent one was already freed
            // after it was handed to the HAL.
            if (!rec->sent)
                hci_buffer_free(rec->param);
            osi_free(rec);
        }
        list_clear(gCtx.cmd_list);
    }
    osi_mutex_unlock(&gCtx.cmd_list_lock);
    // The answer that would have brought a new credit count did not come, so one credit is
    // restored; at 0, new commands would only queue. The state callback runs after the unlock and
    // may therefore send a command itself.
    gCtx.command_credits = 1;
    BT_LOG("[hci_transport]-%s end", __func__);
    reportState(BT_STATE_CMD_ERR);
}

// The result is inverted: list_foreach goes on while the callback returns true and hands back the
// node at which it returned false. A match therefore returns false.
BOOL matchOpcode(void *data, void *context)
{
    auto *rec = static_cast<PendingCmd *>(data);
    BT_LOG("[hci_transport]-%s, opcode %#x, pending_cmd opcode %#x", "hci_cmds_callback",
           unsigned(uintptr_t(context)), rec->opcode);
    /* Only a command that went out can be completed. */
    return !(rec->sent && rec->opcode == UINT16(uintptr_t(context)));
}

// Passes over sent records and stops at the first waiting one. Records are appended, so that is
// the oldest.
BOOL firstUnsent(void *data, void *) { return static_cast<PendingCmd *>(data)->sent; }

// Sends at most one waiting command per call. It runs after each completion event that was
// understood, once the new credit count has been stored.
void sendNextQueued()
{
    if (gCtx.command_credits == 0 || gCtx.cmd_list == nullptr)
        return;
    osi_mutex_lock(&gCtx.cmd_list_lock);
    list_node_t *n = list_foreach(gCtx.cmd_list, firstUnsent, nullptr);
    osi_mutex_unlock(&gCtx.cmd_list_lock);
    if (n == nullptr)
        return;
    auto *rec = static_cast<PendingCmd *>(n->data);
    gCtx.command_credits--;
    halSend(rec->param);
    // The packet is finished with, but the record stays listed until its completion arrives. The
    // sent flag keeps cmdTimeout and hci_transport_shutdown from freeing the packet a second time.
    hci_buffer_free(rec->param);
    rec->param = nullptr;
    rec->sent = true;
    armGuard(rec);
}

} // namespace

extern "C" void hci_set_upper_callbacks(const hci_upper_callbacks_t *cbs)
{
    if (cbs != nullptr)
        gUpper = *cbs;
    else
        memset(&gUpper, 0, sizeof(gUpper));
}

extern "C" const hci_context_t *hci_get_context(void) { return &gCtx; }

extern "C" int hci_command_transmit(UINT8 transport, hci_data_t *pdu, hci_cmd_cb_t cb)
{
    BT_LOG("[hci]-%s command_credits=%d", __func__, gCtx.command_credits);
    hci_data_send(transport, HCI_PKT_COMMAND, pdu, cb);
    return 0;
}

extern "C" int hci_acl_transmit(UINT8 transport, hci_data_t *pdu)
{
    BT_LOG("[hci_transports] - %s, acl_classic_credits %d", __func__, gCtx.acl_classic_credits);
    return hci_data_send(transport, HCI_PKT_ACL, pdu, nullptr);
}

extern "C" int hci_sco_transmit(UINT8 transport, hci_data_t *pdu)
{
    return hci_data_send(transport, HCI_PKT_SCO, pdu, nullptr);
}

// The range test relies on the type numbers running from command over ACL to SCO, with events
// above them. A PDU refused here is not freed.
extern "C" int hci_send_raw_pdu(UINT8 transport, UINT8 type, hci_data_t *pdu)
{
    if (type < HCI_PKT_COMMAND || type > HCI_PKT_SCO)
        return BT_INVALIDPARAM;
    return hci_data_send(transport, type, pdu, nullptr);
}

// Takes over the PDU: past the null test it is freed or left in the command list, whatever the
// result, so the caller must not touch it again. BT_PENDING means that a command waits for a
// credit.
extern "C" int hci_data_send(UINT8 transport, UINT8 type, hci_data_t *pdu, hci_cmd_cb_t param)
{
    if (pdu == nullptr)
        return BT_INVALIDPARAM;
    pdu->hci_type = type;
    BT_LOG("[hci_transport]-%s, transport %#x type %#x", __func__, transport, type);
    if (type == HCI_PKT_ACL || type == HCI_PKT_SCO) {
        if (type == HCI_PKT_ACL && (transport == HCI_TRANSPORT_CLASSIC || transport == HCI_TRANSPORT_LE)) {
            // A reference, so that the decrement below changes the counter of the chosen transport
            // itself. SCO packets take no credit.
            UINT16 &credits = transport == HCI_TRANSPORT_LE ? gCtx.acl_le_credits : gCtx.acl_classic_credits;
            if (credits == 0) {
                BT_LOG(transport == HCI_TRANSPORT_LE ? "\n ble_acl no buffer! \n" : "\n classic_acl no buffer! \n");
                hci_buffer_free(pdu);
                return BT_NORESOURCES;
            }
            // The credit taken and the unacknowledged count raised here belong together: if the
            // link ends, hci_process_unack_tx gives back as many credits as the link's nacked
            // count says.
            credits--;
            hci_acl_nack_set(transport, pdu->hci_handle_flags & 0x0FFF, 1, 1);
        }
        /* The header goes into the room reserved in front of the data;
         * a buffer without that room cannot carry it. */
        if (pdu->flags != HCI_BUF_FLAG_HOST || pdu->data - pdu->base < 4) {
            hci_buffer_free(pdu);
            return BT_INVALIDPARAM;
        }
        // Read before the header room is opened, because the length field counts the payload
        // without the header. For an ACL packet with hci_handle_flags 0x2001 and 5 bytes of data,
        // the header becomes 01 20 05 00.
        UINT16 len = pdu->len;
        host_buf_release_header(pdu, 4);
        bt_put_le16(pdu->data, pdu->hci_handle_flags);
        bt_put_le16(pdu->data + 2, len);
    } else if (type == HCI_PKT_COMMAND) {
        // A command holds at least a two-byte opcode and a parameter length byte. A reset is 03 0C
        // 00, which reads as opcode 0x0C03.
        if (pdu->len < 3) {
            hci_buffer_free(pdu);
            return BT_INVALIDPARAM;
        }
        auto *rec = static_cast<PendingCmd *>(osi_calloc(sizeof(PendingCmd)));
        if (rec == nullptr) {
            BT_LOG("[MALLOC]-%s pending_data is NULL\n", __func__);
            hci_buffer_free(pdu);
            return BT_NORESOURCES;
        }
        rec->opcode = bt_get_le16(pdu->data);
        rec->cb = param;
        rec->param = pdu;
        osi_mutex_lock(&gCtx.cmd_list_lock);
        // The record is listed before the credit test, so a command without a credit is already
        // queued. With no list, before the start or after shutdown, the command is refused.
        int ok = gCtx.cmd_list != nullptr && bt_list_append(gCtx.cmd_list, rec);
        osi_mutex_unlock(&gCtx.cmd_list_lock);
        if (!ok) {
            osi_free(rec);
            hci_buffer_free(pdu);
            return BT_NORESOURCES;
        }
        BT_LOG("[hci_transport] cmd credits--: %d, opcode: %#x\n", gCtx.command_credits, rec->opcode);
        // The list now owns the packet; sendNextQueued sends and frees it later.
        if (gCtx.command_credits == 0)
            return BT_PENDING;
        gCtx.command_credits--;
        // Marked as sent before the packet leaves, because matchOpcode ignores unsent records and
        // the answer may come quickly. The pointer is cleared since the packet is freed at the end
        // of this function.
        rec->sent = true;
        rec->param = nullptr;
        armGuard(rec);
    }
    halSend(pdu);
    hci_buffer_free(pdu);
    return BT_SUCCESS;
}

extern "C" int hci_num_cmd_packets_handle(UINT8, const hci_data_t *event)
{
    const UINT8 *p = event->data;
    UINT8 credits;
    UINT16 opcode;
    // Command Complete carries the credit count at byte 2 and the opcode at 3; in Command Status a
    // status byte comes first and moves both up by one. The bytes 0E 04 01 03 0C 00 give 1 credit
    // and opcode 0x0C03.
    if (event->len >= 5 && p[0] == 0x0E) {
        credits = p[2];
        opcode = bt_get_le16(p + 3);
    } else if (event->len >= 6 && p[0] == 0x0F) {
        credits = p[3];
        opcode = bt_get_le16(p + 4);
    } else {
        return 1;
    }
    if (gCtx.cmd_timer != 0) {
        uki_cancel_timer(gCtx.cmd_timer);
        gCtx.cmd_timer = 0;
    }
    // The controller reports how many commands it can take now, so the value replaces the old
    // count and is not added to it.
    gCtx.command_credits = credits;
    BT_LOG("[hci_transport]-%s, credits %#x", __func__, credits);
    if (gCtx.cmd_list == nullptr)
        return 0;
    osi_mutex_lock(&gCtx.cmd_list_lock);
    list_node_t *n = list_foreach(gCtx.cmd_list, matchOpcode, reinterpret_cast<void *>(uintptr_t(opcode)));
    PendingCmd *rec = n != nullptr ? static_cast<PendingCmd *>(n->data) : nullptr;
    if (rec != nullptr)
        list_remove(gCtx.cmd_list, rec);
    osi_mutex_unlock(&gCtx.cmd_list_lock);
    if (rec != nullptr) {
        // Runs outside the lock and after the credits are stored, so the callback may send a
        // command that goes out at once. The record has left the list by then and is freed here.
        if (rec->cb != nullptr)
            rec->cb(event);
        osi_free(rec);
    }
    sendNextQueued();
    return 0;
}

extern "C" int hci_num_acl_packets_handle(const hci_data_t *event)
{
    const UINT8 *p = event->data;
    if (event->len < 3)
        return 2;
    // A claim of 5 entries in a 7-byte event is cut to (7 - 3) / 4 = 1.
    unsigned n = p[2];
    /* The handles and counts the controller claims must lie inside the
     * event. */
    if (3u + 4u * n > event->len)
        n = (event->len - 3u) / 4u;
    UINT8 classicSum = 0, leSum = 0;
    for (unsigned i = 0; i < n; i++) {
        UINT16 handle = bt_get_le16(p + 3 + 2 * i) & 0x0FFF;
        UINT16 count = bt_get_le16(p + 3 + 2 * n + 2 * i);
        if (acl_nack_info_t *s = findSlot(HCI_TRANSPORT_CLASSIC, handle)) {
            // Stops at 0 when the controller reports more packets than were counted for this link,
            // since the unsigned count would wrap.
            s->nacked = count > s->nacked ? 0 : UINT16(s->nacked - count);
            classicSum = UINT8(classicSum + count);
        } else if (acl_nack_info_t *l = findSlot(HCI_TRANSPORT_LE, handle)) {
            l->nacked = count > l->nacked ? 0 : UINT16(l->nacked - count);
            leSum = UINT8(leSum + count);
        }
    }
    if (classicSum != 0) {
        /* Never more credits than the controller has buffers. */
        UINT32 c = UINT32(gCtx.acl_classic_credits) + classicSum;
        // With 3 credits, 2 completed packets and 4 buffers, the sum of 5 is cut to 4. The classic
        // callback receives the credits now available, whereas the LE callback below receives the
        // number just completed.
        gCtx.acl_classic_credits = UINT16(c > gCtx.acl_buffer_count ? gCtx.acl_buffer_count : c);
        BT_LOG("[hci_transport]-%s, acl_classic_credits %d", __func__, gCtx.acl_classic_credits);
        if (gUpper.num_of_complete != nullptr)
            gUpper.num_of_complete(UINT8(gCtx.acl_classic_credits));
    }
    if (leSum != 0) {
        UINT32 c = UINT32(gCtx.acl_le_credits) + leSum;
        gCtx.acl_le_credits = UINT16(c > gCtx.le_acl_buffer_count ? gCtx.le_acl_buffer_count : c);
        if (gUpper.le_num_of_complete != nullptr)
            gUpper.le_num_of_complete(leSum);
    }
    return 2;
}

extern "C" void hci_add_credit_entity(const hci_data_t *event, UINT8 transport)
{
    const UINT8 *p = event->data;
    UINT16 handle;
    // The LE event has a subevent byte before the status, so status and handle sit one byte
    // further on than in the classic event. A failed connection has no link to track.
    if (transport == HCI_TRANSPORT_LE) {
        if (event->len < 6 || p[3] != 0)
            return;
        handle = bt_get_le16(p + 4) & 0x0FFF;
    } else {
        if (event->len < 5 || p[2] != 0)
            return;
        handle = bt_get_le16(p + 3) & 0x0FFF;
    }
    unsigned n = 0;
    acl_nack_info_t *s = slots(transport, &n);
    for (unsigned i = 0; i < n; i++) {
        // Takes the first free slot. When the table is full the link stays untracked, and
        // hci_acl_credits_check then refuses its handle.
        if (!s[i].in_use) {
            s[i].handle = handle;
            s[i].in_use = 1;
            s[i].nacked = 0;
            return;
        }
    }
}

extern "C" void hci_process_unack_tx(const hci_data_t *event)
{
    if (event->len < 5)
        return;
    UINT16 handle = bt_get_le16(event->data + 3) & 0x0FFF;
    static const UINT8 kTransports[] = {HCI_TRANSPORT_LE, HCI_TRANSPORT_CLASSIC};
    for (UINT8 transport : kTransports) {
        acl_nack_info_t *s = findSlot(transport, handle);
        if (s == nullptr)
            continue;
        // Packets still unacknowledged when a link ends get no completion event, so their credits
        // come back here. The count is read before the slot is cleared: with 3 outstanding, 1
        // credit and 8 buffers, the classic credits become 4.
        UINT16 n = s->nacked;
        memset(s, 0, sizeof(*s));
        if (n == 0)
            return;
        if (transport == HCI_TRANSPORT_LE) {
            UINT32 c = gCtx.acl_le_credits + n;
            gCtx.acl_le_credits = UINT16(c > gCtx.le_acl_buffer_count ? gCtx.le_acl_buffer_count : c);
            if (gUpper.le_num_of_complete != nullptr)
                gUpper.le_num_of_complete(UINT8(n));
        } else {
            UINT32 c = gCtx.acl_classic_credits + n;
            gCtx.acl_classic_credits = UINT16(c > gCtx.acl_buffer_count ? gCtx.acl_buffer_count : c);
            if (gUpper.num_of_complete != nullptr)
                gUpper.num_of_complete(UINT8(gCtx.acl_classic_credits));
        }
        return;
    }
}

// Returns 2 for completed packets, 1 for a command event too short to read and 0 otherwise. The LE
// subevents 0x01 and 0x0A are the two forms of connection complete and hold the handle at the same
// place.
extern "C" int hci_event_flow_handle(const hci_data_t *event)
{
    if (event == nullptr || event->len < 2)
        return 0;
    switch (event->data[0]) {
    case 0x03: hci_add_credit_entity(event, HCI_TRANSPORT_CLASSIC); return 0;
    case 0x05: hci_process_unack_tx(event); return 0;
    case 0x0E:
    case 0x0F: return hci_num_cmd_packets_handle(HCI_PKT_EVENT, event);
    case 0x13: return hci_num_acl_packets_handle(event);
    case 0x3E:
        if (event->len >= 3 && (event->data[2] == 0x01 || event->data[2] == 0x0A))
            hci_add_credit_entity(event, HCI_TRANSPORT_LE);
        return 0;
    default: return 0;
    }
}

extern "C" void hci_init_set_cmd_credits(void) { gCtx.command_credits = 1; }

extern "C" UINT8 hci_get_acl_classic_credits(void) { return UINT8(gCtx.acl_classic_credits); }

extern "C" UINT8 hci_get_acl_le_credits(void) { return UINT8(gCtx.acl_le_credits); }

// Masks the flag bits itself, so a raw handle field may be passed. An unknown handle gives 0,
// which is also written to type.
extern "C" int get_transport_by_handle(UINT16 handle, UINT8 *type)
{
    int t = 0;
    if (findSlot(HCI_TRANSPORT_LE, handle & 0x0FFF) != nullptr)
        t = HCI_TRANSPORT_LE;
    else if (findSlot(HCI_TRANSPORT_CLASSIC, handle & 0x0FFF) != nullptr)
        t = HCI_TRANSPORT_CLASSIC;
    if (type != nullptr)
        *type = UINT8(t);
    return t;
}

// Returns 0 when a packet may be sent. It reserves nothing: the credit is taken in hci_data_send,
// so another sender can use it up in between.
extern "C" int hci_acl_credits_check(UINT16 handle)
{
    int t = get_transport_by_handle(handle, nullptr);
    if (t == HCI_TRANSPORT_LE)
        return gCtx.acl_le_credits > 0 ? 0 : BT_NORESOURCES;
    if (t == HCI_TRANSPORT_CLASSIC)
        return gCtx.acl_classic_credits > 0 ? 0 : BT_NORESOURCES;
    return BT_NORESOURCES;
}

extern "C" void hci_acl_nack_set(UINT8 transport, UINT16 handle, BOOL mark, UINT16 num)
{
    unsigned n = 0;
    acl_nack_info_t *s = slots(transport, &n);
    for (unsigned i = 0; i < n; i++) {
        if (!s[i].in_use || s[i].handle != handle)
            continue;
        if (mark)
            s[i].nacked = UINT16(s[i].nacked + num);
        else
            s[i].nacked = num > s[i].nacked ? 0 : UINT16(s[i].nacked - num);
    }
}

// The credits start at the full buffer count. Clearing the table also forgets the classic links
// already in it, so this belongs before the first connection.
extern "C" void hci_read_buf_size_event_handle(UINT16 acl_size, UINT8 sco_size, UINT16 max_acl_count,
                                                UINT16 max_sco_count)
{
    gCtx.acl_data_size = acl_size;
    gCtx.sco_data_size = sco_size;
    gCtx.acl_buffer_count = max_acl_count;
    gCtx.sco_buffer_count = max_sco_count;
    gCtx.acl_classic_credits = max_acl_count;
    gCtx.sco_classic_credits = max_sco_count;
    memset(gCtx.acl_classic_nack, 0, sizeof(gCtx.acl_classic_nack));
}

extern "C" void hci_rx_data_receive(hci_data_t *hci_data)
{
    BT_LOG("[hci]-%s", __func__);
    if (hci_data == nullptr) {
        BT_LOG("[hci]-%s,no buff malloc!!", __func__);
        return;
    }
    BT_LOG("hci_data->hci_type %#x", hci_data->hci_type);
    module_message_t msg = {};
    if (hci_data->hci_type == HCI_PKT_EVENT) {
        msg.msg_id = HCI_EVENT_MSG;
        msg.dest_id = BT_MODULE_MGR;
        msg.data = hci_data;
        // The buffer is freed here only when delivery fails; otherwise it belongs to the receiver.
        if (!bt_main_deliver_direct(&msg))
            host_buf_hci_buf_free(hci_data);
    } else if (hci_data->hci_type == HCI_PKT_ACL) {
        // Splits the header field: 0x2001 becomes handle 0x0001 and flags 0x2000. The struct lives
        // on this stack frame, so its address must not be kept beyond the delivery call.
        l2cap_data_msg_t d = {UINT16(hci_data->hci_handle_flags & 0x0FFF), UINT16(hci_data->hci_handle_flags & 0xF000),
                              hci_data};
        msg.msg_id = HCI_ACL_MSG;
        msg.dest_id = BT_MODULE_L2CAP;
        msg.data = &d;
        if (!bt_main_deliver_direct(&msg))
            host_buf_hci_buf_free(hci_data);
    } else {
        host_buf_hci_buf_free(hci_data);
    }
}

extern "C" int hci_get_cmd_buf(UINT16 length, UINT8, hci_data_t **buf)
{
    *buf = host_buf_get_hci_buf(HCI_PKT_COMMAND, 0, length);
    return *buf != nullptr ? 0 : BT_NORESOURCES;
}

extern "C" int bt_hci_get_write_buffer(UINT8 transport, UINT16 handle, UINT16 length, UINT8, hci_data_t **buf)
{
    (void)transport;
    *buf = nullptr;
    if (hci_acl_credits_check(handle) != 0) {
        BT_LOG("[hci_bufalloc] - %s, no acl credits", __func__);
        return BT_NORESOURCES;
    }
    // Keeps the four header bytes added below from overflowing 16 bits: the largest length let
    // through, 65527, becomes 65531.
    if (length > 0xFFFF - 8) {
        BT_LOG("[hci_bufalloc] - %s, get hci_buf fail", __func__);
        return BT_NORESOURCES;
    }
    *buf = host_buf_get_hci_buf(HCI_PKT_ACL, handle, UINT16(length + 4));
    if (*buf == nullptr) {
        BT_LOG("[hci_bufalloc] - %s, get hci_buf fail", __func__);
        return BT_NORESOURCES;
    }
    return 0;
}

// The flags tell which allocator the buffer came from, so they must still be intact when it is
// freed. Null is accepted.
extern "C" int hci_buffer_free(hci_data_t *buf)
{
    if (buf == nullptr)
        return 0;
    if (buf->flags == HCI_BUF_FLAG_HOST || buf->flags == HCI_BUF_FLAG_RECEIVED)
        host_buf_hci_buf_free(buf);
    else
        host_buf_free(buf);
    return 0;
}

extern "C" void hci_transport_init(void)
{
    // Wipes the list pointer too, so hci_transport_shutdown has to run before a second start or
    // the old list is lost.
    memset(&gCtx, 0, sizeof(gCtx));
    gCtx.cmd_list = list_new();
    osi_mutex_new(&gCtx.cmd_list_lock);
    gCtx.command_credits = 1;
    BT_LOG("[hci_transport]-%s", __func__);
}

extern "C" void hci_transport_shutdown(void)
{
    if (gCtx.cmd_list != nullptr) {
        for (list_node_t *n = list_begin(gCtx.cmd_list); n != nullptr; n = n->next) {
            auto *rec = static_cast<PendingCmd *>(n->data);
            // Only waiting commands still own a packet. Their callbacks are not run.
            if (!rec->sent)
                hci_buffer_free(rec->param);
            osi_free(rec);
        }
        list_free(gCtx.cmd_list);
        gCtx.cmd_list = nullptr;
    }
    osi_mutex_free(&gCtx.cmd_list_lock);
}
