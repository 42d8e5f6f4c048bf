/* AVCTP and AVRCP (module 12): the service records, connections of the
 * control channel (found by SDP first) and of a peer's browsing channel,
 * the frame builders, and the handling of the peer's commands and
 * responses. Runs on the Bluetooth Task. */
#include <string.h>

#include "bt_avrcp.h"
#include "bt_l2cap.h"
#include "bt_osi.h"
#include "bt_sdp.h"

namespace {

/* A connection's record with what ties it to the device manager's record
 * (which has no field for it). The record comes first: a pointer to the
 * node is a pointer to the record. */
struct Node {
    bt_avrcp_t rec;
    // Half of the lookup key: nodeOf() wants this pointer and the address to match. The device
    // manager's record can come to serve another peer, and then the pointer alone would find the
    // old peer's state.
    const bt_conn_t *conn;
    // Copied when the node is made, so it still names the original peer after conn->dev.bdAddress
    // has changed.
    UINT8 addr[6];
    Node *next;
};

// Copied into each record by allocRecord(). A later avrcp_set_role() therefore affects records
// made from then on, not those already in the list.
bt_avrcp_role_t avrcp_role = BT_AVRCP_ROLE_TG;
avrcp_config_t avrcp_config = {0x1001, 1, 0};
// Singly linked, newest first, and the owner of its nodes. A node leaves through
// avrcp_free_record(), through allocRecord() when its connection is taken over, or through
// freeAllRecords() when the layer stops.
Node *gRecords;
t_SDP_serviceRecord *gServices; /* the target's and the controller's, heap */

constexpr UINT8 kCompany[3] = {0x00, 0x19, 0x58};
constexpr UINT8 kPanel = 0x48;
constexpr UINT8 kUnit = 0xFF;
// Versions hold the major number in the high byte and the minor in the low one, so 0x0106 reads as
// 1.6. allocRecord() also puts this value in ver_info.
constexpr UINT16 kAvrcpVersion = 0x0106;
constexpr UINT16 kAvctpVersion = 0x0104;

/* ---- service records ---- */

const t_SDP_dataElement kTgClass[] = {{1, SDP_UUID, 0, 0x110C}};
const t_SDP_dataElement kCtClass[] = {{1, SDP_UUID, 0, 0x110E}, {1, SDP_UUID, 0, 0x110F}};
// Size code 1 marks a two-byte value, which takes three bytes on the wire with its head. The two
// elements here make 6, the length that kControlStack must state for this table.
const t_SDP_dataElement kL2capControl[] = {{1, SDP_UUID, 0, 0x0100}, {1, SDP_UINT, 0, AVCTP_PSM}};
const t_SDP_dataElement kL2capBrowsing[] = {{1, SDP_UUID, 0, 0x0100}, {1, SDP_UINT, 0, AVCTP_BROWSING_PSM}};
const t_SDP_dataElement kAvctp[] = {{1, SDP_UUID, 0, 0x0017}, {1, SDP_UINT, 0, kAvctpVersion}};
// Size code 5 puts the length in one extra byte, so a sequence costs two bytes plus its contents.
// Two inner sequences of 2 + 6 bytes make the 16 given for attribute 0x0004. Lengths are written
// by hand: a change to an inner table must be carried through every sequence around it.
const t_SDP_dataElement kControlStack[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kL2capControl)},
                                           {5, SDP_SEQUENCE, 6, uintptr_t(kAvctp)}};
const t_SDP_dataElement kBrowsingStack[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kL2capBrowsing)},
                                            {5, SDP_SEQUENCE, 6, uintptr_t(kAvctp)}};
// One level deeper than the control stack: the 16 bytes of kBrowsingStack plus a two-byte head
// make the 18 stated for attribute 0x000D.
const t_SDP_dataElement kAdditional[] = {{5, SDP_SEQUENCE, 16, uintptr_t(kBrowsingStack)}};
const t_SDP_dataElement kProfile[] = {{1, SDP_UUID, 0, 0x110E}, {1, SDP_UINT, 0, kAvrcpVersion}};
const t_SDP_dataElement kProfiles[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kProfile)}};

// The sequence lengths count the bytes of the contents, not the elements: 3 for one UUID, 8 for a
// profile sequence of 2 + 6.
const t_SDP_attribute kTgAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kTgClass)}},
    {0x0004, {5, SDP_SEQUENCE, 16, uintptr_t(kControlStack)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kProfiles)}},
    {0x000D, {5, SDP_SEQUENCE, 18, uintptr_t(kAdditional)}},
    {0x0311, {1, SDP_UINT, 0, 0x0003}},
};
// Differs from the target's table in its two class UUIDs (2 x 3 = 6 bytes) and in having no 0x000D
// entry, so the browsing channel is advertised by the target's record alone.
const t_SDP_attribute kCtAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 6, uintptr_t(kCtClass)}},
    {0x0004, {5, SDP_SEQUENCE, 16, uintptr_t(kControlStack)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kProfiles)}},
    {0x0311, {1, SDP_UINT, 0, 0x0003}},
};

/* Takes the records out of the database when they are still there (the
 * database forgets them by itself when the SDP server restarts). */
