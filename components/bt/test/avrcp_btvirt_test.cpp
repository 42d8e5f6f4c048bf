/* Two host stacks on BlueZ's emulated air: the test forks before either
 * firmware starts, so the child runs a whole second stack (its own
 * controller of btvirt) as the AVRCP target while the parent's stack is the
 * controller. The controller finds the target's service by SDP, opens the
 * control channel and asks its capabilities; the target registers for
 * volume changes. Then keys go both ways (play and pause from the
 * controller, volume up from the target, each press released by the sender
 * once accepted), the playback status and the volume are notified, the
 * absolute volume is set, and the controller disconnects. A second case
 * puts the open AVRCP API on the controller's side, against the target as a
 * phone. Each case forks its own target; the controller's side may share
 * its process with the other case. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bt_app_if.h"
#include "bt_avrcp.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bounded_wait.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "forked_stack.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "zv_audio.h"
#include "zv_bt_a2dp.h"

namespace {

constexpr UINT8 kDriver = 10; /* the test's module: runs the operations on the Bluetooth Task */
constexpr UINT16 kConnect = 0x7001, kPlay = 0x7002, kPause = 0x7003, kVolume = 0x7004, kNotifyVolume = 0x7005,
                 kDisconnect = 0x7006;

struct Side {
    bool target = false;
    bool phone = false; /* the target as a phone: it also sets the absolute volume */
    UINT8 peer[6] = {};
    std::vector<std::string> notes;
    std::atomic<int> capabilities{0}, statusChanged{0}, keysSeen{0}, disconnected{0}, volumeNotified{0};
    UINT8 volumeLabel = 0;
    bt_conn_t *conn = nullptr;
} *gSide;

osiSemaphore_t *gStateSem;
void onState(bt_state_t) { osiSemaphoreRelease(gStateSem); }

