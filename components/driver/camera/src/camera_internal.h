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
