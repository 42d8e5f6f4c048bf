/* Start-up stage 1 and the kernel start. */
#include "hal_adi_bus.h"
#include "hal_boot.h"
#include "hal_chip.h"
#include "hal_clock.h"
#include "hal_iomux.h"
#include "hal_mmu.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "osi_cpu.h"
#include "osi_profile.h"
#include "task.h"

#include "boot_internal.h"

namespace {
constexpr uint32_t kBootWatchdogMs = 30000;
}

extern "C" void *osiBootBufferAlloc(size_t size, const char *what)
{
    void *buf = osiMalloc(size);
    if (buf == nullptr) {
        OSI_LOGE("start-up: no heap for the %s (%u bytes)", what, unsigned(size));
        osiPanicAt(OSI_CALLER_ADDRESS());
    }
    return buf;
}

extern "C" void osiKernelStart(void)
{
    osiIrqInit();
    osiTimerInit();
    osiSysWorkQueueInit();
    osiClockManInit();
    vTaskStartScheduler();
    /* The scheduler refused to start: nothing can run. */
    osiPanic();
}

extern "C" void osiBootStart(void)
{
    /* Runs in system mode with IRQ and FIQ masked, on the supervisor stack,
     * with the code and data sections in place. Clocks and external RAM
     * first: nothing else runs at full speed or has its RAM before. */
    halClockInit(0);
    halSysPllStart();
    if (!halSysPllWaitLocked(HAL_SYSPLL_LOCK_TIMEOUT_US))
        osiPanic();
    halSysClkSwitchToPll();
    halRamInit();

    halMmuCreateTable();
    halSetWarmBootEntry(nullptr);
    /* The heap comes before the trace and profile buffers, which it holds:
     * the static RAM window has no room for them. Nothing traces before. */
    osiBlockPool_t *heap = osiBlockPoolInit(reinterpret_cast<void *>(uintptr_t(CONFIG_HEAP_START)), CONFIG_HEAP_SIZE, 0);
    osiPoolSetDefault(reinterpret_cast<osiMemPool_t *>(heap));
    osiTraceBufInit();
    osiProfileInit();
    osiPmInit();
    OSI_LOGI("heap start 0x%08x size %u", unsigned(CONFIG_HEAP_START), unsigned(CONFIG_HEAP_SIZE));

    halSysWdtStop();
    halSysWdtConfig(kBootWatchdogMs);
    halIomuxInit();
    halAdiBusInit();
    halPmuInit(0);

    osiKernelStart();
}
