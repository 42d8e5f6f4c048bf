/* The OBEX client (module 9) and server (module 10): SDP answers, RFCOMM
 * port events, and the received packets that move an exchange on. */
#include <string.h>

#include "bt_obex.h"
#include "bt_osi.h"
#include "bt_sdp.h"
#include "obex_internal.h"

namespace {

// Two wire bytes, high byte first: 0x04 0x00 gives 1024. It does no bounds check, so the caller
// must prove the length first; the reads at d + 5 need a packet of at least 7 bytes.
UINT16 be16(const UINT8 *p) { return UINT16(p[0] << 8 | p[1]); }

// Takes over a non-null results list and frees it at the end, so the dispatcher must not touch it
// after the call. A record for active_uuid with a usable RFCOMM channel starts the port
// connection, and the exchange then goes on in clientConnectCfm.
void sdpAnswer(t_SDP_Results *results)
{
    if (results == nullptr)
        return;
    bt_conn_t *c = results->element != nullptr ? bt_stack_find_conn_by_addr(results->element->deviceAddress) : nullptr;
    bt_obex_t *o = bt_obex_of(c);
    auto *parsed = static_cast<t_SDP_service_Parse_Results *>(osi_calloc(sizeof(t_SDP_service_Parse_Results)));
    bool found = false;
    // A failed allocation, a failed parse and a search without a match all leave found false, so
    // they end in the same error callback below.
    if (o != nullptr && parsed != nullptr && sdp_service_result_parse(results, parsed) == 0) {
        // The count is capped at the array size, because total_searched may be larger than the
        // number of records that service can hold.
        const UINT32 n = parsed->total_searched < SDP_MAX_PARSED_SERVICES ? parsed->total_searched
                                                                          : SDP_MAX_PARSED_SERVICES;
        for (UINT32 i = 0; i < n && !found; i++) {
            const t_SDP_service_Results &e = parsed->service[i];
            if (e.SC_uuid != o->active_uuid)
                continue;
            found = true;
            o->sdp_feature = e.feature;
            o->sdp_profile_ver = e.profile_ver;
            // Status 2 together with sdp_uuid is what obex_connect_if tests to skip discovery when
            // the same uuid is connected again.
            o->sdp_status = 2;
            o->sdp_uuid = o->active_uuid;
            if (e.PSM != 0) {
                BT_LOG("[obex] error:use l2cap !!!!!");
            } else if (e.chn_num >= 1 && e.chn_num <= 30) {
                obex_rfcom_connect(c, UINT8(e.chn_num));
            } else {
                // Valid channels run from 1 to 30. Taking found back lets the loop try the next
                // record: with channel 0 in the first match and 5 in the second, the second one is
                // connected. If no record is usable, error 8 follows.
                found = false;
            }
        }
    }
    if (o != nullptr && !found) {
        BT_LOG("[obex]%s no service 0x%x", __func__, o->active_uuid);
        obex_profile_error(c, o->active_uuid, 8);
    }
    osi_free(parsed);
    sdp_free_results(results);
}

void clientConnectCfm(const st_t_RSE_Msg_Para_t &m)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(m.address);
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return;
    if (m.status != 0) {
        /* The port never opened: the profile hears it as a refused CONNECT. */
        o->obex_status = 10;
        obex_profile_connected(c, o->active_uuid, 1, 0);
        return;
    }
    // dataInd compares the dlci of incoming frames with this one, so it must be stored before
    // obex_connect starts the exchange; otherwise the CONNECT reply would be dropped.
    o->dlci = m.dlci;
    o->rfcom_packet_len = m.max_frame_size;
    // The local limit stands until the CONNECT reply arrives; clientData then lowers it if the
    // peer's limit is smaller.
    o->max_packet_len = obex_config.local_mtu;
    o->is_server = 0;
    obex_connect(m.address);
}

/* The body of a packet that goes on in later frames. */
bool continueBody(bt_conn_t *c, bt_obex_t *o, const UINT8 *data, UINT16 len, bool *overflow)
{
    bt_obex_file_inf &f = o->file_infor;
    *overflow = false;
    if (f.chunk_remand_length == 0)
        return false;
    // None of an overlong frame reaches the profile. The count is cleared so that the next frame
    // is read as a new packet, and overflow lets the caller tell this 0 from a body that ended as
    // announced.
    if (len > f.chunk_remand_length) {
        *overflow = true;
        f.chunk_remand_length = 0;
        return true;
    }
    f.chunk_remand_length = UINT16(f.chunk_remand_length - len);
    obex_profile_header(c, o->active_uuid, 2, OBEX_HI_BODY_MORE, data, len);
    return true;
}

