/* The module maker's board commands, thin front ends of the open API's GPIO
 * and pin functions (zv_gpio.h), of the external NOR flash's formatter
 * (zv_spi_flash.h) and of a registered soft-SIM adapter. Errors are plain
 * ERROR unless a command says otherwise. */
#ifndef ZORV_AT_HW_H
#define ZORV_AT_HW_H

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleZGPIOR(atCommand_t *cmd);
void atCmdHandleZGPIOW(atCommand_t *cmd);
void atCmdHandleZGPIOS(atCommand_t *cmd);
void atCmdHandleZPINS(atCommand_t *cmd);
void atCmdHandleZGPIOCFG(atCommand_t *cmd);
void atCmdHandleZEFSMKFS(atCommand_t *cmd);
void atCmdHandleZVSIM(atCommand_t *cmd);
void atCmdHandleZVSIMW(atCommand_t *cmd);

/* What the soft-SIM adapter fills in for +ZVSIM and +ZVSIMW. */
typedef struct {
    struct zv_dispatch *engine; /* the command's channel */
    int32_t resultCode;
    uint32_t report_code;
    char *rsp_buffer; /* 1500 bytes */
    uint16_t rsp_len;
    uint8_t padding;
} zv_vsim_adapt_at_resp_s;

/* The event the adapter gets, with {command, answer}. */
#define ZV_VSIM_ADAPT_AT_EVENT 0x87010003u
typedef struct {
    atCommand_t *cmd;
    zv_vsim_adapt_at_resp_s *resp;
} zv_vsim_adapt_at_req_s;

OSI_EXTERN_C_END

#endif
