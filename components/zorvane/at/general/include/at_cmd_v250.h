/* Handlers of the V.250 basic commands, the main UART's serial settings and
 * the general commands +CMEE, +CSCS and +CIND. The command table names them. */
#ifndef AT_CMD_V250_H
#define AT_CMD_V250_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleE(zv_at_cmd_t *cmd);
void atCmdHandleV(zv_at_cmd_t *cmd);
void atCmdHandleQ(zv_at_cmd_t *cmd);
void atCmdHandleX(zv_at_cmd_t *cmd);
void atCmdHandleZ(zv_at_cmd_t *cmd);
void atCmdHandleS0(zv_at_cmd_t *cmd);
void atCmdHandleS3(zv_at_cmd_t *cmd);
void atCmdHandleS4(zv_at_cmd_t *cmd);
void atCmdHandleS5(zv_at_cmd_t *cmd);
void atCmdHandleAndC(zv_at_cmd_t *cmd);
void atCmdHandleAndD(zv_at_cmd_t *cmd);
void atCmdHandleAndF(zv_at_cmd_t *cmd);
void atCmdHandleAndW(zv_at_cmd_t *cmd);
void atCmdHandleAndY(zv_at_cmd_t *cmd);
void atCmdHandleAndV(zv_at_cmd_t *cmd);
void atCmdHandleICF(zv_at_cmd_t *cmd);
void atCmdHandleIPR(zv_at_cmd_t *cmd);
void atCmdHandleIFC(zv_at_cmd_t *cmd);
void atCmdHandleCMEE(zv_at_cmd_t *cmd);
void atCmdHandleCSCS(zv_at_cmd_t *cmd);
void atCmdHandleCIND(zv_at_cmd_t *cmd);
void atCmdHandleCEER(zv_at_cmd_t *cmd);

/* Character sets of +CSCS (value, name); names match without regard to case. */
extern const zorv_ValueStrMap_t gCharSetVSMap[7];
/* Rates accepted by +IPR (0: automatic detection). */
extern const uint32_t baud_list[22];

/* What the handlers need of the channel and of other parts of the system.
 * Each slot left NULL takes the system's own function; tests and the
 * application's virtual channels may replace single slots. */
typedef struct {
    uint32_t baud_max;
    uint32_t baud_min;
    bool format_support[7]; /* indexed by the +ICF format */
    bool parity_support[4]; /* indexed by the +ICF parity */
} zorv_v250_dev_attr_t;

typedef struct {
    bool baud_flag;
    uint32_t baud_value;
    bool ifc_flag;
    uint8_t ifc_tx;
    uint8_t ifc_rx;
    bool icf_flag;
    uint8_t icf_format;
    uint8_t icf_parity;
} zorv_v250_sio_t;

typedef struct {
    uint8_t battchg, signal, service, sounder, message, call, roam, smsfull;
} zorv_v250_cind_t;

typedef struct {
    void (*resp)(struct zv_dispatch *engine, int32_t resultCode, int32_t code);
    int (*info)(struct zv_dispatch *engine, const char *text, size_t length, int padding);
    int (*dev_of)(struct zv_dispatch *engine); /* port index, -1 when unknown */
    int (*sim_of)(struct zv_dispatch *engine);
    const zorv_v250_dev_attr_t *(*attr_of)(struct zv_dispatch *engine);
    void (*set_sio_hw)(struct zv_dispatch *engine, zorv_v250_sio_t *param);
    uint32_t (*set_connect_format)(uint8_t x); /* the modem's ATX setting; 0 accepted */
    bool (*get_indicator)(zorv_v250_cind_t *out, int sim);
} zorv_v250_ops_t;

/* NULL restores the system's functions. */
void zorv_v250_set_ops(const zorv_v250_ops_t *ops);

OSI_EXTERN_C_END

#endif
