/* Busy-wait delays on the 2 MHz counter. */
#include "hal_timer.h"
#include "osi_irq.h"

extern "C" void osiDelayLoops(uint32_t count)
{
    /* The empty asm keeps the compiler from removing the loop. */
    for (uint32_t i = 0; i < count; i++)
        __asm__ volatile("" ::: "memory");
}

extern "C" void osiDelayUS(uint32_t us)
{
    if (us == 0)
        return;
    uint32_t ticks = us * (CONFIG_HWTICK_FREQ / 1000000u);
    uint32_t start = hal::hwTimer().hwtimer_curval_l;
    while (uint32_t(hal::hwTimer().hwtimer_curval_l - start) < ticks) {
    }
}
