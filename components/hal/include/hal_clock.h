/* Clocks of the application side: start-up (the fixed register sequence,
 * the system PLL and the external RAM), the system clock divider, shared
 * clock outputs (26 MHz reference, camera master clock), divider
 * arithmetic, the chip id and the warm-boot entry read by the boot ROM. */
#ifndef HAL_CLOCK_H
#define HAL_CLOCK_H

#include "hal_reg.h"
#include "osi_compiler.h"

/* Register blocks. */
#define REG_AP_CLK_BASE 0x08800000u    /* PLL, system clock, clock outputs, chip id */
#define REG_PSRAM_CTRL_BASE 0x08801000u /* external RAM controller and PHY */
#define REG_CP_IDLE_BASE 0x50094000u   /* reserved words of the modem's idle block */

/* Frequencies. */
#define HAL_XTAL_FREQ 26000000u
#define HAL_SYSPLL_FREQ 1000000000u
#define HAL_SYSCLK_MAX_FREQ 400000000u
#define HAL_SYSCLK_BOOT_DIVIDER 7u /* 200 MHz until the clock manager starts */

/* ap_clk fields. */
#define CLK_PLL_ENABLE (1u << 0)
#define CLK_PLL_LOCKED (1u << 0)
#define CLK_SYS_SEL_PLL (1u << 0) /* 0: the 26 MHz crystal */
#define CLK_SYS_DIV_MASK 0xfu     /* half-divider index */
#define CLK_26M_OUT_ENABLE (1u << 0)
#define CLK_26M_PATH(user) ((uint32_t)(user) << 1) /* one enable per clock26MUser_t */
#define CLK_CAM_ENABLE (1u << 31)
#define CLK_CAM_PASS_26M (1u << 30)
#define CLK_CAM_DIV_MASK 0xffffu
#define CLK_CODEC_FROM_CAM (1u << 0)
/* The chip id register's upper half. */
#define HAL_CHIP_MODEL_ID 0x5a31u

#define HAL_SYSPLL_LOCK_TIMEOUT_US 1000u

/* psram_ctrl fields. */
#define PSRAM_DLL_START (1u << 0)
#define PSRAM_DLL_DONE (1u << 28)
#define PSRAM_DLL_RESULT_MASK 0xffu
#define PSRAM_DLL_RESULT_FAILED 0xffu
#define PSRAM_CTRL_RESET_HELD (1u << 0)
#define PSRAM_CMD_RESET 0x000000ffu    /* global reset */
#define PSRAM_CMD_MR0 0x00000013u      /* mode register 0: latency and drive */
#define PSRAM_CMD_MR4 0x00000440u      /* mode register 4: refresh rate */

/* Warm-boot words read by the boot ROM on wake. */
#define HAL_WARM_BOOT_VALID 0xa5c35a3cu

#ifdef __cplusplus
namespace hal {
struct ApClk {
    Reg<> pll_ctrl;       /* 0x00 CLK_PLL_ENABLE */
    Reg<> pll_status;     /* 0x04 CLK_PLL_LOCKED */
    Reg<> sys_clk_sel;    /* 0x08 CLK_SYS_SEL_PLL */
    Reg<> sys_clk_div;    /* 0x0c half-divider index */
    Reg<> clk26m_ctrl;    /* 0x10 output enable and the users' paths */
    Reg<> cam_clk_ctrl;   /* 0x14 enable, 26 MHz pass-through, divider */
    Reg<> codec_clk_ctrl; /* 0x18 codec master clock source */
    RegGap<4> _gap0;
    Reg<> bus_clk_en;     /* 0x20 start-up sequence: bus clocks */
    Reg<> periph_clk_en;  /* 0x24 peripheral clocks */
    Reg<> xtal_ctrl;      /* 0x28 crystal buffers */
    Reg<> clk_div_cfg;    /* 0x2c bus dividers */
    RegGap<0xff0 - 0x30> _gap1;
    Reg<> chip_id;        /* 0xff0 model id << 16 | revision */
};
struct PsramCtrl {
    Reg<> dll_ds0;     /* 0x00 write PSRAM_DLL_START; done bit, result byte */
    Reg<> dll_ds1;     /* 0x04 */
    Reg<> phy_pad_cfg; /* 0x08 */
    Reg<> dll_cnt_ds0; /* 0x0c trained delay of data strobe 0 */
    Reg<> dll_cnt_ds1; /* 0x10 */
    Reg<> dll_cnt_ac;  /* 0x14 address/command delay */
    Reg<> ctrl_reset;  /* 0x18 PSRAM_CTRL_RESET_HELD; write 0 to release */
    Reg<> qos;         /* 0x1c */
    Reg<> mc_cfg;      /* 0x20 */
    Reg<> dev_cmd;     /* 0x24 a device command (PSRAM_CMD_*) */
};
struct CpIdleWords {
    Reg<> warm_boot_valid; /* 0x00 HAL_WARM_BOOT_VALID when the entry is set */
    Reg<> warm_boot_entry; /* 0x04 */
};
inline ApClk &apClk() { return *reinterpret_cast<ApClk *>(REG_AP_CLK_BASE); }
inline PsramCtrl &psramCtrl() { return *reinterpret_cast<PsramCtrl *>(REG_PSRAM_CTRL_BASE); }
inline CpIdleWords &cpIdleWords() { return *reinterpret_cast<CpIdleWords *>(REG_CP_IDLE_BASE); }
} // namespace hal
#endif

