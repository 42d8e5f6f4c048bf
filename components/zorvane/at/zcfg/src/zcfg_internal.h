// Helpers the +ZCFG sub-setting handlers share.
#ifndef ZCFG_INTERNAL_H
#define ZCFG_INTERNAL_H

#include <stdio.h>

#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace zcfg {

constexpr int kNotAllowed = 3;
constexpr int kNotSupportedForm = 4;
constexpr int kExecFailed = 50;
constexpr int kUnsupportedForm = 52;
constexpr int kBadParam = 53;
constexpr int kNoFeature = 58;
constexpr int kWriteFailed = 60;

inline uint8_t simOf(atCommand_t *cmd)
{
    const int s = zorv_get_sim_by_dispatch(cmd->engine);
    return uint8_t(s < 0 ? 0 : s);
}

inline void ok(atCommand_t *cmd) { atCmdRespOK(cmd->engine); }
inline void error(atCommand_t *cmd) { atCmdRespError(cmd->engine); }
inline void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
inline void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// The query form: the name alone, or the name and an empty value.
inline bool isQuery(atCommand_t *cmd)
{
    return cmd->param_count == 1 || (cmd->param_count == 2 && zorv_atParamIsEmpty(cmd->params[1]));
}

// One value `lo..hi` at parameter 1 (the second), or false.
inline bool oneValue(atCommand_t *cmd, uint32_t lo, uint32_t hi, uint32_t *value)
{
    if (cmd->param_count != 2)
        return false;
    bool good = true;
    *value = zorv_atParamUintInRange(cmd->params[1], lo, hi, &good);
    return good;
}

// A 1-byte whole-record setting file: read into `value` (kept on failure)
// and rewritten only with a changed value.
bool readByte(const char *path, uint8_t *value);
bool writeByte(const char *path, uint8_t value);

// A 0/1 byte kept in memory and in its file (creg/mode, creg/emergency,
// zcellinfo/fmt, ccho/fmt): query, set, errors as each row wants them.
struct ByteRow {
    const char *name;
    uint8_t *value;
    const char *file;
    bool crlfAfterQuery;  // the query line ends with its own CR LF
    int writeFailCme;     // 0: plain ERROR
};
void byteRow(atCommand_t *cmd, const ByteRow &row);

} // namespace zcfg

extern "C" {
void zorvane_exec_zcfg_nwscanmode_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_band_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_bandstr_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_pdn_pco_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_3gpprel_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_vocloop_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_creg_emergency_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_creg_mode_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_pdp_retrytimes_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_dftpdn_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_zcsq_negative_rssi_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_nw_parameter_calib_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_zcellinfo_fmt_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_nat_cid_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_nat_ipassign_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_usbnet_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_nat_subnet_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_usbnetmac_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_led_sim_cmd(atCommand_t *cmd);
void zorvane_exec_rtc_cfg_cmd(atCommand_t *cmd);
void zorvane_exec_dtr_cfg_cmd(atCommand_t *cmd);
void zorvane_exec_sim_det_debounce_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_ccho_fmt_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_clat_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_esmfail_times_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_zoos_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_pwrsweep_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_wgm_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_disrplmn_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_history_freq_cmd(atCommand_t *cmd);
void zorvane_exec_zcfg_tone_incoming_cmd(atCommand_t *cmd);
void zorvane_exec_msclass_cfg_cmd(atCommand_t *cmd);
void zorvane_exec_ims_cfg_cmd(atCommand_t *cmd);
}

#endif
