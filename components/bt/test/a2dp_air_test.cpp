/* A2DP over BlueZ's emulated controllers: a second controller on btvirt's
 * air, driven by the test, is the other end. Once the module is the source
 * and the peer a sink: the peer opens the signalling channel, the module
 * discovers, configures SBC, opens and connects the media channel, starts
 * and streams a 1 kHz tone that libsbc encoded; the peer decodes what
 * arrives with libsbc. Once the module is the sink: the peer, as source,
 * runs the whole negotiation and streams the tone; the module's media
 * callback hands the frames over and libsbc decodes them. Either way the
 * decoded tone must match the original with a signal-to-noise ratio of at
 * least 30 dB (after the codec's delay). Once more with the open A2DP sink
 * API behind the module's callbacks: what the module's player plays into
 * the modem model's loudspeaker file must match the source. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../../cfw/test/cfw_world_fixture.h"
#include "../../zorvane/zv_open/zv_api/file/test/zv_file_test_support.h"
#include "audio_device.h"
#include "bt_a2dp.h"
#include "hal_shmem.h"
#include "zv_audio.h"
#include "zv_bt_a2dp.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "bounded_wait.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "raw_controller.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "audio_snr.h"
#include "sbc_frames.h"

namespace {

using Bytes = bttest::RawController::Bytes;
constexpr UINT8 kOwner = 10;
constexpr UINT16 kStart = 0x7101, kSend = 0x7102, kClose = 0x7103;
constexpr UINT16 kPeerSignal = 0x0041, kPeerMedia = 0x0042;
constexpr double kMinSnrDb = 30.0;
constexpr int kRate = 44100;
constexpr int kFramesPerPacket = 5;
/* 44.1 kHz, joint stereo, 16 blocks, 8 subbands, loudness, bit pool 2..32:
 * what the module's source chooses against the peer's capabilities. */
const Bytes kCodecInfo = {0x21, 0x15, 0x02, 0x20};
/* The peer sink's capabilities: 44.1 and 48 kHz, joint stereo, 16 blocks,
 * 8 subbands, loudness, bit pool 2..53. */
const Bytes kSinkCaps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x31, 0x15, 0x02, 0x35};

/* The tone: 1 kHz, stereo, half scale, 16-bit little-endian. */
std::vector<int16_t> tone(size_t samplesPerChannel)
{
    std::vector<int16_t> pcm(samplesPerChannel * 2);
    for (size_t i = 0; i < samplesPerChannel; i++) {
        const auto v = int16_t(std::lround(16000.0 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate)));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    return pcm;
}

/* The tone encoded frame by frame. */
std::vector<Bytes> encodeTone(const std::vector<int16_t> &pcm) { return bttest::sbcEncodeFrames(kCodecInfo, pcm); }

/* Media payloads (SBC frames behind their count byte) decoded to PCM. */
std::vector<int16_t> decode(const Bytes &info, const std::vector<Bytes> &payloads)
{
    return bttest::sbcDecode(info, payloads);
}

/* The best signal-to-noise ratio over the codec's delay (0..400 samples),
 * skipping the first 1000 samples of the start-up. */
double snrDb(const std::vector<int16_t> &ref, const std::vector<int16_t> &got)
{
    double best = -100;
    for (size_t lag = 0; lag <= 400; lag++) {
        double sig = 0, err = 0;
        for (size_t i = 2000; i + 2 * lag < got.size() && i < ref.size(); i++) {
            const double r = ref[i], d = got[i + 2 * lag];
            sig += r * r;
            err += (r - d) * (r - d);
        }
        if (sig > 0 && err > 0)
            best = std::max(best, 10 * std::log10(sig / err));
        else if (sig > 0)
            best = 200;
    }
    return best;
}

struct Shared {
    std::atomic<bool> fwReady{false}, mediaReady{false}, started{false}, peerDone{false}, closed{false};
    std::atomic<int> sent{0}, signalUps{0}, mediaUps{0}, receivedCount{0};
    std::atomic<bt_conn_t *> conn{nullptr};
    UINT8 moduleAddr[6] = {};
    std::vector<Bytes> packets;   /* media payloads the module sends */
    std::vector<Bytes> received;  /* media payloads the module received */
    std::vector<UINT8> headers;   /* their payload header bytes */
    std::vector<UINT8> signals;   /* signal ids reported by the module */
    Bytes moduleConfig;           /* the sink module's SBC codec information */
} *gShared;

