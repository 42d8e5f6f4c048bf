/* Semaphores, mutexes and message queues for the application image. A mutex
 * is a binary semaphore created taken and released once, so it starts free;
 * it has no owner, so any thread may unlock it. */
#include "vessik_os.h"

#include "osi_api.h"
#include "vessik_handles.h"

namespace {

osiSemaphore_t *semaphoreOf(uint32_t handle)
{
    if (!vessikHandleFind(VESSIK_HANDLE_SEMAPHORE, handle, nullptr, nullptr))
        return nullptr;
    return reinterpret_cast<osiSemaphore_t *>(uintptr_t(handle));
}

// The queue and its message size (kept beside the handle: the kernel copies
// that many bytes whatever the caller's buffer holds).
osiMessageQueue_t *queueOf(uint32_t handle, uint32_t *msg_size)
{
    uintptr_t size = 0;
    if (!vessikHandleFind(VESSIK_HANDLE_MSGQ, handle, &size, nullptr))
        return nullptr;
    *msg_size = uint32_t(size);
    return reinterpret_cast<osiMessageQueue_t *>(uintptr_t(handle));
}

uint32_t recordSemaphore(osiSemaphore_t *sem)
{
    if (sem == nullptr)
        return 0;
    const uint32_t handle = uint32_t(uintptr_t(sem));
    if (!vessikHandleAdd(VESSIK_HANDLE_SEMAPHORE, handle, 0, 0)) {
        osiSemaphoreDelete(sem);
        return 0;
    }
    return handle;
}

} // namespace

extern "C" {

Vessik_Sem_t Vessik_Semaphore_Create(uint32_t max_count, uint32_t init_count)
{
    return recordSemaphore(osiSemaphoreCreate(max_count, init_count));
}

int Vessik_Semaphore_Acquire(Vessik_Sem_t sem, uint32_t wait_ms)
{
    osiSemaphore_t *s = semaphoreOf(sem);
    return s != nullptr && osiSemaphoreTryAcquire(s, wait_ms) ? 0 : -1;
}

void Vessik_Semaphore_Release(Vessik_Sem_t sem)
{
    if (osiSemaphore_t *s = semaphoreOf(sem))
        osiSemaphoreRelease(s);
}

void Vessik_Semaphore_Delete(Vessik_Sem_t sem)
{
    osiSemaphore_t *s = semaphoreOf(sem);
    if (s != nullptr && vessikHandleRemove(VESSIK_HANDLE_SEMAPHORE, sem))
        osiSemaphoreDelete(s);
}

Vessik_Mutex_t Vessik_Mutex_Create(void)
{
    osiSemaphore_t *sem = osiSemaphoreCreate(1, 0);
    if (sem != nullptr)
        osiSemaphoreRelease(sem);
    return recordSemaphore(sem);
}

int Vessik_Mutex_Lock(Vessik_Mutex_t mutex, uint32_t wait_ms) { return Vessik_Semaphore_Acquire(mutex, wait_ms); }

void Vessik_Mutex_Unlock(Vessik_Mutex_t mutex) { Vessik_Semaphore_Release(mutex); }

void Vessik_Mutex_Delete(Vessik_Mutex_t mutex) { Vessik_Semaphore_Delete(mutex); }

Vessik_MsgQ_t Vessik_MsgQ_Create(uint32_t msg_count, uint32_t msg_size)
{
    osiMessageQueue_t *mq = osiMessageQueueCreate(msg_count, msg_size);
    if (mq == nullptr)
        return 0;
    const uint32_t handle = uint32_t(uintptr_t(mq));
    if (!vessikHandleAdd(VESSIK_HANDLE_MSGQ, handle, msg_size, 0)) {
        osiMessageQueueDelete(mq);
        return 0;
    }
    return handle;
}

// A put copies exactly one message of the queue's size: a shorter source
// would be read past its end, a longer one cut short without a word.
int Vessik_MsgQ_Put(Vessik_MsgQ_t mq, const void *msg, uint32_t msg_size, uint32_t wait_ms)
{
    uint32_t queue_msg_size = 0;
    osiMessageQueue_t *q = queueOf(mq, &queue_msg_size);
    if (q == nullptr || msg == nullptr || msg_size != queue_msg_size)
        return -1;
    return osiMessageQueueTryPut(q, msg, wait_ms) ? 0 : -1;
}

// A get writes one message of the queue's size, so the buffer must hold it;
// a larger buffer keeps its bytes past the message.
int Vessik_MsgQ_Get(Vessik_MsgQ_t mq, void *msg, uint32_t msg_size, uint32_t wait_ms)
{
    uint32_t queue_msg_size = 0;
    osiMessageQueue_t *q = queueOf(mq, &queue_msg_size);
    if (q == nullptr || msg == nullptr || msg_size < queue_msg_size)
        return -1;
    return osiMessageQueueTryGet(q, msg, wait_ms) ? 0 : -1;
}

void Vessik_MsgQ_Delete(Vessik_MsgQ_t mq)
{
    uint32_t msg_size = 0;
    osiMessageQueue_t *q = queueOf(mq, &msg_size);
    if (q != nullptr && vessikHandleRemove(VESSIK_HANDLE_MSGQ, mq))
        osiMessageQueueDelete(q);
}

} // extern "C"
