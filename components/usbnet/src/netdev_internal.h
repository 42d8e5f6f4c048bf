/* What the pass-through session and the NAT-mode session share. */
#ifndef NETDEV_INTERNAL_H
#define NETDEV_INTERNAL_H

#include <stdint.h>

#include "lwip/netif.h"

/* The device lock: held around the use of the device's transmit requests
 * and around session changes, so that an unbind cannot free them under a
 * sender. Taken before the core lock, never inside it. */
extern "C" void netdevLock(void);
extern "C" void netdevUnlock(void);
struct NetdevLocked {
    NetdevLocked() { netdevLock(); }
    ~NetdevLocked() { netdevUnlock(); }
    NetdevLocked(const NetdevLocked &) = delete;
    NetdevLocked &operator=(const NetdevLocked &) = delete;
};

extern "C" {
/* NAT mode (netdev_lan.cpp), called with the device lock held. */
void netdevLanNetUp(uint8_t sim, uint8_t cid);
void netdevLanNetDown(uint8_t sim, uint8_t cid);
void netdevLanDisconnect(void);
bool netdevLanSessionActive(void);
struct netif *netdevLanNetif(void);
}

#endif
