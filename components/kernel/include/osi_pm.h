/* Power management: sleep, power-management sources and wake locks, PSM
 * data, shutdown, boot cause and boot mode.
 *
 * The idle task sleeps as deep as the system allows: a light sleep (wait for
 * interrupt with the kernel tick stretched), a 32 kHz sleep while the USB
 * link is suspended, a CPU suspend (PM1) with the core powered down, or PSM,
 * in which the whole system powers down with its state saved in flash and
 * starts again at the wake-up time. Drivers take part through sources: a
 * source named by a four-character tag holds a wake lock while busy and
 * supplies suspend, resume, prepare and prepare-abort operations. */
#ifndef OSI_PM_H
#define OSI_PM_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    OSI_SUSPEND_PM0 = 0, /* 32 kHz sleep: the core keeps its context */
    OSI_SUSPEND_PM1 = 1, /* CPU suspend */
    OSI_SUSPEND_PM2 = 2, /* CPU suspend with the SRAM powered down */
} osiSuspendMode_t;

/* Any slot may be NULL. suspend and resume run on the idle task with
 * interrupts masked and must not block. `source` is the wake-up source word
 * of the sleep (bit 31: the power-down did not happen). */
typedef struct {
    void (*suspend)(void *ctx, osiSuspendMode_t mode);
    void (*resume)(void *ctx, osiSuspendMode_t mode, uint32_t source);
    bool (*prepare)(void *ctx);
    void (*prepare_abort)(void *ctx);
} osiPmSourceOps_t;

typedef struct osiPmSource osiPmSource_t;

/* Boot modes: two ASCII letters, the first in the high byte. */
typedef enum {
    OSI_BOOTMODE_NORMAL = 0,
    OSI_BOOTMODE_DOWNLOAD = 0x444e,      /* "DN" */
    OSI_BOOTMODE_CALIB = 0x434c,         /* "CL" */
    OSI_BOOTMODE_CALIB_POST = 0x4350,    /* "CP" */
    OSI_BOOTMODE_NB_CALIB = 0x4e43,      /* "NC" */
    OSI_BOOTMODE_BBAT = 0x4241,          /* "BA" */
    OSI_BOOTMODE_UPGRADE = 0x4654,       /* "FT" */
    OSI_BOOTMODE_PSM_RESTORE = 0x5053,   /* "PS" */
    OSI_SHUTDOWN_OPENCPU_PM2_RESTORE = 0x6045,
    OSI_BOOTMODE_OPENCPU_PSM_RESTORE = 0x6056,
} osiBootMode_t;

typedef enum {
    OSI_SHUTDOWN_RESET = 0,
    OSI_SHUTDOWN_FORCE_DOWNLOAD = 0x5244,
    OSI_SHUTDOWN_DOWNLOAD = 0x444e,
    OSI_SHUTDOWN_BL_DOWNLOAD = 0x4244,
    OSI_SHUTDOWN_CALIB_MODE = 0x434c,
    OSI_SHUTDOWN_NB_CALIB_MODE = 0x4e43,
    OSI_SHUTDOWN_BBAT_MODE = 0x4241,
    OSI_SHUTDOWN_UPGRADE = 0x4654,
    OSI_SHUTDOWN_POWER_OFF = 0x4f46,
    OSI_SHUTDOWN_PSM_SLEEP = 0x5053,
    OSI_SHUTDOWN_PSM_PM2BOOT = 0x5042,
    OSI_SHUTDOWN_PANIC = 0x504e,
    OSI_SHUTDOWN_OPENCPU_PM2_SLEEP = 0x6045,
    OSI_SHUTDOWN_OPENCPU_PSM_SLEEP = 0x6056,
    OSI_SHUTDOWN_OPENCPU_SWITCH = 0x5357,
    OSI_SHUTDOWN_CANCEL = 0xffff,
} osiShutdownMode_t;