osiSemaphore_t *gStateSem;
void onState(bt_state_t) { osiSemaphoreRelease(gStateSem); }

const bt_a2dp_cb_t kCallbacks = {
    [](bt_conn_t *c) {
        gShared->conn = c;
        gShared->signalUps++;
    },
    [](bt_conn_t *) { gShared->closed = true; },
    [](bt_conn_t *) { gShared->mediaUps++; },
    nullptr,
    [](bt_conn_t *, avdtp_media_data_t *m) {
        sim::HostAllocScope host;
        gShared->received.emplace_back(m->pkt, m->pkt + m->pkt_len);
        gShared->headers.push_back(m->pkt_header);
        gShared->receivedCount++;
    },
    [](bt_conn_t *c, UINT8 id) {
        {
            sim::HostAllocScope host;
            gShared->signals.push_back(id);
        }
        const bt_a2dp_t *r = a2dp_get_record(c);
        if (id == A2DP_SET_CONFIGURATION && r != nullptr) {
            const avdtp_sbc_caps_t &s = r->avdtp.sep_cfg.codec.sbc;
            sim::HostAllocScope host;
            gShared->moduleConfig = {UINT8(s.sample_rate << 4 | s.channel_mode),
                                     UINT8(s.block_len << 4 | s.subband_num << 2 | s.alloc_method), s.min_bit_pool,
                                     s.max_bit_pool};
        }
        if (id == A2DP_START)
            gShared->started = true;
    },
    nullptr,
};

/* The test's module on the Bluetooth Task: the application's requests. */
void owner(module_message_t *msg)
{
    bt_conn_t *c = gShared->conn;
    switch (msg->msg_id) {
    case kStart: a2dp_send_signal_data(c, A2DP_START); break;
    case kSend: {
        const int n = gShared->sent;
        if (size_t(n) >= gShared->packets.size())
            break;
        Bytes &p = gShared->packets[size_t(n)];
        avdtp_media_data_t m = {};
        m.payload_type = 96;
        m.seq_num = UINT16(n);
        m.time_stamp = UINT32(n * kFramesPerPacket * 128);
        m.sync_src = 1;
        m.pkt_header = kFramesPerPacket;
        m.pkt_len = UINT16(p.size());
        m.pkt = p.data();
        if (a2dp_send_media_data(c, &m) == 0)
            gShared->sent++;
        break;
    }
    case kClose: a2dp_disconnect_req(c); break;
    default: break;
    }
}

/* The peer's L2CAP: whole PDUs from the module's fragments, channel
 * set-up and configuration answered as they come. */
struct PeerL2cap {
    bttest::RawController &raw;
    UINT16 handle = 0;
    UINT8 id = 0x20;
    UINT16 moduleSignal = 0, moduleMedia = 0;
    UINT8 label = 0; /* of our last AVDTP command */

    Bytes next(int ms = 5000)
    {
        Bytes pdu;
        size_t want = 0;
        for (;;) {
            Bytes a = raw.waitAcl(ms);
            if (a.size() < 5)
                return {};
            Bytes part(a.begin() + 5, a.end());
            if ((a[2] & 0x30) != 0x10) {
                pdu = part;
                if (pdu.size() < 4)
                    return {};
                want = size_t(pdu[0] | pdu[1] << 8) + 4;
            } else {
                pdu.insert(pdu.end(), part.begin(), part.end());
            }
            if (want != 0 && pdu.size() >= want)
                return Bytes(pdu.begin() + 2, pdu.end());
        }
    }
    void send(UINT16 cid, const Bytes &payload)
    {
        Bytes pdu = {UINT8(payload.size()), UINT8(payload.size() >> 8), UINT8(cid), UINT8(cid >> 8)};
        pdu.insert(pdu.end(), payload.begin(), payload.end());
        for (size_t at = 0; at < pdu.size(); at += 600) {
            const size_t n = std::min<size_t>(600, pdu.size() - at);
            raw.acl(handle, Bytes(pdu.begin() + long(at), pdu.begin() + long(at + n)), at == 0 ? 0x20 : 0x10);
        }
    }
    void command(UINT8 code, UINT8 ident, const Bytes &data)
    {
        Bytes c = {code, ident, UINT8(data.size()), 0};
        c.insert(c.end(), data.begin(), data.end());
        send(1, c);
    }
    void configure(UINT16 moduleCid)
    {
        command(0x04, id++, {UINT8(moduleCid), UINT8(moduleCid >> 8), 0, 0, 0x01, 2, 0xF5, 0x03});
    }
    void openChannel(UINT16 peerCid) { command(0x02, id++, {0x19, 0x00, UINT8(peerCid), UINT8(peerCid >> 8)}); }

