/* Camera: the controller driver (clock, reset and power-down pins,
 * interrupt 53, frame transfers through the IFC channel "CAM1") and the
 * sensor framework that probes the supported sensors (GC032A, GC0310,
 * BF30A2, BF20A6, in that order), owns the two frame buffers and offers
 * power, preview and capture.
 *
 * A preview hands out pages: drvCamPreviewDQBUF returns the last completed
 * page (or NULL after 8 s without a frame) and drvCamPreviewQBUF gives a
 * page back; with both pages held the preview pauses after two frames.
 * A frame is reported complete only when the transfer received all of its
 * bytes. */
#ifndef DRV_CAMERA_H
#define DRV_CAMERA_H

#include "drv_i2c.h"
#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    SENSOR_VDD_3300MV = 3300,
    SENSOR_VDD_3000MV = 3000,
    SENSOR_VDD_2800MV = 2800,
    SENSOR_VDD_2500MV = 2500,
    SENSOR_VDD_1800MV = 1800,
    SENSOR_VDD_1500MV = 1500,
    SENSOR_VDD_1300MV = 1300,
    SENSOR_VDD_1200MV = 1200,
    SENSOR_VDD_CLOSED = 1201,
    SENSOR_VDD_UNUSED = 1202,
} cameraVDD_t;

/* Sensor clock in MHz. */
typedef enum {
    CAMA_CLK_12M = 12,
    CAMA_CLK_13M = 13,
    CAMA_CLK_24M = 24,
    CAMA_CLK_26M = 26,
} camSensorClk_t;

typedef enum { ROW_RATIO_1_1 = 0, ROW_RATIO_1_2, ROW_RATIO_1_3, ROW_RATIO_1_4 } camRowRatio_t;
typedef enum { COL_RATIO_1_1 = 0, COL_RATIO_1_2, COL_RATIO_1_3, COL_RATIO_1_4 } camColRatio_t;

typedef enum {
    CAM_FORMAT_RGB565 = 0,
    CAM_FORMAT_YUV = 1,
    CAM_FORMAT_RAW8 = 2,
    CAM_FORMAT_RAW10 = 3,
} cameraImageFormat_t;

typedef enum {
    SPI_MODE_NO = 0,
    SPI_MODE_SLAVE = 1,
    SPI_MODE_MASTER1 = 2,
    SPI_MODE_MASTER2_1 = 3,
    SPI_MODE_MASTER2_2 = 4,
    SPI_MODE_MASTER2_4 = 5,
} camSpiMode_t;

/* Byte orders of the serial link's YUV output (0..7). */
typedef enum {
    SPI_OUT_Y0_U0_Y1_V0 = 0,
    SPI_OUT_Y0_V0_Y1_U0 = 1,
    SPI_OUT_U0_Y0_V0_Y1 = 2,
    SPI_OUT_U0_Y1_V0_Y0 = 3,
    SPI_OUT_V0_Y1_U0_Y0 = 4,
    SPI_OUT_V0_Y0_U0_Y1 = 5,
    SPI_OUT_Y1_V0_Y0_U0 = 6,
    SPI_OUT_Y1_U0_Y0_V0 = 7,
} camSpiYuv_t;

typedef enum {
    camCaptureIdle = 0,
    camCaptureState1 = 1,
    camCaptureState2 = 2,
    campPreviewState1 = 3,
    campPreviewState2 = 4,
} camCapture_t;

typedef enum { camSpi_In = 0, camCsi_In = 1 } camInputSensor_t;

typedef struct {
    const char *name;
    drvI2cBps_t baud;
    uint8_t salve_i2c_addr_w;
    uint8_t salve_i2c_addr_r;
    uint8_t reg_addr_value_bits;
    uint8_t sensorid[2];
    uint16_t spi_pixels_per_line;   /* width */
    uint16_t spi_pixels_per_column; /* height */
    bool rstActiveH;
    uint8_t rstPulseWidth;
    bool pdnActiveH;
    uint16_t dstWinColStart;
    uint16_t dstWinColEnd;
    uint16_t dstWinRowStart;
    uint16_t dstWinRowEnd;
    uint16_t spi_ctrl_clk_div;
    uint32_t i2c_name; /* bus tag, set by the identification */
    uint32_t nPixcels; /* transfer size in bytes */
    uint8_t captureDrops;
    uint8_t preview_page; /* page being filled */
    uint8_t page_turn;    /* pages still wanted: 0..2 */
    uint16_t *capturedata;
    uint16_t *previewdata[2];
    bool isFirstFrame;
    bool isStopPrev;
    bool isFirst;
    bool isCamIfcStart;
    bool scaleEnable;
    bool cropEnable;
    bool dropFrame;
    bool spi_href_inv;
    bool spi_little_endian_en;
    bool isCapture;
    bool isCamOpen;
    bool ddr_en;
    cameraVDD_t avdd_val;
    cameraVDD_t dvdd_val;
    camSensorClk_t sensorClk;
    camRowRatio_t rowRatio;
    camColRatio_t colRatio;
    cameraImageFormat_t image_format;
    camSpiMode_t camSpiMode;
    camSpiYuv_t camYuvMode;
    camCapture_t camCapStatus;
    camInputSensor_t sensorType;
    void *camp_ipc;
    drvI2cMaster_t *i2c_p;
    void *cam_sem_capture; /* osiSemaphore_t, maximum 1 */
    void *cam_sem_preview; /* osiSemaphore_t, maximum 2 */
} sensorInfo_t;

