/* USB network control: the "ZNetDev" thread that lends one packet-data
 * context to the USB host when both are there, retries in automatic mode,
 * reports "+ZNETDEVSTATUS: %d", and AT+ZNETDEVCTL. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'D', 'V')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "drv_usb.h"
#include "osi_sysnv.h"
#include "ip4_nat.h"
#include "nat_netif.h"
#include "netdev.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "vfs.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_modem_connect.h"
#include "zorv_modem_netif.h"
#include "zorv_usbnet.h"
#include "zv_power.h"
#include "cfw_event.h"
#include "cfw_uti.h"
#include "net_thread.h"

namespace {

constexpr const char *kCfgFile = "/config/usbnetdev.nv";
// Retry delays in seconds. Each failed attempt in automatic mode doubles the delay up to the
// maximum: 2, 4, 8 and so on to 256, then 300.
constexpr uint16_t kFirstPeriod = 2;
constexpr uint16_t kMaxPeriod = 300;
constexpr int kCmeExecFailed = 50;
constexpr int kCmeBadParam = 53;

// Written to and read from kCfgFile as raw bytes, so the order and size of the fields are the file
// format.
struct UsbnetCfg {
    // 0 when no context is configured, otherwise one of the ZORV_USB_NET_CONNECT_ values.
    uint8_t connect_type;
    // SIM in the high nibble, context in the low one: 0x15 is SIM 1, context 5.
    uint8_t connect_sim_cid;
    // 1 lets urc() send status indications; the default 0 keeps it silent.
    uint8_t connect_urc;
};
static_assert(sizeof(UsbnetCfg) == 3, "the stored record is 3 bytes");

// State shared by the "ZNetDev" thread, the AT commands and the API callers. Requests reach the
// thread as messages; fields that belong together are copied or replaced under the lock.
struct UsbnetCtx {
    UsbnetCfg usbnetdevcfg;
    // A zv_usbnet_state_e value. START and CONNECT make further start requests fail as repeats.
    uint8_t connect_state;
    uint8_t usb_state;
    // The interface lent in pass-through. In NAT mode findNetif leaves it null and fills
    // connect_wan_netif instead; message 9 can later set both.
    struct netif *connect_netif;
    struct netif *connect_wan_netif;
    // Seconds until the next automatic retry, not the time left on a running timer.
    uint16_t timer_period;
    uint32_t retry_cnt;
    osiTimer_t *timer;
    // While this is set, outcomes go to the callback instead of the indication, and a failure
    // resets the control rather than planning a retry.
    zv_usbnet_callback event_cb;
    void *ctx;
    osiMutex_t *lock;
    osiThread_t *thread;
};

// Positional initialisers: a new field in UsbnetCtx needs its value at the same place here.
UsbnetCtx z_usbnet_connect_ctx = {{0, 0, 0}, 0, 0, nullptr, nullptr, kFirstPeriod, 0, nullptr, nullptr, nullptr,
                                  nullptr, nullptr};
UsbnetCtx &g = z_usbnet_connect_ctx;
// Cleared by the first port connection and not set again, so the PSM wait in portConnect happens
// at most once per start-up.
bool zv_usbnet_is_1st_conn = true;
constexpr uint8_t kPowerUpPsmWakeup = 6; /* ZV_PWRUP_PSM_WAKEUP */

// Holds the control's lock for a scope. Keep the scope short and end it before calling a helper
// that takes the lock itself, such as zorv_usbnet_connect_ctx_init.
struct Locked {
    Locked() { zorv_usbnet_try_lock(); }
    ~Locked() { zorv_usbnet_unlock(); }
};

bool configured(uint8_t type) { return type == ZORV_USB_NET_CONNECT_MANAUAL || type == ZORV_USB_NET_CONNECT_AUTO; }

void saveCfg(const UsbnetCfg &cfg)
{
    // A failed write is only logged: the configuration in memory stays in force, but the file may
    // not match it.
    if (vfs_file_write(kCfgFile, &cfg, sizeof(cfg)) != ssize_t(sizeof(cfg)))
        OSI_LOGW("%p %d save usbnet config error", (void *)saveCfg, __LINE__);
}

// Reports 1 for CONNECT and 0 for other states. It reads connect_urc from the configuration, so it
// has to run before zorv_usbnet_connect_ctx_init clears that.
void urc(uint8_t state)
{
    if (g.usbnetdevcfg.connect_urc != 1)
        return;
    char text[32];
    int n = snprintf(text, sizeof(text), "+ZNETDEVSTATUS: %d", state == ZV_USBNET_STATE_CONNECT ? 1 : 0);
    zorv_urc_send(nullptr, text, unsigned(n), 0);
}

/* The interface to lend: in NAT mode the context's WAN interface (the
 * host's own LAN interface comes with the session); in pass-through the
 * context's own, when free or already lent. */