void unlinkServices()
{
    for (int i = 0; gServices != nullptr && i < 2; i++) {
        const t_SDP_serviceRecord *found = nullptr;
        // A handle that is still valid is not enough. After a server restart it may belong to
        // another record, so the database must also point back at this very entry before the entry
        // is removed.
        if (gServices[i].handle != 0 && bt_sdp_valid_record(gServices[i].handle, &found) && found == &gServices[i])
            bt_sdp_remove_service(gServices[i].handle);
    }
}

void avrcp_remove_service()
{
    // Has to come before the free, since the database refers to these structures by address.
    unlinkServices();
    osi_free(gServices);
    gServices = nullptr;
}

void avrcp_register_service()
{
    // The assignments below overwrite both records, handles included. Records still in the
    // database must be taken out while their handles are known.
    unlinkServices();
    // A restart uses the same block again, so repeated starts allocate once.
    // avrcp_remove_service() resets the pointer and the next start allocates anew.
    if (gServices == nullptr)
        gServices = static_cast<t_SDP_serviceRecord *>(osi_calloc(2 * sizeof(t_SDP_serviceRecord)));
    if (gServices == nullptr) {
        BT_LOG("[avrcp]-%s no memory for the service records", __func__);
        return;
    }
    gServices[0] = {UINT8(sizeof(kTgAttrs) / sizeof(kTgAttrs[0])), 0, kTgAttrs, nullptr};
    gServices[1] = {UINT8(sizeof(kCtAttrs) / sizeof(kCtAttrs[0])), 0, kCtAttrs, nullptr};
    bthost_sdp_add_service(&gServices[0]);
    bthost_sdp_add_service(&gServices[1]);
}


/* ---- records ---- */

Node *nodeOf(const bt_conn_t *c)
{
    // A null connection matches nothing, which lets callers pass on the result of a failed address
    // lookup and test just the record they get back.
    for (Node *n = gRecords; n != nullptr; n = n->next)
        if (c != nullptr && n->conn == c && memcmp(n->addr, c->dev.bdAddress, 6) == 0)
            return n;
    return nullptr;
}

bt_avrcp_t *recordOf(const bt_conn_t *c)
{
    Node *n = nodeOf(c);
    return n != nullptr ? &n->rec : nullptr;
}

void unlink(Node *gone)
{
    // Walks the links rather than the nodes, so removing the head needs no special case. The node
    // is only taken out of the list: freeing it stays with the caller, and a node not in the list
    // changes nothing.
    for (Node **p = &gRecords; *p != nullptr; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            return;
        }
}

/* A new zeroed record for the connection; a stale one left by an earlier
 * peer on the same device-manager record is dropped. */
bt_avrcp_t *allocRecord(bt_conn_t *c)
{
    // Compares the pointer without the address, unlike nodeOf(), because the node to drop is the
    // one whose address no longer fits. This keeps at most one node per connection, so the search
    // can end at the first hit. It must end there, as n has been freed.
    for (Node *n = gRecords; n != nullptr; n = n->next)
        if (n->conn == c) {
            unlink(n);
            osi_free(n);
            break;
        }
    auto *n = static_cast<Node *>(osi_calloc(sizeof(Node)));
    if (n == nullptr)
        return nullptr;
    // The rest stays zero from the allocation. A zero sdp_status is what makes the first
    // avrcp_connect_req() search the peer before it connects.
    n->rec.ver_info = kAvrcpVersion;
    n->rec.role = UINT8(avrcp_role);
    n->conn = c;
    memcpy(n->addr, c->dev.bdAddress, 6);
    n->next = gRecords;
    gRecords = n;
    return &n->rec;
}

void freeAllRecords()
{
    while (gRecords != nullptr) {
        Node *n = gRecords;
        // The head moves on before the node is freed, because the link lives inside the node.
        gRecords = n->next;
        osi_free(n);
    }
}

UINT8 storedVolume()
{
    const bt_stack_storage_t *s = DB_GetStorage();
    // Volumes are seven bits wide, 0 to 127. Without storage the middle value 63 is used.
    return s != nullptr ? UINT8(s->volume & 0x7F) : 63;
}

/* ---- frames ---- */

/* Sends one single-packet frame: the AVCTP header, then `avc`. */
int sendFrame(bt_avrcp_t *r, bool response, UINT8 label, const UINT8 *avc, UINT16 avcLen)
{
    hci_data_t *buf = nullptr;
    const UINT16 len = UINT16(3 + avcLen);
    // The buffer belongs to this function until l2cap_write() accepts it. If the write fails, it
    // is given back below.
    if (l2cap_get_write_buffer(r->cid, len, &buf) != 0 || buf == nullptr) {
        BT_LOG("[avrcp]-%s no buffer on cid %#x", __func__, r->cid);
        return BT_NORESOURCES;
    }
    // The label fills the upper four bits, the packet type bits 2 and 3, and the response flag bit
    // 1. With the single-packet type being 0, a response with label 5 starts with 0x52 and a
    // command with 0x50.
    buf->data[0] = UINT8((label << 4) | (AVCTP_PACKET_SINGLE << 2) | ((response ? 1 : 0) << 1));
    buf->data[1] = UINT8(AVCTP_PID_AV_REMOTE_CONTROL >> 8);
    buf->data[2] = UINT8(AVCTP_PID_AV_REMOTE_CONTROL & 0xFF);
    memcpy(buf->data + 3, avc, avcLen);
    buf->len = len;
    const int rc = l2cap_write(r->cid, buf);
    if (rc != 0)
        l2cap_free_write_buffer(buf);
    return rc;
}

