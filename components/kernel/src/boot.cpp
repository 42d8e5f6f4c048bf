/* Start-up stage 1 and the kernel start. */
#include "hal_adi_bus.h"
#include "hal_boot.h"
#include "hal_chip.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "osi_cpu.h"
#include "task.h"

namespace {
constexpr uint32_t kBootWatchdogMs = 30000;
}

extern "C" void osiKernelStart(void)
{
    osiIrqInit();
    osiTimerInit();
    osiSysWorkQueueInit();
    vTaskStartScheduler();
    /* The scheduler refused to start: nothing can run. */
    osiPanic();
}

extern "C" void osiBootStart(void)
{
    /* Runs in system mode with IRQ and FIQ masked, on the supervisor stack.
     * The code and data sections are in place and the clocks and external RAM
     * run (their drivers set them up when they exist); build the MMU tables. */
    halMmuCreateTable();
    osiTraceBufInit();
    osiPmInit();

    osiBlockPool_t *heap = osiBlockPoolInit(reinterpret_cast<void *>(uintptr_t(CONFIG_HEAP_START)), CONFIG_HEAP_SIZE, 0);
    osiPoolSetDefault(reinterpret_cast<osiMemPool_t *>(heap));
    OSI_LOGI("heap start 0x%08x size %u", unsigned(CONFIG_HEAP_START), unsigned(CONFIG_HEAP_SIZE));

    halSysWdtStop();
    halSysWdtConfig(kBootWatchdogMs);
    halAdiBusInit();
    halPmuInit(0);

    osiKernelStart();
}