// A reply does not name its request, so obex_status decides how the code is read: the same SUCCESS
// finishes a connect in state 1 and a GET in state 7. Frames that belong to an unfinished body are
// taken out first, since their first byte is data and not a response code.
void clientData(bt_conn_t *c, bt_obex_t *o, const UINT8 *d, UINT16 len)
{
    bool overflow = false;
    if (continueBody(c, o, d, len, &overflow)) {
        if (o->file_infor.chunk_remand_length == 0 && !overflow) {
            // The body that ran past its first frame is now complete. In state 7 the reply was a
            // CONTINUE, so the next part is requested. In state 8 SUCCESS had already come at the
            // head of this packet, so the object is finished.
            if (o->obex_status == 7) {
                BT_LOG("[obex]%s send get", __func__);
                obex_send_reqres(c, 3, OBEX_GET_FINAL, nullptr, 0);
            } else if (o->obex_status == 8) {
                BT_LOG("[obex]%s get data done!", __func__);
                o->obex_status = 2;
                obex_profile_get(c, o->active_uuid, 0, 0);
            }
        }
        return;
    }
    if (len < 3)
        return;
    const UINT8 code = d[0];
    switch (o->obex_status) {
    case 1:
        // A CONNECT reply holds at least seven bytes: code, two length bytes, version, flags and
        // the peer's two-byte maximum packet size at d + 5.
        if (code == OBEX_SUCCESS && len >= 7) {
            UINT16 peer = be16(d + 5);
            o->max_packet_len = peer < obex_config.local_mtu ? peer : obex_config.local_mtu;
            obex_decode_header(c, d, len); /* the Connection ID, the Who */
            // The state is set before the callback because the profile may start a PUT from inside
            // it, and obex_put_if then sets state 3, which a later assignment here would
            // overwrite.
            o->obex_status = 2;
            obex_profile_connected(c, o->active_uuid, 0, o->max_packet_len);
        } else {
            o->obex_status = 10;
            obex_profile_connected(c, o->active_uuid, 1, 0);
        }
        break;
    // State 3 is kept, so the profile can go on with the next part; remand_length is passed along
    // with the status. Any code other than CONTINUE is reported as status 1.
    case 3: obex_profile_put(c, o->active_uuid, code == OBEX_CONTINUE ? 0 : 1, o->file_infor.remand_length); break;
    case 4:
        if (o->active_uuid == OBEX_UUID_OPP) {
            /* Object Push ends with the object. */
            obex_disconnect(o->address, o->dlci);
        } else {
            o->obex_status = 2;
            obex_profile_put(c, o->active_uuid, code == OBEX_SUCCESS ? 0 : 1, 0);
        }
        break;
    case 5:
        if (code == OBEX_SUCCESS)
            o->obex_status = 2;
        obex_decode_header(c, d, len);
        break;
    case 7:
        // SUCCESS marks the last part, CONTINUE keeps state 7 and any other code ends the GET. The
        // choice must be stored now, because later frames of this body carry no code and are
        // judged by the state alone.
        if (code == OBEX_SUCCESS)
            o->obex_status = 8;
        else if (code != OBEX_CONTINUE)
            o->obex_status = 2;
        obex_decode_header(c, d, len);
        // Zero means the body ended inside this frame. With 200 bytes still due, for example,
        // nothing is sent here; the next GET waits until continueBody has counted them down.
        if (o->file_infor.chunk_remand_length == 0) {
            if (o->obex_status == 7) {
                obex_send_reqres(c, 3, OBEX_GET_FINAL, nullptr, 0);
            } else if (o->obex_status == 8) {
                o->obex_status = 2;
                obex_profile_get(c, o->active_uuid, 0, 0);
            } else {
                obex_profile_get(c, o->active_uuid, 1, 0);
            }
        }
        break;
    case 9:
        // Any reply closes the port; its code decides just the status passed on. The record is
        // reset before the callback, so that a connect started from there does not have its fresh
        // state overwritten with 10.
        rse_clidisconnect_port(o->address, o->sdp_rfcom_ch);
        o->obex_status = 10;
        o->connection_id = 0;
        obex_profile_disconnected(c, o->active_uuid, code == OBEX_SUCCESS ? 0 : 1);
        break;
    default: break;
    }
}

