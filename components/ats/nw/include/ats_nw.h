/* The network group of the AT command set: +COPS, +CREG, +CSQ, +CESQ and
 * +COPN, the SIM's flight-mode flag, and the handlers of the modem's network
 * indications, which keep the AT side's network state, pass registration and
 * signal changes to the open API's network thread and write the
 * registration reports (+CREG) that the host asked for. */
#ifndef ATS_NW_H
#define ATS_NW_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "osi_event_hub.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleCOPS(atCommand_t *cmd);
void atCmdHandleCREG(atCommand_t *cmd);
void atCmdHandleCSQ(atCommand_t *cmd);
void atCmdHandleCESQ(atCommand_t *cmd);
void atCmdHandleCOPN(atCommand_t *cmd);
/* +CSCON, +CIREG, +BANDINFO, +DRXTM (LTE), +SDMBS and +LCT. */
void atCmdHandleCSCON(atCommand_t *cmd);
void atCmdHandleCIREG(atCommand_t *cmd);
void atCmdHandleBANDINFO(atCommand_t *cmd);
void atCmdHandleDRXTM(atCommand_t *cmd);
void atCmdHandleSDMBS(atCommand_t *cmd);
void atCmdHandleLCT(atCommand_t *cmd);
/* The SIM's preferred operators and the choice of the list the modem
 * checks (one value for both SIMs, 0 at boot). */
void atCmdHandleCPOL(atCommand_t *cmd);
void atCmdHandleCPLS(atCommand_t *cmd);
extern uint8_t g_CurrentPlmnList;
/* The packet domain's registration, read and set (no reports of their own). */
void atCmdHandleCGREG(atCommand_t *cmd);
void atCmdHandleCEREG(atCommand_t *cmd);
void atCmdHandleCGATT(atCommand_t *cmd);

/* How long +COPS waits for each modem answer it needs (ms). */
#define AT_COPS_RSP_TIMEOUT_MS 180000u

/* The push-to-talk SIM switch (one at a time): detach on the master card,
 * the other SIM becomes master and attaches, context 1 is activated on it.
 * gAutoSwitch (initially 1) starts one at the modem's switch indication. */
typedef enum {
    APP_SIM_SWITCH_STATE_IDLE = 0,
    APP_SIM_SWITCH_STATE_DETACH = 1,
    APP_SIM_SWITCH_STATE_ATTCH = 2,
    APP_SIM_SWITCH_STATE_ACT = 3,
} APP_SIM_SWITCH_STATE;
extern uint8_t gAppSimSwitchSate;
extern uint8_t gAutoSwitch;
/* 0 when the switch started; 1 when refused (no master card, a switch
 * running, a SIM in flight mode, or the modem refused the detach). A
 * command that starts it (cmd not NULL) gets OK at the end, or error 50. */
int appSimSwitchAction(atCommand_t *cmd);

void atSetFlightModeFlag(uint8_t flag, uint8_t nSimID);
uint8_t atGetFlightModeFlag(uint8_t nSimID);
/* How many times a functionality level was set for the SIM (every
 * atSetFlightModeFlag counts, from any thread). A task that switches the
 * radio over several steps (a radio restart) notes it after its own setting
 * and, when it moved since, knows that someone else asked for a level
 * meanwhile. */
uint32_t atFlightModeRequests(uint8_t nSimID);
/* The operator's digits as text; the number of characters. */
int PrintOperID(char *s, const uint8_t *oper_id);
uint8_t Mapping_Creg_From_PsType(uint8_t pstype);

/* The start-up bitmap: one bit per start-up step done (protocol stack 0,
 * Bluetooth 1, audio 2, Wi-Fi 3, sleep 4, ...), 0xFFFF once the module's
 * start-up has finished. */
extern int zorv_init_done;
/* Sets bit `bit` (0..15; others are ignored) of the start-up bitmap; the
 * start-up threads call it as each step is done. */
