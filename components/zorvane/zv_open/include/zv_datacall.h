/* The data-call family: activation and deactivation of packet-data contexts
 * for applications, the per-(SIM, profile) activation state kept by the
 * thread "ZvDcThread", the callbacks told about results and network-side
 * deactivations, and the settings a start is made with (the default PDN of
 * profile 1, the APN the user typed). A profile is the modem's context id
 * 1..7. */
#ifndef ZV_DATACALL_H
#define ZV_DATACALL_H

#include <stdbool.h>
#include <stdint.h>

#include "cfw_records_gprs.h"
#include "osi_compiler.h"
#include "osi_event_hub.h"

OSI_EXTERN_C_BEGIN

/* The data-call message on "ZvDcThread". */
#define ZV_DATACALL_MSG_ID 11340u

typedef enum {
    ZV_DATACALL_MSG_NONE = 0,
    ZV_DATACALL_MSG_ACTIVING = 1,   /* p1 SIM, p2 profile, p3 1 for PPP or USB network */
    ZV_DATACALL_MSG_ACTIVED = 2,    /* p1 0, p2 SIM, p3 profile */
    ZV_DATACALL_MSG_ACTIVE_FAIL = 3, /* p1 SIM, p2 profile */
    ZV_DATACALL_MSG_DEACTIVING = 4, /* p1 SIM, p2 profile, p3 1 for PPP or USB network */
    ZV_DATACALL_MSG_DEACTIVED = 5,  /* p1 SIM, p2 profile */
    ZV_DATACALL_MSG_DEACTIVE_FAIL = 6,
    ZV_DATACALL_MSG_ACTIVE_WAIT_RSRA = 7,
    ZV_DATACALL_MSG_MAX = 8,
} zv_datacall_msg_e;

typedef enum {
    ZV_DATACALL_IDLE = 0,
    ZV_DATACALL_ACTIVING = 1,
    ZV_MODEM_ACTIVING = 2,
    ZV_DATACALL_ACTIVED = 3,
    ZV_DATACALL_DEACTIVING = 4,
    ZV_MODEM_DEACTIVING = 5,
    ZV_DATACALL_MAX_STATUS = 6,
} zv_datacall_cid_status_e;

/* Events given to callbacks as `ind_type`. */
#define ZORV_DATACALL_ACT_RSP_IND 0x86010001u
#define ZORV_DATACALL_DEACT_RSP_IND 0x86010002u
#define ZORV_DATACALL_PDP_DEACTIVE_IND 0x86010003u

typedef enum {
    ZV_DATACALL_SUCCESS = 0,
    ZV_DATACALL_EXECUTE_ERR = 0x86010001,
    ZV_DATACALL_MEM_ADDR_NULL_ERR = 0x86010002,
    ZV_DATACALL_INVALID_PARAM_ERR = 0x86010003,
    ZV_DATACALL_NW_REGISTER_TIMEOUT_ERR = 0x86010004,
    ZV_DATACALL_CFW_ACT_STATE_GET_ERR = 0x86010005,
    ZV_DATACALL_REPEAT_ACTIVE_ERR = 0x86010006,
    ZV_DATACALL_REPEAT_DEACTIVE_ERR = 0x86010007,
    ZV_DATACALL_CFW_PDP_CTX_SET_ERR = 0x86010008,
    ZV_DATACALL_CFW_PDP_CTX_GET_ERR = 0x86010009,
    ZV_DATACALL_CS_CALL_ERR = 0x8601000A,
    ZV_DATACALL_CFW_CFUN_GET_ERR = 0x8601000B,
    ZV_DATACALL_CFUN_DISABLE_ERR = 0x8601000C,
    ZV_DATACALL_NW_STATUS_GET_ERR = 0x8601000D,
    ZV_DATACALL_NOT_REGISTERED_ERR = 0x8601000E,
    ZV_DATACALL_NO_MEM_ERR = 0x8601000F,
    ZV_DATACALL_CFW_ATTACH_STATUS_GET_ERR = 0x86010010,
    ZV_DATACALL_SEMAPHORE_CREATE_ERR = 0x86010011,
    ZV_DATACALL_SEMAPHORE_TIMEOUT_ERR = 0x86010012,
    ZV_DATACALL_CFW_ATTACH_REQUEST_ERR = 0x86010013,
    ZV_DATACALL_CFW_ACTIVE_REQUEST_ERR = 0x86010014,
    ZV_DATACALL_ACTIVE_FAIL_ERR = 0x86010015,
    ZV_DATACALL_CFW_DEACTIVE_REQUEST_ERR = 0x86010016,
    ZV_DATACALL_NO_DFTPDN_CFG_CONTEXT = 0x86010017,
    ZV_DATACALL_NO_DFTPDN_INFO_CONTEXT = 0x86010018,
} zv_datacall_errcode_e;

typedef enum {
    ZV_PDP_AUTH_TYPE_NONE = 0,
    ZV_PDP_AUTH_TYPE_PAP = 1,
    ZV_PDP_AUTH_TYPE_CHAP = 2,
    ZV_PDP_AUTH_TYPE_PAP_CHAP = 3,
} zv_pdp_auth_type_e;

