/* Start-up stages 2 and 3 and the module maker's start-up.
 *
 * Stage 2 (osiAppStart) runs in the kernel's timer task as its start-up
 * hook, before that task serves any software timer: it starts the
 * watchdogs, protects the boot and firmware flash, mounts the file systems,
 * loads the settings, opens the debug ports and starts the board's drivers,
 * then hands over to the power manager, which runs stage 3 (prvPowerOn) at
 * once for a normal start or later for a charge-only one. Stage 2 ends with
 * the module maker's start-up, which creates "ZInit" for the services that
 * may start late and then waits for the modem's power-on work (stage 4).
 *
 * Every step runs in a fixed order; a service that is not part of the
 * firmware is skipped where its step stands. */
#ifndef APP_START_H
#define APP_START_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* "ZInit" is created only on a module whose "/factory" device has this size. */
#define ZORV_FACTORY_BDEV_SIZE 0x20000u
/* The value of zorv_init_done once "ZInit" has passed its wait. */
#define ZORV_INIT_DONE_VALUE 0xFFFF

/* Fills the hooks through which the lower layers reach the upper ones and
 * that no upper component fills as it starts: the modem-image load's NV,
 * IPC, secure-boot and model hooks, the TCP/IP stack's USB network and NAT
 * addresses (and the kernel's switch hooks and dump settings ahead of the
 * task registry). First in stage 2; a test that runs such a lower layer
 * without start-up calls it. Calling it again changes nothing. */
void appLayerHooksInstall(void);
/* Stage 2; called once by the kernel's timer task before it serves timers. */
void osiAppStart(void);
/* Stage 3: the power manager's power-on callback. */
void prvPowerOn(void *arg);
/* Loads the application image and runs its enter function (not in the
 * calibration boot mode); returns when that function returns. */
void zorv_app_start(void);
/* Creates "ZInit" (stack max(stack_size, 4096)) when "/factory" is exactly
 * ZORV_FACTORY_BDEV_SIZE bytes; otherwise traces and creates nothing. */
void zorv_startup(uint32_t stack_size);
void zorv_init_thread(void *arg);
void zorv_net_app_startup(void);
void zorv_net_app_init(void);
/* Creates the module maker's directories (existing ones are fine). */
void zorv_fs_dir_check(void);
/* The stage-4 handshake: "ZInit" waits (at most timeout_ms) until the modem
 * power-on work releases it. Either side creates the semaphore. */
void zorv_init_cfw_wait(uint32_t timeout_ms);
void zorv_init_cfw_release(void);
/* The module maker's part of stage 4, on the AT engine's thread. */
void zorv_cfw_poweron(void);
/* The extra USB AT ports, created by the AT device start-up. */
void zorv_extend_at_port_init(void);
/* The soft-SIM adapter's power-on callback; always 0. */
int vsim_adapt_poweron_enter(uint32_t ind_type, void *ctx);
/* The work that feeds the hardware watchdog. */
void sys_wdt_feed_dog(void *ctx);

/* The build revision: the first trace record of every start and the first
 * section of a core dump (at most 64 characters). */
extern const char gBuildRevision[];
/* 0 until "ZInit" has passed its wait, then ZORV_INIT_DONE_VALUE. */
extern int zorv_init_done;
/* The file-system trace mask and trace device as loaded, before stage 2
 * adapted them for the run (the maker's debug commands show these). */
extern unsigned zorv_gSysnvFstraceMask;
extern int zorv_gSysnvTraceDevice;
/* Host-command engines of the debug-host port, "USL4" and "URT1". */
extern void *zorv_dhost_device;
extern void *zorv_diag_device;
extern void *zorv_atuart_device;
/* The periodic timer that feeds the hardware watchdog. */
extern osiTimer_t *zv_wdt_timer;
/* Released by stage 4; created on first use by either side. */
extern osiSemaphore_t *zorv_init_cfw_sem;

OSI_EXTERN_C_END

#endif
