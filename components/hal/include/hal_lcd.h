/* Display engine: composes a video layer and up to three overlays over a
 * background colour and streams the result to a serial LCD panel; it also
 * issues single command, data and read cycles to the panel. */
#ifndef HAL_LCD_H
#define HAL_LCD_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_LCD_BASE 0x08806000u
#define REG_LCD_SIZE 0x148u
#define HAL_SYSIRQ_LCD 55u

/* Clock-mode bits of the display engine in the system controller. */
#define REG_CLK_SYS_AHB_MODE 0x50100070u
#define REG_CLK_AP_APB_MODE 0x5010007Cu
#define CLK_SYS_AHB_MODE_TALVO (1u << 0)
#define CLK_AP_APB_MODE_TALVO (1u << 13)

#define LCD_STATUS_ENGINE_BUSY (1u << 0)
#define LCD_STATUS_LCD_BUSY (1u << 4)
#define LCD_STATUS_BUSY_MASK 0x11u

#define LCD_SINGLE_CMD 0x20000u
#define LCD_SINGLE_DATA 0x30000u

/* lcd_ctrl */
#define LCD_CTRL_OUT_FMT_SHIFT 4
#define LCD_CTRL_RESETB (1u << 25)
/* spilcd_config */
#define LCD_SPI_SELECT (1u << 0)
#define LCD_SPI_DEVICE_ID_SHIFT 1
#define LCD_SPI_CLK_DIV_SHIFT 7
#define LCD_SPI_DUMMY_SHIFT 15
#define LCD_SPI_LINE_SHIFT 18
#define LCD_SPI_RX_BYTE_SHIFT 20
#define LCD_SPI_RW (1u << 23)

/* Register offsets the model and driver share by number. */
#define LCD_REG_CTRL 0x07Cu
#define LCD_REG_SINGLE_ACCESS 0x08Cu
#define LCD_REG_SPI_CONFIG 0x090u
#define LCD_REG_SPI_READ 0x094u

#define LCD_LAYER_ENABLE (1u << 31)
#define LCD_POS(x, y) ((((uint32_t)(y) << 16) & 0x7FF0000u) | ((uint32_t)(x) & 0x7FFu))

#ifdef __cplusplus
namespace hal {

struct LcdOverlay {
    Reg<> input_fmt; /* +0x00 */
    Reg<> tl_ppos;   /* +0x04 */
    Reg<> br_ppos;   /* +0x08 */
    Reg<> blend_opt; /* +0x0c */
    Reg<> rgb_src;   /* +0x10 */
};

struct LcdEngine {
    Reg<> tv_command;       /* 0x000 */
    Reg<> tv_status;        /* 0x004 */
    Reg<> tv_eof_irq;       /* 0x008 */
    Reg<> tv_eof_irq_mask;  /* 0x00c */
    Reg<> tv_roi_tl_ppos;   /* 0x010 */
    Reg<> tv_roi_br_ppos;   /* 0x014 */
    Reg<> tv_roi_bg_color;  /* 0x018 */
    Reg<> tv_vl_input_fmt;  /* 0x01c */
    Reg<> tv_vl_tl_ppos;    /* 0x020 */
    Reg<> tv_vl_br_ppos;    /* 0x024 */
    Reg<> tv_vl_extents;    /* 0x028 */
    Reg<> tv_vl_blend_opt;  /* 0x02c */
    Reg<> tv_vl_y_src;      /* 0x030 */
    Reg<> tv_vl_u_src;      /* 0x034 */
    Reg<> tv_vl_v_src;      /* 0x038 */
    Reg<> tv_vl_resc_ratio; /* 0x03c */
    LcdOverlay ol[3];       /* 0x040 */
    Reg<> tv_lcd_ctrl;           /* 0x07c */
    Reg<> reserved0;             /* 0x080 */
    Reg<> tv_lcd_mem_address;    /* 0x084 */
    Reg<> reserved1;             /* 0x088 */
    Reg<> tv_lcd_single_access;  /* 0x08c */
    Reg<> tv_spilcd_config;      /* 0x090 */
    Reg<> tv_spilcd_rd;          /* 0x094 */
    Reg<> reserved2[42];         /* 0x098 */
    Reg<> tecon;                 /* 0x140 */
    Reg<> tecon2;                /* 0x144 */
};
static_assert(sizeof(LcdEngine) == REG_LCD_SIZE, "display engine layout");

} // namespace hal
#endif

#endif
