/* GNSS of the application image: the external receiver on UART3, switched
 * through the open API. Its NMEA text is gathered by the layer's thread
 * "vessik_gnss" into a ring of 2048 bytes which the image polls with
 * Vessik_GNSS_GetNmea; what does not fit is dropped. 0 or -1 unless said
 * otherwise. */
#ifndef VESSIK_GNSS_H
#define VESSIK_GNSS_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Not called: the image polls the ring. */
typedef void (*Vessik_GNSSCallback)(uint32_t event, void *data);

typedef struct {
    Vessik_GNSSCallback cb;
} Vessik_GNSSInitStruct;

/* Options of Vessik_GNSS_Configuration_Set / _Get. */
typedef enum {
    VESSIK_GNSS_CFG_SYS = 0,     /* satellite systems 0..7 except 2 */
    VESSIK_GNSS_CFG_MSG = 1,     /* not settable */
    VESSIK_GNSS_CFG_AGNSS = 2,   /* assisted GNSS 0..1 */
    VESSIK_GNSS_CFG_APFLASH = 3, /* receiver firmware from the module's flash 0..1 */
} Vessik_GNSSConfigType;

/* Receiver states: 0 closed, 1 firmware update, 2 positioning, 3 fixed. */
int Vessik_GNSS_Init(Vessik_GNSSInitStruct *init);
/* 1 on (only from closed), 0 off. */
int Vessik_GNSS_Switch(uint8_t on);
int Vessik_GNSS_GetState(uint8_t *state);
/* Up to len bytes of NMEA text from the ring, not terminated (the buffer is
 * not cleared: the image knows the length by what it cleared); -1 before
 * Vessik_GNSS_Init. */
int Vessik_GNSS_GetNmea(uint8_t *buffer, uint32_t len);
int Vessik_GNSS_SetSysType(uint32_t type);
int Vessik_GNSS_GetSysType(uint32_t *type);
int Vessik_GNSS_enableGST(uint8_t opt); /* not supported: -1 */
/* Only before Vessik_GNSS_Init. */
int Vessik_GNSS_Configuration_Set(uint32_t type, uint32_t value);
/* The stored option, or -1 for another type. */
int Vessik_GNSS_Configuration_Get(uint32_t type);

/* The ring of NMEA text, for the layer and its tests: a write keeps what
 * fits (the whole chunk is dropped when the ring is full) and gives the
 * bytes kept; a read copies up to len bytes and gives their number. */
/* Makes the ring (once) and empties it; false when out of memory. */
bool vessikGnssRingReset(void);
uint32_t vessikGnssRingWrite(const uint8_t *data, uint32_t len);
uint32_t vessikGnssRingRead(uint8_t *buffer, uint32_t len);

OSI_EXTERN_C_END

#endif
