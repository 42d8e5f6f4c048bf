/* AVDTP and A2DP with a recording HAL and a scripted peer on one ACL link:
 * the peer opens (or accepts) the signalling and media channels on PSM
 * 0x0019 and speaks AVDTP; what the module answers is read back packet by
 * packet, and the profile callbacks are logged. */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "a2dp_scripted_peer.h"

namespace {

using namespace a2dptest;

/* A sink's capabilities: 44.1 and 48 kHz, joint stereo, 16 blocks, 8
 * subbands, loudness, bit pool 2..53. */
const Bytes kSinkCaps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x31, 0x15, 0x02, 0x35};
/* A valid configuration: 44.1 kHz joint stereo, 16 blocks, 8 subbands,
 * loudness, bit pool 2..32, for SEP 1 from the peer's SEP 3. */
const Bytes kSetConfig = {0x10, 0x03, 0x04, 0x0C, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};

// Each row is parsed alone. In a codec entry (0x07, length 6) the bytes after the media and codec
// types are bit masks: 0x21 gives rate 0x2 and mode 0x1, and 0x15 gives blocks 0x1, subbands 1 and
// allocation 1; the minimum and maximum bit pool follow.
TEST(BtAvdtp, SbcCapabilitiesAreReadWithinTheListOnly)
{
    struct Case {
        const char *what;
        Bytes caps;
        int result;
        UINT8 rate, mode, blocks, subbands, alloc, minPool, maxPool;
    };
    // The numbers after the result are rate, mode, blocks, subbands, allocation, minimum and
    // maximum pool. In the "unknown byte" row the parser must step one byte only: taking 0x07 as
    // the length of 0x55 would skip 2 + 7 = 9 bytes, the whole list, and miss the codec.
    const Case cases[] = {
        {"local caps", {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xEF, 0xFF, 0x02, 0x20, 0x04, 0x02, 0x02, 0x00}, 0, 0xE, 0xF, 0xF, 3, 3, 2, 32},
        {"sink", kSinkCaps, 0, 0x3, 0x1, 0x1, 1, 1, 2, 53},
        {"reporting skipped", {0x04, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20}, 0, 0x2, 0x1, 0x1, 1, 1, 2, 32},
        {"unknown byte stepped over", {0x55, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20}, 0, 0x2, 0x1, 0x1, 1, 1, 2, 32},
        {"not SBC", {0x07, 0x06, 0x00, 0x02, 0x21, 0x15, 0x02, 0x20}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
        {"not audio", {0x07, 0x06, 0x10, 0x00, 0x21, 0x15, 0x02, 0x20}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
        {"codec entry cut short", {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
        {"codec length too small", {0x07, 0x02, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
        {"transport length past the end", {0x01, 0x40, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
        {"lone transport byte", {0x01}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
        {"no codec", {0x01, 0x00, 0x04, 0x02, 0x02, 0x00}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
        {"empty", {}, BT_INVALIDPARAM, 0, 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        avdtp_sbc_caps_t s = {};
        // The empty row passes length 0, where data() may be null, so the length has to be judged
        // before the pointer is used.
        EXPECT_EQ(avdtp_get_sbc_caps(c.caps.data(), UINT16(c.caps.size()), &s), c.result) << c.what;
        // After an error the output fields carry no promise, so the zeros in the failing rows are
        // fillers and are not compared.
        if (c.result != 0)
            continue;
        EXPECT_EQ(s.sample_rate, c.rate) << c.what;
        EXPECT_EQ(s.channel_mode, c.mode) << c.what;
        EXPECT_EQ(s.block_len, c.blocks) << c.what;
        EXPECT_EQ(s.subband_num, c.subbands) << c.what;
        EXPECT_EQ(s.alloc_method, c.alloc) << c.what;
        EXPECT_EQ(s.min_bit_pool, c.minPool) << c.what;
        EXPECT_EQ(s.max_bit_pool, c.maxPool) << c.what;
    }
    /* Negotiation: the lowest common bit of each field. */
    avdtp_sbc_caps_t local = {}, sink = {}, cfg = {};
    const Bytes localCaps = {0x07, 0x06, 0x00, 0x00, 0xEF, 0xFF, 0x02, 0x20};
    ASSERT_EQ(avdtp_get_sbc_caps(localCaps.data(), UINT16(localCaps.size()), &local), 0);
    ASSERT_EQ(avdtp_get_sbc_caps(kSinkCaps.data(), UINT16(kSinkCaps.size()), &sink), 0);
    // The masks meet as 0xE & 0x3 = 0x2 for the rate, 0xF & 0x1 = 0x1 for mode and blocks, and 3 &
    // 1 = 1 for subbands and allocation. The pool becomes the overlap of 2..32 and 2..53, which is
    // 2..32.
    avdtp_negotiate_sbc(&local, &sink, &cfg);
    EXPECT_EQ(cfg.sample_rate, 0x2);
    EXPECT_EQ(cfg.channel_mode, 0x1);
    EXPECT_EQ(cfg.block_len, 0x1);
    EXPECT_EQ(cfg.subband_num, 1);
    EXPECT_EQ(cfg.alloc_method, 1);
    EXPECT_EQ(cfg.min_bit_pool, 2);
    EXPECT_EQ(cfg.max_bit_pool, 32);
    /* Signal and media headers: too short is an error, not a read past. */
    UINT8 two[2] = {0x33, 0x47}, twelve[12] = {};
    avdtp_signal_data_t sd;
    EXPECT_EQ(avdtp_decode_signal(two, 1, &sd), BT_INVALIDPARAM);
    // 0x33 holds label 3 in the high nibble and the message type, 3, in the two lowest bits. The
    // signal id is the low six bits of the second byte, so 0x47 reads as 7. A bare header is valid
    // and leaves a message length of 0.
    ASSERT_EQ(avdtp_decode_signal(two, 2, &sd), 0);
    EXPECT_EQ(sd.label, 3);
    EXPECT_EQ(sd.msg_type, AVDTP_MESSAGE_TYPE_REJECT);
    EXPECT_EQ(sd.signal_id, 7);
    EXPECT_EQ(sd.msg_len, 0u);
    avdtp_media_data_t md;
    // Twelve bytes are a full RTP header, but the module also expects the one-byte payload header
    // behind it, so this packet is one byte short.
    EXPECT_EQ(avdtp_decode_media(twelve, 12, &md), BT_INVALIDPARAM);
}

// The script plays a source through discovery, configuration, opening, streaming and abort.
// Results are copied to locals inside the run, since record() has to be read before the stack
// stops, and are compared afterwards. An answer repeats the command's label and sets the low two
// bits: command 0x10 is accepted as 0x12, and 0x30 is rejected as 0x33.
TEST(BtAvdtp, SinkAnswersTheSourcesCommandsAndReceivesMedia)
{
    std::vector<Bytes> a;
    Bytes reject0, reject3, badConfig, badSeidConfig, configAccept, openWrong, openRight, startRight, mediaIn;
    UINT8 stateAfterWrongOpen = 0, stateAfterOpen = 0, stateAfterAbort = 0, cfgRate = 0;
    int signalUp = 0, mediaUp = 0;
    run([&] {
        startStack(BT_A2DP_ROLE_SINK);
        gLog->modSignal = peerOpensChannel(kPeerSignal);
        signalUp = count('S');
        signal({0x10, 0x01});
        a = answers();
        signal({0x20, 0x02, 0x04});
        {
            // The answer is fetched before the host allocation scope opens, and the braces close
            // the scope again before the next packet goes to the stack.
            auto caps = answers();
            sim::HostAllocScope host;
            a.insert(a.end(), caps.begin(), caps.end());
        }
        // The SEID sits in the upper six bits, so 0x04 is SEP 1, 0x00 is 0 and 0x0C is 3. This
        // side has SEPs 1 and 2, so these two requests fall just below and just above the valid
        // range.
        signal({0x30, 0x02, 0x00});
        reject0 = lastAnswer();
        signal({0x40, 0x02, 0x0C});
        reject3 = lastAnswer();
        /* A codec other than SBC, then a SEID this side does not have. */
        signal({0x50, 0x03, 0x04, 0x0C, 0x01, 0x00, 0x07, 0x06, 0x00, 0x02, 0x21, 0x15, 0x02, 0x20});
        badConfig = lastAnswer();
        // 0x1C is SEID 7. Both refused configurations must leave SEP 1 free, because the good one
        // sent next has to be accepted.
        signal({0x50, 0x03, 0x1C, 0x0C, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20});
        badSeidConfig = lastAnswer();
        signal(kSetConfig);
        configAccept = lastAnswer();
        cfgRate = record()->avdtp.sep_cfg.codec.sbc.sample_rate;
        // The state is remembered to show that an Open for SEP 2, which exists but was not
        // configured, is refused without disturbing the configured SEP 1.
        const UINT8 before = record()->avdtp.sep_state;
        signal({0x60, 0x06, 0x08});
        openWrong = lastAnswer();
        stateAfterWrongOpen = record()->avdtp.sep_state == before;
        signal({0x70, 0x06, 0x04});
        openRight = lastAnswer();
        stateAfterOpen = record()->avdtp.sep_state;
        // The media channel uses the same PSM as the signalling channel, so the order tells them
        // apart: it is opened only after the Open command has been accepted.
        gLog->modMedia = peerOpensChannel(kPeerMedia);
        mediaUp = count('M');
        signal({0x80, 0x07, 0x04});
        startRight = lastAnswer();
        /* A media packet: RTP with marker, payload type 96, sequence
         * 0x1234, time 0x01020304, source 0xA0B0C0D0, one frame. */
        Bytes media = {0x80, 0xE0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0x01, 0x9C, 0xAA};
        // Of these 15 bytes twelve are the RTP header, where 0xE0 is the marker bit 0x80 plus
        // payload type 0x60 = 96. The next byte, 0x01, is handed up as pkt_header, and 0x9C 0xAA
        // remain as payload.
        peerPdu(gLog->modMedia, media);
        /* Mid-stream the source aborts. */
        signal({0x90, 0x0A, 0x04});
        // Despite its name, this variable holds the answer to the abort, expected to be 0x92 0x0A;
        // the media packet itself is checked through gLog->media.
        mediaIn = lastAnswer();
        stateAfterAbort = record()->avdtp.sep_state;
        stopStack();
    });
    EXPECT_EQ(signalUp, 1);
    ASSERT_EQ(a.size(), 2u);
    /* Discover: two free sink SEPs, audio. */
    EXPECT_EQ(a[0], (Bytes{0x12, 0x01, 0x04, 0x08, 0x08, 0x08}));
    Bytes caps = {0x22, 0x02, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xEF, 0xFF, 0x02, 0x20, 0x04, 0x02, 0x02, 0x00};
    EXPECT_EQ(a[1], caps);
    EXPECT_EQ(reject0, (Bytes{0x33, 0x02, 0x12}));
    EXPECT_EQ(reject3, (Bytes{0x43, 0x02, 0x12}));
    // A refused configuration carries one more byte than the other rejects: a service category, 0
    // here, stands before the error code.
    EXPECT_EQ(badConfig, (Bytes{0x53, 0x03, 0x00, 0x29}));
    EXPECT_EQ(badSeidConfig, (Bytes{0x53, 0x03, 0x00, 0x12}));
    EXPECT_EQ(configAccept, (Bytes{0x12, 0x03}));
    EXPECT_EQ(cfgRate, 0x2);
    EXPECT_EQ(openWrong, (Bytes{0x63, 0x06, 0x12}));
    EXPECT_TRUE(stateAfterWrongOpen);
    EXPECT_EQ(openRight, (Bytes{0x72, 0x06}));
    EXPECT_EQ(stateAfterOpen, 9);
    EXPECT_EQ(mediaUp, 1);
    EXPECT_EQ(startRight, (Bytes{0x82, 0x07}));
    // Stops the test before the first entries of media and mediaPayload are read if nothing was
    // delivered.
    ASSERT_EQ(gLog->media.size(), 1u);
    const avdtp_media_data_t &m = gLog->media[0];
    EXPECT_EQ(m.rtp_ver, 2);
    EXPECT_EQ(m.marker, 1);
    EXPECT_EQ(m.payload_type, 96);
    EXPECT_EQ(m.seq_num, 0x1234);
    EXPECT_EQ(m.time_stamp, 0x01020304u);
    EXPECT_EQ(m.sync_src, 0xA0B0C0D0u);
    EXPECT_EQ(m.pkt_header, 0x01);
    EXPECT_EQ(gLog->mediaPayload[0], (Bytes{0x9C, 0xAA}));
    EXPECT_EQ(mediaIn, (Bytes{0x92, 0x0A}));
    EXPECT_EQ(stateAfterAbort, 21);
    /* Every single packet reached the signalling callback once handled. */
    EXPECT_EQ(count('G', A2DP_GET_CAPABILITIES), 3);
    EXPECT_EQ(count('G', A2DP_ABORT), 1);
}

// The rows share one signalling channel and run in order, so a row also shows that the packets
// before it left the module able to answer.
TEST(BtAvdtp, BadPacketsAreAnsweredOrDroppedWithoutReadingPastThem)
{
    struct Case {
        const char *what;
        Bytes packet;
        Bytes answer; /* empty: nothing sent */
        // How many 'G' and 'E' log entries together this packet may add.
        int callbacks;
    };
    // Bits 2 and 3 of the first byte are the packet type: 0x14 starts a fragmented message and
    // 0x18 continues one, and both are dropped. A missing SEID is rejected with 0x11. An unknown
    // signal gets the low bits 01 and no error byte, hence 0x71 0x14. Rate nibble 3 in 0x31 sets
    // two rates where a configuration must choose one.
    const Case cases[] = {
        {"one byte", {0x10}, {}, 0},
        {"fragment start", {0x14, 0x02, 0x04}, {}, 0},
        {"continue fragment", {0x18, 0x02}, {}, 0},
        {"open without SEID", {0x20, 0x06}, {0x23, 0x06, 0x11}, 1},
        {"start without SEID", {0x30, 0x07}, {0x33, 0x07, 0x11}, 1},
        {"capabilities without SEID", {0x40, 0x02}, {0x43, 0x02, 0x11}, 1},
        {"configuration without SEIDs", {0x50, 0x03, 0x04}, {0x53, 0x03, 0x00, 0x11}, 1},
        {"configuration with two rates", {0x60, 0x03, 0x04, 0x0C, 0x07, 0x06, 0x00, 0x00, 0x31, 0x15, 0x02, 0x20},
         {0x63, 0x03, 0x00, 0x29}, 1},
        {"unknown signal", {0x70, 0x14}, {0x71, 0x14}, 1},
        {"delay report", {0x80, 0x0D, 0x04, 0x00, 0x10}, {}, 1},
        {"get configuration", {0x90, 0x04, 0x04}, {}, 1},
        {"accept nobody asked for", {0xA2, 0x06}, {}, 0},
        {"reject nobody asked for", {0xB3, 0x07, 0x12}, {}, 0},
    };
    std::vector<Bytes> got;
    std::vector<int> cbs;
    // Starts at -1 so that a run which never reaches the count fails instead of matching the
    // expected 0.
    int shortMedia = -1;
    run([&] {
        startStack(BT_A2DP_ROLE_SINK);
        gLog->modSignal = peerOpensChannel(kPeerSignal);
        for (auto &c : cases) {
            // The log keeps growing over the rows, so the count before the packet is subtracted to
            // get this row's share.
            const int before = count('G') + count('E');
            signal(c.packet);
            // Silent rows follow answered ones (the delay report comes after the unknown signal),
            // so the comparison relies on getting an empty result here and not the previous row's
            // answer.
            const Bytes ans = lastAnswer();
            sim::HostAllocScope host;
            got.push_back(ans);
            cbs.push_back(count('G') + count('E') - before);
        }
        // A stream is now set up in the normal order, because the short media packet below needs
        // an open media channel to arrive on.
        signal(kSetConfig);
        signal({0x20, 0x06, 0x04});
        gLog->modMedia = peerOpensChannel(kPeerMedia);
        // An RTP header with no payload header behind it: it must be dropped without a 'D' entry
        // in the log.
        peerPdu(gLog->modMedia, {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        shortMedia = count('D');
        stopStack();
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], cases[i].answer) << cases[i].what;
        EXPECT_EQ(cbs[i], cases[i].callbacks) << cases[i].what;
    }
    EXPECT_EQ(shortMedia, 0);
}

// Here the module leads and the test plays the sink, so lastAnswer() returns the module's own
// commands. Each reply is built from the command just read: OR-ing 0x02 into its first byte keeps
// the label and makes it an accept, 0x03 makes it a reject. A step depends on the one before, so
// an empty command ends the run early.
TEST(BtAvdtp, SourceDiscoversConfiguresOpensAndStreams)
{
    Bytes discover, getCap1, getCap2, setConfig, open, start, suspend, mediaReq, label;
    Bytes mediaOut, bigCaps;
    int disallowed = -1, noMedia = -1, sent600 = -1, errors = -1, unsupported = -1;
    long exitSniff = 0;
    UINT8 stateAfterOpenAccept = 0;
    run([&] {
        startStack(BT_A2DP_ROLE_SOURCE);
        /* The sink opens the signalling channel: once both directions are
         * configured the source asks for its end points. */
        gLog->modSignal = peerOpensChannel(kPeerSignal);
        discover = lastAnswer();
        if (discover.empty()) return;
        /* Source SEP 1, sink SEP 2, sink SEP 3 (in use). */
        signal({UINT8(discover[0] | 0x02), 0x01, 0x04, 0x00, 0x08, 0x08, 0x0E, 0x08});
        getCap1 = lastAnswer();
        if (getCap1.empty())
            return;
        /* Its answer to a Get Capabilities with a wrong label is not ours. */
        signal({UINT8(((getCap1[0] >> 4) + 1) << 4 | 0x02), 0x02, 0x01, 0x00});
        sim::HostAllocScope host0;
        bool quiet = answers().empty();
        EXPECT_TRUE(quiet);
        Bytes rsp1 = {UINT8(getCap1[0] | 0x02), 0x02};
        /* A long list (above the 64 bytes kept): the codec entry stays. */
        rsp1.insert(rsp1.end(), {0x01, 0x00});
        // An entry of 2 + 60 bytes brings the list to 2 + 62 + 8 = 72 bytes. Cutting it at 64
        // would lose the codec entry, which comes last.
        rsp1.insert(rsp1.end(), {0x05, 60});
        rsp1.insert(rsp1.end(), 60, 0x00);
        // The first two bytes of kSinkCaps are the transport entry, which the list already has.
        rsp1.insert(rsp1.end(), kSinkCaps.begin() + 2, kSinkCaps.end());
        signal(rsp1);
        getCap2 = lastAnswer();
        if (getCap2.empty())
            return;
        {
            sim::HostAllocScope host;
            // Index 0 is the peer's SEP 2, since the source SEP is not a candidate. The stored
            // list is copied now because later steps overwrite it.
            const avdtp_sep_t &p = record()->avdtp.p_peer_sep[0];
            bigCaps.assign(p.service_caps, p.service_caps + p.service_caps_size);
        }
        Bytes rsp2 = {UINT8(getCap2[0] | 0x02), 0x02};
        rsp2.insert(rsp2.end(), kSinkCaps.begin(), kSinkCaps.end());
        signal(rsp2);
        setConfig = lastAnswer();
        if (setConfig.empty())
            return;
        signal({UINT8(setConfig[0] | 0x02), 0x03});
        open = lastAnswer();
        if (open.empty())
            return;
        // The log is emptied so that the connection request found below can only be the one for
        // the media channel, sent after the Open was accepted.
        gLog->signals.clear();
        signal({UINT8(open[0] | 0x02), 0x06});
        stateAfterOpenAccept = record()->avdtp.sep_state;
        mediaReq = lastSignal(0x02);
        gLog->modMedia = peerAcceptsChannel(kPeerMedia);
        /* A command of the peer's arrives: our next label follows its. */
        signal({0xF0, 0x04, 0x08});
        answers();
        /* A link in sniff mode is woken before the command. */
        conn()->acl.deviceMode = MGR_MODE_SNIFF;
        EXPECT_EQ(a2dp_send_signal_data(conn(), A2DP_START), 0);
        // Read before the drain: at this moment the module has asked the link to leave sniff mode,
        // and a few lines on the test sets the mode by hand.
        exitSniff = conn()->acl.deviceMode;
        drain();
        conn()->acl.deviceMode = MGR_MODE_ACTIVE;
        start = lastAnswer();
        if (start.empty())
            return;
        signal({UINT8(start[0] | 0x02), 0x07});
        /* 600 payload bytes: 613 on the media channel. */
        Bytes payload(600);
        // A running pattern shows up shifted or repeated bytes; the last one is 599 * 7 = 4193, or
        // 0x61 in eight bits.
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = UINT8(i * 7);
        avdtp_media_data_t m = {};
        m.rtp_ver = 1; /* ignored: always version 2 */
        m.payload_type = 0x60;
        m.seq_num = 7;
        m.time_stamp = 0x11223344;
        m.sync_src = 1;
        m.pkt_header = 5;
        m.pkt_len = 600;
        m.pkt = payload.data();
        sent600 = bta2dp_get_interface()->a2dp_send_media_data(conn(), &m);
        pump();
        drain();
        {
            sim::HostAllocScope host;
            auto &v = gLog->to[kPeerMedia];
            if (!v.empty())
                mediaOut = v.back();
        }
        EXPECT_EQ(a2dp_send_signal_data(conn(), A2DP_SUSPEND), 0);
        drain();
        suspend = lastAnswer();
        if (suspend.empty())
            return;
        // The sink refuses the suspend with error 0x31, which has to reach the application once as
        // an 'E' entry with that same code.
        signal({UINT8(suspend[0] | 0x03), 0x09, 0x31});
        errors = count('E', 0x31);
        // Discovery belongs to the module's own sequence and cannot be requested through this
        // call.
        unsupported = a2dp_send_signal_data(conn(), A2DP_DISCOVER);
        /* No common sampling rate with a 48 kHz-only sink. */
        avdtp_sep_t &p0 = record()->avdtp.p_peer_sep[0];
        // 0x11 offers rate 0x1 only, and the local mask is 0xE, so the two have no bit in common.
        const Bytes only48 = {0x07, 0x06, 0x00, 0x00, 0x11, 0x15, 0x02, 0x35};
        memcpy(p0.service_caps, only48.data(), only48.size());
        p0.service_caps_size = UINT16(only48.size());
        // The second sink end point still holds capabilities that include 44.1 kHz. Without
        // emptying it, a usable configuration could still be found.
        record()->avdtp.p_peer_sep[1].service_caps_size = 0;
        disallowed = avdtp_set_configuration_req(&record()->avdtp);
        noMedia = a2dp_send_media_data(nullptr, &m);
        stopStack();
    });
    EXPECT_EQ(discover.size() >= 2 ? discover[1] : 0, 0x01);
    EXPECT_EQ(discover.size(), 2u);
    /* The two sink SEPs are asked in turn; the configuration names the
     * first of them, SEP 2, from our SEP 1. */
    EXPECT_EQ(Bytes(getCap1.begin() + 1, getCap1.end()), (Bytes{0x02, 0x08}));
    EXPECT_EQ(Bytes(getCap2.begin() + 1, getCap2.end()), (Bytes{0x02, 0x0C}));
    ASSERT_EQ(setConfig.size(), 14u);
    // Peer SEP 2 (0x08) comes first, then our SEP 1 (0x04), the transport entry and the codec
    // entry. 0x21 0x15 with pool 2..32 is what the negotiation gives for these two sets of
    // capabilities.
    EXPECT_EQ(Bytes(setConfig.begin() + 1, setConfig.end()),
              (Bytes{0x03, 0x08, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20}));
    EXPECT_EQ(Bytes(open.begin() + 1, open.end()), (Bytes{0x06, 0x08}));
    EXPECT_EQ(stateAfterOpenAccept, 10);
    ASSERT_GE(mediaReq.size(), 8u);
    // In an L2CAP connection request the PSM starts at byte 4, after code, identifier and length;
    // the low byte comes first.
    EXPECT_EQ(mediaReq[4], 0x19);
    EXPECT_NE(gLog->modMedia, 0);
    /* Labels run on from the peer's 15: 1, never 0. */
    ASSERT_EQ(start.size(), 3u);
    EXPECT_EQ(start[0], 0x10);
    EXPECT_EQ(start[1], 0x07);
    EXPECT_EQ(exitSniff, MGR_MODE_EXIT_ASKED);
    EXPECT_EQ(sent600, 0);
    ASSERT_EQ(mediaOut.size(), 613u);
    // Twelve RTP bytes in big-endian order, then pkt_header 5. The leading 0x80 is version 2
    // although the caller set 1.
    EXPECT_EQ(Bytes(mediaOut.begin(), mediaOut.begin() + 13),
              (Bytes{0x80, 0x60, 0x00, 0x07, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x01, 0x05}));
    EXPECT_EQ(mediaOut[13 + 599], UINT8(599 * 7));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(unsupported, BT_UNSUPPORTED);
    EXPECT_EQ(disallowed, BT_DISALLOWED);
    EXPECT_EQ(noMedia, BT_INVALIDPARAM);
    ASSERT_LE(bigCaps.size(), size_t(AVDTP_SERVICE_CAPS_MAX));
    avdtp_sbc_caps_t s = {};
    // The shortened list must still parse, and a maximum pool of 53 shows that the sink's own
    // codec entry was the one kept.
    EXPECT_EQ(avdtp_get_sbc_caps(bigCaps.data(), UINT16(bigCaps.size()), &s), 0);
    EXPECT_EQ(s.max_bit_pool, 53);
}

// The peer lists a single end point, SEP 1, whose second byte 0x00 makes it a source. A source
// cannot stream to it, so one error 4 is reported and no Get Capabilities follows.
TEST(BtAvdtp, DiscoverWithoutASinkReportsAndAsksNothing)
{
    Bytes after;
    int errors = 0;
    run([&] {
        startStack(BT_A2DP_ROLE_SOURCE);
        gLog->modSignal = peerOpensChannel(kPeerSignal);
        const Bytes d = lastAnswer();
        if (d.empty())
            return;
        signal({UINT8(d[0] | 0x02), 0x01, 0x04, 0x00});
        after = lastAnswer();
        errors = count('E', 4);
        stopStack();
    });
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(errors, 1);
}

/* An SDP answer as the SDP client hands it over. */
t_SDP_Results *sdpAnswer(const Bytes &lists)
{
    // The results, the element and its data are three separate osi allocations. They go out with
    // the message and the test does not free them. Zeroed memory covers the fields not set here.
    auto *res = static_cast<t_SDP_Results *>(osi_calloc(sizeof(t_SDP_Results)));
    auto *el = static_cast<t_SDP_Element *>(osi_calloc(sizeof(t_SDP_Element)));
    memcpy(el->deviceAddress, kPeer, 6);
    el->pData = static_cast<UINT8 *>(osi_malloc(lists.size()));
    memcpy(el->pData, lists.data(), lists.size());
    el->dataLen = UINT16(lists.size());
    el->numMatchingRecords = 1;
    res->element = el;
    res->numElements = 1;
    return res;
}

// The search results are injected as messages to the AVDTP module, so the SDP exchange itself is
// not played. The test then follows one record through connection, disconnection, reuse and loss
// of the link.
TEST(BtA2dp, ConnectionsFindThePeersServiceAndRecordsFollowTheLink)
{
    /* An audio sink: class 0x110B, L2CAP PSM 0x19 + AVDTP, profile 0x110D
     * version 1.3, features 0x000F. */
    const Bytes sink = {0x35, 0x32, 0x35, 0x30, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B, 0x09, 0x00, 0x04,
                        0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19, 0x35, 0x06, 0x19, 0x00, 0x19,
                        0x09, 0x01, 0x03, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01,
                        0x03, 0x09, 0x03, 0x11, 0x09, 0x00, 0x0F};
    // Well formed, but its service class is 0x1101 and not the sink's 0x110B, so the search ends
    // without a match.
    const Bytes other = {0x35, 0x0A, 0x35, 0x08, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01};
    int connected = -1, again = -1, noTable = -1, nullConn = -1, alreadyUp = -1, disc = -1;
    // The status after link loss starts at 9 because the expected value is 0; a run that stops
    // early then fails.
    UINT8 status = 0, statusAfterLinkLoss = 9;
    UINT16 feature = 0;
    bool signallingAsked = false, secondRecordSame = false, sdpAsked = false, detached = false;
    bool detachedAtLinkLoss = false;
    int sdpErrors = 0;
    run([&] {
        startStack(BT_A2DP_ROLE_SOURCE);
        /* The peer's service record is not found: reported, nothing asked. */
        connected = a2dp_connect_req(conn());
        pump();
        drain();
        // PSM 1 is SDP: with no outcome known yet, connecting must first look up the peer's
        // service.
        sdpAsked = !lastSignal(0x02).empty() && lastSignal(0x02)[4] == 0x01;
        host_send_message(SDP_SEARCH_RESULT_MSG, BT_MODULE_SDP_CLI, BT_MODULE_AVDTP, 0, sdpAnswer(other));
        pump();
        sdpErrors = count('E', 4);
        // Clears the earlier SDP channel request, so that the next request found is the one for
        // PSM 0x19.
        gLog->signals.clear();
        host_send_message(SDP_SEARCH_RESULT_MSG, BT_MODULE_SDP_CLI, BT_MODULE_AVDTP, 0, sdpAnswer(sink));
        pump();
        drain();
        status = record()->sdp_status;
        feature = record()->sdp_feature;
        const Bytes req = lastSignal(0x02);
        signallingAsked = req.size() >= 8 && req[4] == 0x19;
        // Kept to compare with the record of the next connection, and to read sdp_status after the
        // record has been detached from the link.
        bt_a2dp_t *first = record();
        gLog->modSignal = peerAcceptsChannel(kPeerSignal);
        alreadyUp = bta2dp_get_interface()->connect(conn());
        /* The module closes: Close on the signalling channel, then the
         * channel itself; the record is then free for the next peer. */
        disc = a2dp_disconnect_req(conn());
        pump();
        drain();
        const Bytes dreq = lastSignal(0x06);
        // The peer confirms the disconnection by repeating the identifier and both channel ids.
        // The record is expected to be free only after this response.
        if (dreq.size() >= 8)
            peerPdu(1, {0x07, dreq[1], 4, 0, dreq[4], dreq[5], dreq[6], dreq[7]});
        detached = record() == nullptr;
        /* In turn, the same record. With the SDP outcome kept, the next
         * connection goes straight to the signalling channel. */
        again = a2dp_connect_req(conn());
        secondRecordSame = record() == first;
        /* The link goes: the SDP outcome is forgotten. */
        hci_data_t *e = bttest::event({0x05, 4, 0, UINT8(kHandle), 0, 0x13});
        hci_event_flow_handle(e);
        bt_mgr_handle_event(e);
        host_buf_hci_buf_free(e);
        pump();
        statusAfterLinkLoss = first->sdp_status;
        detachedAtLinkLoss = record() == nullptr;
        nullConn = bta2dp_get_interface()->connect(nullptr);
        host_avdtp_layer_ctrl(BT_LAYER_STOP);
        // With the layer stopped there is no record table, so the call has to report missing
        // resources.
        noTable = a2dp_connect_req(conn());
        bta2dp_get_interface()->cleanup(nullptr);
    });
    EXPECT_EQ(connected, 0);
    EXPECT_TRUE(sdpAsked);
    EXPECT_EQ(sdpErrors, 1);
    EXPECT_EQ(status, A2DP_SDP_FOUND);
    EXPECT_EQ(feature, 0x000F);
    EXPECT_TRUE(signallingAsked);
    EXPECT_NE(gLog->modSignal, 0);
    EXPECT_EQ(alreadyUp, 0);
    EXPECT_EQ(disc, 0);
    EXPECT_TRUE(detached);
    // Only the first connection had its signalling channel up. The second was still being set up
    // when the link went, so the loss adds no further close entry.
    EXPECT_EQ(count('s'), 1);
    EXPECT_TRUE(secondRecordSame);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(statusAfterLinkLoss, 0);
    EXPECT_TRUE(detachedAtLinkLoss);
    EXPECT_EQ(nullConn, BT_INVALIDPARAM);
    EXPECT_EQ(noTable, BT_NORESOURCES);
}

TEST(BtA2dp, EachPeerHasARecordOfItsOwnAndAFourthChannelIsRefused)
{
    const UINT8 second[6] = {6, 5, 4, 3, 2, 1};
    bt_a2dp_t *a = nullptr, *b = nullptr;
    int third = -1;
    UINT16 fourthResult = 0;
    run([&] {
        startStack(BT_A2DP_ROLE_SINK);
        // HCI Connection Complete with handle 2 and the address held in second, which gives the
        // stack another link to find by that address.
        hci_data_t *e = bttest::event({0x03, 11, 0, 2, 0, 6, 5, 4, 3, 2, 1, 1, 0});
        hci_event_flow_handle(e);
        bt_mgr_handle_event(e);
        host_buf_hci_buf_free(e);
        pump();
        bt_conn_t *c2 = bt_stack_find_conn(nullptr, second);
        a2dp_connect_req(conn());
        a2dp_connect_req(c2);
        a = record();
        b = a2dp_get_record(c2);
        /* Both records of the table are taken: a third peer waits. */
        bt_conn_t c3 = {};
        third = a2dp_connect_req(&c3);
        // Restarting the layer drops both records, so the channels below are counted from none.
        // The pointers a and b are only compared after this, not followed.
        host_avdtp_layer_ctrl(BT_LAYER_STOP);
        host_avdtp_layer_ctrl(BT_LAYER_START);
        bt_stack_register_service_securitylevel(1, AVDTP_PSM, 0); /* the scripted peer is not paired */
        /* Signalling, media, reporting, then one channel too many. */
        gLog->modSignal = peerOpensChannel(kPeerSignal);
        peerOpensChannel(kPeerMedia);
        peerOpensChannel(0x0072);
        gLog->signals.clear();
        // The request is written out by hand to see the raw refusal: PSM 0x19 from the peer's
        // channel 0x73. The result is at bytes 8 and 9 of the response, low byte first, and 4
        // means no resources. A missing response gives 0xFFFF and fails.
        peerPdu(1, {0x02, 0x77, 4, 0, 0x19, 0x00, 0x73, 0x00});
        const Bytes rsp = lastSignal(0x03);
        fourthResult = rsp.size() >= 12 ? UINT16(rsp[8] | rsp[9] << 8) : 0xFFFF;
        stopStack();
    });
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(third, BT_NORESOURCES);
    EXPECT_EQ(fourthResult, 4);
    // The third channel is accepted as reporting, so it adds neither a signalling nor a media
    // entry.
    EXPECT_EQ(count('S'), 1);
    EXPECT_EQ(count('M'), 1);
}

TEST(BtA2dp, TheServiceRecordOfTheRoleIsServed)
{
    Bytes sinkAnswer, sourceAnswer;
    const auto ask = askSdp;
    run([&] {
        startStack(BT_A2DP_ROLE_SINK);
        sinkAnswer = ask(0x110B);
        stopStack();
        // The restart is done step by step: the SDP server comes up first, and the role is changed
        // before the AVDTP layer starts, so that the record served is the source's.
        bt_sdp_srv_layer_ctrl(BT_LAYER_START);
        a2dp_set_role(BT_A2DP_ROLE_SOURCE);
        host_avdtp_layer_ctrl(BT_LAYER_START);
        sourceAnswer = ask(0x110A);
        stopStack();
    });
    // A plain search for a run of bytes, which leaves the order of the attributes and the
    // enclosing lengths unchecked.
    auto has = [](const Bytes &hay, const Bytes &needle) {
        return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    };
    // Attribute 0x0004 holds 16 bytes: L2CAP (0x0100) with PSM 0x0019, then AVDTP (0x0019) with
    // version 0x0103.
    const Bytes protocols = {0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,
                             0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x03};
    const Bytes profile = {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x03};
    const Bytes features = {0x09, 0x03, 0x11, 0x09, 0x00, 0x01};
    const Bytes provider = {0x09, 0x01, 0x02, 0x25, 0x06, 'D', 'r', 'a', 'v', 'i', 'k'};
    EXPECT_TRUE(has(sinkAnswer, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B}));
    // 0x25 introduces a text with a one-byte length: nine letters here, and eleven (0x0B) for the
    // source's name.
    EXPECT_TRUE(has(sinkAnswer, {0x25, 0x09, 'A', '2', 'D', 'P', '_', 'S', 'I', 'N', 'K'}));
    EXPECT_TRUE(has(sourceAnswer, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0A}));
    EXPECT_TRUE(has(sourceAnswer, {0x25, 0x0B, 'A', '2', 'D', 'P', '_', 'S', 'O', 'U', 'R', 'C', 'E'}));
    for (const Bytes *a : {&sinkAnswer, &sourceAnswer}) {
        EXPECT_TRUE(has(*a, protocols));
        EXPECT_TRUE(has(*a, profile));
        EXPECT_TRUE(has(*a, features));
        EXPECT_TRUE(has(*a, provider));
    }
}

/* A phone pairs with the module by Just Works (the module has neither
 * display nor keys), which gives an unauthenticated key: the stream and the
 * remote control must open on such a link once it is encrypted, and so
 * does the browsing channel, left unregistered, at the gate's default (a
 * simple-pairing key on an encrypted link). */
TEST(BtA2dp, StreamAndRemoteControlOpenOnAJustWorksPairedEncryptedLink)
{
    struct Row {
        UINT16 psm;
        int want;
    };
    const Row rows[] = {{AVDTP_PSM, BT_SUCCESS},
                        {AVCTP_PSM, BT_SUCCESS},
                        {AVCTP_BROWSING_PSM, BT_SUCCESS}};
    std::vector<int> got;
    run([&] {
        startStack(BT_A2DP_ROLE_SINK, false);
        bt_avctp_layer_ctrl(BT_LAYER_START);
        // The controller information is shared by the whole program, so the changed feature byte
        // is saved and put back before the stack stops; otherwise later tests would run with
        // simple pairing switched on.
        auto *info = const_cast<hci_controller_info_t *>(hci_get_controller_info());
        const UINT8 saved = info->features[6];
        info->features[6] |= 0x08; /* simple pairing on both sides */
        // The outcome of the pairing is written straight into the connection, without playing the
        // pairing itself.
        bt_conn_t *c = conn();
        c->dev.lmp_features[0][6] |= 0x08;
        c->acl.authMode = MGR_AUTH_DONE;
        c->dev.linkKeyType = 4; /* unauthenticated, from Just Works */
        c->acl.encryptionMode = 1;
        for (const Row &r : rows) {
            // Only the access decision is asked for; no channel is opened. The call comes before
            // the host allocation scope, which covers just the growth of the result vector.
            const int a = bt_stack_incoming_access_request(1, r.psm, kPeer, nullptr);
            sim::HostAllocScope host;
            got.push_back(a);
        }
        info->features[6] = saved;
        bt_avctp_layer_ctrl(BT_LAYER_STOP);
        stopStack();
    });
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++)
        EXPECT_EQ(got[i], rows[i].want) << "PSM " << rows[i].psm;
}

} // namespace
