// The network-status light: a per-SIM state fed by registration, packet-data
// contexts, sockets, calls and traffic; the state of the light's SIM goes to
// "ZLEDTASK", whose callback hands it to the pins' task "zv_netled"
// (zv_netled.cpp). The inputs come from the network thread, the data-call
// thread, the socket engine, the AT side's call handlers and "ZMsgProcess";
// each decides, stores and hands over its state under one lock, so the light
// is handed the states in the order they were stored and ends on the latest. The packet path reports each batch here
// too: it is counted and, while the light does not show traffic yet, makes
// "ZMsgProcess" switch it to the traffic state.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'L')

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "vfs.h"
#include "zorv_at_event.h"
#include "zorv_board.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_dev.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

constexpr unsigned kSims = 2;
constexpr uint32_t kTrafficCheckMs = 5000;
constexpr uint8_t kStackRatLte = 4;
constexpr uint8_t kNoValue = 0xFF;
constexpr const char *kLightFile = "/config/net_lightcfg.nv";

enum LightState : uint8_t {
    kNotRegisteredRadioOff = 3,
    kSearching = 4,
    kRegistered = 7,
    kActivating = 8,
    kDataActive = 9,
    kSocketConnected = 10,
    kDataMoving = 11,
    kDeactivating = 12,
    kInCall = 13,
};

struct Light {
    uint8_t pdp_active_count;
    uint8_t current_status;
    uint8_t previous_status;
    uint8_t last_net_status;
    uint8_t last_net_type;
    bool socket_connected; // a socket of the SIM connected since its first context came up
    uint64_t last_count;
    osiTimer_t *timer;
};

Light gLight[kSims] = {{0, 0, 0, kNoValue, kNoValue, false, 0, nullptr},
                       {0, 0, 0, kNoValue, kNoValue, false, 0, nullptr}};
uint8_t zv_led_sim = 0;

// Recursive, so an input may call the state switch (which also takes it)
// inside its own decision. Created on first use; should that fail, the light
// still follows its inputs, only without the ordering.
osiMutex_t *gLightLock = nullptr;

osiMutex_t *lightLock()
{
    osiMutex_t *lock = gLightLock;
    if (lock != nullptr)
        return lock;
    osiMutex_t *made = osiMutexCreate();
    if (made == nullptr)
        return nullptr;
    const uint32_t cs = osiEnterCritical();
    if (gLightLock == nullptr)
        gLightLock = made;
    lock = gLightLock;
    osiExitCritical(cs);
    if (lock != made)
        osiMutexDelete(made);
    return lock;
}

// Held from reading the light's state to handing the new one over: two
// threads that each stored a state and then handed it over could otherwise
// hand them over in the opposite order, leaving the pins on a state the
// module has left.
class LightGuard {
public:
    LightGuard() : lock_(lightLock())
    {
        if (lock_ != nullptr)
            osiMutexLock(lock_);
    }
    ~LightGuard()
    {
        if (lock_ != nullptr)
            osiMutexUnlock(lock_);
    }
    LightGuard(const LightGuard &) = delete;
    LightGuard &operator=(const LightGuard &) = delete;

private:
    osiMutex_t *lock_;
};

bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }
bool registered(uint8_t sim) { return zorv_get_regstatus(sim) == 1; }

uint64_t totalBytes(uint8_t sim)
{
    zv_nw_data_count_info_s c{};
    if (zv_nw_get_data_count(sim, &c) != 0)
        return 0;
    return c.uplink_data_count + c.downlink_data_count;
}

// The light's pins follow the light's SIM: "ZLEDTASK" keeps its last state
// and type and hands them to the light task that drives the pins.
void showOnLight(uint8_t sim, uint8_t state, uint8_t type)
{
    if (sim == zv_led_sim)
        zorv_ledcfg_event_send(sim, state, type);
}

uint8_t netType(uint8_t sim, uint8_t state)
{
    if (state < kRegistered || !registered(sim))
        return 0;
    return CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte ? 3 : 1;
}

void trafficTimerExpired(void *ctx)
{
    const uint8_t sim = uint8_t(uintptr_t(ctx));
    zorv_msg_handle_sendevent(ZORV_MSG_NETLIGHT_CHECK, sim, 0);
}

void restartTrafficTimer(uint8_t sim)
{
    Light &l = gLight[sim];
    if (l.timer == nullptr)
        l.timer = osiTimerCreate(osiThreadCurrent(), trafficTimerExpired, reinterpret_cast<void *>(uintptr_t(sim)));
    if (l.timer != nullptr)
        osiTimerStartRelaxed(l.timer, kTrafficCheckMs, OSI_DELAY_MAX);
}

} // namespace

extern "C" {

void zorv_netstatuslight_switch(uint8_t nSim, uint8_t net_status)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    Light &l = gLight[nSim];
    const uint8_t type = netType(nSim, net_status);
    if (net_status == l.last_net_status && type == l.last_net_type)
        return;
    ZV_LOG("Sim%d,net%d,type%d", nSim, net_status, type);
    l.current_status = net_status;
    l.last_net_status = net_status;
    l.last_net_type = type;
    showOnLight(nSim, net_status, type);
}

void zorv_netlight_deal_network_change(uint8_t nSim, bool is_reg)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    Light &l = gLight[nSim];
    if (is_reg) {
        if (l.current_status != kDataMoving)
            zorv_netstatuslight_switch(nSim, l.pdp_active_count > 0 ? kDataActive : kRegistered);
        return;
    }
    if (l.current_status < 5)
        return;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(nSim)) != 0)
        ZV_LOG("GetComm err");
    zorv_netstatuslight_switch(nSim, mode != CFW_DISABLE_COMM ? kSearching : kNotRegisteredRadioOff);
}

