/* The network group of the AT command set: +COPS, +CREG, +CSQ, +CESQ and
 * +COPN, the SIM's flight-mode flag, and the handlers of the modem's network
 * indications, which keep the AT side's network state, pass registration and
 * signal changes to the open API's network thread and write the
 * registration reports (+CREG) that the host asked for. */
#ifndef ATS_NW_H
#define ATS_NW_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "osi_event_hub.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleCOPS(atCommand_t *cmd);
void atCmdHandleCREG(atCommand_t *cmd);
void atCmdHandleCSQ(atCommand_t *cmd);
void atCmdHandleCESQ(atCommand_t *cmd);
void atCmdHandleCOPN(atCommand_t *cmd);

/* How long +COPS waits for each modem answer it needs (ms). */
#define AT_COPS_RSP_TIMEOUT_MS 180000u

void atSetFlightModeFlag(uint8_t flag, uint8_t nSimID);
uint8_t atGetFlightModeFlag(uint8_t nSimID);
/* The operator's digits as text; the number of characters. */
int PrintOperID(char *s, const uint8_t *oper_id);
uint8_t Mapping_Creg_From_PsType(uint8_t pstype);

/* 0xFFFF once the module's start-up has finished. */
extern int zorv_init_done;
/* Which domain +CREG? reports (zorv_reg_mode_e). */
extern uint8_t zorv_creg_mode;

/* Registers the network indication handlers (AT event thread start). */
void atCfwNwInit(void);
void zorv_deal_nw_gprs_status_ind(uint8_t ind_type, const osiEvent_t *event);
void zorv_deal_ratchg_ind(uint8_t option, uint8_t rat, uint8_t nw_status, uint8_t nSim);

/* The +CREG report of a registration change, by the SIM's presentation mode
 * (1: state; 2: state, area, cell and access technology); written only when
 * what it shows changed since the last report. */
void atNwReportCreg(uint8_t nSim);

OSI_EXTERN_C_END

#endif
