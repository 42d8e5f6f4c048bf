/* What this processor serves when the modem calls it: the identity, default
 * and settings readers, the SIM-lock state, and the virtual-SIM hooks. The
 * calls themselves (CFW_GetIMEIFromAP and the others) are declared in the
 * generated cfw_rpc_api.h; their wrappers run on "rpc". */
#ifndef CFW_AP_SERVICES_H
#define CFW_AP_SERVICES_H

#include "cfw_types.h"
#include "cfw_records.h"

OSI_EXTERN_C_BEGIN

/* The module's software version number, the last two IMEISV digits. */
#define CFW_IMEISV_SVN "01"
/* The context id of the LTE default bearer. */
#define CFW_DEFAULT_LTE_CID 5
/* The "set" marker of a SIM's stored default-PDN settings (uCid of its
 * first context record). */
#define CFW_DFTPDN_SET_MARKER 0xFF

/* Virtual-SIM hooks of one SIM: the card mode (17 or 33 for a virtual
 * card), a reset writing the ATR (at most *atr_size bytes, updated), and an
 * APDU exchange writing the response (at most *rx_size bytes, updated) and
 * returning the status word. */
typedef uint16_t (*cfwVsimCardModeHook_t)(uint8_t sim);
typedef uint16_t (*cfwVsimResetHook_t)(uint8_t sim, uint8_t *atr, uint8_t *atr_size);
typedef uint16_t (*cfwVsimApduHook_t)(uint8_t sim, const uint8_t *tx, uint16_t tx_size, uint8_t *rx,
                                      uint16_t *rx_size);
typedef struct {
    cfwVsimCardModeHook_t card_mode;
    cfwVsimResetHook_t reset;
    cfwVsimApduHook_t apdu;
} cfwVsimHooks_t;

/* Registers (NULL: removes) the hooks of SIM 0 or 1; false otherwise. */
bool cfwVsimSetHooks(uint8_t sim, const cfwVsimHooks_t *hooks);

/* What the modem's questions read from the layers above: the AT settings
 * (named by atCfgInstallModemHooks) and the SIM-lock service (named by
 * srvSimlockInstallModemHook), both from start-up before the modem runs.
 * A settings hook not named (NULL) answers as untouched AT settings do,
 * which is what the many programs that start the modem without those
 * layers get; a missing SIM-lock hook answers locked, since a start-up that
 * lost it must not open a locked module:
 * - default_pdn: writes a SIM's stored default-PDN settings, false when none
 *   are set (unnamed: none);
 * - detect_mbs: the +SDMBS mode (unnamed: 0);
 * - lock_bcch: the BCCH lock mode (unnamed: 0);
 * - use_isim: whether the ISIM may be used at all (unnamed: yes);
 * - the SIM-lock hook writes the SIM-lock answer into a zeroed record
 *   (unnamed: every lock kind on, no network or user admitted). A program
 *   that runs the modem services alone and wants an unlocked module names
 *   a hook that leaves the record zero. */
typedef struct {
    bool (*default_pdn)(uint8_t sim, CFW_GPRS_DFTPDN_INFO *pdn);
    uint8_t (*detect_mbs)(void);
    uint8_t (*lock_bcch)(void);
    bool (*use_isim)(void);
} cfwApSettingsHooks_t;
void cfwApSetSettingsHooks(const cfwApSettingsHooks_t *hooks);

typedef void (*cfwApSimLockHook_t)(CFW_SRV_SIMLOCKDATA_T *data);
void cfwApSetSimLockHook(cfwApSimLockHook_t hook);

/* The APN, user and password of an operator (6 digits, filler 0xF after the
 * MNC) from the operator APN table; false when the table lacks it. */
bool AT_GetOperatorDefaultApn(const uint8_t operator_id[6], CFW_APNS_UNAME_UPWD *apn);

OSI_EXTERN_C_END

#endif
