/*
 * Maps semaphores and mutexes onto queues whose items have no bytes: the number of queued items is
 * the count, so a give is a send and a take removes one item. Recursive mutexes go through their
 * own take and give, which must not be mixed with the plain pair.
 */
#ifndef SEMAPHORE_H
#define SEMAPHORE_H

#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef QueueHandle_t SemaphoreHandle_t;

QueueHandle_t xQueueCreateMutex(uint8_t ucQueueType);
QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t *pxStaticQueue);
/* With a maximum of 3 and an initial count of 1, two more gives fit and the next fails. */
QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t uxMaxCount, UBaseType_t uxInitialCount);
QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t uxMaxCount, UBaseType_t uxInitialCount,
                                                  StaticQueue_t *pxStaticQueue);
/* The holder may take again without blocking; three takes need three gives before another task can
   get it. */
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex);
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore);

/* Starts empty: a take waits until the first give, whereas a new mutex can be taken at once. */
#define xSemaphoreCreateBinary() xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateBinaryStatic(buf) xQueueGenericCreateStatic(1, 0, NULL, (buf), queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCounting(max, init) xQueueCreateCountingSemaphore((max), (init))
#define xSemaphoreCreateCountingStatic(max, init, buf) xQueueCreateCountingSemaphoreStatic((max), (init), (buf))
#define xSemaphoreCreateMutex() xQueueCreateMutex(queueQUEUE_TYPE_MUTEX)
#define xSemaphoreCreateRecursiveMutex() xQueueCreateMutex(queueQUEUE_TYPE_RECURSIVE_MUTEX)
#define xSemaphoreCreateRecursiveMutexStatic(buf) xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (buf))
#define xSemaphoreTake(s, wait) xQueueSemaphoreTake((s), (wait))
#define xSemaphoreTakeRecursive(s, wait) xQueueTakeMutexRecursive((s), (wait))
/* Waits 0 ticks: at the maximum count the give fails instead of blocking. */
#define xSemaphoreGive(s) xQueueGenericSend((QueueHandle_t)(s), NULL, 0, queueSEND_TO_BACK)
#define xSemaphoreGiveRecursive(s) xQueueGiveMutexRecursive((s))
#define xSemaphoreGiveFromISR(s, woken) xQueueGiveFromISR((QueueHandle_t)(s), (woken))
#define xSemaphoreTakeFromISR(s, woken) xQueueReceiveFromISR((QueueHandle_t)(s), NULL, (woken))
#define vSemaphoreDelete(s) vQueueDelete((QueueHandle_t)(s))
#define uxSemaphoreGetCount(s) uxQueueMessagesWaiting((QueueHandle_t)(s))
#define xSemaphoreGetMutexHolder(s) xQueueGetMutexHolder((s))

#ifdef __cplusplus
}
#endif

#endif
