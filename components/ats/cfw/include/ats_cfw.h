/* The AT side's modem glue: the context every AT handler shares, the start of
 * the AT event thread, start-up stage 4 (the modem's power-on), the SIM
 * initialisation machine, the modem-error to +CME map, the +CIND values and
 * the call-control owner of the AT channels. Everything here runs on
 * "ZUTIHandle" unless said otherwise. */
#ifndef ATS_CFW_H
#define ATS_CFW_H

#include <stdbool.h>
#include <stdint.h>

#include "at_cmd_v250.h"
#include "cfw_event.h"
#include "cfw_records_cc.h"
#include "osi_compiler.h"
#include "osi_event_hub.h"

OSI_EXTERN_C_BEGIN

struct zv_dispatch;

typedef enum {
    AT_MODULE_INIT_NO_SIM = 0,
    AT_MODULE_INIT_SIM_AUTH_READY = 1,
    AT_MODULE_INIT_SIM_AUTH_WAIT_PUK1 = 2,
    AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1 = 3,
    AT_MODULE_INIT_SAT_OK = 4,
    AT_MODULE_INIT_SAT_ERROR = 5,
    AT_MODULE_INIT_NORMAL_SIM_CARD = 6,
    AT_MODULE_INIT_CHANGED_SIM_CARD = 7,
    AT_MODULE_INIT_NORMAL_CHANGED_SIM_CARD = 8,
    AT_MODULE_INIT_TEST_SIM_CARD = 9,
    AT_MODULE_INIT_SIM_SMS_OK = 10,
    AT_MODULE_INIT_SIM_SMS_ERROR = 11,
    AT_MODULE_INIT_SIM_PBK_OK = 12,
    AT_MODULE_INIT_SIM_PBK_ERROR = 13,
    AT_MODULE_INIT_ME_SMS_OK = 14,
    AT_MODULE_INIT_ME_SMS_ERROR = 15,
    AT_MODULE_INIT_ME_PBK_OK = 16,
    AT_MODULE_INIT_ME_PBK_ERROR = 17,
    AT_MODULE_INIT_BATT_OK = 18,
    AT_MODULE_NOT_INIT = 255,
} AT_MODULE_INIT_STATUS_T;

typedef enum {
    AT_CHANNEL_CC_NONE = 0,
    AT_CHANNEL_CC_DIALING = 1,
    AT_CHANNEL_CC_ONLINE = 2,
} atChannelCCState_t;

struct osiTimer;

/* The SIM's fixed-dialling numbers as the SIM commands cache them: each
 * number BCD-packed and padded with 0xFF to 11 bytes. */
#define AT_FDN_MAX_RECORDS 20
typedef struct {
    bool enabled;
    uint8_t count;
    uint8_t number[AT_FDN_MAX_RECORDS][11];
} AT_FDN_PBK_LIST;

/* The last USSD indication of a SIM. */
typedef struct {
    uint8_t ussd_option;
    uint8_t ussd_dcs;
    uint8_t ussd_num;
} atSsInfo_t;

typedef struct {
    uint8_t sms_init_done;
    uint8_t ring_count, cgreg_val, cereg_val, cscon_mode, cc_call, cc_sounder, sms_newsms, sms_memfull;
    uint32_t edrx_value, edrx_ptw;
    void *newsms_timer;   /* the host's confirmation wait of a new message */
    bool is_waiting_cnma; /* a new message waits for the host's confirmation */

    const AT_FDN_PBK_LIST *fdn_list; /* NULL: no fixed dialling */
    atSsInfo_t ss_info;
    struct osiTimer *ring_timer;
    bool nst_mode; /* the SIM is in the non-signalling test mode */
    bool wswitch;
    uint8_t cmolr_enable, cmolre_format, subscribe;
} atCfwSimCtx_t;

/* The last initialisation events of each kind, as the modem sent them. */
typedef struct {
    CFW_EVENT noSim[2];
    CFW_EVENT sim;
    CFW_EVENT sat;
    CFW_EVENT simCard;
    CFW_EVENT sms[2];
    CFW_EVENT pbk;
} CFW_INIT_INFO;

typedef struct {
    uint8_t init_status[2]; /* AT_MODULE_INIT_STATUS_T */
    CFW_INIT_INFO init_info;
    char g_gc_pwroff;
    struct zv_dispatch *pwroff_engine; /* the channel that asked for the power-off */
    bool setComFlag[2];   /* the first SMS-total answer of the SIM was handled */
    bool powerCommFlag[2];
    bool gbPowerCommMsgFlag[2];
    bool smsReady, pbkReady;
    bool copsFlag[2];
    struct {
        uint8_t state; /* atChannelCCState_t */
        struct zv_dispatch *engine;
        uint8_t alert_flag; /* ring-back tone running */
        uint8_t emc_dailing;
        uint8_t ims_call;
        uint8_t audio_on; /* the network's in-band audio flows */
        uint8_t last_dail_present;
        CFW_DIALNUMBER_V2 last_dial;
        char extension[42]; /* DTMF digits dialled after 'p' */
        uint8_t extension_len;
        uint8_t extension_pos;
        struct osiTimer *extension_timer;
        struct osiTimer *alert_timer;
    } cc;
    char g_pCeer[64]; /* the last call release as +CEER text */
    uint8_t g_cfg_cfun[2];
    uint8_t g_uClassType;
    atCfwSimCtx_t sim[2];
} atCfwCtx_t;

