/* Internals of the "net" thread and the stack's port. */
#ifndef NET_INTERNAL_H
#define NET_INTERNAL_H

#include "osi_api.h"

/* Runs one message posted by tcpip_callback (on "net"). */
void netTcpipThread(void *msg);
/* The kernel timer that carries the stack's timer list is bound to "net". */
osiThread_t *netThread(void);

#endif
