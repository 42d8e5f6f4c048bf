/* Cell location of the application image: Vessik_LBS_SetConfiguration
 * sends one request to the location service with the serving and neighbour
 * cells (GSM or LTE), Vessik_LBS_GetPosition waits for its answer. One
 * request at a time; an answer with an error gives a zero position. */
#ifndef VESSIK_LBS_H
#define VESSIK_LBS_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    const char *server_addr;
    const char *token;
    int32_t port; /* not used: the service's own */
    int32_t profile_idx;
    int32_t timeout; /* seconds */
} Vessik_LBSConfigStruct;

typedef struct {
    float longitude;
    float latitude;
    uint16_t accuracy;
    uint8_t flag;
} Vessik_LBSInfoStruct;

int Vessik_LBS_SetConfiguration(uint8_t sim, Vessik_LBSConfigStruct *config);
/* Waits for the answer of the request sent; -1 when none was sent. */
int Vessik_LBS_GetPosition(Vessik_LBSInfoStruct *info);

/* The location service's account, a setting of the system (empty until
 * set): user name, password and the request's random value. */
int vessikLbsSetAccount(const char *user, const char *password, uint16_t rand);

OSI_EXTERN_C_END

#endif
