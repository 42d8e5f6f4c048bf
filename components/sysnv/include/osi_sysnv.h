/* System NV settings: the few system-wide settings that start-up needs
 * early (trace and diag ports, USB work mode, sleep and PSM permission, SIM
 * hot-plug, NAT, file-system trace mask). Each lives in a variable with a
 * built-in default and is persisted in the protobuf-encoded safe file
 * "/nvm/sys_osi.nv". Start-up loads the file over the defaults once the file
 * systems are mounted; the setting commands change a variable and save. */
#ifndef OSI_SYSNV_H
#define OSI_SYSNV_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define OSI_SYSNV_FILE_NAME "/nvm/sys_osi.nv"

extern bool gSysnvTraceEnabled;       /* default true */
extern bool gSysnvDeepSleepEnabled;   /* default true */
extern bool gSysnvPsmSleepEnabled;    /* default false */
extern int gSysnvUsbWorkMode;         /* default 5 */
extern int gSysnvTraceDevice;         /* default 2 */
extern int gSysnvDiagDevice;          /* default 2 */
extern bool gSysnvSimHotPlug;
extern bool gSysnvSimVoltTrigMode;
extern int gSysnvUsbDetMode;
extern int gSysnvNATCfg;
extern unsigned gSysnvFstraceMask;
extern bool gSysnvPoffChargeEnable;
extern bool gSysnvPm2GpioInd;
extern bool gSysnvPm3GpioInd;
extern int gSysnvSelfRegisterEnabled;
extern bool gSysnvUsbMode;            /* set: USB is not started in stage 3 */
extern bool gSysnvCalibTraceEnabled;  /* saved, but not applied at load */
extern bool gSysnvLogOutput;

/* Loads the file over the current values: fields present in the file replace
 * their variables, absent ones keep them. False, with every variable as it
 * was, when the file is missing, empty, too large, short or undecodable. */
bool osiSysnvLoad(void);
/* Encodes every written setting and replaces the file whole (safe write);
 * true when every byte was written. */
bool osiSysnvSave(void);
/* Encoded size in bytes of the current settings. */
int osiSysnvSize(void);
/* Deletes the file: the defaults apply at the next start. */
void osiSysnvClear(void);
/* Raw copies of the file's content (backup and restore through diag). */
int osiSysnvLoadToMem(void *buf, int size);
int osiSysnvSaveFromMem(const void *buf, int size);

OSI_EXTERN_C_END

#endif
