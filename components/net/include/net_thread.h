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
