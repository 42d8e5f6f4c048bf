/* The open API's network family: registration, signal, operator names,
 * network time and selection queries, and the network event thread
 * "ZVNwThread" that calls the applications' callbacks when a value changed. */
#ifndef ZV_NW_H
#define ZV_NW_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "cfw_records_gprs.h"
#include "cfw_records_nw.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_NW_SUCCESS = 0,
    ZV_NW_EXECUTE_ERR = 0x86000001,
    ZV_NW_MEM_ADDR_NULL_ERR = 0x86000002,
    ZV_NW_INVALID_PARAM_ERR = 0x86000003,
    ZV_NW_CFW_CFUN_GET_ERR = 0x86000004,
    ZV_NW_CFUN_DISABLE_ERR = 0x86000005,
    ZV_NW_CFW_NW_STATUS_GET_ERR = 0x86000006,
    ZV_NW_NOT_SEARCHING_ERR = 0x86000007,
    ZV_NW_NOT_REGISTERED_ERR = 0x86000008,
    ZV_NW_CFW_GPRS_STATUS_GET_ERR = 0x86000009,
    ZV_GPRS_NOT_SEARCHING_ERR = 0x8600000A,
    ZV_GPRS_NOT_REGISTERED_ERR = 0x8600000B,
    ZV_NW_CFW_NW_QUAL_GET_ERR = 0x8600000C,
    ZV_NW_CFW_OPER_ID_GET_ERR = 0x8600000D,
    ZV_NW_CFW_OPER_NAME_GET_ERR = 0x8600000E,
    ZV_NW_CFW_OPER_SET_ERR = 0x8600000F,
    ZV_NW_SIM_ERR = 0x86000010,
    ZV_NW_NO_MEM_ERR = 0x86000011,
    ZV_NW_SEMAPHORE_CREATE_ERR = 0x86000012,
    ZV_NW_SEMAPHORE_TIMEOUT_ERR = 0x86000013,
    ZV_NW_NITZ_NOT_UPDATE_ERR = 0x86000014,
    ZV_NW_CFW_EMOD_START_ERR = 0x86000015,
    ZV_NW_OPERATOR_NOT_ALLOWED = 0x86000016,
    ZV_NW_CFW_RRCRel_SET_ERR = 0x86000017,
    ZV_NW_BLACK_CELL_FULL_ERR = 0x86000018,
    ZV_NW_PLMNFORMAT_CONVERT_UNFOUND = 0x86000019,
    ZV_NW_CFW_NW_INFO_GET_ERR = 0x8600001A,
} zv_nw_errcode_e;

/* Events of "ZVNwThread" (param1's low byte: the SIM). */
#define ZV_NW_EVENT_SIGNAL 0x86000001u
#define ZV_NW_EVENT_VOICE_REG 0x86000002u
#define ZV_NW_EVENT_DATA_REG 0x86000003u
#define ZV_NW_EVENT_NITZ 0x86000004u
#define ZV_NW_EVENT_CAUSE 0x86000006u
#define ZV_NW_EVENT_CELL_REQ 0x86000007u
#define ZV_NW_EVENT_CELL_INFO 0x86000008u

typedef enum {
    ZV_NW_REG_STATE_NOT_REGISTERED = 0,
    ZV_NW_REG_STATE_HOME_NETWORK = 1,
    ZV_NW_REG_STATE_TRYING_ATTACH_OR_SEARCHING = 2,
    ZV_NW_REG_STATE_DENIED = 3,
    ZV_NW_REG_STATE_UNKNOWN = 4,
    ZV_NW_REG_STATE_ROAMING = 5,
} zv_nw_reg_state_e;

typedef enum {
    ZV_NW_ACCESS_TECH_GSM = 0,
    ZV_NW_ACCESS_TECH_GSM_COMPACT = 1,
    ZV_NW_ACCESS_TECH_UTRAN = 2,
    ZV_NW_ACCESS_TECH_GSM_wEGPRS = 3,
    ZV_NW_ACCESS_TECH_UTRAN_wHSDPA = 4,
    ZV_NW_ACCESS_TECH_UTRAN_wHSUPA = 5,
    ZV_NW_ACCESS_TECH_UTRAN_wHSDPA_HSUPA = 6,
    ZV_NW_ACCESS_TECH_E_UTRAN = 7,
} zv_nw_act_type_e;

typedef enum {
    ZV_NW_UE_STAT_NORMAL = 0,
    ZV_NW_UE_STAT_DISNET = 1,
    ZV_NW_UE_STAT_CFUN = 2,
} zv_nw_ue_stat_e;

typedef enum {
    ZV_NW_MODE_AUTO = 0,
    ZV_NW_MODE_GSM = 1,
    ZV_NW_MODE_LTE = 2,
} zv_nw_mode_type_e;