/* Why the system started (bit flags). */
enum osiBootCause {
    OSI_BOOTCAUSE_UNKNOWN = 0,
    OSI_BOOTCAUSE_PWRKEY = 1u << 0,
    OSI_BOOTCAUSE_PIN_RESET = 1u << 1,
    OSI_BOOTCAUSE_ALARM = 1u << 2,
    OSI_BOOTCAUSE_CHARGE = 1u << 3,
    OSI_BOOTCAUSE_WDG = 1u << 4,
    OSI_BOOTCAUSE_PIN_WAKEUP = 1u << 5,
    OSI_BOOTCAUSE_SMPL_WAKEUP = 1u << 6,
    OSI_BOOTCAUSE_GPT_WAKEUP = 1u << 7,
    OSI_BOOTCAUSE_WDG_IN_PSM = 1u << 8,
    OSI_BOOTCAUSE_PANIC = 1u << 9,
    OSI_BOOTCAUSE_PM2BOOT = 1u << 10,
};

/* Owners of PSM data records. */
enum osiPsmDataOwner {
    OSI_PSMDATA_OWNER_KERNEL = 0,
    OSI_PSMDATA_OWNER_STACK = 1,
    OSI_PSMDATA_OWNER_AT = 2,
    OSI_PSMDATA_OWNER_CFW = 3,
    OSI_PSMDATA_OWNER_NBTIMER = 4,
    OSI_PSMDATA_OWNER_NBSDB = 5,
    OSI_PSMDATA_OWNER_NBLPS = 6,
    OSI_PSMDATA_OWNER_LWIP = 7,
    OSI_PSMDATA_OWNER_USER = 100,
};

/* Bytes of the PSM data buffer; records are u16 owner, u16 size, then the
 * data padded to a multiple of 4. */
#define OSI_PSM_DATA_BUF_SIZE 20480
/* The file the PSM data is saved to on the way into PSM. */
#define OSI_PSM_DATA_FILE "/nvm/psm_data.bin.lz4"

/* The PSM data's file, kept through the file system's layer, which names
 * the store at start-up: `read` reads the compressed form of `name`
 * (OSI_PSM_DATA_FILE) into `buf`, at most `size` bytes: the bytes read, or -1
 * when it is missing or unreadable; `write` writes it whole in the compressed
 * form: `size`, or -1. Without a store (NULL) the data is neither read nor
 * written. */
typedef struct osiPsmDataStore {
    int (*read)(const char *name, void *buf, int size);
    int (*write)(const char *name, const void *buf, int size);
} osiPsmDataStore_t;

/* The kernel's own PSM record (owner 0), native little-endian. */
typedef struct {
    int64_t back_psm_set_uptime;  /* ms */
    int64_t back_psm_wake_uptime; /* ms; INT64_MAX when none */
    int64_t epoch_tick;           /* epoch tick (2 MHz) at PSM entry */
    int64_t up_tick;              /* up-time tick (2 MHz) at PSM entry */
    int32_t local_epoch;          /* local time minus epoch time, in seconds */
    uint32_t rc32k_ratio;         /* 32 kHz oscillator calibration */
    bool trace_output_enable;
    uint8_t padding[7];
} osiPsmKernelData_t;
OSI_STATIC_ASSERT(sizeof(osiPsmKernelData_t) == 48, "kernel PSM record is 48 bytes");
OSI_STATIC_ASSERT(offsetof(osiPsmKernelData_t, epoch_tick) == 16, "kernel PSM record layout");
OSI_STATIC_ASSERT(offsetof(osiPsmKernelData_t, local_epoch) == 32, "kernel PSM record layout");
OSI_STATIC_ASSERT(offsetof(osiPsmKernelData_t, trace_output_enable) == 40, "kernel PSM record layout");

typedef void (*osiShutdownCallback_t)(void *ctx, osiShutdownMode_t mode);
/* The Bluetooth controller's answer whether the system may sleep now. */
typedef bool (*osiBtSleepChecker_t)(void);