/* A vendor-dependent frame: AV/C head, company, PDU, packet type 0, the
 * parameter length and the parameters. */
int sendVendor(bt_avrcp_t *r, bool response, UINT8 label, UINT8 code, UINT8 pdu, const UINT8 *param, UINT16 paramLen)
{
    // Nothing here splits a frame, so long parameters are refused before any memory is taken. The
    // limit also keeps 10 + paramLen well inside 16 bits.
    if (paramLen > 1000)
        return BT_INVALIDPARAM;
    // A scratch copy: sendFrame() copies it into the L2CAP buffer, so it is freed here whatever
    // the result.
    UINT8 *avc = static_cast<UINT8 *>(osi_malloc(10u + paramLen));
    if (avc == nullptr)
        return BT_NORESOURCES;
    avc[0] = code;
    avc[1] = kPanel;
    avc[2] = AVC_OPCODE_VENDOR_DEPENDENT;
    memcpy(avc + 3, kCompany, 3);
    avc[6] = pdu;
    avc[7] = 0;
    // High byte first: 300 bytes of parameters give 0x01, 0x2C.
    avc[8] = UINT8(paramLen >> 8);
    avc[9] = UINT8(paramLen);
    if (paramLen > 0)
        memcpy(avc + 10, param, paramLen);
    const int rc = sendFrame(r, response, label, avc, UINT16(10 + paramLen));
    osi_free(avc);
    return rc;
}

UINT8 nextLabel(bt_avrcp_t *r)
{
    // Runs through 1 to 15 and skips 0: after 14 comes 15, then 16 & 0x0F is 0 and becomes 1. The
    // field is shared with command(), which stores the peer's label in it, so the next request
    // counts on from there.
    r->transaction_label = UINT8((r->transaction_label + 1) & 0x0F);
    if (r->transaction_label == 0)
        r->transaction_label = 1;
    return r->transaction_label;
}

int rejectVendor(bt_avrcp_t *r, UINT8 pdu, UINT8 error)
{
    return sendVendor(r, true, r->transaction_label, AVC_RSP_REJECTED, pdu, &error, 1);
}

/* ---- what the peer sends ---- */

const bt_avrcp_cb_t &callbacks() { return *btavrcp_get_callback(); }

/* A Register Notification or Get Play Status command. */
void notificationCommand(bt_conn_t *c, bt_avrcp_t *r, bt_vendor_data_t *v)
{
    if (v->param_len > 0 && v->param[0] == 0xFF) {
        rejectVendor(r, AVRCP_PDU_REGISTER_NOTIFICATION, 0x01);
        return;
    }
    if (v->pdu_id == AVRCP_PDU_REGISTER_NOTIFICATION) {
        if (v->param_len == 0) {
            /* Which event? A clear refusal rather than a guess. */
            rejectVendor(r, AVRCP_PDU_REGISTER_NOTIFICATION, 0x01);
            return;
        }
        // The event id followed by its current value. n counts the bytes in use, and 0 means that
        // no interim answer is sent from here.
        UINT8 p[5] = {v->param[0]};
        UINT16 n = 0;
        switch (v->param[0]) {
        case AVRCP_EVENT_PLAYBACK_STATUS_CHANGED:
            p[1] = r->cur_play_status;
            n = 2;
            break;
        case AVRCP_EVENT_VOLUME_CHANGED:
            p[1] = r->play_volume;
            n = 2;
            break;
        case AVRCP_EVENT_PLAYBACK_POS_CHANGED:
            // Four bytes, high byte first: a position of 70000 (0x00011170) goes out as 00 01 11
            // 70 after the event id.
            p[1] = UINT8(r->cur_song_pos >> 24);
            p[2] = UINT8(r->cur_song_pos >> 16);
            p[3] = UINT8(r->cur_song_pos >> 8);
            p[4] = UINT8(r->cur_song_pos);
            n = 5;
            break;
        default: break;
        }
        if (n > 0) {
            // Works on a copy so that the callback below still gets the peer's own parameters in
            // v, not the answer's.
            bt_vendor_data_t interim = *v;
            interim.param = p;
            interim.param_len = n;
            avrcp_send_notification_resp_interim(c, &interim);
        }
    }
    // Get Play Status gets no answer in this function. The callback's owner can supply it through
    // avrcp_send_notification_resp(), which picks the response code from the PDU.
    if (callbacks().bt_avrcp_vendor_data_cb != nullptr)
        callbacks().bt_avrcp_vendor_data_cb(c, v);
}

void vendorCommand(bt_conn_t *c, bt_avrcp_t *r, bt_vendor_data_t *v)
{
    switch (v->pdu_id) {
    case AVRCP_PDU_GET_CAPABILITIES: avrcp_send_get_cap_resp(c); break;
    case AVRCP_PDU_GET_PLAY_STATUS:
    case AVRCP_PDU_REGISTER_NOTIFICATION: notificationCommand(c, r, v); break;
    case AVRCP_PDU_SET_ABSOLUTE_VOLUME:
        // Without a volume byte there is nothing to apply, so the command is rejected and the
        // callback is not called.
        if (v->param_len == 0) {
            avrcp_absolute_volume_reject_resp(c);
            break;
        }
        if (callbacks().bt_avrcp_vendor_data_cb != nullptr)
            callbacks().bt_avrcp_vendor_data_cb(c, v);
        avrcp_send_absolute_volume_resp(c, v);
        break;
    default: BT_LOG("[avrcp]-%s pdu %#x not handled", __func__, v->pdu_id); break;
    }
}

