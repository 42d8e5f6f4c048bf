/* +CFUN: the radio of the channel's SIM on (1) or off (0, 4), and the reset
 * form (1,1); the power and sleep commands beside it. */
#ifndef ATS_CFUN_H
#define ATS_CFUN_H

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleCFUN(atCommand_t *cmd);

/* Power-down (+ZPOWD), reset (+ZRESET, +RESET and AT+CFUN=1,1), the
 * start-up bitmap (+ZRDY), sleep (+ZSCLK) and the sleep delay (S24). */
void atCmdHandleZPOWD(atCommand_t *cmd);
void atCmdHandleZRESET(atCommand_t *cmd);
void atCmdHandleZRDY(atCommand_t *cmd);
void atCmdHandleZSCLK(atCommand_t *cmd);
void zorv_exec_ats24_cmd(atCommand_t *cmd);

/* Sleep with data-inactivity rules (+ZSCLKEX); in production mode only, the
 * forced download mode (+ZDOWNLOAD) and the erase of the file-system
 * partition (+RSTSET). */
void atCmdHandleZSCLKEX(atCommand_t *cmd);
void zv_download_handler(atCommand_t *cmd);
void atCmdHandleRSTSET(atCommand_t *cmd);

/* The system settings by name (+SYSNV). */
void atCmdHandleSYSNV(atCommand_t *cmd);

/* The battery (+CBC) and the charger notices of the AT event thread. */
void atCmdHandleCBC(atCommand_t *cmd);
void atPmInit(void);

OSI_EXTERN_C_END

#endif
