/* The module's adaptations of the transfer library (libcurl): two options
 * of its own, a reference-counted global initialisation, and (through the
 * library's patches, third_party/curl) name resolution and socket binding
 * per packet-data context, TLS set up from the TLS context table, a
 * watchdog fed during the blocking perform, and an FTP data phase that
 * stops when the control connection has died.
 *
 * This header does not include the library's: its users include
 * <curl/curl.h> themselves (the library's folder carries the socket header
 * that points it at the firmware's TCP/IP stack). */
#ifndef ZORVANE_CURL_H
#define ZORVANE_CURL_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Option 299 (long): (SIM << 5) | context id of the transfer, kept with each
 * connection. Option 300 (long): the TLS context (0..5) whose record sets
 * up the TLS layer. Passed to curl_easy_setopt as (CURLoption) values. */
#define CURLOPT_ZORV_SIMCID 299
#define CURLOPT_ZORV_SSLCFGID 300

/* The first user initialises the library (all features); later users only
 * count. Returns the library's result (0 on success). */
int zorvane_curl_global_init(void);
/* The last user cleans the library up; others only count down. */
void zorvane_curl_global_cleanup(void);
/* Users of the library now. */
int zorvane_curl_global_users(void);

/* Watchdog feeds made by blocking performs since start-up. */
uint32_t zorvane_curl_watchdog_feeds(void);

OSI_EXTERN_C_END

#endif
