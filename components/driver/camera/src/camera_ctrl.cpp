/* Camera controller: pins, clock, interrupt and frame transfers over the IFC
 * channel "CAM1". */
#include "camera_internal.h"
#include "drv_ifc.h"
#include "hal_cache.h"
#include "hal_camera.h"
#include "hal_clock.h"
#include "osi_api.h"
#include "osi_irq.h"

namespace {

// Programs the camera block's registers and moves its frames into memory through one receive-only
// IFC channel. drvCampRegInit sets scaling, window, polarity and pixel format, branches to the CSI
// or serial input setup and requests the channel last. Each frame is then a pair:
// drvCampStartTransfer arms the channel on a buffer, and drvCampStopTransfer, given the same size
// and buffer, settles it and tells whether the frame is whole. The channel and its ready flag are
// shared by setup, transfers and teardown.
constexpr uint32_t kCam1 = OSI_MAKE_TAG('C', 'A', 'M', '1');
constexpr uint32_t kIrqPriority = 64;
/* The IFC FIFO drains in a few words; a flush that does not empty it within
 * this many microseconds is left (the frame is reported incomplete). */
constexpr uint32_t kFifoDrainUs = 100;

drvIfcChannel_t gCamIfc;
// Set once drvIfcChannelInit succeeds and not cleared afterwards. Until then a start returns false
// without touching the channel.
bool gCamIfcReady = false;

hal::CameraController &hw() { return hal::cameraController(); }

void setBits(hal::Reg<> &reg, uint32_t mask, uint32_t value) { reg = (reg.read() & ~mask) | (value & mask); }

// Packs start into bits 0-11 and end into bits 16-27: columns 0 to 640 give 0x280 << 16 =
// 0x02800000. Values above 4095 lose their upper bits.
uint32_t window(uint16_t start, uint16_t end) { return (uint32_t(start) & 0xFFF) | ((uint32_t(end) & 0xFFF) << 16); }

uint32_t dataFormat(cameraImageFormat_t f)
{
    switch (f) {
    case CAM_FORMAT_YUV: return 1;
    case CAM_FORMAT_RAW8:
    case CAM_FORMAT_RAW10: return 3;
    default: return 0;
    }
}

void setupIfc()
{
    // The initialisation is repeated until it succeeds once, while the request is made on each
    // call, because drvCampRegDeInit gives the channel back but leaves the ready flag set.
    if (!gCamIfcReady)
        gCamIfcReady = drvIfcChannelInit(&gCamIfc, kCam1, DRV_IFC_RX);
    if (gCamIfcReady)
        drvIfcRequestChannel(&gCamIfc);
}

void serialInput(const sensorInfo_t *info)
{
    hal::CameraController &c = hw();
    if (info->camSpiMode == SPI_MODE_NO) {
        drvCamSetRst(info->rstActiveH);
        setupIfc();
    }
    // Clears what an earlier mode left behind; modes that do not write register 4 below rely on
    // this to leave it at zero.
    for (auto &r : c.spi_camera_reg)
        r = 0;
    c.spi_camera_reg[5] = 0xFFFFFF;
    c.spi_camera_reg[6] = 0x01000240;
    uint32_t reg0 = (info->spi_little_endian_en ? CAMERA_SPI0_LITTLE_ENDIAN : 0) |
                    ((uint32_t(info->camYuvMode) & 7) << CAMERA_SPI0_YUV_OUT_SHIFT) |
                    ((uint32_t(info->spi_pixels_per_line) & 0xFF) << CAMERA_SPI0_LINE_SHIFT) |
                    ((uint32_t(info->spi_pixels_per_column) & 0xFF) << CAMERA_SPI0_COLUMN_SHIFT);
    c.spi_camera_reg[0] = reg0;
    c.spi_camera_reg[1] = uint32_t(info->spi_ctrl_clk_div) | (info->ddr_en ? CAMERA_SPI1_DDR_EN : 0);
    // Half the line length sits above the low mode bits: 640 pixels give 320 << 6 = 0x5000, so
    // register 4 gets 0x5039 or 0x503B.
    uint32_t half = uint32_t(info->spi_pixels_per_line / 2) << 6;
    if (info->camSpiMode == SPI_MODE_MASTER2_1)
        setBits(c.spi_camera_reg[4], 0xFFFF, half | 0x39);
    else if (info->camSpiMode == SPI_MODE_MASTER2_2)
        setBits(c.spi_camera_reg[4], 0xFFFF, half | 0x3B);
    c.csi_enable = 0;
}

void csiInput(const sensorInfo_t *info)
{
    hal::CameraController &c = hw();
    // Empties the 13-bit field at bits 8-20 so that the old count cannot mix with the new one; 480
    // becomes 0x1E000.
    uint32_t reg0 = c.csi_config_reg[0].read() & ~(0x1FFFu << 8);
    c.csi_config_reg[0] = reg0 | ((uint32_t(info->spi_pixels_per_column) & 0x1FFF) << 8) | 0x88000000u;
    if (info->image_format == CAM_FORMAT_YUV || info->image_format == CAM_FORMAT_RAW8) {
        static const uint32_t kCsi[6] = {0x30001, 0x100010, 0x80000000u, 0x80000000u, 0x420EA, 0};
        for (unsigned n = 1; n <= 5; n++)
            c.csi_config_reg[n] = kCsi[n - 1];
        c.spi_camera_reg[2] = 0x80000000u;
    }
    c.csi_enable = 1;
}

} // namespace