struct netif *findNetif(uint8_t sim, uint8_t cid)
{
    if (get_nat_enabled(sim, cid)) {
        struct netif *wan = zorv_get_NAT_wan_NetIf(sim, cid);
        OSI_LOGI("%p %d wan netif: %d %d %p", (void *)findNetif, __LINE__, sim, cid, wan);
        // The choice is recorded at once, before the caller brings the network up.
        zorv_usbnet_connect_netif_set(nullptr, wan);
        return wan;
    }
    struct netif *nif = netif_get_by_cid(uint8_t(sim << 4 | cid));
    netif_ps_t *ps = netif_ps_of(nif);
    OSI_LOGI("%p %d netif: %d %d %p %d", (void *)findNetif, __LINE__, sim, cid, nif, ps != nullptr ? ps->link_mode : -1);
    // Another link mode means that some other function holds the interface; the recorded pointers
    // are then left as they were.
    if (ps == nullptr || (ps->link_mode != NETIF_LINK_MODE_LWIP && ps->link_mode != NETIF_LINK_MODE_NETCARD))
        return nullptr;
    zorv_usbnet_connect_netif_set(nif, nullptr);
    return nif;
}

void usbnetUp(uint8_t sim, uint8_t cid)
{
    // The message may be late: the configuration can have been stopped or changed, or the host
    // unplugged, since it was queued. It is then dropped without a report.
    if (zorv_usbnet_connect_enable_with_cid(sim, cid) != 0 || !netdevIsConnected())
        return;
    if (findNetif(sim, cid) == nullptr) {
        OSI_LOGI("%p %d no netif for %d %d", (void *)usbnetUp, __LINE__, sim, cid);
        // The pair that zorv_usbnet_retry_or_reinit expects: the event first, then its result
        // code.
        const uint32_t ind[2] = {ZORV_USBNET_START_RSP_IND, ZV_USBNET_PDP_ACTIVE_ERR};
        zorv_usbnet_retry_or_reinit(ind);
        return;
    }
    netdevNetUp();
    // Message 2 stops the retry timer and puts the delay back to its first value. Being queued, it
    // is handled after this function has returned.
    zorv_usbnet_sendevent(2, 0, 0, 0, 0);
    OSI_LOGI("%p %d usbnet up %d %d", (void *)usbnetUp, __LINE__, sim, cid);
    g.connect_state = ZV_USBNET_STATE_CONNECT;
    if (g.event_cb != nullptr)
        g.event_cb(ZORV_USBNET_START_RSP_IND, ZV_USBNET_SUCCESS, g.ctx);
    else
        urc(ZV_USBNET_STATE_CONNECT);
}

// Handles the loss of the lent context. The same filter as in usbnetUp drops messages about other
// contexts; otherwise automatic mode plans a reconnection and manual mode forgets the
// configuration.
void usbnetDown(uint8_t sim, uint8_t cid)
{
    if (zorv_usbnet_connect_enable_with_cid(sim, cid) != 0 || !netdevIsConnected())
        return;
    OSI_LOGI("%p %d usbnet down %d %d", (void *)usbnetDown, __LINE__, sim, cid);
    const uint32_t ind[2] = {ZORV_USBNET_DEACTIVE_IND, 0};
    zorv_usbnet_retry_or_reinit(ind);
}

/* Message 10: the activation that the packet-data helpers asked for
 * failed (their failure handler runs on the AT event thread and hands the
 * outcome over to this one). */
constexpr uint32_t kMsgActivationFailed = 10;

void activationFailed(void *)
{
    zorv_usbnet_sendevent(kMsgActivationFailed, 0, 0, 0, 0);
}

/* Asks for the configured context (its definition as AT+CGDCONT left it)
 * through the packet-data helpers: the packet domain attached first when
 * it is not, then the activation; once it is up "net" builds the interface
 * and, with the host connected, sends message 5. */
bool activateContext(uint8_t sim, uint8_t cid)
{
    // The request record is shared, so it is filled in under its own lock, which is released
    // before the helper is called.
    zorv_modem_connect_ctx_try_lock();
    z_usbnet_modem_ctx.nSim = sim;
    z_usbnet_modem_ctx.nCid = cid;
    z_usbnet_modem_ctx.zorv_modem_exception_handler = activationFailed;
    z_usbnet_modem_ctx.exception_ctx = nullptr;
    zorv_modem_connect_ctx_unlock();
    const int rc = zorv_try_to_active_pdp_context_by_cid(&z_usbnet_modem_ctx);
    if (rc != ZORV_MODEM_CONNECT_OK)
        OSI_LOGW("%p %d usbnet activation of %d %d refused %d", (void *)activateContext, __LINE__, sim, cid, rc);
    // True means only that the activation was accepted; its outcome arrives later as a message.
    return rc == ZORV_MODEM_CONNECT_OK;
}

/* Whether the context can be lent now, must be activated first, or is
 * another function's: an interface a dial-up call or a data call holds is
 * refused here, before the connection counts as started, rather than found
 * busy once "ZNetDev" tries to lend it. */
