/* The L2CAP throughput workload (see run_l2cap_bench.sh), on the virtual
 * clock with a HAL that drops what the stack sends:
 *   run N    a peer opens a channel, both directions are configured, then
 *            N PDUs of 1000 bytes go each way; prints "ok" when every PDU
 *            arrived whole
 *   memory   the bytes one ACL link and one channel hold
 * Not a test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../test/bt_test_support.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "l2cap_internal.h"
#include "sim_harness.h"

namespace {

// Plays both ends of one channel: hand-built peer packets go in through peerPdu(), and pump() then
// dispatches the messages they cause, those for kOwner reaching owner(), which answers the setup
// and counts the data. Since sent packets go nowhere, completed() plays the controller and hands
// their credits back. run() needs the opening exchange to have set gCid before it moves data.
constexpr UINT8 kOwner = 10;
constexpr UINT16 kHandle = 1;
constexpr UINT16 kPdu = 1000;
constexpr UINT16 kAcl = 256;
int gDelivered, gIntact;
UINT16 gCid;
UINT8 gExpected[kPdu];

int dropSend(UINT8, const UINT8 *, UINT16) { return 0; }

void owner(module_message_t *msg)
{
    static const l2_config_req_params_t params = {48, 1021, 48, 1021, 0, 0};
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    switch (msg->msg_id) {
    case L2CA_CONNECT_IND: l2cap_connect_response_and_config(a->BDAddress, a->cid, 0, 0, &params); break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    case L2CA_CONFIGURED_IND: gCid = a->cid; break;
    case L2CA_DATA_IND:
        gDelivered++;
        // The length is tested first, so memcmp reads kPdu bytes only from a PDU that has them.
        gIntact += a->p_buf->len == kPdu && memcmp(a->p_buf->data, gExpected, kPdu) == 0;
        // pump() frees just the message and its data block, so the buffer that block points to
        // must be released here.
        host_buf_hci_buf_free(a->p_buf);
        break;
    default: break;
    }
}

void pump()
{
    // Runs until the queue is empty, so messages posted by a handler are handled in the same call.
    // Those for other modules are freed undispatched.
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == kOwner)
            owner(m);
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

hci_data_t *received(const UINT8 *bytes, UINT16 n)
{
    auto *p = static_cast<UINT8 *>(osi_malloc(n));
    memcpy(p, bytes, n);
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_ACL;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p;
    h->len = n;
    h->hci_handle_flags = kHandle;
    return h;
}

// Prepends the length and CID, then cuts the result into ACL fragments: 1000 bytes become 1004,
// sent as 256, 256, 256 and 236. 0x2000 marks the first fragment and 0x1000 a continuation. The
// static buffer limits n to 1024.
void peerPdu(UINT16 cid, const UINT8 *payload, UINT16 n)
{
    static UINT8 pdu[4 + 1024];
    bt_put_le16(pdu, n);
    bt_put_le16(pdu + 2, cid);
    memcpy(pdu + 4, payload, n);
    for (UINT32 at = 0; at < UINT32(n) + 4; at += kAcl) {
        const UINT16 len = UINT16(n + 4 - at < kAcl ? n + 4 - at : kAcl);
        host_l2cap_sar_data_ind(kHandle, received(pdu + at, len), at == 0 ? 0x2000 : 0x1000);
    }
    pump();
}

void completed(UINT8 n)
{
    hci_data_t *e = bttest::event({0x13, 5, 1, UINT8(kHandle), 0, n, 0});
    hci_event_flow_handle(e);
    host_buf_hci_buf_free(e);
    pump();
}

void run(int n)
{
    static const bt_stack_hal_interface_t hal = {nullptr, dropSend, nullptr, nullptr, nullptr, nullptr, nullptr};
    bt_stack_osi_interface_init(bt_port_osi_interface());
    bt_stack_log_init(nullptr);
    bt_stack_hal_init(&hal);
    bt_main_init_stack_config(bt_stack_default_config());
    uki_timer_initialise();
    bthost_message_initialise();
    hci_transport_init();
    static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
    hci_set_upper_callbacks(&up);
    bt_main_set_module(kOwner, nullptr, owner);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_mgr_init();
    bt_stack_register_service_securitylevel(1, 0x1001, 0); /* no security asked */
    hci_read_buf_size_event_handle(kAcl, 60, 8, 2);
    // Connection Complete for handle 1. Flow control and the manager both read the same event, so
    // it is freed only after the second.
    hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(kHandle), 0, 1, 2, 3, 4, 5, 6, 1, 0});
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
    // Connection Request for PSM 0x1001, the one registered above, with 0x0070 as the peer's own
    // CID.
    const UINT8 open[] = {0x02, 1, 4, 0, 0x01, 0x10, 0x70, 0x00};
    peerPdu(1, open, sizeof(open));
    // Two commands in one PDU: the peer's Configure Request with MTU 0x03F5 (1013, enough for
    // kPdu), and its success response to the stack's request. The response's identifier, 69, must
    // equal the one the stack used, and both name 0x0040 as the stack's CID.
    const UINT8 configure[] = {0x04, 2, 8, 0, 0x40, 0x00, 0, 0, 0x01, 2, 0xF5, 0x03,
                               0x05, 69, 6, 0, 0x40, 0x00, 0, 0, 0, 0};
    peerPdu(1, configure, sizeof(configure));
    completed(8);
    for (UINT16 i = 0; i < kPdu; i++)
        gExpected[i] = UINT8(i * 7 + 1);
    int sent = 0;
    for (int i = 0; i < n; i++) {
        peerPdu(gCid, gExpected, kPdu);
        hci_data_t *b = nullptr;
        if (l2cap_get_write_buffer(gCid, kPdu, &b) == 0) {
            memcpy(b->data, gExpected, kPdu);
            b->len = kPdu;
            // An accepted write passes the buffer to the stack; a refused one leaves it with the
            // caller, which must free it.
            if (l2cap_write(gCid, b) == 0)
                sent++;
            else
                l2cap_free_write_buffer(b);
        }
        // Each 1004-byte PDU takes four 256-byte packets, so without this the eight credits would
        // be used up after two writes.
        completed(8);
    }
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    // Testing gCid makes even N = 0 fail unless the channel was fully configured.
    printf("%s delivered %d intact %d sent %d\n", gIntact == n && sent == n && gCid != 0 ? "ok" : "FAIL", gDelivered,
           gIntact, sent);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "memory") == 0) {
        printf("bt l2cap memory: ACL link record %u bytes, channel record %u bytes, channel table slot %u bytes; "
               "a PDU in reassembly holds a buffer of its length (at most the channel's incoming MTU)\n",
               unsigned(sizeof(l2cap::Link)), unsigned(sizeof(l2cap::Channel)), unsigned(sizeof(void *)));
        return 0;
    }
    if (argc != 3 || strcmp(argv[1], "run") != 0) {
        fprintf(stderr, "usage: %s run N | memory\n", argv[0]);
        return 2;
    }
    const int n = atoi(argv[2]);
    auto r = sim::runFirmware([n] { run(n); });
    return r.finished ? 0 : 1;
}