void note(std::string s)
{
    sim::HostAllocScope host;
    gSide->notes.push_back((gSide->target ? "tg " : "ct ") + s);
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

void sendKey(bt_conn_t *c, UINT8 op)
{
    bt_passthrough_data_t key = {0, op, 0};
    btavrcp_get_interface()->send_passthrough(c, &key);
}

const bt_avrcp_cb_t kCallbacks = {
    [](bt_conn_t *c, UINT8 ch, UINT8 st) {
        gSide->conn = c;
        note("conn " + std::to_string(ch) + " " + std::to_string(st));
    },
    [](bt_conn_t *, UINT8 ch) {
        note("disc " + std::to_string(ch));
        gSide->disconnected++;
    },
    [](bt_conn_t *c, bt_passthrough_data_t *k) {
        note("key " + std::to_string(k->state_flag) + " " + std::to_string(k->operation_id));
        gSide->keysSeen++;
        /* A phone answers the headset's pause by setting its volume. */
        if (gSide->phone && k->operation_id == AVRCP_OP_PAUSE && k->state_flag == 1)
            btavrcp_get_interface()->set_absolute_volume(c, 0x50);
    },
    [](bt_conn_t *c, bt_vendor_data_t *v) {
        note("vendor " + std::to_string(v->pdu_id) + " " + hex(v->param, v->param_len));
        const bt_avrcp_if_t *itf = btavrcp_get_interface();
        if (!gSide->target && v->pdu_id == AVRCP_PDU_GET_CAPABILITIES) {
            /* As the music player's remote does: follow the playback status. */
            gSide->capabilities++;
            UINT8 reg[5] = {AVRCP_EVENT_PLAYBACK_STATUS_CHANGED, 0, 0, 0, 0};
            bt_vendor_data_t req = {{0x00, 0x19, 0x58}, AVRCP_PDU_REGISTER_NOTIFICATION, 0, 5, reg};
            itf->send_notification_req(c, &req);
        } else if (!gSide->target && v->pdu_id == AVRCP_PDU_REGISTER_NOTIFICATION && v->param_len > 0) {
            if (v->param[0] == AVRCP_EVENT_VOLUME_CHANGED)
                gSide->volumeLabel = bt_avrcp_record_of(c)->transaction_label; /* answered later */
            else if (v->param[0] == AVRCP_EVENT_PLAYBACK_STATUS_CHANGED)
                gSide->statusChanged++;
        } else if (gSide->target && v->pdu_id == AVRCP_PDU_REGISTER_NOTIFICATION && v->param_len > 0 &&
                   v->param[0] == AVRCP_EVENT_PLAYBACK_STATUS_CHANGED && v->param_len == 5) {
            /* The controller follows the status: it starts playing, and
             * the target's own volume key goes the other way. A phone
             * starts playing once: a controller registers again after
             * each change, as the open API's does, and a change answered
             * to every registration would never end. */
            if (gSide->phone && gSide->statusChanged++ > 0)
                return;
            bt_avrcp_record_of(c)->cur_play_status = AVRCP_PLAYBACK_STATUS_PLAYING;
            UINT8 changed[2] = {AVRCP_EVENT_PLAYBACK_STATUS_CHANGED, AVRCP_PLAYBACK_STATUS_PLAYING};
            bt_vendor_data_t rsp = {{0x00, 0x19, 0x58}, AVRCP_PDU_REGISTER_NOTIFICATION, 0, 2, changed};
            itf->send_notification_resp(c, &rsp);
            if (!gSide->phone)
                sendKey(c, AVRCP_OP_VOLUME_UP);
        } else if (gSide->target && v->pdu_id == AVRCP_PDU_REGISTER_NOTIFICATION && v->param_len == 2) {
            gSide->volumeNotified++;
        }
    },
};

/* The test's module on the controller's side. */
void driver(module_message_t *msg)
{
    const bt_avrcp_if_t *itf = btavrcp_get_interface();
    bt_conn_t *c = bt_stack_find_conn_by_addr(gSide->peer);
    switch (msg->msg_id) {
    case kConnect: itf->connect(bt_stack_conn_alloc(gSide->peer), 0, nullptr); break;
    case kPlay: sendKey(c, AVRCP_OP_PLAY); break;
    case kPause: sendKey(c, AVRCP_OP_PAUSE); break;
    case kVolume: itf->set_absolute_volume(c, 0x50); break;
    case kNotifyVolume: {
        bt_avrcp_record_of(c)->transaction_label = gSide->volumeLabel;
        UINT8 changed[2] = {AVRCP_EVENT_VOLUME_CHANGED, 0x30};
        bt_vendor_data_t rsp = {{0x00, 0x19, 0x58}, AVRCP_PDU_REGISTER_NOTIFICATION, 0, 2, changed};
        itf->send_notification_resp(c, &rsp);
        break;
    }
    case kDisconnect: itf->disconnect(c); break;
    default: break;
    }
}

/* Brings a stack up on its btvirt controller in the given role. */
bool stackUp(bt_avrcp_role_t role, bttest::Waits &w)
{
    gStateSem = osiSemaphoreCreate(8, 0);
    bt_ap_init(bt_port_hal_interface());
    bt_stack_callbacks_t cbs = {onState, nullptr};
    bt_stack_init(bt_stack_default_config(), &cbs);
    const bt_avrcp_if_t *itf = btavrcp_get_interface();
    itf->init(&kCallbacks);
    itf->set_role(role);
    itf->set_config({0x1001, 1, 0});
    bt_chip_startup();
    bt_stack_enable();
    if (!osiSemaphoreTryAcquire(gStateSem, 20000)) {
        w.fail("the stack did not switch on within 20 s of firmware time");
        return false;
    }
    /* The test's peers have not paired: the remote control asks no security. */
    bt_stack_register_service_securitylevel(1, AVCTP_PSM, 0);
    bt_main_set_module(kDriver, nullptr, driver);
    return true;
}

void stackDown(bttest::Waits &w)
{
    osiThreadSleep(500);
    if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
        w.fail("the stack did not switch off within 20 s of firmware time");
    bt_chip_shutdown();
}

/* The target's process: reports its address once its controller pages
 * (so the controller's page finds it listening), serves until the
 * controller goes (or the parent is done with it: a run that failed), then
 * reports what it saw, one line each. */
[[noreturn]] void runTarget(const std::string &socket, int out, int in, bool phone = false)
{
    if (!sim::wcn::connectController(socket))
        _exit(3);
    Side side;
    side.target = true;
    side.phone = phone;
    gSide = &side;
    bttest::ParentWatch parent(in);
    bttest::Waits w("target");
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        if (!stackUp(BT_AVRCP_ROLE_TG, w) || !bttest::scanEnabled(w, 0x02))
            return;
        const std::string addr = "addr " + hex(hci_get_controller_info()->bd_addr, 6) + "\n";
        bttest::writeAll(out, addr.data(), addr.size());
        w.until("the controller's disconnection", [&] { return side.disconnected > 0 || parent.gone(); }, 100000);
        stackDown(w);
    }, paced);
    sim::wcn::disconnectController();
    std::string all;
    for (auto &n : side.notes)
        all += n + "\n";
    if (!w.ok())
        all += "tg failed: " + w.firstFailure() + "\n";
    all += r.finished ? "finished\n" : "unfinished\n";
    bttest::writeAll(out, all.data(), all.size());
    close(out);
    _exit(0);
}

