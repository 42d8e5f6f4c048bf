/* The sleep family of the open API: application wake locks, automatic
 * sleep (optionally with a faster radio release when no data flows), the
 * two sleep delays, sleep callbacks and the 3GPP power-saving-mode timers. */
#ifndef ZV_SLEEP_H
#define ZV_SLEEP_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SLEEP_SUCCESS = 0,
    ZV_SLEEP_INVALID_PARAM = 0x880103E8,
    ZV_SLEEP_LOCK_CREATE_FAIL = 0x880103E9,
    ZV_SLEEP_LOCK_DELETE_FAIL = 0x880103EA,
    ZV_SLEEP_LOCK_LOCK_FAIL = 0x880103EB,
    ZV_SLEEP_LOCK_UNLOCK_FAIL = 0x880103EC,
    ZV_SLEEP_LOCK_AUTOSLEEP_FAIL = 0x880103ED,
    ZV_SLEEP_PARAM_SAVE_FAIL = 0x880103EE,
    ZV_SLEEP_EXECUTE_FAIL = 0x880103EF,
    ZV_SLEEP_SEMAPHORE_CREATE_ERR = 0x880103F0,
    ZV_SLEEP_SEMAPHORE_TIMEOUT_ERR = 0x880103F1,
    ZV_SLEEP_NO_MEM_ERR = 0x880103F2,
} zv_errcode_sleep;

/* The charge family's null-pointer code, used for NULL callbacks. */
#define ZV_CHARGE_MEM_NULL_ERROR 0x82140005u

typedef enum {
    ZV_NOT_ALLOW_SLEEP = 0,
    ZV_ALLOW_SLEEP = 1,
} ZV_SLEEP_FLAG_E;

typedef enum {
    ZORV_ENTER_SLEEP_DELAY = 0,
    ZORV_AUTO_SLEEP_DELAY = 1,
} zorv_sleep_delay_flag_e;

typedef struct {
    uint8_t enable;
    uint8_t no_data_time;
    uint16_t punish_time;
    uint16_t punish_remain_time;
} qsclkex_cfg_s;

typedef void (*zv_sleep_cb)(void);

typedef struct {
    zv_sleep_cb enter_sleep_cb;
    zv_sleep_cb exit_sleep_cb;
} zv_sleep_cb_context_s;

typedef struct {
    int8_t mode;
    int8_t tau_uint;
    int8_t tau_time;
    int8_t act_uint;
    int8_t act_time;
} zv_psm_info;

/* At most 9 wake locks; the handle is (slot << 24) | 'Z' 'V' 'S'. */
int zv_lpm_wakelock_create(char *lock_name, int name_size);
uint32_t zv_lpm_wakelock_delete(int wakelock_fd);
uint32_t zv_lpm_wakelock_lock(int wakelock_fd);
uint32_t zv_lpm_wakelock_unlock(int wakelock_fd);
uint32_t zv_lpm_wakelock_lockActive_Num(int *count);

uint32_t zv_autosleep_enable(ZV_SLEEP_FLAG_E sleep_flag);
uint32_t zv_autosleepex_enable(ZV_SLEEP_FLAG_E sleep_flag, uint8_t no_data_time, uint16_t punish_time);

/* Seconds in, milliseconds stored. */
bool zorv_set_sleep_delay_time(uint8_t times, zorv_sleep_delay_flag_e flag);
bool zorv_get_sleep_delay_time(uint8_t *times, zorv_sleep_delay_flag_e flag);

uint32_t zv_sleep_register_cb(zv_sleep_cb cb);
uint32_t zv_wakeup_register_cb(zv_sleep_cb cb);

/* Runs cb(ctx) before PSM is entered (it may save a PSM data record); the
 * same pair is registered once. */
typedef void (*zv_psm_enter_callback)(void *ctx);
uint32_t zv_psm_register_enter_cb(zv_psm_enter_callback cb, void *ctx);

bool zv_psm_get_info(zv_psm_info *info, uint8_t nSim);
/* True when T3412 exceeds T3324 by more than five minutes. The timers are
 * optional 8-character bit strings (most significant bit first). */
bool zv_psm_timer_5mins_check(uint8_t nSim, const char *periodic_TAU_time, const char *active_time);
uint32_t zv_psm_sleep_enable(uint8_t nSim, bool psm_enable, const char *periodic_TAU_time, const char *active_time);

/* The PSM timers the network granted (seconds, as the modem reports them);
 * is_valid 0 when the modem could not answer. */
typedef struct {
    bool is_valid;
    uint32_t periodic_TAU_time;
    uint32_t periodic_TAU_time_remain;
    uint32_t active_time;
    uint32_t active_time_remain;
} zv_psm_timer_s;

typedef struct {
    void *ctx;
    void (*cb)(zv_psm_timer_s *timer, void *ctx);
} zv_psm_timer_rsp_cb_s;

/* Asks the modem; the callback runs on "ZUTIHandle" with the answer (it
 * must not block, nor keep the record). 0 when the question went out. */
uint32_t zv_psm_get_timer_ex(uint8_t nSim, zv_psm_timer_rsp_cb_s *cb);
/* Gives up a question of zv_psm_get_timer_ex still unanswered, the one with
 * the same callback and context: its callback will not run, and the modem's
 * answer, should it come, finds nobody. Only on "ZUTIHandle", the thread of
 * the callbacks (elsewhere ZV_SLEEP_INVALID_PARAM). 0 when one was given
 * up; ZV_SLEEP_EXECUTE_FAIL when none waits (answered already). */
uint32_t zv_psm_get_timer_cancel(const zv_psm_timer_rsp_cb_s *cb);

extern qsclkex_cfg_s qsclkex_cfg;
extern zv_sleep_cb_context_s zorv_sleep_context_cb;

OSI_EXTERN_C_END

#endif
