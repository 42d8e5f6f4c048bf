// +ZCFG network sub-settings kept by the AT layer itself: the registration
// report modes, the signal-report formats and the cell-information format.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include "ats_nw.h"
#include "zcfg_internal.h"
#include "zorv_at_network.h"
#include "zorv_zcfg.h"

using namespace zcfg;

extern "C" {

// Handles the settings that live in variables of the AT layer. The creg and zcellinfo handlers
// turn away more than one value, then leave query, range check and saving to byteRow, giving it
// the variable and its file. The zcsq and nwparam handlers do this work themselves on fields of
// zorv_nw_param_cfg and write no file. The 1 here holds until zorv_creg_emergency_read finds a
// stored byte or a set command changes it.
uint8_t zorv_creg_report_emergency = 1;

void zorv_creg_emergency_read(void)
{
    if (!readByte(ZORV_CREG_EMERGENCY_FILE, &zorv_creg_report_emergency))
        ZV_LOG("read creg emergency failed");
}

void zorvane_exec_zcfg_creg_emergency_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    // The last two fields give the query line its own CR LF and make a failed write a plain ERROR.
    byteRow(cmd, {"creg/emergency", &zorv_creg_report_emergency, ZORV_CREG_EMERGENCY_FILE, true, 0});
}

void zorvane_exec_zcfg_creg_mode_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    byteRow(cmd, {"creg/mode", &zorv_creg_mode, ZORV_CREG_MODE_FILE, false, 0});
}

void zorvane_exec_zcfg_zcellinfo_fmt_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    // Unlike the two creg rows, a failed write is reported as CME error 50.
    byteRow(cmd, {"zcellinfo/fmt", &g_zcellinfoFormat, ZORV_ZCELLINFO_FMT_FILE, false, kExecFailed});
}

void zorvane_exec_zcfg_zcsq_negative_rssi_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    if (isQuery(cmd)) {
        char text[48];
        snprintf(text, sizeof text, "+ZCFG: \"zcsq/rssi/negative\",%d\r\n", zorv_nw_param_cfg.rssi_mode);
        return infoOk(cmd, text);
    }
    uint32_t v;
    if (!oneValue(cmd, 0, 1, &v))
        return error(cmd);
    // Changes the value in memory only.
    zorv_nw_param_cfg.rssi_mode = uint8_t(v);
    ok(cmd);
}

void zorvane_exec_zcfg_nw_parameter_calib_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 3)
        return error(cmd);
    // An empty first value counts as a query only when no second value follows it.
    if (isQuery(cmd)) {
        char text[48];
        snprintf(text, sizeof text, "+ZCFG: \"nwparam/calib\",%d,%d\r\n", zorv_nw_param_cfg.rxlev_mode,
                 zorv_nw_param_cfg.sinr_mode);
        return infoOk(cmd, text);
    }
    bool good = true;
    const uint32_t rxlev = zorv_atParamUintInRange(cmd->params[1], 0, 1, &good);
    if (!good)
        return error(cmd);
    zorv_nw_param_cfg.rxlev_mode = uint8_t(rxlev);
    // The second value is optional: "nwparam/calib",1 sets rxlev_mode to 1 and keeps sinr_mode,
    // while "nwparam/calib",1,0 sets both.
    if (cmd->param_count == 3) {
        const uint32_t sinr = zorv_atParamUintInRange(cmd->params[2], 0, 1, &good);
        if (!good)
            return error(cmd);
        zorv_nw_param_cfg.sinr_mode = uint8_t(sinr);
    }
    ok(cmd);
}

} // extern "C"
