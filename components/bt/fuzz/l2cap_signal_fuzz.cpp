/* Fuzz target over the L2CAP signalling decoder: a signalling payload as a
 * peer sends it, cut into commands, each parsed with its options; every
 * field read must lie inside the command. Then the same bytes go through
 * the live layer: as signalling on a link where the peer has opened an SDP
 * channel and another one (so that configuration, disconnection and
 * responses meet real channels), in fragments, and as an SDP request on the
 * SDP channel, straight to the server's decoder and to the client's result
 * parser. A second peer on a bare link of its own sends the same bytes as
 * signalling and to the first peer's channels: they must stay the first
 * link's, as they were. Every allocation the layer made for an input is given back
 * when it stops. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "bt_sdp.h"

namespace {
constexpr UINT16 kHandle = 1;
constexpr UINT16 kOtherHandle = 2;

/* The owner of PSM 0x1001 accepts and configures through the helper. */
void owner(module_message_t *msg)
{
    static const l2_config_req_params_t params = {48, 600, 48, 600, 0, 0};
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    switch (msg->msg_id) {
    case L2CA_CONNECT_IND: l2cap_connect_response_and_config(a->BDAddress, a->cid, 0, 0, &params); break;
    case L2CA_CONNECT_CFM: l2cap_configure_helper_conn_confirm(msg->msg_id, a); break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    case L2CA_DATA_IND: host_buf_hci_buf_free(a->p_buf); break;
    default: break;
    }
}

void deliver(module_message_t *m)
{
    if (m->dest_id == BT_MODULE_L2CAP)
        bt_l2cap_module_msg_dispatch(m);
    else if (m->dest_id == BT_MODULE_SDP_SRV)
        bt_sdp_srv_module_msg_dispatch(m);
    else if (m->dest_id == 10)
        owner(m);
    else if (m->msg_id == L2CA_DATA_IND && m->length >= sizeof(l2cap_ctrl_cb_args_t))
        host_buf_hci_buf_free(static_cast<l2cap_ctrl_cb_args_t *>(m->data)->p_buf);
}
void pump() { btfuzz::pump(deliver); }

void peerPdu(UINT16 cid, const uint8_t *payload, size_t n, size_t fragment)
{
    btfuzz::peerPdu(kHandle, cid, payload, n, fragment, pump);
}

/* The first peer's channels (CIDs 0x0040 and 0x0041) on its link, and
 * their states. */
unsigned long firstLinkChannels()
{
    unsigned long seen = 0;
    for (UINT16 cid = 0x0040; cid <= 0x0041; cid++) {
        UINT16 handle = 0;
        if (l2cap_retrieve_handle(cid, &handle) == 0 && handle == kHandle)
            seen |= (0x100ul | UINT8(l2cap_channel_state(cid))) << (16 * (cid - 0x0040));
    }
    return seen;
}

/* The second peer sends the bytes on its own link: as signalling and to the
 * first peer's CIDs, which it must not reach, move or close. */
void otherPeer(const uint8_t *data, size_t size, size_t fragment)
{
    const unsigned long before = firstLinkChannels();
    btfuzz::peerPdu(kOtherHandle, L2CAP_SIGNALLING_CID, data, size, fragment, pump);
    btfuzz::peerPdu(kOtherHandle, 0x0040, data, size, fragment, pump);
    btfuzz::peerPdu(kOtherHandle, 0x0041, data, size, 1000, pump);
    if (firstLinkChannels() != before) {
        fprintf(stderr, "l2cap_signal_fuzz: another link's PDUs changed channels %#lx to %#lx\n", before,
                firstLinkChannels());
        abort();
    }
}

/* The stack pieces the layer runs on, and an ACL link on handle 1. */
void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    bt_stack_register_service_securitylevel(1, 0x1001, 0); /* the owned channel asks for no security */
    bt_main_set_module(10, nullptr, owner);
    btfuzz::linkUp(kHandle);
    btfuzz::linkUp(kOtherHandle, 7);
    pump();
}