typedef struct {
    uint8_t state; /* zv_nw_reg_state_e */
    int32_t lac;
    int32_t cid;
    uint8_t act;      /* zv_nw_act_type_e */
    uint8_t ue_state; /* zv_nw_ue_stat_e */
} zv_nw_common_reg_status_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_common_reg_status_info_s) == 16, "registration record is 16 bytes");

typedef struct {
    uint32_t band;
    uint32_t freq;
    union {
        struct {
            int32_t rsrp, rsrq, rssi, sinr;
            uint16_t pci, tdd_fdd, srxlev;
            int32_t earfcn;
            int32_t tac;
        } lte;
        struct {
            int32_t rla;
            uint16_t bsic;
        } gsm;
    } info;
} zv_nw_scell_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_scell_info_s) == 40, "serving-cell record is 40 bytes");

typedef struct {
    zv_nw_common_reg_status_info_s voice_reg;
    zv_nw_common_reg_status_info_s data_reg;
    zv_nw_scell_info_s scell_info;
} zv_nw_reg_status_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_reg_status_info_s) == 72, "registration status is 72 bytes");

typedef struct {
    int32_t rssi;
    int32_t bitErrorRate;
    int32_t rsrq;
    int32_t rsrp;
    int32_t sinr;
} zv_nw_signal_strength_info_s;

typedef struct {
    char nitz_time[32];
    int32_t abs_time;
} zv_nw_nitz_time_info_s;

typedef struct {
    uint8_t causeId;
    int32_t causeDetail;
} zv_nw_cause_s;

typedef struct {
    char long_oper_name[33];
    char short_oper_name[33];
    char mcc[4];
    char mnc[4];
} zv_nw_operator_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_operator_info_s) == 74, "operator record is 74 bytes");

typedef struct {
    uint8_t nw_selection_mode; /* 0 automatic, 1 manual */
    char mcc[4];
    char mnc[4];
    uint8_t act;
} zv_nw_seclection_info_s;

typedef enum {
    ZORV_FORMAT_LONG = 0,
    ZORV_FORMAT_SHORT = 1,
    ZORV_FORMAT_NUMERIC = 2,
} zorv_oper_format_e;

typedef enum {
    ZORV_REG_CS_PS = 0,
    ZORV_REG_CS = 1,
    ZORV_REG_PS = 2,
} zorv_reg_mode_e;

typedef struct {
    const char *plmnid;
    const char *long_name;
    const char *short_name;
} zv_plmn_info_t;

/* Callback of the network family: (SIM, event id, the event's record). */
typedef void (*zv_nw_callback)(uint8_t nSim, uint32_t event_id, void *payload);

/* ---- thread and callbacks ---- */
osiThread_t *zv_nw_init(void);
bool zv_nw_send_event(uint32_t id, uint32_t nParam1, uint32_t nParam2, uint32_t nParam3);
uint32_t zv_nw_register_cb(zv_nw_callback nw_cb);
/* Events the full queue could not take and that were folded into a later
 * pass of the thread (a trace is written for each). */
extern uint32_t zv_nw_dropped_events;

/* ---- shared with the AT side ---- */
struct CFW_NW_STATUS_INFO_s;
uint8_t zorv_regstatus_kvr2zorv(uint8_t nSim, uint8_t nStatus);
int zorv_get_regstatus(uint8_t nSim);
/* `info` is a CFW_NW_STATUS_INFO. */
uint32_t zorv_get_nw_status(uint8_t nSim, void *info, uint8_t *regStatus, uint8_t reg_mode);
int zorv_nw_info_allow_query(uint8_t nSim, bool force, uint8_t reg_mode);
uint8_t zv_nw_get_ue_stat(uint8_t nSim);
int64_t zorv_get_nitz_time(void);
void zorv_save_nw_sync_time(int64_t seconds);
uint32_t zorv_nw_plmn_format_convert(const uint8_t *oper_id, uint8_t query_type, zv_plmn_info_t *plmn_info);
/* A new zero-terminated copy of the network's name (format 0 long, 1
 * short) for the current operator, or NULL; the caller frees it. */
char *zorv_nw_get_nwk_opername(uint8_t nSim, uint8_t format);
/* The network-information indication's record (CFW_NW_NETWORK_INFO). */
void zorv_nw_nitz_ind_handler(uint8_t nSim, const void *nw_info);
void zorv_nw_oper_name_handler(uint8_t nSim, const void *nw_info);
/* A name in the network's coding (coding scheme `dcs` 0, the GSM 7-bit
 * default alphabet, with `spare` bits in the last octet) as a new
 * zero-terminated text, or NULL; the caller frees it. */
char *zorv_network_name_info_parser(const uint8_t *octets, uint8_t len, uint8_t dcs, uint8_t spare);

/* The home network's names held on the SIM (EF PNN, record 1). The network
 * thread refreshes them at each registration change: home registration
 * without names read since home was last lost starts a read of the card
 * (the answer arrives on "ZUTIHandle"); leaving home clears them. */
