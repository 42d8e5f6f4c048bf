/* A phone's music on the whole virtual module. The module runs as its own
 * process (`virtual-module --bt-controller` on btvirt's air) with an
 * application image that enables the A2DP sink and the AVRCP remote control
 * through the porting layer, as a user's application would
 * (tests/porting/a2dp/image.c). The phone is this test's own host stack on
 * a second controller of the same air, as A2DP source and AVRCP target: it
 * connects the stream (the module asks for pairing, both sides take Just
 * Works), starts it and streams a known sum of tones encoded
 * with libsbc at the pace at which the module's loudspeaker plays it (its
 * WAV file, run/speaker.wav, tells how far the module got), suspends, and
 * sets its absolute volume. The image sees each of those through the remote
 * control's state, then presses play, pause, previous and next and sets its
 * own volume, which the phone must see. At the end the loudspeaker's file must match the
 * source on both channels within the stated SNR after a gain fit and a delay
 * search.
 *
 * Nothing here is judged on the wall clock: every wait is bounded and ends
 * with a message saying what did not come. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../src/a2dp_internal.h"
#include "audio_snr.h"
#include "sbc_frames.h"
#include "bt_a2dp.h"
#include "bt_avrcp.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "zv_audio.h"

extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;

/* What the played sound must reach against its source, per channel: SBC
 * itself at 16 kHz and bit pool 32 (the most the module's sink takes) gives
 * about 39 to 43 dB on this source; and no worse than the codec alone by more
 * than a lost packet's share. */
constexpr double kMinSnrDb = 35.0;
constexpr double kMaxLossToCodecDb = 1.5;
/* The phone streams at 16 kHz: btvirt's controllers have one ACL buffer of
 * 192 bytes, and each fragment waits for the controller's report of the one
 * before, which between two host stacks carries about 20 KB/s; 44.1 kHz at
 * bit pool 32 needs 27 KB/s (the sink then runs dry every DSP period),
 * 16 kHz about a third of it. */
constexpr int kRate = 16000;
constexpr int kFramesPerPacket = 5;
constexpr int kSamplesPerFrame = 128;
/* How far the phone may run ahead of the loudspeaker: the sink's pipe holds
 * about 850 ms of this stream, its queue ten packets more. */
constexpr double kLeadSeconds = 0.3;
/* The phone's absolute volume (of 127) and the image's volume (of 11). */
constexpr UINT8 kPhoneVolume = 0x20;

/* Bounded waits, in polls of 100 ms: a step of the module (whose image polls
 * every 100 ms, up to four minutes) on a loaded or emulated host. */
constexpr int kStepPolls = 2400;

constexpr UINT8 kDriver = 10; /* the test's module on the phone's Bluetooth Task */
constexpr UINT16 kConnect = 0x7201, kStart = 0x7202, kSend = 0x7203, kSuspend = 0x7204, kVolume = 0x7205,
                 kLeave = 0x7206;

struct Phone {
    UINT8 module[6] = {};
    std::atomic<bt_conn_t *> conn{nullptr};
    std::atomic<bool> signalling{false}, media{false}, started{false}, suspended{false}, remote{false};
    std::atomic<int> sent{0}, refused{0};
    std::vector<Bytes> packets;
    std::mutex notesLock;
    std::vector<std::string> notes;
} *gPhone;

osiSemaphore_t *gStateSem;
void onState(bt_state_t) { osiSemaphoreRelease(gStateSem); }

void note(const std::string &s)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> l(gPhone->notesLock);
    gPhone->notes.push_back(s);
}

bool noted(const std::string &s)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> l(gPhone->notesLock);
    return std::find(gPhone->notes.begin(), gPhone->notes.end(), s) != gPhone->notes.end();
}

