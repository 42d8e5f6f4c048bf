/* Data calls of the application image on profiles 1..7. Profiles marked for
 * automatic reconnection come back after a network loss or a deactivation by
 * the network, after 1, 1, 2, 4, ... 256 s between failed attempts. The
 * image's callback runs on "datacall_execute" (and, for a stop, on the
 * caller's thread) with (profile, SIM, 1 active or 0 inactive). */
#ifndef VESSIK_DATACALL_H
#define VESSIK_DATACALL_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define VESSIK_DATACALL_PROFILE_MIN 1
#define VESSIK_DATACALL_PROFILE_MAX 7

typedef struct {
    int32_t ip_type; /* 0 IPv4, 1 IPv6, 2 IPv4v6 */
    int32_t auth;    /* 0 none, 1 PAP, 2 CHAP */
    char apn[65];
    char user[65];
    char pwd[65];
} Vessik_DataCallStartStruct;

typedef struct {
    int32_t profile_idx;
    int32_t ip_version; /* as ip_type */
    struct {
        int32_t state;
        int32_t reconnect;
        struct {
            uint32_t ip, pri_dns, sec_dns; /* network byte order */
        } addr;
    } v4;
    struct {
        int32_t state;
        int32_t reconnect;
        struct {
            uint8_t ip[16], pri_dns[16], sec_dns[16];
        } addr;
    } v6;
} Vessik_DataCallInfoStruct;

typedef void (*datacall_cb_t)(int profile, uint8_t sim, int state);
typedef struct {
    datacall_cb_t user_cb;
} Vessik_DataCallInitStruct;

/* The start-up's: the slots' semaphores, the queues and both threads. */
int Vessik_DataCall_Thread_Init(void);
int Vessik_DataCall_Init(int profile, uint8_t sim, Vessik_DataCallInitStruct *init);
int Vessik_DataCall_Deinit(void);
/* Synchronous mode: waits up to 8 s for the activation; 0 when active. */
int Vessik_DataCall_Start(int profile, uint8_t sim, Vessik_DataCallStartStruct *start);
int Vessik_DataCall_Stop(int profile, uint8_t sim, int ip_type);
int Vessik_DataCall_SetAutoConnect(int profile, uint8_t sim, uint8_t enable);
int Vessik_DataCall_SetAsynMode(int profile, uint8_t sim, uint8_t enable);
int Vessik_DataCall_GetInfo(int profile, uint8_t sim, Vessik_DataCallInfoStruct *info);
int Vessik_DataCall_GetCurrentPDP(void);
int Vessik_DataCall_GetProfileIdxMin(void);
int Vessik_DataCall_GetProfileIdxMax(void);
/* paracount 2: the default bearer's APN; 3: a fourth argument (int cid)
 * names an active context. */
int Vessik_DataCall_GetApn(int paracount, uint8_t sim, char *apn, ...);
int Vessik_DataCall_SetDnsServer(int profile, uint8_t sim, const char *primary, const char *secondary);
int Vessik_DataCall_SetPDPContext(int profile, Vessik_DataCallStartStruct *context);
int Vessik_DataCall_GetPDPContext(int profile, Vessik_DataCallStartStruct *context);

/* The back-off before reconnect attempt `count` (1..10), in ms. */
uint32_t vessikDataCallBackoffMs(uint32_t count);

OSI_EXTERN_C_END

#endif
