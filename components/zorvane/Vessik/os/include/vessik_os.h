/* The operating-system family of the application image's porting layer.
 *
 * Conventions of every Vessik_* family: 0 on success and -1 on failure unless
 * a function says otherwise; waits in milliseconds, 0xFFFFFFFF waiting for
 * ever; the caller owns what it passes and the layer copies what it keeps.
 * Handles are 32-bit integers: threads, semaphores, mutexes and queues are
 * the kernel objects (0 on failure); timer handles of both timer families are
 * the address of a 4-byte cell of this layer holding the kernel timer. A
 * handle the layer did not give out, or one already deleted, is refused.
 *
 * Priorities: the image numbers them 90..124, higher meaning less urgent; the
 * kernel priority is 124 - image priority (90 -> 34, 95 -> 29, 124 -> 0). */
#ifndef VESSIK_OS_H
#define VESSIK_OS_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef uint32_t Vessik_Thread_t;
typedef uint32_t Vessik_Sem_t;
typedef uint32_t Vessik_Mutex_t;
typedef uint32_t Vessik_MsgQ_t;
typedef uint32_t Vessik_OSTimer_t;

#define VESSIK_WAIT_FOREVER 0xFFFFFFFFu
#define VESSIK_PRIORITY_MOST_URGENT 90u
#define VESSIK_PRIORITY_LEAST_URGENT 124u
/* The image priority of the layer's own service threads (kernel 29). */
#define VESSIK_PRIORITY_SERVICE 95u

typedef void (*Vessik_ThreadEntry)(void *argv);
typedef void (*Vessik_TimerCallback)(void *argv);

typedef struct {
    const char *name;    /* NULL: "VessikThrd" */
    uint32_t stack_size; /* bytes; 0: 4096 */
    uint32_t priority;   /* 90..124 */
    Vessik_ThreadEntry entry;
    void *argv;
} Vessik_ThreadAttr;

typedef struct {
    uint32_t ms;
    bool cycle_enable; /* periodic when true */
    Vessik_TimerCallback cb;
    void *argv;
} Vessik_OSTimerAttr;

typedef struct {
    uint32_t us;
    Vessik_TimerCallback cb;
    void *argv;
} Vessik_OSTimerUSAttr;

/* Threads: no event queue, so image threads talk through semaphores and
 * queues. 0 for a NULL record or entry, a priority outside 90..124, or when
 * the kernel refuses. */
Vessik_Thread_t Vessik_Thread_Create(Vessik_ThreadAttr *attr);
/* Only threads this layer created. */
void Vessik_Thread_Delete(Vessik_Thread_t thread);
void Vessik_Thread_Exit(void);
/* The thread's saved stack pointer: a thread of this layer or the caller;
 * NULL otherwise. */
void *Vessik_Thread_GetStaskPtr(Vessik_Thread_t thread);
/* The calling thread; 0 in interrupt context. */
Vessik_Thread_t Vessik_Thread_GetID(void);
void Vessik_Thread_SetSpecific(void *value);
void *Vessik_Thread_GetSpecific(void);

Vessik_Sem_t Vessik_Semaphore_Create(uint32_t max_count, uint32_t init_count);
int Vessik_Semaphore_Acquire(Vessik_Sem_t sem, uint32_t wait_ms); /* 0 taken, -1 not */
void Vessik_Semaphore_Release(Vessik_Sem_t sem);
void Vessik_Semaphore_Delete(Vessik_Sem_t sem);

/* A binary semaphore that starts free: no owner, no recursion, no priority
 * inheritance; any thread may unlock it. */
Vessik_Mutex_t Vessik_Mutex_Create(void);
int Vessik_Mutex_Lock(Vessik_Mutex_t mutex, uint32_t wait_ms);
void Vessik_Mutex_Unlock(Vessik_Mutex_t mutex);
void Vessik_Mutex_Delete(Vessik_Mutex_t mutex);

Vessik_MsgQ_t Vessik_MsgQ_Create(uint32_t msg_count, uint32_t msg_size);
/* Both copy one message of the queue's size. Put refuses (-1) a msg_size
 * other than the queue's: a shorter source would be read past its end, a
 * longer message cut short. Get refuses a buffer smaller than the queue's
 * message size; a larger buffer keeps its bytes past the message. */
int Vessik_MsgQ_Put(Vessik_MsgQ_t mq, const void *msg, uint32_t msg_size, uint32_t wait_ms);
int Vessik_MsgQ_Get(Vessik_MsgQ_t mq, void *msg, uint32_t msg_size, uint32_t wait_ms);
void Vessik_MsgQ_Delete(Vessik_MsgQ_t mq);

/* Service-thread timers: callbacks run on "tmr_wq". The first start fixes
 * the callback and its argument; later starts ignore the record's. */
Vessik_OSTimer_t Vessik_OSTimer_Create(void);
int Vessik_OSTimer_Start(Vessik_OSTimer_t timer, Vessik_OSTimerAttr *attr);
int Vessik_OSTimer_Start_US(Vessik_OSTimer_t timer, Vessik_OSTimerUSAttr *attr);
int Vessik_OSTimer_Stop(Vessik_OSTimer_t timer);
void Vessik_OSTimer_Delete(Vessik_OSTimer_t timer);

/* Interrupt timers: the callback runs in the timer interrupt and must not
 * block. Init gives the handle, 0 when memory is short, 0xFFFFFFFF (-1) when
 * the kernel timer cannot be made. */
uint32_t Vessik_Timer_init(Vessik_TimerCallback cb, void *argv);
int Vessik_Timer_Deinit(uint32_t timer);
int Vessik_Timer_Start(uint32_t timer, uint32_t set_Time, uint8_t cyclicalEn);
int Vessik_Timer_Stop(uint32_t timer);

void Vessik_sleep(uint32_t seconds);
void Vessik_msleep(uint32_t ms);
/* Free heap bytes; 0xFFFFFFFF when the query fails. */
uint32_t Vessik_GetAvailableMemorySize(void);
uint32_t Vessik_Critical_Enter(void);
void Vessik_Critical_Exit(uint32_t state);

OSI_EXTERN_C_END

#endif
