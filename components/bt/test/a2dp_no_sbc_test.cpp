/* A build without the SBC decoder (the chip's when libsbc's sources could
 * not be had): this program links the decoder's stand-in in place of the
 * wrapper over libsbc, as that build does. The A2DP sink is then not
 * offered: no service record a phone could find, its channels refused and
 * no connection made to a phone; the open A2DP API's init says so. The
 * source role, which plays nothing, is offered as before. */
#include <algorithm>

#include "a2dp_scripted_peer.h"
#include "audio_codec.h"
#include "zv_bt_a2dp.h"

namespace {

using namespace a2dptest;

bool has(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(A2dpWithoutSbc, TheSinkIsNotOfferedAndTheOpenApiSaysSo)
{
    Bytes sinkAnswer, sourceAnswer;
    UINT16 channelResult = 0;
    int connect = -1;
    int32_t apiInit = -1;
    run([&] {
        startStack(BT_A2DP_ROLE_SINK);
        sinkAnswer = askSdp(0x110B);
        /* A phone opens the signalling channel all the same. */
        gLog->signals.clear();
        peerPdu(1, {0x02, 0x41, 4, 0, 0x19, 0x00, UINT8(kPeerSignal), 0x00});
        const Bytes rsp = lastSignal(0x03);
        channelResult = rsp.size() >= 12 ? UINT16(rsp[8] | rsp[9] << 8) : 0xFFFF;
        connect = a2dp_connect_req(conn());
        apiInit = zv_bt_a2dp_avrcp_init(nullptr);
        stopStack();
        bt_sdp_srv_layer_ctrl(BT_LAYER_START);
        a2dp_set_role(BT_A2DP_ROLE_SOURCE);
        host_avdtp_layer_ctrl(BT_LAYER_START);
        sourceAnswer = askSdp(0x110A);
        stopStack();
    });
    const Bytes sinkClass = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B};
    EXPECT_FALSE(has(sinkAnswer, sinkClass));
    EXPECT_FALSE(has(sinkAnswer, {'A', '2', 'D', 'P', '_', 'S', 'I', 'N', 'K'}));
    EXPECT_EQ(channelResult, 2); /* PSM not supported */
    EXPECT_EQ(count('S'), 0);
    EXPECT_EQ(connect, BT_UNSUPPORTED);
    EXPECT_EQ(apiInit, ZV_BT_NOT_SUPPORTED_ERR);
    EXPECT_TRUE(has(sourceAnswer, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0A}));
}

} // namespace
