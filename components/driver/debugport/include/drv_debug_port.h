/* Debug ports: byte channels to a host tool (trace stream, host-command and
 * diag packets). Every port starts with drvDebugPort_t and offers the same
 * operation table; ports sit in one registry searched by four-character tag.
 *
 * This is the common head, the registry and the wrappers. The port drivers
 * (UART, debug-host, USB serial) register themselves here. */
#ifndef DRV_DEBUG_PORT_H
#define DRV_DEBUG_PORT_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Bits 0-7 of the mode: the protocol a port carries. */
#define DRV_DEBUG_PROTOCOL_HOST 1
#define DRV_DEBUG_PROTOCOL_DIAG 2
#define DRV_DEBUG_PROTOCOL_MOS_LOG 16
#define DRV_DEBUG_PROTOCOL_MOS_LOG2 17

typedef union {
    uint32_t value;
    struct {
        uint32_t protocol : 8;
        uint32_t trace_enable : 1;
        uint32_t cmd_enable : 1;
        uint32_t bs_enable : 1;
        uint32_t bs_only : 1;
        uint32_t reserved : 20;
    };
} drvDebugPortMode_t;

typedef union {
    uint32_t value;
    struct {
        uint32_t usb_enabled : 1;
        uint32_t usb_host_opened : 1;
        uint32_t reserved : 30;
    };
} drvDebugPortStatus_t;

typedef struct drvDebugPort drvDebugPort_t;
typedef void (*drvDebugPortRxCallback_t)(void *ctx);

typedef struct {
    bool (*send_packet)(drvDebugPort_t *port, const void *data, unsigned size);
    int (*read)(drvDebugPort_t *port, void *data, unsigned size);
    void (*set_rx_callback)(drvDebugPort_t *port, drvDebugPortRxCallback_t cb, void *ctx);
    void (*set_trace_enable)(drvDebugPort_t *port, bool enable);
    void (*work_enable)(drvDebugPort_t *port, bool enable);
} drvDebugPortOps_t;

struct drvDebugPort {
    const drvDebugPortOps_t *ops;
    uint32_t name; /* four characters, the first in the low byte */
    uint32_t baud;
    drvDebugPortMode_t mode;
    drvDebugPortStatus_t status;
    drvDebugPort_t *iter; /* next in the registry */
};

/* Pushes the port to the front of the registry; returns it. */
drvDebugPort_t *drvDebugPortRegister(drvDebugPort_t *port);
/* Takes the port out of the registry (ports of tests come and go). */
void drvDebugPortUnregister(drvDebugPort_t *port);
/* The newest port with that tag, or NULL. */
drvDebugPort_t *drvDebugPortFindByName(uint32_t name);

/* Wrappers: NULL port or empty slot gives false / -1 / nothing. */
bool drvDebugPortSendPacket(drvDebugPort_t *port, const void *data, unsigned size);
int drvDebugPortRead(drvDebugPort_t *port, void *data, unsigned size);
void drvDebugPortSetRxCallback(drvDebugPort_t *port, drvDebugPortRxCallback_t cb, void *ctx);
void drvDebugPortSetTraceEnable(drvDebugPort_t *port, bool enable);
void drvDebugPortWorkEnable(drvDebugPort_t *port, bool enable);

OSI_EXTERN_C_END

#endif
