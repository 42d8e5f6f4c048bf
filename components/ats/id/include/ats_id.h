/* Identity and version commands: who and what the module is (manufacturer,
 * model, revisions, IMEI), the production write of the IMEIs (+EGMR) and
 * the IMEI software-version number (+ZSVN and "/config/svn_str.nv"). */
#ifndef ATS_ID_H
#define ATS_ID_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

/* The build's identity strings. */
extern const char mob_usb_manufacturer[];
extern const char mob_model_id[];
extern const char mob_sw_rev[];
extern const char mob_intra_sw_rev[];
extern const char mob_sw_subrev[];
extern const char mob_sw_qinfrev[];
/* The SVN the modem receives inside the IMEISV: two digits, terminated. */
extern char mob_imeisv_svn[3];
extern char zorv_svn_str[3];

/* 1 only in a production boot; gates every write of device identity. Never
 * set by a command that any channel can send without the factory's set-up. */
extern uint8_t zorv_production_mode;

#define ZORV_SVN_FILE "/config/svn_str.nv"

/* True when `number` has exactly `len` characters, all decimal digits. */
bool utiImeiIsValidate(const char *number, unsigned len);
/* The Luhn check digit of exactly 14 decimal digits as a character, else 0. */
char utiAddImeiCheckSum(const char *number, unsigned len);

/* 0 when written (or unchanged), -1 for a bad value or a failed write. */
int zorv_write_zsvn(const char *svn);
/* Start-up: the stored SVN replaces the built-in one unless it is "FF". */
int zorv_read_zsvn(void);

/* The modem's 3GPP release (8..13), kept in its NV block 0: false when the
 * block cannot be read, or for a release out of range or any refused step
 * of the write (which also saves the modem's NV). */
bool zorv_get_3gpp_release_version(uint8_t *version, uint8_t nSim);
bool zorv_set_3gpp_release_version(uint8_t version, uint8_t nSim);

void atCmdHandleCGMI(zv_at_cmd_t *cmd);
void atCmdHandleCGMM(zv_at_cmd_t *cmd);
void atCmdHandleCGMR(zv_at_cmd_t *cmd);
void atCmdHandleCGSN(zv_at_cmd_t *cmd);
void atCmdHandleI(zv_at_cmd_t *cmd);
void atCmdHandleZGMR(zv_at_cmd_t *cmd);
void atCmdHandleCVERSION(zv_at_cmd_t *cmd);
void atCmdHandleCSUB(zv_at_cmd_t *cmd);
void atCmdHandleZINF(zv_at_cmd_t *cmd);
void atCmdHandleEGMR(zv_at_cmd_t *cmd);
void at_zsvn_cmd_func(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif
