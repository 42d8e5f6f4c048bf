/* lwIP's operating-system port over the firmware's OS interface:
 * semaphores, mutexes, mailboxes, the lightweight protection, time, the
 * random seed and the stack's diagnostics. The core lock, the timers and
 * the replacement of tcpip.c live with the "net" thread (components/net). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('L', 'W', 'I', 'P')

#include <stdarg.h>
#include <stdio.h>

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "osi_api.h"

extern "C" bool drvRngGenerate(void *buf, unsigned size) __attribute__((weak));

namespace {

osiSemaphore_t *semOf(sys_sem_t *sem) { return reinterpret_cast<osiSemaphore_t *>(uintptr_t(sem->sem_id)); }
osiMutex_t *mutexOf(sys_mutex_t *m) { return reinterpret_cast<osiMutex_t *>(uintptr_t(m->id)); }
osiMessageQueue_t *queueOf(sys_mbox_t *mbox) { return reinterpret_cast<osiMessageQueue_t *>(uintptr_t(mbox->id)); }

constexpr uint32_t kSemMaxCount = 16;

} // namespace

extern "C" {

/* ---- semaphores ---- */

err_t sys_sem_new(sys_sem_t *sem, u8_t count)
{
    if (sem == nullptr)
        return ERR_ARG;
    osiSemaphore_t *s = osiSemaphoreCreate(kSemMaxCount, count);
    if (s == nullptr)
        return ERR_MEM;
    sem->sem_id = uint32_t(uintptr_t(s));
    sem->is_vail = 1;
    sem->is_timeout = 0;
    sem->wait_count = 0;
    return ERR_OK;
}

void sys_sem_free(sys_sem_t *sem)
{
    if (sem == nullptr || sem->sem_id == 0)
        return;
    osiSemaphoreDelete(semOf(sem));
    sem->sem_id = 0;
    sem->is_vail = 0;
}

void sys_sem_signal(sys_sem_t *sem)
{
    if (sem != nullptr && sem->sem_id != 0)
        osiSemaphoreRelease(semOf(sem));
}

/* 1 when taken, 0 on time-out (timeout 0 waits forever). */
u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout)
{
    if (sem == nullptr || sem->sem_id == 0)
        return 0;
    if (timeout == 0)
        return osiSemaphoreAcquire(semOf(sem)) ? 1 : 0;
    return osiSemaphoreTryAcquire(semOf(sem), timeout) ? 1 : 0;
}

/* ---- mutexes (recursive) ---- */

err_t sys_mutex_new(sys_mutex_t *mutex)
{
    mutex->id = uint32_t(uintptr_t(osiMutexCreate()));
    mutex->user_id = 0;
    return ERR_OK;
}

void sys_mutex_free(sys_mutex_t *mutex)
{
    if (mutex == nullptr || mutex->id == 0)
        return;
    osiMutexDelete(mutexOf(mutex));
    mutex->id = 0;
}

void sys_mutex_lock(sys_mutex_t *mutex) { osiMutexLock(mutexOf(mutex)); }
void sys_mutex_unlock(sys_mutex_t *mutex) { osiMutexUnlock(mutexOf(mutex)); }

/* ---- mailboxes ---- */

err_t sys_mbox_new(sys_mbox_t *mbox, int size)
{
    osiMessageQueue_t *q = osiMessageQueueCreate(uint32_t(size > 0 ? size : 1), sizeof(void *));
    if (q == nullptr)
        return ERR_MEM;
    mbox->id = uint32_t(uintptr_t(q));
    mbox->is_vail = 1;
    return ERR_OK;
}

void sys_mbox_free(sys_mbox_t *mbox)
{
    if (mbox == nullptr || mbox->id == 0)
        return;
    osiMessageQueueDelete(queueOf(mbox));
    mbox->id = 0;
    mbox->is_vail = 0;
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) { osiMessageQueuePut(queueOf(mbox), &msg); }

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg)
{
    return osiMessageQueueTryPut(queueOf(mbox), &msg, 0) ? ERR_OK : ERR_BUF;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout)
{
    void *dummy;
    if (msg == nullptr)
        msg = &dummy;
    int64_t start = osiUpTime();
    bool got = timeout == 0 ? osiMessageQueueGet(queueOf(mbox), msg) : osiMessageQueueTryGet(queueOf(mbox), msg, timeout);
    if (!got)
        return SYS_ARCH_TIMEOUT;
    return u32_t(osiUpTime() - start);
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg)
{
    void *dummy;
    if (msg == nullptr)
        msg = &dummy;
    return osiMessageQueueTryGet(queueOf(mbox), msg, 0) ? 0 : SYS_ARCH_TIMEOUT;
}

/* ---- threads: the stack creates none of its own ---- */

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn thread, void *arg, int stacksize, int prio)
{
    return osiThreadCreate(name, thread, arg, uint32_t(prio), uint32_t(stacksize), 16);
}

/* ---- protection ---- */

sys_prot_t sys_arch_protect(void) { return osiEnterCritical(); }
void sys_arch_unprotect(sys_prot_t pval) { osiExitCritical(pval); }

/* ---- time and randomness ---- */

u32_t sys_now(void) { return u32_t(osiUpTime()); }
/* The PPP layer mixes it into its magic-number seed. */
u32_t sys_jiffies(void) { return u32_t(osiUpTime()); }

uint32_t sys_get_srand(void)
{
    uint32_t v = 0;
    if (drvRngGenerate != nullptr && drvRngGenerate(&v, sizeof(v)) && v != 0)
        return v;
    /* No generator: the microsecond up time differs from boot to boot as
     * soon as anything waited on the network. */
    static uint32_t stir;
    stir = stir * 1103515245u + 12345u;
    return uint32_t(osiUpTimeUS()) ^ stir;
}

/* ---- diagnostics ---- */

void sys_arch_printf(const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    OSI_LOGI("lwip: %s", text);
}

void sys_arch_assert(const char *msg, const char *file, int line)
{
    OSI_LOGE("lwip assert: %s (%s:%d)", msg, file, line);
    osiPanic();
}

namespace {
/* The bytes of a packet that its trace shows: the IP header and the ports
 * of TCP and UDP, never the payload of a user's connection (passwords,
 * message bodies), which does not belong in a trace read off the device. */
uint32_t headerBytes(const uint8_t *p, uint32_t size)
{
    uint32_t header = 0;
    uint8_t proto = 0;
    if ((p[0] >> 4) == 4 && size >= 20) {
        header = (p[0] & 0x0Fu) * 4u;
        proto = p[9];
    } else if ((p[0] >> 4) == 6 && size >= 40) {
        header = 40;
        proto = p[6];
    }
    if (header > size)
        return 0;
    if ((proto == 6 || proto == 17) && size >= header + 4)
        header += 4;
    return header;
}
} // namespace

/* A packet's trace is one binary record at debug level: its length and its
 * headers as a memory block, which the host tool shows in hexadecimal.
 * Nothing is formatted here, and nothing at all is done while the trace is
 * off. */
void sys_arch_dump(const void *data, uint32_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!gTraceEnabled || size == 0 || p == nullptr)
        return;
    osiTraceEx(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_DEBUG),
               OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_MEM), "packet len=%u %*s",
               unsigned(size), int(headerBytes(p, size)), p);
}

} // extern "C"