extern "C" {

void drvCamSetMCLK(uint32_t mhz)
{
    hal::CameraController &c = hw();
    c.cam_clk_cfg = c.cam_clk_cfg.read() | CAMERA_SYS_CLK_SENSOR_EN | CAMERA_SYS_CLK_CTRL_EN;
    osiDelayUS(10);
    halCameraClockRequest(CLK_CAMA_USER_CAMERA, cameraClk_t(mhz));
    osiDelayUS(40);
}

void drvCamDisableMCLK(void)
{
    hal::CameraController &c = hw();
    c.cam_clk_cfg = c.cam_clk_cfg.read() & ~(CAMERA_SYS_CLK_SENSOR_EN | CAMERA_SYS_CLK_CTRL_EN);
    halCameraClockRelease(CLK_CAMA_USER_CAMERA);
    osiDelayUS(30);
}

// Set and clear are separate command registers, so one pin changes without a read-modify-write of
// the others.
void drvCamSetPdn(bool level)
{
    if (level)
        hw().cmd_set = CAMERA_CMD_PWDN;
    else
        hw().cmd_clr = CAMERA_CMD_PWDN;
}

void drvCamSetRst(bool level)
{
    if (level)
        hw().cmd_set = CAMERA_CMD_RESET;
    else
        hw().cmd_clr = CAMERA_CMD_RESET;
}

void drvCameraControllerEnable(bool on) { setBits(hw().ctrl, CAMERA_CTRL_ENABLE, on ? CAMERA_CTRL_ENABLE : 0); }

// The handler is installed before the line is enabled, so an interrupt already pending finds it;
// drvCamDisableIrq undoes this in the opposite order.
void drvCamSetIrqHandler(void (*handler)(void *ctx), void *ctx)
{
    osiIrqSetHandler(HAL_SYSIRQ_CAMERA, handler, ctx);
    osiIrqSetPriority(HAL_SYSIRQ_CAMERA, kIrqPriority);
    osiIrqEnable(HAL_SYSIRQ_CAMERA);
}

void drvCamDisableIrq(void)
{
    osiIrqDisable(HAL_SYSIRQ_CAMERA);
    osiIrqSetHandler(HAL_SYSIRQ_CAMERA, nullptr, nullptr);
}

void drvCamSetIrqMask(uint32_t mask) { hw().irq_mask = mask & CAMERA_IRQ_ALL; }

void drvCamClrIrqMask(void) { hw().irq_mask = 0; }

void drvCamCmdSetFifoRst(void) { hw().cmd_set = CAMERA_CMD_FIFO_RESET; }

// Clears just the bits it has read, so a cause that arrives between the two accesses is left for
// the next interrupt.
uint32_t drvCamReadClearIrqCause(void)
{
    uint32_t cause = hw().irq_cause.read() & CAMERA_IRQ_ALL;
    hw().irq_clear = cause;
    return cause;
}

bool drvCampStartTransfer(uint32_t size, void *buf)
{
    uint32_t critical = osiEnterCritical();
    // Drops cached lines before the channel writes, or a later write-back of old data could
    // overwrite part of the new frame.
    osiDCacheInvalidate(buf, size);
    bool started = gCamIfcReady && drvIfcTryStart(&gCamIfc, buf, size);
    osiExitCritical(critical);
    return started;
}

bool drvCampStopTransfer(uint32_t size, void *buf)
{
    uint32_t critical = osiEnterCritical();
    uint32_t left = drvIfcGetTC(&gCamIfc);
    if (left != 0) {
        // The drain below can busy-wait for up to kFifoDrainUs, so it runs outside the critical
        // section.
        osiExitCritical(critical);
        drvCameraControllerEnable(false);
        drvIfcFlush(&gCamIfc);
        for (uint32_t us = 0; us < kFifoDrainUs && !drvIfcIsFifoEmpty(&gCamIfc); us++)
            osiDelayUS(1);
        /* The channel gives up auto-disabling once the frame is short: it
         * is given back, so that it cannot write into a page the caller
         * owns by now. */
        drvIfcReleaseChannel(&gCamIfc);
        // The controller is switched on again here after a short frame, so a caller that wants it
        // off has to disable it after this call, as opStopPrev does.
        drvCameraControllerEnable(true);
        critical = osiEnterCritical();
    }
    // Lines may have been loaded from the buffer while the transfer ran; without this the reader
    // could see them instead of the received frame.
    osiDCacheInvalidate(buf, size);
    bool idle = (hw().status.read() & CAMERA_STATUS_BUSY) == 0;
    osiExitCritical(critical);
    /* A frame is whole only when the channel took every byte of it: an idle
     * controller with bytes still owed is a short frame, not a complete one. */
    return left == 0 && idle;
}

void drvCampRegInit(sensorInfo_t *info)
{
    hal::CameraController &c = hw();
    // The control word is built up in a local and written once, so the new settings take effect
    // together.
    uint32_t ctrl = c.ctrl.read();
    uint32_t scl = 0;
    if (info->scaleEnable)
        scl = CAMERA_SCL_ENABLE | (uint32_t(info->colRatio) << CAMERA_SCL_COL_RATIO_SHIFT) |
              (uint32_t(info->rowRatio) << CAMERA_SCL_ROW_RATIO_SHIFT);
    c.scl_config = scl;
    ctrl = info->cropEnable ? ctrl | CAMERA_CTRL_CROPEN : ctrl & ~CAMERA_CTRL_CROPEN;
    // The polarity bits mean active low, hence the negation of the active-high flags.
    ctrl = !info->rstActiveH ? ctrl | CAMERA_CTRL_RESET_POL : ctrl & ~CAMERA_CTRL_RESET_POL;
    ctrl = !info->pdnActiveH ? ctrl | CAMERA_CTRL_PWDN_POL : ctrl & ~CAMERA_CTRL_PWDN_POL;
    ctrl &= ~CAMERA_CTRL_DECIMFRM_MASK;
    if (info->dropFrame)
        ctrl |= 1u << CAMERA_CTRL_DECIMFRM_SHIFT;
    ctrl &= ~(CAMERA_CTRL_BIT10 | CAMERA_CTRL_BIT14 | CAMERA_CTRL_DATAFORMAT_MASK);
    ctrl |= dataFormat(info->image_format) << CAMERA_CTRL_DATAFORMAT_SHIFT;
    c.ctrl = ctrl;

    c.dstwincol = window(info->dstWinColStart, info->dstWinColEnd);
    c.dstwinrow = window(info->dstWinRowStart, info->dstWinRowEnd);

    c.cam_clk_div = CAMERA_SYS_DIVIDER_VALUE;
    c.cam_pad_cfg = CAMERA_SYS_PAD_VALUE;
    c.cam_clk_cfg = c.cam_clk_cfg.read() | CAMERA_SYS_CLK_SENSOR_EN | CAMERA_SYS_CLK_CTRL_EN;

    if (info->sensorType == camCsi_In) {
        for (auto &r : c.csi_pad_cfg)
            r = CAMERA_CSI_PAD_VALUE;
        csiInput(info);
    } else {
        serialInput(info);
    }
    drvCamSetRst(false);
    setupIfc();
}

void drvCampRegDeInit(void)
{
    hal::CameraController &c = hw();
    drvCamSetRst(true);
    for (auto &r : c.spi_camera_reg)
        r = 0;
    drvCameraControllerEnable(false);
    if (gCamIfcReady)
        drvIfcReleaseChannel(&gCamIfc);
}

} // extern "C"
