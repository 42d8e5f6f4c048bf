/* The stack's timers, in place of lwIP's timeouts.c: one list sorted by
 * expiry, carried by one relaxed kernel timer whose callback runs on "net".
 * Relaxed without limit, the stack's timers never wake the system: they run
 * at the next wake-up when it slept past them. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'E', 'T', 'T')

#include <stdlib.h>

#include "lwip/dhcp.h"
#include "lwip/prot/dhcp.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/mld6.h"
#include "lwip/nd6.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
#include "net_internal.h"
#include "net_thread.h"

namespace {

struct SysTimer {
    SysTimer *next;
    sys_timeout_handler handler;
    void *arg;
    int64_t expire_ms;
};

struct SysTimerContext {
    osiTimer_t *osi_timer;
    SysTimer *timer_list;
    int64_t last_expire_ms;
    uint32_t count;
};

SysTimerContext gSysTimerCtx;
int tcpip_tcp_timer_active;

/* A cyclic timer's handler: one tick of its module; non-zero while the
 * module still has something to time. */
struct CyclicTimer {
    uint32_t interval_ms;
    uint8_t (*handler)(void);
    const char *handler_name;
};

/* Reassembly keeps a datagram at most its maximum age in ticks from the
 * fragment that created it: that many ticks after the last fragment, none is
 * left (the library keeps its list to itself). */
uint32_t gIp4TicksSinceFragment, gIp6TicksSinceFragment;

uint8_t ipReassTick()
{
    ip_reass_tmr();
    return ++gIp4TicksSinceFragment <= IP_REASS_MAXAGE ? 1 : 0;
}

uint8_t ip6ReassTick()
{
    ip6_reass_tmr();
    return ++gIp6TicksSinceFragment <= IPV6_REASS_MAXAGE ? 1 : 0;
}

/* A DHCP client runs on some interface. */
uint8_t dhcpClientRuns()
{
    struct netif *n;
    NETIF_FOREACH(n)
    {
        const struct dhcp *d = netif_dhcp_data(n);
        if (d != nullptr && d->state != DHCP_STATE_OFF)
            return 1;
    }
    return 0;
}

uint8_t dhcpCoarseTick()
{
    dhcp_coarse_tmr();
    return dhcpClientRuns();
}

uint8_t dhcpFineTick()
{
    dhcp_fine_tmr();
    return dhcpClientRuns();
}

/* A group's report is still to be sent. */
uint8_t mld6Tick()
{
    mld6_tmr();
    struct netif *n;
    NETIF_FOREACH(n)
    {
        for (const struct mld_group *g = netif_mld6_data(n); g != nullptr; g = g->next) {
            if (g->timer != 0)
                return 1;
        }
    }
    return 0;
}

/* The TCP timer is armed on demand (tcp_timer_needed). The rows of this
 * build's modules, in NetCyclicRow order: ARP is not built (point-to-point
 * interfaces); the resolver arms its own timer only while a query is out
 * (net_dns.h). */
const CyclicTimer kCyclicTimers[kNetRowCount] = {
    {IP_TMR_INTERVAL, ipReassTick, "ip_reass_tmr"},
    {DHCP_COARSE_TIMER_MSECS, dhcpCoarseTick, "dhcp_coarse_tmr"},
    {DHCP_FINE_TIMER_MSECS, dhcpFineTick, "dhcp_fine_tmr"},
    {ND6_TMR_INTERVAL, nd6_tmr_paced, "nd6_tmr"},
    {IP6_REASS_TMR_INTERVAL, ip6ReassTick, "ip6_reass_tmr"},
    {MLD6_TMR_INTERVAL, mld6Tick, "mld6_tmr"},
};

/* Set when a row's handler reported no work: its timer is not re-armed
 * until the module has work again. */
uint8_t gRowStopped[kNetRowCount];

