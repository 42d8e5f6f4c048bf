/* The NTP client: asks a time server for the current time over UDP on one
 * packet-data context and reports the server's transmit time, as a
 * broken-down UTC time, to the caller's callback. It does not set the
 * system clock. All work runs on the service thread "ZntpServ"; each
 * request is one client (ids 1..10) that asks once and is then destroyed. */
#ifndef ZV_NTP_H
#define ZV_NTP_H

#include <stdint.h>
#include <time.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Results given to the callback, and errors of zv_ntp_sync_time. */
#define ZV_NTP_SUCCESS 0u
#define ZV_NTP_ERR_PARAM 0x85090201u         /* a missing or out-of-range argument */
#define ZV_NTP_ERR_NO_CLIENT 0x85090202u     /* ten clients are running, or no memory */
#define ZV_NTP_ERR_NOT_STARTED 0x85090203u   /* the service thread is not running */
#define ZV_NTP_ERR_PDP 0x85090226u           /* the context failed or went down, or the answer does not match */
#define ZV_NTP_ERR_SOCKET 0x8509022Au        /* creating, binding or connecting the socket failed */
#define ZV_NTP_ERR_SEND 0x8509022Eu          /* sending the request failed */
#define ZV_NTP_ERR_READ 0x8509022Fu          /* reading the answer failed, or no answer after every retry */
#define ZV_NTP_ERR_DNS 0x85090235u           /* resolving the server name failed */

#define ZV_NTP_CLIENT_MAX 10

/* Seconds since 1900-01-01 and the fraction of a second in units of 2^-32 s. */
typedef struct {
    uint32_t coarse;
    uint32_t fine;
} ntptime;

typedef struct {
    int pdp_cid;           /* 1..7 */
    int sim_id;            /* 0 or 1 */
    int retry_cnt;         /* resends after the first request without an answer, 0.. */
    int retry_interval_tm; /* seconds to wait for an answer, 1.. */
} zv_ntp_sync_option;

/* (client id, result, the server's time in UTC or NULL, argument). Runs on
 * "ZntpServ"; the time is valid only during the call. */
typedef void (*zv_ntp_sync_result_cb)(uint32_t client_id, uint32_t result, const struct tm *utc, void *arg);

/* Start-up: the client list, its lock and "ZntpServ". */
void zv_ntp_service_start(void);

/* Asks `host` (a name or a literal address) on `port` (0: 123) for the time
 * over (opt->sim_id, opt->pdp_cid), bringing the context up when needed.
 * The client id 1..10, or a ZV_NTP_ERR_* code; the result comes once through
 * `cb`. */
int zv_ntp_sync_time(const char *host, uint16_t port, const zv_ntp_sync_option *opt, zv_ntp_sync_result_cb cb,
                     void *arg);

/* The current system time as an NTP timestamp. */
ntptime zv_ntp_gettime(void);
/* Microseconds from `start` to `stop`. */
double zv_ntp_diff(ntptime start, ntptime stop);

OSI_EXTERN_C_END

#endif
