/* Internals of the "net" thread and the stack's port. */
#ifndef NET_INTERNAL_H
#define NET_INTERNAL_H

#include "osi_api.h"

/* Runs one message posted by tcpip_callback (on "net"). */
void netTcpipThread(void *msg);
/* The kernel timer that carries the stack's timer list is bound to "net". */
osiThread_t *netThread(void);

/* An event to the AT engine's thread when there is one. */
void netTellAtEngine(uint32_t id, uint32_t param1, uint32_t param2, uint32_t param3);

/* The stack's cyclic timers that stop while their module has nothing to
 * time (sys_timers.cpp). Each runs while its handler reports work and is
 * woken again by the module's new work. */
enum NetCyclicRow {
    kNetRowIpReass,    /* IPv4 reassembly: a fragment arrived */
    kNetRowDhcpCoarse, /* DHCP client lease timers */
    kNetRowDhcpFine,   /* DHCP client request time-outs */
    kNetRowNd6,        /* neighbour discovery: solicitations, tentative addresses */
    kNetRowIp6Reass,   /* IPv6 reassembly: a fragment arrived */
    kNetRowMld6,       /* multicast listener reports scheduled */
    kNetRowCount,
};
/* Arms a stopped row again (its work counted from now); under the core lock
 * or on "net". */
void netCyclicTimerWake(NetCyclicRow row);
/* Whether a row's timer is stopped (tests). */
bool netCyclicTimerStopped(NetCyclicRow row);

extern "C" {
/* Neighbour discovery around the library's (nd6_ext.cpp): one tick of the
 * library's timer; non-zero while neighbour discovery has work. */
void nd6_ext_init(void);
uint8_t nd6_tmr_paced(void);
/* True for a router solicitation that must not leave the interface: its SIM
 * is a test SIM outside FTA mode (asks the modem, under the core lock). */
bool nd6_rs_held_back(struct netif *netif, const struct pbuf *p);
}

#endif
