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

#include "bt_fuzz_support.h"

#include "bt_a2dp.h"
#include "bt_stack.h"

namespace {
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

void deliver(module_message_t *m)
{
    if (m->dest_id == BT_MODULE_L2CAP)
        bt_l2cap_module_msg_dispatch(m);
    else if (m->dest_id == BT_MODULE_AVDTP)
        bt_avdtp_module_msg_dispatch(m);
    else if (m->dest_id == BT_MODULE_SDP_CLI)
        bt_sdp_cli_module_msg_dispatch(m);
}
void pump() { btfuzz::pump(deliver); }

void peerPdu(UINT16 cid, const uint8_t *payload, size_t n)
{
    btfuzz::peerPdu(kHandle, cid, payload, n, n + 4, pump);
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    btfuzz::gKeepSent = true;
    bt_main_set_module(BT_MODULE_AVDTP, host_avdtp_layer_ctrl, bt_avdtp_module_msg_dispatch);
    a2dp_init_if(&kCallbacks);
    btfuzz::linkUp(kHandle);
    pump();
}

/* The peer opens an AVDTP channel and both sides configure it: the
 * module's CID, 0 when refused. */
UINT16 openChannel(UINT16 peerCid, UINT8 id)
{
    const uint8_t open[] = {0x02, id, 4, 0, 0x19, 0x00, uint8_t(peerCid), uint8_t(peerCid >> 8)};
    btfuzz::gSent.clear();
    peerPdu(L2CAP_SIGNALLING_CID, open, sizeof(open));
    UINT8 rid = 0, cid8 = 0;
    UINT16 cid = 0, unused = 0;
    if (!btfuzz::lastSignal(0x03, &rid, &cid) || !btfuzz::lastSignal(0x04, &cid8, &unused))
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
    const long before = btfuzz::gLive;
    btfuzz::gSent.clear();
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
    btfuzz::requireAllBack("avdtp_signal_fuzz", before);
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
