/* The RFCOMM control channel (DLCI 0): multiplexer commands and responses
 * in UIH frames, the 60 s guard on our commands, and parameter
 * negotiation with the credit-based flow control of RFCOMM. */
#include <string.h>

#include "bt_osi.h"
#include "rfcomm_internal.h"

namespace {

// Parses the messages that arrive on DLCI 0, hands each to the callbacks of the DLC or server it
// names, and builds the replies. Commands we send share one guard timer and one counter, both kept
// in the DLCI 0 instance: each command restarts the timer, each response lowers the counter, and
// the timer stops when the counter reaches 0. If the timer fires first, DLCI 0 gets a timeout
// event. Parameter negotiation also settles the session's credit state, which decides how the flow
// bit and the aggregate flow commands are treated.
void ccTimeout(void *arg)
{
    auto *s = static_cast<bt_rfcomm_l2cap_inst *>(arg);
    if (!bt_rfcomm_session_linked(s))
        return;
    bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(s, 0);
    if (d0 == nullptr)
        return;
    d0->pfbit_timer = 0;
    bt_rfcomm_dlc_do_event(d0, BT_RFCOMM_TIMEOUT, nullptr);
}

void sendNsc(bt_rfcomm_l2cap_inst *s, UINT8 typeByte)
{
    const UINT8 v[1] = {typeByte};
    bt_rfcomm_cc_send(s, RFCOMM_MCC_NSC, false, v, 1);
}

void processRpn(bt_rfcomm_l2cap_inst *s, const bt_rfcomm_mcc_t &m)
{
    // A first byte below 4 means DLCI 0, which has no port settings.
    if (m.value_len < 1 || m.value[0] < 4)
        return;
    const UINT8 dlci = UINT8(m.value[0] >> 2);
    bt_t_rfcomm_port_params p = {};
    const bool query = m.value_len == 1;
    if (!query) {
        // One byte is a query and eight or more are settings; lengths of 2 to 7 fit neither and
        // are dropped.
        if (m.value_len < 8)
            return;
        const UINT8 *v = m.value;
        p.port_speed = v[1];
        // One byte packs the line format. 0x0B gives data_bits 3, stop_bits 0, parity_enable 1 and
        // paritytype 0.
        p.data_bits = UINT8(v[2] & 3);
        p.stop_bits = UINT8((v[2] >> 2) & 1);
        p.parity_enable = UINT8((v[2] >> 3) & 1);
        p.paritytype = p.parity_enable ? UINT8((v[2] >> 4) & 3) : 0;
        p.flow_mask = UINT8(v[3] & 0x3F);
        p.xon = v[4];
        p.xoff = v[5];
        p.param_mask = UINT16(v[6] | v[7] << 8);
    }
    bt_rfcomm_dlc_inst *d = bt_rfcomm_find_dlc(s, dlci);
    if (d != nullptr) {
        // A query reaches the owner as a null parameter pointer. The answer is not sent here; the
        // owner gives it through bt_rfcomm_ue_portneg_resp.
        if (d->cb_valid && d->cb.portneg != nullptr)
            d->cb.portneg(dlci, query ? nullptr : &p, s, m.command ? BT_RFCOMM_CB_IND : BT_RFCOMM_CB_CFM);
        return;
    }
    // Without a DLC only a command goes on, to the server registered for the channel; otherwise
    // the peer gets a DM for that DLCI.
    if (!m.command)
        return;
    bt_rfcomm_server_inst *sv = bt_rfcomm_find_server(UINT8(dlci >> 1));
    if (sv != nullptr && bt_rfcomm_check_channel_state(UINT8(dlci >> 1)) && sv->dlc_cbs.portneg != nullptr)
        sv->dlc_cbs.portneg(dlci, query ? nullptr : &p, s, BT_RFCOMM_CB_IND);
    else
        bt_rfcomm_send_ctrl_frame(s, dlci, RFCOMM_DM | RFCOMM_PF);
}

void processMsc(bt_rfcomm_l2cap_inst *s, const bt_rfcomm_mcc_t &m)
{
    if (!m.command || m.value_len < 2)
        return;
    const UINT8 dlci = UINT8(m.value[0] >> 2);
    bt_rfcomm_dlc_inst *d = bt_rfcomm_find_dlc(s, dlci);
    if (dlci == 0 || d == nullptr)
        return;
    const UINT8 sig = m.value[1];
    bt_t_rfcomm_control_params c = {};
    if (m.value_len >= 3 && (m.value[2] & 0x02))
        c.break_signal = UINT8(m.value[2] >> 4);
    // The flow bit counts only while credits are not in use, since credits then do the same job.
    c.flow_state = (sig & 0x02) && s->credit_state != CREDIT_ON ? BT_RFCOMM_FLOW_DATA_STOP : BT_RFCOMM_FLOW_DATA_GO;
    // Four scattered bits are packed into the low four. A signal byte of 0x8D gives 1 + 2 + 8 =
    // 11; bt_rfcomm_ue_control_req does the reverse.
    c.modem_signal = UINT8(((sig & 0x04) ? 1 : 0) | ((sig & 0x08) ? 2 : 0) | ((sig & 0x40) ? 4 : 0) |
                           ((sig & 0x80) ? 8 : 0));
    if (d->cb_valid && d->cb.control != nullptr)
        d->cb.control(dlci, &c, s, 0);
    /* The response carries the same values (and is not guarded). */
    bt_rfcomm_cc_send(s, RFCOMM_MCC_MSC, false, m.value, m.value_len > 3 ? 3 : m.value_len);
}

void processRls(bt_rfcomm_l2cap_inst *s, const bt_rfcomm_mcc_t &m)
{
    if (m.value_len < 2 || m.value[0] <= 3)
        return;
    const UINT8 dlci = UINT8(m.value[0] >> 2);
    bt_rfcomm_dlc_inst *d = bt_rfcomm_find_dlc(s, dlci);
    if (d == nullptr || !d->cb_valid || d->cb.linestat == nullptr)
        return;
    d->cb.linestat(dlci, m.value[1], s, m.command ? BT_RFCOMM_CB_IND : BT_RFCOMM_CB_CFM);
    if (m.command)
        bt_rfcomm_cc_send(s, RFCOMM_MCC_RLS, false, m.value, 2);
}

void processAggFlow(bt_rfcomm_l2cap_inst *s, const bt_rfcomm_mcc_t &m, bool on)
{
    if (s->credit_state == CREDIT_ON) {
        // With credits on, aggregate flow control is answered as unsupported. The type byte is
        // rebuilt as it was received: an FCON command gives 0xA0 | 0x02 | 1 = 0xA3.
        sendNsc(s, UINT8((on ? 0xA0 : 0x60) | (m.command ? 0x02 : 0) | 1));
        return;
    }
    if (!m.command)
        return;
    for (bt_rfcomm_dlc_inst *d = s->dlc_head; d != nullptr; d = d->next)
        if (d->cb_valid && d->cb.agg_flow_ind != nullptr)
            d->cb.agg_flow_ind(d->dlci, on ? BT_RFCOMM_FLOW_DATA_GO : BT_RFCOMM_FLOW_DATA_STOP, s);
    bt_rfcomm_cc_send(s, on ? RFCOMM_MCC_FCON : RFCOMM_MCC_FCOFF, false, nullptr, 0);
}

} // namespace

