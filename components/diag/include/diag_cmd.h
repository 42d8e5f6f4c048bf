/* The diag commands of the production and debug tools, and the run-mode check
 * that asks the tool at boot whether it wants a calibration, calibration-post
 * or baseband-test boot. */
#ifndef DIAG_CMD_H
#define DIAG_CMD_H

#include "diag.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    DIAG_RM_NORMAL = 0,
    DIAG_RM_CALIB = 1,
    DIAG_RM_BOOT = 2,
    DIAG_RM_PIN_TEST = 3,
    DIAG_RM_IQC = 4,
    DIAG_RM_CALIB_POST = 5,
    DIAG_RM_CALIB_POST_NO_LCM_MODE = 6,
    DIAG_RM_BBAT = 7,
} diagRunMode_t;

#define DIAG_BOARD_INFO_SIZE 151

/* Called once in stage 3 of a normal boot, before diagInit. */
int diagRunModeCheck(drvDebugPort_t *port);
/* Calibration-post boot: keeps the system awake until the tool's current test. */
void diagCalibPostInit(void);
/* An unsolicited packet {seq 0, type 5, subtype 0x80} with the 4-byte event. */
void diagSysEvent(uint32_t event);

/* Registration of the command families (diagInit calls them in order). */
void diagSwverInit(void);
void diagLogInit(void);
void diagNvmInit(void);
void diagSysInit(void);
void diagPsInit(void);
void diagCurrentTestInit(void);
void diagChargeInit(void);
void diagDebugReadWriteInit(void);
/* Type 57 (subtype 25): the camera preview on the LCD; command 0 starts, 1
 * stops; the answer is one byte, 0 success, 1 failure. */
void diagCamPrevTestInit(void);
void Layer1_RegCaliDiagHandle(void);

OSI_EXTERN_C_END

#endif
