/* The ADI bus: the serial link to the power-management chip (PMIC).
 *
 * Every PMIC register is 16 bits wide and has a 32-bit "ADI address" in the
 * window at REG_ADI_PMIC_BASE. A write is a store to that address; a read is a
 * command to the bus master followed by a poll of its data word, which echoes
 * the register index so that a transaction mixed up with another one (the
 * modem drives the same bus) is caught. Every transaction takes hardware
 * spinlock 0 with interrupts masked. */
#ifndef HAL_ADI_BUS_H
#define HAL_ADI_BUS_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_ADI_MST_BASE 0x50300000u  /* bus master registers */
#define REG_ADI_PMIC_BASE 0x50308000u /* PMIC register window */
#define REG_ADI_WINDOW_SIZE 0x10000u  /* master and window together */

#define ADI_STATUS_WRITE_BUSY (1u << 4)  /* status: a write is still in progress */
#define ADI_RD_CMD_ADDR_MASK 0x1ffffu    /* read command: register address bits */
#define ADI_RD_DATA_BUSY (1u << 31)      /* read data: not ready yet */
#define ADI_RD_DATA_INDEX_SHIFT 16       /* read data bits 16..30: the register index */
#define ADI_RD_DATA_INDEX_MASK 0x7fffu
#define ADI_RD_DATA_VALUE_MASK 0xffffu

/* The two configuration words of the bus master (clock divider and channel
 * arbitration, as the hardware requires them). */
#define ADI_CFG0_VALUE 0x00000011u
#define ADI_CFG1_VALUE 0x0000a520u

#ifdef __cplusplus
namespace hal {

struct AdiMaster {
    Reg<> cfg0;         /* 0x00 */
    Reg<> cfg1;         /* 0x04 */
    RegGap<0x20> gap0;  /* 0x08 */
    Reg<> rd_cmd;       /* 0x28 read command: ADI address & 0x1ffff */
    Reg<> rd_data;      /* 0x2c busy, echoed index, value */
    Reg<> status;       /* 0x30 bit 4: write in progress */
};
static_assert(sizeof(AdiMaster) == 0x34, "ADI master layout");

inline AdiMaster &adiMaster() { return *reinterpret_cast<AdiMaster *>(REG_ADI_MST_BASE); }

} // namespace hal
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Programs the bus master's configuration words: at start-up and after a
 * power-down of the core. */
void halAdiBusInit(void);
void halAdiBusResume(void);

/* The 16-bit value of the PMIC register at ADI address `reg`. An echo that
 * does not match the register is fatal. */
uint32_t halAdiBusRead(uint32_t reg);
void halAdiBusWrite(uint32_t reg, uint32_t value);
/* Writes (value & mask) | (old & ~mask), reading the old value only when
 * mask is not 0xffff; returns the value written. */
uint32_t halAdiBusChange(uint32_t reg, uint32_t mask, uint32_t value);
/* The same for (reg, mask, value) triples ended by a 0 register, all inside
 * one critical section. */
void halAdiBusBatchChange(uint32_t reg, uint32_t mask, uint32_t value, ...);

#ifdef __cplusplus
}
#endif

#endif
