/* The host-command engine: framed requests from a PC tool on a debug port,
 * dispatched by flow id (memory access, system commands, trace control).
 *
 * Frame: 0xAD, length L (16 bits, big-endian: flow id up to the check byte,
 * exclusive), flow id, payload, check (XOR of the flow id .. last payload
 * byte). Responses have the same form and are built in the request buffer. */
#ifndef DRV_HOST_CMD_H
#define DRV_HOST_CMD_H

#include "drv_debug_port.h"
#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

#define HOST_CMD_SYNC 0xAD
#define HOST_CMD_PACKET_SIZE 8224
#define HOST_CMD_MAX_LEN 8220 /* largest L */
#define HOST_CMD_FRAME_TIMEOUT_MS 1000

#define HOST_FLOW_SYSCMD 0xFD
#define HOST_FLOW_READWRITE 0xFE
#define HOST_FLOW_READWRITE2 0xFF
#define HOST_FLOW_TRACE_CONTROL 0x86

#define HOST_CMD_FAIL_CODE 0xFFFF

typedef struct drvHostCmdEngine drvHostCmdEngine_t;
/* A flow handler: the frame at `packet`, `size` bytes (L + 4). */
typedef void (*drvHostCmdHandler_t)(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned size);

/* Creates an engine on the port (NULL for no memory or a NULL port). */
drvHostCmdEngine_t *drvHostCmdEngineCreate(drvDebugPort_t *port);
/* Runs the receive step at once (what the work item and the blue-screen
 * poll do). */
void drvHostCmdEngineReceive(drvHostCmdEngine_t *cmd);

/* Completes length and check of a response of `total` bytes and sends it. */
void drvHostCmdSendResponse(drvHostCmdEngine_t *cmd, uint8_t *buffer, unsigned total);
/* The 6-byte invalid-command answer AD 00 02 FD FF 02. */
void drvHostInvalidCmd(drvHostCmdEngine_t *cmd, uint8_t *packet);
/* An 8-byte answer with `code` (16 bits, little-endian) at bytes 5-6. */
void drvHostCmdSendResultCode(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned code);

/* Handlers of the flows. */
void drvHostSyscmdHandler(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned size);
void drvHostReadWriteHandler(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned size);
void drvHostRmcHandler(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned size);

/* The application image's parameter calls served by commands 22 and 23. */
typedef bool (*drvHostAppParamGet_t)(uint32_t id, void *value);
typedef bool (*drvHostAppParamSet_t)(uint32_t id, const void *value);
void drvHostSetAppParamHandlers(drvHostAppParamGet_t get_param, drvHostAppParamSet_t set_param);

OSI_EXTERN_C_END

#endif
