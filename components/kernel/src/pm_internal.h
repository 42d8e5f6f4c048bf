/* State shared by the power-management files: the source lists, the PSM
 * context, and the optional services of other parts of the system that the
 * sleep and shutdown paths call when they are part of the build. */
#ifndef PM_INTERNAL_H
#define PM_INTERNAL_H

#include "osi_api.h"
#include "osi_pm.h"
#include "osi_sysnv.h"

/* ---- optional neighbours (absent from a build: not called) ---- */
extern "C" {
/* The open API's idle hook. */
void zv_idle_task_hook(void) __attribute__((weak));
/* The module maker's power layer: sleep entry and exit, PSM entry. */
void zorv_enter_sleep_cb(int mode, int64_t sleep_ms) __attribute__((weak));
void zorv_exit_sleep_cb(uint32_t source) __attribute__((weak));
void zorv_psm_enter_handler(void) __attribute__((weak));
bool zv_zorv_trace_is_enabled(void) __attribute__((weak));
/* The software watchdog around deep sleep. */
void srvWdtEnterDeepSleep(int64_t reset_ms) __attribute__((weak));
void srvWdtExitDeepSleep(void) __attribute__((weak));
/* The RTC's earliest pending alarm (epoch ms, INT64_MAX when none). */
int64_t drvRtcGetWakeupTime(void) __attribute__((weak));
}

namespace pm {

/* A link of one of a source's three lists. */
struct Link {
    Link *next;
    Link *prev;
    osiPmSource_t *owner;
    bool linked;
};

struct List {
    Link *first;
    Link *last;
    unsigned count;
};

void listAppend(List &list, Link &link);
void listPrepend(List &list, Link &link);
void listRemove(List &list, Link &link);

} // namespace pm

/* Heap-allocated and zeroed; linked in three lists. */
struct osiPmSource {
    pm::Link resume_link;  /* resume list */
    pm::Link state_link;   /* active or inactive list */
    pm::Link prepare_link; /* prepare list */
    unsigned tag;
    void *cb_ctx;
    bool active; /* holds a wake lock */
    osiPmSourceOps_t ops;
};

namespace pm {

struct Context {
    bool started;
    uint16_t boot_mode;
    List resume_list;   /* sources with suspend or resume */
    List active_list;   /* wake-locked sources */
    List inactive_list;
    List prepare_list;  /* sources with prepare or prepare-abort */
    struct ShutdownReg *shutdown_reg_list; /* newest first */
    uint32_t boot_causes;
    uint32_t sleep32k_flags;
    osiBtSleepChecker_t bt_checker;
};
extern Context gCtx;

struct PsmContext {
    bool psm_ready;
    bool psm_data_loaded;
    bool psm_data_tried; /* the file was read (or failed) in this boot */
    uint32_t psm_data_size;
    int64_t psm_set_uptime;
    int64_t psm_wake_uptime;
};
extern PsmContext gPsm;

/* Runs every shutdown callback with `mode`, newest registration first. */
void runShutdownCallbacks(osiShutdownMode_t mode);
/* Calls `suspend(ctx, mode)` or `resume(ctx, mode, source)` of the source
 * tagged `tag`, when it exists. */
void suspendTagged(unsigned tag, osiSuspendMode_t mode);
void resumeTagged(unsigned tag, osiSuspendMode_t mode, uint32_t source);
/* Empties the PSM buffer for a new PSM entry. */
void psmDataReset();
/* Writes the used part of the PSM buffer to the PSM file; false on any
 * failure. */
bool psmDataWriteFile();
/* The earliest of the modem's PSM wake-up, the RTC alarm and the timers
 * (up-time ms); INT64_MAX when PSM is not possible now. */
int64_t psmWakeupUptime();
void psmFillKernelData(osiPsmKernelData_t *kdata);

bool makerTraceEnabled();

} // namespace pm

#endif