int lendOrActivate(uint8_t sim, uint8_t cid)
{
    const uint8_t wanted = get_nat_enabled(sim, cid) ? NETIF_LINK_MODE_NC_LAN : NETIF_LINK_MODE_NETCARD;
    switch (zorv_check_netif_exist_or_available(sim, cid, nullptr, nullptr, wanted)) {
    case ZORV_NETIF_IN_USE_AS_WANTED:
    case ZORV_NETIF_AVAILABLE:
        // START is set before message 5 is queued, so a second start request is refused while the
        // first is under way.
        zv_usbnet_set_status(ZV_USBNET_STATE_START);
        zorv_usbnet_sendevent(5, sim, cid, 0, 0);
        return ZV_USBNET_SUCCESS;
    case ZORV_NETIF_NONE:
        // A refused activation leaves the state unchanged, so that a later attempt is not rejected
        // as a repeat. No message 5 is sent from here, because the interface does not exist yet.
        if (!activateContext(sim, cid))
            break;
        zv_usbnet_set_status(ZV_USBNET_STATE_START);
        return ZV_USBNET_SUCCESS;
    default:
        OSI_LOGI("%p %d netif of %d %d is busy", (void *)lendOrActivate, __LINE__, sim, cid);
        break;
    }
    return ZV_USBNET_PDP_ACTIVE_ERR;
}

/* Stop (message 4): the host lets go of the context, and an automatic
 * configuration is cleared from the stored record too, whether or not the
 * host is connected now (else a stop while unplugged would come back at
 * the next start). */
void stopService()
{
    // Copied first, because the reset at the end wipes the configuration these steps still need.
    uint8_t type, simCid;
    {
        Locked l;
        type = g.usbnetdevcfg.connect_type;
        simCid = g.usbnetdevcfg.connect_sim_cid;
    }
    if (netdevIsConnected()) {
        netdevNetDown(simCid >> 4, simCid & 0x0f);
        // Sent before the reset, which would clear the flag that enables it.
        if (g.event_cb == nullptr)
            urc(ZV_USBNET_STATE_NONE);
    }
    // Only automatic configurations are written to the file, so a manual one has nothing to clear
    // there.
    if (type == ZORV_USB_NET_CONNECT_AUTO)
        saveCfg(UsbnetCfg{0, 0, 0});
    zorv_usbnet_connect_ctx_init();
}

void portConnect()
{
    OSI_LOGI("%p %d port connect @ state %d", (void *)portConnect, __LINE__, g.connect_state);
    // A repeated connect message changes nothing, so it cannot reset the state of a session
    // already running.
    if (g.usb_state == ZORV_USB_STATE_CONNECT)
        return;
    g.usb_state = ZORV_USB_STATE_CONNECT;
    g.connect_state = ZV_USBNET_STATE_NONE;
    if (zv_usbnet_is_1st_conn) {
        zv_usbnet_is_1st_conn = false;
        /* After a PSM wake-up the modem restores the context a moment
         * after the host is back: give it that moment. */
        uint8_t reason = 0;
        uint8_t simCid = g.usbnetdevcfg.connect_sim_cid;
        // Waits only if the wake-up was from PSM and a context is configured. The sleep blocks
        // this thread, so messages queued meanwhile are handled afterwards.
        if (zv_get_powerup_reason(&reason) == 0 && reason == kPowerUpPsmWakeup &&
            zorv_usbnet_connect_enable_with_cid(simCid >> 4, simCid & 0x0f) == 0) {
            OSI_LOGI("%p %d psm 1st conn", (void *)portConnect, __LINE__);
            osiThreadSleep(100);
        }
    }
    // With a callback the application decides whether to start; otherwise the connection step is
    // queued right away and does nothing if no context is configured.
    if (g.event_cb != nullptr)
        g.event_cb(ZORV_USBNET_PORT_CONNECT_IND, ZV_USBNET_SUCCESS, g.ctx);
    else
        zorv_usbnet_sendevent(3, 0, 0, 0, 0);
}

void portDisconnect()
{
    OSI_LOGI("%p %d port disconnect @ state %d", (void *)portDisconnect, __LINE__, g.connect_state);
    // Recorded even when no context is configured, since portConnect relies on it to recognise a
    // new connection.
    g.usb_state = ZORV_USB_STATE_DISCONNECT;
    uint8_t simCid = g.usbnetdevcfg.connect_sim_cid;
    if (zorv_usbnet_connect_enable_with_cid(simCid >> 4, simCid & 0x0f) != 0)
        return;
    g.connect_state = ZV_USBNET_STATE_PORT_DISCONNECT;
    // In NAT mode the host-side pointer is dropped and the WAN one kept. In pass-through
    // connect_netif stays. The configuration also survives, so plugging in again can lend the
    // context once more.
    if (g.connect_wan_netif != nullptr)
        g.connect_netif = nullptr;
    if (g.event_cb != nullptr)
        g.event_cb(ZORV_USBNET_PORT_DISCONNECT_IND, ZV_USBNET_SUCCESS, g.ctx);
    else
        urc(ZV_USBNET_STATE_PORT_DISCONNECT);
}

void timerCallback(void *)
{
    OSI_LOGI("%p %d timer cb @ state %d", (void *)timerCallback, __LINE__, g.connect_state);
    // The timer only queues the connection step, which checks for itself whether it still applies.
    zorv_usbnet_sendevent(3, 0, 0, 0, 0);
}