/* The child's next line, waited for on the firmware's clock; empty when
 * the pipe closed first or the wait failed (which `w` reports). */
std::string readLine(int fd, std::string &buffer, bttest::Waits &w, const std::string &what)
{
    bool closed = false;
    auto haveLine = [&] {
        if (buffer.find('\n') != std::string::npos)
            return true;
        char b[256];
        const ssize_t n = read(fd, b, sizeof(b));
        if (n > 0) {
            sim::HostAllocScope host;
            buffer.append(b, size_t(n));
        }
        closed = n == 0;
        return closed || buffer.find('\n') != std::string::npos;
    };
    if (!w.until(what, haveLine))
        return {};
    const size_t nl = buffer.find('\n');
    if (nl == std::string::npos) {
        w.fail("the target's pipe closed before " + what);
        return {};
    }
    sim::HostAllocScope host;
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    return line;
}

/* The target's lines after `buffer`: the rest it sends until it leaves
 * (bounded on the host's clock, as the firmware's run is over). */
std::vector<std::string> targetLines(bttest::ForkedStack &child, std::string buffer, int *status)
{
    bool ended = false;
    buffer += bttest::readToEnd(child.fromChild(), 60000, &ended);
    if (!ended)
        ADD_FAILURE() << "the target did not send its log within 60 s";
    buffer += child.finish(status);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = buffer.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(buffer.substr(at, nl - at));
    return lines;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += "  " + l + "\n";
    return all;
}

size_t indexOf(const std::vector<std::string> &v, const std::string &s)
{
    return size_t(std::find(v.begin(), v.end(), s) - v.begin());
}

/* The volume the audio API was given (the test answers it); a host static,
 * so each case that reads it sets it to where it starts. */
constexpr uint32_t kApiVolumeAtStart = 5;
std::atomic<uint32_t> gApiVolume{kApiVolumeAtStart};

} // namespace

extern "C" {
int __wrap_zv_set_volume(uint32_t v)
{
    gApiVolume = v;
    return 0;
}
uint32_t __wrap_zv_get_volume(void) { return gApiVolume; }
}