#define ZORV_SIM_OPER_NAME_SIZE 64
void zorv_nw_refresh_sim_opername(uint8_t nSim, bool home);
/* The SIM-held name (format 0 long, 1 short) copied, zero-terminated, into
 * `out`; false when none is held, for a bad SIM or format, or a NULL `out`. */
bool zorv_nw_get_sim_opername(uint8_t nSim, uint8_t format, char *out, size_t size);
extern const zv_plmn_info_t plmn_list[14];

/* ---- application calls ---- */
uint32_t zv_nw_get_reg_status(uint8_t nSim, zv_nw_reg_status_info_s *reg_info);
uint32_t zv_nw_get_signal_strength(uint8_t nSim, zv_nw_signal_strength_info_s *pt_info);
uint32_t zv_nw_get_csq(uint8_t nSim, uint8_t *csq);
uint32_t zv_nw_get_operator_name(uint8_t nSim, zv_nw_operator_info_s *oper_info);
uint32_t zv_nw_get_nitz_time_info(zv_nw_nitz_time_info_s *nitz_info);
uint32_t zv_nw_get_mode(uint8_t nSim, uint8_t *nw_mode);
uint32_t zv_nw_set_selection(uint8_t nSim, const zv_nw_seclection_info_s *select_info);
uint32_t zv_nw_get_selection(uint8_t nSim, zv_nw_seclection_info_s *select_info);

/* The LTE CE mode (the modem's settings are saved when it changes). */
typedef enum {
    ZV_NW_PS_DATA = 0,
    ZV_NW_CS_PS_VOICE = 1,
    ZV_NW_PS_CS_DATA = 2,
    ZV_NW_PS_VOICE = 3,
} zv_nw_cemode_type_e;
uint32_t zv_nw_set_cemode(uint8_t nSim, uint8_t cemode);
/* ---- packet-data contexts ---- */

/* The address text of context `cid` (its record `pdp_cont`): by PDP type
 * the IPv4 text, the IPv6 text (eight groups), or both joined by a comma;
 * zeros while the context is not active. `str` holds at least 56 bytes. */
void zorv_pdpAddressToStr(uint8_t Sim, uint8_t cid, const CFW_GPRS_PDPCONT_INFO_V2 *pdp_cont, char *str);
/* The APN of context 1 (user name, password and authentication kept);
 * `apn` of zv_nw_get_apn holds at least 100 bytes. */
uint32_t zv_nw_set_apn(uint8_t simid, const char *apn);
uint32_t zv_nw_get_apn(uint8_t simid, char *apn);

/* The TAU type after an RRC local release (the modem's flag for a periodic
 * TAU, written only when it changes). */
typedef enum {
    ZV_NW_TAU_TYPE_COMBINED_TA_LA_UPDATING = 1,
    ZV_NW_TAU_TYPE_PERIODIC_UPDATING = 3,
    ZV_NW_TAU_TYPE_DEFAULT = 3,
} zv_nw_tau_type_e;

uint32_t zv_nw_set_tau_type_aft_local_rel(uint8_t nSim, uint8_t type);
uint32_t zv_nw_get_tau_type_aft_local_rel(uint8_t nSim, uint8_t *type);

/* The CxREG mode per SIM (0 or 1), kept in "/config/zv_nw_cxreg_mode" (one
 * byte per SIM); the setter writes the file only on a change (0x86000001
 * when it cannot, the old mode staying). The loader reads it at start-up
 * (0x86000001 when missing or short). */
uint32_t zv_nw_set_cxreg_mode(uint8_t nSim, uint8_t mode);
uint32_t zv_nw_get_cxreg_mode(uint8_t nSim, uint8_t *mode);
uint32_t zv_nw_get_cxreg_mode_from_nv(void);
/* The last registration reject status the AT side recorded per SIM (cleared
 * on leaving flight mode and on SIM hot-plug); the getter gives it only while
 * the SIM's CxREG mode is 1, else 0x86000001. */
uint32_t zv_nw_set_cxreg_reject_status(uint8_t nSim, uint8_t status);
uint32_t zv_nw_get_cxreg_reject_status(uint8_t nSim, uint8_t *status);

/* The cells a SIM keeps the modem off: at most four over both lists, in
 * memory only (empty after a restart); sent whole to the modem after every
 * change and again after each functionality-level change. The edits need
 * the blacklist function on in the modem's NV. */
typedef struct {
    uint32_t frequency; /* EARFCN */
    uint16_t phyCellId;
    uint16_t reserved;
} zv_lte_cell_desc_s;

typedef struct {
    uint16_t arfcn;
    char lai[11]; /* MCC, MNC (2 or 3 digits), LAC (4 characters) */
    uint8_t bsic;
} zv_gsm_cell_desc_s;

