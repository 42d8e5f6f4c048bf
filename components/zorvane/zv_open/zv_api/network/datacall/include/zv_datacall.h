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
OSI_STATIC_ASSERT(sizeof(zv_data_call_conf_s) == 240, "profile settings are 240 bytes");
typedef zv_data_call_conf_s zv_data_call_default_pdn_cfg_s;

/* An IPv6 address: 16 bytes (network order) and a zone (20 bytes). */
typedef struct {
    uint32_t addr[4];
    uint8_t zone;
} zv_ip6_addr_s;

/* What an application learns of a profile (320 bytes, the application
 * image's layout). The password is not given back: it stays with the
 * modem and the protected settings (apn_pwd is left empty). */
typedef struct {
    int profile_idx;
    int ip_version;
    struct {
        int state;
        struct {
            uint32_t ip, pri_dns, sec_dns; /* network byte order */
        } addr;
    } v4;
    struct {
        int state;
        struct {
            zv_ip6_addr_s ip, pri_dns, sec_dns;
        } addr;
    } v6;
    uint8_t auth_type;
    char apn_user[65];
    char apn_pwd[65];
    char apn[100];
} zv_data_call_info_s;
OSI_STATIC_ASSERT(sizeof(zv_data_call_info_s) == 320, "data-call information is 320 bytes");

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

/* A ready-made callback for socket tasks: registered with the task as ctx,
 * it sends the task event 0x85000001 {sim_cid, ind_type, result}. */
#define ZORV_TCPIP_APP_PDP_EVT_IND 0x85000001u
void zv_datacall_tcpip_app_cb(uint8_t nSim, uint32_t ind_type, int profile_idx, bool result, void *task_ref);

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

/* ---- profile settings ("/zvconfig/pdp_context_cfg.nv" for profiles 2..7;
 * profile 1 lives in the default PDN). Passwords are kept sealed on flash. ---- */
#define ZV_PDP_CONTEXT_CFG_FILE "/zvconfig/pdp_context_cfg.nv"
#define ZV_PDP_CONTEXT_CFG_SIZE 1680
/* The modem's context first; when the file or the default PDN then refuses
 * the settings, the modem's context is put back (an undo refused too is
 * logged as an error). A context the modem cannot read (other than one not
 * defined) refuses the call with nothing changed. */
int zv_datacall_set_pdp_context(uint8_t sim_id, int profile_idx, const zv_data_call_conf_s *pdp_context);
int zv_datacall_get_pdp_context(uint8_t sim_id, int profile_idx, zv_data_call_conf_s *pdp_context);
void zv_datacall_pdp_context_tbl_init(void);
/* A deleted context: its stored record (credentials included) goes back to
 * the defaults, on flash too. */
void zv_datacall_pdp_context_forget(uint8_t sim_id, int profile_idx);
/* The settings a start of the profile would use. */
int zv_get_data_call_conf(uint8_t nSim, int profile_idx, zv_data_call_conf_s *conf);
/* Starts the profile with its stored settings (never waits). */
int zv_datacall_pdp_active(uint8_t nSim, int profile_idx, zv_datacall_callback datacall_cb, void *ctx);
/* The PPP server keeps one profile's settings while it uses the context. */
int zv_datacall_backup_pdp_conf(uint8_t nSim, int profile_idx);
int zv_datacall_resume_pdp_conf(uint8_t nSim, int profile_idx);

/* ---- the network's default bearer (LTE only) and the APN remapping ---- */
typedef struct {
    uint8_t ip_version;
    uint32_t ipv4; /* network byte order */
    zv_ip6_addr_s ipv6;
    char apn_name[99];
} zv_data_call_default_pdn_info_s;
OSI_STATIC_ASSERT(sizeof(zv_data_call_default_pdn_info_s) == 128, "default-bearer information is 128 bytes");
int zv_datacall_get_default_pdn_info(uint8_t nSim, zv_data_call_default_pdn_info_s *ctx);
typedef struct {
    uint8_t pdp_type;
    uint8_t apn_size;
    char apn_name[99];
} zv_default_pdp_info_t;
/* 1 when a default APN for a start was found (the network's, else the
 * stored default PDN's when the network's names the IMS bearer). */
int zorv_get_default_pdn_info(uint8_t nSim, zv_default_pdp_info_t *info);
/* 1 when the record's APN was replaced by the network's. */
int zv_datacall_apn_remap_handler(uint8_t nSim, uint8_t cid, CFW_GPRS_PDPCONT_INFO_V2 *pdp_cont);
void zv_datacall_apn_remap_set_handler(uint8_t nSim, uint8_t cid);
/* paracount 2: the default bearer's APN; 3: a fourth argument (int cid)
 * names an active context. */
int zv_datacall_get_apn(int paracount, uint8_t sim_id, char *apn, ...);
/* Modem power-on: every SIM's default-PDN mode switched on. */
void zv_datacall_cfw_init(void);

/* ---- authentication ---- */
typedef struct {
    uint8_t autu_type;
    uint8_t username[65];
    uint8_t password[65];
} zv_pdp_auth_context_s;
OSI_STATIC_ASSERT(sizeof(zv_pdp_auth_context_s) == 131, "authentication record is 131 bytes");
/* Modem context, default PDN (profile 1) and AT settings together: a step
 * refused (0x86010001) undoes the ones made before it; an undo refused too
 * is logged as an error. */
