/* Fuzz target over RFCOMM's frame and control-channel decoders: the input
 * is a run of frames as a peer sends them (each behind a two-byte length).
 * Each frame and its information field are parsed, and every field read
 * must lie inside the frame. Then the frames go through the live layer: on
 * a link where the peer has opened the RFCOMM L2CAP channel and started the
 * multiplexer, with a server port registered, so that channel set-up,
 * negotiation, credits, data and release meet real state; every allocation
 * the layers made for an input is given back when they stop. The frames go
 * through OBEX's header decoder too, as packets of a peer's record. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "bt_obex.h"
#include "bt_rfcomm.h"

namespace {
constexpr UINT16 kHandle = 1;
constexpr UINT8 kOwner = 10;

/* The server port's owner accepts every connection and drops its data. */
void owner(module_message_t *msg)
{
    if (msg->msg_id == RSE_CONNECT_IND) {
        auto *m = static_cast<st_t_RSE_Msg_Para_t *>(msg->data);
        rse_srv_connect_response(m->address, m->dlci, 1);
        osi_free(m);
        msg->data = nullptr;
        return;
    }
    if (msg->msg_id == RSE_DATA_IND && msg->length >= sizeof(st_t_RSE_Msg_Para_t)) {
        st_t_RSE_Msg_Para_t m;
        memcpy(&m, msg->data, sizeof(m));
        rse_free_write_buffer(m.p_buf);
    }
}

void deliver(module_message_t *m)
{
    if (m->dest_id == BT_MODULE_L2CAP)
        bt_l2cap_module_msg_dispatch(m);
    else if (m->dest_id == BT_MODULE_RFCOMM)
        bt_rfcomm_module_msg_dispatch(m);
    else if (m->dest_id == kOwner)
        owner(m);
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
    bt_main_set_module(kOwner, nullptr, owner);
    bt_main_set_module(BT_MODULE_RFCOMM, bt_rfcomm_layer_ctrl, bt_rfcomm_module_msg_dispatch);
    btfuzz::linkUp(kHandle);
    pump();
}

void frame(std::vector<uint8_t> &out, UINT8 address, UINT8 control, const std::vector<uint8_t> &info)
{
    std::vector<uint8_t> f = {address, control};
    if (info.size() < 128) {
        f.push_back(uint8_t(info.size() << 1 | 1));
    } else {
        f.push_back(uint8_t(info.size() << 1));
        f.push_back(uint8_t(info.size() >> 7));
    }
    f.insert(f.end(), info.begin(), info.end());
    const bool uih = (control & ~RFCOMM_PF) == RFCOMM_UIH;
    f.push_back(bt_rfcomm_fcs(f.data(), uih ? 2 : 3));
    out = f;
}

void liveLayer(const std::vector<std::vector<uint8_t>> &frames)
{
    const long before = btfuzz::gLive;
    btfuzz::gSent.clear();
    hci_read_buf_size_event_handle(600, 60, 8, 2);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_rfcomm_layer_ctrl(BT_LAYER_START);
    bt_stack_register_service_securitylevel(2, 1, 0);
    bt_stack_register_service_securitylevel(2, 2, 0);
    UINT8 ch = 1;
    rse_srv_register_port(&ch, kOwner);
    ch = 2;
    rse_srv_register_port(&ch, kOwner);
    /* The peer opens PSM 3 and both sides configure. */
    UINT16 cid = 0;
    if (btfuzz::peerOpensChannel(3, peerPdu, &cid)) {
        /* The multiplexer up (SABM on DLCI 0, C/R 1), then the input. */
        std::vector<uint8_t> sabm;
        frame(sabm, 0x03, RFCOMM_SABM | RFCOMM_PF, {});
        peerPdu(cid, sabm.data(), sabm.size());
        for (const auto &f : frames)
            peerPdu(cid, f.data(), f.size());
    }
    bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    pump();
    btfuzz::requireAllBack("rfcomm_frame_fuzz", before);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    const std::vector<std::vector<uint8_t>> frames = btfuzz::lengthPrefixedPieces(data, size, 700);
    for (const auto &f : frames) {
        /* An exact-size copy, so that a read past the frame is caught. */
        std::vector<uint8_t> copy(f);
        bt_rfcomm_frame_t fr;
        if (bt_rfcomm_parse_frame(copy.data(), UINT16(copy.size()), &fr) == 0) {
            if (fr.info < copy.data() || fr.info + fr.info_len > copy.data() + copy.size())
                abort();
            bt_rfcomm_mcc_t m;
            std::vector<uint8_t> info(fr.info, fr.info + fr.info_len);
            if (bt_rfcomm_parse_mcc(info.data(), UINT16(info.size()), &m) == 0 &&
                (m.value < info.data() || m.value + m.value_len > info.data() + info.size()))
                abort();
        }
    }
    liveLayer(frames);
    /* The same bytes as OBEX packets through the header decoder. */
    static const UINT8 kLinkPeer[6] = {1, 2, 3, 4, 5, 6};
    if (bt_conn_t *c = bt_stack_find_conn_by_addr(kLinkPeer)) {
        bt_obex_t *o = bt_obex_alloc(c);
        for (const auto &f : frames) {
            std::vector<uint8_t> copy(f);
            if (o != nullptr) {
                o->obex_status = copy.empty() ? 0 : UINT8(copy[0] % 11);
                o->is_server = UINT8(copy.size() & 1);
            }
            obex_decode_header(c, copy.data(), UINT16(copy.size()));
        }
    }
    return 0;
}
