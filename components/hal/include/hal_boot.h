/* Chip start-up helpers used by start-up stage 1: register sequences, the
 * MMU table and the hardware watchdog. */
#ifndef HAL_BOOT_H
#define HAL_BOOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Applies (address, value) pairs in order until address 0; address 1 is a
 * wait of `value` microseconds. */
void halApplyRegisters(uint32_t address, uint32_t value, ...);
/* The same from an array of pairs ending with address 0. */
void halApplyRegisterList(const uint32_t *list);

/* Builds the first-level MMU table: flat mapping, peripherals as device
 * memory, RAM, SRAM and the flash window as normal cached memory. */
void halMmuCreateTable(void);

/* The hardware watchdog. */
void halSysWdtConfig(uint32_t ms);
void halSysWdtStart(void);
void halSysWdtStop(void);
void halSysWdtFeed(void);

#ifdef __cplusplus
}
#endif

#endif
