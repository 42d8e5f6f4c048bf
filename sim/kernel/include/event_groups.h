/* Event groups of the kernel: a set of event bits that tasks wait on (any or
 * all of a mask, optionally cleared on exit), set, clear and meet at (sync).
 * The top byte of the bits is the kernel's own; 24 bits are usable. */
#ifndef EVENT_GROUPS_H
#define EVENT_GROUPS_H

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventGroupDef_t *EventGroupHandle_t;
typedef TickType_t EventBits_t;

typedef struct xSTATIC_EVENT_GROUP {
    uint32_t opaque[12];
} StaticEventGroup_t;

EventGroupHandle_t xEventGroupCreate(void);
EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t *pxEventGroupBuffer);
/* Waits until any (or, with xWaitForAllBits, all) of uxBitsToWaitFor are set
 * or the time-out passes; returns the bits at the moment the wait ended
 * (before a clear on exit). */
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait);
/* Returns the bits before the clear. */
EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear);
/* Returns the bits after the set and the release of the tasks it satisfied
 * (bits cleared on their exit are gone). */
EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet);
/* Sets uxBitsToSet, then waits until all of uxBitsToWaitFor are set; those
 * are cleared when the rendezvous completes. Returns the bits at the end. */
EventBits_t xEventGroupSync(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                            const EventBits_t uxBitsToWaitFor, TickType_t xTicksToWait);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup);
/* Interrupt forms: pdPASS once the change is made; *pxHigherPriorityTaskWoken
 * becomes pdTRUE when a better task than the interrupted one was released. */
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                                     BaseType_t *pxHigherPriorityTaskWoken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear);
/* Tasks still waiting are released with no bits (0). */
void vEventGroupDelete(EventGroupHandle_t xEventGroup);

#define xEventGroupGetBits(xEventGroup) xEventGroupClearBits((xEventGroup), 0)

#ifdef __cplusplus
}
#endif

#endif