int zv_datacall_set_pdp_auth(int nSim, int profile_idx, const zv_pdp_auth_context_s *pAuth);
#define ZV_DATACALL_AUTO_AUTH_FILE "/config/zorv_datacall_auto_auth.nv"
int zv_datacall_save_auto_auth_nv(void);
int zv_datacall_read_auto_auth_from_nv(void);

/* ---- DNS ---- */
typedef struct {
    uint8_t type; /* 1 IPv4, 2 IPv6, 3 both */
    uint32_t ip4; /* network byte order */
    zv_ip6_addr_s ip6;
} zv_datacall_dns_info_s;
OSI_STATIC_ASSERT(sizeof(zv_datacall_dns_info_s) == 28, "DNS information is 28 bytes");
int zv_datacall_set_dns_server(uint8_t sim_id, int profile_idx, const char *new_pri, const char *new_sec);
int zv_datacall_get_dns_addr(uint8_t nSim, int profile_idx, zv_datacall_dns_info_s *new_pri,
                             zv_datacall_dns_info_s *new_sec);

/* ---- retry timers (rat 2 GSM, 4 LTE; pdnmode 1 activation, 0 deactivation) ---- */
int zv_datacall_set_timer_config(uint8_t nSim, uint8_t rat, uint8_t pdnmode, uint8_t period, uint8_t count);
int zv_datacall_get_timer_config(uint8_t nSim, uint8_t rat, uint8_t pdnmode, uint8_t *period, uint8_t *count);

/* ---- NAT: bits 0..6 SIM 0 profiles 1..7, bits 16..22 SIM 1 ---- */
int zv_datacall_set_nat(uint32_t sim_profile_list);
int zv_datacall_get_nat(uint32_t *sim_profile_list);
bool zv_datacall_nat_enabled(uint8_t nSim, int profile_idx);
#define ZV_NAT_SUBNET_FILE "/config/subnet.nv"
#define ZV_NAT_ASSIGN_FILE "/config/nat_assign.nv"
typedef struct {
    char subnet_addr[16];
    char subnet_mask[16];
} zv_nat_subnet_config_s;
typedef struct {
    uint32_t subnet_addr; /* host byte order; 0 unset */
    uint32_t subnet_mask;
} zv_nat_ip4_subnet_s;
int zv_datacall_set_subnet(uint8_t nSim, int profile_idx, const zv_nat_subnet_config_s *config);
int zv_datacall_get_subnet(uint8_t nSim, int profile_idx, zv_nat_subnet_config_s *config);
int zv_nat_get_subnet(uint8_t nSim, int profile_idx, zv_nat_ip4_subnet_s *config, uint8_t *net_addr_len);
typedef enum {
    ZV_NAT_ASSIGN_TYPE_USBNET = 0,
    ZV_NAT_ASSIGN_TYPE_PPP = 1,
    ZV_NAT_ASSIGN_TYPE_MAX = 2,
} zv_nat_assign_type_e;
typedef struct {
    uint8_t mode; /* 0 none, 2 fixed addressing */
    uint8_t pad[3];
    uint32_t ip_addr, gw_addr, dns_addr; /* network byte order */
} zv_nat_assign_cfg_s;
int zv_datacall_set_nat_assign(uint8_t nSim, zv_nat_assign_type_e type, const zv_nat_assign_cfg_s *config);
int zv_datacall_get_nat_assign(uint8_t nSim, zv_nat_assign_type_e type, zv_nat_assign_cfg_s *config);
/* Gives the stack's NAT LAN addressing the USB-network assignment and the
 * contexts' subnets above (nat_lan_set_hooks): at start-up, and by each of
 * the NAT setters above. */
void zv_datacall_install_nat_hooks(void);
bool zorv_is_assign_port(uint8_t nSim, int profile_idx, zv_nat_assign_type_e type, bool is_fast);
bool zorv_is_assign_dns(uint8_t nSim, zv_nat_assign_type_e type);
/* Start-up: the subnet and assignment tables from their files. */
void zv_datacall_nat_tables_load(void);

/* ---- waits and PSM ---- */
/* Polls the data registration until home or roaming, at most timeout_s. */
int zv_network_register_wait(uint8_t nSim, unsigned timeout_s);
/* 0 when the context's interface is usable now; otherwise (unless
 * ignore_v6) the wait for the router advertisement is posted. */
int zv_datacall_wait_ip6_prefix(uint8_t simId, uint8_t cid, uint8_t ignore_v6);
bool zv_datacall_rsra_sendevent(void *netif, uint8_t sim, uint8_t cid);
/* A router advertisement made an address usable on `netif`. */
void zv_netif_sema_release_event(void *netif);
/* Interface link types of the contexts across PSM (0xFF unset). */
bool zv_datacall_psm_get_pdp_link_mode(uint8_t nSim, int profile_idx, uint8_t *link_mode);
void zv_datacall_psm_set_pdp_link_mode(uint8_t nSim, int profile_idx, uint8_t link_mode);
void zv_datacall_psm_pdp_linkmode_write(void *ctx);
#define ZV_PSMDATA_OWNER_PDP_LINKMODE 3

/* ---- the network-status light's packet-data inputs ---- */
void zorv_netlight_deal_pdp_activing(uint8_t nSim, bool is_activing);
void zorv_netlight_deal_pdp_active_fail(uint8_t nSim, bool is_active_fail);
void zorv_netlight_deal_pdp_change(uint8_t nSim, bool is_active);
uint8_t zorv_netlight_get_current_status(uint8_t nSim);

OSI_EXTERN_C_END

#endif
