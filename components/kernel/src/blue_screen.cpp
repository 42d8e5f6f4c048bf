/* The blue screen: what runs after a fatal error, until the reset or for
 * ever. */

#include "FreeRTOS.h"
#include "hal_blue_screen.h"
#include "hal_boot.h"
#include "hal_cache.h"
#include "osi_api.h"
#include "osi_cpu.h"
#include "osi_profile.h"
#include "task.h"

/* The modem IPC layer, absent from builds without the modem link. */
extern "C" void ipc_show_cp_assert(void) OSI_WEAK;
extern "C" void ipc_notify_cp_assert(void) OSI_WEAK;

extern "C" {
bool gIsPanic = false;
bool gBsWatchdogReset = false;
}

namespace {

constexpr uint32_t kFlashSettleUs = 20000;

osiBlueScreenHandler_t gHandlers[OSI_BLUE_SCREEN_HANDLER_COUNT];
/* Entries into the blue-screen entry since power-on; nested faults count. */
uint32_t gEntryCount;
/* The reset was asked for once: a fault on its way does not ask again. */
bool gResetRequested;
/* Waits until the flash that code executes from is readable; named by the
 * flash driver's layer at start-up. */
osiBlueScreenFlashCheck_t gFlashCheck;

bool slotFree(const osiBlueScreenHandler_t &h) { return h.enter == nullptr && h.poll == nullptr; }

/* Code executes in place from the internal flash: it must not be in the
 * middle of a program or erase when the blue screen runs from it. */
void waitFlashReadable()
{
    if (osiBlueScreenFlashCheck_t check = gFlashCheck)
        check();
}

void tellModem()
{
    if (ipc_show_cp_assert != nullptr)
        ipc_show_cp_assert();
    if (ipc_notify_cp_assert != nullptr)
        ipc_notify_cp_assert();
}

void runEnterHandlers()
{
    for (const osiBlueScreenHandler_t &h : gHandlers) {
        if (h.enter != nullptr)
            h.enter(h.param);
    }
}

bool anyPollHandler()
{
    for (const osiBlueScreenHandler_t &h : gHandlers) {
        if (h.poll != nullptr)
            return true;
    }
    return false;
}

[[noreturn]] void pollForever()
{
    /* A loop with nothing to poll would only spin: halt instead, which
     * nobody can tell apart and which lets a simulated machine end the run. */
    if (!anyPollHandler())
        cpuHalt();
    for (;;) {
        for (const osiBlueScreenHandler_t &h : gHandlers) {
            if (h.poll != nullptr)
                h.poll(h.param);
        }
        osiDCacheCleanAll();
    }
}

} // namespace

extern "C" {

bool osiIsPanic(void) { return gIsPanic; }

void osiSetBlueScreenFlashCheck(osiBlueScreenFlashCheck_t check) { gFlashCheck = check; }

bool osiRegisterBlueScreenHandler(osiCallback_t enter, osiCallback_t poll, void *param)
{
    if (enter == nullptr && poll == nullptr)
        return false;
    bool registered = false;
    uint32_t critical = osiEnterCritical();
    for (osiBlueScreenHandler_t &h : gHandlers) {
        if (slotFree(h)) {
            h = {enter, poll, param};
            registered = true;
            break;
        }
    }
    osiExitCritical(critical);
    return registered;
}

void osiBlueScreenEntry(void)
{
    cpuRestoreIrqMask(CPSR_I | CPSR_F);
    osiDCacheCleanAll();
    osiProfileEnter(PROFCODE_BLUE_SCREEN);
    osiDCacheCleanAll();
    halSysWdtStop();
    /* A nested fault finds the flash as the first entry left it; opening it
     * again could fault again (its first open allocates). */
    if (gEntryCount++ == 0)
        waitFlashReadable();
    osiDelayUS(kFlashSettleUs);
    osiBlueScreen(&gBlueScreenRegs);
}

void osiBlueScreen(void *info)
{
    (void)info; /* the register area, which the context save reads */
    bool first = !gIsPanic;
    gIsPanic = true;
    if (first) {
        /* Nothing else runs from here on: a kernel call that would wake a
         * better thread must not switch to it. */
        vTaskSuspendAll();
        tellModem();
        halBlueScreenSaveContext();
        halBscoreBufSave();
        osiDCacheCleanAll();
        halSysWdtStop();
        runEnterHandlers();
        osiShowThreadState();
    }
    if (gBsWatchdogReset && !gResetRequested) {
        gResetRequested = true;
        osiDCacheCleanAll();
        osiShutdown(OSI_SHUTDOWN_PANIC);
    }
    pollForever();
}

} // extern "C"
