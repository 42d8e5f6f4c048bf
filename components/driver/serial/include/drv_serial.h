/* Serial-port registry.
 *
 * Users of a USB serial port (AT devices, the open API's serial ports)
 * acquire it by its four-character name at start-up, long before the USB
 * function that implements it binds. The function registers its
 * implementation under the same name when it binds and withdraws it at
 * unbind. While nothing is attached, calls answer with neutral values
 * (-1 / 0 / false), and an open made before the attachment is replayed when
 * the implementation arrives. */
#ifndef DRV_SERIAL_H
#define DRV_SERIAL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Four-character name tag, little-endian ASCII ("USL0" -> 'U' in bits 0..7). */
#define DRV_SERIAL_NAME(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

typedef enum {
    DRV_SERIAL_EVENT_RX_ARRIVED = 1,
    DRV_SERIAL_EVENT_RX_OVERFLOW = 2,
    DRV_SERIAL_EVENT_TX_COMPLETE = 4,
    DRV_SERIAL_EVENT_BROKEN = 8,
    DRV_SERIAL_EVENT_READY = 16,
    DRV_SERIAL_EVENT_OPEN = 32,
    DRV_SERIAL_EVENT_CLOSE = 64,
} drvSerialEvent_t;

typedef void (*drvSerialEventCB_t)(uint32_t event, unsigned long param);

typedef struct drv_serial_config {
    uint32_t tx_buf_size;
    uint32_t rx_buf_size;
    uint32_t tx_dma_size;
    uint32_t rx_dma_size;
    uint32_t event_mask; /* drvSerialEvent_t bits */
    unsigned long param; /* handed back to event_cb */
    drvSerialEventCB_t event_cb;
} drvSerialCfg_t;

typedef struct {
    uint32_t name;
    drvSerialCfg_t cfg;
} drvSerialInfo_t;

typedef struct drv_serial_impl drvSerialImpl_t;

/* Operations of an implementation; an empty slot means "not supported". */
typedef struct {
    bool (*ready)(drvSerialImpl_t *impl);
    int (*open)(drvSerialImpl_t *impl);
    void (*close)(drvSerialImpl_t *impl);
    int (*write)(drvSerialImpl_t *impl, const void *data, size_t size);
    int (*read)(drvSerialImpl_t *impl, void *buf, size_t size);
    int (*read_avail)(drvSerialImpl_t *impl);
    int (*write_avail)(drvSerialImpl_t *impl);
    bool (*wait_write_avail)(drvSerialImpl_t *impl, unsigned timeout);
    bool (*wait_write_finish)(drvSerialImpl_t *impl, unsigned timeout);
    bool (*wait_read_avail)(drvSerialImpl_t *impl, unsigned timeout);
    int (*write_direct)(drvSerialImpl_t *impl, const void *data, size_t size, unsigned timeout, uint32_t flags);
} drvSerialOps_t;

struct drv_serial_impl {
    drvSerialOps_t ops;
    drvSerialInfo_t *info; /* the slot's settings while attached, else NULL */
};

typedef struct drv_serial {
    drvSerialInfo_t info;
    drvSerialImpl_t *port; /* attached implementation or NULL */
    bool occupied;         /* acquired by a user */
    bool open;             /* opened by the user */
} drvSerial_t;

#define DRV_SERIAL_SLOT_COUNT 9

drvSerial_t *drvSerialAcquire(uint32_t name, const drvSerialCfg_t *cfg);
bool drvSerialOpen(drvSerial_t *serial);
void drvSerialClose(drvSerial_t *serial);
void drvSerialRelease(drvSerial_t *serial);
int drvSerialWrite(drvSerial_t *serial, const void *data, size_t size);
int drvSerialRead(drvSerial_t *serial, void *buf, size_t size);
int drvSerialReadAvail(drvSerial_t *serial);
int drvSerialWriteAvail(drvSerial_t *serial);
bool drvSerialWaitWriteAvail(drvSerial_t *serial, unsigned timeout);
bool drvSerialWaitWriteFinish(drvSerial_t *serial, unsigned timeout);
bool drvSerialRegisterImpl(uint32_t name, drvSerialImpl_t *impl);
void drvSerialUnregisterImpl(drvSerialImpl_t *impl);

OSI_EXTERN_C_END

#endif
