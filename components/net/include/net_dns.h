/* The per-context name resolver, in place of the stack's single resolver:
 * every lookup names the context (`simcid` = SIM << 8 | cid) whose DNS
 * servers answer it, and its queries leave through that context's
 * interface. Up to eight addresses of both families per name; a silent or
 * failing primary gives way to the secondary, and one family to the other.
 *
 * Everything here runs under the core lock (`LOCK_TCPIP_CORE`). */
#ifndef NET_DNS_H
#define NET_DNS_H

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define DNS_MAX_NAME_LENGTH 256 /* names of at most 255 characters */
#define DNS_MAX_ADDRS 8         /* addresses kept per name */
#define DNS_TABLE_SIZE 4        /* names resolved or being resolved at once */
#define DNS_MAX_REQUESTS 4      /* callers waiting at once */
#define DNS_MAX_PCBS 4          /* UDP control blocks of the resolver */
#define DNS_MAX_TTL 604800      /* seconds an answer is kept at most */
#define DNS_SERVER_PORT 53

/* Which families a lookup asks for (`dns_addrtype`). */
#define LWIP_DNS_ADDRTYPE_IPV4 0
#define LWIP_DNS_ADDRTYPE_IPV6 1
#define LWIP_DNS_ADDRTYPE_IPV4_IPV6 2 /* IPv4 first, then IPv6 */
#define LWIP_DNS_ADDRTYPE_IPV6_IPV4 3 /* IPv6 first, then IPv4 */

#define DNS_SIMCID(sim, cid) ((uint16_t)(((sim) << 8) | (cid)))

/* The answer: `ipaddr` points to DNS_MAX_ADDRS addresses (unused ones
 * zero), or is NULL with `ttl` 0 on failure. Called once per waiting
 * caller, under the core lock; must not block. */
typedef void (*dns_found_callback)(const char *name, uint32_t ttl, const ip_addr_t *ipaddr, void *callback_arg);

void dns_init(void);
/* The resolver's cyclic step (every second while a query is out);
 * non-zero while some query is outstanding. */
int dns_tmr(void);

/* 1 when `addr` was filled at once (a literal, "localhost" or a cached
 * answer), ERR_INPROGRESS when `found` will be called, ERR_ARG for a bad
 * name or context or a context without a server, ERR_MEM when the table,
 * the requests or the control blocks are all taken. */
err_t dns_gethostbyname_addrtype(uint16_t simcid, const char *hostname, ip_addr_t *addr, dns_found_callback found,
                                 void *callback_arg, uint8_t dns_addrtype);
/* The same with every address: `addr` is an array of DNS_MAX_ADDRS,
 * `ttl` (may be NULL) receives a cached answer's remaining time. */
err_t dns_getallhostbyname_addrtype(uint16_t simcid, const char *hostname, uint32_t *ttl, ip_addr_t *addr,
                                    dns_found_callback found, void *callback_arg, uint8_t dns_addrtype);

/* Refreshes a context's servers from the modem's context definition. */
void dns_server_configure(uint8_t cid, uint8_t sim_id);
/* The servers announced for a context (numdns 0 primary, 1 secondary);
 * out-of-range arguments are ignored (the zero address is read). */
void dns_setserver(uint8_t simid, uint8_t cid, uint8_t numdns, const ip_addr_t *dnsserver);
const ip_addr_t *dns_getserver(uint8_t simid, uint8_t cid, uint8_t numdns);
/* Forgets every cached answer (an interface went away). */
void dns_clean_entries(void);

OSI_EXTERN_C_END

#endif