    /* Handles L2CAP signalling until `cond` holds (or 300 ms of silence,
     * when `cond` is null). */
    void settle(const std::function<bool()> &cond)
    {
        for (int guard = 0; guard < 40 && !(cond && cond()); guard++) {
            Bytes p = next(cond ? 1000 : 300);
            if (p.empty() && !cond)
                return;
            if (p.size() >= 2 && p[0] == 1 && p[1] == 0)
                signalling(p);
        }
    }

    /* Sends an AVDTP command on the signalling channel and waits for the
     * module's answer (empty when none came), handling L2CAP signalling
     * meanwhile. */
    Bytes avdtp(UINT8 sig, const Bytes &params)
    {
        label = UINT8((label + 1) & 0x0F);
        Bytes c = {UINT8(label << 4), sig};
        c.insert(c.end(), params.begin(), params.end());
        send(moduleSignal, c);
        for (int guard = 0; guard < 50; guard++) {
            Bytes p = next();
            if (p.size() < 2)
                return {};
            const UINT16 cid = UINT16(p[0] | p[1] << 8);
            if (cid == 1)
                signalling(p);
            else if (cid == kPeerSignal)
                return Bytes(p.begin() + 2, p.end());
        }
        return {};
    }

    /* Handles one L2CAP signalling packet; the module's CIDs are noted. */
    void signalling(const Bytes &p)
    {
        for (size_t at = 2; at + 4 <= p.size();) {
            const UINT8 code = p[at], ident = p[at + 1];
            const size_t len = size_t(p[at + 2] | p[at + 3] << 8);
            const Bytes d(p.begin() + long(at + 4), p.begin() + long(std::min(p.size(), at + 4 + len)));
            auto w = [&](size_t o) { return o + 1 < d.size() ? UINT16(d[o] | d[o + 1] << 8) : UINT16(0); };
            switch (code) {
            case 0x02: { /* the module opens the media channel */
                moduleMedia = w(2);
                command(0x03, ident, {UINT8(kPeerMedia), 0, UINT8(moduleMedia), UINT8(moduleMedia >> 8), 0, 0, 0, 0});
                configure(moduleMedia);
                break;
            }
            case 0x03: /* our channel accepted */
                if (w(4) == 0 && w(6) == 0) {
                    if (w(2) == kPeerSignal)
                        moduleSignal = w(0);
                    else if (w(2) == kPeerMedia)
                        moduleMedia = w(0);
                    configure(w(0));
                }
                break;
            case 0x04: { /* the module's configuration: accepted */
                const UINT16 ours = w(0);
                const UINT16 theirs = ours == kPeerSignal ? moduleSignal : moduleMedia;
                command(0x05, ident, {UINT8(theirs), UINT8(theirs >> 8), 0, 0, 0, 0});
                break;
            }
            case 0x06: /* disconnection */
                command(0x07, ident, {d.size() >= 4 ? d[0] : UINT8(0), d.size() >= 4 ? d[1] : UINT8(0),
                                      d.size() >= 4 ? d[2] : UINT8(0), d.size() >= 4 ? d[3] : UINT8(0)});
                if (w(0) == kPeerSignal)
                    moduleSignal = 0;
                else if (w(0) == kPeerMedia)
                    moduleMedia = 0;
                break;
            case 0x0A: command(0x0B, ident, {d.size() >= 2 ? d[0] : UINT8(0), d.size() >= 2 ? d[1] : UINT8(0), 1, 0}); break;
            default: break;
            }
            at += 4 + len;
        }
    }
};

struct Link {
    bttest::BtVirt peer;
    std::unique_ptr<bttest::RawController> raw;
    Bytes peerAddr;