void command(bt_conn_t *c, bt_avrcp_t *r, avctp_frame_t &f, avctp_frame_status_t st)
{
    // The answer builders take their label from the record, and the peer pairs an answer with its
    // command by that label. It is stored before anything is sent, error answers included.
    r->transaction_label = f.label;
    if (st == AVCTP_FRAME_BAD_PARAM_LEN) {
        /* The PDU is known but its parameters do not fit what arrived. */
        BT_LOG("[avrcp]-%s pdu %#x parameter length past the frame", __func__, f.vendor.pdu_id);
        rejectVendor(r, f.vendor.pdu_id, 0x01);
        return;
    }
    // Other damaged commands are logged and get no answer, since their operands cannot be relied
    // on.
    if (st != AVCTP_FRAME_OK) {
        BT_LOG("[avrcp]-%s opcode %#x operands cut short", __func__, f.opcode);
        return;
    }
    switch (f.opcode) {
    case AVC_OPCODE_PASS_THROUGH:
        // Answered ahead of the callback. If the callback sends a request of its own, nextLabel()
        // replaces the stored label, and an answer sent after that would no longer match the
        // peer's command.
        avrcp_send_passthrough_resp(c, &f.key);
        if (callbacks().bt_avrcp_passthrough_data_cb != nullptr)
            callbacks().bt_avrcp_passthrough_data_cb(c, &f.key);
        break;
    case AVC_OPCODE_UNIT_INFO: avrcp_send_unit_info_resp(c); break;
    case AVC_OPCODE_SUBUNIT_INFO: avrcp_send_subunit_info_resp(c); break;
    case AVC_OPCODE_VENDOR_DEPENDENT: vendorCommand(c, r, &f.vendor); break;
    default: BT_LOG("[avrcp]-%s opcode %#x not handled", __func__, f.opcode); break;
    }
}

void response(bt_conn_t *c, bt_avrcp_t *r, avctp_frame_t &f, avctp_frame_status_t st)
{
    if (st != AVCTP_FRAME_OK) {
        BT_LOG("[avrcp]-%s response opcode %#x cut short", __func__, f.opcode);
        return;
    }
    // A refusal ends here with a log line and does not reach the callbacks.
    if (f.ctype == AVC_RSP_REJECTED) {
        BT_LOG("[avrcp]-%s rejected: opcode %#x pdu %#x", __func__, f.opcode, f.vendor.pdu_id);
        return;
    }
    if (f.opcode == AVC_OPCODE_VENDOR_DEPENDENT) {
        switch (f.vendor.pdu_id) {
        case AVRCP_PDU_REGISTER_NOTIFICATION:
            // An interim answer just confirms the registration. The later one, sent when the value
            // changes, falls through to the callback.
            if (f.ctype == AVC_RSP_INTERIM) {
                BT_LOG("[avrcp]-%s interim notification", __func__);
                break;
            }
            [[fallthrough]];
        case AVRCP_PDU_GET_CAPABILITIES:
            if (callbacks().bt_avrcp_vendor_data_cb != nullptr)
                callbacks().bt_avrcp_vendor_data_cb(c, &f.vendor);
            break;
        case AVRCP_PDU_SET_ABSOLUTE_VOLUME: BT_LOG("[avrcp]-%s absolute volume answered", __func__); break;
        default: break;
        }
    } else if (f.opcode == AVC_OPCODE_PASS_THROUGH) {
        if (callbacks().bt_avrcp_passthrough_data_cb != nullptr)
            callbacks().bt_avrcp_passthrough_data_cb(c, &f.key);
        // The answer to a key press triggers the matching release, so a caller sends the press
        // alone. For operation 0x44 the press byte is 0x44 and the release byte 0xC4. The answer
        // to the release carries state_flag 1, which stops the exchange.
        if (f.key.state_flag == 0) {
            bt_passthrough_data_t release = f.key;
            release.state_flag = 1;
            avrcp_send_passthrough_req(c, &release);
        }
    }
    (void)r;
}

void dataIndication(const l2cap_ctrl_cb_args_t *a)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(a->BDAddress);
    bt_avrcp_t *r = recordOf(c);
    hci_data_t *buf = a->p_buf;
    // This function owns the received buffer and has to free it on each way out.
    if (r == nullptr || buf == nullptr) {
        host_buf_hci_buf_free(buf);
        return;
    }
    // browse_cid keeps its value after the channel closes. The status test stops a stale number
    // from swallowing control data if L2CAP gives the same cid to a new channel.
    if (a->cid == r->browse_cid && r->browsing_status != AVRCP_CHANNEL_IDLE) {
        /* No browsing PDU is served here. */
        BT_LOG("[avrcp]-%s browsing data dropped", __func__);
        host_buf_hci_buf_free(buf);
        return;
    }
    // Answers are sent on r->cid, so they go back on the channel that brought the command.
    r->cid = a->cid;
    avctp_frame_t f;
    const avctp_frame_status_t st = avctp_decode_frame(buf->data, buf->len, &f);
    // These frames are dropped before their label or direction is used. Frames with bad parameters
    // go on, because command() may still owe the peer a rejection.
    if (st == AVCTP_FRAME_SHORT || st == AVCTP_FRAME_BAD_PID || st == AVCTP_FRAME_FRAGMENT) {
        BT_LOG("[avrcp]-%s frame dropped (%d)", __func__, int(st));
    } else if (f.is_response) {
        response(c, r, f, st);
    } else {
        command(c, r, f, st);
    }
    // Freed last, once the handlers have finished with the frame decoded from it.
    host_buf_hci_buf_free(buf);
}

