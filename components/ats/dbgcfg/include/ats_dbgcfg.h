/* +ZDBGCFG and +ZFTEST: the maker's debug and service settings under
 * sub-command names, dispatched like +ZCFG's rows.
 *
 * What changes a module's debug behaviour or destroys data (trace ports,
 * watchdog and blue-screen settings, packet capture, the maker's trace
 * switch, deleting and formatting) is taken only where the debug tools may
 * change a module (drvDebugWriteAllowed: a production or debug boot, or the
 * unlock setting); elsewhere it answers +CME ERROR: 3. Queries stay open. */
#ifndef ATS_DBGCFG_H
#define ATS_DBGCFG_H

#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

#define ZORV_CPLOG_DEVICE_FILE "/config/cplog_device_cfg.nv"

/* The modem-log output device (5 at start). */
extern uint8_t zorv_cp_valid_device;
extern uint8_t sys_wdt_enable;
extern int merge_flag;
/* Erases counted per 4 KiB sector of the file-system partition. */
extern uint16_t *zorv_erase_cnt_buf;
extern uint32_t zorv_erase_total;

void zorv_flash_erase_count_update(uint32_t flash_addr, uint32_t size);
/* Start-up stage 3: the saved modem-log device (kept when unreadable). */
void zorv_cp_device_read(void);
/* 0, or 50 when something could not be removed. */
int zorv_rmdir_ex(const char *path);

void zorv_exec_zdbgcfg_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zftest_cmd(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif
