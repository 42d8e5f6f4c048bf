/* The camera of the application image: Vessik_camera_open starts the camera
 * thread "camera DEMO", which every 200 ms takes a preview frame (2 bytes a
 * pixel, YUV 4:2:2, the luminance in the odd bytes) and, as the switches
 * say, hands its luminance plane to the configuration's decoder, scales it
 * onto the LCD and hands one whole frame to its saver. The image's
 * functions run on the camera thread. 0 or -1 unless said otherwise. */
#ifndef VESSIK_CAMERA_H
#define VESSIK_CAMERA_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* (luminance plane, width, height) */
typedef void (*Decode_Method)(uint8_t *plane, uint32_t width, uint32_t height);
/* (whole frame, width, height) */
typedef void (*SaveImage_Method)(uint16_t *frame, uint32_t width, uint32_t height);
/* Stored, never called: decoding goes to the configuration's decoder. */
typedef void (*Callback_decode)(void *result);

typedef struct {
    uint8_t model; /* not used */
    uint16_t camwidth;
    uint16_t camheight;
    uint8_t decbufcnt; /* not used */
    uint8_t preview;   /* not used */
    uint8_t prebufcnt; /* non-zero: the LCD preview on */
    uint16_t lcdprewidth;
    uint16_t lcdpreheight;
    Decode_Method decode_pro;
    SaveImage_Method saveimg_pro;
} Vessik_CAMConfig;

/* -1 while open. */
int Vessik_camera_open(Vessik_CAMConfig *config);
/* -1 (and the camera still open) when the camera does not close. */
int Vessik_camera_close(void);
int Vessik_set_camera_model(uint8_t model);
int Vessik_camera_scandecode_callback(Callback_decode cb);
void Vessik_camera_scandecode_start(void);
void Vessik_camera_scandecode_resume(void);
void Vessik_camera_scandecode_pause(void);
void Vessik_camera_scandecode_stop(void);
int Vessik_camera_capture(void);

/* The LCD preview of one frame (for the layer and its tests): lcd holds
 * lcdw x lcdh pixels, frame w x h; nearest neighbour on pixel pairs. */
void vessikCameraScale(const uint16_t *frame, uint32_t w, uint32_t h, uint16_t *lcd, uint32_t lcdw, uint32_t lcdh);

OSI_EXTERN_C_END

#endif