void sdpAnswer(t_SDP_Results *results)
{
    if (results == nullptr)
        return;
    bt_conn_t *c = results->element != nullptr ? bt_stack_find_conn_by_addr(results->element->deviceAddress) : nullptr;
    bt_avrcp_t *r = recordOf(c);
    if (r == nullptr) {
        // The results are released here on every path that received them, with or without a
        // matching record.
        sdp_free_results(results);
        return;
    }
    auto *parsed = static_cast<t_SDP_service_Parse_Results *>(osi_calloc(sizeof(t_SDP_service_Parse_Results)));
    const bool ok = parsed != nullptr && sdp_service_result_parse(results, parsed) == 0;
    sdp_free_results(results);
    bool connected = false;
    if (ok) {
        // The total may exceed the number of entries that the array holds, so the walk is capped
        // at the array's size.
        const UINT32 n =
            parsed->total_searched < SDP_MAX_PARSED_SERVICES ? parsed->total_searched : SDP_MAX_PARSED_SERVICES;
        for (UINT32 i = 0; i < n; i++) {
            const t_SDP_service_Results &e = parsed->service[i];
            // The first entry with either remote-control UUID decides: 0x110E stores the peer's
            // data and connects, while 0x110F ends the walk without doing so.
            if (e.PDL_uuid == 0x110E) {
                r->peer_ver_info = e.profile_ver;
                r->peer_feature = e.feature;
                // Must be set before the call below, otherwise avrcp_connect_req() would start
                // another search instead of opening the channel.
                r->sdp_status = 1;
                avrcp_connect_req(c);
                connected = true;
                break;
            }
            if (e.PDL_uuid == 0x110F)
                break;
        }
    }
    osi_free(parsed);
    // This search brought nothing usable, but an earlier one succeeded, so the connection is tried
    // on the strength of that.
    if (!connected && r->sdp_status == 1)
        avrcp_connect_req(c);
    else if (!connected)
        BT_LOG("[avrcp]-%s no AVRCP service on the peer", __func__);
}

void connectIndication(const l2cap_ctrl_cb_args_t *a)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(a->BDAddress);
    if (c == nullptr) {
        /* No device record to hang the channel on: refused, not left waiting. */
        l2cap_connect_response(a->BDAddress, a->cid, 4, 0);
        return;
    }
    bt_avrcp_t *r = recordOf(c);
    // A peer may open the channel before anything was started from this side, so the record is
    // made here if needed. An existing one is kept along with its SDP findings.
    if (r == nullptr) {
        r = allocRecord(c);
        if (r == nullptr) {
            BT_LOG("[avrcp]-%s no memory for the record", __func__);
            l2cap_connect_response(a->BDAddress, a->cid, 4, 0);
            return;
        }
        r->play_volume = storedVolume();
    }
    // Limits for the control channel. The browsing branch below replaces some of them with larger
    // ones.
    l2_config_req_params_t p = {48, 900, 48, 900, 0xFFFF, 0};
    if (a->psm == AVCTP_BROWSING_PSM) {
        r->browse_cid = a->cid;
        r->browsing_status = AVRCP_CHANNEL_CONNECTING;
        p.inMTUmin = 335;
        p.inMTUmax = 4096;
        p.outMTUmax = 675;
    } else {
        r->cid = a->cid;
        // Stays at connecting until configured() hears that the set-up is complete; the connection
        // callback for the control channel is called there.
        r->status = AVRCP_CHANNEL_CONNECTING;
    }
    l2cap_connect_response_and_config(a->BDAddress, a->cid, 0, 0, &p);
}

void connectConfirm(UINT16 event, const l2cap_ctrl_cb_args_t *a)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(a->BDAddress);
    bt_avrcp_t *r = recordOf(c);
    if (r != nullptr) {
        /* Refused (not pending): the channel is gone, back to idle, so that
         * a later connect starts afresh. */
        const bool failed = a->result != 0 && a->result != 1;
        // Result 1 means pending: the status is left alone and a further confirmation settles it.
        if (a->psm == AVCTP_PSM) {
            // For an outgoing connection this is where the channel number is first learned.
            // configured() and disconnected() ignore events whose cid does not match it.
            r->cid = a->cid;
            if (a->result == 0)
                r->status = AVRCP_CHANNEL_CONNECTED;
            else if (failed)
                r->status = AVRCP_CHANNEL_IDLE;
        } else if (a->psm == AVCTP_BROWSING_PSM) {
            r->browse_cid = a->cid;
            if (a->result == 0)
                r->browsing_status = AVRCP_CHANNEL_CONNECTED;
            else if (failed)
                r->browsing_status = AVRCP_CHANNEL_IDLE;
            if (callbacks().bt_avrcp_connection_cb != nullptr)
                callbacks().bt_avrcp_connection_cb(c, 1, a->result == 0 ? AVRCP_CHANNEL_CONNECTED : 0);
        }
    }
    // Reached with or without a record, so that the helper gets every confirmation.
    l2cap_configure_helper_conn_confirm(event, a);
}