void zorv_netlight_deal_pdp_activing(uint8_t nSim, bool is_activing)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    Light &l = gLight[nSim];
    if (is_activing && l.pdp_active_count == 0) {
        zorv_netstatuslight_switch(nSim, kActivating);
    } else if (!is_activing && l.pdp_active_count == 1 && l.current_status >= kDataActive) {
        l.previous_status = l.current_status;
        zorv_netstatuslight_switch(nSim, kDeactivating);
    }
}

void zorv_netlight_deal_pdp_active_fail(uint8_t nSim, bool is_active_fail)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    Light &l = gLight[nSim];
    if (is_active_fail && l.pdp_active_count == 0 && l.current_status == kActivating)
        zorv_netstatuslight_switch(nSim, kRegistered);
    else if (!is_active_fail && l.pdp_active_count == 1 && l.current_status == kDeactivating)
        zorv_netstatuslight_switch(nSim, l.previous_status);
}

void zorv_netlight_deal_pdp_change(uint8_t nSim, bool is_active)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    Light &l = gLight[nSim];
    if (is_active) {
        if (l.pdp_active_count == 0)
            zorv_netstatuslight_switch(nSim, kDataActive);
        l.pdp_active_count++;
    } else if (l.pdp_active_count > 1) {
        l.pdp_active_count--;
    } else {
        l.pdp_active_count = 0;
        l.socket_connected = false;
        if (l.current_status > kRegistered)
            zorv_netstatuslight_switch(nSim, kRegistered);
    }
}

void zorv_netlight_deal_socket_connect(uint8_t nSim)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    Light &l = gLight[nSim];
    if (l.pdp_active_count > 0) {
        l.socket_connected = true;
        zorv_netstatuslight_switch(nSim, kSocketConnected);
    }
}

void zorv_netlight_deal_call_change(uint8_t nSim, uint8_t is_dialing)
{
    if (!validSim(nSim))
        return;
    bool checkTraffic = false;
    {
        LightGuard guard;
        Light &l = gLight[nSim];
        if (is_dialing) {
            if (l.current_status != kInCall) {
                l.previous_status = l.current_status;
                zorv_netstatuslight_switch(nSim, kInCall);
            }
        } else if (l.current_status == kInCall) {
            zorv_netstatuslight_switch(nSim, l.previous_status);
            checkTraffic = l.previous_status == kDataMoving;
        }
    }
    // Posted without the lock: "ZMsgProcess" may itself be waiting for it.
    if (checkTraffic)
        zorv_msg_handle_sendevent(ZORV_MSG_NETLIGHT_CHECK, nSim, 0);
}

void zorv_netlight_deal_data_transmit(uint8_t nSim)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    if (!registered(nSim))
        return;
    Light &l = gLight[nSim];
    if (l.current_status == kInCall)
        return;
    l.last_count = totalBytes(nSim);
    zorv_netstatuslight_switch(nSim, kDataMoving);
    restartTrafficTimer(nSim);
}

void zorv_netlight_datatransmit_check(uint8_t nSim)
{
    if (!validSim(nSim))
        return;
    LightGuard guard;
    Light &l = gLight[nSim];
    if (l.current_status != kDataMoving)
        return;
    if (!registered(nSim)) {
        if (l.current_status >= 5)
            zorv_netstatuslight_switch(nSim, kSearching);
        return;
    }
    const uint64_t now = totalBytes(nSim);
    if (now != l.last_count) {
        l.last_count = now;
        restartTrafficTimer(nSim);
        return;
    }
    if (l.pdp_active_count == 0)
        zorv_netstatuslight_switch(nSim, kRegistered);
    else
        zorv_netstatuslight_switch(nSim, l.socket_connected ? kSocketConnected : kDataActive);
}

void zorv_data_transmit_event_send(uint8_t sim_cid, uint32_t ul_size, uint32_t dl_size)
{
    if (zv_nw_increase_data_count(sim_cid, ul_size, dl_size) != 0)
        return;
    const uint8_t sim = uint8_t(sim_cid >> 4);
    if (gLight[sim].current_status != kDataMoving)
        zorv_msg_handle_sendevent(ZORV_MSG_NETLIGHT_TRANSMIT, sim, 0);
}

uint8_t zorv_netlight_get_current_status(uint8_t nSim) { return nSim < kSims ? gLight[nSim].current_status : 0; }

int zv_led_set_sim(uint8_t nSim)
{
    if (nSim >= kSims)
        return int(ZV_LED_INVALID_PARAM_ERR);
    LightGuard guard;
    const uint32_t cs = osiEnterCritical();
    const bool changed = zv_led_sim != nSim;
    zv_led_sim = nSim;
    osiExitCritical(cs);
    if (changed)
        showOnLight(nSim, gLight[nSim].current_status, netType(nSim, gLight[nSim].current_status));
    return 0;
}

int zv_led_get_sim(uint8_t *nSim)
{
    if (nSim == nullptr)
        return int(ZV_LED_INVALID_PARAM_ERR);
    *nSim = zv_led_sim;
    return 0;
}

int zv_netlight_enable(uint8_t param)
{
    if (param > 1)
        return -1;
    uint8_t now = 0;
    if (vfs_sfile_read(kLightFile, &now, 1) == 1 && now == param)
        return 0;
    return vfs_sfile_write(kLightFile, &param, 1) == 1 ? 0 : -1;
}

int zv_netlight_state_get(uint8_t *param)
{
    if (param == nullptr)
        return -1;
    return vfs_sfile_read(kLightFile, param, 1) == 1 ? 0 : -1;
}

} // extern "C"
