/* Register map of the PMIC (model 3640) as ADI addresses: 16-bit registers
 * at 32-bit steps in the window at REG_ADI_PMIC_BASE. Read and write them
 * with halAdiBusRead/halAdiBusWrite (hal_adi_bus.h). */
#ifndef HAL_PMIC_REG_H
#define HAL_PMIC_REG_H

#include "hal_adi_bus.h"

#define PMIC_REG(offset) (REG_ADI_PMIC_BASE + (offset))

/* ---- interrupt block, watchdog ---- */
#define PMIC_WDG_LOAD_LOW PMIC_REG(0x040)
#define PMIC_WDG_LOAD_HIGH PMIC_REG(0x044)
#define PMIC_WDG_CTRL PMIC_REG(0x048)
#define PMIC_WDG_CTRL_IRQ_EN (1u << 0)
#define PMIC_WDG_CTRL_RUN (1u << 1)
#define PMIC_WDG_CTRL_NEW (1u << 2)
#define PMIC_WDG_CTRL_RST_EN (1u << 3)
#define PMIC_INT_MASK_STATUS PMIC_REG(0x0c0)
#define PMIC_INT_EN PMIC_REG(0x0c8)
#define PMIC_INT_RTC (1u << 1)
#define PMIC_INT_EIC (1u << 4)
/* The PMIC's interrupt output is wired to this GPIO of the chip. */
#define PMIC_INT_GPIO 6u

/* ---- external-interrupt controller (EIC): sixteen inputs ---- */
#define PMIC_EIC_DATA PMIC_REG(0x280)  /* input levels (of inputs enabled in DMSK) */
#define PMIC_EIC_DMSK PMIC_REG(0x284)
#define PMIC_EIC_IEV PMIC_REG(0x294)   /* 1: trigger on high level */
#define PMIC_EIC_IE PMIC_REG(0x298)
#define PMIC_EIC_MIS PMIC_REG(0x2a0)
#define PMIC_EIC_IC PMIC_REG(0x2a4)
#define PMIC_EIC_TRIG PMIC_REG(0x2a8)
#define PMIC_EIC_CTRL(n) PMIC_REG(0x2c0 + 4 * (n)) /* debounce in ms */
#define PMIC_EIC_CTRL_DBNC_CNT_MASK 0x0fffu
#define PMIC_EIC_CTRL_DBNC_EN (1u << 14)
#define PMIC_EIC_COUNT 16u
#define PMIC_EIC_CHGR_INT 0u
#define PMIC_EIC_PBINT 1u /* the power key, low while pressed */

/* ---- auxiliary ADC: 12-bit conversions of one channel at a time ---- */
#define PMIC_ADC_CFG_CTRL PMIC_REG(0x300)
#define PMIC_ADC_CFG_CTRL_RUN (1u << 0)   /* start; reads 1 while converting */
#define PMIC_ADC_CFG_CTRL_STOP (1u << 1)  /* abandon a conversion */
#define PMIC_ADC_CFG_CTRL_ON (1u << 12)
#define PMIC_ADC_SW_CH_CFG PMIC_REG(0x304)
#define PMIC_ADC_SW_CH_CFG_CHANNEL(n) ((uint32_t)(n) & 0x1fu)
#define PMIC_ADC_SW_CH_CFG_BIT6 (1u << 6)
#define PMIC_ADC_SW_CH_CFG_SCALE(n) (((uint32_t)(n) & 3u) << 9)
#define PMIC_ADC_INT_EN PMIC_REG(0x308)
#define PMIC_ADC_INT_CLR PMIC_REG(0x30c)
#define PMIC_ADC_INT_RAW PMIC_REG(0x310)  /* bit 0: a result is ready */
#define PMIC_ADC_INT_READY (1u << 0)
#define PMIC_ADC_DAT PMIC_REG(0x314)      /* bits 0-11 */
#define PMIC_ADC_REG_FIRST PMIC_ADC_CFG_CTRL
#define PMIC_ADC_REG_LAST PMIC_ADC_DAT
#define PMIC_ADC_CONVERSION_US 10u
#define PMIC_CAL_OUT_SEL PMIC_REG(0xd50)  /* calibration-output selector of channels 21-23 */

/* ---- RTC: days since 2000-01-01 plus hours, minutes and seconds ---- */
#define PMIC_RTC_SEC_CNT PMIC_REG(0x200)
#define PMIC_RTC_MIN_CNT PMIC_REG(0x204)
#define PMIC_RTC_HRS_CNT PMIC_REG(0x208)
#define PMIC_RTC_DAY_CNT PMIC_REG(0x20c)
#define PMIC_RTC_SEC_CNT_UPD PMIC_REG(0x210)
#define PMIC_RTC_MIN_CNT_UPD PMIC_REG(0x214)
#define PMIC_RTC_HRS_CNT_UPD PMIC_REG(0x218)
#define PMIC_RTC_DAY_CNT_UPD PMIC_REG(0x21c)
#define PMIC_RTC_SEC_ALM_UPD PMIC_REG(0x220)
#define PMIC_RTC_MIN_ALM_UPD PMIC_REG(0x224)
#define PMIC_RTC_HRS_ALM_UPD PMIC_REG(0x228)
#define PMIC_RTC_DAY_ALM_UPD PMIC_REG(0x22c)
#define PMIC_RTC_INT_EN PMIC_REG(0x230)
#define PMIC_RTC_INT_RAW_STS PMIC_REG(0x234)
#define PMIC_RTC_INT_CLR PMIC_REG(0x238)
#define PMIC_RTC_INT_MASK_STS PMIC_REG(0x23c)
#define PMIC_RTC_INT_ALARM (1u << 4)
#define PMIC_RTC_INT_SPG_UPD (1u << 7)
#define PMIC_RTC_INT_TIME_UPD (1u << 8)
#define PMIC_RTC_INT_ALARM_UPD (1u << 12)

