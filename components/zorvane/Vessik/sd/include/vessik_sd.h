/* The SD card of the application image. The detect callback runs on the
 * thread "sd_det" with 1 (inserted, the card mounted) or 0 (removed,
 * unmounted). */
#ifndef VESSIK_SD_H
#define VESSIK_SD_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum { SD_DET_INSERT_LEVEL_LOW = 0, SD_DET_INSERT_LEVEL_HIGH = 1 } Vessik_sd_det_mode;
typedef void (*Vessik_SdCallback)(uint32_t inserted);

int Vessik_sd_mount(void);
int Vessik_sd_format(void);
/* Watches the image GPIO: a level change, stable for 100 ms, mounts or
 * unmounts the card and calls the callback. */
int Vessik_sd_set_det(uint32_t gpio, Vessik_sd_det_mode mode);
int Vessik_sd_set_callback(Vessik_SdCallback cb);

OSI_EXTERN_C_END

#endif
