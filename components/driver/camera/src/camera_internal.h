/* Shared by the camera framework and the sensor drivers. */
#ifndef CAMERA_INTERNAL_H
#define CAMERA_INTERNAL_H

#include "drv_camera.h"

typedef struct {
    uint8_t addr;
    uint8_t data;
} cameraReg_t;

OSI_EXTERN_C_BEGIN
/* The maker's trace switch (absent from builds without the open API). */
bool zv_zorv_trace_is_enabled(void) __attribute__((weak));

/* Registration functions of the probe table, in probe order. */
bool camGc032aReg(SensorOps_t *ops);
bool camGc0310Reg(SensorOps_t *ops);
bool CamBf30a2Reg(SensorOps_t *ops);
bool CamBf20a6Reg(SensorOps_t *ops);
OSI_EXTERN_C_END

namespace cam {

/* The start settings in which the sensors differ; sensorInfoFor() fills in the
 * rest, which all of them share, and zeroes the run-time state. */
struct SensorTraits {
    const char *name;
    uint8_t i2cAddr; /* the same for reads and writes */
    uint8_t id[2];
    uint16_t width;
    uint16_t height;
    uint8_t captureDrops;
    bool hrefInverted;
    bool ddr;
    camSensorClk_t clock;
    camSpiMode_t spiMode;
    camSpiYuv_t yuvMode;
    camInputSensor_t link;
};

constexpr sensorInfo_t sensorInfoFor(const SensorTraits &t)
{
    return sensorInfo_t{
        .name = t.name,
        .baud = DRV_I2C_BPS_100K,
        .salve_i2c_addr_w = t.i2cAddr,
        .salve_i2c_addr_r = t.i2cAddr,
        .reg_addr_value_bits = 0x08,
        .sensorid = {t.id[0], t.id[1]},
        .spi_pixels_per_line = t.width,
        .spi_pixels_per_column = t.height,
        .rstActiveH = true,
        .rstPulseWidth = 100,
        .pdnActiveH = true,
        .dstWinColStart = 0,
        .dstWinColEnd = t.width,
        .dstWinRowStart = 0,
        .dstWinRowEnd = t.height,
        .spi_ctrl_clk_div = 1,
        .i2c_name = OSI_MAKE_TAG('I', '2', 'C', '1'),
        .nPixcels = uint32_t(t.width) * t.height * 2,
        .captureDrops = t.captureDrops,
        .preview_page = 0,
        .page_turn = 0,
        .capturedata = nullptr,
        .previewdata = {nullptr, nullptr},
        .isFirstFrame = false,
        .isStopPrev = false,
        .isFirst = false,
        .isCamIfcStart = false,
        .scaleEnable = false,
        .cropEnable = false,
        .dropFrame = false,
        .spi_href_inv = t.hrefInverted,
        .spi_little_endian_en = false,
        .isCapture = false,
        .isCamOpen = false,
        .ddr_en = t.ddr,
        .avdd_val = SENSOR_VDD_2800MV,
        .dvdd_val = SENSOR_VDD_1800MV,
        .sensorClk = t.clock,
        .rowRatio = ROW_RATIO_1_1,
        .colRatio = COL_RATIO_1_1,
        .image_format = CAM_FORMAT_YUV,
        .camSpiMode = t.spiMode,
        .camYuvMode = t.yuvMode,
        .camCapStatus = camCaptureIdle,
        .sensorType = t.link,
        .camp_ipc = nullptr,
        .i2c_p = nullptr,
        .cam_sem_capture = nullptr,
        .cam_sem_preview = nullptr,
    };
}

/* What tells one sensor driver from another (the rest is shared). */
struct SensorDesc {
    sensorInfo_t *info;
    const cameraReg_t *table; /* start-up programme of the serial link */
    uint32_t tableSize;
    const cameraReg_t *csiTable; /* of the CSI link; null: serial only */
    uint32_t csiTableSize;
    uint8_t idReg;       /* first of the two ID bytes */
    bool gcIdPage;       /* write 0xF4 = 0x1C before the ID read and the programme */
    bool enableAtOpen;   /* the controller runs from the open on */
    bool toggleSpiReg4;  /* toggle bit 0 of spi_camera_reg4 around the FIFO reset */
    uint32_t maxPixelBytes; /* open refuses a larger transfer; 0: no limit */
    void (*testMode)(bool on); /* null: no test pattern */
};

/* The sensor whose operations the probe installed. */
bool sensorRegister(const SensorDesc *desc, SensorOps_t *ops);
/* One register write with the open sensor's retries (five tries). */
bool sensorWriteReg(uint8_t addr, uint8_t data);

bool traceEnabled();

} // namespace cam

#endif