OSI_EXTERN_C_BEGIN

/* Users of the 26 MHz reference output (bit flags). */
typedef enum {
    CLK_26M_USER_AUDIO = 1,
    CLK_26M_USER_WCN = 2,
    CLK_26M_USER_ADC = 4,
    CLK_26M_USER_AUX1 = 8,
} clock26MUser_t;

/* Users of the camera master clock. */
typedef enum {
    CLK_CAMA_USER_CAMERA = 1,
    CLK_CAMA_USER_AUDIO = 2,
} cameraUser_t;

/* Camera clock frequency in MHz; 26 passes the 26 MHz clock through. */
typedef enum {
    CAMA_CLK_OUT_FREQ_26M = 26,
} cameraClk_t;

/* External RAM training result. */
typedef struct {
    uint32_t dll_cnt_ds0;
    uint32_t dll_cnt_ds1;
    uint32_t dll_cnt_ac;
} dllTrain_t;

/* Half-divider entries: output = 2 * input / entry. */
extern const uint8_t gHalfDividerDiv[16];
/* Current users of the 26 MHz output, and of the camera clock (0 = free). */
extern uint32_t gClock26MUseMap;
extern uint32_t gCameraClkFlag;

/* Stage 1, before anything else: the fixed clock sequence, all mail words
 * cleared, the clock start-up spinlock released. `whence` tells a cold boot
 * (0) from a wake-up; the sequence is the same. */
void halClockInit(uint32_t whence);
/* Stage 1: start the system PLL, wait for lock (false after the time-out),
 * then run the system clock from it at the boot frequency. */
void halSysPllStart(void);
bool halSysPllWaitLocked(uint32_t timeout_us);
void halSysClkSwitchToPll(void);
/* External RAM: cold start with device initialisation, or the wake-up
 * start that keeps its content. */
void halRamInit(void);
void halRamWakeInit(void);

/* The chip id word; a chip of another model stops the system. */
uint32_t halGetChipId(void);

void halClock26MRequest(clock26MUser_t user);
void halClock26MRelease(clock26MUser_t user);
void halCameraClockRequest(cameraUser_t user, cameraClk_t Mclk);
void halCameraClockRelease(cameraUser_t user);

/* System clock from the PLL through the half divider, at most 400 MHz. */
void halChangeSysClk(uint32_t freq);
uint32_t halSysClkSupportedFreq(uint32_t freq);
uint32_t halGetSysClkFreq(void);

/* Divider arithmetic (see the implementation for the exact rules). */
uint32_t halCalcDivider20(uint32_t input, uint32_t output);
uint32_t halCalHalfDivider(uint32_t input, uint32_t output);
uint32_t halHalfDividerOutFreq(uint32_t input, uint32_t divider);

/* Where a core woken from deep sleep resumes (read by the boot ROM); NULL
 * clears it. */
void halSetWarmBootEntry(void (*entry)(void));
/* Per-device clock gates are automatic on this chip: does nothing. */
void halSetDeviceClockEnable(const char *name, bool enable);

OSI_EXTERN_C_END

#endif