TEST(BtVirtAvrcp, ControllerAndTargetStacksExchangeKeysVolumeAndStatus)
{
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    /* Fork before any firmware thread exists: the child's stack is all its own. */
    bttest::ForkedStack child;
    ASSERT_TRUE(child.start([&](int toParent, int fromParent) { runTarget(air.socket("bredr"), toParent, fromParent); }));
    const int fromTarget = child.fromChild();
    fcntl(fromTarget, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));

    Side side;
    gSide = &side;
    bttest::Waits w("controller");
    std::string buffer, addrLine;
    bool up = false, capabilities = false, status = false, keys = false, gone = false;
    UINT8 sentVolume = 0;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        up = stackUp(BT_AVRCP_ROLE_CT, w);
        addrLine = readLine(fromTarget, buffer, w, "the target's address");
        if (!up || addrLine.size() != 17)
            return;
        for (int i = 0; i < 6; i++)
            side.peer[i] = UINT8(std::stoi(addrLine.substr(5 + 2 * i, 2), nullptr, 16));
        host_send_message(kConnect, kDriver, kDriver, 0, nullptr);
        capabilities = w.until("the target's capabilities", [&] { return side.capabilities > 0; });
        status = w.until("the target's playback status and the volume registration",
                         [&] { return side.statusChanged > 0 && side.volumeLabel != 0; });
        /* The target's volume key, pressed and released. */
        w.until("the target's volume key pressed and released", [&] { return side.keysSeen >= 2; });
        host_send_message(kPlay, kDriver, kDriver, 0, nullptr);
        w.until("the accepts of play", [&] { return side.keysSeen >= 4; });
        host_send_message(kPause, kDriver, kDriver, 0, nullptr);
        keys = w.until("the accepts of pause", [&] { return side.keysSeen >= 6; });
        host_send_message(kVolume, kDriver, kDriver, 0, nullptr);
        host_send_message(kNotifyVolume, kDriver, kDriver, 0, nullptr);
        osiThreadSleep(500);
        bt_avrcp_t *rec = bt_avrcp_record_of(bt_stack_find_conn_by_addr(side.peer));
        sentVolume = rec != nullptr ? rec->play_volume : 0;
        host_send_message(kDisconnect, kDriver, kDriver, 0, nullptr);
        gone = w.until("the disconnection", [&] { return side.disconnected > 0; });
        stackDown(w);
    }, paced);
    sim::wcn::disconnectController();
    if (!w.ok() || !r.finished)
        child.doneWithChild(); /* the target stops waiting for this side */
    int childStatus = -1;
    const std::vector<std::string> targetNotes = targetLines(child, buffer, &childStatus);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(up);
    ASSERT_EQ(addrLine.size(), 17u) << addrLine;
    EXPECT_TRUE(capabilities);
    EXPECT_TRUE(status);
    EXPECT_TRUE(keys);
    EXPECT_TRUE(gone);
    EXPECT_EQ(sentVolume, 0x50);
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);

    /* The controller's side: the target's capabilities (events 1 and 13),
     * its volume registration (answered by an interim with the stored 63),
     * the status changed to playing, the volume key both pressed and
     * released, and the accepts of its own keys. */
    const std::vector<std::string> ct = {
        "ct conn 0 2",          "ct vendor 16 0302010d", "ct vendor 49 0d00000000", "ct vendor 49 0101",
        "ct key 0 65",          "ct key 1 65",           "ct key 0 68",             "ct key 1 68",
        "ct key 0 70",          "ct key 1 70",           "ct disc 0",
    };
    EXPECT_EQ(sorted(side.notes), sorted(ct));
    /* The target's side: keys from the controller, the absolute volume,
     * the playback-status registration and the volume changed to 0x30. */
    const std::vector<std::string> tg = {
        "tg conn 0 2", "tg vendor 49 0100000000", "tg key 0 65", "tg key 1 65", "tg key 0 68",   "tg key 1 68",
        "tg key 0 70", "tg key 1 70",             "tg vendor 80 50", "tg vendor 49 0d30", "tg disc 0", "finished",
    };
    EXPECT_EQ(sorted(targetNotes), sorted(tg));
    for (const char *k : {"65", "68", "70"}) {
        EXPECT_LT(indexOf(side.notes, std::string("ct key 0 ") + k), indexOf(side.notes, std::string("ct key 1 ") + k));
        EXPECT_LT(indexOf(targetNotes, std::string("tg key 0 ") + k),
                  indexOf(targetNotes, std::string("tg key 1 ") + k));
    }
}

/* The open AVRCP API on the module's side against a phone's stack: the
 * module's remote control connects, registers for the phone's playback
 * status, sends play and pause through the API, takes the phone's absolute volume
 * into the audio API's volume, and reports its own volume change to the
 * phone, which registered for it. */
