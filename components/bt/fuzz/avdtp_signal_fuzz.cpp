/* Fuzz target over the AVDTP signalling decoder: the input is a run of
 * packets as a peer sends them, each behind a two-byte length whose top
 * bit sends it on the media channel instead of the signalling one. Each
 * packet is decoded on an exact-size copy (header, SBC capabilities, media
 * header), and every field read must lie inside it. Then the packets go
 * through the live layer, as source or as sink by the input's first byte:
 * the peer opens and configures the signalling channel, the packets
 * follow, the peer opens the media channel, the rest follow, the
 * application starts, sends a media packet and disconnects; every
 * allocation the layers made is given back when they stop. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_a2dp.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_osi.h"
#include "bt_stack.h"

namespace {
long gLive = 0;
int gDummy;
std::vector<std::vector<uint8_t>> gSent;
void *fMalloc(size_t n)
{
    gLive++;
    return malloc(n == 0 ? 1 : n);
}
void fFree(void *p)
{
    if (p != nullptr) {
        gLive--;
        free(p);
    }
}
void *fMutex(void) { return &gDummy; }
int fLock(void *, int) { return 0; }
void fUnlock(void *) {}
void fMutexDelete(void *) {}
int fPut(void *, const osi_event_t *, UINT32) { return 1; }
int fSend(UINT8 type, const UINT8 *data, UINT16 len)
{
    if (type == HCI_PKT_ACL)
        gSent.emplace_back(data, data + len);
    return 0;
}
const bt_stack_osi_interface_t kOsi = {nullptr, nullptr, nullptr, nullptr, fPut,  nullptr, nullptr,
                                       fMalloc, fFree,   nullptr, nullptr, nullptr, nullptr, nullptr,
                                       fMutex,  fLock,   fUnlock, fMutexDelete, nullptr};
const bt_stack_hal_interface_t kHal = {nullptr, fSend, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr UINT16 kHandle = 1;
constexpr UINT16 kPeerSignal = 0x0041, kPeerMedia = 0x0042;
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

/* Media handed up is read whole, as a sink's player would copy it. */
volatile UINT8 gSink;
const bt_a2dp_cb_t kCallbacks = {
    nullptr, nullptr, nullptr, nullptr,
    [](bt_conn_t *, avdtp_media_data_t *m) {
        for (UINT16 i = 0; i < m->pkt_len; i++)
            gSink = UINT8(gSink + m->pkt[i]);
    },
    nullptr, nullptr,
};

void pump()
{
    for (int guard = 0; guard < 10000; guard++) {
        module_message_t *m = bthost_get_front_message();
        if (m == nullptr)
            break;
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_AVDTP)
            bt_avdtp_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_SDP_CLI)
            bt_sdp_cli_module_msg_dispatch(m);
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

hci_data_t *received(const uint8_t *bytes, size_t n)
{
    auto *p = static_cast<UINT8 *>(osi_malloc(n == 0 ? 1 : n));
    memcpy(p, bytes, n);
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_ACL;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p;
    h->len = UINT16(n);
    h->hci_handle_flags = kHandle;
    return h;
}

void peerPdu(UINT16 cid, const uint8_t *payload, size_t n)
{
    std::vector<uint8_t> pdu = {uint8_t(n), uint8_t(n >> 8), uint8_t(cid), uint8_t(cid >> 8)};
    pdu.insert(pdu.end(), payload, payload + n);
    host_l2cap_sar_data_ind(kHandle, received(pdu.data(), pdu.size()), 0x2000);
    pump();
}

bool lastSignal(UINT8 code, UINT8 *id, UINT16 *word)
{
    for (auto it = gSent.rbegin(); it != gSent.rend(); ++it) {
        const auto &a = *it;
        if (a.size() >= 14 && a[6] == 1 && a[7] == 0 && a[8] == code) {
            *id = a[9];
            *word = UINT16(a[12] | a[13] << 8);
            return true;
        }
    }
    return false;
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    bt_stack_osi_interface_init(&kOsi);
    bt_stack_log_init(nullptr);
    bt_stack_hal_init(&kHal);
    bt_main_init_stack_config(bt_stack_default_config());
    uki_timer_initialise();
    bthost_message_initialise();
    hci_transport_init();
    bt_mgr_init();
    bt_main_set_module(BT_MODULE_AVDTP, host_avdtp_layer_ctrl, bt_avdtp_module_msg_dispatch);
    a2dp_init_if(&kCallbacks);
    const uint8_t complete[] = {0x03, 11, 0, kHandle, 0, 1, 2, 3, 4, 5, 6, 1, 0};
    hci_data_t *e = received(complete, sizeof(complete));
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
    pump();
}