extern atCfwCtx_t gAtCfwCtx;
/* Per SIM: -1 until its first initialisation indication, then bits 1 SIM,
 * 2 SMS, 4 phonebook phase done. */
extern int zorv_cfw_init_done[2];
/* The IMSI per SIM (at most 15 digits), refreshed when a SIM becomes ready. */
extern char ncimi[2][16];
/* The last ICCID read per SIM as 20 digits; empty when none is known (at
 * start and after the SIM was found absent). */
extern char pre_iccid[2][30];
/* The card of SIM `nSim` was switched off or taken out: its remembered
 * ICCID is forgotten on the AT event thread (callable from any thread), so
 * the next card is not compared with it. */
void zorv_active_sim_poweroff(uint8_t nSim);

/* Per SIM: the start-up texts a PSM-restore boot has kept back once (0x02
 * functionality, 0x04 +CPIN, 0x08 +ZUSIM; 0x3c once a PIN, PUK or no-SIM
 * text was kept back). */
extern uint8_t zv_init_urc[2];
/* True when the IMEI of slot `nSim` can be read and is neither the slot's
 * built-in default nor all zeros (the radio of a second SIM stays off until
 * the factory has set it). */
bool zorv_checkImeiSet(uint8_t nSim);

/* The modem's power-on event and the initialisation indications. */
#define EV_CFW_INIT_IND_PHASE_NO_SIM 1
#define EV_CFW_INIT_IND_PHASE_SIM 2
#define EV_CFW_INIT_IND_PHASE_SAT 4
#define EV_CFW_INIT_IND_PHASE_SIM_CARD 8
#define EV_CFW_INIT_IND_PHASE_SMS 16
#define EV_CFW_INIT_IND_PHASE_PBK 32
#define EV_CFW_INIT_IND_PHASE_TRACE 64
#define EV_CFW_INIT_IND_PHASE_EMC_CALL 128
#define EV_CFW_INIT_IND_PHASE_SIM_DROP 130

/* The push-to-talk master SIM; 255 (CFW_SIM_END) while there is none. */
extern uint8_t gPocMasterCard;
/* Makes nSimID the master (the modem is told) and reports "+POC SIM: %d". */
void atSetPocMasterCard(uint8_t nSimID);
uint8_t atGetPocMasterCard(void);

void atCfwInit(void);
void atCfwPowerOn(const osiEvent_t *event);
int atCfwToCmeError(uint32_t nCfwErrorCode);
void atCfwGetIndicator(zorv_v250_cind_t *result, uint8_t nSim);
bool atCheckCfwEvent(const osiEvent_t *event, uint32_t expected);
/* A secondary context `cid` takes the whole record of its primary `pcid`
 * (this build keeps the records with the AT settings), then its own id and
 * the primary's. False for a context id out of range or a SIM beyond two. */
bool atCfwGprsSetPCid(uint8_t cid, uint8_t pcid, uint8_t nsim);

/* Call control: one AT channel (or the open API, engine NULL) owns the
 * call state at a time. */
bool atCfwCcIsActive(void);
bool atCfwCcIsChannelActive(struct zv_dispatch *engine);
/* True when `engine` owns the call state or may take it (no channel in
 * command mode owns it); it owns it afterwards. */
bool atCfwCcIsPermitted(struct zv_dispatch *engine);
/* Not dialling, and nobody or `engine` owns the call state. */
bool atCfwCcIsDialPermitted(struct zv_dispatch *engine);
/* The owner while dialling, else NULL. */
struct zv_dispatch *atCfwDialingEngine(void);
void atCfwCcSetDialing(struct zv_dispatch *engine, uint8_t emc);
void atCfwCcDailFinished(void);
void atCfwCcSetOffline(void);
void atCfwCcSetOnline(struct zv_dispatch *engine);

/* The maker's report switch of the SMS-done and phonebook-done indications
 * and of the SMS indication texts: always 0 in this build. */
int zorvane_read_urc_ind_flag(void);

/* The SIM-initialisation indication handler (event 5001). */
void atCfwOnInitInd(const osiEvent_t *event);

OSI_EXTERN_C_END

#endif
