/* The words that start the modem processor, in the system-control block and
 * the modem's idle block, and the modem's control register.
 *
 * The modem's boot code checks the release word and jumps to the entry
 * address once this processor clears its reset; it then writes its control
 * register, so that a change of that register tells this side it runs. */
#ifndef HAL_CP_BOOT_H
#define HAL_CP_BOOT_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_SYS_CTRL_BASE 0x50100000u
/* Writing HAL_CP_RESET_CLEAR_ALL clears the modem CPU's four reset bits. */
#define REG_SYS_CTRL_CP_RESET_CLEAR (REG_SYS_CTRL_BASE + 0x50u)
#define HAL_CP_RESET_CLEAR_ALL 15u
/* Reset and clock gates of this processor's modules (one bit each). */
#define REG_SYS_CTRL_AP_RESET_SET (REG_SYS_CTRL_BASE + 0x60u)
#define REG_SYS_CTRL_AP_RESET_CLEAR (REG_SYS_CTRL_BASE + 0x64u)
/* Reset-set word of the always-on AHB: bit 0 resets its system side (the
 * always-on IFC's channels), which ends a transfer that no longer moves. */
#define REG_SYS_CTRL_AON_AHB_RESET_SET (REG_SYS_CTRL_BASE + 0x68u)
#define SYS_CTRL_SET_AON_AHB_RST_ID_SYS (1u << 0)
#define REG_SYS_CTRL_AP_CLOCK_ENABLE (REG_SYS_CTRL_BASE + 0x70u)
#define REG_SYS_CTRL_AP_CLOCK_DISABLE (REG_SYS_CTRL_BASE + 0x74u)
#define SYS_CTRL_MODULE_LZMA (1u << 0)
/* Block of the words above (the PSM words of the modem follow at 0x1F8). */
#define REG_SYS_CTRL_LOW_SIZE 0x100u

/* Reserved words: the time spent in PSM in units of 10 ms (0 unless the
 * boot restores from PSM), then the modem's control register. */
#define REG_SYS_CTRL_PSM_TIME (REG_SYS_CTRL_BASE + 0x200u)
#define REG_SYS_CTRL_CP_CONTROL (REG_SYS_CTRL_BASE + 0x204u)
#define REG_SYS_CTRL_RESERVED_SIZE 0x10u
/* What the modem writes to its control register once it runs. */
#define HAL_CP_CONTROL_RUNNING 0x00000001u

/* The modem's idle block: release word and entry address. */
#define REG_CP_RELEASE_WORD 0x50094008u
#define REG_CP_ENTRY_ADDRESS 0x5009400Cu
/* The value the modem's boot code agrees on. */
#define HAL_CP_RELEASE_MAGIC 0x43505253u /* "SRPC" read little-endian */

/* Mail word 30: how this processor booted, as the modem reads it. */
#define HAL_MAILBOX_WORD_CP_BOOT_MODE 30u
#define HAL_CP_BOOT_MODE_NORMAL 0u
#define HAL_CP_BOOT_MODE_CALIB 2u
#define HAL_CP_BOOT_MODE_BBAT 3u
#define HAL_CP_BOOT_MODE_PSM_RESTORE 4u
#define HAL_CP_BOOT_MODE_CALIB_POST 5u

#ifdef __cplusplus
namespace hal {
inline Reg<> &regAt(uint32_t address) { return *reinterpret_cast<Reg<> *>(uintptr_t(address)); }
} // namespace hal
#endif

#endif
