/* The voice-call commands (ATD, ATA, ATH, ATO, +CLCC) and the handlers of
 * the modem's call-control events. Commands run on "ZV_ATC"; events and the
 * ring, alert and extension timers on the AT event thread "ZUTIHandle". The
 * call state of the channels is the AT glue's (gAtCfwCtx.cc, ats_cfw.h). */
#ifndef ATS_CC_H
#define ATS_CC_H

#include <stdbool.h>
#include <stdint.h>

#include "cfw_records_cc.h"
#include "osi_compiler.h"
#include "osi_event_hub.h"

OSI_EXTERN_C_BEGIN

struct zv_at_cmd;

void atCmdHandleD(struct zv_at_cmd *cmd);
void atCmdHandleA(struct zv_at_cmd *cmd);
void atCmdHandleH(struct zv_at_cmd *cmd);
void atCmdHandleO(struct zv_at_cmd *cmd);
void atCmdHandleCLCC(struct zv_at_cmd *cmd);

/* Registers the call-control event handlers and creates the timers; once,
 * on the AT event thread at its start. */
void atCfwCcInit(void);
/* Gives the audio device the DTMF key handler. */
void atCmdSetKtDetectCB(void);

/* A call as the open API's voice family reports it (27 bytes). */
typedef struct {
    char number[23]; /* '+' first for an international number */
    uint8_t idx;
    uint8_t direction;
    uint8_t status;
    uint8_t multiparty;
} zv_vc_info_s;
OSI_STATIC_ASSERT(sizeof(zv_vc_info_s) == 27, "zv_vc_info_s is 27 bytes");

/* The voice family's indications, by call state 1..8 and release. */
#define AT_CC_VC_RING_IND 0x8A000002u
#define AT_CC_VC_CONNECT_IND 0x8A000003u
#define AT_CC_VC_NOCARRIER_IND 0x8A000004u
#define AT_CC_VC_CCWA_IND 0x8A000006u
#define AT_CC_VC_DIAL_IND 0x8A000007u
#define AT_CC_VC_ALERT_IND 0x8A000008u
#define AT_CC_VC_HOLD_IND 0x8A000009u
#define AT_CC_VC_DISCONNECT_IND 0x8A00000Au
#define AT_CC_VC_AUDIO_IND 0x8A00000Bu

/* The open API's voice callback (NULL: none), installed from above. */
typedef void (*zv_vc_event_handler_t)(uint8_t nSim, uint32_t event, void *ctx);
extern zv_vc_event_handler_t zv_voice_call_callback;
/* Set by the open API while it holds calls for an emergency dial. */
extern uint8_t gCcCallHoldEmcCallOn;

/* One hook per call event, set by the audio API; called with the event
 * before it is handled. */
typedef void (*atCcEventHook_t)(const osiEvent_t *event);
extern atCcEventHook_t pAT_CC_SPEECH_CALL_IND_CB, pAT_CC_RELEASE_CALL_IND_CB, pAT_CC_PROGRESS_IND_CB,
    pAT_CC_ERROR_IND_CB, pAT_CC_CALL_INFO_IND_CB, pAT_CC_CRSSINFO_IND_CB, pAT_CC_AUDIOON_IND_CB,
    pAT_CC_ALERT_IND_CB, pAT_CC_CALL_PATH_IND_CB, pAT_CC_CALL_TI_ASSIGNED_IND_CB, pAT_CC_AUDIO_RESTART_IND_CB,
    pAT_CC_INITIATE_SPEECH_CALL_RSP_CB, pAT_CC_ACCEPT_SPEECH_CALL_RSP_CB, pAT_CC_CALL_HOLD_MULTIPARTY_RSP_CB,
    pAT_CC_RELEASE_CALL_RSP_CB;

/* Number of current calls of the SIM (0 when the query fails). */
uint8_t AT_CC_GetCCCount(uint8_t sim);

/* One current call as the open API's call list gives it: index (from 1),
 * direction (0 out, 1 in), status (0 active, 1 held, 2 dialling,
 * 3 alerting, 4 incoming, 5 waiting), mode (0 voice), multiparty, the
 * number ('+' first for an international one), the number's type and the
 * side that released it (not filled from the list). */
typedef struct {
    uint8_t id;
    uint8_t dir;
    uint32_t status;
    uint8_t type;
    uint8_t mpty;
    char phone_num[40];
    uint8_t num_type;
    uint8_t release_direction;
} zv_call_volte;
#define ZV_CALL_VOLTE_MAX 7
/* Fills volte_info[0..n-1] (room for ZV_CALL_VOLTE_MAX records) from the
 * SIM's current calls; n, or 0 when the query fails. Records past n are
 * left as they are. */
uint8_t voicecall_get_clcclist(zv_call_volte *volte_info, uint8_t sim);
/* Refreshes the SIM's call table (except for state 6) and reports call
 * index + 1 with the event of `status` (1..8) to the voice callback. */
void zorv_update_callinfo(uint8_t sim, uint8_t index, uint8_t status);
/* The SIM's last call table, as zorv_update_callinfo read it. */
typedef struct {
    uint8_t count;
    CFW_CC_CURRENT_CALL_INFO calls[7];
} zorv_callinfo_t;
extern zorv_callinfo_t zorv_callinfo[2];
/* The DTMF detection callback (a null function is ignored). */
typedef void (*zorv_tonedet_cb_t)(uint8_t key);
void zorv_set_tonedet_cb(zorv_tonedet_cb_t func);
/* The number of a "sip:" URI up to '@' or ';' (at most 21 characters);
 * `out` holds 22 bytes; empty when there is none. */
void atGetUriCallNumber(const char *uri, char *out);
/* The number text of a current call: BCD or URI, '+' first for type 145
 * unless it starts with '+' or "00". `out` holds 44 bytes. */
void atCcCallNumberText(const CFW_CC_CURRENT_CALL_INFO *call, char *out);
/* Fixed dialling refuses the number (and sets the +CEER text). */
bool atFDNProhibit(const uint8_t *bcd, uint8_t len, uint8_t type, uint8_t sim);
/* Emergency numbers: the network's list (with its categories), the SIM's
 * own list, and the built-in lists with and without a usable SIM. */
bool AT_CC_IsNwEmcNum(const uint8_t *bcd, uint8_t len, uint8_t sim);
bool AT_FindEmgServCatg(const uint8_t *bcd, uint8_t len, uint8_t sim, CFW_CcEmergCateg *categ);
bool atCcIsSimCardEmcNum(const uint8_t *bcd, uint8_t len, uint8_t sim);
bool _isSimEmcNum(const uint8_t *bcd, uint8_t len);
bool _isNoSimEmcNum(const uint8_t *bcd, uint8_t len);
/* The serving PLMN's digits packed as the network's list keeps them. */
void atPlmnArray2Api(const uint8_t *operatorId, uint8_t *out);
/* "+CEER: <text>" of a release cause into the glue's g_pCeer. */
void generateCeerRCCode(uint32_t cause);

/* The dial string split as ATD does it: CLIR suffix, DTMF extension after
 * 'p'/'P', international prefix; the digits BCD-packed. 0, or the +CME code
 * (27 a character that cannot be dialled, 26 too long). */
typedef struct {
    CFW_DIALNUMBER_V2 dial;
    char digits[42];
    char extension[42];
    uint8_t extension_len;
    bool clir_given;
} atCcDialString_t;
int atCcParseDialString(const char *text, uint8_t defaultClir, uint8_t defaultType, atCcDialString_t *out);

OSI_EXTERN_C_END

#endif