void handle(const osiEvent_t &ev)
{
    // Attaching to the network replaces the remaining retry delay, which may be up to 300 s, with
    // one second. Other configurations ignore the event.
    if (ev.id == ZORV_USBNET_NW_ATTACHED_EVENT) {
        if (g.usbnetdevcfg.connect_type == ZORV_USB_NET_CONNECT_AUTO) {
            osiTimerStop(g.timer);
            osiTimerStart(g.timer, 1000);
        }
        return;
    }
    if (ev.id != ZORV_USBNET_EVENT_ID)
        return;
    // Unpacks what zorv_usbnet_sendevent packed: the message number, a 32-bit argument, then bytes
    // 0 and 1 of the third word.
    const uint32_t msg = ev.param1, p1 = ev.param2;
    const uint8_t p2 = uint8_t(ev.param3), p3 = uint8_t(ev.param3 >> 8);
    (void)p3;
    switch (msg) {
    case 1:
        // Plans a retry: p1 is in seconds, the timer takes milliseconds.
        OSI_LOGI("%p %d usbnetdev timer %d s, cnt %d", (void *)handle, __LINE__, (int)p1, (int)g.retry_cnt);
        osiTimerStart(g.timer, p1 * 1000);
        break;
    case 2:
        // Ends the series of retries, so the next failure starts again from the shortest delay.
        osiTimerStop(g.timer);
        g.timer_period = kFirstPeriod;
        g.retry_cnt = 0;
        break;
    case 3:
        zv_usbnet_active_up();
        break;
    case 4:
        // Otherwise a pending retry would still fire after the stop.
        if (g.usbnetdevcfg.connect_type == ZORV_USB_NET_CONNECT_AUTO)
            osiTimerStop(g.timer);
        stopService();
        break;
    case 5:
        // For messages 5 and 6 the first argument is the SIM and the second the context.
        usbnetUp(uint8_t(p1), p2);
        break;
    case 6:
        usbnetDown(uint8_t(p1), p2);
        break;
    case 7:
        portConnect();
        break;
    case 8:
        portDisconnect();
        break;
    case kMsgActivationFailed: {
        const uint32_t ind[2] = {ZORV_USBNET_START_RSP_IND, ZV_USBNET_PDP_ACTIVE_ERR};
        zorv_usbnet_retry_or_reinit(ind);
        break;
    }
    case 9: {
        Locked l;
        // Message 9 carries two pointers in the event words, so a pointer has to fit in 32 bits.
        g.connect_netif = reinterpret_cast<struct netif *>(uintptr_t(ev.param2));
        g.connect_wan_netif = reinterpret_cast<struct netif *>(uintptr_t(ev.param3));
        break;
    }
    default:
        OSI_LOGW("%p %d unknown event", (void *)handle, __LINE__);
        break;
    }
}

void zorv_netdev_thread(void *)
{
    // Until this is set zorv_usbnet_sendevent refuses messages; the timer and the attach listener
    // below both need it.
    g.thread = osiThreadCurrent();
    g.timer = osiTimerCreate(g.thread, timerCallback, nullptr);
    zorv_modem_attach_listener_set(g.thread); /* packet-domain attach changes come here */
    UsbnetCfg cfg = {};
    // Only a record of exactly three bytes is considered, and only an automatic one with context 1
    // to 7 and a flag of 0 or 1 is adopted. Nothing is started here: a port connection or a
    // network attach does that.
    if (vfs_file_read(kCfgFile, &cfg, sizeof(cfg)) == ssize_t(sizeof(cfg))) {
        Locked l;
        if (cfg.connect_type == ZORV_USB_NET_CONNECT_AUTO && (cfg.connect_sim_cid & 0x0f) >= 1 &&
            (cfg.connect_sim_cid & 0x0f) <= 7 && cfg.connect_urc <= 1)
            g.usbnetdevcfg = cfg;
    } else {
        OSI_LOGI("%p %d read usbnetdev cfg failed", (void *)zorv_netdev_thread, __LINE__);
    }
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(g.thread, &ev))
            continue;
        if (ev.id == OSI_EVENT_ID_NONE)
            continue;
        OSI_LOGI("%p %d get event: 0x%08x/0x%08x/0x%08x/0x%08x", (void *)zorv_netdev_thread, __LINE__,
                 (unsigned)ev.id, (unsigned)ev.param1, (unsigned)ev.param2, (unsigned)ev.param3);
        /* The modem's answer to an activation this thread asked for. */
        if (ev.id != ZORV_USBNET_EVENT_ID && cfwInvokeUtiCallback(&ev))
            continue;
        handle(ev);
    }
}