typedef struct {
    uint8_t lteCellNum;
    uint8_t gsmCellNum;
    zv_lte_cell_desc_s lteBlackCellList[4];
    zv_gsm_cell_desc_s gsmBlackCellList[4];
} zv_blackcelllist_s;
OSI_STATIC_ASSERT(sizeof(zv_blackcelllist_s) == 92, "black-cell record is 92 bytes");

typedef struct {
    uint8_t enable;
} zv_blacklist_cfg_s;

/* op_type: 0 add, 1 delete, 2 clear that RAT's list. */
uint32_t zv_nw_set_blacklist_func(uint8_t nSim, const zv_blacklist_cfg_s *cfg);
uint32_t zv_nw_get_blacklist_func(uint8_t nSim, zv_blacklist_cfg_s *cfg);
uint32_t zv_nw_set_gsm_black_cell(uint8_t nSim, uint8_t op_type, const zv_gsm_cell_desc_s *cell);
uint32_t zv_nw_set_lte_black_cell(uint8_t nSim, uint8_t op_type, const zv_lte_cell_desc_s *cell);
uint32_t zv_nw_get_black_cell(uint8_t nSim, zv_blackcelllist_s *list);
/* Sends the SIM's list again (0x86000001 while the function is off). */
uint32_t zorv_nw_set_black_cell_again(uint8_t nSim);

/* The automatic electronic fence: the modem black-lists cells on its own
 * for `time` (0..255, the modem's unit); kept in the modem. */
typedef struct {
    uint8_t enable; /* 0 or 1 */
    uint32_t time;
} zv_auto_black_elecfence_cfg_s;
uint32_t zv_nw_set_auto_black_elec_fence(uint8_t nSim, const zv_auto_black_elecfence_cfg_s *cfg);
uint32_t zv_nw_get_auto_black_elec_fence(uint8_t nSim, zv_auto_black_elecfence_cfg_s *cfg);

/* ---- bands, scan mode and LTE lock ---- */

/* Band bits: LTE band n is bit n - 1 of ltebandval (bands above 64 in
 * lteextbandval); GSM bands are bits 0..3 of gsmbandval (0x1 900, 0x2
 * 1800, 0x4 850, 0x8 1900). */
typedef struct {
    int64_t gsmbandval;
    int64_t wcdmabandval; /* not used by this module */
    int64_t ltebandval;
    int64_t lteextbandval;
} zv_nw_band_info_t;
OSI_STATIC_ASSERT(sizeof(zv_nw_band_info_t) == 32, "band record is 32 bytes");

/* One SIM's record of "/config/nw_config" (two records, 80 bytes). */
typedef struct {
    zv_nw_band_info_t bandval;
    uint8_t nwscanmode; /* the modem RAT: 0 automatic, 2 GSM only, 4 LTE only */
    uint8_t pad[7];
} zv_nw_config_t;
OSI_STATIC_ASSERT(sizeof(zv_nw_config_t) == 40, "network configuration record is 40 bytes");

typedef enum {
    ZV_NW_LTE_UNLOCK_ALL = 0,
    ZV_NW_LTE_LOCK_FREQ_CELL = 1,
    ZV_NW_LTE_LOCK_FREQS = 2,
} zv_nw_lte_lock_type_e;

typedef struct {
    uint8_t freq_count;
    uint32_t freq[9]; /* EARFCNs */
    uint16_t cell;    /* physical cell id 0..503; 0xFFFF none */
} zv_nw_lte_lock_cfg_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_lte_lock_cfg_s) == 44, "LTE lock record is 44 bytes");

extern zv_nw_config_t zv_network_cfg[2];
bool zorv_lte_check_support_band(uint16_t band, uint8_t nSim);
uint32_t zv_nw_get_cfg_band(uint8_t nSim, zv_nw_band_info_t *band_info);
uint32_t zv_nw_set_cfg_band(uint8_t nSim, const zv_nw_band_info_t *band_info);
uint32_t zorv_network_config_from_nv(void);
uint32_t zorv_nw_nwscanmode_save(uint8_t nSim, uint8_t nwscanmode);
void zv_nw_cfg_init(void);
void zv_nw_get_cfg(void);
/* 1 done, 0 refused. */
int zorv_lte_lock_freq_cell(uint8_t nSim, uint8_t lock_type, const zv_nw_lte_lock_cfg_s *cfg);
uint32_t zv_nw_lte_getlock(uint8_t nSim, uint8_t *lock_type, zv_nw_lte_lock_cfg_s *cfg);
uint32_t zv_nw_set_mode(uint8_t nSim, uint8_t nw_mode);


/* ---- cell information (serving cell first, then up to 6 neighbours
 * sorted by received signal, strongest first) ---- */
typedef struct {
    int32_t flag; /* 0 serving, 1 neighbour */
    int32_t cid, mcc, mnc, lac, arfcn;
    char bsic;
    int32_t rssi; /* dBm */
    char mnc_len;
    char RX_dBm;
    uint16_t ta; /* 0xFFFF unknown */
} zv_nw_gsm_cell_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_gsm_cell_info_s) == 36, "GSM cell record is 36 bytes");

