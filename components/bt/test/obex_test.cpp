/* OBEX over RFCOMM with a scripted peer: a File Transfer CONNECT answered
 * with the Who header and a Connection ID, the PUT packets this side builds
 * (a final one with End of Body, the first of a long object), what a PUT
 * body longer than announced gets, a final PUT left for the profile to
 * answer, and the File Transfer operations that send nothing. */
#include <gtest/gtest.h>

#include <vector>

#include "bt_obex.h"
#include "rfcomm_peer.h"

namespace {

using namespace rfcommpeer;

const UINT8 kFolderBrowsing[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                   0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

struct Seen {
    int connected = 0, disconnected = 0;
    std::vector<UINT8> headerIds;
    Bytes body;
} *gSeen;

void onHeader(bt_conn_t *, UINT8, UINT8 hi, const UINT8 *data, UINT32 len)
{
    sim::HostAllocScope host;
    gSeen->headerIds.push_back(hi);
    if (hi == OBEX_HI_BODY || hi == OBEX_HI_END_OF_BODY || hi == OBEX_HI_BODY_MORE)
        gSeen->body.insert(gSeen->body.end(), data, data + len);
}

const bt_ftp_cb_t kFtp = {[](bt_conn_t *, UINT8, UINT16) { gSeen->connected++; },
                          [](bt_conn_t *, UINT8, UINT16) { gSeen->disconnected++; },
                          nullptr,
                          nullptr,
                          onHeader,
                          nullptr};
const bt_opp_cb_t kOpp = {[](bt_conn_t *, UINT8, UINT16) { gSeen->connected++; },
                          [](bt_conn_t *, UINT8, UINT16) { gSeen->disconnected++; }, nullptr, onHeader, nullptr};

/* The information fields of the UIH frames the module sent on a DLCI. */
std::vector<Bytes> packetsOn(UINT8 dlci)
{
    std::vector<Bytes> out;
    for (auto &f : framesOf(dlci, RFCOMM_UIH)) {
        bt_rfcomm_frame_t fr;
        if (bt_rfcomm_parse_frame(f.data(), UINT16(f.size()), &fr) == 0 && fr.info_len > 0)
            out.emplace_back(fr.info, fr.info + fr.info_len);
    }
    return out;
}

Bytes connectPacket(bool target)
{
    Bytes p = {OBEX_CONNECT, 0, 7, 0x10, 0, 0x14, 0x00};
    if (target) {
        p.insert(p.end(), {OBEX_HI_TARGET, 0, 19});
        p.insert(p.end(), kFolderBrowsing, kFolderBrowsing + 16);
    }
    p[2] = UINT8(p.size());
    return p;
}

/* The stack with OBEX, the peer's session and a DLC to the service. */
UINT8 openService(UINT16 uuid)
{
    startStack(true);
    btftp_get_interface()->init(&kFtp);
    btopp_get_interface()->init(&kOpp);
    const UINT8 ch = obex_service_channel(uuid);
    bt_stack_register_service_securitylevel(2, ch, 0);
    openSession();
    openDlc(UINT8(ch * 2), 7, 500);
    return UINT8(ch * 2);
}

template <typename F> void runObex(F body)
{
    static Seen seen;
    {
        sim::HostAllocScope host;
        seen = Seen();
    }
    gSeen = &seen;
    run(body);
}

TEST(BtObex, FileTransferConnectIsAnsweredWithWhoAndAConnectionIdThatRequestsCarry)
{
    std::vector<Bytes> out;
    UINT8 dlci = 0;
    runObex([&] {
        dlci = openService(OBEX_UUID_FTP);
        peerFrame(frame(dlci, RFCOMM_UIH, connectPacket(true)));
        /* A final PUT with its Connection ID, a name and a small body. */
        Bytes put = {OBEX_PUT_FINAL, 0, 0, OBEX_HI_CONNECTION_ID, 0, 0, 0, 1, OBEX_HI_NAME, 0, 7, 0, 'a', 0, 0};
        put.insert(put.end(), {OBEX_HI_END_OF_BODY, 0, 6, 'x', 'y', 'z'});
        put[2] = UINT8(put.size());
        peerFrame(frame(dlci, RFCOMM_UIH, put));
        out = packetsOn(dlci);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_EQ(out.size(), 2u);
    Bytes want = {OBEX_SUCCESS, 0, 31, 0x10, 0, 0x14, 0x00, OBEX_HI_CONNECTION_ID, 0, 0, 0, 1, OBEX_HI_WHO, 0, 19};
    want.insert(want.end(), kFolderBrowsing, kFolderBrowsing + 16);
    EXPECT_EQ(out[0], want);
    EXPECT_EQ(out[1], (Bytes{OBEX_SUCCESS, 0, 8, OBEX_HI_CONNECTION_ID, 0, 0, 0, 1}));
    EXPECT_EQ(gSeen->connected, 1);
    EXPECT_EQ(gSeen->body, (Bytes{'x', 'y', 'z'}));
}

TEST(BtObex, PutPacketsAreFinalWithEndOfBodyOrFillTheLargestPacket)
{
    std::vector<Bytes> small, large;
    int pathNoFolder = -1, pathOdd = -1, del = -1;
    size_t sentBeforeNothing = 0, sentAfterNothing = 0;
    std::vector<Bytes> lengthResponse;
    UINT8 dlci = 0;
    runObex([&] {
        dlci = openService(OBEX_UUID_OPP);
        peerFrame(frame(dlci, RFCOMM_UIH, connectPacket(false)));
        bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
        bt_obex_t *o = bt_obex_of(c);
        o->connection_id = 0;
        /* 40 bytes of headers: a 32-byte name (35) and the length (5). */
        const UINT8 name[32] = {0, 'f'};
        Bytes object(100, 0x33);
        const size_t before = gLog->frames.size();
        btopp_get_interface()->set_file_infor(c, name, 32, nullptr, 100);
        btopp_get_interface()->put(c, object.data(), 100, 0);
        pump();
        drain();
        for (size_t i = before; i < gLog->frames.size(); i++) {
            bt_rfcomm_frame_t fr;
            if (bt_rfcomm_parse_frame(gLog->frames[i].data(), UINT16(gLog->frames[i].size()), &fr) == 0)
                small.emplace_back(fr.info, fr.info + fr.info_len);
        }
        /* The peer answers; a 10000-byte object starts with a full packet. */
        peerFrame(frame(dlci, RFCOMM_UIH, {OBEX_SUCCESS, 0, 3}));
        Bytes big(10000, 0x44);
        const size_t before2 = gLog->frames.size();
        btopp_get_interface()->set_file_infor(c, name, 32, nullptr, 10000);
        btopp_get_interface()->put(c, big.data(), 10000, 0);
        pump();
        drain();
        for (size_t i = before2; i < gLog->frames.size() && i < before2 + 1; i++) {
            bt_rfcomm_frame_t fr;
            if (bt_rfcomm_parse_frame(gLog->frames[i].data(), UINT16(gLog->frames[i].size()), &fr) == 0)
                large.emplace_back(fr.info, fr.info + fr.info_len);
        }
        /* The File Transfer operations that send nothing. */
        o->file_infor.chunk_remand_length = 0;
        obex_free_headers(o->header);
        o->header = nullptr;
        sentBeforeNothing = gLog->frames.size();
        pathNoFolder = btftp_get_interface()->set_path(c, nullptr, 0, 2);
        pathOdd = btftp_get_interface()->set_path(c, nullptr, 0, 5);
        del = btftp_get_interface()->delete_object(c);
        pump();
        drain();
        sentAfterNothing = gLog->frames.size();
        /* A response with the length of what follows (credits first). */
        peerFrame(frame(dlci, RFCOMM_UIH | RFCOMM_PF, {}, 20));
        o->connection_id = 0;
        o->file_infor.remand_length = 0;
        const size_t before3 = gLog->frames.size();
        btftp_get_interface()->response(c, OBEX_SUCCESS, nullptr, 4096, 6);
        pump();
        drain();
        for (size_t i = before3; i < gLog->frames.size(); i++) {
            bt_rfcomm_frame_t fr;
            if (bt_rfcomm_parse_frame(gLog->frames[i].data(), UINT16(gLog->frames[i].size()), &fr) == 0)
                lengthResponse.emplace_back(fr.info, fr.info + fr.info_len);
        }
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_EQ(small.size(), 1u);
    ASSERT_EQ(small[0].size(), 146u);
    EXPECT_EQ(small[0][0], OBEX_PUT_FINAL);
    EXPECT_EQ(small[0][1] << 8 | small[0][2], 146);
    EXPECT_EQ(small[0][3], OBEX_HI_NAME);
    EXPECT_EQ(small[0][38], OBEX_HI_LENGTH);
    EXPECT_EQ(small[0][43], OBEX_HI_END_OF_BODY);
    EXPECT_EQ(small[0][44] << 8 | small[0][45], 103);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0][0], OBEX_PUT);
    EXPECT_EQ(large[0][1] << 8 | large[0][2], 5120);
    EXPECT_EQ(pathNoFolder, BT_INVALIDPARAM);
    EXPECT_EQ(pathOdd, BT_PENDING);
    EXPECT_EQ(del, BT_PENDING);
    EXPECT_EQ(sentAfterNothing, sentBeforeNothing);
    ASSERT_EQ(lengthResponse.size(), 1u);
    EXPECT_EQ(lengthResponse[0], (Bytes{OBEX_SUCCESS, 0, 8, OBEX_HI_LENGTH, 0, 0, 0x10, 0}));
}

TEST(BtObex, ABodyLongerThanAnnouncedGetsAnErrorAndAnUnacceptedPutWaits)
{
    std::vector<Bytes> out, afterUnaccepted;
    UINT8 dlci = 0;
    runObex([&] {
        dlci = openService(OBEX_UUID_OPP);
        peerFrame(frame(dlci, RFCOMM_UIH, connectPacket(false)));
        /* A PUT of 60 bytes whose first frame holds 16 of them. */
        Bytes first = {OBEX_PUT, 0, 60, OBEX_HI_BODY, 0, 57};
        first.insert(first.end(), 10, 0x11);
        peerFrame(frame(dlci, RFCOMM_UIH, first));
        peerFrame(frame(dlci, RFCOMM_UIH, Bytes(50, 0x22)));
        out = packetsOn(dlci);
        /* Without automatic answers a final PUT waits for the profile. */
        bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
        btopp_get_interface()->autoaccept(c, 0);
        peerFrame(frame(dlci, RFCOMM_UIH, {OBEX_PUT_FINAL, 0, 6, OBEX_HI_END_OF_BODY, 0, 3}));
        afterUnaccepted = packetsOn(dlci);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1][0], OBEX_INTERNAL_ERROR);
    EXPECT_EQ(afterUnaccepted.size(), out.size());
}

TEST(BtObex, AHeaderLongerThanItsFrameIsTheLastOneDecoded)
{
    UINT8 dlci = 0;
    runObex([&] {
        dlci = openService(OBEX_UUID_OPP);
        peerFrame(frame(dlci, RFCOMM_UIH, connectPacket(false)));
        {
            sim::HostAllocScope host;
            gSeen->headerIds.clear();
        }
        /* A Name header that says 0xFFFF bytes in a 10-byte packet. */
        peerFrame(frame(dlci, RFCOMM_UIH, {OBEX_PUT, 0, 10, OBEX_HI_NAME, 0xFF, 0xFF, 0, 'a', 0, 'b'}));
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    EXPECT_EQ(gSeen->headerIds, (std::vector<UINT8>{OBEX_HI_NAME}));
}

} // namespace