/* The set command's checks and effect; 0 or a +CME ERROR code. */
int configure(uint8_t op, uint8_t sim, uint8_t cid, uint8_t urc, bool withParams)
{
    // Op 2 is not supported, and a stop takes no further parameters. The context is checked even
    // for a stop, which is why zv_usbnet_stop passes 1.
    if (op == 2 || op > 3 || cid < 1 || cid > 7 || urc > 1 || (op == 0 && withParams))
        return kCmeBadParam;
    UsbnetCfg cur;
    {
        Locked l;
        cur = g.usbnetdevcfg;
    }
    const uint8_t simCid = uint8_t(sim << 4 | cid);
    if (configured(cur.connect_type)) {
        // Success means that the stop was queued; the "ZNetDev" thread carries it out later.
        if (op == 0)
            return zorv_usbnet_sendevent(4, 0, 0, 0, 0) == 0 ? 0 : kCmeExecFailed;
        // A running configuration cannot be switched to another type or context; it must be
        // stopped first.
        if (op != cur.connect_type) {
            OSI_LOGI("%p %d usb net error op %d,%d", (void *)configure, __LINE__, op, cur.connect_type);
            return kCmeBadParam;
        }
        if (simCid != cur.connect_sim_cid) {
            OSI_LOGI("%p %d usb net exist @ 0x%X", (void *)configure, __LINE__, cur.connect_sim_cid);
            return kCmeBadParam;
        }
        // The indication flag is the one setting that may change in place, without restarting the
        // connection. Repeating identical settings succeeds and does nothing.
        if (urc != cur.connect_urc) {
            Locked l;
            g.usbnetdevcfg.connect_urc = urc;
            if (op == ZORV_USB_NET_CONNECT_AUTO)
                saveCfg(g.usbnetdevcfg);
        }
        return 0;
    }
    // Stopping when nothing is configured counts as success.
    if (op == 0)
        return 0;
    // A new configuration is accepted only while the host is connected; it is not kept for later.
    if (!netdevIsConnected()) {
        OSI_LOGI("%p %d usb not connect", (void *)configure, __LINE__);
        return kCmeExecFailed;
    }
    if (g.connect_state == ZV_USBNET_STATE_START || g.connect_state == ZV_USBNET_STATE_CONNECT) {
        OSI_LOGI("%p %d repeat connect", (void *)configure, __LINE__);
        return kCmeExecFailed;
    }
    {
        Locked l;
        // Stored before message 3 is queued, because the connection step reads it and rejects an
        // empty configuration.
        g.usbnetdevcfg = UsbnetCfg{op, simCid, urc};
        if (op == ZORV_USB_NET_CONNECT_AUTO)
            saveCfg(g.usbnetdevcfg);
    }
    return zorv_usbnet_sendevent(3, 0, 0, 0, 0) == 0 ? 0 : kCmeExecFailed;
}

} // namespace

extern "C" {

namespace {

// Adapts the hook's signature; for messages 5 and 6 sim and cid arrive in handle() as p1 and p2.
void netEvent(uint32_t msg, uint8_t sim, uint8_t cid) { zorv_usbnet_sendevent(msg, sim, cid, 0, 0); }

const net_usb_hooks_t kNetHooks = {netdevIsConnected, netEvent, netdevNetDown, netdevDisconnect,
                                   netdevCheckEthConEvt};

} // namespace

void zorv_usbnet_install_net_hooks(void) { net_set_usb_hooks(&kNetHooks); }

int zorv_netdev_init(void)
{
    zorv_usbnet_install_net_hooks();
    // Created before the thread, which takes the lock when it loads the stored record. Locked does
    // nothing as long as there is no mutex.
    if (g.lock == nullptr)
        g.lock = osiMutexCreate();
    // A failed creation is only logged and 0 is still returned; later messages are then refused
    // because g.thread stays null.
    if (g.thread == nullptr &&
        osiThreadCreate("ZNetDev", zorv_netdev_thread, nullptr, 24, 4096, 16) == nullptr)
        OSI_LOGE("%p %d ", (void *)zorv_netdev_init, __LINE__);
    return 0;
}

osiThread_t *zorv_get_usbnet_threadID(void) { return g.thread; }

// Queues a message for "ZNetDev"; 0 if queued, 1 if there is no thread or no room. It does not
// wait for room, since the thread also sends to itself and would block on its own queue.
int zorv_usbnet_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3, uint16_t nParam4)
{
    if (g.thread == nullptr)
        return 1;
    osiEvent_t ev = {};
    ev.id = ZORV_USBNET_EVENT_ID;
    ev.param1 = nMsg;
    ev.param2 = nParam1;
    // nParam2 is byte 0, nParam3 byte 1 and nParam4 the upper half: 5, 1 and 2 give 0x00020105.
    ev.param3 = uint32_t(nParam2) | uint32_t(nParam3) << 8 | uint32_t(nParam4) << 16;
    return osiEventTrySend(g.thread, &ev, 0) ? 0 : 1;
}

int zorv_usbnet_send_osi_event_set_if(struct netif *netif, struct netif *wan_netif)
{
    if (g.thread == nullptr)
        return 1;
    // Built by hand because the second pointer needs the whole third word, which
    // zorv_usbnet_sendevent splits into smaller fields.
    osiEvent_t ev = {ZORV_USBNET_EVENT_ID, 9, uint32_t(uintptr_t(netif)), uint32_t(uintptr_t(wan_netif))};
    return osiEventTrySend(g.thread, &ev, 0) ? 0 : 1;
}

// Returns 0 when this SIM and context are the configured ones and -1 otherwise, so a match is
// tested with == 0. It takes the lock, so do not call it with the lock held.
int zorv_usbnet_connect_enable_with_cid(uint8_t sim, uint8_t cid)
{
    uint8_t type, simCid;
    {
        Locked l;
        type = g.usbnetdevcfg.connect_type;
        simCid = g.usbnetdevcfg.connect_sim_cid;
    }
    if ((type >= 1 && type <= 3) && cid >= 1 && cid <= 7 && simCid == uint8_t(sim << 4 | cid)) {
        OSI_LOGI("%p %d usbnet enable @ %d", (void *)zorv_usbnet_connect_enable_with_cid, __LINE__, cid);
        return 0;
    }
    OSI_LOGI("%p %d usbnet disable @ %d", (void *)zorv_usbnet_connect_enable_with_cid, __LINE__, cid);
    return -1;
}