TEST(BtVirtAvrcp, OpenApiControllerAgainstAPhonePlayPauseAndVolumeBothWays)
{
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    gApiVolume = kApiVolumeAtStart;
    bttest::ForkedStack child;
    ASSERT_TRUE(child.start(
        [&](int toParent, int fromParent) { runTarget(air.socket("bredr"), toParent, fromParent, true); }));
    const int fromTarget = child.fromChild();
    fcntl(fromTarget, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));

    Side side;
    gSide = &side;
    bttest::Waits w("module");
    std::string buffer, addrLine;
    bool up = false, connected = false, phoneVolume = false;
    int32_t play = -1, pause = -1, volSet = -1, volGet = -1, before = -1;
    uint32_t readBack = 99, afterPhone = 0;
    ZORV_AVRCP_PLAYBACK_STATUS_e status = ZORV_AVRCP_PLAYBACK_STATUS_ERROR;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_common_callbacks_t common = {};
        common.stack.state_changed_cb = onState;
        bt_core_init(&common, bt_stack_default_config(), nullptr);
        zv_bt_audio_init();
        zorv_bt_stack_avrcp_init();
        bt_set_role(0);
        btavrcp_get_interface()->set_config({0x1001, 1, 0});
        bt_chip_startup();
        bt_stack_enable();
        up = osiSemaphoreTryAcquire(gStateSem, 20000);
        if (!up)
            w.fail("the stack did not switch on within 20 s of firmware time");
        bt_stack_register_service_securitylevel(1, AVCTP_PSM, 0); /* the peers have not paired */
        bt_main_set_module(kDriver, nullptr, driver);
        addrLine = readLine(fromTarget, buffer, w, "the phone's address");
        if (!up || addrLine.size() != 17)
            return;
        for (int i = 0; i < 6; i++)
            side.peer[i] = UINT8(std::stoi(addrLine.substr(5 + 2 * i, 2), nullptr, 16));
        before = zv_bt_avrcp_start();
        host_send_message(kConnect, kDriver, kDriver, 0, nullptr);
        connected = w.until("the remote control's connection", [] {
            return zv_bt_avrcp_connection_state_get() == BTAVRCP_CONNECTION_STATE_CONNECTED;
        });
        /* The capabilities, the playback-status registration and the
         * phone's volume registration settle; a stream start marks the
         * record playing, which the API reads back. */
        osiThreadSleep(1000);
        zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_PLAYING);
        zv_bt_avrcp_play_state_get(&status);
        osiThreadSleep(300);
        play = zv_bt_avrcp_start();
        osiThreadSleep(300);
        pause = zv_bt_avrcp_pause();
        /* The phone answers the pause with its absolute volume 0x50. */
        phoneVolume = w.until("the phone's absolute volume", [] { return gApiVolume != kApiVolumeAtStart; });
        afterPhone = gApiVolume;
        volSet = zv_bt_avrcp_vol_set(11);
        osiThreadSleep(500);
        volGet = zv_bt_avrcp_vol_get(&readBack);
        host_send_message(kDisconnect, kDriver, kDriver, 0, nullptr);
        w.until("the remote control's disconnection", [] {
            return zv_bt_avrcp_connection_state_get() == BTAVRCP_CONNECTION_STATE_DISCONNECTED;
        });
        stackDown(w);
    }, paced);
    sim::wcn::disconnectController();
    if (!w.ok() || !r.finished)
        child.doneWithChild(); /* the phone stops waiting for this side */
    int childStatus = -1;
    const std::vector<std::string> targetNotes = targetLines(child, buffer, &childStatus);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(up);
    ASSERT_EQ(addrLine.size(), 17u) << addrLine;
    EXPECT_EQ(before, ZV_BT_AVRCP_INVALID_ADDR_ERR);
    EXPECT_TRUE(connected);
    EXPECT_EQ(status, ZORV_AVRCP_PLAYBACK_STATUS_PLAYING);
    EXPECT_EQ(play, ZV_BT_SUCCESS);
    EXPECT_EQ(pause, ZV_BT_SUCCESS);
    /* 0x50 of 127 is 62 of 100 on the platform's scale. */
    uint32_t expected = 0;
    tesmar_volume_to_zv_vol(0x50 * 100 / 127, &expected);
    EXPECT_TRUE(phoneVolume);
    EXPECT_EQ(afterPhone, expected);
    EXPECT_EQ(volSet, ZV_BT_SUCCESS);
    EXPECT_EQ(gApiVolume.load(), 11u);
    EXPECT_EQ(volGet, ZV_BT_SUCCESS);
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
    /* What the module reported (75 of 100) read back on the API's scale. */
    uint32_t readExpected = 0;
    tesmar_volume_to_zv_vol(75 * 100 / 127 + 1, &readExpected);
    EXPECT_EQ(readBack, readExpected);
    /* The open API registers for the playback status again after the
     * phone's one change, and only then. */
    EXPECT_EQ(std::count(targetNotes.begin(), targetNotes.end(), "tg vendor 49 0100000000"), 2)
        << joined(targetNotes);
    /* The phone saw: the playback-status registration, play and pause
     * pressed and released, and the module's volume change (75 of 100). */
    for (const char *want : {"tg vendor 49 0100000000", "tg key 0 68", "tg key 1 68", "tg key 0 70", "tg key 1 70",
                             "tg vendor 49 0d4b", "tg disc 0", "finished"})
        EXPECT_NE(indexOf(targetNotes, want), targetNotes.size()) << want << " in:\n" << joined(targetNotes)
                                                                  << "the module saw:\n" << joined(side.notes);
}
