/* Name lookups of the socket layer through the per-context resolver
 * (net_dns.h): blocking and asynchronous netconn lookups, the BSD
 * `lwip_gethostbyname` and `lwip_getaddrinfo` with the context
 * (`simcid` = SIM << 8 | cid) they resolve through, and the event-style
 * `CFW_GethostbynameEX`. */
#ifndef NET_NETDB_H
#define NET_NETDB_H

#include <stddef.h>
#include <stdint.h>

#include "lwip/sockets.h"
#include "lwip/sys.h"
#include "net_dns.h"
#include "osi_api.h"

OSI_EXTERN_C_BEGIN

#define EAI_NONAME 200
#define EAI_SERVICE 201
#define EAI_FAIL 202
#define EAI_MEMORY 203
#define EAI_FAMILY 204
#define HOST_NOT_FOUND 210

#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04
#define AI_NUMERICSERV 0x08

/* An address type that takes the family from the context's PDN type. */
#define LWIP_DNS_ADDRTYPE_FROM_CONTEXT 4

#define EV_CFW_DNS_RESOLV_SUC_IND 5030 /* nParam1: the address (ip_addr_t *), nParam2: the name */
#define EV_CFW_DNS_RESOLV_ERR_IND 5031 /* nParam1 0, nParam2: the name, nType 1 */

typedef enum {
    RESOLV_QUERY_INVALID = 0,
    RESOLV_QUERY_QUEUED = 1,
    RESOLV_COMPLETE = 2,
} e_resolv_result;

struct hostent {
    char *h_name;
    char **h_aliases;
    int h_addrtype;
    int h_length;
    char **h_addr_list;
#define h_addr h_addr_list[0]
};

struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    socklen_t ai_addrlen;
    struct sockaddr *ai_addr;
    char *ai_canonname;
    struct addrinfo *ai_next;
};

#define DNS_API_MSG_MAGIC 0x1F2E3D4Cu

/* One lookup of the socket layer. */
typedef struct dns_api_msg {
    uint32_t magic;
    char name[DNS_MAX_NAME_LENGTH];
    char dns_server[40];
    ip_addr_t addr[DNS_MAX_ADDRS];
    u8_t dns_addrtype;
    sys_sem_t sem;
    err_t err;
    err_t internal_err; /* -1 until an answer arrives */
    u16_t simcid;
    u32_t taskHandle; /* thread that gets an asynchronous answer; 0 blocks */
    u32_t func;       /* osiCallback_t for the answer, or 0 */
    u32_t param;
    int addr_count;
} dns_api_msg;

extern int h_errno;

/* 1 answered at once; ERR_INPROGRESS for an asynchronous lookup under way
 * (its answer comes as 5030 or 5031); for a blocking lookup 0 found, -6
 * not found; ERR_ARG for a bad name; ERR_MEM without memory. */
err_t netconn_gethostbyname_ext(const char *name, ip_addr_t *addr, u16_t simcid, u32_t taskHandle, u32_t func,
                                u32_t param, u8_t addrtype);
/* The same with up to DNS_MAX_ADDRS addresses (`addr` an array of that
 * many); `*addr_count` receives how many were found. */
err_t netconn_getallhostbyname_ext(const char *name, ip_addr_t *addr, u16_t simcid, u32_t taskHandle, u32_t func,
                                   u32_t param, u8_t addrtype, int *addr_count);
err_t netconn_gethostbyname_addrtype(const char *name, ip_addr_t *addr, u8_t dns_addrtype, u16_t simcid);
err_t netconn_getallhostbyname_addrtype(const char *name, ip_addr_t *addr, u8_t dns_addrtype, int *addr_count,
                                        u16_t simcid);

/* Blocking; a static record (not re-entrant), or NULL with h_errno 210. */
struct hostent *lwip_gethostbyname(const char *name, u16_t simcid);
int lwip_getaddrinfo(const char *nodename, const char *servname, const struct addrinfo *hints,
                     struct addrinfo **res, u16_t simcid);
void lwip_freeaddrinfo(struct addrinfo *ai);

/* Resolves through context nCid of SIM nSimID, the family from the
 * context. Without `func` it blocks. RESOLV_COMPLETE with `addr` filled,
 * RESOLV_QUERY_QUEUED when `func` will get 5030 or 5031 on the calling
 * thread, RESOLV_QUERY_INVALID otherwise. */
uint32_t CFW_GethostbynameEX(const char *hostname, ip_addr_t *addr, uint8_t nCid, uint8_t nSimID, osiCallback_t func,
                             void *param);

/* A lookup's answer to its thread: with `func`, func({id, p1, p2, pParam})
 * runs on `hTask`; without, a CFW_EVENT {id, p1, p2, nFlag, nType,
 * nUTI = reserved} is posted to it. A non-zero `nParam1` and `nParam2` point
 * to heap copies that belong to the receiver of a posted event; with
 * `func` they live until func returns. */
bool sys_post_DNSevent_to_APP(uint32_t nEventId, uint32_t nParam1, uint32_t nParam2, uint8_t nType, uint8_t nFlag,
                              uint16_t reserved, osiThread_t *hTask, osiCallback_t func, void *pParam);

OSI_EXTERN_C_END

#endif
