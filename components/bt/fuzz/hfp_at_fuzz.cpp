/* Fuzz target over the hands-free profile's AT lines: the input is a run of
 * pieces as a peer sends them over RFCOMM (each behind a two-byte length;
 * the first byte picks the role and the command awaiting its result). Each
 * piece goes through the pure readers (classification, table row, caller
 * id, dial string, call list entry, indicator names and values), whose
 * outputs must stay inside their fields; then the pieces go through the
 * live layer as received data, line collection and every row handler
 * included, with callbacks that check every text they are given (or, in
 * the gateway role when the first byte's top bit is set, the gateway of
 * the module's calls, whose operations check what they are asked). Every
 * allocation the layer made for an input is given back when it stops. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "bt_hfp.h"
#include "bt_hfp_gateway.h"
#include "bt_rfcomm.h"
#include "bt_sdp.h"

namespace {
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

void checkText(const char *text, size_t max)
{
    if (text != nullptr && strnlen(text, max + 1) > max)
        abort();
}

const bt_hfp_cb_t kCallbacks = {
    [](bt_conn_t *) {},
    [](bt_conn_t *) {},
    [](bt_conn_t *, UINT8 ind, UINT8) {
        if (ind == 0 || ind >= MAX_IND)
            abort();
    },
    [](bt_conn_t *) {},
    nullptr,
    nullptr,
    [](bt_conn_t *, const char *n, UINT8) { checkText(n, HFP_PHONE_NUM_SIZE - 1); },
    [](bt_conn_t *, UINT8, UINT8, UINT8, UINT8, UINT8, UINT8, const char *n, UINT8) {
        checkText(n, HFP_PHONE_NUM_SIZE - 1);
    },
    [](bt_conn_t *, UINT8, UINT8 level) {
        if (level > 15)
            abort();
    },
    nullptr,
    [](bt_conn_t *, const char *text, UINT16 len) {
        if (len == 0 || len >= HFP_RX_LINE_SIZE || text == nullptr)
            abort();
    },
    [](bt_conn_t *, UINT8, const char *n) { checkText(n, HFP_DIAL_NUM_MAX); },
    [](bt_conn_t *, UINT8) {},
    [](bt_conn_t *, UINT8, UINT8) {},
};

/* Only the gateway's own messages are delivered (the layer's answers to
 * the peer need no further step here). */
void pump()
{
    btfuzz::pump([](module_message_t *m) {
        if (m->dest_id == BT_MODULE_HFP && m->msg_id >= HFP_GW_MSG_FIRST && m->msg_id <= HFP_GW_MSG_LAST)
            bt_hfp_gw_module_msg(m);
    });
}

/* The gateway of the module's calls asks for dial strings that hold only
 * what a number holds; the operations take every request. */
const bt_hfp_gw_call_ops_t kGatewayOps = {
    [](const char *number) {
        const size_t n = strnlen(number, HFP_DIAL_NUM_MAX + 1);
        if (n == 0 || n > HFP_DIAL_NUM_MAX)
            abort();
        for (size_t i = 0; i < n; i++)
            if (strchr("0123456789*#", number[i]) == nullptr && !(i == 0 && number[i] == '+'))
                abort();
        return 0;
    },
    [] { return 0; },
    [] { return 0; },
    [](UINT8, UINT8 level) {
        if (level > 15)
            abort();
    },
};

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    /* One ACL link to the peer. */
    const uint8_t complete[] = {0x03, 11, 0, 1, 0, 1, 2, 3, 4, 5, 6, 1, 0};
    auto *p = static_cast<UINT8 *>(osi_malloc(sizeof(complete)));
    memcpy(p, complete, sizeof(complete));
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_EVENT;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p;
    h->len = sizeof(complete);
    bt_mgr_handle_event(h);
    host_buf_hci_buf_free(h);
    pump();
}

/* The readers on one piece, as an exact-size NUL-terminated copy. */
void readers(const std::vector<uint8_t> &piece)
{
    std::vector<char> text(piece.begin(), piece.end());
    text.push_back(0);
    const char *begin = text.data(), *end = begin + text.size();
    char number[HFP_PHONE_NUM_SIZE + 8];
    char dial[HFP_DIAL_NUM_MAX + 8];
    UINT8 type = 0, call = 0;
    if (hfp_at_parse_clip(begin, number, &type) == 0 && strlen(number) > HFP_PHONE_NUM_SIZE - 1)
        abort();
    if (hfp_at_parse_dial(begin, dial, &call) == 0 && (strlen(dial) > HFP_DIAL_NUM_MAX || strlen(dial) == 0))
        abort();
    hfp_call_entry_t e;
    if (hfp_at_parse_clcc(begin, &e) == 0 && strnlen(e.number, sizeof(e.number)) == sizeof(e.number))
        abort();
    hfp_indicator_t ind[HFP_INDICATOR_COUNT];
    if (hfp_at_parse_cind_names(begin, ind) > HFP_INDICATOR_COUNT)
        abort();
    for (const auto &i : ind)
        if (i.index >= MAX_IND)
            abort();
    UINT8 values[HFP_INDICATOR_COUNT];
    if (hfp_at_parse_cind_values(begin, values) > HFP_INDICATOR_COUNT)
        abort();
    hfp_at_line_t line;
    hfp_at_classify(text.data(), &line);
    for (UINT8 i = 0; i < line.argc; i++)
        if (line.argv[i] < begin || line.argv[i] >= end)
            abort();
    if (line.type > HFP_AT_READ)
        abort();
    hfp_at_find_row(line.argv[0]);
}

void liveLayer(UINT8 control, const std::vector<std::vector<uint8_t>> &pieces)
{
    const long before = btfuzz::gLive;
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    bt_rfcomm_layer_ctrl(BT_LAYER_START);
    hfp_set_role(control & 1 ? BT_HFP_ROLE_AG : BT_HFP_ROLE_HF);
    bt_hfp_layer_ctrl(BT_LAYER_START);
    bt_hfp_cb_register(&kCallbacks);
    /* With the top bit, the gateway of the module's calls answers in the
     * gateway role instead of the checking callbacks. */
    const bool gateway = (control & 0x81) == 0x81;
    if (gateway)
        bt_hfp_gw_start(&kGatewayOps);
    bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
    if (bt_hfp_t *r = hfp_alloc_record(c)) {
        static const UINT8 kPending[] = {0, HFP_CMD_BRSF, HFP_CMD_CIND_TEST, HFP_CMD_CIND,
                                         HFP_CMD_CMER, HFP_CMD_CHLD_TEST, HFP_CMD_CCWA, HFP_CMD_CLIP};
        r->cmd_pending_index = kPending[(control >> 1) % 8];
        r->peer_feature = control >> 4;
        r->dlci = 2;
        for (const auto &p : pieces) {
            std::vector<uint8_t> copy(p);
            hfp_receive_data(c, copy.data(), UINT16(copy.size()));
            pump();
        }
    }
    if (gateway) {
        bt_hfp_gw_stop();
        pump();
    }
    bt_hfp_cb_register(nullptr);
    bt_hfp_layer_ctrl(BT_LAYER_STOP);
    bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    bt_sdp_srv_layer_ctrl(BT_LAYER_STOP);
    pump();
    btfuzz::requireAllBack("hfp_at_fuzz", before);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    if (size == 0)
        return 0;
    const UINT8 control = data[0];
    const std::vector<std::vector<uint8_t>> pieces = btfuzz::lengthPrefixedPieces(data + 1, size - 1, 400);
    for (const auto &p : pieces)
        readers(p);
    liveLayer(control, pieces);
    return 0;
}
