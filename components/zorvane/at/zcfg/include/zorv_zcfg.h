/* +ZCFG, the module's configuration command: AT+ZCFG="<name>"[,values...]
 * reads or changes one sub-setting and AT+ZCFG=? lists them all. The
 * dispatcher serves any table of sub-settings (the maker's other
 * configuration commands share it). */
#ifndef ZORV_ZCFG_H
#define ZORV_ZCFG_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    const char *pCmdName;                      /* null ends the table */
    void (*pCmdHandler)(atCommand_t *cmd);     /* parameter 1 is the name */
    const char *test_info;                     /* "": the handler prints; null: not listed */
} ZCFG_SCmdListStruct;

void zorv_cfg_common_handler(atCommand_t *cmd, const ZCFG_SCmdListStruct *table);
void zorv_exec_zcfg_cmd(atCommand_t *cmd);

#define ZORV_CREG_MODE_FILE "/config/creg_mode.nv"
#define ZORV_CREG_EMERGENCY_FILE "/config/creg_report_emergency.nv"
#define ZORV_ZCELLINFO_FMT_FILE "/config/zcellinfo_fmt_cfg.nv"
#define ZORV_CCHO_FMT_FILE "/config/ccho_fmt_cfg.nv"

extern uint8_t zorv_creg_report_emergency; /* default 1 */
extern uint8_t g_cchoFormat;
extern uint8_t zv_pdp_retrytimes;
extern uint8_t zorv_dtr_gsm_cfg;

/* Start-up loads (a failed read is only traced; the value stays). */
void zorv_creg_emergency_read(void);
void zorv_read_ccho_fmt_from_nv(void);

/* "hh:hh:hh:hh:hh:hh" (17 characters, either case) into 6 bytes. */
bool zorv_str2mac(const char *text, uint8_t mac[6]);

OSI_EXTERN_C_END

#endif
