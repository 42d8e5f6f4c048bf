/* The diag channel: binary packets between a PC production or debug tool and
 * the module on one debug port, HDLC-framed, each with an 8-byte head. A
 * handler table by packet type serves them (the commands: diag_cmd.h). */
#ifndef DIAG_H
#define DIAG_H

#include "drv_debug_port.h"
#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint32_t seq_num; /* echoed in answers */
    uint16_t len;     /* head plus payload */
    uint8_t type;
    uint8_t subtype;
} diagMsgHead_t;
#ifdef __cplusplus
static_assert(sizeof(diagMsgHead_t) == 8, "diag head is 8 bytes");
#endif

#define DIAG_HEAD_SIZE 8
#define DIAG_TYPE_RESERVED 255
#define DIAG_TYPE_RESERVED_ANSWER 213
#define DIAG_INBUF_SIZE 65600
#define DIAG_ENC_BUF_SIZE 4096

typedef bool (*diagCmdHandle_t)(const diagMsgHead_t *cmd, void *ctx);

/* Creates the channel on the port (stage 3 of start-up). */
void diagInit(drvDebugPort_t *port);
/* "USL1" when the system NV setting DiagDevice is 2, otherwise "USL2". */
uint32_t diagDeviceName(void);

/* False for type 255; a NULL handler installs the unknown-command handler. */
bool diagRegisterCmdHandle(uint8_t type, diagCmdHandle_t handler, void *ctx);
bool diagUnregisterCmdHandle(uint8_t type);

/* One ready-made packet; false for NULL or 0. */
bool diagOutputPacket(const void *data, unsigned size);
/* The head of `cmd` (len = size + 8) and the data. */
bool diagOutputPacket2(const diagMsgHead_t *cmd, const void *data, unsigned size);
/* The head of `cmd` (len = 8 + sub-header + data), a sub-header and the data. */
bool diagOutputPacket3(const diagMsgHead_t *cmd, const void *sub_header, unsigned sub_header_size,
                       const void *data, unsigned size);
/* Answers with the head of `cmd` alone. */
bool diagBadCommand(const diagMsgHead_t *cmd);

/* Runs the receive step at once (what the work item and the blue-screen poll
 * do). */
void diagRxProcess(void);

/* ---- AT commands over diag: a byte channel for the AT engine ---- */
typedef struct {
    uint32_t rxfifo_size;
    void (*notify)(void *ctx);
    void *context;
} diagAtCfg_t;

typedef struct diagAt diagAt_t;

diagAt_t *diagAtCreate(const diagAtCfg_t *cfg);
bool diagAtOpen(diagAt_t *d);
void diagAtClose(diagAt_t *d);
void diagAtDestroy(diagAt_t *d);
int diagAtRead(diagAt_t *d, void *buf, unsigned size);
int diagAtReadAvail(diagAt_t *d);
int diagAtWrite(diagAt_t *d, const void *data, unsigned length);

OSI_EXTERN_C_END

#endif
