/* The SIM commands of the AT command set. Each acts on the SIM bound to its
 * channel; the modem's answers finish the command on the AT event thread. */
#ifndef ATS_SIM_H
#define ATS_SIM_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

/* PIN-state texts of +CPIN, indexed by the modem's authentication state. */
extern const char *const gCpinStr[22];

void atCmdHandleCPIN(zv_at_cmd_t *cmd);
void atCmdHandleCLCK(zv_at_cmd_t *cmd);
void atCmdHandleCPWD(zv_at_cmd_t *cmd);
void atCmdHandleCPIN2(zv_at_cmd_t *cmd);
void atCmdHandleCPINR(zv_at_cmd_t *cmd);
void atCmdHandleCPINC(zv_at_cmd_t *cmd);
void atCmdHandleCIMI(zv_at_cmd_t *cmd);
void atCmdHandleCCID(zv_at_cmd_t *cmd);
void atCmdHandleCEID(zv_at_cmd_t *cmd);
void atCmdHandleCSIM(zv_at_cmd_t *cmd);
void atCmdHandleCCHO(zv_at_cmd_t *cmd);
void atCmdHandleCCHC(zv_at_cmd_t *cmd);
void atCmdHandleCGLA(zv_at_cmd_t *cmd);
void atCmdHandleCRSM(zv_at_cmd_t *cmd);
void zorv_exec_zpinc_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zdsim_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zesim_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zwritesim_cmd(zv_at_cmd_t *cmd);
void zorvane_exec_zsimstat_cmd(zv_at_cmd_t *cmd);
void zorvane_exec_zsimwritecnt_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zsimplmninfo_cmd(zv_at_cmd_t *cmd);

/* The +CME number of a modem error code (50 when it has none). */
int atSimCmeOf(uint32_t cfwError);

/* Decodes swapped-BCD digits (the ICCID's storage) into `out`, stopping at
 * the 0xF filler, the end of `size` input bytes or `outSize - 1` digits.
 * Returns the number of digits; `out` is always terminated. */
unsigned atSimBcdToDigits(const uint8_t *bcd, unsigned size, char *out, unsigned outSize);

OSI_EXTERN_C_END

#endif