struct netif *zorv_usbnet_connect_netif_get(void) { return g.connect_netif; }
struct netif *zorv_usbnet_wan_netif_get(void) { return g.connect_wan_netif; }

void zorv_usbnet_connect_netif_set(struct netif *netif, struct netif *wan_netif)
{
    Locked l;
    g.connect_netif = netif;
    g.connect_wan_netif = wan_netif;
}

// Forgets the configuration and the session but keeps the callback, the USB state and the timer. A
// timer still running does no harm: its message 3 finds nothing configured and is rejected.
void zorv_usbnet_connect_ctx_init(void)
{
    Locked l;
    g.usbnetdevcfg = UsbnetCfg{0, 0, 0};
    g.connect_state = ZV_USBNET_STATE_NONE;
    g.connect_netif = g.connect_wan_netif = nullptr;
    g.timer_period = kFirstPeriod;
    g.retry_cnt = 0;
}

// The common end of failures and losses. With a callback it reports and resets; in manual mode it
// indicates and resets; in automatic mode it keeps the configuration and plans a retry. ind holds
// an event and a code, and null means there is nothing to report to the callback.
void zorv_usbnet_retry_or_reinit(const uint32_t *ind)
{
    if (g.event_cb != nullptr) {
        if (ind != nullptr)
            g.event_cb(ind[0], zv_usbnet_errcode_e(ind[1]), g.ctx);
        zorv_usbnet_connect_ctx_init();
        return;
    }
    // Before the reset below, which clears the flag that enables the indication.
    urc(ZV_USBNET_STATE_NONE);
    if (g.usbnetdevcfg.connect_type != ZORV_USB_NET_CONNECT_AUTO) {
        zorv_usbnet_connect_ctx_init();
        return;
    }
    uint8_t simCid;
    {
        Locked l;
        simCid = g.usbnetdevcfg.connect_sim_cid;
    }
    CFW_COMM_MODE level = CFW_COMM_MODE(0);
    const CFW_SIM_ID sim = CFW_SIM_ID(simCid >> 4);
    const int simStatus = int(CFW_GetSimStatus(sim));
    /* A SIM the user put into flight mode stays off the air, even while the
     * modem reports the full functionality level: a retry would only fail. */
    const bool radioOn = unsigned(sim) < AT_CFG_SIM_COUNT && gAtSetting.sim[sim].flight_mode == 1;
    // Evaluated left to right: the modem's level is queried only when the other conditions hold,
    // and level is read only if that query succeeded.
    bool canRetry = simStatus != 0 && simStatus != 3 && simStatus != 4 && radioOn && CFW_GetComm(&level, sim) == 0 &&
                    int(level) == 1;
    // When a retry is not possible, message 2 stops the timer instead; a later network attach or
    // port connection starts a new attempt.
    if (canRetry)
        zorv_usbnet_sendevent(1, g.timer_period, 0, 0, 0);
    else
        zorv_usbnet_sendevent(2, 0, 0, 0, 0);
    Locked l;
    g.connect_state = ZV_USBNET_STATE_NONE;
    g.connect_netif = g.connect_wan_netif = nullptr;
    g.retry_cnt++;
    // The delay just queued was the old one; this prepares the next. From 2 it goes to 4 and so
    // on, and 256 doubled exceeds the limit and becomes 300.
    g.timer_period = uint16_t(g.timer_period * 2 > kMaxPeriod ? kMaxPeriod : g.timer_period * 2);
}

// Despite its name this waits for the mutex; what it tolerates is that the mutex has not been
// created yet.
void zorv_usbnet_try_lock(void)
{
    if (g.lock != nullptr)
        osiMutexLock(g.lock);
}

void zorv_usbnet_unlock(void)
{
    if (g.lock != nullptr)
        osiMutexUnlock(g.lock);
}

// Requests a manual connection. Success means that the request was queued; the outcome comes
// through the callback or the indication.
int zv_usbnet_start(uint8_t nSim, int profile_idx, const CFW_GPRS_PDPCONT_INFO_V2 *config)
{
    if (nSim >= 2 || profile_idx < 1 || profile_idx > 7)
        return ZV_USBNET_INVALID_PARAM_ERR;
    const uint8_t cid = uint8_t(profile_idx);
    // A definition is applied only while the context has no interface; otherwise config is ignored
    // and the existing definition is used. The copy is needed because the call takes a non-const
    // pointer.
    if (config != nullptr && getGprsNetIf(nSim, cid) == nullptr) {
        CFW_GPRS_PDPCONT_INFO_V2 copy = *config;
        if (CFW_GprsSetPdpCxtV2(cid, &copy, CFW_SIM_ID(nSim)) != 0) {
            OSI_LOGW("%p %d set pdpcxt error", (void *)zv_usbnet_start, __LINE__);
            return ZV_USBNET_EXECUTE_ERR;
        }
    }
    if (!netdevIsConnected())
        return ZV_USBNET_USB_NOT_CONNECT_ERR;
    if (g.connect_state == ZV_USBNET_STATE_START || g.connect_state == ZV_USBNET_STATE_CONNECT)
        return ZV_USBNET_REPEAT_CONNECT_ERR;
    {
        Locked l;
        // Keeps the current indication flag and is not saved, so a manual connection does not
        // survive a restart.
        g.usbnetdevcfg = UsbnetCfg{ZORV_USB_NET_CONNECT_MANAUAL, uint8_t(nSim << 4 | cid), g.usbnetdevcfg.connect_urc};
    }
    if (zorv_usbnet_sendevent(3, 0, 0, 0, 0) != 0) {
        OSI_LOGW("%p %d send event fail", (void *)zv_usbnet_start, __LINE__);
        return ZV_USBNET_EXECUTE_ERR;
    }
    return ZV_USBNET_SUCCESS;
}