void bt_rfcomm_cc_cancel_timer(bt_rfcomm_dlc_inst *dlc0)
{
    if (dlc0->pfbit_timer != 0)
        uki_cancel_timer(dlc0->pfbit_timer);
    dlc0->pfbit_timer = 0;
}

int bt_rfcomm_cc_send(bt_rfcomm_l2cap_inst *s, UINT8 type, bool command, const UINT8 *value, UINT16 len)
{
    bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(s, 0);
    // DLCI 0 must be connected, so nothing can be sent on the control channel before the SABM and
    // UA exchange is done.
    if (d0 == nullptr || d0->dlc_state != BT_RFCOMM_DLC_CONN)
        return BT_INVALIDPARAM;
    hci_data_t *buf = nullptr;
    const UINT16 hl = len < 128 ? 2 : 3;
    int r = bt_rfcomm_ue_get_write_buffer(s->bd_addr, 0, UINT16(len + hl), 0, &buf);
    if (r != 0)
        return r;
    UINT8 *p = buf->data;
    p[0] = UINT8(type | (command ? 0x02 : 0));
    if (hl == 2) {
        p[1] = UINT8(len << 1 | 1);
    } else {
        // The low seven length bits come first, with bit 0 clear to announce a second byte. A
        // length of 200 gives 0x90 and 0x03, and 72 + 128 is 200 again.
        p[1] = UINT8(len << 1);
        p[2] = UINT8((len >> 7) << 1 | 1);
    }
    if (len > 0)
        memcpy(p + hl, value, len);
    buf->len = UINT16(len + hl);
    if (command) {
        /* `bt_rfcomm_cc_transmit_cmesg`: our commands are guarded for 60 s. */
        bt_rfcomm_cc_cancel_timer(d0);
        d0->pfbit_timer = uki_timer_create(600, ccTimeout, s, UKI_TIMER_ONESHOT);
        d0->resp_count++;
    }
    r = bt_rfcomm_send_uih(s, 0, buf, false, 0);
    // The link takes the buffer only when the send succeeds, so a refused one is freed here.
    if (r != 0)
        host_buf_hci_buf_free(buf);
    return r;
}

