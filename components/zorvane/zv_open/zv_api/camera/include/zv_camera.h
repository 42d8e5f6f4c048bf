/* The camera family: the camera sensor set up for a frame size, powered,
 * previewing, and its preview frames (16-bit pixels, YUV 4:2:2) taken and
 * given back by the application, under one camera lock. */
#ifndef ZV_CAMERA_H
#define ZV_CAMERA_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    bool Cam_Init_status;
    bool Cam_Power_status;
    bool Cam_Preview_status;
} zv_cam_status_s;

typedef struct {
    char *pNamestr;
    uint32_t img_width;
    uint32_t img_height;
    uint32_t nPixcels;
    zv_cam_status_s Status;
    void *camera_mutex;
} zv_cam_drv_s;

typedef enum {
    ZV_CAMERA_SUCCESS = 0,
    ZV_CAMERA_INIT_ERR = (int)0x820A0001,
    ZV_CAMERA_ALREADY_INIT_ERR = (int)0x820A0002,
    ZV_CAMERA_NO_INIT_ERR = (int)0x820A0003,
    ZV_CAMERA_POWER_ON_ERR = (int)0x820A0005,
    ZV_CAMERA_ALREADY_POWER_ON_ERR = (int)0x820A0006,
    ZV_CAMERA_CLOSE_ERR = (int)0x820A0007,
    ZV_CAMERA_PREVIEW_ERR = (int)0x820A000A,
    ZV_CAMERA_PREVIEWING_ERR = (int)0x820A000B,
    ZV_CAMERA_NO_PREVIEW_ERR = (int)0x820A000C,
    ZV_CAMERA_STOP_PREVIEW_ERR = (int)0x820A000D,
    ZV_CAMERA_CAPTURE_ERR = (int)0x820A000F,
    ZV_CAMERA_GET_INFO_ERR = (int)0x820A0010,
    ZV_CAMERA_LCDINFO_GET_ERR = (int)0x820A0011,
    ZV_CAMERA_PRINT_ERR = (int)0x820A0012,
    ZV_CAMERA_DQBUF_ERR = (int)0x820A0013,
    ZV_CAMERA_QBUF_ERR = (int)0x820A0014,
    ZV_CAMERA_SET_BUF_ERR = (int)0x820A0015,
    ZV_CAMERA_CREATE_MUTEX_ERR = (int)0x820A0016,
    ZV_CAMERA_MUTEX_ALREADY_EXIST_ERR = (int)0x820A0017,
    ZV_CAMERA_MUTEX_TIMEOUT_ERR = (int)0x820A0018,
    ZV_CAMERA_DELETE_MUTEX_ERR = (int)0x820A0019,
    ZV_CAMERA_I2C_READ_ERR = (int)0x820A001A,
    ZV_CAMERA_I2C_WRITE_ERR = (int)0x820A001B,
} zv_errcode_camera_e;

int zv_CamInit(uint16_t width, uint16_t height);
int zv_CamPowerOn(void);
int zv_CamPreview(void);
int zv_CamStopPreview(void);
/* The next filled preview frame; give it back with zv_CamPreviewQBUF. */
int zv_CamPreviewDQBUF(uint16_t **frame);
int zv_CamPreviewQBUF(uint16_t *frame);
int zv_CamGetSensorInfo(zv_cam_drv_s *info);
int zv_CamClose(void);
/* Not supported on this module: always ZV_CAMERA_PRINT_ERR. */
int zv_camPrint(uint16_t *image);

OSI_EXTERN_C_END

#endif