int zv_usbnet_stop(void) { return configure(0, 0, 1, 0, false) == 0 ? ZV_USBNET_SUCCESS : ZV_USBNET_EXECUTE_ERR; }

// Registering a callback turns off both the indications and automatic retries; passing null brings
// them back.
void zv_usbnet_register_cb(zv_usbnet_callback cb, void *ctx)
{
    g.event_cb = cb;
    g.ctx = ctx;
}

int zv_usbnet_set_type(int usbnet_type)
{
    // Type 1 selects ECM and 3 selects RNDIS. Only the stored work mode changes here; the running
    // USB connection is not touched.
    int mode = usbnet_type == 1 ? DRV_USB_ECM_AND_SERIALS : usbnet_type == 3 ? DRV_USB_RNDIS_AND_SERIALS : -1;
    if (mode < 0)
        return ZV_USBNET_INVALID_PARAM_ERR;
    if (gSysnvUsbWorkMode == mode)
        return ZV_USBNET_SUCCESS;
    int old = gSysnvUsbWorkMode;
    // The save takes the setting from this variable, so it is changed first and put back if the
    // save fails.
    gSysnvUsbWorkMode = mode;
    if (!osiSysnvSave()) {
        OSI_LOGW("%p %d save fail", (void *)zv_usbnet_set_type, __LINE__);
        gSysnvUsbWorkMode = old;
        return ZV_USBNET_EXECUTE_ERR;
    }
    return ZV_USBNET_SUCCESS;
}

// Work modes other than RNDIS are all reported as 1.
int zv_usbnet_get_type(int *usbnet_type)
{
    if (usbnet_type == nullptr)
        return ZV_USBNET_MEM_ADDR_NULL_ERR;
    *usbnet_type = gSysnvUsbWorkMode == DRV_USB_RNDIS_AND_SERIALS ? 3 : 1;
    return ZV_USBNET_SUCCESS;
}

int zv_usbnet_set_mac(const uint8_t mac[6])
{
    if (mac == nullptr)
        return ZV_USBNET_MEM_ADDR_NULL_ERR;
    Locked l;
    // The driver's host MAC is the current one; the file first, so that a
    // failed save leaves the previous address in force everywhere.
    if (memcmp(g_ecmHostMac, mac, 6) == 0)
        return ZV_USBNET_SUCCESS;
    if (vfs_file_write("/config/usbnetmac.nv", mac, 6) != 6) {
        OSI_LOGW("%p %d save mac error", (void *)zv_usbnet_set_mac, __LINE__);
        return ZV_USBNET_EXECUTE_ERR;
    }
    memcpy(g_ecmHostMac, mac, 6);
    drvEther_t *e = netdevEther();
    // The running interface keeps its own copy, which the DHCP and ARP responders can also change,
    // so it is compared separately.
    if (e != nullptr && memcmp(e->host_mac, mac, 6) != 0)
        drvEtherSetHostMac(e, mac);
    return ZV_USBNET_SUCCESS;
}

void zv_usbnet_set_status(zv_usbnet_state_e status) { g.connect_state = uint8_t(status); }

int zv_usbnet_get_status(zv_usbnet_state_e *status)
{
    if (status == nullptr)
        return ZV_USBNET_MEM_ADDR_NULL_ERR;
    Locked l;
    *status = zv_usbnet_state_e(g.connect_state);
    return ZV_USBNET_SUCCESS;
}

/* The connection step ("ZNetDev", message 3): the configured context lent
 * once it is active; one that is not is activated first (its outcome comes
 * back as message 5 or 10). A failure found here goes through
 * zorv_usbnet_retry_or_reinit, so the callback or the indication hears of
 * it (and automatic mode plans its retry). */
