/* Compiler and platform definitions for lwIP: the firmware is ILP32 and
 * little-endian on both the chip and the 32-bit host build. */
#ifndef LWIP_ARCH_CC_H
#define LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif

/* The C library's errno values and struct timeval. */
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_TIMEVAL_PRIVATE 0

#ifdef __cplusplus
extern "C" {
#endif
void sys_arch_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sys_arch_assert(const char *msg, const char *file, int line) __attribute__((noreturn));
uint32_t sys_get_srand(void);
#ifdef __cplusplus
}
#endif

/* Diagnostics go to the trace; a failed assertion stops the system. */
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        sys_arch_printf x;    \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) sys_arch_assert((x), __FILE__, __LINE__)

#define LWIP_RAND() ((u32_t)sys_get_srand())

/* Debian's source package makes sockets.c read and write the address
 * lengths through these (its own port defines them); the stack's socket
 * addresses carry their length. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin) (sin)->sin_len = sizeof(struct sockaddr_in)
#define IP6ADDR_SOCKADDR_SET_LEN(sin6) (sin6)->sin6_len = sizeof(struct sockaddr_in6)
#define IPADDR_SOCKADDR_GET_LEN(addr) (addr)->sa.sa_len

#endif
