/* +ZCFG, the module's configuration command: AT+ZCFG="<name>"[,values...]
 * reads or changes one sub-setting and AT+ZCFG=? lists them all. The
 * dispatcher serves any table of sub-settings (the maker's other
 * configuration commands share it). */
#ifndef ZORV_ZCFG_H
#define ZORV_ZCFG_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "osi_types.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    const char *pCmdName;                      /* null ends the table */
    void (*pCmdHandler)(atCommand_t *cmd);     /* parameter 1 is the name */
    const char *test_info;                     /* "": the handler prints; null: not listed */
} ZCFG_SCmdListStruct;

void zorv_cfg_common_handler(atCommand_t *cmd, const ZCFG_SCmdListStruct *table);
void zorv_exec_zcfg_cmd(atCommand_t *cmd);

/* The radio restart of a setting made while the radio is on (+ZCFG scan
 * mode and bands, +ZNWLOCK): the flight-mode flag 0 and the radio off, then,
 * unless the radio is on again by then, the flag 1 and the radio on. It
 * runs on "ZUTIHandle", where the functionality answers arrive, and the
 * command stays pending until the second answer, its channel waiting for
 * the final result: OK, or +CME ERROR: 50 for a switch the modem refuses or
 * fails, or does not answer within 30 s. The command's own answer
 * callbacks (the first for the switch-off, the second for the switch-on)
 * hand each answer to zorv_cfg_radio_restart_answer. The restarts of one
 * SIM run one after the other. A radio found off when the restart begins,
 * or switched off by request (level 0 or 4 set, by +CFUN or the open API)
 * while it is off for the restart, stays off and the command gets OK: the
 * setting is kept and taken when the radio goes on. */
typedef struct {
    uint8_t sim;
    uint8_t off_detail; /* the switch-off's second argument */
    uint8_t save_rat;   /* scan mode saved once the switch-off is taken; ZORV_RADIO_RESTART_NO_SAVE: none */
    void (*off_rsp)(void *ctx, const osiEvent_t *event);
    void (*on_rsp)(void *ctx, const osiEvent_t *event);
} zorv_radio_restart_s;
#define ZORV_RADIO_RESTART_NO_SAVE 0xFF
/* Starts the restart; the command's final result comes from it (also when
 * it cannot start). */
void zorv_cfg_radio_restart(atCommand_t *cmd, const zorv_radio_restart_s *how);
/* The answer callbacks' common part, on "ZUTIHandle". */
void zorv_cfg_radio_restart_answer(void *ctx, const osiEvent_t *event);

#define ZORV_CREG_MODE_FILE "/config/creg_mode.nv"
#define ZORV_CREG_EMERGENCY_FILE "/config/creg_report_emergency.nv"
#define ZORV_ZCELLINFO_FMT_FILE "/config/zcellinfo_fmt_cfg.nv"
#define ZORV_CCHO_FMT_FILE "/config/ccho_fmt_cfg.nv"
#define ZORV_ZOOS_ENABLE_FILE "/config/zoos_enable.nv"

extern uint8_t zorv_creg_report_emergency; /* default 1 */
extern uint8_t g_cchoFormat;
extern uint8_t zv_pdp_retrytimes;
extern uint8_t zorv_dtr_gsm_cfg;

/* Start-up loads (a failed read is only traced; the value stays). */
void zorv_creg_emergency_read(void);
void zorv_read_ccho_fmt_from_nv(void);

/* "hh:hh:hh:hh:hh:hh" (17 characters, either case) into 6 bytes. */
bool zorv_str2mac(const char *text, uint8_t mac[6]);

/* The band maps between the module's masks (GSM bits 0..3: 900, 1800, 850,
 * 1900; LTE band n bit n - 1) and the chip's values (a GSM bit set, LTE
 * band numbers). Each walks exactly the row counts of `zv_band_size`. */
typedef struct {
    int64_t zorv_band;
    uint32_t kvr_band;
} zorvane_band_info_s;

extern const uint8_t zv_band_size[2]; /* rows of the GSM and LTE maps */
extern const uint8_t zv_gsm_select;   /* 0: an LTE-only product */
extern const uint8_t zv_lte_ext_size; /* rows of the extended-LTE map */
extern const zorvane_band_info_s zorvane_band_tbl_gsm[4];
extern const zorvane_band_info_s zorvane_band_tbl_lte[10];

/* Chip values to module masks (ORed into *gsm and *lte; *lte_ext untouched). */
void zorv_map_Kvrband2Zorvband(int64_t *gsm, int64_t *lte, int64_t *lte_ext, uint32_t chip_gsm_band,
                               const uint16_t *chip_lte_bands, uint8_t count);
/* Module masks to chip values: *chip_gsm_band gets the GSM bits ORed in,
 * `chip_lte_bands` (room for the LTE map's rows) the LTE band numbers in
 * map order and *count their number. */
void zorv_map_Zorvband2Kvrband(int64_t gsm, int64_t lte, int64_t lte_ext, uint32_t *chip_gsm_band,
                               uint16_t *chip_lte_bands, uint8_t *count);

/* The scan-sequence-7 flag file (the path has no '/' after "config"). */
#define ZORV_NWSCANSEQ7_FILE "/configzorv_nwscanseq7.nv"

OSI_EXTERN_C_END

#endif