/* ---- power domains ---- */
/* Power-down bits (1: off) and low-power-disable bits (1: the domain keeps
 * full power in the chip's low-power state), one bit per domain index. */
#define PMIC_LDO_PD_CTRL0 PMIC_REG(0xa00)  /* domains 0..15 */
#define PMIC_LDO_PD_CTRL1 PMIC_REG(0xa04)  /* domains 16..31 */
#define PMIC_LDO_LP_CTRL0 PMIC_REG(0xa08)
#define PMIC_LDO_LP_CTRL1 PMIC_REG(0xa0c)
/* Voltage code registers, one per adjustable domain (field at bit 0). */
#define PMIC_LDO_VOSEL(n) PMIC_REG(0xa20 + 4 * (n))
#define PMIC_FLASH_CTRL PMIC_REG(0xa50)    /* camera flash */
#define PMIC_FLASH_CTRL_EN (1u << 15)
#define PMIC_FLASH_CTRL_LEVEL_MASK 0xfu
#define PMIC_BLTC_CTRL PMIC_REG(0xa54)     /* backlight */
#define PMIC_BLTC_CTRL_EN (1u << 0)
#define PMIC_BLTC_CURRENT PMIC_REG(0xa58)
/* The LCD supply's configuration word, written by the boot supply set-up. */
#define PMIC_LDO_LCD_CFG PMIC_REG(0xa5c)
#define PMIC_LDO_LCD_CFG_BOOT 0x0016u
/* Low-power mode of the supplies in sleep, one bit per domain index (1: the
 * supply drops to its low-power mode while the chip sleeps). */
#define PMIC_SLP_LDO_LP_CTRL0 PMIC_REG(0xa60)
#define PMIC_BLTC_CURRENT_DEFAULT 0x0018u

/* ---- global block: identity, locks, start-up and reset ---- */
#define PMIC_CHIP_ID PMIC_REG(0xc00)
#define PMIC_CHIP_ID_VALUE 0x3640u
#define PMIC_MODULE_EN0 PMIC_REG(0xc08)
#define PMIC_RTC_CLK_EN0 PMIC_REG(0xc10)
#define PMIC_MODULE_EN0_WDG (1u << 2)    /* also the watchdog's bit in RTC_CLK_EN0 */
#define PMIC_MODULE_EN0_EIC (1u << 3)
#define PMIC_MODULE_EN0_ADC (1u << 5)
#define PMIC_PWR_WR_PROT PMIC_REG(0xc18)   /* power register lock */
#define PMIC_PWR_WR_PROT_KEY 0x6e7fu
#define PMIC_PWR_WR_PROT_UNLOCKED 0x8000u
#define PMIC_POR_SRC_FLAG PMIC_REG(0xc20)  /* why the PMIC powered the system on */
#define PMIC_POR_SRC_ALARM (1u << 6)
#define PMIC_POR_SRC_PBINT (1u << 8)       /* power key */
#define PMIC_POR_SRC_PBINT2 (1u << 9)      /* power key, second input */
#define PMIC_POR_SRC_EXT_RSTN (1u << 11)   /* reset pin */
#define PMIC_POR_SRC_KEY2_7S (1u << 12)    /* power key held 7 s */
#define PMIC_POR_SRC_PSM_TIMER (1u << 13)  /* PSM wake-up timer */
#define PMIC_POR_SRC_CLR PMIC_REG(0xc24)   /* bit 0: reset the latches (pulse) */
#define PMIC_POR_SRC_CLR_PULSE (1u << 0)
#define PMIC_SWRST_FLAG PMIC_REG(0xc28)    /* reset flags */
#define PMIC_SWRST_FLAG_SOFT (1u << 4)
#define PMIC_WDG_RST_FLAG PMIC_REG(0xc2c)  /* bit 0: the last reset was a watchdog's */
#define PMIC_WDG_RST_FLAG_SET (1u << 0)
#define PMIC_POR_RST_MODE PMIC_REG(0xc30)  /* boot or shutdown mode carried over a reset */
#define PMIC_SOFT_RST PMIC_REG(0xc34)      /* write PMIC_SOFT_RST_KEY: reset the chip */
#define PMIC_SOFT_RST_KEY 0x5254u
#define PMIC_BOOT_STRAP PMIC_REG(0xc38)    /* read by the boot ROM after a reset */
#define PMIC_BOOT_STRAP_DOWNLOAD (1u << 0)
#define PMIC_POWER_OFF PMIC_REG(0xc3c)     /* write PMIC_POWER_OFF_KEY: cut the power */
#define PMIC_POWER_OFF_KEY 0x4f46u
#define PMIC_DCDC_CFG PMIC_REG(0xc40)      /* start-up settings */
#define PMIC_DCDC_CFG_VALUE 0x0a33u
#define PMIC_LDO_REF_CFG PMIC_REG(0xc44)
#define PMIC_LDO_REF_CFG_VALUE 0x0104u

