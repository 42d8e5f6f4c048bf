/* Pin multiplexing: every pad carries one of several functions and has pull
 * and drive settings.
 *
 * Drivers select functions by a function-pad number:
 *   bits 0..11  the function index (1..244)
 *   bits 12..23 an explicit pad (1..97), 0 for the function's default pad
 *   bits 24..27 the select value to use on an explicit pad
 *
 * Pad control register: bits 0..3 the function select; bit 8 pull-down,
 * bit 9 pull-up, bits 10..11 pull-up strength (type-1 pads), bit 16 pull
 * override; bits 17..20 input/output forcing (output-enable override,
 * input, output-value override, output value). The drive strength lives in
 * the pad's analog register: 4 bits (0..15) at its offset + 3 on type-1
 * pads, 2 bits (0..3) on type-0 pads. Pads 1..94 lose their registers in
 * the deepest sleep; 95..97 are always on. */
#ifndef HAL_IOMUX_H
#define HAL_IOMUX_H

#include "osi_compiler.h"
#include "osi_pm.h"

#define HAL_IOMUX_FUN_COUNT 244u
#define HAL_IOMUX_PAD_COUNT 97u
#define HAL_IOMUX_SAVED_PAD_COUNT 94u /* pads in the sleep-powered block */
#define HAL_IOMUX_INIT_PAD_COUNT 19u

#define REG_IOMUX_BASE 0x08803000u     /* pads 1..94 */
#define REG_IOMUX_ANA_BASE 0x08804000u /* their analog registers, four pads each */
#define REG_AON_IOMUX_BASE 0x5010b000u /* pads 95..97, analog register at +0x10 */
/* SIM-pad control: bit 7 selects the GPIO path of the second SIM's data
 * pad (module pin 2, GPIO 30). */
#define REG_IOMUX_SIM_PAD_CTRL (REG_IOMUX_BASE + 0x200u)
#define IOMUX_SIM_PAD_CTRL_GPIO30 (1u << 7)

/* Function-pad numbers. */
#define HAL_IOMUX_FUN_MASK 0xfffu
#define HAL_IOMUX_PAD_SHIFT 12
#define HAL_IOMUX_PAD_MASK 0xfffu
#define HAL_IOMUX_SEL_SHIFT 24
#define HAL_IOMUX_SEL_MASK 0xfu
#define HAL_IOMUX_FUN_PAD(fun, pad, sel) \
    ((uint32_t)(fun) | ((uint32_t)(pad) << HAL_IOMUX_PAD_SHIFT) | ((uint32_t)(sel) << HAL_IOMUX_SEL_SHIFT))

/* Functions named by other parts of the system. */
#define HAL_IOMUX_FUN_CLK_OUT 201u /* camera/codec master clock output */

/* Pad control register fields. */
#define IOMUX_PAD_SEL_MASK 0xfu
#define IOMUX_PAD_PULL_DN (1u << 8)
#define IOMUX_PAD_PULL_UP (1u << 9)
#define IOMUX_PAD_PULL_UP_STRENGTH_SHIFT 10
#define IOMUX_PAD_PULL_UP_STRENGTH_MASK (3u << 10)
#define IOMUX_PAD_PULL_FRC (1u << 16)
#define IOMUX_PAD_PULL_MASK (IOMUX_PAD_PULL_DN | IOMUX_PAD_PULL_UP | IOMUX_PAD_PULL_UP_STRENGTH_MASK | IOMUX_PAD_PULL_FRC)
#define IOMUX_PAD_OEN_FRC (1u << 17)
#define IOMUX_PAD_OEN_INPUT (1u << 18)
#define IOMUX_PAD_OUT_FRC (1u << 19)
#define IOMUX_PAD_OUT_HIGH (1u << 20)
#define IOMUX_PAD_INOUT_MASK (IOMUX_PAD_OEN_FRC | IOMUX_PAD_OEN_INPUT | IOMUX_PAD_OUT_FRC | IOMUX_PAD_OUT_HIGH)
#define IOMUX_ANA_DRIVE_SHIFT 3

OSI_EXTERN_C_BEGIN

typedef enum {
    HAL_IOMUX_INOUT_DEFAULT = 0,
    HAL_IOMUX_FORCE_INPUT = 1,
    HAL_IOMUX_FORCE_OUTPUT = 2,
    HAL_IOMUX_FORCE_OUTPUT_HI = 3,
    HAL_IOMUX_FORCE_OUTPUT_LO = 4,
} halIomuxInoutType_t;

typedef enum {
    HAL_IOMUX_PULL_DEFAULT = 0,
    HAL_IOMUX_FORCE_PULL_NONE = 1,
    HAL_IOMUX_FORCE_PULL_DOWN = 2,
    HAL_IOMUX_FORCE_PULL_UP = 3,
    HAL_IOMUX_FORCE_PULL_UP_1 = 3,
    HAL_IOMUX_FORCE_PULL_UP_2 = 4,
    HAL_IOMUX_FORCE_PULL_UP_3 = 5,
} halIomuxPullType_t;

/* One function: where it goes by default and how its pad is set. */
typedef struct {
    uint32_t default_pad_index : 12;
    uint32_t sel : 4;
    uint32_t inout : 4;   /* halIomuxInoutType_t */
    uint32_t pull : 4;    /* halIomuxPullType_t */
    uint32_t driving : 4; /* drive strength */
} halIomuxFunProp_t;

/* One pad. */
typedef struct {
    uint32_t reg;           /* pad control register */
    uint32_t ana_reg;       /* analog control register */
    uint8_t ana_reg_offset; /* bit position of the pad's fields in it */
    uint8_t pad_type;       /* 0: 2-bit drive, no strong pull-up; 1: 4-bit drive */
} halIomuxPadProp_t;

/* A board default. */
typedef struct {
    uint8_t pad;
    uint8_t sel;
    uint8_t inout;
    uint8_t pull;
    uint8_t driving;
} halIomuxInitPad_t;

/* Pad registers kept over the deepest sleep. */
typedef struct {
    uint32_t pad[HAL_IOMUX_SAVED_PAD_COUNT];
} halIomuxCtx_t;

extern const halIomuxFunProp_t gFunProp[HAL_IOMUX_FUN_COUNT]; /* function n at [n - 1] */
extern const halIomuxPadProp_t gPadProp[HAL_IOMUX_PAD_COUNT]; /* pad n at [n - 1] */
extern const halIomuxInitPad_t gInitPad[HAL_IOMUX_INIT_PAD_COUNT];
extern halIomuxCtx_t gHalIomuxCtx;

/* Applies the board defaults in order; false (traced) at a pad out of range. */
bool halIomuxSetInitConfig(void);
bool halIomuxInit(void);

/* Selects a function on its default or an explicit pad and applies the
 * function's in/out, pull and drive settings. False (traced, nothing
 * changed) for a function or pad out of range or a setting the pad refuses. */
bool halIomuxSetFunction(uint32_t fun_pad);
/* The same pad resolution; only the pull is set. */
bool halIomuxSetPadPull(uint32_t fun_pad, halIomuxPullType_t pull);
/* Sets the drive strength of the pad whose control register is `reg`. */
bool zorv_halIomuxSetPadDriving(uint32_t reg, uint32_t driving);

/* The deepest sleep (PM2) loses the pad registers: saved on suspend,
 * restored on resume unless the wake source is negative (aborted). */
void halIomuxSuspend(osiSuspendMode_t mode);
void halIomuxResume(osiSuspendMode_t mode, int source);

OSI_EXTERN_C_END

#endif