/* The peer opens an AVDTP channel and both sides configure it: the
 * module's CID, 0 when refused. */
UINT16 openChannel(UINT16 peerCid, UINT8 id)
{
    const uint8_t open[] = {0x02, id, 4, 0, 0x19, 0x00, uint8_t(peerCid), uint8_t(peerCid >> 8)};
    gSent.clear();
    peerPdu(L2CAP_SIGNALLING_CID, open, sizeof(open));
    UINT8 rid = 0, cid8 = 0;
    UINT16 cid = 0, unused = 0;
    if (!lastSignal(0x03, &rid, &cid) || !lastSignal(0x04, &cid8, &unused))
        return 0;
    const uint8_t rsp[] = {0x05, cid8, 6, 0, uint8_t(cid), uint8_t(cid >> 8), 0, 0, 0, 0};
    const uint8_t req[] = {0x04, uint8_t(id + 1), 4, 0, uint8_t(cid), uint8_t(cid >> 8), 0, 0};
    peerPdu(L2CAP_SIGNALLING_CID, req, sizeof(req));
    peerPdu(L2CAP_SIGNALLING_CID, rsp, sizeof(rsp));
    return cid;
}

void send(UINT16 cid, const std::vector<uint8_t> &p)
{
    if (cid == 0)
        return;
    peerPdu(cid, p.data(), p.size());
}

void liveLayer(bool source, const std::vector<std::vector<uint8_t>> &packets, const std::vector<bool> &media)
{
    const long before = gLive;
    gSent.clear();
    hci_read_buf_size_event_handle(1021, 60, 8, 2);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    a2dp_set_role(source ? BT_A2DP_ROLE_SOURCE : BT_A2DP_ROLE_SINK);
    host_avdtp_layer_ctrl(BT_LAYER_START);
    bt_stack_register_service_securitylevel(1, AVDTP_PSM, 0);
    const UINT16 signal = openChannel(kPeerSignal, 1);
    UINT16 mediaCid = 0;
    const size_t half = packets.size() / 2;
    for (size_t i = 0; i < packets.size(); i++) {
        if (i == half)
            mediaCid = openChannel(kPeerMedia, 10);
        send(media[i] ? mediaCid : signal, packets[i]);
    }
    bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
    a2dp_send_signal_data(c, A2DP_START);
    UINT8 payload[40] = {};
    avdtp_media_data_t m = {};
    m.pkt = payload;
    m.pkt_len = sizeof(payload);
    a2dp_send_media_data(c, &m);
    a2dp_disconnect_req(c);
    pump();
    host_avdtp_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    pump();
    if (gLive != before) {
        fprintf(stderr, "avdtp_signal_fuzz: %ld allocations not given back\n", gLive - before);
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    if (size == 0)
        return 0;
    const bool source = data[0] & 1;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<bool> media;
    for (size_t at = 1; at + 2 <= size && packets.size() < 64;) {
        const size_t word = size_t(data[at] | data[at + 1] << 8);
        size_t n = (word & 0x7FFF) % 700;
        at += 2;
        if (n > size - at)
            n = size - at;
        packets.emplace_back(data + at, data + at + n);
        media.push_back((word & 0x8000) != 0);
        at += n;
    }
    for (const auto &p : packets) {
        /* Exact-size copies, so that a read past the packet is caught. */
        std::vector<uint8_t> copy(p);
        avdtp_signal_data_t s;
        if (avdtp_decode_signal(copy.data(), UINT16(copy.size()), &s) == 0 &&
            (s.msg < copy.data() || s.msg + s.msg_len > copy.data() + copy.size()))
            abort();
        std::vector<uint8_t> caps(p);
        avdtp_sbc_caps_t sbc;
        avdtp_get_sbc_caps(caps.data(), UINT16(caps.size()), &sbc);
        std::vector<uint8_t> m(p);
        avdtp_media_data_t md;
        if (avdtp_decode_media(m.data(), UINT16(m.size()), &md) == 0 &&
            (md.pkt < m.data() || md.pkt + md.pkt_len > m.data() + m.size()))
            abort();
    }
    liveLayer(source, packets, media);
    return 0;
}