typedef void (*zv_datacall_callback)(uint8_t nSim, uint32_t ind_type, int profile_idx, bool result, void *ctx);

/* The settings of one profile (240 bytes). */
typedef struct {
    int ip_version; /* 1 IPv4, 2 IPv6, 3 IPv4v6 */
    char apn_name[100];
    char username[65];
    char password[65];
    int auth_type; /* zv_pdp_auth_type_e */
} zv_data_call_conf_s;
typedef zv_data_call_conf_s zv_data_call_default_pdn_cfg_s;

typedef struct {
    int profile_idx;
    int ip_version;
    struct {
        int state;
        struct {
            uint32_t ip, pri_dns, sec_dns; /* network byte order */
        } addr;
    } v4;
    uint8_t auth_type;
    char apn_user[65];
    char apn[100];
} zv_data_call_info_s;

/* Start-up (stage 3): the callback ring and "ZvDcThread". */
void zv_datacall_init(void);

/* Posts message 11340 to "ZvDcThread"; true when it was queued. */
bool zv_datacall_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3, uint16_t nParam4);
/* The context was deactivated by the network (AT event thread). */
void zv_datacall_pdp_deactive_handler(uint8_t simId, uint8_t cid);

/* nSim 0xFF with profile 0xFF: every SIM and profile. */
int zv_datacall_register_cb(uint8_t nSim, int profile_idx, zv_datacall_callback datacall_cb, void *ctx);
int zv_datacall_unregister_cb(uint8_t nSim, int profile_idx, zv_datacall_callback datacall_cb, void *ctx);

int zv_start_data_call(uint8_t nSim, int profile_idx, int ip_version, char *apn_name, char *username, char *password,
                       int auth_type);
int zv_start_data_call_ex(uint8_t nSim, int profile_idx, int ip_version, char *apn_name, char *username,
                          char *password, int auth_type);
int zv_stop_data_call(uint8_t nSim, int profile_idx);
int zv_stop_data_call_ex(uint8_t nSim, int profile_idx);
int zv_set_data_call_asyn_mode(uint8_t nSim, int profile_idx, bool enable);

uint8_t zorv_get_datacall_status(uint8_t nSim, int profile_idx);
bool zorv_set_datacall_status(uint8_t nSim, int profile_idx, uint8_t status);
bool zv_datacall_get_sim_profile_is_active(uint8_t nSim, int profile_idx);
int zv_get_data_call_info(uint8_t nSim, int profile_idx, zv_data_call_info_s *info);

int zv_bind_sim_and_profile(uint8_t nSim, int profile_idx, uint16_t *sim_cid);
int zv_get_sim_and_profile(uint16_t sim_cid, uint8_t *nSim, int *profile_idx);

/* ---- settings ---- */

/* Checks a start's values and fills the modem record (cleared first). */
int zorv_check_datacall_param(uint8_t nSim, int profile_idx, int ip_version, const char *apn_name,
                              const char *username, const char *password, int auth_type,
                              CFW_GPRS_PDPCONT_INFO_V2 *pdp_cont);
/* The default PDN (profile 1's attach bearer) of a SIM, kept with the AT
 * settings; setting it sends it to the modem when it changed. */
int zv_datacall_set_default_pdn_cfg(uint8_t nSim, const zv_data_call_default_pdn_cfg_s *ctx);
int zv_datacall_get_default_pdn_cfg(uint8_t nSim, zv_data_call_default_pdn_cfg_s *ctx);
/* The APN as the user typed it (99 bytes), for cid 1..7. */
void zv_datacall_user_apn_save(uint8_t nSim, uint8_t cid, const uint8_t *apn_name);
void zv_datacall_user_apn_read(uint8_t nSim, uint8_t cid, uint8_t *apn_name);
void zv_datacall_user_apn_clear(uint8_t nSim, uint8_t cid);
void zv_datacall_reset_auto_auth_counter(int nSim, int profile_idx);

/* An activation rejected for authentication (cause 29) is retried once with
 * the other of PAP and CHAP when automatic authentication is on. */
typedef struct {
    void (*cb)(void *ctx, const osiEvent_t *event); /* the retry's answer */
    void *param1;                                   /* its context */
    uint32_t param2;
    uint16_t *uti_out; /* when not NULL: the retry's UTI, for a caller that may give up on it */
} zv_datacall_retry_auth_s;
/* 0 when the retry was issued (the answer goes to cb). */
int zv_datacall_retry_auto_auth(uint8_t nSim, int profile_idx, const zv_datacall_retry_auth_s *retry);
void zv_datacall_enable_auto_auth(uint8_t nSim, int profile_idx, bool enable);
/* The type automatic authentication last used (PAP before any). */
zv_pdp_auth_type_e zv_datacall_get_last_auto_auth(uint8_t nSim, int profile_idx);

OSI_EXTERN_C_END

#endif