void liveLayer(const uint8_t *data, size_t size)
{
    setUpOnce();
    btfuzz::restartTransport();
    const long before = btfuzz::gLive;
    hci_read_buf_size_event_handle(48, 60, 4, 2);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    /* The peer opens an SDP channel and a PSM 0x1001 one and answers the
     * module's configuration requests (identifiers 69 and 70). */
    const uint8_t open[] = {0x02, 1, 4, 0, 0x01, 0x00, 0x41, 0x00, 0x02, 2, 4, 0, 0x01, 0x10, 0x42, 0x00};
    const uint8_t configure[] = {0x05, 69, 6, 0, 0x40, 0x00, 0, 0, 0, 0, 0x04, 3, 4, 0, 0x40, 0x00, 0, 0};
    peerPdu(L2CAP_SIGNALLING_CID, open, sizeof(open), 1000);
    peerPdu(L2CAP_SIGNALLING_CID, configure, sizeof(configure), 1000);
    const size_t fragment = size > 0 ? 1 + data[0] % 40 : 1;
    otherPeer(data, size, fragment);
    peerPdu(L2CAP_SIGNALLING_CID, data, size, fragment);
    peerPdu(0x0040, data, size, fragment);
    peerPdu(0x0041, data, size, 1000);
    static uint8_t out[128];
    if (bt_sdp_answer_request(data, UINT16(size), sizeof(out), out) > sizeof(out))
        abort();
    /* The same bytes as the attribute lists an SDP client collected. */
    std::vector<uint8_t> lists(data, data + size);
    t_SDP_Element element = {};
    element.pData = lists.data();
    element.dataLen = UINT16(size);
    t_SDP_Results results = {0, 2, 1, &element};
    static t_SDP_service_Parse_Results parsed;
    sdp_service_result_parse(&results, &parsed);
    if (parsed.total_searched > SDP_MAX_PARSED_SERVICES)
        abort();
    bt_sdp_srv_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    pump();
    /* Commands the security gate sent for a channel (no controller answers
     * them here) are the transport's, not the layer's: dropped with it. */
    btfuzz::restartTransport();
    btfuzz::requireAllBack("l2cap_signal_fuzz", before);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    if (size > L2CAP_SIGNALLING_MTU * 4)
        size = L2CAP_SIGNALLING_MTU * 4;
    /* An exact-size copy, so that a read past the payload is caught. */
    std::vector<uint8_t> payload(data, data + size);
    const UINT8 *p = payload.data();
    UINT16 remaining = UINT16(size);
    unsigned commands = 0;
    while (remaining > 0 && commands++ < 64) {
        l2cap_pdu_t pdu = {};
        UINT16 used = host_l2cap_parse_command(p, remaining, &pdu);
        if (used == 0)
            break;
        if (used > remaining || pdu.p_data != p + 4 || UINT32(pdu.length) + 4 != used) {
            abort();
        }
        if (pdu.opcode == L2CAP_CONFIGURATION_REQUEST || pdu.opcode == L2CAP_CONFIGURATION_RESPONSE) {
            int r = host_l2cap_enc_get_options(pdu.p_data, &pdu);
            const l2cap_unknown_option_t *u = host_l2cap_unknown_option();
            if (r == BT_PROTOERROR && u->value != nullptr && u->value >= pdu.p_data &&
                u->value < pdu.p_data + pdu.length && u->value + u->length > pdu.p_data + pdu.length)
                abort(); /* an unknown option reported beyond the command */
            UINT8 out[32];
            host_l2cap_enc_insert_options(out, &pdu);
            osi_free(pdu.qos);
        }
        p += used;
        remaining = UINT16(remaining - used);
    }
    for (int i = 0; i < 300; i++) {
        UINT8 id = host_l2cap_enc_derive_identifier();
        if (id == 0 || id == 255)
            abort();
    }
    liveLayer(data, size);
    return 0;
}