std::string hex(const UINT8 *p, UINT16 n)
{
    std::string s;
    char b[4];
    for (UINT16 i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

const bt_a2dp_cb_t kA2dpCallbacks = {
    [](bt_conn_t *c) {
        gPhone->conn = c;
        gPhone->signalling = true;
    },
    [](bt_conn_t *) { gPhone->signalling = false; },
    [](bt_conn_t *) { gPhone->media = true; },
    [](bt_conn_t *) { gPhone->media = false; },
    nullptr,
    [](bt_conn_t *, UINT8 id) {
        if (id == A2DP_START)
            gPhone->started = true;
        if (id == A2DP_SUSPEND)
            gPhone->suspended = true;
    },
    [](bt_conn_t *, UINT8 code, UINT8) { note("a2dp error " + std::to_string(code)); },
};

const bt_avrcp_cb_t kAvrcpCallbacks = {
    [](bt_conn_t *, UINT8 ch, UINT8 st) {
        if (ch == 0 && st == 2)
            gPhone->remote = true;
        note("avrcp conn " + std::to_string(ch) + " " + std::to_string(st));
    },
    [](bt_conn_t *, UINT8 ch) {
        gPhone->remote = false;
        note("avrcp disc " + std::to_string(ch));
    },
    [](bt_conn_t *, bt_passthrough_data_t *k) {
        note("key " + std::to_string(k->state_flag) + " " + std::to_string(k->operation_id));
    },
    [](bt_conn_t *, bt_vendor_data_t *v) {
        note("vendor " + std::to_string(v->pdu_id) + " " + hex(v->param, v->param_len));
    },
};

/* The phone's requests, run on its Bluetooth Task. */
void driver(module_message_t *msg)
{
    bt_conn_t *c = gPhone->conn;
    switch (msg->msg_id) {
    case kConnect: {
        /* A page again only when the last one has failed: a link that is
         * coming up or up goes on by itself. */
        const bt_conn_t *link = bt_stack_find_conn_by_addr(gPhone->module);
        const bool busy = link != nullptr && link->acl.aclState != ACL_STATE_NOT_CONNECTED &&
                          link->acl.aclState != ACL_STATE_IDLE;
        if (!busy)
            bta2dp_get_interface()->connect(bt_stack_conn_alloc(gPhone->module));
        break;
    }
    case kStart: a2dp_send_signal_data(c, A2DP_START); break;
    case kSend: {
        const int n = gPhone->sent;
        if (c == nullptr || size_t(n) >= gPhone->packets.size())
            break;
        Bytes &p = gPhone->packets[size_t(n)];
        avdtp_media_data_t m = {};
        m.payload_type = 96;
        m.seq_num = UINT16(n);
        m.time_stamp = UINT32(n * kFramesPerPacket * kSamplesPerFrame);
        m.sync_src = 1;
        m.pkt_header = kFramesPerPacket;
        m.pkt_len = UINT16(p.size());
        m.pkt = p.data();
        if (a2dp_send_media_data(c, &m) == 0)
            gPhone->sent++;
        else
            gPhone->refused++;
        break;
    }
    case kSuspend: a2dp_send_signal_data(c, A2DP_SUSPEND); break;
    case kVolume: btavrcp_get_interface()->set_absolute_volume(c, kPhoneVolume); break;
    case kLeave:
        btavrcp_get_interface()->disconnect(c);
        bta2dp_get_interface()->disconnect(c);
        break;
    default: break;
    }
}

/* The source: a sum of two tones on each channel, 440 and 1250 Hz on the
 * left, 660 and 1750 Hz on the right, 16-bit stereo. */
std::vector<int16_t> source(size_t samplesPerChannel)
{
    std::vector<int16_t> pcm(samplesPerChannel * 2);
    for (size_t i = 0; i < samplesPerChannel; i++) {
        const double t = double(i) / kRate;
        pcm[2 * i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * t) + 4000 * std::sin(2 * M_PI * 1250 * t)));
        pcm[2 * i + 1] =
            int16_t(std::lround(6000 * std::sin(2 * M_PI * 660 * t) + 6000 * std::sin(2 * M_PI * 1750 * t)));
    }
    return pcm;
}

const Bytes kCodecInfo = {0x81, 0x16, 0x02, 0x20};

/* The source encoded as the configuration the phone's source negotiates with
 * the module's sink: 16 kHz, joint stereo, 16 blocks, 8 subbands, SNR
 * allocation, bit pool 32; packets of five frames. */
std::vector<Bytes> encode(const std::vector<int16_t> &pcm)
{
    std::vector<Bytes> packets;
    Bytes packet;
    int frames = 0;
    for (const Bytes &frame : bttest::sbcEncodeFrames(kCodecInfo, pcm)) {
        packet.insert(packet.end(), frame.begin(), frame.end());
        if (++frames == kFramesPerPacket) {
            packets.push_back(packet);
            packet.clear();
            frames = 0;
        }
    }
    return packets;
}