typedef struct {
    int32_t flag;
    int32_t cid, mcc, mnc, tac, pci, earfcn, rssi;
    char mnc_len;
    char RX_dBm;
    uint16_t ta;
} zv_nw_lte_cell_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_lte_cell_info_s) == 36, "LTE cell record is 36 bytes");

typedef struct {
    int32_t gsm_info_valid;
    int32_t gsm_info_num;
    zv_nw_gsm_cell_info_s gsm_info[7];
    int32_t lte_info_valid;
    int32_t lte_info_num;
    zv_nw_lte_cell_info_s lte_info[7];
} zv_nw_cell_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_cell_info_s) == 520, "cell information record is 520 bytes");

typedef struct {
    uint16_t ta;
    uint16_t pci;
    uint32_t freq;
} zv_nw_scell_ta_info_s;

uint32_t zv_nw_get_cell_info(uint8_t nSim, zv_nw_cell_info_s *cell_info);
uint32_t zv_nw_get_cell_info_by_mode(uint8_t nSim, zv_nw_cell_info_s *cell_info, bool async_enable);
uint32_t zv_nw_get_servingcell_info(uint8_t nSim, zv_nw_cell_info_s *cell_info);
uint32_t zv_nw_get_scell_timing_advance(uint8_t nSim, zv_nw_scell_ta_info_s *info);
uint32_t zv_nw_sort_cell_info_by_rssi(zv_nw_cell_info_s *cell_info);
void zorv_convert_ltecellinfo(CFW_NET_INFO_T_V2 *newer, const CFW_NET_INFO_T *older);
void zorv_nw_lte_ta_update(uint8_t nSim, uint16_t ta);
/* The modem's network information, a valid cached record when the fresh one
 * is not valid (0 for a valid record). */
uint32_t ZORV_MID_CFW_GetNetinfo(CFW_NET_INFO_T *pNetinfo, uint8_t nSim);
/* One engineering-mode measurement (phase 0 serving cells, 1 neighbour
 * cells), waited for on the caller's task (never "ZUTIHandle"): `fill` runs
 * on "ZUTIHandle" with the kind of record that is ready (1 GSM serving, 2
 * GSM neighbours, 3 LTE) and returns whether it read it. One measurement per
 * SIM at a time: 0x86000001 while one runs; 0x86000015 when the modem
 * refuses the start, 0x86000013 after `timeout_ms` per phase. */
typedef bool (*zv_nw_emod_fill_t)(void *ctx, uint8_t nSim, uint32_t kind);
uint32_t zv_nw_emod_measure(uint8_t nSim, uint8_t phase, zv_nw_emod_fill_t fill, void *ctx, uint32_t timeout_ms);
/* The same measurement without a waiter, started on "ZUTIHandle" (else
 * ZV_NW_INVALID_PARAM_ERR): 0 when started, and then `done` (ctx, SIM, result
 * as zv_nw_emod_measure's) runs on "ZUTIHandle" once it has ended, timed out
 * included; the start's other results as zv_nw_emod_measure's. */
typedef void (*zv_nw_emod_done_t)(void *ctx, uint8_t nSim, uint32_t rc);
uint32_t zv_nw_emod_measure_async(uint8_t nSim, uint8_t phase, zv_nw_emod_fill_t fill, zv_nw_emod_done_t done,
                                  void *ctx, uint32_t timeout_ms);
/* Whether a measurement of the SIM runs now. */
bool zv_nw_emod_busy(uint8_t nSim);


/* ---- network rejection causes ---- */
typedef enum {
    ZORV_NW_CS_INTERNAL_CAUSE = 0,
    ZORV_NW_CS_NETWORK_CAUSE = 1,
    ZORV_NW_CS_NETWORK_REJECT = 2,
    ZORV_NW_PS_INTERNAL_CAUSE = 3,
    ZORV_NW_PS_NETWORK_CAUSE = 4,
    ZORV_NW_PS_LTE_CAUSE = 5,       /* ESM */
    ZORV_NW_PS_LTE_LOCAL_CAUSE = 6, /* EMM */
    ZORV_NW_PS_GPRS_CAUSE = 7,      /* SM */
    ZORV_NW_CAUSE_MAX = 8,
} zv_nw_cause_type_e;

/* The slots of each SIM's cause table. */
typedef enum {
    ZORV_NW_CEER_VAR = 0, /* the last cause of any kind; its mode is the report mode */
    ZORV_NW_EMM_GMM_CAUSE_VAR = 1,
    ZORV_NW_ESM_SM_CAUSE_VAR = 2,
} zv_nw_cause_var_e;

typedef struct {
    uint8_t mode;
    zv_nw_cause_s cause;
} zv_nw_at_cause_t;

