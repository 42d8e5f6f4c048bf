/* What the module's patches to libcurl call, implemented by the adaptation
 * layer (components/zorvane/applications/curl_adapt), and how the library
 * reaches the firmware's lwIP sockets and clock. Seen by the library's own
 * files (through curl_config.h) and by the adaptation layer. */
#ifndef ZORVANE_CURL_HOOKS_H
#define ZORVANE_CURL_HOOKS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The resolver's records: lwIP has none without its own DNS client. */
struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    unsigned int ai_addrlen; /* socklen_t */
    struct sockaddr *ai_addr;
    char *ai_canonname;
    struct addrinfo *ai_next;
};
/* The host record the library builds address lists through. */
struct hostent {
    char *h_name;
    char **h_aliases;
    int h_addrtype;
    int h_length;
    char **h_addr_list;
};
#ifndef AI_PASSIVE
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04
#define AI_NUMERICSERV 0x08
#endif
#ifndef EAI_NONAME
#define EAI_NONAME 200
#define EAI_SERVICE 201
#define EAI_FAIL 202
#define EAI_MEMORY 203
#define EAI_FAMILY 204
#endif

struct Curl_easy;
struct mbedtls_ssl_config;
struct mbedtls_ssl_context;
struct mbedtls_x509_crt;
struct mbedtls_pk_context;

/* Resolves through the DNS servers of the context `simcid`; 0 or an EAI_
 * code. The list is freed with zorvane_curl_freeaddrinfo. */
int zorvane_curl_getaddrinfo(const char *nodename, const char *servname, const struct addrinfo *hints,
                             struct addrinfo **res, long simcid);
void zorvane_curl_freeaddrinfo(struct addrinfo *ai);

/* Writes the local address text of context `simcid` for `family` (AF_INET
 * or AF_INET6) into `addr` (at least 64 bytes); the loopback text when the
 * context holds no such address. */
void zorvane_nCid_local_addr(long simcid, char *addr, int family, const char *caller);

/* The system's up time in milliseconds and the watchdog feed of the
 * blocking perform. */
long long zorvane_curl_uptime_ms(void);
void zorvane_curl_feed_watchdog(void);
/* The library's wall clock: the system's clock. */
int zorvane_curl_gettimeofday(struct timeval *tv, void *tz);

/* True when the server has closed the TCP connection of `sockfd`. */
int zorvane_curl_socket_closed(int sockfd);

/* Sets the TLS layer up from TLS context `sslcfgid`; 0 or a CURLcode. */
int zorvane_curl_mbedtls_setup(struct Curl_easy *data, struct mbedtls_ssl_config *conf,
                               struct mbedtls_ssl_context *ssl, struct mbedtls_x509_crt *cacert,
                               struct mbedtls_x509_crt *clicert, struct mbedtls_pk_context *pk,
                               const char *hostname, long sslcfgid);

#ifdef __cplusplus
}
#endif

#ifdef BUILDING_LIBCURL
/* The library's socket calls go to lwIP (its compatibility names are off
 * in this firmware), its clock to the system's. Object-like macros: the
 * library also has structure members of these names, renamed alike in
 * every file, which keeps them apart from the calls. */
#define socket lwip_socket
#define bind lwip_bind
#define connect lwip_connect
#define listen lwip_listen
#define accept lwip_accept
#define shutdown lwip_shutdown
#define getsockname lwip_getsockname
#define getpeername lwip_getpeername
#define getsockopt lwip_getsockopt
#define setsockopt lwip_setsockopt
#define recv lwip_recv
#define send lwip_send
#define poll lwip_poll
#define ioctlsocket lwip_ioctl
#define gettimeofday zorvane_curl_gettimeofday
#endif

#endif