void configured(const l2cap_ctrl_cb_args_t *a)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(a->BDAddress);
    bt_avrcp_t *r = recordOf(c);
    // The browsing channel just has its status updated. Its connection callback was already called
    // in connectConfirm() if the channel was opened from this side.
    if (r != nullptr && a->psm == AVCTP_BROWSING_PSM && a->cid == r->browse_cid) {
        r->browsing_status = a->result == 0 ? AVRCP_CHANNEL_CONNECTED : AVRCP_CHANNEL_IDLE;
        return;
    }
    if (r == nullptr || a->psm != AVCTP_PSM || a->cid != r->cid)
        return;
    if (a->result != 0) {
        /* The channel is gone with its set-up: back to idle, so that a
         * later connect starts afresh. The connect timer reports it. */
        BT_LOG("[avrcp]-%s control channel failed %#x", __func__, a->result);
        r->status = AVRCP_CHANNEL_IDLE;
        return;
    }
    r->status = AVRCP_CHANNEL_CONNECTED;
    // As controller, ask which events the peer supports. As target, register for the peer's volume
    // changes, provided the event mask allows it.
    if (r->role == BT_AVRCP_ROLE_CT) {
        r->play_volume = storedVolume();
        r->cur_play_status = AVRCP_PLAYBACK_STATUS_STOPPED;
        avrcp_send_get_cap_req(c);
    } else if (avrcp_config.event_id & (1u << (AVRCP_EVENT_VOLUME_CHANGED - 1))) {
        r->play_volume = storedVolume();
        avrcp_volume_change_notify_req(c);
    }
    if (callbacks().bt_avrcp_connection_cb != nullptr)
        callbacks().bt_avrcp_connection_cb(c, 0, r->status);
}

void disconnected(const l2cap_ctrl_cb_args_t *a)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(a->BDAddress);
    bt_avrcp_t *r = recordOf(c);
    if (r == nullptr)
        return;
    UINT8 channel;
    // The cid must match too, so a late event for an older channel cannot mark a newer one idle.
    // The record itself stays, and its sdp_status lets the next connect skip the search.
    if (a->psm == AVCTP_PSM && a->cid == r->cid) {
        r->status = AVRCP_CHANNEL_IDLE;
        channel = 0;
    } else if (a->psm == AVCTP_BROWSING_PSM && a->cid == r->browse_cid) {
        r->browsing_status = AVRCP_CHANNEL_IDLE;
        channel = 1;
    } else {
        return;
    }
    if (callbacks().bt_avrcp_disconnection_cb != nullptr)
        callbacks().bt_avrcp_disconnection_cb(c, channel);
}

/* The record of a connection that may send, or an error. */
int sender(bt_conn_t *c, bt_avrcp_t **r)
{
    *r = recordOf(c);
    // Looks at the record alone and not at the channel status. On an unconnected channel it is
    // left to L2CAP to refuse the frame.
    return *r != nullptr ? 0 : BT_INVALIDPARAM;
}

} // namespace

/* ---- module-wide settings ---- */

extern "C" void avrcp_set_role(bt_avrcp_role_t role) { avrcp_role = role; }
extern "C" void avrcp_set_config(const avrcp_config_t *cfg)
{
    // A null pointer keeps the current settings. The struct is copied, so the caller's may go out
    // of scope.
    if (cfg != nullptr)
        avrcp_config = *cfg;
}
extern "C" UINT8 avrcp_absolute_volume_support(void) { return avrcp_config.support_absoulte_vol; }
extern "C" UINT16 avrcp_support_event_id(void) { return avrcp_config.event_id; }
// The pointer is borrowed. It dies with avrcp_free_record(), with a layer stop, or when the
// connection's record is replaced for another peer.
extern "C" bt_avrcp_t *bt_avrcp_record_of(const bt_conn_t *p_conn) { return recordOf(p_conn); }
extern "C" void avrcp_free_record(bt_conn_t *p_conn)
{
    if (Node *n = nodeOf(p_conn)) {
        unlink(n);
        osi_free(n);
    }
}

extern "C" int bt_avctp_layer_ctrl(UINT8 flags)
{
    if (bt_stack_get_host_mode() == 2)
        return 0;
    // Start and restart take the same path, which works because avrcp_register_service() can be
    // repeated. Existing connection records are left in place.
    if (flags & (BT_LAYER_START | BT_LAYER_RESTART)) {
        /* The remote control goes with the music stream: the same level as
         * A2DP (a key from simple pairing and encryption). The browsing
         * channel, which the module's own use never needs, keeps the gate's
         * default. */
        bt_stack_register_service_securitylevel(1, AVCTP_PSM, AVCTP_SECURITY_LEVEL);
        avrcp_register_service();
    } else if (flags & BT_LAYER_STOP) {
        bt_avrcp_connect_timer_stop();
        freeAllRecords();
        avrcp_remove_service();
    }
    return 0;
}

extern "C" void bt_avctp_module_ctrl(UINT8 flags) { bt_avctp_layer_ctrl(flags); }

/* ---- connections ---- */

