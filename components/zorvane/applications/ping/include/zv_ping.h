/* The ping service: ICMP (IPv4) or ICMPv6 echo requests to one host over one
 * packet-data context, one request at a time, on the thread "Zping". Every
 * reply and the end of a session are reported to the session's callback;
 * the end comes exactly once, with the summary when every request is
 * accounted for. At most 10 sessions run at once (ids 1..10). */
#ifndef ZV_PING_H
#define ZV_PING_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint32_t num_data_bytes;         /* the whole ICMP message: 16..256 */
    uint32_t ping_response_time_out; /* seconds: 1..3600 */
    uint32_t num_pings;              /* 1..65535 */
    uint32_t ttl;                    /* 1..255 */
} zv_ping_config_type;

typedef struct {
    uint32_t min_rtt; /* ms */
    uint32_t max_rtt;
    uint32_t avg_rtt;
    uint32_t num_pkts_sent;
    uint32_t num_pkts_recvd;
    uint32_t num_pkts_lost;
} zv_ping_summary_type;

typedef struct {
    uint32_t ping_rtt;  /* ms */
    uint32_t ping_size; /* the message length */
    uint32_t ping_ttl;  /* the configured TTL */
    char resolved_ip_addr[256];
} zv_ping_stats_type;

/* Callback events. */
#define ZV_PING_EVENT_REPLY 1 /* result 0, data a zv_ping_stats_type */
#define ZV_PING_EVENT_END 2   /* result 0 and the summary, or a result code */

/* Result codes. */
#define ZV_PING_OK 0u
#define ZV_PING_ERR_PARAM 0x85010201u     /* a value out of range, no host or no callback */
#define ZV_PING_ERR_NO_SESSION 0x85010202u /* ten sessions run, or memory is short */
#define ZV_PING_ERR_NOT_STARTED 0x85010203u /* the service thread is not running */
#define ZV_PING_ERR_PDP 0x85010226u       /* context failed or went down; response timer failed */
#define ZV_PING_ERR_SOCKET 0x8501022Au
#define ZV_PING_ERR_BIND 0x8501022Cu
#define ZV_PING_ERR_SEND 0x8501022Eu
#define ZV_PING_ERR_DNS 0x85010235u
#define ZV_PING_ERR_CONNECT 0x85010236u

#define ZV_PING_MAX_SESSIONS 10
#define ZV_PING_MIN_DATA_BYTES 16
#define ZV_PING_MAX_DATA_BYTES 256
#define ZV_PING_MAX_TIME_OUT 3600
#define ZV_PING_MAX_PINGS 65535
#define ZV_PING_MAX_TTL 255

/* (session id, event, result code, data): runs on "Zping"; the data lives
 * only for the call. */
typedef void (*zv_ping_event_cb)(uint32_t session_id, int event, uint32_t result, void *data);

/* Network-application start-up: creates "Zping" (once). */
void zv_ping_app_start(void);

/* Starts a session to `host` (a name or an address text, at most 255
 * characters) over context `pdp_cid` (1..7) of SIM `sim_id` (0..1), bringing
 * the context up when it is not: the session id 1..10, or a ZV_PING_ERR_*
 * code (nothing started). */
uint32_t zv_ping_start(const char *host, int pdp_cid, int sim_id, const zv_ping_config_type *config,
                       zv_ping_event_cb notify_fcn);

/* The socket engine's callback of a session's socket (posts to "Zping"). */
void zv_ping_socket_event_cb(int sock_hndl, int event, int code);

OSI_EXTERN_C_END

#endif
