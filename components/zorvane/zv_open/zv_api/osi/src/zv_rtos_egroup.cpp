// The application RTOS API's event groups: each call checks its arguments and
// maps onto one kernel event-group operation, in its interrupt-safe form when
// called from an interrupt.
#include "FreeRTOS.h"
#include "event_groups.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "zv_open_internal.h"
#include "zv_rtos.h"

namespace {

EventGroupHandle_t groupOf(zv_egroup_t g) { return static_cast<EventGroupHandle_t>(g); }

} // namespace

extern "C" {

// The handle is written only on success, so after an error the caller's variable keeps its old
// content.
ZvOSStatus zv_rtos_event_group_create(zv_egroup_t *egroupRef)
{
    if (egroupRef == nullptr) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    EventGroupHandle_t g = xEventGroupCreate();
    if (g == nullptr) {
        ZV_LOG("group create fail");
        return ZV_OS_EGROUP_CREATE_ERR;
    }
    *egroupRef = g;
    return ZV_OS_SUCCESS;
}

// Success does not mean that the bits arrived: a timeout returns it too, and the caller must test
// curr_bits. Waiting for all of 0x5 while only 0x1 gets set ends with ZV_OS_SUCCESS and 0x1. With
// ClearOnExit, curr_bits shows the value before the clearing.
ZvOSStatus zv_rtos_event_group_wait(zv_egroup_t group, zv_event_bits_t uxBitsToWaitFor, bool ClearOnExit,
                                    bool WaitForAllBits, zv_event_bits_t *curr_bits, uint32_t timeout_ms)
{
    if (group == nullptr || curr_bits == nullptr) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    if (osiIsInIsr()) {
        ZV_LOG("NOT use in IRQ");
        return ZV_OS_EGROUP_WAIT_IN_ISR;
    }
    *curr_bits = xEventGroupWaitBits(groupOf(group), uxBitsToWaitFor, ClearOnExit ? pdTRUE : pdFALSE,
                                     WaitForAllBits ? pdTRUE : pdFALSE, osiMsToOSTick(timeout_ms));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_event_group_set(zv_egroup_t group, zv_event_bits_t uxBitsToSet, zv_event_bits_t *curr_bits)
{
    if (group == nullptr || curr_bits == nullptr) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    if (!osiIsInIsr()) {
        *curr_bits = xEventGroupSetBits(groupOf(group), uxBitsToSet);
        return ZV_OS_SUCCESS;
    }
    BaseType_t woken = pdFALSE;
    // From an interrupt FreeRTOS hands the setting to its timer task, and the call fails when that
    // task's command queue is full. The bits read next may therefore not show the change yet.
    if (xEventGroupSetBitsFromISR(groupOf(group), uxBitsToSet, &woken) != pdPASS) {
        ZV_LOG("err param");
        return ZV_OS_EGROUP_SET_ISR_ERR;
    }
    *curr_bits = xEventGroupGetBitsFromISR(groupOf(group));
    // Asks for a switch on leaving the interrupt if a more urgent task was woken. It comes last,
    // once the result is stored.
    portYIELD_FROM_ISR(woken);
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_event_group_clear(zv_egroup_t group, zv_event_bits_t uxBitsToClear, zv_event_bits_t *curr_bits)
{
    if (group == nullptr || curr_bits == nullptr) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    // The task form reports the bits as they were before the clearing. The interrupt form is
    // deferred to the timer task, so there too curr_bits can still contain the cleared bits.
    if (!osiIsInIsr()) {
        *curr_bits = xEventGroupClearBits(groupOf(group), uxBitsToClear);
        return ZV_OS_SUCCESS;
    }
    if (xEventGroupClearBitsFromISR(groupOf(group), uxBitsToClear) != pdPASS) {
        ZV_LOG("err param");
        return ZV_OS_EGROUP_CLEAR_ISR_ERR;
    }
    *curr_bits = xEventGroupGetBitsFromISR(groupOf(group));
    return ZV_OS_SUCCESS;
}

// A meeting point: each task sets its own bit and waits for everyone's. Three tasks setting 0x1,
// 0x2 and 0x4 would each wait for 0x7. A timeout also returns success, so compare curr_bits with
// uxBitsToWaitFor.
ZvOSStatus zv_rtos_event_group_sync(zv_egroup_t group, zv_event_bits_t uxBitsToSet, zv_event_bits_t uxBitsToWaitFor,
                                    zv_event_bits_t *curr_bits, uint32_t timeout_ms)
{
    if (group == nullptr || curr_bits == nullptr) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    if (osiIsInIsr()) {
        ZV_LOG("NOT use in IRQ");
        return ZV_OS_EGROUP_SYNC_IN_ISR;
    }
    *curr_bits = xEventGroupSync(groupOf(group), uxBitsToSet, uxBitsToWaitFor, osiMsToOSTick(timeout_ms));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_event_group_get(zv_egroup_t group, zv_event_bits_t *curr_bits)
{
    if (group == nullptr || curr_bits == nullptr) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    *curr_bits = osiIsInIsr() ? xEventGroupGetBitsFromISR(groupOf(group)) : xEventGroupGetBits(groupOf(group));
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_event_group_delete(zv_egroup_t group)
{
    if (group == nullptr) {
        ZV_LOG("err param");
        return ZV_OS_INVALID_PARAM;
    }
    // FreeRTOS releases tasks still waiting on the group, and they see 0 as the bits.
    vEventGroupDelete(groupOf(group));
    return ZV_OS_SUCCESS;
}

} // extern "C"
