/* libcurl's build configuration for the module (host -m32 build and the
 * chip alike): the easy interface for FTP and FTPS, over the lwIP
 * sockets of the firmware, with the mbed TLS back end and a synchronous
 * resolver that asks the DNS servers of the transfer's packet-data context.
 * The module's hooks that the patches call are declared in
 * zorvane_curl_hooks.h. */
#ifndef ZORVANE_CURL_CONFIG_H
#define ZORVANE_CURL_CONFIG_H

#define OS "zorvane"

/* FTP and FTPS. HTTP stays compiled in: Debian's header-size check in the
 * FTP reply reader lives in the HTTP code. */
#define CURL_DISABLE_PROXY 1
#define CURL_DISABLE_COOKIES 1
#define CURL_DISABLE_DICT 1
#define CURL_DISABLE_FILE 1
#define CURL_DISABLE_GOPHER 1
#define CURL_DISABLE_IMAP 1
#define CURL_DISABLE_LDAP 1
#define CURL_DISABLE_LDAPS 1
#define CURL_DISABLE_MQTT 1
#define CURL_DISABLE_POP3 1
#define CURL_DISABLE_RTSP 1
#define CURL_DISABLE_SMB 1
#define CURL_DISABLE_SMTP 1
#define CURL_DISABLE_TELNET 1
#define CURL_DISABLE_TFTP 1
#define CURL_DISABLE_ALTSVC 1
#define CURL_DISABLE_HSTS 1 /* option 299 carries the transfer's context */
#define CURL_DISABLE_NETRC 1
#define CURL_DISABLE_DOH 1
#define CURL_DISABLE_MIME 1
#define CURL_DISABLE_NTLM 1
#define CURL_DISABLE_AWS 1
#define CURL_DISABLE_KERBEROS_AUTH 1
#define CURL_DISABLE_NEGOTIATE_AUTH 1
#define CURL_DISABLE_DIGEST_AUTH 1
#define CURL_DISABLE_BEARER_AUTH 1
#define CURL_DISABLE_HEADERS_API 1
#define CURL_DISABLE_PROGRESS_METER 1
#define CURL_DISABLE_SOCKETPAIR 1
#define CURL_DISABLE_SHUFFLE_DNS 1
#define CURL_DISABLE_GETOPTIONS 1
#define CURL_DISABLE_RTSP 1

/* The TLS back end. */
#define USE_MBEDTLS 1

/* The firmware's TCP/IP stack. */
#define USE_LWIPSOCK 1
#define ENABLE_IPV6 1
#define HAVE_GETADDRINFO 1
#define HAVE_FREEADDRINFO 1
#define HAVE_STRUCT_SOCKADDR_STORAGE 1
#define HAVE_SOCKADDR_IN6_SIN6_SCOPE_ID 1
#define HAVE_SA_FAMILY_T 1
#define HAVE_STRUCT_TIMEVAL 1
#define HAVE_POLL_FINE 1
#define HAVE_IOCTLSOCKET_FIONBIO 1
#define HAVE_SOCKET 1
#define HAVE_GETPEERNAME 1
#define HAVE_GETSOCKNAME 1
#define HAVE_RECV 1
#define HAVE_SEND 1
#define RECV_TYPE_ARG1 int
#define RECV_TYPE_ARG2 void *
#define RECV_TYPE_ARG3 size_t
#define RECV_TYPE_ARG4 int
#define RECV_TYPE_RETV ssize_t
#define SEND_QUAL_ARG2 const
#define SEND_TYPE_ARG1 int
#define SEND_TYPE_ARG2 void *
#define SEND_TYPE_ARG3 size_t
#define SEND_TYPE_ARG4 int
#define SEND_TYPE_RETV ssize_t
#define HAVE_MSG_NOSIGNAL 1

/* The C library (glibc on the host, newlib on the chip). */
#define STDC_HEADERS 1
#define HAVE_STDBOOL_H 1
#define HAVE_BOOL_T 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STRING_H 1
#define HAVE_UNISTD_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_TIME_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_FCNTL_H 1
#define HAVE_LONGLONG 1
#define HAVE_VARIADIC_MACROS_C99 1
#define HAVE_GETTIMEOFDAY 1
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_SIZE_T 4
#define SIZEOF_OFF_T 8
#define SIZEOF_CURL_OFF_T 8
#if defined(__arm__)
#define SIZEOF_TIME_T 8
#else
#define SIZEOF_TIME_T 4
#endif

#include "zorvane_curl_hooks.h"

#endif
