/* The module maker's power layer over the kernel's power management: named
 * wake locks identified by a positive 32-bit tag, the system lock "syslock"
 * that keeps the module awake from start-up until automatic sleep is
 * allowed, the automatic-sleep switch (which also steers the modem's
 * low-power lock and the AT engine's device sleep), the user's sleep
 * callbacks with a readable wake-up source, the RRC release setting at the
 * modem's power-on, and the PSM record store: owners save their state into
 * "/config/psm_data.nv" on the way into PSM and get it back on the PSM
 * wake-up boot. */
#ifndef ZORV_PM_H
#define ZORV_PM_H

#include "osi_api.h"

OSI_EXTERN_C_BEGIN

/* ---- wake locks (0 success, -1 failure) ---- */

#define ZORV_PM_NAME_LEN 32
/* "MSKZ" as a little-endian word: the system lock's tag. */
extern const uint32_t zorv_sleep_main_lock;

typedef struct {
    bool active; /* the wake lock is held */
    bool reserve;
} pm_state_t;

typedef struct {
    uint32_t tag;
    char name[ZORV_PM_NAME_LEN];
    osiPmSource_t *pmsource;
    pm_state_t *pmstate; /* shared by the record's copies */
} pm_info_t;

int zorv_pmsource_create(const char *name, uint32_t tag, const osiPmSourceOps_t *ops, void *ctx);
int zorv_pmsource_delete(uint32_t tag);
int zorv_pmsource_lock(uint32_t tag);
int zorv_pmsource_unlock(uint32_t tag);
/* A copy of the first record of `tag` and its list index; callers hold the
 * list lock (the kernel's state printout excepted). */
int pmsoucre_get_list(uint32_t tag, pm_info_t *info, uint32_t *position);
int zorv_get_lockActive_num(uint32_t *count);
/* 1 allows automatic sleep; any other value forbids it. */
int zorv_pmsource_auto_sleep(uint32_t enable);
/* Whether zorv_sleep_init has run (the system lock exists). */
bool zorv_sleep_started(void);

/* Read by the UART driver when it opens a port; guarded by
 * zorv_allowsleep_lock. */
extern bool zv_allowsleep_flag;
extern osiMutex_t *zorv_allowsleep_lock;

/* ---- sleep entry and exit (the kernel's sleep decision, interrupts masked) ---- */

void zorv_enter_sleep_cb(int mode, int64_t sleep_ms);
void zorv_exit_sleep_cb(uint32_t source);
void wakeup_get_source(uint32_t source);
/* The text wakeup_get_source traces, into `out` (at least 200 bytes). */
void zorv_wakeup_source_text(uint32_t source, char *out, size_t size);

/* ---- start-up and the modem's power-on ---- */

int zorv_sleep_init(void);
void zorv_local_rrc_init(void);
void zorv_psm_cfw_init(void);

/* ---- PSM records ---- */

typedef enum {
    ZV_PSMDATA_OWNER_DATACALL = 0,
    ZV_PSMDATA_OWNER_AUTOSLEEP_DELAY = 1,
    ZV_PSMDATA_OWNER_SIM_STATUS = 2,
    ZV_PSMDATA_OWNER_PDP_LINKMODE = 3,
} zv_psm_data_owner_e;

#define ZV_PSM_BUF_SIZE 2048
#define ZV_PSM_DATA_FILE "/config/psm_data.nv"

typedef struct {
    uint8_t owner;
    uint8_t padding;
    uint16_t size;
} zv_psm_data_header_t;

typedef struct {
    uint8_t *buf;
    uint32_t buf_size;
    uint32_t buf_pos;
} zv_psm_context_t;

typedef struct {
    int32_t init_done;
    int32_t init_status;
} zv_sim_psm_wakeup_s;

typedef void (*zv_psm_enter_cb)(void *ctx);

extern zv_psm_context_t zv_psm_ctx;
extern zv_sim_psm_wakeup_s zv_sim_psm_wakeup[2];
extern uint8_t zv_datacall_psm_pdp_linkmode[14];

void zorv_psm_init(void);
/* 1 registered; 0 for a NULL cb, a pair already registered or no memory. */
int zorv_register_psm_enter_cb(zv_psm_enter_cb cb, void *ctx);
void zorv_psm_enter_handler(void);
/* 1 saved, 0 refused (NULL or empty data, an owner saved already, no room). */
int zorv_psm_data_save(uint8_t owner, const void *buf, uint16_t size);
/* The owner's data size (copied into buf; not copied for a NULL buf), 0
 * without a record, -1 when `size` is too small. */
int zorv_psm_data_restore(uint8_t owner, void *buf, uint16_t size);
zv_psm_data_header_t *zv_find_psm_data(uint8_t owner);
void zorv_psm_data_init(void);
void zorv_psm_sim_status_write(void *ctx);
void zv_psm_try_lock(osiMutex_t *lock);
void zv_psm_unlock(osiMutex_t *lock);

OSI_EXTERN_C_END

#endif