void rearm()
{
    SysTimerContext &c = gSysTimerCtx;
    if (c.timer_list == nullptr) {
        if (c.last_expire_ms != 0) {
            c.last_expire_ms = 0;
            osiTimerStop(c.osi_timer);
        }
        return;
    }
    if (c.timer_list->expire_ms == c.last_expire_ms)
        return;
    const int64_t now = osiUpTime();
    int64_t delay = c.timer_list->expire_ms - now;
    if (delay < 0)
        delay = 0;
    if (delay > int64_t(0xFFFFFFFF))
        delay = 0xFFFFFFFF;
    c.last_expire_ms = now + delay;
    osiTimerStartRelaxed(c.osi_timer, uint32_t(delay), 0xFFFFFFFFu);
}

void prvSysTimerProcess(void *)
{
    const int64_t now = osiUpTime();
    LOCK_TCPIP_CORE();
    SysTimerContext &c = gSysTimerCtx;
    /* The kernel timer fired: whatever it was armed for is spent. */
    c.last_expire_ms = 0;
    while (c.timer_list != nullptr && c.timer_list->expire_ms <= now) {
        SysTimer *t = c.timer_list;
        c.timer_list = t->next;
        c.count--;
        sys_timeout_handler handler = t->handler;
        void *arg = t->arg;
        free(t);
        if (handler != nullptr)
            handler(arg);
    }
    rearm();
    UNLOCK_TCPIP_CORE();
}

void cyclic_timer(void *arg)
{
    const auto *row = static_cast<const CyclicTimer *>(arg);
    if (row->handler() != 0) {
        sys_timeout(row->interval_ms, cyclic_timer, arg);
        return;
    }
    gRowStopped[row - kCyclicTimers] = 1;
}

/* The TCP timer is relaxed: while the system sleeps it runs late, by
 * minutes perhaps. TCP then judges its time-outs by the time that passed,
 * not by the ticks that ran: the slow ticks it missed are added to its
 * clock (idle, TIME-WAIT, FIN-WAIT-2, SYN-RCVD, LAST-ACK and keep-alive
 * time-outs) and to every running retransmission timer, so that what fell
 * due while asleep is done at the first tick after. */
u32_t gTcpLastRunMs;

void catchUpMissedTcpTicks()
{
    const u32_t now = sys_now();
    const u32_t late = now - gTcpLastRunMs;
    gTcpLastRunMs = now;
    if (late < 2 * TCP_SLOW_INTERVAL)
        return;
    const u32_t missed = late / TCP_SLOW_INTERVAL - 1;
    tcp_ticks += missed;
    for (struct tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->rtime >= 0)
            pcb->rtime = s16_t(LWIP_MIN(u32_t(pcb->rtime) + missed, 0x7FFFu));
    }
}

/* Connections being opened or with data in flight keep the system awake
 * until their next retransmission falls due (a strict timer that only
 * wakes; the overdue stack timers then run). Everything else may sleep
 * through its timers and catch up. */
osiTimer_t *gTcpWakeTimer;

void wakeOnly(void *) {}

void armTcpWakeup()
{
    int64_t soonest = -1;
    for (struct tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->state != SYN_SENT && pcb->unacked == nullptr)
            continue;
        const int64_t left = int64_t(pcb->rto - LWIP_MAX(pcb->rtime, s16_t(0))) * TCP_SLOW_INTERVAL;
        const int64_t due = LWIP_MAX(left, int64_t(TCP_SLOW_INTERVAL));
        if (soonest < 0 || due < soonest)
            soonest = due;
    }
    if (soonest < 0) {
        if (gTcpWakeTimer != nullptr)
            osiTimerStop(gTcpWakeTimer);
        return;
    }
    if (gTcpWakeTimer == nullptr)
        gTcpWakeTimer = sys_CreateWakeupTimer(wakeOnly);
    sys_StartWakeupTimer(gTcpWakeTimer, uint32_t(soonest));
}

void tcpip_tcp_timer(void *)
{
    catchUpMissedTcpTicks();
    tcp_tmr();
    armTcpWakeup();
    if (tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr)
        sys_timeout(TCP_TMR_INTERVAL, tcpip_tcp_timer, nullptr);
    else
        tcpip_tcp_timer_active = 0;
}

} // namespace

