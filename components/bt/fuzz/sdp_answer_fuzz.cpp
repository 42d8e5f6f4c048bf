/* Fuzz target over the SDP client's side: what a peer's SDP server answers
 * to this side's service search. The input is {config, steps...}; config
 * picks who asked (the stack's SDP interface, which parses the result for
 * the application, or a module that parses it itself), the stop rule's
 * byte budget and the size of the peer's ACL fragments. Each step is
 * {kind, two-byte length, bytes}:
 *   0  a Service Search Attribute response carrying the bytes as its
 *      attribute lists, under the transaction ID of the module's last
 *      request, its continuation state the step's first byte's worth of
 *      the bytes that follow (so parts join as a real server's do);
 *   1  the same with the bytes' own header fields (transaction, lengths);
 *   2  the bytes as they come, as one L2CAP PDU on the channel;
 *   3  an Error Response with the first two bytes as its code;
 *   4  time passes (the search's timer).
 * The bytes of every step are also parsed as attribute lists straight away,
 * from a buffer of exactly their size. Whatever the peer sends, the search
 * ends with one result whose parse stays within the services' table, and
 * every allocation the layers made for an input is given back when they
 * stop. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "bt_sdp.h"

namespace {
using Bytes = std::vector<uint8_t>;
constexpr UINT16 kHandle = 1;
constexpr UINT8 kAsker = 9;
constexpr UINT16 kPeerCid = 0x0060;
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

unsigned gResults; /* results the asker got for this input */

void checkParsed(const t_SDP_service_Parse_Results &parsed)
{
    if (parsed.total_searched > SDP_MAX_PARSED_SERVICES)
        abort();
}

/* The module that asked: the result is parsed and freed. */
void asker(module_message_t *m)
{
    if (m->msg_id != SDP_SEARCH_RESULT_MSG)
        return;
    auto *r = static_cast<t_SDP_Results *>(m->data);
    gResults++;
    if (r == nullptr)
        return;
    static t_SDP_service_Parse_Results parsed;
    sdp_service_result_parse(r, &parsed);
    checkParsed(parsed);
    sdp_free_results(r);
}

/* The application behind the stack's SDP interface. */
void discovered(void *, bt_property_t *p)
{
    gResults++;
    if (p == nullptr || p->type != BT_PRO_UUIDS || p->val == nullptr)
        abort();
    const auto *rec = static_cast<const bt_service_record *>(p->val);
    if (rec->list_count > SDP_MAX_PARSED_SERVICES || rec->service_class_list == nullptr)
        abort();
    volatile UINT32 sum = 0;
    for (UINT16 i = 0; i < rec->list_count; i++)
        sum = sum + rec->service_class_list[i] + rec->profile_uuid_list[i] + rec->feature_list[i] +
              rec->profile_ver_list[i];
}
const bt_sdp_cb_t kSdpCallbacks = {discovered, nullptr};

void deliver(module_message_t *m)
{
    if (m->dest_id == BT_MODULE_L2CAP) {
        bt_l2cap_module_msg_dispatch(m);
    } else if (m->dest_id == BT_MODULE_SDP_CLI) {
        bt_sdp_cli_module_msg_dispatch(m);
    } else if (m->dest_id == kAsker) {
        asker(m);
    } else if (m->msg_id == L2CA_DATA_IND && m->length >= sizeof(l2cap_ctrl_cb_args_t)) {
        host_buf_hci_buf_free(static_cast<l2cap_ctrl_cb_args_t *>(m->data)->p_buf);
    }
}
void pump() { btfuzz::pump(deliver); }

size_t gFragment = 1000;
UINT16 gOurCid; /* the module's end of the SDP channel */
void peerPdu(UINT16 cid, const uint8_t *p, size_t n) { btfuzz::peerPdu(kHandle, cid, p, n, gFragment, pump); }