void answer(bt_conn_t *c, UINT8 code) { obex_send_reqres(c, 3, code, nullptr, 0); }

// A PUT is answered once its whole body has arrived, which may be several frames after its opcode
// was read; meanwhile state 3 stands for a PUT and 4 for a final one. With accept at 0 that answer
// is left to the application's response call.
void serverData(bt_conn_t *c, bt_obex_t *o, const UINT8 *d, UINT16 len)
{
    bt_obex_file_inf &f = o->file_infor;
    bool overflow = false;
    if (continueBody(c, o, d, len, &overflow)) {
        if (overflow) {
            answer(c, OBEX_INTERNAL_ERROR);
            o->obex_status = 2;
            return;
        }
        if (f.accept && f.chunk_remand_length == 0) {
            if (o->obex_status == 3) {
                BT_LOG("[obex]%s send countinue", __func__);
                answer(c, OBEX_CONTINUE);
            } else if (o->obex_status == 4) {
                BT_LOG("[obex]%s send ok", __func__);
                answer(c, OBEX_SUCCESS);
                o->obex_status = 2;
            }
        }
        return;
    }
    if (len < 3)
        return;
    const UINT8 op = d[0];
    const UINT16 packetLen = be16(d + 1);
    switch (op) {
    case OBEX_CONNECT: {
        if (len < 7)
            return;
        // Object Push is the default for a CONNECT. It is set before the headers are decoded, and
        // active_uuid is read again for the callback, so the value left by the decoding picks the
        // profile.
        o->active_uuid = OBEX_UUID_OPP;
        o->file_infor.accept = 1;
        const UINT16 peer = be16(d + 5);
        o->max_packet_len = peer < obex_config.local_mtu ? peer : obex_config.local_mtu;
        // The length field counts the seven fixed bytes too. A CONNECT of 7 has no headers, while
        // one with a 16-byte Target has 7 + 19 = 26.
        if (packetLen > 7)
            obex_decode_header(c, d, len);
        o->connection_id = 1;
        o->obex_status = 1;
        obex_connect_relate(o->address, OBEX_SUCCESS);
        obex_profile_connected(c, o->active_uuid, 0, o->max_packet_len);
        break;
    }
    case OBEX_DISCONNECT:
        answer(c, OBEX_SUCCESS);
        obex_profile_disconnected(c, o->active_uuid, 0);
        o->connection_id = 0;
        o->obex_status = 10;
        break;
    case OBEX_PUT:
        f.chunk_remand_length = 0;
        obex_decode_header(c, d, len);
        o->obex_status = 3;
        // The answer goes out now if the body ended in this frame. Otherwise the continueBody
        // branch above sends it after the last frame, since answering earlier would confirm data
        // that has not arrived.
        if (f.accept && f.chunk_remand_length == 0)
            answer(c, OBEX_CONTINUE);
        break;
    case OBEX_PUT_FINAL:
        f.chunk_remand_length = 0;
        obex_decode_header(c, d, len);
        if (f.accept && f.chunk_remand_length == 0) {
            answer(c, OBEX_SUCCESS);
            o->obex_status = 2;
        } else {
            o->obex_status = 4;
        }
        break;
    case OBEX_GET:
    case OBEX_GET_FINAL:
        // In state 7 a GET is already under way, so the profile is asked for the next part. The
        // length it gets back is the one ftp_response stored with flag 6.
        if (o->obex_status == 7)
            obex_profile_get(c, o->active_uuid, 0, f.remand_length);
        obex_decode_header(c, d, len);
        break;
    case OBEX_SETPATH:
        // Flags of 3 are what ftp_set_path sends for the parent folder, without a Name header, so
        // the move is reported through the header callback with no data. The flags byte is the
        // fourth of five fixed bytes, hence the length test.
        if (len >= 5 && d[3] == 3) {
            if (o->active_uuid == OBEX_UUID_FTP)
                obex_profile_header(c, o->active_uuid, OBEX_SETPATH, 0x31, nullptr, 0);
            else
                BT_LOG("[obex]%s active_uuid = 0x%x  error !", __func__, o->active_uuid);
        } else {
            obex_decode_header(c, d, len);
        }
        break;
    case OBEX_ABORT:
        obex_decode_header(c, d, len);
        answer(c, OBEX_SUCCESS);
        o->obex_status = 2;
        break;
    default: break;
    }
}