typedef enum {
    ZV_QCEER_TYPE_NONE = 0,
    ZV_QCEER_TYPE_GMM_EMM = 1,
    ZV_QCEER_TYPE_SM_ESM = 2,
} zv_qceer_type_e;

/* The extended-error record: mode bit 0 reports changes, bit 1 clears the
 * record once shown; text: "\"EMM\",<cause>,\"<text>\"" and the like. */
typedef struct {
    uint8_t mode;
    uint8_t type;
    uint8_t cause;
    char text[128];
} zv_nw_qceer_s;

/* The cause kinds' names as +CEER prints them, by kind (0..7). */
extern const char *const causeTypeText[ZORV_NW_CAUSE_MAX];

uint32_t zv_nw_set_cause(uint8_t nSim, uint8_t cause_type, int32_t detail);
uint32_t zv_nw_set_cause_detail(uint8_t nSim, uint8_t cause_type, int32_t detail, uint8_t slot);
uint32_t zv_nw_get_cause(uint8_t nSim, zv_nw_at_cause_t **cause, uint8_t slot);
uint32_t zv_nw_set_at_cause_mode(uint8_t nSim, uint8_t mode);
uint32_t zv_nw_get_at_cause(uint8_t nSim, zv_nw_at_cause_t *at_cause);
/* `text` holds at least 80 bytes; an unknown cause gives "". */
uint32_t zv_nw_get_cause_str(const zv_nw_cause_s *cause, char *text);
uint32_t zv_nw_qceer_update(uint8_t nSim, uint8_t type, uint8_t cause);
zv_nw_qceer_s *zv_nw_get_qceer(uint8_t nSim);


/* ---- network search, mobility and idle-mode settings ---- */

/* The out-of-coverage and limited-service search timers: time, loop count
 * and maximum length (0 means 60), each at most 255. */
typedef struct {
    uint32_t time;
    uint32_t count;
    uint32_t maxlen;
} zv_nw_timer_cfg_s;

typedef enum {
    ZV_EDRX_MODE_DISABLE = 0,
    ZV_EDRX_MODE_ENABLE = 1,
    ZV_EDRX_MODE_ENABLE_URC = 2,
    ZV_EDRX_MODE_DISABLE_RESET_PARAM = 3,
} zv_edrx_mode_e;

typedef struct {
    uint8_t mode; /* zv_edrx_mode_e */
    uint8_t actType; /* 4: E-UTRAN */
    uint8_t reqPTW;
    uint8_t reqEDRX;
    uint8_t nwPTW;
    uint8_t nwEDRX;
    uint8_t sib1_edrx_enable;
} zv_edrx_cfg_s;

typedef struct {
    uint8_t gprs_class;  /* 1..12 */
    uint8_t egprs_class; /* 1..34 */
} zv_msclass_t;

typedef struct {
    uint32_t history_info_type;
    uint32_t plmnid; /* the PLMN as a decimal number: 46000, 310260 */
    uint32_t freq;
} zv_lte_history_freq_info_s;

typedef struct {
    uint32_t number_of_history_info;
    zv_lte_history_freq_info_s history_info[16];
} zv_lte_card_history_info_s;

typedef struct {
    struct {
        int32_t scelloffset;
        int32_t scellqualoffset;
        int32_t ncelloffset;
        int32_t ncellqualoffset;
    } lte;
} zv_nw_qcellselect_info_t;

typedef struct {
    uint8_t disrplmn_enable;
} zv_nw_disrplmn_cfg_s;

/* A PLMN as digit texts: MCC three digits, MNC two or three. */
typedef struct {
    char mcc[4];
    char mnc[4];
} zv_sim_plmn_s;

typedef struct {
    uint8_t plmnNum; /* 0..5 */
    zv_sim_plmn_s plmn[5];
} zv_nw_plmn_prefer_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_plmn_prefer_s) == 41, "preferred-PLMN record is 41 bytes");

uint32_t zv_nw_set_losscovtimer(uint8_t nSim, const zv_nw_timer_cfg_s *cfg);
uint32_t zv_nw_set_limittimer(uint8_t nSim, const zv_nw_timer_cfg_s *cfg);
uint32_t zv_nw_get_losscovtimer(uint8_t nSim, zv_nw_timer_cfg_s *cfg);
/* The UE DRX cycle in ms (0, 320, 640, 1280, 2560); the network's cycle is
 * the modem's on LTE and 0xFFFF otherwise. */