/* The controller took what was sent: its buffers come back. */
void completed()
{
    const uint8_t e[] = {0x13, 5, 1, kHandle, 0, 60, 0};
    hci_data_t *h = btfuzz::received(e, sizeof e, 0);
    hci_event_flow_handle(h);
    host_buf_hci_buf_free(h);
    l2cap_tx_credits_returned();
    pump();
}

/* The transaction of the module's last SDP request on the peer's channel,
 * noted from what it sent before that is forgotten. */
UINT16 gTid;
void noteRequest()
{
    for (auto it = btfuzz::gSent.rbegin(); it != btfuzz::gSent.rend(); ++it) {
        const auto &a = *it;
        if (a.size() >= 11 && UINT16(a[6] | a[7] << 8) == kPeerCid && a[8] == 0x06) {
            gTid = UINT16(a[9] << 8 | a[10]);
            return;
        }
    }
}

/* The peer accepts the module's SDP channel and both sides configure it:
 * false when the module never asked. */
bool acceptChannel()
{
    completed();
    UINT8 id = 0;
    UINT16 psm = 0, ourCid = 0;
    if (!btfuzz::lastSignal(0x02, &id, &psm))
        return false;
    /* The Connection Request's source CID is the module's. */
    for (auto it = btfuzz::gSent.rbegin(); it != btfuzz::gSent.rend(); ++it)
        if (it->size() >= 16 && (*it)[6] == 1 && (*it)[8] == 0x02) {
            ourCid = UINT16((*it)[14] | (*it)[15] << 8);
            break;
        }
    gOurCid = ourCid;
    const uint8_t rsp[] = {0x03, id, 8, 0, uint8_t(kPeerCid), 0, uint8_t(ourCid), uint8_t(ourCid >> 8), 0, 0, 0, 0};
    peerPdu(L2CAP_SIGNALLING_CID, rsp, sizeof rsp);
    completed();
    UINT16 unused = 0;
    if (!btfuzz::lastSignal(0x04, &id, &unused))
        return false;
    const uint8_t cfgRsp[] = {0x05, id, 6, 0, uint8_t(ourCid), uint8_t(ourCid >> 8), 0, 0, 0, 0};
    const uint8_t cfgReq[] = {0x04, 7, 8, 0, uint8_t(ourCid), uint8_t(ourCid >> 8), 0, 0, 0x01, 2, 0x00, 0x02};
    peerPdu(L2CAP_SIGNALLING_CID, cfgRsp, sizeof cfgRsp);
    peerPdu(L2CAP_SIGNALLING_CID, cfgReq, sizeof cfgReq);
    completed();
    return true;
}

/* The attribute lists of a step parsed as collected ones, from a buffer of
 * exactly their size. */
void parseStraight(const uint8_t *p, size_t n)
{
    uint8_t *exact = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
    memcpy(exact, p, n);
    t_SDP_Element element = {};
    element.pData = exact;
    element.dataLen = UINT16(n);
    const t_SDP_Results results = {0, 2, 1, &element};
    static t_SDP_service_Parse_Results parsed;
    sdp_service_result_parse(&results, &parsed);
    checkParsed(parsed);
    free(exact);
}