/* The packets decoded by libsbc alone: what a perfect sink would play. */
std::vector<int16_t> decode(const std::vector<Bytes> &packets) { return bttest::sbcDecode(kCodecInfo, packets); }

/* The loudspeaker's WAV file as the module writes it (its header's sizes
 * are final only once the module closes it). While the DSP finds nothing to
 * play it writes silence, so what the module has taken of the stream is told
 * by the frames that are not silent. */
struct Speaker {
    std::string path;
    unsigned channels = 0, rate = 0;
    size_t dataAt = 0;
    long firstSound = -1; /* the first frame that is not silent */
    size_t scanned = 0, sounding = 0;

    /* The frames with sound played so far. */
    size_t played()
    {
        FILE *fp = fopen(path.c_str(), "rb");
        if (fp == nullptr)
            return sounding;
        if (dataAt == 0)
            readHeader(fp);
        if (dataAt != 0 && channels != 0) {
            fseek(fp, 0, SEEK_END);
            const long end = ftell(fp);
            const size_t total = end > long(dataAt) ? (size_t(end) - dataAt) / (2 * channels) : 0;
            if (total < scanned) /* a new play truncated the file */
                scanned = 0;
            scan(fp, total);
        }
        fclose(fp);
        return sounding;
    }

    void readHeader(FILE *fp)
    {
        uint8_t h[256];
        const size_t n = fread(h, 1, sizeof h, fp);
        for (size_t at = 12; at + 8 <= n;) {
            uint32_t size;
            memcpy(&size, &h[at + 4], 4);
            if (memcmp(&h[at], "fmt ", 4) == 0 && at + 16 <= n) {
                channels = unsigned(h[at + 10] | h[at + 11] << 8);
                memcpy(&rate, &h[at + 12], 4);
            } else if (memcmp(&h[at], "data", 4) == 0) {
                dataAt = at + 8;
                return;
            }
            at += 8 + size + (size & 1);
        }
    }

    void scan(FILE *fp, size_t total)
    {
        fseek(fp, long(dataAt + scanned * 2 * channels), SEEK_SET);
        std::vector<int16_t> buf(4096 * channels);
        while (scanned < total) {
            const size_t got = fread(buf.data(), 2 * channels, std::min<size_t>(4096, total - scanned), fp);
            if (got == 0)
                break;
            for (size_t f = 0; f < got; f++) {
                bool silent = true;
                for (unsigned c = 0; c < channels; c++)
                    silent = silent && buf[f * channels + c] == 0;
                if (!silent) {
                    sounding++;
                    if (firstSound < 0)
                        firstSound = long(scanned + f);
                }
            }
            scanned += got;
        }
    }

    /* All samples, interleaved. */
    std::vector<int16_t> samples()
    {
        std::vector<int16_t> all;
        FILE *fp = fopen(path.c_str(), "rb");
        if (fp == nullptr)
            return all;
        readHeader(fp);
        if (dataAt != 0) {
            fseek(fp, 0, SEEK_END);
            const long end = ftell(fp);
            all.resize(end > long(dataAt) ? (size_t(end) - dataAt) / 2 : 0);
            fseek(fp, long(dataAt), SEEK_SET);
            all.resize(fread(all.data(), 2, all.size(), fp));
        }
        fclose(fp);
        return all;
    }
};