extern "C" int avrcp_connect_req(bt_conn_t *p_conn)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    bt_avrcp_t *r = recordOf(p_conn);
    if (r == nullptr) {
        r = allocRecord(p_conn);
        if (r == nullptr) {
            BT_LOG("[avrcp]-%s no memory for the record", __func__);
            return BT_NORESOURCES;
        }
    }
    // Connecting takes two passes. The first starts the search and returns, and sdpAnswer() calls
    // in again once sdp_status is 1. BT_SUCCESS from here means that the search was requested, not
    // that a channel is open.
    if (r->sdp_status != 1) {
        UINT32 uuid = 0x110E;
        UINT32 ids[4] = {0x0001, 0x0004, 0x0009, 0x0311};
        const t_SDP_SearchPattern pattern = {1, &uuid};
        const t_SDP_AttributeIDs attrs = {4, nullptr, ids};
        const t_SDP_StopRule rule = {1, 100, 1024};
        sdp_service_browse(p_conn->dev.bdAddress, &pattern, &attrs, &rule, BT_MODULE_AVCTP);
        return BT_SUCCESS;
    }
    r->status = AVRCP_CHANNEL_CONNECTING;
    const l2_config_req_params_t p = {48, 48, 48, 48, 0xFFFF, 0};
    const int rc = l2cap_connect_and_config(p_conn->dev.bdAddress, AVCTP_PSM, BT_MODULE_AVCTP, &p);
    // BT_PENDING is the normal start of a connection. Other errors mean no attempt is under way,
    // so the status must not stay at connecting.
    if (rc != 0 && rc != BT_PENDING)
        r->status = AVRCP_CHANNEL_IDLE;
    return rc;
}

extern "C" int avrcp_disconnect_req(bt_conn_t *p_conn)
{
    bt_avrcp_t *r = recordOf(p_conn);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    // Browsing goes first because it depends on the control channel. Channels still being set up
    // are closed as well, and the statuses change when disconnected() gets the events.
    if (r->browsing_status == AVRCP_CHANNEL_CONNECTING || r->browsing_status == AVRCP_CHANNEL_CONNECTED)
        l2_disconnect(r->browse_cid);
    if (r->status == AVRCP_CHANNEL_CONNECTING || r->status == AVRCP_CHANNEL_CONNECTED)
        return l2_disconnect(r->cid);
    return BT_SUCCESS;
}

extern "C" UINT8 avrcp_get_next_transaction_label(bt_conn_t *p_conn)
{
    bt_avrcp_t *r = recordOf(p_conn);
    // nextLabel() never yields 0, so 0 tells the caller that there is no record.
    return r != nullptr ? nextLabel(r) : 0;
}

/* ---- builders ---- */

extern "C" int avrcp_send_unit_info_resp(bt_conn_t *p_conn)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    const UINT8 avc[] = {AVC_RSP_STABLE, kUnit, AVC_OPCODE_UNIT_INFO, 0x07, kPanel, kCompany[0], kCompany[1],
                         kCompany[2]};
    return sendFrame(r, true, r->transaction_label, avc, sizeof(avc));
}

extern "C" int avrcp_send_subunit_info_resp(bt_conn_t *p_conn)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    const UINT8 avc[] = {AVC_RSP_STABLE, kUnit, AVC_OPCODE_SUBUNIT_INFO, 0x07, kPanel, 0xFF, 0xFF, 0xFF};
    return sendFrame(r, true, r->transaction_label, avc, sizeof(avc));
}

extern "C" int avrcp_volume_change_notify_req(bt_conn_t *p_conn)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    // The event id and a four-byte interval. The interval has a meaning for position events only,
    // so it is zero.
    const UINT8 param[5] = {AVRCP_EVENT_VOLUME_CHANGED, 0, 0, 0, 0};
    return sendVendor(r, false, nextLabel(r), AVC_CTYPE_NOTIFY, AVRCP_PDU_REGISTER_NOTIFICATION, param, 5);
}

extern "C" int avrcp_send_absolute_volume_req(bt_conn_t *p_conn, UINT8 volume)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    r->play_volume = volume;
    return sendVendor(r, false, nextLabel(r), AVC_CTYPE_CONTROL, AVRCP_PDU_SET_ABSOLUTE_VOLUME, &volume, 1);
}

extern "C" int avrcp_send_absolute_volume_resp(bt_conn_t *p_conn, const bt_vendor_data_t *v)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    if (v == nullptr || v->param_len == 0 || v->param == nullptr)
        return BT_INVALIDPARAM;
    // The top bit is not part of the volume: 0x85 becomes 5. The answer carries the value that was
    // stored, which is also what a later volume registration reports.
    const UINT8 volume = UINT8(v->param[0] & 0x7F);
    r->play_volume = volume;
    return sendVendor(r, true, r->transaction_label, AVC_RSP_ACCEPTED, AVRCP_PDU_SET_ABSOLUTE_VOLUME, &volume, 1);
}

extern "C" int avrcp_absolute_volume_reject_resp(bt_conn_t *p_conn)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    const UINT8 volume = 0;
    return sendVendor(r, true, r->transaction_label, AVC_RSP_REJECTED, AVRCP_PDU_SET_ABSOLUTE_VOLUME, &volume, 1);
}

extern "C" int avrcp_send_get_cap_req(bt_conn_t *p_conn)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    const UINT8 cap = 0x03;
    return sendVendor(r, false, nextLabel(r), AVC_CTYPE_STATUS, AVRCP_PDU_GET_CAPABILITIES, &cap, 1);
}