void answer(UINT8 kind, const uint8_t *p, size_t n)
{
    const UINT16 tid = gTid;
    Bytes pdu;
    switch (kind) {
    case 0: {
        /* Lists, then a continuation state of the length the first byte
         * names, taken from the bytes after the lists. */
        const size_t cont = n > 0 ? (p[0] % 4 == 0 ? 0 : 1 + p[0] % 16) : 0;
        const uint8_t *lists = n > 0 ? p + 1 : p;
        size_t listLen = n > 0 ? n - 1 : 0;
        const size_t stateLen = cont < listLen ? cont : listLen;
        listLen -= stateLen;
        pdu = {0x07, uint8_t(tid >> 8), uint8_t(tid), 0, 0, uint8_t(listLen >> 8), uint8_t(listLen)};
        pdu.insert(pdu.end(), lists, lists + listLen);
        pdu.push_back(uint8_t(stateLen));
        pdu.insert(pdu.end(), lists + listLen, lists + listLen + stateLen);
        const size_t plen = pdu.size() - 5;
        pdu[3] = uint8_t(plen >> 8);
        pdu[4] = uint8_t(plen);
        parseStraight(lists, listLen);
        break;
    }
    case 1:
        pdu = {0x07};
        pdu.insert(pdu.end(), p, p + n);
        break;
    case 2: pdu.assign(p, p + n); break;
    default:
        pdu = {0x01, uint8_t(tid >> 8), uint8_t(tid), 0, 2, n > 0 ? p[0] : uint8_t(0), n > 1 ? p[1] : uint8_t(3)};
        break;
    }
    if (kind != 0)
        parseStraight(p, n);
    peerPdu(gOurCid, pdu.data(), pdu.size());
    completed();
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    btfuzz::gKeepSent = true;
    bt_main_set_module(BT_MODULE_SDP_CLI, nullptr, bt_sdp_cli_module_msg_dispatch);
    bt_main_set_module(kAsker, nullptr, asker);
    bt_stack_register_service_securitylevel(1, 1, 0); /* as the SDP server's start does */
}

void linkEvent(const Bytes &e)
{
    hci_data_t *h = btfuzz::received(e.data(), e.size(), kHandle);
    hci_event_flow_handle(h);
    bt_mgr_handle_event(h);
    host_buf_hci_buf_free(h);
    pump();
}

void run(const uint8_t *data, size_t size)
{
    const UINT8 config = size > 0 ? data[0] : 0;
    gFragment = config & 0x40 ? 27 : 1000;
    gResults = 0;
    hci_read_buf_size_event_handle(600, 60, 8, 2);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_sdp_cli_layer_ctrl(BT_LAYER_START);
    bt_sdp_init_if(&kSdpCallbacks);
    linkEvent({0x03, 11, 0, kHandle, 0, 1, 2, 3, 4, 5, 6, 1, 0});
    int started = BT_FAIL;
    if (config & 1) {
        bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
        if (c != nullptr) {
            c->dev.classOfDevice = config & 2 ? 0x5A0204 : 0x1F00;
            started = bt_sdp_get_srv_list_if(c);
        }
    } else {
        UINT32 uuid = 0x1101, ids[3] = {0x0001, 0x0004, 0x0009};
        const t_SDP_SearchPattern pattern = {1, &uuid};
        const t_SDP_AttributeIDs attrs = {3, nullptr, ids};
        static const UINT16 kBudgets[] = {50, 200, 1024, 5000};
        const t_SDP_StopRule rule = {1, 10, kBudgets[(config >> 2) & 3]};
        started = sdp_service_browse(kPeer, &pattern, &attrs, &rule, kAsker);
    }
    pump();
    if (started == BT_PENDING && acceptChannel()) {
        for (size_t at = 1; at + 3 <= size;) {
            const UINT8 kind = data[at] % 5;
            size_t n = size_t(data[at + 1] | data[at + 2] << 8) % 1100;
            at += 3;
            if (n > size - at)
                n = size - at;
            const uint8_t *p = data + at;
            at += n;
            noteRequest();
            btfuzz::gSent.clear();
            if (kind == 4) {
                uki_handle_expired_timers(1u + (n > 0 ? p[0] % 200 : 0));
                pump();
            } else {
                answer(kind, p, n);
            }
        }
    }
    /* The search ends (the time it may take passes) with one result. */
    uki_handle_expired_timers(1000);
    pump();
    if (started == BT_PENDING && gResults != 1) {
        fprintf(stderr, "sdp_answer_fuzz: %u results for one search\n", gResults);
        abort();
    }
    linkEvent({0x05, 4, 0, kHandle, 0, 0x13});
    bt_sdp_cli_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    pump();
    btfuzz::gSent.clear();
    btfuzz::restartTransportAndTimers();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    btfuzz::runCounted("sdp_answer_fuzz", data, size, 8000, run);
    return 0;
}