extern "C" {

void sys_init(void)
{
    SysTimerContext &c = gSysTimerCtx;
    c.osi_timer = osiTimerCreate(netThread(), prvSysTimerProcess, nullptr);
    c.timer_list = nullptr;
    c.last_expire_ms = 0;
    c.count = 0;
    tcpip_tcp_timer_active = 0;
}

void sys_timeouts_init(void)
{
    /* No fragment has arrived: reassembly stops at its first tick. */
    gIp4TicksSinceFragment = IP_REASS_MAXAGE;
    gIp6TicksSinceFragment = IPV6_REASS_MAXAGE;
    for (size_t i = 0; i < kNetRowCount; i++) {
        gRowStopped[i] = 0;
        sys_timeout(kCyclicTimers[i].interval_ms, cyclic_timer, const_cast<CyclicTimer *>(&kCyclicTimers[i]));
    }
}

void sys_timeout(u32_t msecs, sys_timeout_handler handler, void *arg)
{
    LOCK_TCPIP_CORE();
    SysTimerContext &c = gSysTimerCtx;
    SysTimer *t = nullptr;
    for (SysTimer **pp = &c.timer_list; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->handler == handler && (*pp)->arg == arg) {
            t = *pp;
            *pp = t->next;
            c.count--;
            break;
        }
    }
    if (t == nullptr)
        t = static_cast<SysTimer *>(malloc(sizeof(SysTimer)));
    if (t == nullptr) {
        UNLOCK_TCPIP_CORE();
        return;
    }
    t->handler = handler;
    t->arg = arg;
    t->expire_ms = osiUpTime() + msecs;
    SysTimer **pp = &c.timer_list;
    while (*pp != nullptr && (*pp)->expire_ms <= t->expire_ms)
        pp = &(*pp)->next;
    t->next = *pp;
    *pp = t;
    c.count++;
    rearm();
    UNLOCK_TCPIP_CORE();
}

void sys_untimeout(sys_timeout_handler handler, void *arg)
{
    LOCK_TCPIP_CORE();
    SysTimerContext &c = gSysTimerCtx;
    for (SysTimer **pp = &c.timer_list; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->handler == handler && (*pp)->arg == arg) {
            SysTimer *t = *pp;
            *pp = t->next;
            c.count--;
            free(t);
            break;
        }
    }
    rearm();
    UNLOCK_TCPIP_CORE();
}

void tcp_timer_needed(void)
{
    if (!tcpip_tcp_timer_active && (tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr)) {
        tcpip_tcp_timer_active = 1;
        gTcpLastRunMs = sys_now();
        sys_timeout(TCP_TMR_INTERVAL, tcpip_tcp_timer, nullptr);
        armTcpWakeup();
    }
}

uint32_t sys_timer_count(void) { return gSysTimerCtx.count; }

} // extern "C"

void netCyclicTimerWake(NetCyclicRow row)
{
    if (row >= kNetRowCount)
        return;
    if (row == kNetRowIpReass)
        gIp4TicksSinceFragment = 0;
    else if (row == kNetRowIp6Reass)
        gIp6TicksSinceFragment = 0;
    if (gRowStopped[row] == 0)
        return;
    gRowStopped[row] = 0;
    sys_timeout(kCyclicTimers[row].interval_ms, cyclic_timer, const_cast<CyclicTimer *>(&kCyclicTimers[row]));
}

bool netCyclicTimerStopped(NetCyclicRow row) { return row < kNetRowCount && gRowStopped[row] != 0; }

extern "C" {

int64_t sys_timer_armed_expiry(void) { return gSysTimerCtx.last_expire_ms; }

osiTimer_t *sys_CreateWakeupTimer(osiCallback_t cb) { return osiTimerCreate(netThread(), cb, nullptr); }

int sys_StartWakeupTimer(osiTimer_t *timer, uint32_t ms)
{
    if (timer == nullptr)
        return 0;
    osiTimerStop(timer);
    osiTimerStart(timer, ms);
    return 1;
}

void sys_DeleteWakeupTimer(osiTimer_t *timer)
{
    if (timer == nullptr)
        return;
    osiTimerStop(timer);
    osiTimerDelete(timer);
}

} // extern "C"
