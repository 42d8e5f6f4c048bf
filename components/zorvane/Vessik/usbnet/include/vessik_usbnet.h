/* USB network of the application image: the network function lent to the
 * USB host (1 ECM, 3 RNDIS), started on SIM 0's current data profile, and
 * the NAT list (which profiles are shared through NAT). 0 or -1 unless said
 * otherwise. */
#ifndef VESSIK_USBNET_H
#define VESSIK_USBNET_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define VESSIK_USBNET_ECM 1
#define VESSIK_USBNET_RNDIS 3

int Vessik_USBNET_SetType(uint8_t type);
int Vessik_USBNET_GetType(uint8_t *type);
/* Needs SIM 0 ready and registered for data (home or roaming). */
int Vessik_USBNET_Open(void);
int Vessik_USBNET_Close(void);
/* 1 when the profile is in the NAT list, 0 when not, -1 when unreadable. */
int Vessik_USBNET_GetNat(uint8_t sim, uint8_t profile);
/* nat 1 adds the profile, 0 removes it, any other value empties the list;
 * -1 when that changes nothing. */
int Vessik_USBNET_SetNat(uint8_t sim, uint8_t profile, uint8_t nat);
/* 1 connected, 0 not. */
int Vessik_USBNET_GetStatus(uint8_t *status);

/* The NAT list's bit of (sim, profile 1..16), 0 for others. */
uint32_t vessikUsbnetNatBit(uint8_t sim, uint8_t profile);

OSI_EXTERN_C_END

#endif