/* ---- start-up ---- */
/* Stage 1: every list empty, sleep not allowed. */
void osiPmInit(void);
/* End of stage 2: the debug UART's source resumes first; sleep allowed. */
void osiPmStart(void);

/* ---- sources and wake locks (critical sections; callable from interrupts) ---- */
/* Returns the existing source of `tag` unchanged, or a new inactive one;
 * NULL when memory is short. */
osiPmSource_t *osiPmSourceCreate(unsigned tag, const osiPmSourceOps_t *ops, void *ctx);
void osiPmSourceDelete(osiPmSource_t *ps);
/* No counting: one unlock undoes any number of locks. */
void osiPmWakeLock(osiPmSource_t *ps);
void osiPmWakeUnlock(osiPmSource_t *ps);
void osiPmResumeFirst(unsigned tag);
/* Bytes needed ((list entries + 1) x 4); -1 when `mem` is given and too
 * small. Layout: 4 count bytes (prepare, active, inactive, resume), then each
 * list's tags in that order. */
int osiPmSourceDump(void *mem, int size);

void osiChipSetBtSleepChecker(osiBtSleepChecker_t checker);
/* A non-zero flag set selects the 32 kHz sleep (the USB controller uses
 * 0x800 while its link is suspended). */
void osiSet32KSleepFlag(uint32_t flag);
void osiClear32KSleepFlag(uint32_t flag);

/* ---- the idle task ---- */
void osiIdleHook(void);
/* Called with the scheduler suspended when at least 2 kernel ticks of
 * idleness are expected. */
void osiIdleSleep(uint32_t idle_tick);
void osiPmSleep(uint32_t idle_tick);

/* ---- PSM ---- */
/* From the modem IPC: the modem side is ready for PSM from `start_time` (ms
 * of up-time) for `sleep_time` ms (INT64_MAX: not ready). */
void osiSetPsmSleepReady(int64_t start_time, int64_t sleep_time);
void osiSetPsmSleepNotReady(void);
/* ms since the PSM-ready report while ready, else 0. */
int64_t osiGetPsmElapsedTime(void);
/* Appends a record; false for NULL `buf` with a non-zero size or an owner
 * that already has one. A record that does not fit is fatal. */
bool osiPsmDataSave(uint32_t owner, const void *buf, uint32_t size);
/* The owner's record size (copied when `buf` is given); 0 when the owner has
 * none; -1 when the PSM file cannot be read or `size` is too small. The file
 * is read on the first call of a boot. */
int osiPsmDataRestore(uint32_t owner, void *buf, uint32_t size);
/* Stage 2, boot mode PSM_RESTORE only: continues up-time and local time from
 * the kernel record and restores the modem stack's region. */
void osiPsmRestore(void);
void osiSetPsmDataStore(const osiPsmDataStore_t *store);
void osiChipPsmDataSave(osiPsmKernelData_t *kdata);
void osiChipPsmDataRestore(osiPsmKernelData_t *kdata);

/* ---- shutdown ---- */
/* False for NULL `cb`, a (cb, ctx) pair already registered, or memory
 * shortage. The newest registration runs first. */
bool osiRegisterShutdownCallback(osiShutdownCallback_t cb, void *ctx);
bool osiUnregisterShutdownCallback(osiShutdownCallback_t cb, void *ctx);
/* False when refused (PSM_SLEEP, or POWER_OFF with an alarm less than
 * 150 ms ahead); otherwise never returns. */
bool osiShutdown(osiShutdownMode_t mode);

/* ---- boot cause and mode (set by the hardware abstraction in stage 1) ---- */
uint32_t osiGetBootCauses(void);
void osiSetBootCause(uint32_t cause);
osiBootMode_t osiGetBootMode(void);
void osiSetBootMode(osiBootMode_t mode);

/* ---- diagnostics of the module maker's power layer ---- */
void zorv_print_os_pm_state(void);
unsigned zorv_get_pm_resume_source(void);
void zorv_sleep_tag_to_name(unsigned tag, char *name);

OSI_EXTERN_C_END

#endif
