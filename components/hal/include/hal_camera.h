/* Camera controller: receives frames from a sensor over its serial (one or
 * two data lines) or CSI link and hands the bytes to the IFC channel "CAM1"
 * (request line 0x13, receive). It also drives the sensor's reset and
 * power-down pins.
 *
 * The chip keeps the camera's clock-path and pad words in system control;
 * in this memory map they sit in the controller's own block at +0x100
 * (`CamSysCtrl`), so the controller model owns them. */
#ifndef HAL_CAMERA_H
#define HAL_CAMERA_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_CAMERA_BASE 0x08819000u
#define REG_CAMERA_SIZE 0x200u
#define HAL_SYSIRQ_CAMERA 53u

/* ctrl */
#define CAMERA_CTRL_ENABLE (1u << 0)
#define CAMERA_CTRL_DATAFORMAT_SHIFT 4
#define CAMERA_CTRL_DATAFORMAT_MASK (3u << 4)
#define CAMERA_CTRL_RESET_POL (1u << 8) /* reset pin active low */
#define CAMERA_CTRL_PWDN_POL (1u << 9)  /* power-down pin active low */
#define CAMERA_CTRL_BIT10 (1u << 10)
#define CAMERA_CTRL_BIT14 (1u << 14)
#define CAMERA_CTRL_DECIMFRM_SHIFT 16
#define CAMERA_CTRL_DECIMFRM_MASK (3u << 16)
#define CAMERA_CTRL_CROPEN (1u << 28)
/* status */
#define CAMERA_STATUS_BUSY (1u << 0)
/* irq_mask, irq_cause, irq_clear */
#define CAMERA_IRQ_OVERFLOW (1u << 0)
#define CAMERA_IRQ_FSTART (1u << 1)
#define CAMERA_IRQ_FEND (1u << 2)
#define CAMERA_IRQ_DMA (1u << 3)
#define CAMERA_IRQ_ALL 0xFu
/* cmd_set, cmd_clr */
#define CAMERA_CMD_PWDN (1u << 0)
#define CAMERA_CMD_RESET (1u << 4)
#define CAMERA_CMD_FIFO_RESET (1u << 8)
/* scl_config */
#define CAMERA_SCL_ENABLE (1u << 0)
#define CAMERA_SCL_COL_RATIO_SHIFT 8
#define CAMERA_SCL_ROW_RATIO_SHIFT 16
/* spi_camera_reg0 */
#define CAMERA_SPI0_LITTLE_ENDIAN (1u << 8)
#define CAMERA_SPI0_YUV_OUT_SHIFT 2
#define CAMERA_SPI0_LINE_SHIFT 16
#define CAMERA_SPI0_COLUMN_SHIFT 24
/* spi_camera_reg1 */
#define CAMERA_SPI1_DDR_EN (1u << 31)

/* Camera clock gate (cam_clk_cfg): the sensor clock path and the
 * controller's own clock; the divider byte and the pad word carry fixed
 * values of the chip. */
#define CAMERA_SYS_CLK_SENSOR_EN (1u << 0)
#define CAMERA_SYS_CLK_CTRL_EN (1u << 1)
#define CAMERA_SYS_DIVIDER_VALUE 0x99u
#define CAMERA_SYS_PAD_VALUE 138u
#define CAMERA_CSI_PAD_VALUE 0x10020000u

#ifdef __cplusplus
namespace hal {

struct CameraController {
    Reg<> ctrl;              /* 0x00 */
    Reg<> status;            /* 0x04 */
    Reg<> irq_mask;          /* 0x08 */
    Reg<> irq_cause;         /* 0x0c */
    Reg<> irq_clear;         /* 0x10 */
    Reg<> cmd_set;           /* 0x14 */
    Reg<> cmd_clr;           /* 0x18 */
    Reg<> dstwincol;         /* 0x1c start bits 0-11, end bits 16-27 */
    Reg<> dstwinrow;         /* 0x20 */
    Reg<> scl_config;        /* 0x24 */
    Reg<> spi_camera_reg[7]; /* 0x28 .. 0x40 */
    Reg<> csi_config_reg[7]; /* 0x44 .. 0x5c */
    Reg<> csi_enable;        /* 0x60 */
    RegGap<0x100 - 0x64> _gap0;
    /* The camera's words of system control (see above). */
    Reg<> cam_clk_cfg;       /* 0x100 CAMERA_SYS_CLK_* */
    Reg<> cam_clk_div;       /* 0x104 divider byte */
    Reg<> cam_pad_cfg;       /* 0x108 */
    Reg<> csi_pad_cfg[4];    /* 0x10c .. 0x118 */
};
static_assert(sizeof(CameraController) == 0x11c, "camera controller layout");

inline CameraController &cameraController() { return *reinterpret_cast<CameraController *>(REG_CAMERA_BASE); }

} // namespace hal
#endif

#endif