/* The operations of the sensor that answered the probe, in slot order. */
typedef struct {
    bool (*cameraOpen)(void);
    void (*cameraClose)(void);
    void (*cameraGetID)(uint8_t *id, uint8_t len);
    void (*cameraSetBrightness)(uint8_t level);
    void (*cameraSetContrast)(uint8_t level);
    void (*cameraSetImageEffect)(uint8_t effect);
    void (*cameraSetEv)(uint8_t level);
    void (*cameraSetAWB)(uint8_t mode);
    void (*cameraCaptureImage)(uint32_t size);
    void (*cameraStartPrev)(uint32_t size);
    void (*cameraStopPrev)(void);
    void (*cameraPrevNotify)(void);
    void (*cameraGetSensorInfo)(sensorInfo_t **info);
    bool (*cameraFlashSet)(uint8_t level);
    void (*cameraTestMode)(bool on);
} SensorOps_t;

typedef struct {
    bool poweron_flag;
    uint32_t nPixcels;
    uint8_t framebuffer_count;
    sensorInfo_t *pSensorInfo;
    SensorOps_t *pSensorOpsApi;
    void *pFramebuffer[2]; /* allocations behind the 32-byte aligned pages */
} IMAGE_DEV_T;

typedef struct {
    char *pNamestr;
    uint16_t img_width;
    uint16_t img_height;
    uint32_t nPixcels;
} CAM_DEV_T;

#define CAM_PROBE_NONE 255u

/* The module's camera I2C setting: 0xFF tries "I2C1" then "I2C2", 0 only
 * "I2C1", 1 only "I2C2", other values "I2C3". */
extern uint8_t zv_cam_iic_ch;
/* The module's camera type for zorv_Cam_Init: 0 (up to 640 x 480) or 1 (up to
 * 240 x 320); other values leave the requested size alone. */
extern uint8_t g_zorv_camera_type;
/* Index of the sensor that answered the probe (CAM_PROBE_NONE: not probed). */
extern uint8_t g_cam_index;

/* ---- controller ---- */
void drvCamSetMCLK(uint32_t mhz);
void drvCamDisableMCLK(void);
void drvCamSetPdn(bool level);
void drvCamSetRst(bool level);
void drvCameraControllerEnable(bool on);
void drvCamSetIrqHandler(void (*handler)(void *ctx), void *ctx);
void drvCamDisableIrq(void);
void drvCamSetIrqMask(uint32_t mask);
void drvCamClrIrqMask(void);
void drvCamCmdSetFifoRst(void);
/* The interrupt causes, read and cleared (the handlers' first step). */
uint32_t drvCamReadClearIrqCause(void);
/* False when no IFC channel is free now (it never waits: interrupt
 * handlers call it); the frame is then tried again at the next frame end. */
bool drvCampStartTransfer(uint32_t size, void *buf);
/* True when the frame arrived whole. */
bool drvCampStopTransfer(uint32_t size, void *buf);
void drvCampRegInit(sensorInfo_t *info);
void drvCampRegDeInit(void);

/* ---- framework ---- */
bool drvCamInit(void);
bool drvCamPowerOn(void);
void drvCamPowerOff(void);
void drvCamClose(void);
void drvCamStartPreview(void);
void drvCamStopPreview(void);
/* Gives a preview page back. */
void drvCamPreviewQBUF(uint16_t *buf);
/* The last completed preview page; NULL after 8 s without one. */
uint16_t *drvCamPreviewDQBUF(void);
/* A still frame into the capture page; NULL after 8 s without one. */
uint16_t *drvCamCaptureImage(void);
void drvCamGetSensorInfo(CAM_DEV_T *dev);
void drvCamTestMode(bool on);
bool drvCamFlashSet(uint8_t level);
IMAGE_DEV_T *zorv_getImageSensor(void);
bool zorv_Cam_Init(uint16_t width, uint16_t height);

OSI_EXTERN_C_END

#endif
