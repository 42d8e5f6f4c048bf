/* The module maker's network information and cell-information commands. */
#ifndef ZORV_AT_NETWORK_H
#define ZORV_AT_NETWORK_H

#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

/* How signal figures are shown (set through the configuration command):
 * rssi_mode 0 shows the LTE RSSI negated; rxlev_mode nonzero shows GSM
 * levels as level - 111 dBm; sinr_mode nonzero shows SINR indexes as
 * SINR / 2 - 23 dB. All 0 at start. */
typedef struct {
    uint8_t rssi_mode;
    uint8_t rxlev_mode;
    uint8_t sinr_mode;
} zorv_nw_param_calib_cfg_s;
extern zorv_nw_param_calib_cfg_s zorv_nw_param_cfg;
/* Extra +ZCELLINFO fields (the "zcellinfo/fmt" setting). */
extern uint8_t g_zcellinfoFormat;
/* The +ZCSQ report switch (no report is produced from it). */
extern uint8_t zorv_zcsq_report_flag;

void zorv_exec_znwinfo_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zcsq_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zceer_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zlts_cmd(zv_at_cmd_t *cmd);
/* The extended-error category switch (0..1), kept in
 * "/configzceercatcfg.nv" and read at the first use. */
extern uint8_t zceercatcfg;
void zorv_exec_zceercatcfg_cmd(zv_at_cmd_t *cmd);
/* +ZCELLINFO, +ZCELL and +ZCELLEX share one handler, chosen by name. */
void zorv_exec_zcellinfo_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zeng_cmd(zv_at_cmd_t *cmd);
/* +ZNWLOCK "lte": the LTE lock, then a radio cycle. */
void zorv_exec_znwlock_cmd(zv_at_cmd_t *cmd);
/* +ZNWCFG and its sub-settings, +ZLOCREL, +ZPTWEDRXS, +ZCELLSELECTCFG. */
void zorv_exec_znwcfg_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zlocrel_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zptwedrxs_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zcellselect_cfg_cmd(zv_at_cmd_t *cmd);
/* The byte counters: +ZGDCNT, +ZPDPGDCNT and the automatic save +ZAUGDCNT
 * (whose timer saves each SIM's counters through "ZMsgProcess"). */
void zorv_exec_zgdcnt_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zpdpgdcnt_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zaugdcnt_cmd(zv_at_cmd_t *cmd);
void zorv_zgdcnt_auto_timer_start(uint8_t nSim);
/* The default PDN (+ZDFTPDN?) and the PDN retry timers (+ZPDPTIMER). */
void zorv_exec_zdftpdn_cmd(zv_at_cmd_t *cmd);
/* The black cells (+ZBLACKCELL) and the black-list function (+ZBLACKCELLCFG). */
void zorv_exec_zblackcell_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zblackcellcfg_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zpdptimer_cmd(zv_at_cmd_t *cmd);
/* The full frequency scan of all operators' cells (+ZOPS), one at a time. */
void zorv_exec_zops_cmd(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif
