/* The AT settings store: the live settings every command reads and changes,
 * the saved copy (AT&W writes it, ATZ restores from it) and the factory
 * defaults, with their three files and the copy kept across PSM sleep. */
#ifndef AT_CFG_H
#define AT_CFG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define AT_CFG_SIM_COUNT 2
#define AT_CFG_CID_COUNT 8
#define AT_CFG_PROFILE_COUNT 2

#define AT_CFG_GLOBAL_FILE "/nvm/at_cfg.nv"
#define AT_CFG_PROFILE_FILE_FMT "/nvm/at_profile%d.nv"
#define AT_CFG_AUTOSAVE_FILE "/nvm/at_autosave.nv"
/* Compressed safe file: the compressed form is written, either may exist. */
#define AT_CFG_COMP_OPTION 0x20003u

/* The channel setting, shared by every AT channel (11 bytes). */
typedef struct {
    bool atv;
    bool ate;
    bool atq;
    uint8_t atx;
    bool crc;
    uint8_t s3;
    uint8_t s4;
    uint8_t s5;
    uint8_t cmee;
    uint8_t andc;
    uint8_t andd;
} atChannelSetting_t;
OSI_STATIC_ASSERT(sizeof(atChannelSetting_t) == 11, "channel setting is 11 bytes");

typedef struct {
    uint8_t creg, cgreg, cereg, cscon, cgerep_mode, cgerep_bfr, clip, clir, colp, cssu, cssi, ccwa, cgauto, cr, s0,
        ecsq, csdh, cmgf, cpms_mem1, cpms_mem2, cpms_mem3, cnmi_mode, cnmi_mt, cnmi_bm, cnmi_ds, cnmi_bfr,
        cind_signal, cind_service, cind_sounder, cind_message, cind_call, cind_roam, cind_smsfull, alphabet,
        cops_format, cops_mode;
    uint8_t cops_oper[6];
    uint8_t cpol_format;
    uint8_t cpol_index;
    uint8_t cpol_oper[6];
    uint8_t cops_act;
    uint8_t volte;
    uint8_t flight_mode;
    uint32_t cfgNvFlag;
    bool class0_sms_save;
} atSimSetting_t;

/* One packet-data context of one SIM (288 bytes). */
typedef struct {
    uint8_t uCid;
    uint8_t nDLCI;
    uint8_t uStateStr[15];
    uint8_t uState;
    uint8_t nPdpType;
    uint8_t nDComp;
    uint8_t nHComp;
    uint8_t pApn[99];
    uint8_t pPdpAddr[21];
    uint8_t nApnSize;
    uint8_t nAuthProt;
    uint8_t nPdpAddrSize;
    uint8_t uaUsername[64];
    uint8_t nUsernameSize;
    uint8_t uaPassword[64];
    uint8_t nPasswordSize;
    uint8_t szOperatorName[7];
    uint8_t uPCid;
    uint8_t apnacAer;
    uint8_t apnacUnit;
    uint32_t apnacRate;
} AT_Gprs_CidInfo;
OSI_STATIC_ASSERT(sizeof(AT_Gprs_CidInfo) == 288, "context record is 288 bytes");

typedef struct {
    uint8_t bEnable;
    uint8_t reportPeriod;
    uint8_t detectPeriod;
    int16_t rssiThresholdLte;
    int16_t rsrpThreshold;
    int16_t rsrqThreshold;
    int16_t rssiThreshold;
    int16_t snrThreshold;
    uint16_t minCh;
} atJammingDetectSetting_t;

typedef struct {
    bool userAgnss;
    bool bGnssResume;
    bool bGnssColdTimer;
    uint8_t nHslRetry, userCidCfg, simid, start_mode, satellite_type, nsapi, wifiscan_switch, coexist_lte_gnss;
    uint16_t gnss_sleep, lte_sleep, output_format, r_mode;
    uint32_t time_interval;
} atLocSetting_t;

typedef struct {
    uint8_t profile;
    uint8_t ifc_rx;
    uint8_t ifc_tx;
    uint8_t icf_format;
    uint8_t icf_parity;
    uint32_t ipr;
    uint8_t cmer_mode, cmer_ind, csclk, cscs, vtd, ctzu, ctzr, csdf_mode, csdf_auxmode, cind_battchg;
    int8_t timezone;
    uint8_t timezone_dst;
    uint8_t bcchmode;
    AT_Gprs_CidInfo g_staAtGprsCidInfo[AT_CFG_SIM_COUNT][AT_CFG_CID_COUNT];
    uint8_t gprsAuto, tempStorage, drx_mode, callmode, smsmode;
    atChannelSetting_t chsetting;
    atSimSetting_t sim[AT_CFG_SIM_COUNT];
    uint8_t self_register, psm_mode, mcuNotifySleepMode;
    uint32_t mcuNotifySleepDelayMs;
    uint8_t csta, csvm, detectMBS;
    uint8_t virtual_sim_card[AT_CFG_SIM_COUNT];
    uint8_t cireg[AT_CFG_SIM_COUNT];
    uint8_t CgClassType[AT_CFG_SIM_COUNT];
    uint8_t poc_user_sim, ipinfo, concatMsg;
    uint32_t usr_ipr;
    atJammingDetectSetting_t jammingDetectSetting[AT_CFG_SIM_COUNT];
    uint16_t pm2idletime;
    uint8_t nLockedFrequencyBand[AT_CFG_SIM_COUNT];
    atLocSetting_t loc;
    uint8_t usr_icf_format, usr_icf_parity, stk_work_mode, smc_count, smr_count;
    uint32_t cus_urc_flag;
    uint8_t bUseISIM, NWClockUpdate, npsmr_setting, csclk_bakup;
} atSetting_t;

extern atSetting_t gAtSetting;
extern atSetting_t gAtSettingSave;
extern const atSetting_t gAtDefaultSetting;

/* ---- store ---- */
void atCfgInit(void);
/* Gives the modem services the settings the modem asks for
 * (cfwApSetSettingsHooks); start-up calls it before the modem runs. */
void atCfgInstallModemHooks(void);
bool atCfgSave(uint8_t profile, const atChannelSetting_t *chsetting);
bool atCfgAutoSave(void);
bool atCfgGlobalSave(void);
bool atCfgResetFactory(atChannelSetting_t *chsetting);
bool atCfgResetProfile(uint8_t profile, atChannelSetting_t *chsetting);

/* ---- codec: encoders return the size (buf NULL) or the bytes written, -1
 * on failure; decoders apply the fields present to `p` ---- */
int atCfgGlobalEncode(const atSetting_t *p, void *buf, unsigned size);
int atCfgProfileEncode(const atSetting_t *p, void *buf, unsigned size);
int atCfgAutoSaveEncode(const atSetting_t *p, void *buf, unsigned size);
bool atCfgGlobalDecode(atSetting_t *p, const void *buf, unsigned size);
bool atCfgProfileDecode(atSetting_t *p, const void *buf, unsigned size);
bool atCfgAutoSaveDecode(atSetting_t *p, const void *buf, unsigned size);

/* ---- the channel setting ---- */
typedef enum {
    ZORV_CHSETTING_CRC = 0,
    ZORV_CHSETTING_CHSETTING = 1,
    ZORV_CHSETTING_CMEE = 2,
    ZORV_CHSETTING_ATE = 3,
    ZORV_CHSETTING_ATV = 4,
    ZORV_CHSETTING_ATQ = 5,
    ZORV_CHSETTING_ATX = 6,
    ZORV_CHSETTING_S3 = 7,
    ZORV_CHSETTING_S4 = 8,
    ZORV_CHSETTING_S5 = 9,
    ZORV_CHSETTING_ANDD = 10,
    ZORV_CHSETTING_ANDC = 11,
} zorv_at_chsetting_e;

atChannelSetting_t *zorv_at_get_chsetting(void);
void zorv_at_set_all_chsetting(zorv_at_chsetting_e type, const void *data, int len);

OSI_EXTERN_C_END

#endif
