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

/* Builds the MMU translation tables (declared with the access kinds in
 * hal_mmu.h, built in mmu.cpp) and invalidates the TLB: flat mapping with
 * everything unmapped faulting; the first MiB as pages with page 0 trapping
 * null pointers and the rest read-only ROM; ROM sections read-only; SRAM
 * pages cached read/write up to 0x00880000, device pages above; peripheral
 * registers as strongly-ordered sections; the flash window read-only
 * cached; external RAM as cached pages except its last 256 KiB, which stay
 * uncached for the Bluetooth controller's memory. */
void halMmuCreateTable(void);

/* The hardware watchdog. */
void halSysWdtConfig(uint32_t ms);
void halSysWdtStart(void);
void halSysWdtStop(void);
void halSysWdtFeed(void);
/* Runs at every feed, before the count reloads (the debug-host port's
 * stuck-transfer detection registers itself); NULL removes it. */
void halSysWdtSetFeedHook(void (*hook)(void));

#ifdef __cplusplus
}
#endif

#endif
