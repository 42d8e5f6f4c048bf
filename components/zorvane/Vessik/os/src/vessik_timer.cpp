/* The application image's two timer families over the kernel's timers. A
 * handle of either family is the address of a 4-byte cell of this layer that
 * holds the kernel timer (0 until it exists): service-thread timers make
 * theirs at the first start (callbacks on "tmr_wq"), interrupt timers at
 * init (callbacks in the timer interrupt). */
#include "vessik_os.h"

#include <stdlib.h>

#include "osi_api.h"
#include "vessik_handles.h"
#include "zv_dev.h"

namespace {

using Cell = osiTimer_t *;

class IrqLock {
public:
    IrqLock() : saved_(osiEnterCritical()) {}
    ~IrqLock() { osiExitCritical(saved_); }
    IrqLock(const IrqLock &) = delete;
    IrqLock &operator=(const IrqLock &) = delete;

private:
    uint32_t saved_;
};

Cell *cellOf(uint32_t handle)
{
    if (!vessikHandleFind(VESSIK_HANDLE_TIMER, handle, nullptr, nullptr))
        return nullptr;
    return reinterpret_cast<Cell *>(uintptr_t(handle));
}

osiTimer_t *timerOf(uint32_t handle)
{
    Cell *cell = cellOf(handle);
    if (cell == nullptr)
        return nullptr;
    IrqLock lock;
    return *cell;
}

uint32_t newCell()
{
    Cell *cell = static_cast<Cell *>(malloc(sizeof(Cell)));
    if (cell == nullptr)
        return 0;
    *cell = nullptr;
    const uint32_t handle = uint32_t(uintptr_t(cell));
    if (!vessikHandleAdd(VESSIK_HANDLE_TIMER, handle, 0, 0)) {
        free(cell);
        return 0;
    }
    return handle;
}

void deleteCell(uint32_t handle)
{
    Cell *cell = cellOf(handle);
    if (cell == nullptr || !vessikHandleRemove(VESSIK_HANDLE_TIMER, handle))
        return;
    osiTimer_t *timer;
    {
        IrqLock lock;
        timer = *cell;
        *cell = nullptr;
    }
    if (timer != nullptr)
        osiTimerDelete(timer);
    free(cell);
}

// The service-thread timer of a cell, made at its first start with that
// start's callback; later starts keep it.
osiTimer_t *serviceTimer(uint32_t handle, Vessik_TimerCallback cb, void *argv)
{
    Cell *cell = cellOf(handle);
    if (cell == nullptr)
        return nullptr;
    if (osiTimer_t *timer = timerOf(handle))
        return timer;
    if (cb == nullptr)
        return nullptr;
    osiTimer_t *made = osiTimerCreate(OSI_TIMER_IN_SERVICE, cb, argv);
    if (made == nullptr)
        return nullptr;
    osiTimer_t *kept;
    {
        IrqLock lock;
        if (*cell == nullptr)
            *cell = made;
        kept = *cell;
    }
    if (kept != made)
        osiTimerDelete(made); // another thread's first start came first
    return kept;
}

int stopTimer(uint32_t handle)
{
    osiTimer_t *timer = timerOf(handle);
    return timer != nullptr && osiTimerStop(timer) ? 0 : -1;
}

} // namespace

extern "C" {

Vessik_OSTimer_t Vessik_OSTimer_Create(void) { return newCell(); }

int Vessik_OSTimer_Start(Vessik_OSTimer_t timer, Vessik_OSTimerAttr *attr)
{
    if (attr == nullptr)
        return -1;
    osiTimer_t *t = serviceTimer(timer, attr->cb, attr->argv);
    if (t == nullptr)
        return -1;
    const bool started = attr->cycle_enable ? osiTimerStartPeriodic(t, attr->ms) : osiTimerStart(t, attr->ms);
    return started ? 0 : -1;
}

int Vessik_OSTimer_Start_US(Vessik_OSTimer_t timer, Vessik_OSTimerUSAttr *attr)
{
    if (attr == nullptr)
        return -1;
    osiTimer_t *t = serviceTimer(timer, attr->cb, attr->argv);
    return t != nullptr && osiTimerStartMicrosecond(t, attr->us) ? 0 : -1;
}

int Vessik_OSTimer_Stop(Vessik_OSTimer_t timer) { return stopTimer(timer); }

void Vessik_OSTimer_Delete(Vessik_OSTimer_t timer) { deleteCell(timer); }

uint32_t Vessik_Timer_init(Vessik_TimerCallback cb, void *argv)
{
    const uint32_t handle = newCell();
    if (handle == 0)
        return 0;
    // No thread: the callback runs in the timer interrupt.
    osiTimer_t *timer = cb != nullptr ? osiTimerCreate(nullptr, cb, argv) : nullptr;
    if (timer == nullptr) {
        deleteCell(handle);
        return uint32_t(-1);
    }
    IrqLock lock;
    *reinterpret_cast<Cell *>(uintptr_t(handle)) = timer;
    return handle;
}

int Vessik_Timer_Deinit(uint32_t timer)
{
    if (cellOf(timer) == nullptr)
        return -1;
    deleteCell(timer);
    return 0;
}

int Vessik_Timer_Start(uint32_t timer, uint32_t set_Time, uint8_t cyclicalEn)
{
    osiTimer_t *t = timerOf(timer);
    if (t == nullptr)
        return -1;
    const bool started = cyclicalEn != 0 ? osiTimerStartPeriodic(t, set_Time) : osiTimerStart(t, set_Time);
    return started ? 0 : -1;
}

int Vessik_Timer_Stop(uint32_t timer) { return stopTimer(timer); }

uint32_t Vessik_GetAvailableMemorySize(void)
{
    zv_memory_heap_state_t state = {};
    if (zv_dev_memory_size_query(&state) != 0)
        return 0xFFFFFFFFu;
    return state.avail_size;
}

} // extern "C"