/* ---- PSM block: the timer that powers the system on again ---- */
#define PMIC_PSM_CTRL PMIC_REG(0xd00)
#define PMIC_PSM_CTRL_PSM 0x1605u          /* PSM: keep the always-on domain */
#define PMIC_PSM_CTRL_POWER_OFF 0x1601u
#define PMIC_PSM_CTRL_CLK_32K (1u << 3)    /* count on the 32 kHz clock */
#define PMIC_PSM_CTRL_CHARGE_BOOT (1u << 5)
#define PMIC_PSM_CTRL_WAKE_EN (1u << 7)    /* power on when the count is reached */
#define PMIC_PSM_STATUS PMIC_REG(0xd04)
#define PMIC_PSM_STATUS_READY (1u << 6)
#define PMIC_PSM_WR_GUARD PMIC_REG(0xd08)
#define PMIC_PSM_WR_GUARD_KEY 0x454eu
#define PMIC_PSM_MAGIC PMIC_REG(0xd0c)
#define PMIC_PSM_EPOCH_HIGH PMIC_REG(0xd10) /* seconds since 2000-01-01 */
#define PMIC_PSM_EPOCH_LOW PMIC_REG(0xd14)
#define PMIC_PSM_WAKE_CNT_HIGH PMIC_REG(0xd18) /* wake-up after this many 80 ms ticks */
#define PMIC_PSM_WAKE_CNT_LOW PMIC_REG(0xd1c)
#define PMIC_PSM_CNT_HIGH PMIC_REG(0xd20)  /* 80 ms ticks since the last power-down */
#define PMIC_PSM_CNT_LOW PMIC_REG(0xd24)
#define PMIC_PSM_CFG PMIC_REG(0xd28)
#define PMIC_PSM_CFG_VALUE 0x0c21u
#define PMIC_PSM_CLK_CFG PMIC_REG(0xd2c)
#define PMIC_PSM_CLK_CFG_VALUE 0x0003u
#define PMIC_PSM_POWER_DOWN PMIC_REG(0xd30) /* write PMIC_PSM_POWER_DOWN_KEY: enter PSM or power-off */
#define PMIC_PSM_POWER_DOWN_KEY 0x5044u
#define PMIC_PSM_TICK_MS 80u

/* ---- charger ---- */
#define PMIC_CHGR_CTRL0 PMIC_REG(0xe0c)
#define PMIC_CHGR_CTRL0_OFF (1u << 0)
#define PMIC_CHGR_CTRL0_TERM(n) (((uint32_t)(n) & 3u) << 1)
#define PMIC_CHGR_CTRL0_END_V(n) (((uint32_t)(n) & 3u) << 3)
#define PMIC_CHGR_CTRL0_CV_TRIM(n) (((uint32_t)(n) & 0x3fu) << 5)
#define PMIC_CHGR_CTRL0_START (1u << 12)
#define PMIC_CHGR_CTRL1 PMIC_REG(0xe10)
#define PMIC_CHGR_CTRL1_CUR(n) (((uint32_t)(n) & 0xfu) << 10)
#define PMIC_CHGR_STATUS PMIC_REG(0xe14)
#define PMIC_CHGR_STATUS_PRESENT (1u << 2)
#define PMIC_CHGR_STATUS_POWER_ON (1u << 3)
#define PMIC_CHGR_STATUS_CV (1u << 4)
#define PMIC_CHGR_STATUS_DCP (1u << 6)

/* Efuse of the PMIC: 32 blocks of 16 bits, read one at a time while the
 * efuse is enabled. */
#define PMIC_EFUSE_GLB_CTRL PMIC_REG(0x400)
#define PMIC_EFUSE_GLB_CTRL_EN (1u << 0)
#define PMIC_EFUSE_MODE_CTRL PMIC_REG(0x404)
#define PMIC_EFUSE_MODE_CTRL_RD_START (1u << 0) /* pulse */
#define PMIC_EFUSE_BLOCK_INDEX PMIC_REG(0x408) /* bits 0-4 */
#define PMIC_EFUSE_DATA_RD PMIC_REG(0x40c)
#define PMIC_EFUSE_STATUS PMIC_REG(0x410)
#define PMIC_EFUSE_STATUS_READY (1u << 0)
#define PMIC_EFUSE_STATUS_RD_DONE (1u << 1)
#define PMIC_EFUSE_STATUS_CLR PMIC_REG(0x414) /* write RD_DONE: acknowledge */
#define PMIC_EFUSE_BLOCK_COUNT 32u
#define PMIC_EFUSE_READ_US 20u

#endif