/* The virtual module as a process of its own; its console goes to a file. */
class VirtualModule {
public:
    VirtualModule(const std::string &runDir, const std::string &console, const std::vector<std::string> &extra)
        : console_(console)
    {
        std::vector<std::string> args;
        std::istringstream runner(HOST_RUNNER_WORDS);
        for (std::string w; runner >> w;)
            args.push_back(w);
        args.push_back(VIRTUAL_MODULE);
        args.push_back("--run-dir");
        args.push_back(runDir);
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~VirtualModule() { stop(); }

    bool running() const { return pid_ > 0; }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(100000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool ended() { return pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_; }

    std::string console() const
    {
        std::ifstream f(console_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    const std::string &consolePath() const { return console_; }

private:
    std::string console_;
    pid_t pid_ = -1;
};

/* The image's key=value pairs, once it reported `until`; empty when it did
 * not within the bound (or the module ended). `wait` sleeps one poll. */
std::map<std::string, std::string> reported(VirtualModule &m, const std::string &until,
                                            const std::function<void()> &wait)
{
    std::map<std::string, std::string> values;
    for (int i = 0; i < kStepPolls; i++) {
        const std::string text = m.console();
        if (text.find("VESSIK a2dp " + until) != std::string::npos) {
            static const std::regex line("VESSIK a2dp (.*)");
            static const std::regex pair("(\\w+)=(\\S+)");
            std::istringstream lines(text);
            for (std::string l; std::getline(lines, l);) {
                std::smatch ml;
                if (!std::regex_search(l, ml, line))
                    continue;
                const std::string rest = ml[1];
                for (std::sregex_iterator it(rest.begin(), rest.end(), pair), end; it != end; ++it)
                    values[(*it)[1]] = (*it)[2];
            }
            values["__reported"] = until;
            return values;
        }
        if (m.ended())
            break;
        wait();
    }
    return values;
}

/* The phone looks every ten seconds of its clock whether its page of the
 * module failed, and pages again (a page in progress is left alone). */
constexpr int kConnectAttempts = 12, kConnectPolls = 100;

template <typename F> bool waitFor(F done, int polls = kStepPolls)
{
    for (int i = 0; i < polls && !done(); i++)
        osiThreadSleep(100);
    return done();
}

std::string addressText(const UINT8 *a)
{
    char s[18];
    snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
    return s;
}

/* The image's volume from a remote-control volume of `p` of 127. */
uint32_t imageVolume(uint32_t p)
{
    uint32_t v = 0;
    tesmar_volume_to_zv_vol(p * 100 / 127 + (p < 127 ? 1 : 0), &v);
    return v;
}

} // namespace

TEST(BtA2dpModule, PhoneStreamsToTheBootedModuleWhoseImageDrivesTheRemoteControl)
{
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_EQ(access(A2DP_IMAGE, R_OK), 0) << A2DP_IMAGE << " is missing: build porting_image_a2dp";
    /* The image tells the phone's volume from the one before it. */
    ASSERT_NE(imageVolume(kPhoneVolume), imageVolume(63));

    const std::string work = std::string(::testing::TempDir()) + "a2dp_module_" + std::to_string(getpid());
    mkdir(work.c_str(), 0755);
    const std::string runDir = work + "/run";
    Phone phone;
    gPhone = &phone;
    const std::vector<int16_t> pcm = source(size_t(kRate) * 2);
    phone.packets = encode(pcm);
    ASSERT_GT(phone.packets.size(), 40u);
    const double packetSeconds = double(kFramesPerPacket * kSamplesPerFrame) / kRate;
    Speaker speaker;
    speaker.path = runDir + "/speaker.wav";

    VirtualModule module(runDir, work + "/console.txt",
                         {"--app-image", A2DP_IMAGE, "--bt-controller", air.socket("bredr")});
    ASSERT_TRUE(module.running());
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));

    std::map<std::string, std::string> ready, connected, playing, paused, volume, keys, done;
    std::string why;
    bool up = false, remote = false, started = false, drained = false, phoneKeys = false;
    size_t playedAtEnd = 0;
    uint8_t phoneAddr[6] = {};
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto poll = [] { osiThreadSleep(100); };
    auto r = sim::runFirmware([&] {
        /* The phone's stack: A2DP source and AVRCP target. */
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {onState, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        a2dp_set_role(BT_A2DP_ROLE_SOURCE);
        a2dp_init_if(&kA2dpCallbacks);
        const bt_avrcp_if_t *avrcp = btavrcp_get_interface();
        avrcp->init(&kAvrcpCallbacks);
        avrcp->set_role(BT_AVRCP_ROLE_TG);
        avrcp->set_config({0x1001, 1, 0}); /* playback status and volume; absolute volume */
        bt_chip_startup();
        bt_stack_enable();
        up = osiSemaphoreTryAcquire(gStateSem, 20000);
        /* The phone offers 16 kHz alone (every channel mode) and SNR
         * allocation alone (every block length and subband count). */
        for (UINT8 i = 0; up && a2dp::tables() != nullptr && i < a2dp::tables()->sep_count; i++) {
            a2dp::tables()->sep_list[i].service_caps[6] = 0x8F;
            a2dp::tables()->sep_list[i].service_caps[7] = 0xFE;
        }
        bt_main_set_module(kDriver, nullptr, driver);
        bt_stack_write_scan_enable(0x02);
        memcpy(phoneAddr, hci_get_controller_info()->bd_addr, 6);
        if (!up) {
            why = "the phone's stack did not come up";
            return;
        }

        ready = reported(module, "ready", poll);
        const auto addr = ready.find("addr");
        if (addr == ready.end() || addr->second.size() != 19 || addr->second.compare(0, 2, "0,") != 0) {
            why = "the image reported no address of the module";
            return;
        }
        for (int i = 0; i < 6; i++)
            phone.module[5 - i] = UINT8(std::stoi(addr->second.substr(2 + 3 * i, 2), nullptr, 16));

        /* The phone connects the stream; the module then opens its remote
         * control towards the phone. */
        /* The image reports itself ready once it asked for visibility; the
         * controller may not scan for pages yet (a loaded host), and a page
         * nobody answers fails at once on the emulated air: page again while
         * no link is up or coming up. */
        for (int attempt = 0; attempt < kConnectAttempts && !phone.signalling.load(); attempt++) {
            host_send_message(kConnect, kDriver, kDriver, 0, nullptr);
            waitFor([&] { return phone.signalling.load(); }, kConnectPolls);
        }
        if (!waitFor([&] { return phone.media.load(); })) {
            why = "the phone's media channel did not come up";
            return;
        }
        remote = waitFor([&] { return phone.remote.load(); });
        connected = reported(module, "connected", poll);

        host_send_message(kStart, kDriver, kDriver, 0, nullptr);
        started = waitFor([&] { return phone.started.load(); });
        if (!started) {
            why = "the module did not accept the stream's start";
            return;
        }
        /* Packets at the pace of the sound: never more than the lead ahead
         * of the sound the loudspeaker has played (at most about five
         * minutes when the module stops taking them). */
        for (int guard = 0; guard < 30000 && size_t(phone.sent) < phone.packets.size(); guard++) {
            const double played = double(speaker.played()) / kRate;
            const double ahead = double(phone.sent) * packetSeconds - played;
            if (ahead < kLeadSeconds)
                host_send_message(kSend, kDriver, kDriver, 0, nullptr);
            osiThreadSleep(ahead < kLeadSeconds ? 5 : 10);
        }
        printf("the phone streamed %d of %zu packets (%d refused for want of buffers)\n", phone.sent.load(),
               phone.packets.size(), phone.refused.load());
        playing = reported(module, "playing", poll);
        /* The module plays what it got, then the phone pauses. */
        const double total = double(phone.packets.size()) * packetSeconds;
        drained = waitFor([&] { return double(speaker.played()) / kRate >= total * 0.95; });
        playedAtEnd = speaker.played();
        host_send_message(kSuspend, kDriver, kDriver, 0, nullptr);
        paused = reported(module, "paused", poll);
        host_send_message(kVolume, kDriver, kDriver, 0, nullptr);
        volume = reported(module, "phone_volume", poll);
        keys = reported(module, "keys", poll);
        phoneKeys = waitFor([&] {
            return noted("key 1 68") && noted("key 1 70") && noted("key 1 76") && noted("key 1 75") &&
                   noted("vendor 49 0d4b");
        });
        host_send_message(kLeave, kDriver, kDriver, 0, nullptr);
        done = reported(module, "done", poll);
        osiThreadSleep(500);
        bt_stack_disable();
        osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_chip_shutdown();
    }, paced);
    sim::wcn::disconnectController();
    module.stop();

    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(up);
    ASSERT_EQ(why, "") << "console: " << module.consolePath();
    auto expect = [&](const std::map<std::string, std::string> &got, const std::map<std::string, std::string> &want,
                      const char *step) {
        EXPECT_NE(got.count("__reported"), 0u) << "the image did not report " << step << " (console "
                                               << module.consolePath() << ")";
        for (const auto &[k, v] : want)
            EXPECT_EQ(got.count(k) ? got.at(k) : "<none>", v) << step << ": " << k;
    };
    expect(ready, {{"init", "0"}, {"a2dp", "0"}, {"start", "0"}, {"started", "1"}, {"mode", "0"},
                   {"early_key", "-1"}, {"a2dp_state", "0"}},
           "ready");
    /* The phone connected the stream; the module's remote control came to
     * the phone. */
    EXPECT_TRUE(remote);
    expect(connected, {{"connected", "1"}, {"remote", "1"}, {"peer", "0," + addressText(phoneAddr)},
                       {"volume_before", std::to_string(imageVolume(63))}},
           "connected");
    /* The phone's play and pause reached the image. */
    expect(playing, {{"playing", "1"}}, "playing");
    EXPECT_TRUE(drained) << "played " << playedAtEnd << " of "
                         << phone.packets.size() * kFramesPerPacket * kSamplesPerFrame << " frames";
    expect(paused, {{"paused", "1"}}, "paused");
    /* The phone's volume reached the image (and the audio API). */
    const std::string phoneVolume = std::to_string(imageVolume(kPhoneVolume));
    expect(volume, {{"phone_volume", phoneVolume}, {"audio_volume", phoneVolume}}, "phone_volume");
    /* The image's keys and volume reached the phone: play, pause, backward
     * (previous) and forward (next) pressed and released, the volume changed
     * to 75 of 100. */
    expect(keys, {{"play", "0"}, {"pause", "0"}, {"previous", "0"}, {"next", "0"}, {"set_volume", "0"},
                  {"audio_volume_after", "11"}},
           "keys");
    EXPECT_TRUE(phoneKeys);
    for (const char *want : {"vendor 49 0100000000", "key 0 68", "key 1 68", "key 0 70", "key 1 70", "key 0 76",
                             "key 1 76", "key 0 75", "key 1 75", "vendor 49 0d4b"})
        EXPECT_TRUE(noted(want)) << "the phone did not see " << want;
    /* The phone left: the image saw it, and its late calls are refused. */
    expect(done, {{"gone", "1"}, {"remote_gone", "1"}, {"late_disconnect", "-1"}, {"late_key", "-1"}, {"stop", "0"},
                  {"stopped", "1"}, {"a2dp_release", "0"}, {"release", "0"}},
           "done");

    /* The loudspeaker against the source, each channel gain-fitted, over
     * delays up to a second from the first sound, on 1.2 s from 0.3 s into
     * the source; the same for the packets decoded by libsbc alone. The
     * tones repeat every 100 ms, so the delay found is the module's modulo
     * that period: the ratio is what counts. */
    const std::vector<int16_t> heard = speaker.samples();
    ASSERT_EQ(speaker.rate, unsigned(kRate));
    ASSERT_EQ(speaker.channels, 2u);
    ASSERT_GE(speaker.firstSound, 0) << "the loudspeaker stayed silent";
    const std::vector<int16_t> codec = decode(phone.packets);
    const size_t skip = size_t(speaker.firstSound) > 4096 ? size_t(speaker.firstSound) - 4096 : 0;
    for (unsigned ch = 0; ch < 2; ch++) {
        const size_t from = kRate * 3 / 10, len = kRate * 12 / 10;
        std::vector<double> ref(pcm.size() / 2), got, alone;
        for (size_t i = 0; i < ref.size(); i++)
            ref[i] = pcm[2 * i + ch];
        for (size_t i = skip * 2 + ch; i < heard.size(); i += 2)
            got.push_back(heard[i]);
        for (size_t i = ch; i < codec.size(); i += 2)
            alone.push_back(codec[i]);
        size_t lag = 0, codecLag = 0;
        const double snr = bttest::bestSnr(ref, got, from, len, size_t(kRate), &lag);
        const double codecSnr = bttest::bestSnr(ref, alone, from, len, 400, &codecLag);
        printf("phone to the module's loudspeaker, channel %u: %zu samples heard, delay %zu, SNR %.1f dB "
               "(bound %.0f dB; the codec alone %.1f dB)\n",
               ch, got.size(), skip + lag, snr, kMinSnrDb, codecSnr);
        EXPECT_GE(snr, kMinSnrDb) << "channel " << ch;
        EXPECT_GE(snr, codecSnr - kMaxLossToCodecDb) << "channel " << ch;
    }
    /* The module's run folder (its flash and SD card images) stays for a
     * failed run only. */
    if (!::testing::Test::HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }
}
