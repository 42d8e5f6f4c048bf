/* The two translators from the open Bluetooth API's events to the image's
 * event records, the state they keep and the address conversion, for the
 * layer's own files and its tests. */
#ifndef VESSIK_BT_TRANSLATE_H
#define VESSIK_BT_TRANSLATE_H

#include <stdint.h>
#include <string.h>

#include "vessik_bt.h"
#include "zv_bt.h"
#include "zv_common.h"

namespace vessik::bt {

/* Installed as the open API's one event callback: by Vessik_BT_Init (the
 * classic translator) or by the GATT server and client inits (the LE one). */
void classicTranslator(zv_event_t *event, void *ctx);
void bleTranslator(zv_event_t *event, void *ctx);

/* The pairing state (Vessik_BleSmpPairState) and the paired flag of the
 * current LE connection. */
uint8_t pairState();
bool devicePaired();

/* What feeds the watchdog when a flood of events arrives (the device's
 * feed unless a test puts its own counter there); nullptr restores it. */
void setWatchdogFeed(void (*feed)());

/* Forgets every callback and counter, as at boot (for tests). */
void resetForTest();

/* An image's address as the open API takes it. */
inline zv_bt_addr_s apiAddr(const Vessik_BtBleAddr &addr)
{
    zv_bt_addr_s a;
    memcpy(a.addr, addr.addr, 6);
    return a;
}

} // namespace vessik::bt

#endif
