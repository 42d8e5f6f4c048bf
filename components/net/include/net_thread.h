/* The network thread "net": it owns the TCP/IP stack's timers, queued
 * callbacks, the creation and removal of packet-data interfaces and the
 * downlink input. The stack has no thread of its own: every caller takes
 * the core lock (LOCK_TCPIP_CORE) and runs the stack in its own context. */
#ifndef NET_THREAD_H
#define NET_THREAD_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_api.h"

OSI_EXTERN_C_BEGIN

/* Events "net" handles: param1 cid, param2 carried into the data-call
 * notice, param3 SIM (low byte). */
#define EV_TCPIP_CFW_GPRS_ACT 857
#define EV_TCPIP_CFW_GPRS_DEACT 858
#define EV_TCPIP_ETH_CONNECT 859
#define EV_TCPIP_ETH_DISCONNECT 860
/* The modem's packet-data sequence indication, passed on as it came. */
#define EV_TCPIP_CFW_GPRS_APPSN 861
/* What "net" sends the AT engine once the interface changed. */
#define EV_TCPIP_GPRS_ACT_DONE 862
#define EV_TCPIP_GPRS_DEACT_DONE 863
/* {0x30 an address became preferred, or 0 solicitations unanswered; SIM; cid} */
#define EV_TCPIP_CFW_GPRS_IPV6_PREFERED 865
/* A `tcpip_msg` posted by tcpip_callback. */
#define EV_TCPIP_CALLBACK 0xF0000006u

/* The USB network device, which lends a context's interface to the USB
 * host, as "net" tells it of contexts and of the host: named at start-up by
 * the USB network's layer; without them (NULL) nothing is lent.
 * - connected: the host has the USB network function running;
 * - send_event: posts message `msg` to the USB network control (5: a
 *   context's interface is up, 6: down, 7: the host connected, 8: it left),
 *   with the SIM and cid where it concerns a context;
 * - net_down: takes the host off (sim, cid) before that interface goes;
 * - disconnect: the host went away, the session ends;
 * - check_connection: at start-up, a connect that came before "net". */
typedef struct net_usb_hooks {
    bool (*connected)(void);
    void (*send_event)(uint32_t msg, uint8_t sim, uint8_t cid);
    void (*net_down)(uint8_t sim, uint8_t cid);
    void (*disconnect)(void);
    void (*check_connection)(void);
} net_usb_hooks_t;
void net_set_usb_hooks(const net_usb_hooks_t *hooks);

/* Once, from stage 3 of start-up: the thread, the stack and its timers. */
void net_init(void);
osiThread_t *netGetTaskID(void);

/* Posts a stack message to "net" as EV_TCPIP_CALLBACK; false when there is
 * no "net" yet or its queue stays full. */
bool sys_post_event_to_APS(void *msg, uint32_t timeout);

/* Stack timers (the library's sys_timeout, for callers outside lwIP). */
typedef void (*net_timeout_handler_t)(void *arg);
/* Wake-up timers of the TCP connection set-up: plain kernel timers whose
 * callback runs on "net" (they wake the system). */
osiTimer_t *sys_CreateWakeupTimer(osiCallback_t cb);
int sys_StartWakeupTimer(osiTimer_t *timer, uint32_t ms);
void sys_DeleteWakeupTimer(osiTimer_t *timer);

/* Number of armed stack timers and the expiry the kernel timer waits for
 * (0: stopped); for tests and diagnostics. */
uint32_t sys_timer_count(void);
int64_t sys_timer_armed_expiry(void);

OSI_EXTERN_C_END

#endif