uint32_t zorv_nw_set_drxtm(uint8_t nSim, uint16_t ue_cycle);
uint32_t zorv_nw_get_drxtm(uint8_t nSim, uint16_t *ue_cycle, uint16_t *nw_cycle);
uint32_t zv_nw_set_locrel(uint8_t nSim, uint32_t value);
uint32_t zv_nw_get_cfg_locrel(uint8_t nSim, uint32_t *value);
uint32_t zv_nw_set_pwrsweep(uint8_t nSim, uint8_t enable);
uint32_t zv_nw_get_pwrsweep(uint8_t nSim, uint8_t *enable);
uint32_t zv_nw_set_disrplmn(uint8_t nSim, const zv_nw_disrplmn_cfg_s *cfg);
uint32_t zv_nw_get_disrplmn(uint8_t nSim, zv_nw_disrplmn_cfg_s *cfg);
uint32_t zv_nw_set_esmfail_times(uint8_t nSim, uint8_t times);
uint32_t zv_nw_get_esmfail_times(uint8_t nSim, uint8_t *times);
/* The UE-state report flag ("/config/ue_stat.nv", 1 when missing). */
int32_t zv_nw_set_ue_stat_report(uint8_t enable);
uint8_t zv_nw_get_ue_stat_report(void);
uint32_t zv_nw_set_edrx(uint8_t nSim, const zv_edrx_cfg_s *edrx_cfg);
uint32_t zv_nw_get_edrx(uint8_t nSim, zv_edrx_cfg_s *edrx_cfg);
uint8_t zv_nw_get_edrxs_mode(uint8_t nSim);
uint8_t zv_nw_get_zptwedrxs_mode(uint8_t nSim);
uint32_t zv_nw_save_zptwedrxs_mode(uint8_t nSim, uint8_t mode);
uint32_t zv_nw_set_msclass(const zv_msclass_t *msclass);
uint32_t zv_nw_get_msclass(zv_msclass_t *msclass);
void zv_nw_msclass_update(void);
uint32_t zv_nw_set_testsim_autopdn(uint8_t nSim, uint8_t mode);
uint32_t zv_nw_get_testsim_autopdn(uint8_t nSim, uint8_t *mode);
void zv_nw_testsim_autopdn_init(void);
uint32_t zv_nw_set_weak_signal_mode(uint8_t nSim, uint8_t mode);
uint32_t zv_nw_get_weak_signal_mode(uint8_t nSim, uint8_t *mode);
uint32_t zv_nw_set_rplmn_invalid_with_combined_fail(uint8_t nSim, uint8_t enable);
uint32_t zv_nw_get_rplmn_invalid_with_combined_fail(uint8_t nSim, uint8_t *enable);
uint32_t zv_nw_set_gsm_reselect_lte_when_transdata(uint8_t enable);
uint32_t zv_nw_get_gsm_reselect_lte_when_transdata(uint8_t *enable);
uint32_t zorv_nw_save_gsm_resel_lte_type(uint8_t enable);
void zv_nw_gsm_reselect_lte_init(void);
uint32_t zv_nw_set_plmn_prefer(uint8_t nSim, const zv_nw_plmn_prefer_s *list);
uint32_t zv_nw_get_plmn_prefer(uint8_t nSim, zv_nw_plmn_prefer_s *list);
void zv_nw_init_plmn_prefer(void);
/* rat 4 (LTE) only; rat 2 does nothing and answers 0. */
uint32_t zv_nw_clear_history_freq(uint8_t nSim, uint8_t rat);
uint32_t zv_nw_get_history_freq(uint8_t nSim, uint8_t rat, zv_lte_card_history_info_s *info);
uint32_t zv_nw_set_history_freq(uint8_t nSim, uint8_t rat, const zv_lte_card_history_info_s *info);
uint32_t zv_nw_set_cell_select_offset(uint8_t nSim, const zv_nw_qcellselect_info_t *info);
uint32_t zv_nw_get_cell_select_offset(uint8_t nSim, zv_nw_qcellselect_info_t *info);
/* The reselection-TAU switch (in memory): 1 asks for a TAU when an idle
 * LTE reselection stays in the same tracking area. */
uint32_t zv_nw_set_resel_tau_mode(uint8_t nSim, uint8_t mode);
uint32_t zv_nw_get_resel_tau_mode(uint8_t nSim, uint8_t *mode);


/* ---- traffic counters and the network-status light ---- */

typedef struct {
    uint64_t uplink_pdp_count[7]; /* per context 1..7 */
    uint64_t downlink_pdp_count[7];
} zv_pdp_data_count_info_s;

typedef struct {
    uint64_t uplink_data_count;
    uint64_t downlink_data_count;
    zv_pdp_data_count_info_s pdp_data_count;
} zv_nw_data_count_info_s;
OSI_STATIC_ASSERT(sizeof(zv_nw_data_count_info_s) == 128, "traffic counter record is 128 bytes");

typedef enum {
    ZV_LED_SUCCESS = 0,
    ZV_LED_EXECUTE_ERR = 0x820F0001,
    ZV_LED_INVALID_PARAM_ERR = 0x820F0002,
    ZV_LED_CB_NULL_ERR = 0x820F0003,
} zv_errcode_led;