extern "C" int avrcp_send_get_cap_resp(bt_conn_t *p_conn)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    // param[1] is both the event count and the write position. A mask of 0x1001 gives 03 02 01 0D,
    // four bytes in all; all 13 events fill the array exactly.
    UINT8 param[2 + 13] = {0x03, 0};
    for (UINT8 ev = 1; ev <= 13; ev++)
        if (avrcp_config.event_id & (1u << (ev - 1)))
            param[2 + param[1]++] = ev;
    return sendVendor(r, true, r->transaction_label, AVC_RSP_STABLE, AVRCP_PDU_GET_CAPABILITIES, param,
                      UINT16(2 + param[1]));
}

extern "C" int avrcp_send_notification_req(bt_conn_t *p_conn, const bt_vendor_data_t *v)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    // A null param is accepted only with a zero length, in which case sendVendor() does not touch
    // it.
    if (v == nullptr || (v->param_len > 0 && v->param == nullptr))
        return BT_INVALIDPARAM;
    return sendVendor(r, false, nextLabel(r), AVC_CTYPE_NOTIFY, AVRCP_PDU_REGISTER_NOTIFICATION, v->param,
                      v->param_len);
}

extern "C" int avrcp_send_notification_resp(bt_conn_t *p_conn, const bt_vendor_data_t *v)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    if (v == nullptr || (v->param_len > 0 && v->param == nullptr))
        return BT_INVALIDPARAM;
    // Serves two kinds of answer, chosen by the PDU: a play status is a direct reply, while
    // anything else goes out as the changed value of a registered event.
    const bool playStatus = v->pdu_id == AVRCP_PDU_GET_PLAY_STATUS;
    return sendVendor(r, true, r->transaction_label, playStatus ? AVC_RSP_STABLE : AVC_RSP_CHANGED,
                      playStatus ? AVRCP_PDU_GET_PLAY_STATUS : AVRCP_PDU_REGISTER_NOTIFICATION, v->param,
                      v->param_len);
}

extern "C" int avrcp_send_notification_resp_interim(bt_conn_t *p_conn, const bt_vendor_data_t *v)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    if (v == nullptr || (v->param_len > 0 && v->param == nullptr))
        return BT_INVALIDPARAM;
    return sendVendor(r, true, r->transaction_label, AVC_RSP_INTERIM, AVRCP_PDU_REGISTER_NOTIFICATION, v->param,
                      v->param_len);
}

extern "C" int avrcp_send_passthrough_req(bt_conn_t *p_conn, const bt_passthrough_data_t *key)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    if (key == nullptr)
        return BT_INVALIDPARAM;
    // The top bit carries the state, 0 for pressed and 1 for released, above a seven-bit
    // operation. The last byte says that no operand data follows.
    const UINT8 avc[] = {AVC_CTYPE_CONTROL, kPanel, AVC_OPCODE_PASS_THROUGH,
                         UINT8((key->state_flag << 7) | (key->operation_id & 0x7F)), 0x00};
    return sendFrame(r, false, nextLabel(r), avc, sizeof(avc));
}

extern "C" int avrcp_send_passthrough_resp(bt_conn_t *p_conn, const bt_passthrough_data_t *key)
{
    bt_avrcp_t *r;
    if (int e = sender(p_conn, &r))
        return e;
    if (key == nullptr)
        return BT_INVALIDPARAM;
    const UINT8 avc[] = {AVC_RSP_ACCEPTED, kPanel, AVC_OPCODE_PASS_THROUGH,
                         UINT8((key->state_flag << 7) | (key->operation_id & 0x7F)), 0x00};
    return sendFrame(r, true, r->transaction_label, avc, sizeof(avc));
}

/* ---- the module's messages ---- */

extern "C" void bt_avctp_module_msg_dispatch(module_message_t *msg)
{
    // These messages carry other data than L2CAP events, so they are handled and left before the
    // size check and the cast below.
    switch (msg->msg_id) {
    case SDP_SEARCH_RESULT_MSG: sdpAnswer(static_cast<t_SDP_Results *>(msg->data)); return;
    case AVRCP_ADP_REQUEST_MSG:
        // Six bytes, the size of a device address, are passed on. Shorter messages are dropped so
        // that the read stays inside the data.
        if (msg->length >= 6)
            host_send_message(AVRCP_ADP_FORWARD_MSG, BT_MODULE_AVCTP, BT_MODULE_ADP, 6, msg->data);
        return;
    default: break;
    }
    // Guards the cast: a message too small for the argument block is ignored.
    if (msg->length < sizeof(l2cap_ctrl_cb_args_t) || msg->data == nullptr)
        return;
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    switch (msg->msg_id) {
    case L2CA_CONNECT_IND: connectIndication(a); break;
    case L2CA_CONNECT_CFM: connectConfirm(msg->msg_id, a); break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    case L2CA_DISCONNECT_IND:
    // Both ends of a disconnection lead to the same clean-up, whether the peer asked for it or
    // this side did.
    case L2CA_DISCONNECT_CFM: disconnected(a); break;
    case L2CA_DATA_IND: dataIndication(a); break;
    case L2CA_CONFIGURED_IND: configured(a); break;
    default: break;
    }
}
