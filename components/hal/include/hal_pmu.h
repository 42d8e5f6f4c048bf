/* The PMU: power domains and voltages of the PMIC, boot cause and boot mode,
 * the time base after PSM, the final step of every shutdown, and the core's
 * power-down through the idle controller. */
#ifndef HAL_PMU_H
#define HAL_PMU_H

#include "osi_compiler.h"
#include "osi_pm.h"

OSI_EXTERN_C_BEGIN

/* Power-domain tags: four ASCII letters as a little-endian word. */
#define HAL_POWER_SD OSI_MAKE_TAG('S', 'D', ' ', ' ')
#define HAL_POWER_USB OSI_MAKE_TAG('U', 'S', 'B', ' ')
#define HAL_POWER_LCD OSI_MAKE_TAG('L', 'C', 'D', ' ')
#define HAL_POWER_MEM OSI_MAKE_TAG('M', 'E', 'M', ' ')
#define HAL_POWER_WCN OSI_MAKE_TAG('W', 'C', 'N', ' ')
#define HAL_POWER_SIM0 OSI_MAKE_TAG('S', 'I', 'M', '0')
#define HAL_POWER_SIM1 OSI_MAKE_TAG('S', 'I', 'M', '1')
#define HAL_POWER_VIO1 OSI_MAKE_TAG('V', 'I', 'O', '1')
#define HAL_POWER_VDD2 OSI_MAKE_TAG('V', 'D', 'D', '2')
#define HAL_POWER_CAMA OSI_MAKE_TAG('C', 'A', 'M', 'A')
#define HAL_POWER_CAMD OSI_MAKE_TAG('C', 'A', 'M', 'D')
#define HAL_POWER_CAMFLASH OSI_MAKE_TAG('C', 'A', 'M', 'F')
#define HAL_POWER_DCPA OSI_MAKE_TAG('D', 'C', 'P', 'A')
#define HAL_POWER_VBATRF OSI_MAKE_TAG('V', 'B', 'R', 'F')
#define HAL_POWER_BACK_LIGHT OSI_MAKE_TAG('B', 'A', 'C', 'K')
#define HAL_POWER_ANALOG OSI_MAKE_TAG('A', 'N', 'A', 'L')
#define HAL_POWER_KEYLED OSI_MAKE_TAG('K', 'E', 'Y', 'L')
#define HAL_POWER_SPIMEM OSI_MAKE_TAG('S', 'P', 'I', 'M')
#define HAL_POWER_DCXO OSI_MAKE_TAG('D', 'C', 'X', 'O')
#define HAL_POWER_VIBR OSI_MAKE_TAG('V', 'I', 'B', 'R')
#define HAL_POWER_NONE OSI_MAKE_TAG('N', 'O', 'N', 'E')

/* A voltage in mV that means "leave the voltage as it is". */
#define HAL_POWER_MV_KEEP 1101

/* One row of the start-up domain table. */
typedef struct {
    uint32_t id;
    uint8_t enabled;
    uint8_t lp_enabled;
    uint16_t mv;
    uint8_t init_phase;
} zv_power_domain_s;
/* Ended by a row with id HAL_POWER_NONE. Phase 0 rows are applied by
 * halPmuInit, phase 1 rows by the board start-up. */
extern const zv_power_domain_s zv_power_domain_table[];

/* The adjustable domains' voltage ranges. */
typedef struct {
    uint32_t id;
    uint32_t step_uv;
    uint32_t min_uv;
    uint32_t max_uv;
} halPmuPowerLevel_t;
#define HAL_PMU_POWER_LEVEL_COUNT 10
extern const halPmuPowerLevel_t pmic_power_level_table[HAL_PMU_POWER_LEVEL_COUNT];

/* True (also for unknown tags, which change nothing). */
bool halPmuSwitchPower(uint32_t id, bool enabled, bool lp_enabled);
/* False for an unknown tag or a voltage outside the domain's range;
 * HAL_POWER_MV_KEEP changes nothing and is true. */
bool halPmuSetPowerLevel(uint32_t id, uint32_t mv);
/* False for a level above 15. */
bool halPmuSetCamFlashLevel(uint8_t level);

/* Stage 1: unlocks the power registers, applies the start-up settings and
 * the phase-0 domains, then sets the time base and the boot cause and mode.
 * `whence` names the caller in the trace. */
void halPmuInit(uint32_t whence);
void halPmuCheckPsm(void);
void halBootCauseMode(void);
/* True when this start is a wake-up from PSM, known before halPmuInit sets
 * the boot mode: the PMIC's PSM marker, read without clearing it (the boot
 * ROM leaves the bus usable; halPmuCheckPsm consumes the marker). */
bool halPmuIsPsmWakeup(void);
/* The PSM counter (80 ms ticks since the last power-down). */
uint32_t halPmuReadPsmInitCnt(void);
/* Seconds since 2000-01-01 00:00:00 from the RTC. */
uint32_t halPmuRtcReadSecond(void);
void halPmuPsmPrepare(void);
/* The board's set-up of the external NOR flash's pins, registered by the
 * board's users before the flash is powered: 0 or a failure code. */
void halPmuSetExtFlashPinInit(int (*pin_init)(void));
/* Powers the external NOR flash's interface ("SPI6") on first use: its pins
 * through the registered pin set-up, then its bus clock; the flash is
 * identified at its next open. Returns the pin set-up's result (0), or
 * HAL_PMU_EXT_FLASH_NO_PINS when no pin set-up is registered. */
#define HAL_PMU_EXT_FLASH_NO_PINS (-1)
int halPmuExtFlashPowerOn(void);
/* The last step of every shutdown; `wake_uptime` is the up-time (ms) at which
 * the system is to start again, INT64_MAX for never. */
void halShutdown(int mode, int64_t wake_uptime) OSI_NO_RETURN;

void halPmuEnterPm1(void);
void halPmuAbortPm1(void);
void halPmuExitPm1(void);
void halPmuEnterPm2(void);
void halPmuAbortPm2(void);
void halPmuExitPm2(void);

/* ---- the core's power-down (idle controller) ---- */
/* Set in a wake-up source word when the power-down did not happen. */
#define HAL_WAKE_SOURCE_ABORTED 0x80000000u
/* The modem side is idle and its next event is at least `min_ticks32k`
 * ticks of the 32 kHz counter away. */
bool halIdleModemAllowsSuspend(uint32_t min_ticks32k);
/* Powers the core down (PM1 or PM2) for at most `sleep_ms` (INT64_MAX: no
 * wake timer) and returns the wake-up source. Interrupts are masked. */
uint32_t halCpuSuspend(osiSuspendMode_t mode, int64_t sleep_ms);
/* The 32 kHz sleep for at most `sleep_ms`; returns the wake-up source. */
uint32_t halSleep32k(int64_t sleep_ms);

OSI_EXTERN_C_END

#endif