void zorv_init_set_status_bit(int bit);
/* Whether bit `bit` (0..15) of the start-up bitmap is set; false for others. */
bool zorv_init_get_status_bit(int bit);
/* Which domain +CREG? reports (zorv_reg_mode_e). */
extern uint8_t zorv_creg_mode;

/* Registers the network indication handlers (AT event thread start). */
void atCfwNwInit(void);
void zorv_deal_nw_gprs_status_ind(uint8_t ind_type, const osiEvent_t *event);
void zorv_deal_ratchg_ind(uint8_t option, uint8_t rat, uint8_t nw_status, uint8_t nSim);
/* The reselection TAU: with the network family's reselection-TAU mode on, an
 * idle LTE reselection within the same tracking area asks the modem for a
 * TAU; every packet-status check is remembered for the next. */
void zorv_deal_lte_cell_resel_tau(const osiEvent_t *event);

/* The +CREG report of a registration change, by the SIM's presentation mode
 * (1: state; 2: state, area, cell and access technology); written only when
 * what it shows changed since the last report. */
void atNwReportCreg(uint8_t nSim);

/* ---- state kept from the indications ---- */

/* The last RRC connection record (5076). */
typedef struct {
    uint8_t ConnMode, State, Access, rr_L1_ConnectState;
    uint16_t Arfcn;
    uint8_t Bsic;
    uint8_t Lai[5];
    uint8_t Rac;
    uint8_t CellId[2];
} CFW_NW_CONN_STATUS_INFO;
OSI_STATIC_ASSERT(sizeof(CFW_NW_CONN_STATUS_INFO) == 16, "RRC connection record is 16 bytes");
extern CFW_NW_CONN_STATUS_INFO gAtNwConnStatusInfo[2];

/* The network's emergency numbers (5055), parsed. */
#define AT_EMG_NUM_MAX 10
#define AT_EMG_NUM_OCTETS 20
#define AT_EMC_LIST_OCTETS 48
typedef struct {
    struct {
        bool is_police_support, is_ambulance_support, is_fire_brigade_support, is_marine_guard_support,
            is_mountain_rescue_support, is_man_init_ecall_support, is_auto_init_ecall_support, reserve;
    } emg_serv_catg_val;
    uint16_t emg_num_len;
    uint8_t emg_num[AT_EMG_NUM_OCTETS];
} AT_EMG_NUM_T;
typedef struct {
    uint8_t count;
    AT_EMG_NUM_T nums[AT_EMG_NUM_MAX];
} AT_EMG_NUM_LIST_T;
typedef struct {
    uint8_t plmn[3];
    uint8_t lenOfNumList;
    AT_EMG_NUM_LIST_T nw_emc_num_info;
} AT_NW_EMC_NUM_LIST_INFO;
extern AT_NW_EMC_NUM_LIST_INFO gNwEmcNumInfo;

/* Parses a 3GPP emergency number list of `len` octets (at most 48 are
 * read). An entry is a length octet L, a category octet and L - 1 number
 * octets; the list ends at an L below 2 or of 255, at its end, after 10
 * entries, or at an entry that runs past the list or holds more number
 * octets than an entry keeps (20). */
void atNwParseEmcNumList(const uint8_t *list, unsigned len, AT_EMG_NUM_LIST_T *out);

/* Jamming detection: passes the SIM's settings to the modem; 0 or the
 * modem's refusal. */
uint32_t atSetJammingDetect(uint8_t bEnable, uint8_t nSim);
void atResetJammingStatus(uint8_t nSim);
extern uint8_t gAtJamming[2];

/* Serving-cell timing advance (in units of 16 Ts), from the layer-1 report. */
extern uint16_t zorv_lte_ta[2];
/* PSM entry and exit notices (+NPSMR while its setting is 1); 0. */
int at_NotifyEnterPsm(void);
int at_NotifyLeavePsm(void);

OSI_EXTERN_C_END

#endif