int zv_usbnet_active_up(void)
{
    // Copied together, so that the checks below work on one consistent state.
    uint8_t simCid, state;
    {
        Locked l;
        simCid = g.usbnetdevcfg.connect_sim_cid;
        state = g.connect_state;
    }
    const uint8_t sim = simCid >> 4, cid = simCid & 0x0f;
    // A retry or start message that outlived its configuration ends here. These early returns do
    // not go through the retry path: no indication is sent and no new retry is planned.
    if (sim >= AT_CFG_SIM_COUNT || zorv_usbnet_connect_enable_with_cid(sim, cid) != 0) {
        OSI_LOGI("%p %d invalid param", (void *)zv_usbnet_active_up, __LINE__);
        return ZV_USBNET_INVALID_PARAM_ERR;
    }
    if (!netdevIsConnected())
        return ZV_USBNET_USB_NOT_CONNECT_ERR;
    if (state == ZV_USBNET_STATE_START || state == ZV_USBNET_STATE_CONNECT)
        return ZV_USBNET_REPEAT_CONNECT_ERR;
    auto *result = static_cast<uint32_t *>(malloc(2 * sizeof(uint32_t)));
    if (result == nullptr)
        return ZV_USBNET_MEM_ADDR_NULL_ERR;
    result[0] = ZORV_USBNET_START_RSP_IND;
    result[1] = ZV_USBNET_SUCCESS;
    int rc = zorv_check_gprs_pdp_state(sim, cid);
    if (rc != ZORV_MODEM_CONNECT_OK) {
        OSI_LOGI("%p %d gprs check fail %d", (void *)zv_usbnet_active_up, __LINE__, rc);
        // The indication gets the general error, while the function returns the modem helper's own
        // code in rc.
        result[1] = ZV_USBNET_EXECUTE_ERR;
    } else {
        rc = lendOrActivate(sim, cid);
        if (rc != ZV_USBNET_SUCCESS)
            result[1] = uint32_t(rc);
    }
    if (result[1] != ZV_USBNET_SUCCESS)
        zorv_usbnet_retry_or_reinit(result);
    // Freed only after zorv_usbnet_retry_or_reinit has returned, since that reads the pair during
    // its call.
    free(result);
    return rc;
}

zv_usbnet_state_e zorv_usbnet_connect_state(void) { return zv_usbnet_state_e(g.connect_state); }
uint16_t zorv_usbnet_timer_period(void) { return g.timer_period; }

void zorv_exec_znetdevctl_cmd(atCommand_t *cmd)
{
    char line[64];
    switch (cmd->type) {
    case AT_CMD_TEST:
        snprintf(line, sizeof(line), "+ZNETDEVCTL: (0,1,3),(%d-%d),(0,1)", 1, 7);
        atCmdRespInfoText(cmd->engine, line);
        atCmdRespOK(cmd->engine);
        return;
    case AT_CMD_READ: {
        UsbnetCfg c;
        bool lent;
        {
            Locked l;
            c = g.usbnetdevcfg;
            // Reflects connect_netif only, so in NAT mode it stays 0 while just the WAN interface
            // is recorded.
            lent = g.connect_netif != nullptr;
        }
        snprintf(line, sizeof(line), "+ZNETDEVCTL: %d,%d,%d,%d", c.connect_type, c.connect_sim_cid & 0x0f,
                 c.connect_urc, lent ? 1 : 0);
        atCmdRespInfoText(cmd->engine, line);
        atCmdRespOK(cmd->engine);
        return;
    }
    case AT_CMD_SET: {
        if (cmd->param_count < 1 || cmd->param_count > 3)
            return atCmdRespCmeError(cmd->engine, kCmeBadParam);
        bool ok = true;
        uint8_t op = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 3, &ok));
        // Omitted parameters default to context 1 and no indications. The range checks share one
        // flag, which is tested once below.
        uint8_t cid = cmd->param_count > 1 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[1], 1, 1, 7, &ok)) : 1;
        uint8_t urcOn = cmd->param_count > 2 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[2], 0, 0, 1, &ok)) : 0;
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kCmeBadParam);
        // A channel without a SIM of its own falls back to SIM 0.
        int s = zorv_get_sim_by_dispatch(cmd->engine);
        // The last argument tells a bare stop from one with extra parameters: "=0" stops, while
        // "=0,1" is answered with error 53.
        int rc = configure(op, uint8_t(s < 0 ? 0 : s), cid, urcOn, cmd->param_count > 1);
        if (rc != 0)
            return atCmdRespCmeError(cmd->engine, rc);
        // OK confirms that the request was accepted, not that the host is already connected.
        atCmdRespOK(cmd->engine);
        return;
    }
    default:
        atCmdRespCmeError(cmd->engine, kCmeBadParam);
        return;
    }
}

/* AT+ZDBGCFG="usbnet": the control's whole state on one line, read under
 * the lock so that the values belong together. */
void zorvane_exec_zdbgcfg_usbnet_cmd(atCommand_t *cmd)
{
    if (cmd->param_count != 1)
        return atCmdRespError(cmd->engine);
    // The whole state is copied so that formatting and output happen after the lock is released.
    UsbnetCtx c;
    {
        Locked l;
        c = g;
    }
    char line[128];
    // Only the context number is printed; the SIM nibble is masked off.
    snprintf(line, sizeof(line), "+ZDBGCFG: \"usbnet\",%d,%d,%d,%d,%p,%p,%d,%ld", c.usbnetdevcfg.connect_type,
             c.usbnetdevcfg.connect_sim_cid & 0x0f, c.usbnetdevcfg.connect_urc, c.connect_state,
             (void *)c.connect_netif, (void *)c.connect_wan_netif, c.timer_period, long(c.retry_cnt));
    atCmdRespInfoText(cmd->engine, line);
    atCmdRespOK(cmd->engine);
}

} // extern "C"