/* sim_cid: (SIM << 4) | cid, cid 1..7. */
uint32_t zv_nw_increase_data_count(uint8_t sim_cid, uint32_t ul_size, uint32_t dl_size);
uint32_t zv_nw_get_data_count(uint8_t nSim, zv_nw_data_count_info_s *data_info);
/* Zeroes the SIM's counters and saves them (0 at once when already 0). */
uint32_t zv_nw_reset_data_count(uint8_t nSim);
/* Rewrites "/config/datacnt.nv" when the SIM's totals differ from the file. */
uint32_t zv_nw_save_data_count(uint8_t nSim);
uint32_t zv_nw_get_data_count_from_nv(void);
/* The packet path's report of one batch: counted, and the light told. */
void zorv_data_transmit_event_send(uint8_t sim_cid, uint32_t ul_size, uint32_t dl_size);

/* Light states: 0 no SIM, 1 SIM found, 2 PIN needed, 3 not registered with
 * the radio off, 4 searching, 7 registered, 8 activating a context, 9 a
 * context active, 10 a socket connected, 11 data moving, 12 deactivating
 * the last context, 13 in a call. */
void zorv_netstatuslight_switch(uint8_t nSim, uint8_t net_status);
void zorv_netlight_deal_network_change(uint8_t nSim, bool is_reg);
void zorv_netlight_deal_pdp_activing(uint8_t nSim, bool is_activing);
void zorv_netlight_deal_pdp_active_fail(uint8_t nSim, bool is_active_fail);
void zorv_netlight_deal_pdp_change(uint8_t nSim, bool is_active);
void zorv_netlight_deal_socket_connect(uint8_t nSim);
void zorv_netlight_deal_call_change(uint8_t nSim, uint8_t is_dialing);
void zorv_netlight_deal_data_transmit(uint8_t nSim);
void zorv_netlight_datatransmit_check(uint8_t nSim);
uint8_t zorv_netlight_get_current_status(uint8_t nSim);
/* The SIM whose state drives the light (0 or 1, else 0x820F0002). */
int zv_led_set_sim(uint8_t nSim);
int zv_led_get_sim(uint8_t *nSim);
/* The light switch of "/config/net_lightcfg.nv": 0 or -1. */
int zv_netlight_enable(uint8_t param);
int zv_netlight_state_get(uint8_t *param);
/* Start-up: unless the switch above is 0, starts the task "zv_netled" that
 * shows the light's SIM on module pins 5 (blink pattern through the
 * light-pulse generator) and 6 (high while registered on LTE). */
void Vessik_Nw_LedcfgInit(void);
/* Module pins 5 and 6 claimed as GPIOs by an application: "Used" while it
 * holds the pin, "Pre" until the light has taken it back. */
extern uint8_t PinNetStatusUsed;
extern uint8_t PinNetStatusUsedPre;
extern uint8_t PinNetModeUsed;
extern uint8_t PinNetModeUsedPre;
int is_pin_netstatus(uint8_t Physics_pin);
int is_pin_netmode(uint8_t Physics_pin);

/* ---- transmit power boost per band ---- */

typedef struct {
    uint16_t lte_band; /* 0xFFFF: every band */
    int16_t ctrl_val;  /* 0..2 */
} zv_band_pwrboost_t;

/* Supported LTE bands only (0x86000003 otherwise); the values are kept in
 * "/config/band_pwrboost.nv" and sent to the modem when they change. */
uint32_t zv_nw_get_band_pwrboost(uint8_t nSim, zv_band_pwrboost_t *boost);
uint32_t zv_nw_set_band_pwrboost(uint8_t nSim, const zv_band_pwrboost_t *boost);
/* At power-on: the saved values of every SIM to the modem. */
void zorv_band_pwrboost_init(void);

/* ---- transmit power range of a band ---- */

typedef enum {
    ZV_BAND_GSM850 = 0,
    ZV_BAND_GSM900 = 1,
    ZV_BAND_GSM1800 = 2,
    ZV_BAND_GSM1900 = 3,
    ZV_BAND_LTE = 4,
} zv_band_type_e;

typedef struct {
    zv_band_type_e band_type;
    uint16_t lte_band; /* ZV_BAND_LTE: the band; 0xFFFF: every band (boost only) */
    int16_t min_val;   /* dBm */
    int16_t max_val;   /* dBm */
    int16_t ctrl_val;  /* ZV_BAND_LTE: the band's boost, 0..2 */
} zv_band_rfpwrcfg_t;

/* The range the modem keeps for the band, in dBm (LTE -43..23, GSM850/900
 * odd values 5..33, GSM1800/1900 even values 0..30); the band's defaults
 * when the modem keeps none. 0x86000003 for an unknown band or a value out
 * of range, 50 when the modem refuses a range. */
uint32_t zv_nw_get_rfpwrcfg(uint8_t nSim, zv_band_rfpwrcfg_t *cfg);
uint32_t zv_nw_set_rfpwrcfg(uint8_t nSim, const zv_band_rfpwrcfg_t *cfg);

OSI_EXTERN_C_END

#endif
