/* The module's identity for the application image; 0 or -1 each. */
#ifndef VESSIK_DEV_H
#define VESSIK_DEV_H

#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* 0 minimum, 1 full, 4 radio off (the values the modem takes). */
typedef uint8_t Vessik_DevModemFunction;

int Vessik_Dev_GetIMEI(char *buffer, size_t len, uint8_t sim);
int Vessik_Dev_GetSN(char *buffer, size_t len, uint8_t sim);
int Vessik_Dev_GetModel(char *buffer, size_t len);
int Vessik_Dev_GetZvpVersion(char *buffer, size_t len);
int Vessik_Dev_GetProductName(char *buffer, size_t len);
int Vessik_Dev_GetPID(char *buffer, size_t len);
int Vessik_Dev_GetFwVersion(char *buffer, size_t len);
int Vessik_Dev_SetModemFunction(Vessik_DevModemFunction function, uint8_t reset, uint8_t sim);
int Vessik_Dev_GetModemFunction(Vessik_DevModemFunction *function, uint8_t sim);

OSI_EXTERN_C_END

#endif
