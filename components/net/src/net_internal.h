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

extern "C" {
/* Neighbour discovery around the library's (nd6_ext.cpp). */
void nd6_ext_init(void);
void nd6_tmr_paced(void);
/* True for a router solicitation that must not leave the interface: its SIM
 * is a test SIM outside FTA mode (asks the modem, under the core lock). */
bool nd6_rs_held_back(struct netif *netif, const struct pbuf *p);
}

#endif