void bt_rfcomm_cc_data_ind(bt_rfcomm_l2cap_inst *s, const UINT8 *p, UINT16 len)
{
    bt_rfcomm_mcc_t m;
    if (bt_rfcomm_parse_mcc(p, len, &m) != 0)
        return;
    if (!m.command) {
        bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(s, 0);
        // The check for a count above 0 keeps an unexpected response from wrapping the counter.
        // The timer runs on while other commands are unanswered.
        if (d0 != nullptr && d0->resp_count > 0 && --d0->resp_count == 0)
            bt_rfcomm_cc_cancel_timer(d0);
    }
    switch (m.type) {
    case RFCOMM_MCC_PN:
        if (m.value_len >= 8)
            bt_rfcomm_cc_process_pn(s, m.value, m.command != 0);
        return;
    case RFCOMM_MCC_RPN: processRpn(s, m); return;
    case RFCOMM_MCC_MSC: processMsc(s, m); return;
    case RFCOMM_MCC_RLS: processRls(s, m); return;
    case RFCOMM_MCC_TEST:
        if (m.command)
            bt_rfcomm_cc_send(s, RFCOMM_MCC_TEST, false, m.value, m.value_len);
        return;
    case RFCOMM_MCC_FCON: processAggFlow(s, m, true); return;
    case RFCOMM_MCC_FCOFF: processAggFlow(s, m, false); return;
    case RFCOMM_MCC_NSC: return;
    default: sendNsc(s, p[0]); return;
    }
}

void bt_rfcomm_cc_process_pn(bt_rfcomm_l2cap_inst *s, const UINT8 *v, bool command)
{
    const UINT8 dlci = UINT8(v[0] & 0x3F);
    if (dlci == 0)
        return;
    const UINT8 cl = UINT8(v[1] >> 4);
    bt_t_rfcomm_dlc_params p = {};
    p.priority = UINT8(v[2] & 0x3F);
    p.max_frame_size = UINT16(v[4] | v[5] << 8);
    const UINT8 k = UINT8(v[7] & 7);
    // CREDIT_OFF is final for the session. A command with 0xF or a response with 0xE turns credits
    // on; another value turns them off only if they are not on already. For example, v[1] = 0xF0
    // and v[7] = 7 in a command give credit_state CREDIT_ON and 7 peer credits.
    if (s->credit_state != CREDIT_OFF) {
        const bool early = s->credit_state == CREDIT_NOTSELECTED || s->credit_state == CREDIT_REQUESTED;
        if (command) {
            if (cl == 0xF) {
                p.peer_credits = k;
                p.credit_flow_enabled = 1;
                s->credit_state = CREDIT_ON;
            } else if (early) {
                s->credit_state = CREDIT_OFF;
            }
        } else if (cl == 0xE) {
            p.peer_credits = k;
            p.credit_flow_enabled = 1;
            s->credit_state = CREDIT_ON;
        } else if (s->credit_state != CREDIT_ON) {
            s->credit_state = CREDIT_OFF;
        }
    }
    const UINT8 cbtype = command ? BT_RFCOMM_CB_IND : BT_RFCOMM_CB_CFM;
    if (bt_rfcomm_dlc_inst *d = bt_rfcomm_find_dlc(s, dlci)) {
        bt_rfcomm_event_info info = {};
        memcpy(info.bd_addr, s->bd_addr, 6);
        info.dlci = dlci;
        info.accept = command ? 1 : 0;
        info.dlc_params = &p;
        // The event may start the access check and, if that is refused, free the DLC. The
        // callbacks are therefore copied first, and the session is checked again before it is
        // passed on.
        const bt_rfcomm_dlc_cb cb = d->cb;
        const bool valid = d->cb_valid;
        bt_rfcomm_dlc_do_event(d, BT_RFCOMM_DLC_PN, &info);
        if (valid && cb.dlc_paramneg != nullptr && bt_rfcomm_session_linked(s))
            cb.dlc_paramneg(dlci, &p, s, cbtype);
        return;
    }
    bt_rfcomm_server_inst *sv = bt_rfcomm_find_server(UINT8(dlci >> 1));
    if (sv != nullptr && bt_rfcomm_check_channel_state(UINT8(dlci >> 1)) && sv->dlc_cbs.dlc_paramneg != nullptr)
        sv->dlc_cbs.dlc_paramneg(dlci, &p, s, cbtype);
    else if (command)
        bt_rfcomm_send_ctrl_frame(s, dlci, RFCOMM_DM | RFCOMM_PF);
}
