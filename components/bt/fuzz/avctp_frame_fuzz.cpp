/* Fuzz target over the AVCTP/AVRCP decoder: the input is a run of AVCTP
 * frames as a peer sends them (each behind a two-byte length). Each frame is
 * decoded and every field read must lie inside it. Then the frames go
 * through the live layer on a control channel the peer has opened and
 * configured, in the target role and then the controller role, with
 * callbacks that answer as an application does (a changed notification, a
 * key of its own), so that answers, labels and the records meet real
 * state; every allocation the layers made for an input is given back when
 * they stop. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "bt_avrcp.h"
#include "bt_sdp.h"

namespace {
constexpr UINT16 kHandle = 1;

/* An application's answers: the vendor data it is given must lie inside
 * what the layer holds; it answers notifications and sends keys. */
const bt_avrcp_cb_t kCallbacks = {
    nullptr,
    nullptr,
    [](bt_conn_t *c, bt_passthrough_data_t *k) {
        if (k->operation_id == AVRCP_OP_STOP)
            avrcp_send_absolute_volume_req(c, 0x40);
    },
    [](bt_conn_t *c, bt_vendor_data_t *v) {
        if (v->param_len > 0 && v->param == nullptr)
            abort();
        UINT8 sum = 0;
        for (UINT16 i = 0; i < v->param_len; i++)
            sum = UINT8(sum + v->param[i]); /* read every byte handed over */
        UINT8 changed[2] = {v->param_len > 0 ? v->param[0] : UINT8(1), sum};
        bt_vendor_data_t rsp = {{0x00, 0x19, 0x58}, v->pdu_id, 0, 2, changed};
        btavrcp_get_interface()->send_notification_resp(c, &rsp);
        if (sum & 1) {
            bt_passthrough_data_t key = {0, AVRCP_OP_PLAY, 0};
            btavrcp_get_interface()->send_passthrough(c, &key);
        }
    },
};

void deliver(module_message_t *m)
{
    if (m->dest_id == BT_MODULE_L2CAP)
        bt_l2cap_module_msg_dispatch(m);
    else if (m->dest_id == BT_MODULE_AVCTP)
        bt_avctp_module_msg_dispatch(m);
    else if (m->dest_id == BT_MODULE_SDP_CLI && m->msg_id == SDP_SEARCH_RESULT_MSG)
        sdp_free_results(static_cast<t_SDP_Results *>(m->data));
}
void pump() { btfuzz::pump(deliver); }

hci_data_t *received(const uint8_t *bytes, size_t n) { return btfuzz::received(bytes, n, kHandle); }

void peerPdu(UINT16 cid, const uint8_t *payload, size_t n)
{
    btfuzz::peerPdu(kHandle, cid, payload, n, n + 4, pump);
    /* The controller completes what was sent, so credits never run out. */
    const uint8_t done[] = {0x13, 5, 1, kHandle, 0, 8, 0};
    hci_data_t *e = received(done, sizeof(done));
    e->hci_type = HCI_PKT_EVENT;
    hci_event_flow_handle(e);
    host_buf_hci_buf_free(e);
    pump();
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    btfuzz::gKeepSent = true;
    bt_main_set_module(BT_MODULE_AVCTP, bt_avctp_module_ctrl, bt_avctp_module_msg_dispatch);
    btavrcp_get_interface()->init(&kCallbacks);
    btfuzz::linkUp(kHandle);
    pump();
}

void liveLayer(const std::vector<std::vector<uint8_t>> &frames, bt_avrcp_role_t role)
{
    const long before = btfuzz::gLive;
    btfuzz::gSent.clear();
    hci_read_buf_size_event_handle(600, 60, 8, 2);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    btavrcp_get_interface()->set_role(role);
    btavrcp_get_interface()->set_config({UINT16(role == BT_AVRCP_ROLE_TG ? 0x1FFF : 0x1001), 1, 0});
    bt_avctp_layer_ctrl(BT_LAYER_START);
    bt_stack_register_service_securitylevel(1, AVCTP_PSM, 0);
    /* The peer opens the control channel and both sides configure. */
    UINT16 cid = 0;
    if (btfuzz::peerOpensChannel(AVCTP_PSM, peerPdu, &cid)) {
        for (const auto &f : frames)
            peerPdu(cid, f.data(), f.size());
        /* A connect from this side on the open channel, then a close. */
        static const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};
        bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
        btavrcp_get_interface()->connect(c, 0, nullptr);
        btavrcp_get_interface()->disconnect(c);
        pump();
    }
    bt_avctp_layer_ctrl(BT_LAYER_STOP);
    bt_sdp_srv_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    pump();
    btfuzz::requireAllBack("avctp_frame_fuzz", before);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    const std::vector<std::vector<uint8_t>> frames = btfuzz::lengthPrefixedPieces(data, size, 600);
    for (const auto &f : frames) {
        /* An exact-size copy, so that a read past the frame is caught. */
        std::vector<uint8_t> copy(f);
        avctp_frame_t fr;
        const avctp_frame_status_t st = avctp_decode_frame(copy.data(), UINT16(copy.size()), &fr);
        if (st == AVCTP_FRAME_OK && fr.opcode == AVC_OPCODE_VENDOR_DEPENDENT &&
            (fr.vendor.param < copy.data() || fr.vendor.param + fr.vendor.param_len > copy.data() + copy.size()))
            abort();
    }
    liveLayer(frames, BT_AVRCP_ROLE_TG);
    liveLayer(frames, BT_AVRCP_ROLE_CT);
    return 0;
}