// Copies the parameters out by value. The length test comes first because the copy would otherwise
// read past the end of a short message.
bool rseMessage(module_message_t *msg, st_t_RSE_Msg_Para_t *m)
{
    if (msg->length < sizeof(*m))
        return false;
    memcpy(m, msg->data, sizeof(*m));
    return true;
}

// The frame buffer is released here once the handler returns, also when the frame is dropped for
// an unknown record or another dlci. Body data is handed to the profile as a pointer into this
// buffer, so a callback must copy what it wants to keep.
void dataInd(const st_t_RSE_Msg_Para_t &m, bool server)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(m.address);
    bt_obex_t *o = bt_obex_of(c);
    if (o != nullptr && m.p_buf != nullptr && o->dlci == m.dlci) {
        if (server)
            serverData(c, o, m.p_buf->data, m.p_buf->len);
        else
            clientData(c, o, m.p_buf->data, m.p_buf->len);
    }
    rse_free_write_buffer(m.p_buf);
}

} // namespace

extern "C" void bt_obex_cli_module_msg_dispatch(module_message_t *msg)
{
    st_t_RSE_Msg_Para_t m;
    switch (msg->msg_id) {
    // Here data is the result list itself and not an RSE parameter block, so the length test of
    // rseMessage does not apply.
    case SDP_SEARCH_RESULT_MSG: sdpAnswer(static_cast<t_SDP_Results *>(msg->data)); return;
    case RSE_CONNECT_CFM:
        if (rseMessage(msg, &m))
            clientConnectCfm(m);
        return;
    case RSE_DATA_IND:
        if (rseMessage(msg, &m))
            dataInd(m, false);
        return;
    case RSE_FLOW_IND:
    case RSE_DISCONNECT_IND: BT_LOG("[obex]%s rfcomm event %#x", __func__, msg->msg_id); return;
    case RSE_CONNECT_IND: osi_free(msg->data); return;
    default: BT_LOG("[obex]%s do not handle this message!!", __func__); return;
    }
}

extern "C" void bt_obex_srv_module_msg_dispatch(module_message_t *msg)
{
    st_t_RSE_Msg_Para_t m;
    switch (msg->msg_id) {
    case RSE_CONNECT_IND: {
        auto *p = static_cast<st_t_RSE_Msg_Para_t *>(msg->data);
        if (p == nullptr)
            return;
        bt_conn_t *c = bt_stack_find_conn_by_addr(p->address);
        bt_obex_t *o = c != nullptr ? bt_obex_alloc(c) : nullptr;
        if (c == nullptr) {
            BT_LOG("[obex]%s no connection record", __func__);
            rse_srv_connect_response(p->address, p->dlci, 0);
        } else if (o == nullptr) {
            BT_LOG("[obex] obex memory malloc failed");
            rse_srv_connect_response(p->address, p->dlci, 0);
        } else {
            // The record is set up before the port is accepted, because frames may follow at once:
            // dataInd needs the dlci, and a chunk_remand_length left from an earlier exchange
            // would make the first request look like body data.
            o->dlci = p->dlci;
            o->is_server = 1;
            o->obex_status = 0;
            o->connection_id = 0;
            o->file_infor.chunk_remand_length = 0;
            o->file_infor.accept = 1;
            kvrbt_rfcomm_se_user *port = nullptr;
            // The port is looked up after the accept has succeeded, and its frame size is read
            // when both calls report success, since port is null until the lookup fills it.
            if (rse_srv_connect_response(p->address, p->dlci, 1) == 0 &&
                bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(&port, p->address, p->dlci) == BT_SUCCESS)
                o->rfcom_packet_len = port->dlc_params.max_frame_size;
        }
        osi_free(p);
        return;
    }
    case RSE_DATA_IND:
        if (rseMessage(msg, &m))
            dataInd(m, true);
        return;
    case RSE_FLOW_IND:
    case RSE_DISCONNECT_IND: BT_LOG("[obex]%s rfcomm event %#x", __func__, msg->msg_id); return;
    default: return;
    }
}