    bool up()
    {
        if (!peer.ready() || !sim::wcn::connectController(peer.socket("bredr")))
            return false;
        raw = std::make_unique<bttest::RawController>(peer.socket("bredr"));
        if (!raw->ok())
            return false;
        raw->command(0x0C03);
        raw->waitEvent(0x0E);
        raw->command(0x0C1A, {0x03});
        raw->waitEvent(0x0E);
        raw->command(0x1009);
        Bytes bd = raw->waitEvent(0x0E);
        if (bd.size() < 10)
            return false;
        peerAddr.assign(bd.begin() + 4, bd.begin() + 10);
        return true;
    }
    /* The peer pages the module: its ACL handle, 0 on failure. */
    UINT16 connect(const UINT8 *moduleAddr)
    {
        Bytes cc(moduleAddr, moduleAddr + 6);
        cc.insert(cc.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
        raw->command(0x0405, cc);
        Bytes done = raw->waitEvent(0x03);
        if (done.size() < 11 || done[0] != 0) {
            ADD_FAILURE() << "peer: the page of the module failed (status " << (done.empty() ? -1 : int(done[0]))
                          << ")";
            return 0;
        }
        return UINT16(done[1] | (done[2] & 0x0F) << 8);
    }
};

/* The module's waits in the run under way. */
bttest::Waits *gWaits;

/* The firmware side: the stack up with A2DP in `role`, then `body`. */
sim::RunResult runModule(bt_a2dp_role_t role, bool *on, const std::function<void()> &body,
                         const bt_a2dp_cb_t *callbacks = &kCallbacks, const std::function<void()> &before = {})
{
    bttest::Waits waits("module");
    gWaits = &waits;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    return sim::runFirmware([&] {
        if (before)
            before();
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {onState, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        a2dp_set_role(role);
        a2dp_init_if(callbacks);
        bt_chip_startup();
        bt_stack_enable();
        *on = osiSemaphoreTryAcquire(gStateSem, 20000);
        if (!*on)
            waits.fail("the stack did not switch on within 20 s of firmware time");
        bt_stack_register_service_securitylevel(1, AVDTP_PSM, 0); /* the peer pairs with no one */
        bt_main_set_module(kOwner, nullptr, owner);
        memcpy(gShared->moduleAddr, hci_get_controller_info()->bd_addr, 6);
        /* The peer pages once told: page scan confirmed first (a failure
         * here makes the page fail at once, which the peer reports). */
        bttest::scanEnabled(waits, 0x02);
        gShared->fwReady = true;
        body();
        waits.until("the peer's end of the exchange", [] { return bool(gShared->peerDone); }, 60000);
        osiThreadSleep(300);
        if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
            waits.fail("the stack did not switch off within 20 s of firmware time");
        bt_chip_shutdown();
    }, paced);
}

void waitFw() { bttest::hostUntil("the module's readiness", [] { return bool(gShared->fwReady); }); }

TEST(BtVirtA2dp, ModuleSourceStreamsAToneThePeerSinkDecodes)
{
    Link link;
    if (!link.peer.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(link.up());
    Shared shared;
    gShared = &shared;
    const std::vector<int16_t> pcm = tone(kRate / 2);
    const std::vector<Bytes> frames = encodeTone(pcm);
    ASSERT_GT(frames.size(), 100u);
    for (size_t f = 0; f + kFramesPerPacket <= frames.size(); f += kFramesPerPacket) {
        Bytes p;
        for (int k = 0; k < kFramesPerPacket; k++)
            p.insert(p.end(), frames[f + size_t(k)].begin(), frames[f + size_t(k)].end());
        shared.packets.push_back(p);
    }
    Bytes discover, getCaps, setConfig, open, start, close;
    std::vector<Bytes> media;
    bool mediaAsked = false;
    std::thread peerThread([&] {
        waitFw();
        PeerL2cap l2{*link.raw, link.connect(shared.moduleAddr)};
        if (l2.handle == 0) {
            shared.peerDone = true;
            return;
        }
        l2.openChannel(kPeerSignal);
        for (int guard = 0; guard < 2000; guard++) {
            Bytes p = l2.next(shared.sent >= int(shared.packets.size()) || close.size() ? 3000 : 8000);
            if (p.size() < 2)
                break;
            const UINT16 cid = UINT16(p[0] | p[1] << 8);
            const Bytes body(p.begin() + 2, p.end());
            if (cid == 1) {
                const bool hadMedia = l2.moduleMedia != 0;
                l2.signalling(p);
                mediaAsked = mediaAsked || (!hadMedia && l2.moduleMedia != 0);
                if (mediaAsked && l2.moduleSignal == 0 && l2.moduleMedia == 0)
                    break;
                continue;
            }
            if (cid == kPeerMedia) {
                if (body.size() > 13)
                    media.emplace_back(body.begin() + 13, body.end());
                continue;
            }
            if (cid != kPeerSignal || body.size() < 2)
                continue;
            const UINT8 label = UINT8(body[0] >> 4), sig = UINT8(body[1] & 0x3F);
            Bytes rsp = {UINT8(label << 4 | 2), sig};
            switch (sig) {
            case 0x01:
                discover = body;
                rsp.insert(rsp.end(), {UINT8(1 << 2), UINT8(1 << 3)});
                break;
            case 0x02:
                getCaps = body;
                rsp.insert(rsp.end(), kSinkCaps.begin(), kSinkCaps.end());
                break;
            case 0x03: setConfig = body; break;
            case 0x06: open = body; break;
            case 0x07: start = body; break;
            case 0x08: close = body; break;
            default: break;
            }
            l2.send(l2.moduleSignal, rsp);
        }
        link.raw->command(0x0406, {UINT8(l2.handle), UINT8(l2.handle >> 8), 0x13});
        link.raw->waitEvent(0x05);
        shared.peerDone = true;
    });
    bool on = false;
    auto r = runModule(BT_A2DP_ROLE_SOURCE, &on, [&] {
        gWaits->until("the media channel", [&] { return shared.mediaUps != 0; });
        osiThreadSleep(500); /* the media channel's configuration */
        host_send_message(kStart, kOwner, kOwner, 0, nullptr);
        gWaits->until("the stream's start", [&] { return bool(shared.started); });
        /* One packet of five frames (14.5 ms of sound) every 10 ms. */
        for (size_t i = 0; i < shared.packets.size() * 4 && size_t(shared.sent) < shared.packets.size(); i++) {
            host_send_message(kSend, kOwner, kOwner, 0, nullptr);
            osiThreadSleep(10);
        }
        osiThreadSleep(500);
        host_send_message(kClose, kOwner, kOwner, 0, nullptr);
    });
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    EXPECT_EQ(discover.size(), 2u);
    EXPECT_EQ(getCaps, (Bytes{getCaps.empty() ? UINT8(0) : getCaps[0], 0x02, 0x04}));
    ASSERT_EQ(setConfig.size(), 14u);
    EXPECT_EQ(Bytes(setConfig.begin() + 10, setConfig.end()), kCodecInfo);
    EXPECT_EQ(open.size(), 3u);
    EXPECT_TRUE(mediaAsked);
    EXPECT_EQ(shared.mediaUps, 1);
    EXPECT_EQ(start.size(), 3u);
    EXPECT_EQ(size_t(shared.sent), shared.packets.size());
    ASSERT_EQ(media.size(), shared.packets.size());
    EXPECT_EQ(media.front(), shared.packets.front());
    EXPECT_EQ(close.size(), 3u);
    const double snr = snrDb(pcm, decode(Bytes(setConfig.begin() + 10, setConfig.end()), media));
    EXPECT_GE(snr, kMinSnrDb);
    printf("source to sink: %zu packets, SNR %.1f dB\n", media.size(), snr);
}

TEST(BtVirtA2dp, PeerSourceStreamsAToneTheModuleSinkHandsOver)
{
    Link link;
    if (!link.peer.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(link.up());
    Shared shared;
    gShared = &shared;
    const std::vector<int16_t> pcm = tone(kRate / 2);
    const std::vector<Bytes> frames = encodeTone(pcm);
    ASSERT_GT(frames.size(), 100u);
    std::vector<Bytes> packets;
    for (size_t f = 0; f + kFramesPerPacket <= frames.size(); f += kFramesPerPacket) {
        Bytes p;
        for (int k = 0; k < kFramesPerPacket; k++)
            p.insert(p.end(), frames[f + size_t(k)].begin(), frames[f + size_t(k)].end());
        packets.push_back(p);
    }
    std::vector<Bytes> answers;
    std::thread peerThread([&] {
        waitFw();
        PeerL2cap l2{*link.raw, link.connect(shared.moduleAddr)};
        if (l2.handle == 0) {
            shared.peerDone = true;
            return;
        }
        auto command = [&](UINT8 sig, const Bytes &params) {
            Bytes a = l2.avdtp(sig, params);
            sim::HostAllocScope host;
            answers.push_back(a);
            return a;
        };
        l2.openChannel(kPeerSignal);
        l2.settle([&] { return l2.moduleSignal != 0; });
        /* Both configurations travel; give them time to settle. */
        l2.settle(nullptr);
        Bytes seps = command(0x01, {});
        const UINT8 seid = seps.size() >= 4 ? UINT8(seps[2] >> 2) : 1;
        command(0x02, {UINT8(seid << 2)});
        Bytes cfg = {UINT8(seid << 2), UINT8(1 << 2), 0x01, 0x00, 0x07, 0x06, 0x00, 0x00};
        cfg.insert(cfg.end(), kCodecInfo.begin(), kCodecInfo.end());
        command(0x03, cfg);
        command(0x06, {UINT8(seid << 2)});
        l2.openChannel(kPeerMedia);
        l2.settle([&] { return l2.moduleMedia != 0; });
        l2.settle(nullptr);
        command(0x07, {UINT8(seid << 2)});
        for (size_t i = 0; i < packets.size(); i++) {
            Bytes m = {0x80, 96, UINT8(i >> 8), UINT8(i), 0, 0, UINT8(i * 5 * 128 >> 8), UINT8(i * 5 * 128), 0, 0, 0, 1,
                       kFramesPerPacket};
            m.insert(m.end(), packets[i].begin(), packets[i].end());
            l2.send(l2.moduleMedia, m);
            usleep(2000);
        }
        l2.settle([&] { return size_t(shared.receivedCount) >= packets.size(); });
        command(0x08, {UINT8(seid << 2)});
        l2.command(0x06, l2.id++, {UINT8(l2.moduleMedia), UINT8(l2.moduleMedia >> 8), UINT8(kPeerMedia), 0});
        l2.command(0x06, l2.id++, {UINT8(l2.moduleSignal), UINT8(l2.moduleSignal >> 8), UINT8(kPeerSignal), 0});
        /* With its last channel gone the module's L2CAP takes the link
         * down by itself. */
        l2.settle([&] { return shared.closed.load(); });
        shared.peerDone = true;
    });
    bool on = false;
    auto r = runModule(BT_A2DP_ROLE_SINK, &on, [] {});
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    ASSERT_EQ(answers.size(), 6u);
    /* Discover: the module's two sink SEPs. */
    EXPECT_EQ(Bytes(answers[0].begin() + 1, answers[0].end()), (Bytes{0x01, 0x04, 0x08, 0x08, 0x08}));
    for (size_t i = 1; i < answers.size(); i++) {
        ASSERT_GE(answers[i].size(), 2u);
        EXPECT_EQ(answers[i][0] & 3, AVDTP_MESSAGE_TYPE_ACCEPT) << i;
    }
    EXPECT_EQ(shared.moduleConfig, kCodecInfo);
    EXPECT_EQ(shared.signalUps, 1);
    EXPECT_EQ(shared.mediaUps, 1);
    EXPECT_TRUE(shared.started);
    EXPECT_TRUE(shared.closed);
    ASSERT_EQ(shared.received.size(), packets.size());
    EXPECT_EQ(shared.headers.front(), kFramesPerPacket);
    const double snr = snrDb(pcm, decode(shared.moduleConfig, shared.received));
    EXPECT_GE(snr, kMinSnrDb);
    printf("peer source to module sink: %zu packets, SNR %.1f dB\n", shared.received.size(), snr);
}

/* A2DP with real audio over the air: the peer, as a phone would, runs the
 * whole negotiation and streams a tone and a sweep at the pace of the
 * sound; the module's open A2DP sink API plays it through its pipe player,
 * the SBC decoder and the modem model's DSP into the loudspeaker's WAV
 * file, which must match the source on both channels within 40 dB SNR. */
TEST(BtVirtA2dp, PeerSourceStreamsToTheSinkApiWhichPlaysItOnTheLoudspeaker)
{
    Link link;
    if (!link.peer.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(link.up());
    Shared shared;
    gShared = &shared;
    constexpr double kMinPlayedSnrDb = 40.0;
    constexpr double kPacketSeconds = double(kFramesPerPacket) * 128 / kRate;
    constexpr double kLeadSeconds = 0.2; /* 14 packets: the pipe holds about 21 */
    const size_t n = size_t(kRate) * 3 / 2;
    std::vector<int16_t> pcm(n * 2);
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / kRate;
        const double v = 8000 * std::sin(2 * M_PI * 440 * t) + 4000 * std::sin(2 * M_PI * (300 + 600 * t) * t);
        pcm[2 * i] = int16_t(v);
        pcm[2 * i + 1] = int16_t(v / 2);
    }
    const std::vector<Bytes> frames = encodeTone(pcm);
    std::vector<Bytes> packets;
    for (size_t f = 0; f + kFramesPerPacket <= frames.size(); f += kFramesPerPacket) {
        Bytes p;
        for (int k = 0; k < kFramesPerPacket; k++)
            p.insert(p.end(), frames[f + size_t(k)].begin(), frames[f + size_t(k)].end());
        packets.push_back(p);
    }
    const std::string speaker = std::string(::testing::TempDir()) + "a2dp_air_speaker_" + std::to_string(getpid()) +
                                ".wav";
    zvfiletest::formatOnce();
    zvfiletest::restorePristine();
    sim::modem::world::reset();
    sim::modem::world::install();
    sim::modem::world::setSpeakerPath(speaker);
    std::atomic<bool> streamed{false};
    uint64_t underrunsWhileStreaming = 0;
    std::thread peerThread([&] {
        waitFw();
        PeerL2cap l2{*link.raw, link.connect(shared.moduleAddr)};
        if (l2.handle == 0) {
            shared.peerDone = true;
            return;
        }
        auto command = [&](UINT8 sig, const Bytes &params) { l2.avdtp(sig, params); };
        l2.openChannel(kPeerSignal);
        l2.settle([&] { return l2.moduleSignal != 0; });
        l2.settle(nullptr);
        command(0x01, {});
        command(0x02, {UINT8(1 << 2)});
        Bytes cfg = {UINT8(1 << 2), UINT8(1 << 2), 0x01, 0x00, 0x07, 0x06, 0x00, 0x00};
        cfg.insert(cfg.end(), kCodecInfo.begin(), kCodecInfo.end());
        command(0x03, cfg);
        command(0x06, {UINT8(1 << 2)});
        l2.openChannel(kPeerMedia);
        l2.settle([&] { return l2.moduleMedia != 0; });
        l2.settle(nullptr);
        command(0x07, {UINT8(1 << 2)});
        /* At the pace of the sound as the module's loudspeaker plays it
         * (on the module's clock, not the host's): never more than the lead
         * ahead of what it has played. The lead is the sink's buffer a phone
         * keeps full, well within the player's pipe, so that a phone
         * descheduled by a loaded host for a while does not let the pipe run
         * dry (the DSP would play a gap of silence). */
        const uint64_t playedBefore = sim::modem::world::pcmStats().speakerBytes;
        auto playedSeconds = [&] {
            return double(sim::modem::world::pcmStats().speakerBytes - playedBefore) / (4.0 * kRate);
        };
        /* As a phone backs off a slow sink, it also waits while the sink's
         * pipe has less than two packets of room. */
        auto pipeFull = [&](size_t bytes) {
            zv_auPipePlayerContext_t *ctx = zv_a2dp_player_cb.d;
            return ctx != nullptr && osiPipeWriteAvail(ctx->pipe) < 2 * int(bytes);
        };
        for (size_t i = 0; i < packets.size(); i++) {
            int waited = 0;
            while ((double(i) * kPacketSeconds - playedSeconds() >= kLeadSeconds || pipeFull(packets[i].size())) &&
                   waited < 60000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                waited++;
            }
            if (waited >= 60000) {
                ADD_FAILURE() << "phone: waited 60000 polls of 1 ms for the loudspeaker to play on before packet " << i;
                break;
            }
            Bytes m = {0x80, 96, UINT8(i >> 8), UINT8(i), 0, 0, UINT8(i * 5 * 128 >> 8), UINT8(i * 5 * 128), 0, 0, 0, 1,
                       kFramesPerPacket};
            m.insert(m.end(), packets[i].begin(), packets[i].end());
            l2.send(l2.moduleMedia, m);
            /* A catch-up comes as a phone sends it, packet by packet, not
             * all at once. */
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        underrunsWhileStreaming = sim::modem::world::pcmStats().speakerUnderruns;
        streamed = true;
        /* The module's player drains (what it played passes the sound
         * sent, with a margin); then the phone suspends and leaves. */
        const double sentSeconds = double(packets.size()) * kPacketSeconds + 0.1;
        for (int w = 0; w < 60000 && playedSeconds() < sentSeconds; w++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        command(0x09, {UINT8(1 << 2)});
        l2.command(0x06, l2.id++, {UINT8(l2.moduleMedia), UINT8(l2.moduleMedia >> 8), UINT8(kPeerMedia), 0});
        l2.command(0x06, l2.id++, {UINT8(l2.moduleSignal), UINT8(l2.moduleSignal >> 8), UINT8(kPeerSignal), 0});
        l2.settle(nullptr);
        shared.peerDone = true;
    });
    static const halShmemRegion_t kRegions[] = {{"audio_sm", 0x80030000u, 0x5000u, 0}};
    bool on = false, audioUp = false;
    auto r = runModule(BT_A2DP_ROLE_SINK, &on, [] {}, &zv_bta2dp_callbacks, [&] {
        /* The audio side as the start-up leaves it, with the modem's DSP. */
        if (!rpctest::startModem())
            return;
        gCfwRpcChannel = rpcChannelOpen();
        if (gCfwRpcChannel == nullptr || !rpctest::announceModem(gCfwRpcChannel))
            return;
        gMemIndexListAddress = kRegions;
        gMemIndexListCount = 1;
        if (!zvfiletest::mountLikeStartup())
            return;
        zv_aud_nvm_init();
        audevInit(32);
        zv_audio_init();
        zv_bt_audio_init();
        audioUp = zv_get_audio_state();
    });
    peerThread.join();
    sim::wcn::disconnectController();
    sim::modem::rpc::setCallHook(nullptr);
    sim::modem::world::reset();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    ASSERT_TRUE(audioUp);
    EXPECT_TRUE(streamed);
    /* The loudspeaker's file: 16-bit PCM, its data chunk. */
    std::vector<int16_t> heard;
    unsigned channels = 0, rate = 0;
    {
        FILE *fp = fopen(speaker.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        Bytes all;
        UINT8 buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), fp)) > 0)
            all.insert(all.end(), buf, buf + got);
        fclose(fp);
        remove(speaker.c_str());
        for (size_t at = 12; at + 8 <= all.size();) {
            UINT32 size;
            memcpy(&size, &all[at + 4], 4);
            if (memcmp(&all[at], "fmt ", 4) == 0) {
                channels = UINT16(all[at + 10] | all[at + 11] << 8);
                memcpy(&rate, &all[at + 12], 4);
            } else if (memcmp(&all[at], "data", 4) == 0) {
                const size_t end = std::min(all.size(), at + 8 + size_t(size));
                heard.resize((end - at - 8) / 2);
                memcpy(heard.data(), &all[at + 8], heard.size() * 2);
                break;
            }
            at += 8 + size + (size & 1);
        }
    }
    ASSERT_EQ(rate, UINT32(kRate));
    ASSERT_EQ(channels, 2u);
    /* Each channel against the source's, gain-fitted, over the delays up to
     * one second, on 0.8 s from 0.3 s into the source. */
    for (unsigned ch = 0; ch < 2; ch++) {
        const size_t from = kRate * 3 / 10, len = kRate * 8 / 10;
        std::vector<double> ref(pcm.size() / 2), got(heard.size() / 2);
        for (size_t i = 0; i < ref.size(); i++)
            ref[i] = pcm[2 * i + ch];
        for (size_t i = 0; i < got.size(); i++)
            got[i] = heard[2 * i + ch];
        size_t bestLag = 0;
        const double best = bttest::bestSnr(ref, got, from, len, size_t(kRate), &bestLag);
        printf("over the air to the loudspeaker, channel %u: %zu samples heard, delay %zu, SNR %.1f dB "
               "(%llu periods short while streaming)\n",
               ch, heard.size() / 2, bestLag, best, (unsigned long long)underrunsWhileStreaming);
        EXPECT_GE(best, kMinPlayedSnrDb) << "channel " << ch;
    }
}

} // namespace
