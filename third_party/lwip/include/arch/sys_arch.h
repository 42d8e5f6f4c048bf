/* The operating-system types of lwIP over the firmware's OS interface. The
 * stack has no thread of its own: one recursive mutex (the core lock) makes
 * it single-threaded, and its timers run on the "net" thread. */
#ifndef LWIP_ARCH_SYS_ARCH_H
#define LWIP_ARCH_SYS_ARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t sem_id;     /* the kernel semaphore */
    uint32_t is_vail;    /* valid flag */
    uint32_t is_timeout; /* kept for the socket layer */
    uint32_t wait_count;
} sys_sem_t;

typedef struct {
    uint32_t id; /* the kernel mutex (recursive) */
    uint32_t user_id;
} sys_mutex_t;

typedef struct {
    uint32_t id; /* a kernel queue of 4-byte messages */
    uint32_t is_vail;
} sys_mbox_t;

typedef void *sys_thread_t;
typedef uint32_t sys_prot_t;

#define sys_sem_valid(sem) (((sem) != NULL) && ((sem)->is_vail != 0))
#define sys_sem_set_invalid(sem) \
    do {                         \
        if ((sem) != NULL)       \
            (sem)->is_vail = 0;  \
    } while (0)
#define sys_mutex_valid(m) (((m) != NULL) && ((m)->id != 0))
#define sys_mutex_set_invalid(m) \
    do {                         \
        if ((m) != NULL)         \
            (m)->id = 0;         \
    } while (0)
#define sys_mbox_valid(mbox) (((mbox) != NULL) && ((mbox)->is_vail != 0))
#define sys_mbox_set_invalid(mbox) \
    do {                           \
        if ((mbox) != NULL)        \
            (mbox)->is_vail = 0;   \
    } while (0)

/* A hexadecimal dump of a packet into the trace (only its length and the
 * protocol headers: see sys_arch.cpp). */
void sys_arch_dump(const void *data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
