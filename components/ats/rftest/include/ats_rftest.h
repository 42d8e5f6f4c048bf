/* RF test and transmit-power commands (+ZRFPWRCFG over the open API's
 * per-band power range). Test mode puts the SIM's radio in
 * flight mode and the modem in its non-signalling test; the transmit and
 * receive settings sent to the modem are kept so that a running test is
 * stopped only with the setting that started it. */
#ifndef ATS_RFTEST_H
#define ATS_RFTEST_H

#include <stdbool.h>
#include <stdint.h>

#include "cfw_records.h"
#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    int32_t zorv_rssi; /* the last RSSI read */
    CFW_NW_NST_TX_PARA_CONFIG zorv_rxftm_para_config;
    CFW_NW_NST_TX_PARA_CONFIG zorv_rftest_para_config;
} Zorv_rftest_para_cfg;

extern Zorv_rftest_para_cfg zorv_rftest_para_cfg;
/* Test mode per SIM. */
extern bool zorv_nst_mode[2];
/* The test table mode (1 GSM, 3 LTE) of the current and previous command. */
extern uint8_t curr_netmode, last_netmode;

void zorv_exec_zrftestmode_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zrftest_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zrxftm_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zpwrbackoff_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zpwrgsm_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zrfpwrcfg_cmd(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif
